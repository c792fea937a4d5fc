// The 16-bit (5-5-5) conversion in SSE2 (the AVX2 form is in convert16_avx2.cpp), eight pixels
// per step, with the plain conversion's
// values. Each component is clamp(x >> 13, 0, 31) for x = 1192 y + a cb + b cr (the plain form's
// clip to 0..255 and >> 3 in one), which 16-bit lanes give exactly: x >> 3 splits into whole
// multiples and a small remainder term (2065 cb = 8 x 258 cb + cb, 1634 cr = 8 x 204 cr + 2 cr,
// -401 cb - 833 cr = -8 (50 cb + 104 cr) - (cb + cr)), halving it once more keeps every sum
// within 53 100 of its lowest value, and adding 36 x 512 puts it in 0..65535, where a logical
// shift by 9 less 36 is the component before its clamp. Products wrap in 16 bits; the sum of
// the true values lies in range, so the wrapped sum is exact.
#include <cstdint>

#include "codecs/common/convert.h"
#include "codecs/common/convert16.h"
#include "driver/decode/shared.h"

#if CAM_X86_VECTOR
#include <immintrin.h>
#endif

namespace qx::codec {
namespace {

// The pixels of one row of the plain conversion (ConvertPlain's arithmetic), from `from` on.
void PlainPixels16(const std::int8_t* yRow, const std::int8_t* uRow, const std::int8_t* vRow, int w,
                   int from, int gain, bool mirror, std::uint8_t* row) {
  auto clip = [](int x) { return x < 0 ? 0 : x >= 262144 ? 255 : x >> 10; };
  for (int x = from; x < w; ++x) {
    int y = yRow[x] + 112;
    if (gain != 64) y = CamLumaCurveValue(gain, y < 0 ? 0 : y);
    const int cb = uRow[x / 2], cr = vRow[x / 2];
    const int b = clip(1192 * y + 2065 * cb);
    const int g = clip(1192 * y - 401 * cb - 833 * cr);
    const int r = clip(1192 * y + 1634 * cr);
    const unsigned word = ((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3);
    std::uint8_t* px = row + (mirror ? w - 1 - x : x) * 2;
    px[0] = static_cast<std::uint8_t>(word);
    px[1] = static_cast<std::uint8_t>(word >> 8);
  }
}

#if CAM_X86_VECTOR
// clamp(((t + 36 x 512) >>> 9) - 36, 0, 31) of the halved sum t (already offset); the unsigned
// saturating subtraction is the lower clamp.
__attribute__((target("sse2"))) inline __m128i Component(__m128i offsetSum) {
  const __m128i v = _mm_subs_epu16(_mm_srli_epi16(offsetSum, 9), _mm_set1_epi16(36));
  return _mm_min_epi16(v, _mm_set1_epi16(31));
}

__attribute__((target("sse2"))) void Row16Sse2(const std::int8_t* yRow, const std::int8_t* uRow,
                                               const std::int8_t* vRow, int w, int gain,
                                               bool mirror, std::uint8_t* row) {
  const __m128i k = _mm_set1_epi16(36 * 512), c112 = _mm_set1_epi16(112);
  const __m128i c74 = _mm_set1_epi16(74), c129 = _mm_set1_epi16(129);
  const __m128i cm25 = _mm_set1_epi16(-25), cm52 = _mm_set1_epi16(-52);
  const __m128i c102 = _mm_set1_epi16(102), zero = _mm_setzero_si128();
  const __m128i gainMul = _mm_set1_epi16(static_cast<std::int16_t>(gain));
  const __m128i gainBase = _mm_set1_epi16(static_cast<std::int16_t>(127 * (64 - gain)));
  const __m128i max255 = _mm_set1_epi16(255);
  int x = 0;
  for (; x + 8 <= w; x += 8) {
    const __m128i s = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(yRow + x));
    __m128i y = _mm_add_epi16(_mm_srai_epi16(_mm_unpacklo_epi8(s, s), 8), c112);
    if (gain != 64) {
      y = _mm_max_epi16(y, zero);
      y = _mm_srai_epi16(_mm_add_epi16(gainBase, _mm_mullo_epi16(y, gainMul)), 6);
      y = _mm_min_epi16(_mm_max_epi16(y, zero), max255);
    }
    std::int32_t u4, v4;
    __builtin_memcpy(&u4, uRow + x / 2, 4);
    __builtin_memcpy(&v4, vRow + x / 2, 4);
    const __m128i u8 = _mm_cvtsi32_si128(u4), v8 = _mm_cvtsi32_si128(v4);
    const __m128i u16 = _mm_srai_epi16(_mm_unpacklo_epi8(u8, u8), 8);
    const __m128i v16 = _mm_srai_epi16(_mm_unpacklo_epi8(v8, v8), 8);
    const __m128i cb = _mm_unpacklo_epi16(u16, u16), cr = _mm_unpacklo_epi16(v16, v16);
    const __m128i y74 = _mm_add_epi16(_mm_mullo_epi16(y, c74), k);
    const __m128i b = _mm_add_epi16(_mm_add_epi16(y74, _mm_mullo_epi16(cb, c129)),
                                    _mm_srai_epi16(_mm_add_epi16(y, _mm_srai_epi16(cb, 3)), 1));
    const __m128i e = _mm_srai_epi16(_mm_sub_epi16(zero, _mm_add_epi16(cb, cr)), 3);
    const __m128i g = _mm_add_epi16(
        _mm_add_epi16(y74, _mm_add_epi16(_mm_mullo_epi16(cb, cm25), _mm_mullo_epi16(cr, cm52))),
        _mm_srai_epi16(_mm_add_epi16(y, e), 1));
    const __m128i r = _mm_add_epi16(_mm_add_epi16(y74, _mm_mullo_epi16(cr, c102)),
                                    _mm_srai_epi16(_mm_add_epi16(y, _mm_srai_epi16(cr, 2)), 1));
    __m128i word = _mm_or_si128(
        _mm_or_si128(_mm_slli_epi16(Component(r), 10), _mm_slli_epi16(Component(g), 5)),
        Component(b));
    std::uint8_t* px = row + x * 2;
    if (mirror) {
      word = _mm_shufflelo_epi16(word, 0x1B);
      word = _mm_shufflehi_epi16(word, 0x1B);
      word = _mm_shuffle_epi32(word, 0x4E);
      px = row + (w - 8 - x) * 2;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(px), word);
  }
}
#endif

}  // namespace

#if CAM_X86_VECTOR
__attribute__((target("sse2"))) void ConvertRow16Sse2(const std::int8_t* yRow,
                                                      const std::int8_t* uRow,
                                                      const std::int8_t* vRow, int w, int gain,
                                                      bool mirror, std::uint8_t* row) {
  Row16Sse2(yRow, uRow, vRow, w, gain, mirror, row);
  if (w % 8 != 0) PlainPixels16(yRow, uRow, vRow, w, w / 8 * 8, gain, mirror, row);
}
#else
void ConvertRow16Sse2(const std::int8_t* yRow, const std::int8_t* uRow, const std::int8_t* vRow,
                      int w, int gain, bool mirror, std::uint8_t* row) {
  PlainPixels16(yRow, uRow, vRow, w, 0, gain, mirror, row);
}
#endif

void ConvertRow16Plain(const std::int8_t* yRow, const std::int8_t* uRow, const std::int8_t* vRow,
                       int w, int gain, bool mirror, std::uint8_t* row) {
  PlainPixels16(yRow, uRow, vRow, w, 0, gain, mirror, row);
}

bool Vector16Usable(const ConvertParams& p) {
  if (!CAM_X86_VECTOR || CamCpuTierInUse() < CAM_CPU_SSE2) return false;
  // The gain must be known (the table alone does not say it) and fit 16-bit lanes.
  return p.gain == nullptr || (p.gainValue >= 0 && p.gainValue <= 128);
}

void ConvertVector16(const std::int8_t* planes, const ConvertParams& p, std::uint8_t* out,
                     int stride) {
  const int w = p.width, h = p.height;
  const int gain = p.gain ? p.gainValue : 64;
  const std::int8_t* u = planes + w * h;
  const std::int8_t* v = planes + w * h * 5 / 4;
  const std::uint32_t tier = CAM_X86_VECTOR ? CamCpuTierInUse() : CAM_CPU_PLAIN;
  const Row16Fn kernel = tier >= CAM_CPU_AVX2   ? ConvertRow16Avx2
                         : tier >= CAM_CPU_SSE2 ? ConvertRow16Sse2
                                                : ConvertRow16Plain;
  for (int r = 0; r < h; ++r) {
    kernel(planes + r * w, u + (r / 2) * (w / 2), v + (r / 2) * (w / 2), w, gain, p.mirror,
           out + static_cast<long long>(r) * stride);
  }
}

}  // namespace qx::codec
