/*
 * Rebuilds one row of 8-bit samples from its four frequency bands by three doubling steps of an
 * inverse wavelet transform. Each level joins the low values so far with the next band of high
 * values: the first two write to work0 and work1, the third to the output. The plain form and the
 * vector forms round and overflow differently, so they are not interchangeable bit for bit. The
 * vector forms share VectorRow and differ only in the function that computes even and odd values;
 * BestVectorSynthesis chooses among them at run time.
 */
#include "codecs/qxvx/synthesis.h"

#include <algorithm>

#include "codecs/qxvx/synthesis_internal.h"
#include "driver/decode/cpu.h"

#if defined(__SSE2__) && !defined(QXCAM_PLAIN_BUILD)
#include <emmintrin.h>
#define QX_SYNTHESIS_SSE2 1
#endif
#if (defined(__i386__) || defined(__x86_64__)) && defined(__GNUC__) && !defined(QXCAM_PLAIN_BUILD)
// The MMX form: what 32-bit builds for processors without SSE2 run; built on every x86 so that
// it is compared with the other forms.
#include <mmintrin.h>

#include <cstring>
#define QX_SYNTHESIS_MMX 1
#endif

namespace qx::codec::qxvx {
namespace {

using detail::Sat16;
using detail::Sat8;

// One plain level: x[2k] = e[k], x[2k+1] = d[k], h[-1] = 0, floor shifts. The first and the
// last k are peeled off so that the loop between them has no branch.
template <typename Out>
inline Out PlainStore(int v) {
  // Only the 8-bit output clamps; 16-bit intermediate values keep their low 16 bits and wrap.
  if constexpr (sizeof(Out) == 1)
    return static_cast<Out>(std::clamp(v, -128, 127));
  else
    return static_cast<Out>(v);
}

template <typename Out>
void PlainLevel(const std::int16_t* l, const std::int16_t* h, int m, Out* x) {
  // Needs m >= 2, since l[1], h[1] and h[m-2] are read. The output must not overlap the inputs,
  // because x is written ahead of the values still to be read.
  x[0] = PlainStore<Out>((2 * l[0] + h[0]) >> 1);
  x[1] = PlainStore<Out>((2 * (l[0] + l[1]) - 6 * h[0] + h[1]) >> 2);
  for (int k = 1; k < m - 1; ++k) {
    const int hp = h[k - 1], hc = h[k];
    x[2 * k] = PlainStore<Out>((hp + 2 * l[k] + hc) >> 1);
    // The odd value comes from the unrounded inputs in one shift, not from the even values already
    // stored. With hp = 1, l = 1 then 0, hc = 0 and h[k+1] = 1 it is 4 >> 2 = 1, while the rounded
    // evens 1 and 0 would give 0.
    x[2 * k + 1] = PlainStore<Out>((hp + 2 * (l[k] + l[k + 1]) - 6 * hc + h[k + 1]) >> 2);
  }
  const int k = m - 1;
  x[2 * k] = PlainStore<Out>((h[k - 1] + 2 * l[k] + h[k]) >> 1);
  // Past the end the low value is repeated and the high value counts as 0, which turns 2 * (l[k] +
  // l[k+1]) into 4 * l[k].
  x[2 * k + 1] = PlainStore<Out>((4 * l[k] + h[k - 1] - 6 * h[k]) >> 2);
}

// The even and odd values of a vector level from their general rules: e[0] = l[0] + h[0]/2 (towards
// zero), e[k] = l[k] + ((h[k-1] + h[k]) >> 1), d[k] = (e[k] + e[k+1] - 4 h[k]) >> 1 for k < m-1,
// every sum saturating at 16 bits.
void VectorEvenOddRef(const std::int16_t* l, const std::int16_t* h, int m, std::int16_t* e,
                      std::int16_t* d) {
  // All even values must exist before the odd pass, which reads e[k+1]. No e[m] exists, so d[m-1]
  // is left to the calling level.
  for (int k = 0; k < m; ++k) e[k] = static_cast<std::int16_t>(detail::VectorEven(l, h, k));
  for (int k = 0; k < m - 1; ++k)
    d[k] = static_cast<std::int16_t>(detail::VectorOdd(e[k], e[k + 1], h[k]));
}

#if defined(QX_SYNTHESIS_SSE2)
void VectorEvenOddSse2(const std::int16_t* l, const std::int16_t* h, int m, std::int16_t* e,
                       std::int16_t* d) {
  // The first value has no h[-1] and halves towards zero, unlike the shifts below: h[0] = -3
  // contributes -1, where a shift would give -2.
  e[0] = static_cast<std::int16_t>(Sat16(l[0] + h[0] / 2));
  int k = 1;
  for (; k + 8 <= m; k += 8) {
    const __m128i hp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + k - 1));
    const __m128i hc = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + k));
    const __m128i lc = _mm_loadu_si128(reinterpret_cast<const __m128i*>(l + k));
    // The sum of the two high values saturates before it is halved: 30000 + 30000 becomes 32767,
    // then 16383. The scalar tail applies Sat16 at the same point so that both agree.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(e + k),
                     _mm_adds_epi16(lc, _mm_srai_epi16(_mm_adds_epi16(hp, hc), 1)));
  }
  for (; k < m; ++k) e[k] = static_cast<std::int16_t>(Sat16(l[k] + (Sat16(h[k - 1] + h[k]) >> 1)));
  k = 0;
  // The bound is m - 1 because e1 reads up to e[k+8], which must not pass e[m-1].
  for (; k + 8 <= m - 1; k += 8) {
    const __m128i e0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(e + k));
    const __m128i e1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(e + k + 1));
    const __m128i hc = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + k));
    // Two saturating doublings equal Sat16(4 * h[k]) in the tail: 10000 becomes 20000, then 32767.
    const __m128i h2 = _mm_adds_epi16(hc, hc);
    const __m128i h4 = _mm_adds_epi16(h2, h2);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + k),
                     _mm_srai_epi16(_mm_subs_epi16(_mm_adds_epi16(e0, e1), h4), 1));
  }
  for (; k < m - 1; ++k)
    d[k] = static_cast<std::int16_t>(Sat16(Sat16(e[k] + e[k + 1]) - Sat16(4 * h[k])) >> 1);
}
#endif

#if defined(QX_SYNTHESIS_MMX)
// Copying through memcpy allows any alignment, which the loads at k - 1 and k + 1 need.
__attribute__((target("mmx"))) inline __m64 Load4(const std::int16_t* p) {
  __m64 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

__attribute__((target("mmx"))) void VectorEvenOddMmx(const std::int16_t* l, const std::int16_t* h,
                                                     int m, std::int16_t* e, std::int16_t* d) {
  e[0] = static_cast<std::int16_t>(Sat16(l[0] + h[0] / 2));
  int k = 1;
  for (; k + 4 <= m; k += 4) {
    const __m64 v = _mm_adds_pi16(Load4(l + k),
                                  _mm_srai_pi16(_mm_adds_pi16(Load4(h + k - 1), Load4(h + k)), 1));
    std::memcpy(e + k, &v, sizeof v);
  }
  for (; k < m; ++k) e[k] = static_cast<std::int16_t>(Sat16(l[k] + (Sat16(h[k - 1] + h[k]) >> 1)));
  k = 0;
  for (; k + 4 <= m - 1; k += 4) {
    const __m64 hc = Load4(h + k);
    const __m64 h2 = _mm_adds_pi16(hc, hc);
    const __m64 v = _mm_srai_pi16(
        _mm_subs_pi16(_mm_adds_pi16(Load4(e + k), Load4(e + k + 1)), _mm_adds_pi16(h2, h2)), 1);
    std::memcpy(d + k, &v, sizeof v);
  }
  // MMX registers share their state with the x87 unit, so it must be cleared before any later
  // floating-point code runs.
  _mm_empty();
  for (; k < m - 1; ++k)
    d[k] = static_cast<std::int16_t>(Sat16(Sat16(e[k] + e[k + 1]) - Sat16(4 * h[k])) >> 1);
}
#endif

using EvenOddFn = void (*)(const std::int16_t*, const std::int16_t*, int, std::int16_t*,
                           std::int16_t*);

// A vector level into 16-bit values (levels 1 and 2): the general values, then the last four
// recomputed with division towards zero.
void VectorLevel16(EvenOddFn evenOdd, const std::int16_t* l, const std::int16_t* h, int m,
                   std::int16_t* x, std::int16_t* e, std::int16_t* d) {
  // Both e and d are scratch space, overwritten by every level; l and h must stay intact because
  // the end values are computed from them again.
  evenOdd(l, h, m, e, d);
  for (int k = 0; k < m; ++k) {
    x[2 * k] = e[k];
    x[2 * k + 1] = d[k];
  }
  detail::VectorLevel16Ends(l, h, m, x);
}

// The third vector level: only d[m-1] is recomputed; everything packs with saturation to 8 bits.
void VectorLevel8(EvenOddFn evenOdd, const std::int16_t* l, const std::int16_t* h, int m,
                  std::int8_t* x, std::int16_t* e, std::int16_t* d) {
  evenOdd(l, h, m, e, d);
  for (int k = 0; k < m - 1; ++k) {
    x[2 * k] = static_cast<std::int8_t>(Sat8(e[k]));
    x[2 * k + 1] = static_cast<std::int8_t>(Sat8(d[k]));
  }
  // The loop stops one pair early because d[m-1] has no general value; the last even value still
  // follows the normal rule.
  x[2 * m - 2] = static_cast<std::int8_t>(Sat8(e[m - 1]));
  x[2 * m - 1] = detail::VectorLevel8LastOdd(l, h, m);
}

// A row holds R/8 low values followed by bands of R/8, R/4 and R/2 high values. For R = 640 the
// levels grow 80 values to 160 in work0, 320 in work1 and 640 in out. A larger R would overrun e
// and d.
void VectorRow(EvenOddFn evenOdd, const std::int16_t* row, int R, std::int16_t* work0,
               std::int16_t* work1, std::int8_t* out) {
  // e and d of a level need m values each; the largest third level has m = 320.
  std::int16_t e[320], d[320];
  VectorLevel16(evenOdd, row, row + R / 8, R / 8, work0, e, d);
  VectorLevel16(evenOdd, work0, row + R / 4, R / 4, work1, e, d);
  VectorLevel8(evenOdd, work1, row + R / 2, R / 2, out, e, d);
}

}  // namespace

// Needs no even and odd scratch arrays, as PlainLevel writes interleaved values directly.
void SynthesizeRowPlain(const std::int16_t* row, int R, std::int16_t* work0, std::int16_t* work1,
                        std::int8_t* out) {
  PlainLevel<std::int16_t>(row, row + R / 8, R / 8, work0);
  PlainLevel<std::int16_t>(work0, row + R / 4, R / 4, work1);
  PlainLevel<std::int8_t>(work1, row + R / 2, R / 2, out);
}

void SynthesizeRowVectorRef(const std::int16_t* row, int R, std::int16_t* work0,
                            std::int16_t* work1, std::int8_t* out) {
  VectorRow(VectorEvenOddRef, row, R, work0, work1, out);
}

// The kernel is fixed at compile time, with SSE2 preferred where both macros are defined. AVX2 is
// not considered here.
void SynthesizeRowVector(const std::int16_t* row, int R, std::int16_t* work0, std::int16_t* work1,
                         std::int8_t* out) {
#if defined(QX_SYNTHESIS_SSE2)
  VectorRow(VectorEvenOddSse2, row, R, work0, work1, out);
#elif defined(QX_SYNTHESIS_MMX)
  VectorRow(VectorEvenOddMmx, row, R, work0, work1, out);
#else
  VectorRow(VectorEvenOddRef, row, R, work0, work1, out);
#endif
}

// Tells only what SynthesizeRowVector was built with, not whether the processor has AVX2.
bool VectorSynthesisIsSimd() {
#if defined(QX_SYNTHESIS_SSE2) || defined(QX_SYNTHESIS_MMX)
  return true;
#else
  return false;
#endif
}

// Fills at most four entries, the reference first, and returns how many are valid. The out array
// must have room for all that the build and processor allow.
int VectorSynthesisKernels(VectorSynthesisKernel out[kMaxVectorSynthesisKernels]) {
  int n = 0;
  out[n++] = {"reference", SynthesizeRowVectorRef};
#if defined(QX_SYNTHESIS_MMX)
  out[n++] = {"mmx", [](const std::int16_t* row, int R, std::int16_t* work0, std::int16_t* work1,
                        std::int8_t* o) { VectorRow(VectorEvenOddMmx, row, R, work0, work1, o); }};
#endif
#if defined(QX_SYNTHESIS_SSE2)
  out[n++] = {"sse2",
              [](const std::int16_t* row, int R, std::int16_t* work0, std::int16_t* work1,
                 std::int8_t* o) { VectorRow(VectorEvenOddSse2, row, R, work0, work1, o); }};
#endif
  if (VectorSynthesisAvx2Usable()) out[n++] = {"avx2", SynthesizeRowVectorAvx2};
  return n;
}

bool VectorSynthesisAvx2Usable() {
#if defined(__i386__) || defined(__x86_64__)
  return qxdecode::GetCpuFeatures().avx2;
#else
  return false;
#endif
}

// SynthesizeRowVectorAvx2 may be returned only after the processor check; otherwise the
// compile-time choice is used.
SynthesisFn BestVectorSynthesis() {
  return VectorSynthesisAvx2Usable() ? SynthesizeRowVectorAvx2 : SynthesizeRowVector;
}

}  // namespace qx::codec::qxvx
