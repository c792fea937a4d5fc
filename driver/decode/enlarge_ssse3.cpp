// The horizontal step of the enlargement (eleven samples from each ten) in SSSE3, two groups of
// ten per step. Output j of a group is x[p] + ((B (x[p+1] - x[p])) >> 10) with B the weight of
// its second sample (B = 1024 - the first weight; 512 for the mean of x[4] and x[5], 0 where a
// sample is kept), the shift again the high half of the product with (x[p+1] - x[p]) x 64. The
// plain form is in enlarge.cpp.
#include "driver/decode/decode_internal.h"

#if CAM_X86_VECTOR
#include <immintrin.h>
#endif

namespace qxdecode {

#if CAM_X86_VECTOR
namespace {

// Eight outputs x[p] + ((B (x[q] - x[p])) >> 10): p and q pick bytes of in (shuffle masks that
// zero the high byte of each lane), B the weights.
__attribute__((target("ssse3"))) inline __m128i Lerp(__m128i in, __m128i p, __m128i q, __m128i b) {
  const __m128i a = _mm_shuffle_epi8(in, p);
  const __m128i d = _mm_slli_epi16(_mm_sub_epi16(_mm_shuffle_epi8(in, q), a), 6);
  return _mm_add_epi16(a, _mm_mulhi_epi16(d, b));
}

}  // namespace

__attribute__((target("ssse3"))) void EnlargeRowSsse3(const uint8_t* x, uint32_t n, uint8_t* y,
                                                      uint8_t sampleXor) {
  // Outputs 0..7 from the first 16 inputs; 8..15 and 16..21 from inputs 4..19 (indices relative
  // to that load). -1 clears the high byte of each 16-bit lane.
  const __m128i firstLo = _mm_setr_epi8(0, -1, 0, -1, 1, -1, 2, -1, 3, -1, 4, -1, 5, -1, 6, -1);
  const __m128i firstHi = _mm_setr_epi8(1, -1, 1, -1, 2, -1, 3, -1, 4, -1, 5, -1, 6, -1, 7, -1);
  const __m128i midLo = _mm_setr_epi8(3, -1, 4, -1, 5, -1, 6, -1, 6, -1, 7, -1, 8, -1, 9, -1);
  const __m128i midHi = _mm_setr_epi8(4, -1, 5, -1, 5, -1, 7, -1, 7, -1, 8, -1, 9, -1, 10, -1);
  const __m128i lastLo =
      _mm_setr_epi8(10, -1, 11, -1, 12, -1, 13, -1, 14, -1, 15, -1, 15, -1, 15, -1);
  const __m128i lastHi =
      _mm_setr_epi8(11, -1, 12, -1, 13, -1, 14, -1, 15, -1, 15, -1, 15, -1, 15, -1);
  const __m128i firstB = _mm_setr_epi16(0, 922, 819, 717, 614, 512, 410, 307);
  const __m128i midB = _mm_setr_epi16(205, 102, 0, 0, 922, 819, 717, 614);
  const __m128i lastB = _mm_setr_epi16(512, 410, 307, 205, 102, 0, 0, 0);
  const __m128i sx = _mm_set1_epi8(char(sampleXor));
  uint32_t g = 0;
  for (; g + 20 <= n; g += 20, x += 20, y += 22) {
    const __m128i in0 = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x)), sx);
    const __m128i in4 = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + 4)), sx);
    const __m128i first = Lerp(in0, firstLo, firstHi, firstB);
    const __m128i mid = Lerp(in4, midLo, midHi, midB);
    const __m128i last = _mm_xor_si128(_mm_packus_epi16(Lerp(in4, lastLo, lastHi, lastB), first),
                                       sx);  // bytes 0..5: outputs 16..21
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y),
                     _mm_xor_si128(_mm_packus_epi16(first, mid), sx));
    const uint32_t four = uint32_t(_mm_cvtsi128_si32(last));
    const uint16_t two = uint16_t(_mm_extract_epi16(last, 2));
    __builtin_memcpy(y + 16, &four, 4);
    __builtin_memcpy(y + 20, &two, 2);
  }
  if (g < n) EnlargeRowPlain(x, n - g, y, sampleXor);
}
#else
void EnlargeRowSsse3(const uint8_t* x, uint32_t n, uint8_t* y, uint8_t sampleXor) {
  EnlargeRowPlain(x, n, y, sampleXor);
}
#endif

}  // namespace qxdecode
