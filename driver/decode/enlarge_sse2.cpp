// The vertical blend of the enlargement in SSE2 (16 samples per step). With a + b = 1024,
// (a r + b p) >> 10 = p + ((a (r - p)) >> 10), and with (r - p) x 64 in 16 bits the high half
// of its signed product with a is that shift. The plain form is in enlarge.cpp.
#include "driver/decode/decode_internal.h"

#if CAM_X86_VECTOR
#include <immintrin.h>
#endif

namespace qxdecode {

#if CAM_X86_VECTOR
__attribute__((target("sse2"))) void BlendRowSse2(const uint8_t* row, const uint8_t* prev,
                                                  uint32_t n, int32_t weight, uint8_t* out,
                                                  uint8_t sampleXor) {
  const __m128i x = _mm_set1_epi8(char(sampleXor)), zero = _mm_setzero_si128();
  const __m128i a = _mm_set1_epi16(int16_t(weight));
  uint32_t k = 0;
  for (; k + 16 <= n; k += 16) {
    const __m128i r = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + k)), x);
    const __m128i p = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + k)), x);
    const __m128i pLo = _mm_unpacklo_epi8(p, zero), pHi = _mm_unpackhi_epi8(p, zero);
    const __m128i dLo = _mm_slli_epi16(_mm_sub_epi16(_mm_unpacklo_epi8(r, zero), pLo), 6);
    const __m128i dHi = _mm_slli_epi16(_mm_sub_epi16(_mm_unpackhi_epi8(r, zero), pHi), 6);
    const __m128i lo = _mm_add_epi16(pLo, _mm_mulhi_epi16(dLo, a));
    const __m128i hi = _mm_add_epi16(pHi, _mm_mulhi_epi16(dHi, a));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k),
                     _mm_xor_si128(_mm_packus_epi16(lo, hi), x));
  }
  if (k < n) BlendRowPlain(row + k, prev + k, n - k, weight, out + k, sampleXor);
}
#else
void BlendRowSse2(const uint8_t* row, const uint8_t* prev, uint32_t n, int32_t weight, uint8_t* out,
                  uint8_t sampleXor) {
  BlendRowPlain(row, prev, n, weight, out, sampleXor);
}
#endif

}  // namespace qxdecode
