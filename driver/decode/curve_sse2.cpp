// The luma curve in SSE2 (16 samples per step): (127 (64 - c) + c i) >> 6 in 16-bit lanes, exact
// for 0 <= c <= 128 (the sum lies in -8128..24512), the clamp to 0..255 by the unsigned pack.
// The plain form and the choice are in convert.cpp.
#include "driver/decode/decode_internal.h"

#if CAM_X86_VECTOR
#include <immintrin.h>
#endif

namespace qxdecode {

#if CAM_X86_VECTOR
__attribute__((target("sse2"))) void LumaCurveSse2(const uint8_t* in, uint8_t* out, uint32_t n,
                                                   int32_t c, uint8_t inXor, uint8_t outXor) {
  const __m128i ix = _mm_set1_epi8(char(inXor)), ox = _mm_set1_epi8(char(outXor));
  const __m128i zero = _mm_setzero_si128(), mul = _mm_set1_epi16(int16_t(c));
  const __m128i base = _mm_set1_epi16(int16_t(127 * (64 - c)));
  uint32_t k = 0;
  for (; k + 16 <= n; k += 16) {
    const __m128i v = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + k)), ix);
    const __m128i lo =
        _mm_srai_epi16(_mm_add_epi16(base, _mm_mullo_epi16(_mm_unpacklo_epi8(v, zero), mul)), 6);
    const __m128i hi =
        _mm_srai_epi16(_mm_add_epi16(base, _mm_mullo_epi16(_mm_unpackhi_epi8(v, zero), mul)), 6);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k),
                     _mm_xor_si128(_mm_packus_epi16(lo, hi), ox));
  }
  if (k < n) LumaCurvePlain(in + k, out + k, n - k, c, inXor, outXor);
}
#else
void LumaCurveSse2(const uint8_t* in, uint8_t* out, uint32_t n, int32_t c, uint8_t inXor,
                   uint8_t outXor) {
  LumaCurvePlain(in, out, n, c, inXor, outXor);
}
#endif

}  // namespace qxdecode
