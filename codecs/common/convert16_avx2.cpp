// The 16-bit conversion in AVX2, sixteen pixels per step: the arithmetic of convert16_sse2.cpp
// (which explains it) in 256-bit lanes. What a step leaves over goes to the SSE2 form.
#include <cstdint>

#include "codecs/common/convert16.h"
#include "driver/decode/cpu.h"

#if CAM_X86_VECTOR
#include <immintrin.h>
#endif

namespace qx::codec {

#if CAM_X86_VECTOR
namespace {

// Expects the halved sum with 36 x 512 already added. For y = 112 and no chroma that is 26776; the
// shift gives 52, and less 36 it is 16, the plain form's 130 >> 3.
__attribute__((target("avx2"))) inline __m256i Component(__m256i offsetSum) {
  const __m256i v = _mm256_subs_epu16(_mm256_srli_epi16(offsetSum, 9), _mm256_set1_epi16(36));
  return _mm256_min_epi16(v, _mm256_set1_epi16(31));
}

// Eight chroma bytes, sign-extended, each twice: the chroma of sixteen pixels.
__attribute__((target("avx2"))) inline __m256i ChromaPairs(const std::int8_t* c) {
  const __m128i c16 = _mm_cvtepi8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(c)));
  // The low four samples must fill the low half. A 256-bit unpack works within each 128-bit half,
  // so the pairs are built in 128-bit registers and then joined.
  return _mm256_set_m128i(_mm_unpackhi_epi16(c16, c16), _mm_unpacklo_epi16(c16, c16));
}

}  // namespace

// Needs a processor with AVX2, which ConvertVector16 checks through the tier, and a gain that
// Vector16Usable accepts.
__attribute__((target("avx2"))) void ConvertRow16Avx2(const std::int8_t* yRow,
                                                      const std::int8_t* uRow,
                                                      const std::int8_t* vRow, int w, int gain,
                                                      bool mirror, std::uint8_t* row) {
  const __m256i k = _mm256_set1_epi16(36 * 512), c112 = _mm256_set1_epi16(112);
  const __m256i c74 = _mm256_set1_epi16(74), c129 = _mm256_set1_epi16(129);
  const __m256i cm25 = _mm256_set1_epi16(-25), cm52 = _mm256_set1_epi16(-52);
  const __m256i c102 = _mm256_set1_epi16(102), zero = _mm256_setzero_si256();
  const __m256i gainMul = _mm256_set1_epi16(static_cast<std::int16_t>(gain));
  // The curve rearranged as (127 x (64 - g) + y x g) >> 6. For g in 0..128 and y in 0..239 the sum
  // stays within -8128..22464, so it fits a signed lane.
  const __m256i gainBase = _mm256_set1_epi16(static_cast<std::int16_t>(127 * (64 - gain)));
  const __m256i max255 = _mm256_set1_epi16(255);
  const __m256i reverse = _mm256_setr_epi8(14, 15, 12, 13, 10, 11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1, 14,
                                           15, 12, 13, 10, 11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1);
  int x = 0;
  for (; x + 16 <= w; x += 16) {
    __m256i y = _mm256_add_epi16(
        _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(yRow + x))), c112);
    // Gain 64 must skip this block, not just for speed: the clamp would raise a negative y to 0,
    // which the plain form does not do without a table.
    if (gain != 64) {
      y = _mm256_max_epi16(y, zero);
      y = _mm256_srai_epi16(_mm256_add_epi16(gainBase, _mm256_mullo_epi16(y, gainMul)), 6);
      y = _mm256_min_epi16(_mm256_max_epi16(y, zero), max255);
    }
    const __m256i cb = ChromaPairs(uRow + x / 2), cr = ChromaPairs(vRow + x / 2);
    // 1192 is 8 x 149, and half of 149 y is 74 y + y / 2. The whole part is shared here; each
    // component adds the half together with its own chroma remainder.
    const __m256i y74 = _mm256_add_epi16(_mm256_mullo_epi16(y, c74), k);
    const __m256i b =
        _mm256_add_epi16(_mm256_add_epi16(y74, _mm256_mullo_epi16(cb, c129)),
                         _mm256_srai_epi16(_mm256_add_epi16(y, _mm256_srai_epi16(cb, 3)), 1));
    // The sum is negated before the shift so that rounding goes down on the true negative
    // remainder, as in the plain form.
    const __m256i e = _mm256_srai_epi16(_mm256_sub_epi16(zero, _mm256_add_epi16(cb, cr)), 3);
    const __m256i g = _mm256_add_epi16(
        _mm256_add_epi16(
            y74, _mm256_add_epi16(_mm256_mullo_epi16(cb, cm25), _mm256_mullo_epi16(cr, cm52))),
        _mm256_srai_epi16(_mm256_add_epi16(y, e), 1));
    const __m256i r =
        _mm256_add_epi16(_mm256_add_epi16(y74, _mm256_mullo_epi16(cr, c102)),
                         _mm256_srai_epi16(_mm256_add_epi16(y, _mm256_srai_epi16(cr, 2)), 1));
    __m256i word = _mm256_or_si256(
        _mm256_or_si256(_mm256_slli_epi16(Component(r), 10), _mm256_slli_epi16(Component(g), 5)),
        Component(b));
    std::uint8_t* px = row + x * 2;
    if (mirror) {
      // The byte shuffle reverses eight words inside each 128-bit half, and 0x4E then swaps the
      // halves.
      word = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(word, reverse), 0x4E);
      // Pixels x..x+15 land on w-16-x..w-1-x; at w = 176 the first step fills pixels 160..175.
      px = row + (w - 16 - x) * 2;
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(px), word);
  }
  if (x < w) {
    // The rest of the row: its own pixels, written where the whole row would put them.
    const int rest = w - x;
    // With w = 40, mirrored, the two full steps fill pixels 8..39 and the last 8 source pixels go
    // to 0..7, hence the start of the row.
    ConvertRow16Sse2(yRow + x, uRow + x / 2, vRow + x / 2, rest, gain, mirror,
                     mirror ? row : row + x * 2);
  }
}
#else
void ConvertRow16Avx2(const std::int8_t* yRow, const std::int8_t* uRow, const std::int8_t* vRow,
                      int w, int gain, bool mirror, std::uint8_t* row) {
  ConvertRow16Plain(yRow, uRow, vRow, w, gain, mirror, row);
}
#endif

}  // namespace qx::codec
