// The horizontal step of the enlargement in AVX2, four groups of ten per step: each 128-bit half
// does what one step of enlarge_ssse3.cpp does (which explains the arithmetic) for two groups.
// A build capped below AVX2 (QXCAM_VECTOR_MAX_SSSE3) compiles it out; its tier never picks it.
#include "driver/decode/decode_internal.h"

#if CAM_X86_VECTOR && !defined(QXCAM_VECTOR_MAX_SSSE3)
#define QX_ENLARGE_AVX2 1
#include <immintrin.h>
#else
#define QX_ENLARGE_AVX2 0
#endif

namespace qxdecode {

#if QX_ENLARGE_AVX2
namespace {

// Eight 16-bit results per half. The byte shuffle stays inside each half, so p and q index that
// half's own 16 bytes. Example: samples 100 and 200 with b = 512 give d = 6400, a high product of
// 50 and the result 150.
__attribute__((target("avx2"))) inline __m256i Lerp(__m256i in, __m256i p, __m256i q, __m256i b) {
  const __m256i a = _mm256_shuffle_epi8(in, p);
  const __m256i d = _mm256_slli_epi16(_mm256_sub_epi16(_mm256_shuffle_epi8(in, q), a), 6);
  return _mm256_add_epi16(a, _mm256_mulhi_epi16(d, b));
}

// Both halves: the 16 bytes at lo and those at hi.
__attribute__((target("avx2"))) inline __m256i Load2(const uint8_t* lo, const uint8_t* hi) {
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lo))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi)), 1);
}

// Outputs 16..21 of two groups (bytes 0..5 of a half) to y.
__attribute__((target("avx2"))) inline void StoreSix(__m128i last, uint8_t* y) {
  // Exactly six bytes are written, as a wider store would run past the 22 outputs of the two
  // groups; memcpy lets y have any alignment.
  const uint32_t four = uint32_t(_mm_cvtsi128_si32(last));
  const uint16_t two = uint16_t(_mm_extract_epi16(last, 2));
  __builtin_memcpy(y, &four, 4);
  __builtin_memcpy(y + 4, &two, 2);
}

}  // namespace

__attribute__((target("avx2"))) void EnlargeRowAvx2(const uint8_t* x, uint32_t n, uint8_t* y,
                                                    uint8_t sampleXor) {
  // Outputs 0..7. Output 0 has weight 0 and is x[0] itself; output 1 takes bytes 0 and 1 with
  // weight 922, about x[0] + 0.9 (x[1] - x[0]).
  const __m256i firstLo = _mm256_broadcastsi128_si256(
      _mm_setr_epi8(0, -1, 0, -1, 1, -1, 2, -1, 3, -1, 4, -1, 5, -1, 6, -1));
  const __m256i firstHi = _mm256_broadcastsi128_si256(
      _mm_setr_epi8(1, -1, 1, -1, 2, -1, 3, -1, 4, -1, 5, -1, 6, -1, 7, -1));
  // Outputs 8..15, indexed from x + 4, so byte 3 is x[7]. Lanes 2 and 3 have weight 0 and keep
  // x[9] and x[10], where one group of ten ends and the next begins.
  const __m256i midLo = _mm256_broadcastsi128_si256(
      _mm_setr_epi8(3, -1, 4, -1, 5, -1, 6, -1, 6, -1, 7, -1, 8, -1, 9, -1));
  const __m256i midHi = _mm256_broadcastsi128_si256(
      _mm_setr_epi8(4, -1, 5, -1, 5, -1, 7, -1, 7, -1, 8, -1, 9, -1, 10, -1));
  const __m256i lastLo = _mm256_broadcastsi128_si256(
      _mm_setr_epi8(10, -1, 11, -1, 12, -1, 13, -1, 14, -1, 15, -1, 15, -1, 15, -1));
  const __m256i lastHi = _mm256_broadcastsi128_si256(
      _mm_setr_epi8(11, -1, 12, -1, 13, -1, 14, -1, 15, -1, 15, -1, 15, -1, 15, -1));
  const __m256i firstB =
      _mm256_broadcastsi128_si256(_mm_setr_epi16(0, 922, 819, 717, 614, 512, 410, 307));
  const __m256i midB =
      _mm256_broadcastsi128_si256(_mm_setr_epi16(205, 102, 0, 0, 922, 819, 717, 614));
  const __m256i lastB =
      _mm256_broadcastsi128_si256(_mm_setr_epi16(512, 410, 307, 205, 102, 0, 0, 0));
  const __m256i sx = _mm256_set1_epi8(char(sampleXor));
  uint32_t g = 0;
  for (; g + 40 <= n; g += 40, x += 40, y += 44) {
    const __m256i in0 = _mm256_xor_si256(Load2(x, x + 20), sx);
    // Starting at 4 and not at 16 makes the upper half end at x[39], the last sample the loop
    // condition covers.
    const __m256i in4 = _mm256_xor_si256(Load2(x + 4, x + 24), sx);
    const __m256i first = Lerp(in0, firstLo, firstHi, firstB);
    const __m256i mid = Lerp(in4, midLo, midHi, midB);
    const __m256i sixteen = _mm256_xor_si256(_mm256_packus_epi16(first, mid), sx);
    const __m256i last =
        _mm256_xor_si256(_mm256_packus_epi16(Lerp(in4, lastLo, lastHi, lastB), first), sx);
    // Packing works within halves too, so the low half holds all outputs of the first twenty
    // samples and the upper half those of the second twenty, stored 22 bytes further on.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y), _mm256_castsi256_si128(sixteen));
    StoreSix(_mm256_castsi256_si128(last), y + 16);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y + 22), _mm256_extracti128_si256(sixteen, 1));
    StoreSix(_mm256_extracti128_si256(last, 1), y + 38);
  }
  // At most 39 samples are left, and x and y already point past the finished ones.
  if (g < n) EnlargeRowSsse3(x, n - g, y, sampleXor);
}
#else
void EnlargeRowAvx2(const uint8_t* x, uint32_t n, uint8_t* y, uint8_t sampleXor) {
  EnlargeRowSsse3(x, n, y, sampleXor);
}
#endif

}  // namespace qxdecode
