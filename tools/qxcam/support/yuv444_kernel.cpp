// The row kernel of the RGB24 -> 4:4:4 conversion: plain, and SSSE3 (16 pixels per step) in
// 16-bit lanes. Y's sum fits 16 unsigned bits as it stands. For Cb and Cr the sum Z (up to
// 32768) does not fit 16 signed bits, so the kernel takes floor(Z / 2) first, which does:
// Cb: 64 (B + 1) - ((43 R + 85 G + 1) >> 1), Cr: 64 (R + 1) - ((107 G + 21 B + 1) >> 1)
// (the ceiling of half a sum of non-negative terms), then >> 7 is Z >> 8.
#include "support/yuv444_kernel.h"

#include <algorithm>

#include "driver/decode/cpu.h"

#if CAM_X86_VECTOR
#include <immintrin.h>
#endif

namespace qxtool {

void Rgb24RowToYuv444Plain(const uint8_t* bgr, uint32_t n, uint8_t* y, uint8_t* u, uint8_t* v) {
  auto clamp8 = [](int x) { return static_cast<uint8_t>(std::clamp(x, 0, 255)); };
  for (uint32_t x = 0; x < n; ++x) {
    const int b = bgr[3 * x], g = bgr[3 * x + 1], r = bgr[3 * x + 2];
    y[x] = clamp8((77 * r + 150 * g + 29 * b + 128) >> 8);
    u[x] = clamp8(((-43 * r - 85 * g + 128 * b + 128) >> 8) + 128);
    v[x] = clamp8(((128 * r - 107 * g - 21 * b + 128) >> 8) + 128);
  }
}

#if CAM_X86_VECTOR
namespace {

struct Sums {
  __m128i y, u, v;
};

// Cb (own B, then R x 43 and G x 85) or Cr (own R, then G x 107 and B x 21) of eight pixels:
// ((64 (own + 1) - ((p kp + q kq + 1) >> 1)) >> 7) + 128, before the pack's clamp.
__attribute__((target("ssse3"))) inline __m128i Chroma(__m128i own, __m128i p, int16_t kp,
                                                       __m128i q, int16_t kq) {
  const __m128i one = _mm_set1_epi16(1);
  const __m128i half = _mm_sub_epi16(
      _mm_slli_epi16(_mm_add_epi16(own, one), 6),
      _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(p, _mm_set1_epi16(kp)),
                                                 _mm_mullo_epi16(q, _mm_set1_epi16(kq))),
                                   one),
                     1));
  return _mm_add_epi16(_mm_srai_epi16(half, 7), _mm_set1_epi16(128));
}

// Eight pixels of 16-bit B, G, R lanes.
__attribute__((target("ssse3"))) inline Sums Convert8(__m128i b, __m128i g, __m128i r) {
  const __m128i c128 = _mm_set1_epi16(128);
  const __m128i y =
      _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(r, _mm_set1_epi16(77)),
                                                 _mm_mullo_epi16(g, _mm_set1_epi16(150))),
                                   _mm_add_epi16(_mm_mullo_epi16(b, _mm_set1_epi16(29)), c128)),
                     8);
  return {y, Chroma(b, r, 43, g, 85), Chroma(r, g, 107, b, 21)};
}

// Channel c (0 B, 1 G, 2 R) of 16 pixels from three 16-byte loads of B G R B G R ...
__attribute__((target("ssse3"))) inline __m128i Channel(__m128i a, __m128i b, __m128i d, int c) {
  // Byte i of the channel is byte 3i + c of the 48: in a for 3i + c < 16, in b below 32.
  alignas(16) int8_t ma[16], mb[16], md[16];
  for (int i = 0; i < 16; ++i) {
    const int at = 3 * i + c;
    ma[i] = at < 16 ? int8_t(at) : -1;
    mb[i] = at >= 16 && at < 32 ? int8_t(at - 16) : -1;
    md[i] = at >= 32 ? int8_t(at - 32) : -1;
  }
  return _mm_or_si128(
      _mm_or_si128(_mm_shuffle_epi8(a, _mm_load_si128(reinterpret_cast<const __m128i*>(ma))),
                   _mm_shuffle_epi8(b, _mm_load_si128(reinterpret_cast<const __m128i*>(mb)))),
      _mm_shuffle_epi8(d, _mm_load_si128(reinterpret_cast<const __m128i*>(md))));
}

}  // namespace

__attribute__((target("ssse3"))) void Rgb24RowToYuv444Ssse3(const uint8_t* bgr, uint32_t n,
                                                            uint8_t* y, uint8_t* u, uint8_t* v) {
  const __m128i zero = _mm_setzero_si128();
  uint32_t x = 0;
  for (; x + 16 <= n; x += 16) {
    const __m128i* p = reinterpret_cast<const __m128i*>(bgr + 3 * x);
    const __m128i a = _mm_loadu_si128(p), b = _mm_loadu_si128(p + 1), d = _mm_loadu_si128(p + 2);
    const __m128i bb = Channel(a, b, d, 0), gg = Channel(a, b, d, 1), rr = Channel(a, b, d, 2);
    const Sums lo = Convert8(_mm_unpacklo_epi8(bb, zero), _mm_unpacklo_epi8(gg, zero),
                             _mm_unpacklo_epi8(rr, zero));
    const Sums hi = Convert8(_mm_unpackhi_epi8(bb, zero), _mm_unpackhi_epi8(gg, zero),
                             _mm_unpackhi_epi8(rr, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y + x), _mm_packus_epi16(lo.y, hi.y));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x), _mm_packus_epi16(lo.u, hi.u));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + x), _mm_packus_epi16(lo.v, hi.v));
  }
  if (x < n) Rgb24RowToYuv444Plain(bgr + 3 * x, n - x, y + x, u + x, v + x);
}
#else
void Rgb24RowToYuv444Ssse3(const uint8_t* bgr, uint32_t n, uint8_t* y, uint8_t* u, uint8_t* v) {
  Rgb24RowToYuv444Plain(bgr, n, y, u, v);
}
#endif

Yuv444RowFn Yuv444RowKernel() {
  const uint32_t tier = CamCpuTierInUse();
  return tier >= CAM_CPU_AVX2    ? Rgb24RowToYuv444Avx2
         : tier >= CAM_CPU_SSSE3 ? Rgb24RowToYuv444Ssse3
                                 : Rgb24RowToYuv444Plain;
}

}  // namespace qxtool
