// The luma curve in AVX2 (32 samples per step), the arithmetic of curve_sse2.cpp in 256-bit
// lanes (the unpack and the pack both work within each 128-bit half, so the order is kept).
#include "driver/decode/decode_internal.h"

// A build capped below AVX2 (QXCAM_VECTOR_MAX_SSSE3) compiles the kernel out; its tier never
// picks it.
#if CAM_X86_VECTOR && !defined(QXCAM_VECTOR_MAX_SSSE3)
#define QX_CURVE_AVX2 1
#include <immintrin.h>
#else
#define QX_CURVE_AVX2 0
#endif

namespace qxdecode {

#if QX_CURVE_AVX2
__attribute__((target("avx2"))) void LumaCurveAvx2(const uint8_t* in, uint8_t* out, uint32_t n,
                                                   int32_t c, uint8_t inXor, uint8_t outXor) {
  const __m256i ix = _mm256_set1_epi8(char(inXor)), ox = _mm256_set1_epi8(char(outXor));
  const __m256i zero = _mm256_setzero_si256(), mul = _mm256_set1_epi16(int16_t(c));
  const __m256i base = _mm256_set1_epi16(int16_t(127 * (64 - c)));
  uint32_t k = 0;
  for (; k + 32 <= n; k += 32) {
    const __m256i v =
        _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + k)), ix);
    const __m256i lo = _mm256_srai_epi16(
        _mm256_add_epi16(base, _mm256_mullo_epi16(_mm256_unpacklo_epi8(v, zero), mul)), 6);
    const __m256i hi = _mm256_srai_epi16(
        _mm256_add_epi16(base, _mm256_mullo_epi16(_mm256_unpackhi_epi8(v, zero), mul)), 6);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k),
                        _mm256_xor_si256(_mm256_packus_epi16(lo, hi), ox));
  }
  if (k < n) LumaCurveSse2(in + k, out + k, n - k, c, inXor, outXor);
}
#else
void LumaCurveAvx2(const uint8_t* in, uint8_t* out, uint32_t n, int32_t c, uint8_t inXor,
                   uint8_t outXor) {
  LumaCurvePlain(in, out, n, c, inXor, outXor);
}
#endif

}  // namespace qxdecode
