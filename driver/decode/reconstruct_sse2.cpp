// SSE2 kernels of the vector reconstruction: the same lifting and clamp as the plain code, four
// 32-bit lanes at a time.
#include "driver/decode/decode_internal.h"

#if CAM_X86_VECTOR
#include <emmintrin.h>
#define QX_X86 1
#define QX_SSE2 __attribute__((target("sse2")))
#else
#define QX_X86 0
#endif

namespace qxdecode {

#if QX_X86
namespace {

QX_SSE2 inline __m128i Load(const int32_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// One lifting step, the interior in vectors and the two ends by the plain rules.
QX_SSE2 void LiftSse2(const int32_t* s, const int32_t* d, uint32_t m, int32_t* x) {
  x[0] = LiftFirstEven(s, d);
  x[1] = LiftFirstOdd(s, d);
  uint32_t k = 1;
  // The interior in whole vectors; the last vector overlaps the one before it when the
  // interior is not a multiple of the width (the outputs are written again with equal values).
  const uint32_t last = m >= 6 ? m - 5 : 1;
  for (bool done = m < 6; !done; k += 4) {
    if (k + 4 >= m) {
      k = last;
      done = true;
    }
    const __m128i dm = Load(d + k - 1), d0 = Load(d + k), dp = Load(d + k + 1);
    const __m128i s0 = Load(s + k), sp = Load(s + k + 1);
    const __m128i even = _mm_add_epi32(s0, _mm_srai_epi32(_mm_add_epi32(dm, d0), 1));
    const __m128i six = _mm_add_epi32(_mm_slli_epi32(d0, 2), _mm_slli_epi32(d0, 1));
    const __m128i hi = _mm_srai_epi32(_mm_sub_epi32(_mm_add_epi32(dm, dp), six), 2);
    const __m128i odd = _mm_add_epi32(hi, _mm_srai_epi32(_mm_add_epi32(s0, sp), 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(x + 2 * k), _mm_unpacklo_epi32(even, odd));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(x + 2 * k + 4), _mm_unpackhi_epi32(even, odd));
  }
  for (; k + 1 < m; ++k) {
    x[2 * k] = LiftEven(s, d, k);
    x[2 * k + 1] = LiftOdd(s, d, k);
  }
  x[2 * m - 2] = LiftEven(s, d, m - 1);
  x[2 * m - 1] = LiftLastOdd(s, d, m);
}

QX_SSE2 inline __m128i PackSigned(__m128i a, __m128i b, __m128i c, __m128i d) {
  // 32 -> 16 -> 8 bits with signed saturation, then bit 7 flipped: clamp(-128, 127) + 128.
  const __m128i bytes = _mm_packs_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
  return _mm_xor_si128(bytes, _mm_set1_epi8(char(0x80)));
}

}  // namespace

QX_SSE2 void SynthesizeRowSse2(uint32_t planeWidth, const int32_t* rowArray, int32_t* out,
                               int32_t* work) {
  const uint32_t p = planeWidth;
  int32_t* x1 = work;
  int32_t* x2 = work + p / 2;
  LiftSse2(rowArray, rowArray + p / 8, p / 8, x1);
  LiftSse2(x1, rowArray + p / 4, p / 4, x2);
  LiftSse2(x2, rowArray + p / 2, p / 2, out);
}

QX_SSE2 void StoreRowSse2(const int32_t* samples, uint32_t count, uint8_t* out, bool mirrored) {
  uint32_t o = 0;
  if (!mirrored) {
    for (; o + 16 <= count; o += 16) {
      const __m128i v = PackSigned(Load(samples + o), Load(samples + o + 4), Load(samples + o + 8),
                                   Load(samples + o + 12));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o), v);
    }
  } else {
    for (; o + 16 <= count; o += 16) {
      const int32_t* b = samples + (count - 16 - o);
      const __m128i v =
          PackSigned(_mm_shuffle_epi32(Load(b + 12), 0x1B), _mm_shuffle_epi32(Load(b + 8), 0x1B),
                     _mm_shuffle_epi32(Load(b + 4), 0x1B), _mm_shuffle_epi32(Load(b), 0x1B));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o), v);
    }
  }
  for (; o < count; ++o) {
    int32_t v = samples[mirrored ? count - 1 - o : o];
    v = v < -128 ? -128 : v > 127 ? 127 : v;
    out[o] = uint8_t(v + 128);
  }
}

#else  // no vector unit: the plain kernels stand in

void SynthesizeRowSse2(uint32_t planeWidth, const int32_t* rowArray, int32_t* out, int32_t* work) {
  SynthesizeRowPlain(planeWidth, rowArray, out, work);
}
void StoreRowSse2(const int32_t* samples, uint32_t count, uint8_t* out, bool mirrored) {
  StoreRowPlain(samples, count, out, mirrored);
}

#endif

}  // namespace qxdecode
