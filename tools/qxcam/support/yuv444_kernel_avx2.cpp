// The RGB24 -> 4:4:4 row kernel in AVX2, 32 pixels per step: the channels of each 16 pixels are
// picked out with 128-bit shuffles, the arithmetic of yuv444_kernel.cpp (which explains it) runs
// on 16 pixels per 256-bit operation.
#include "driver/decode/cpu.h"
#include "support/yuv444_kernel.h"

#if CAM_X86_VECTOR
#include <immintrin.h>
#endif

namespace qxtool {

#if CAM_X86_VECTOR
namespace {

// Channel c (0 B, 1 G, 2 R) of 16 pixels at p (48 bytes), as 16-bit lanes.
__attribute__((target("avx2"))) inline __m256i Channel16(const uint8_t* p, int c) {
  alignas(16) int8_t m[3][16];
  for (int i = 0; i < 16; ++i) {
    const int at = 3 * i + c;
    for (int k = 0; k < 3; ++k)
      m[k][i] = at >= 16 * k && at < 16 * (k + 1) ? int8_t(at - 16 * k) : -1;
  }
  const __m128i* s = reinterpret_cast<const __m128i*>(p);
  const __m128i* mk = reinterpret_cast<const __m128i*>(m);
  const __m128i bytes =
      _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(_mm_loadu_si128(s), _mm_load_si128(mk)),
                                _mm_shuffle_epi8(_mm_loadu_si128(s + 1), _mm_load_si128(mk + 1))),
                   _mm_shuffle_epi8(_mm_loadu_si128(s + 2), _mm_load_si128(mk + 2)));
  return _mm256_cvtepu8_epi16(bytes);
}

__attribute__((target("avx2"))) inline __m256i Chroma(__m256i own, __m256i p, int16_t kp, __m256i q,
                                                      int16_t kq) {
  const __m256i one = _mm256_set1_epi16(1);
  const __m256i sum = _mm256_add_epi16(_mm256_mullo_epi16(p, _mm256_set1_epi16(kp)),
                                       _mm256_mullo_epi16(q, _mm256_set1_epi16(kq)));
  const __m256i half = _mm256_sub_epi16(_mm256_slli_epi16(_mm256_add_epi16(own, one), 6),
                                        _mm256_srli_epi16(_mm256_add_epi16(sum, one), 1));
  return _mm256_add_epi16(_mm256_srai_epi16(half, 7), _mm256_set1_epi16(128));
}

struct Planes16 {
  __m256i y, u, v;
};

__attribute__((target("avx2"))) inline Planes16 Convert16(const uint8_t* p) {
  const __m256i b = Channel16(p, 0), g = Channel16(p, 1), r = Channel16(p, 2);
  const __m256i y = _mm256_srli_epi16(
      _mm256_add_epi16(
          _mm256_add_epi16(_mm256_mullo_epi16(r, _mm256_set1_epi16(77)),
                           _mm256_mullo_epi16(g, _mm256_set1_epi16(150))),
          _mm256_add_epi16(_mm256_mullo_epi16(b, _mm256_set1_epi16(29)), _mm256_set1_epi16(128))),
      8);
  return {y, Chroma(b, r, 43, g, 85), Chroma(r, g, 107, b, 21)};
}

// 32 bytes of pixels 0..15 (lo) and 16..31 (hi) in order (the pack works per 128-bit half).
__attribute__((target("avx2"))) inline void Store32(uint8_t* out, __m256i lo, __m256i hi) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                      _mm256_permute4x64_epi64(_mm256_packus_epi16(lo, hi), 0xD8));
}

}  // namespace

__attribute__((target("avx2"))) void Rgb24RowToYuv444Avx2(const uint8_t* bgr, uint32_t n,
                                                          uint8_t* y, uint8_t* u, uint8_t* v) {
  uint32_t x = 0;
  for (; x + 32 <= n; x += 32) {
    const Planes16 lo = Convert16(bgr + 3 * x), hi = Convert16(bgr + 3 * x + 48);
    Store32(y + x, lo.y, hi.y);
    Store32(u + x, lo.u, hi.u);
    Store32(v + x, lo.v, hi.v);
  }
  if (x < n) Rgb24RowToYuv444Ssse3(bgr + 3 * x, n - x, y + x, u + x, v + x);
}
#else
void Rgb24RowToYuv444Avx2(const uint8_t* bgr, uint32_t n, uint8_t* y, uint8_t* u, uint8_t* v) {
  Rgb24RowToYuv444Plain(bgr, n, y, u, v);
}
#endif

}  // namespace qxtool
