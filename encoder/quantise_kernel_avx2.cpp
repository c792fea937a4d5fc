// The quantisation of quantise_kernel.cpp in AVX2, eight pairs per step: the estimate from the
// step (a shift), the dequantised values of the estimate and its two neighbours computed from
// the step, offset and knee instead of looked up, and the same choice among them.
#include <climits>
#include <cstring>

#include "driver/decode/cpu.h"
#include "encoder/quantise_kernel.h"

#if CAM_X86_AVX2
#include <immintrin.h>
#endif

namespace qx::detail {

#if CAM_X86_AVX2
namespace {

// Enables AVX2 for the marked functions alone, so the rest of the file keeps the build's baseline.
// Such a function may run only after a processor check, which QuantisePairsKernel makes.
#define QX_AVX2 __attribute__((target("avx2")))

// s / 2 rounded toward zero.
QX_AVX2 inline __m256i Half(__m256i s) {
  // Adding the sign bit corrects the shift, which rounds down: -3 becomes -2 and then -1, where a
  // bare shift would give -2.
  return _mm256_srai_epi32(_mm256_add_epi32(s, _mm256_srli_epi32(s, 31)), 1);
}

// One band's constants, each repeated in all eight lanes. Step, offset and knee are in the units
// of t, already times kScale, so Dequant needs no further scaling. The shift counts sit in 128-bit
// registers because _mm256_srl_epi32 takes them there.
struct Consts {
  __m256i step, halfStep, offset, knee, negKnee, lo, hi, big;
  __m128i shift, shift1;
  bool band0;
};

// The dequantised value of u, times kScale.
QX_AVX2 inline __m256i Dequant(const Consts& k, __m256i u) {
  const __m256i x = _mm256_mullo_epi32(u, k.step);
  // The sign instruction gives the offset the sign of x and yields 0 where x is 0, so 0 still
  // dequantises to 0.
  if (!k.band0) return _mm256_add_epi32(x, _mm256_sign_epi32(k.offset, x));
  const __m256i twice = _mm256_add_epi32(x, x);
  __m256i r = x;
  r = _mm256_blendv_epi8(r, _mm256_sub_epi32(twice, k.knee), _mm256_cmpgt_epi32(x, k.knee));
  r = _mm256_blendv_epi8(r, _mm256_add_epi32(twice, k.knee), _mm256_cmpgt_epi32(k.negKnee, x));
  return r;
}

QX_AVX2 inline __m256i Nearest(const Consts& k, __m256i t) {
  const __m256i a = _mm256_abs_epi32(t);
  __m256i est;
  if (k.band0) {
    const __m256i inner = _mm256_srl_epi32(_mm256_add_epi32(a, k.halfStep), k.shift);
    const __m256i outer =
        _mm256_srl_epi32(_mm256_add_epi32(_mm256_add_epi32(a, k.knee), k.step), k.shift1);
    est = _mm256_blendv_epi8(inner, outer, _mm256_cmpgt_epi32(a, k.knee));
  } else {
    // Where a is below the offset the sum can be negative, and the logical shift then gives a huge
    // number. The mask offset + 1 > a, which means a <= offset, clears those lanes.
    const __m256i over =
        _mm256_srl_epi32(_mm256_add_epi32(_mm256_sub_epi32(a, k.offset), k.halfStep), k.shift);
    est = _mm256_andnot_si256(
        _mm256_cmpgt_epi32(_mm256_add_epi32(k.offset, _mm256_set1_epi32(1)), a), over);
  }
  const __m256i v0 = _mm256_min_epi32(_mm256_max_epi32(_mm256_sign_epi32(est, t), k.lo), k.hi);
  const __m256i one = _mm256_set1_epi32(1);
  const __m256i vm = _mm256_sub_epi32(v0, one), vp = _mm256_add_epi32(v0, one);
  __m256i best = _mm256_abs_epi32(_mm256_sub_epi32(t, Dequant(k, v0)));
  __m256i em = _mm256_abs_epi32(_mm256_sub_epi32(t, Dequant(k, vm)));
  __m256i ep = _mm256_abs_epi32(_mm256_sub_epi32(t, Dequant(k, vp)));
  // A neighbour of -129 or 128 does not fit a byte. Its error becomes INT_MAX, which the strict
  // comparisons below can never prefer.
  em = _mm256_blendv_epi8(em, k.big, _mm256_cmpgt_epi32(k.lo, vm));
  ep = _mm256_blendv_epi8(ep, k.big, _mm256_cmpgt_epi32(vp, k.hi));
  // The lower neighbour is tried before the upper and only a strictly smaller error wins, as in
  // NearestValue, so ties resolve identically in both forms.
  const __m256i takeM = _mm256_cmpgt_epi32(best, em);
  __m256i v = _mm256_blendv_epi8(v0, vm, takeM);
  best = _mm256_blendv_epi8(best, em, takeM);
  const __m256i takeP = _mm256_cmpgt_epi32(best, ep);
  v = _mm256_blendv_epi8(v, vp, takeP);
  best = _mm256_blendv_epi8(best, ep, takeP);
  // A value that is no nearer than 0 itself becomes 0.
  return _mm256_and_si256(v, _mm256_cmpgt_epi32(a, best));
}

// Eight values -128..127 as bytes.
QX_AVX2 inline uint64_t Bytes(__m256i v) {
  // Packing the two 128-bit halves keeps the lanes in order, whereas a 256-bit pack would
  // interleave them. Saturation changes nothing for values already within -128..127.
  const __m128i w = _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  uint64_t bytes;
  _mm_storel_epi64(reinterpret_cast<__m128i*>(&bytes), _mm_packs_epi16(w, w));
  return bytes;
}

}  // namespace

QX_AVX2 void QuantisePairsAvx2(const int32_t* table, const BandQuantiser& q, const int32_t* t,
                               const int32_t* d, uint32_t n, uint32_t group, uint32_t highOffset,
                               int32_t bias, int8_t* out) {
  // The estimate needs a shift, and the stores below can split eight results only into one group
  // of 8 or two of 4.
  if (q.stepShift < 0 || (group != 4 && group != 8)) {
    QuantisePairsPlain(table, q, t, d, n, group, highOffset, bias, out);
    return;
  }
  Consts k;
  k.step = _mm256_set1_epi32(q.step);
  k.halfStep = _mm256_set1_epi32(q.step / 2);
  k.offset = _mm256_set1_epi32(q.offset);
  k.knee = _mm256_set1_epi32(q.knee);
  k.negKnee = _mm256_set1_epi32(-q.knee);
  k.lo = _mm256_set1_epi32(-128);
  k.hi = _mm256_set1_epi32(127);
  k.big = _mm256_set1_epi32(INT_MAX);
  k.shift = _mm_cvtsi32_si128(q.stepShift);
  k.shift1 = _mm_cvtsi32_si128(q.stepShift + 1);
  k.band0 = q.band0;
  const __m256i vb = _mm256_set1_epi32(bias);
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i vt = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + i));
    const __m256i vd = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i));
    const uint64_t low = Bytes(Nearest(k, _mm256_add_epi32(Half(_mm256_add_epi32(vt, vd)), vb)));
    const uint64_t high = Bytes(Nearest(k, Half(_mm256_sub_epi32(vd, vt))));
    // Here i is a multiple of 8, so i % group is 0 and can be left out.
    int8_t* c = out + (i / group) * 32;
    if (group == 8) {
      std::memcpy(c, &low, 8);
      std::memcpy(c + highOffset, &high, 8);
    } else {
      std::memcpy(c, &low, 4);
      std::memcpy(c + highOffset, &high, 4);
      // Lanes 4 to 7 belong to the next group, 32 bytes on: with i = 8 the two groups start at 64
      // and 96.
      std::memcpy(c + 32, reinterpret_cast<const uint8_t*>(&low) + 4, 4);
      std::memcpy(c + 32 + highOffset, reinterpret_cast<const uint8_t*>(&high) + 4, 4);
    }
  }
  // The plain form counts the remaining pairs from 0 again, which is right because i is at a group
  // boundary. With n = 13 and group 4, five pairs remain and start at out + 64.
  if (i < n)
    QuantisePairsPlain(table, q, t + i, d + i, n - i, group, highOffset, bias,
                       out + (i / group) * 32);
}

#else
// Keeps the declared function defined in builds without the AVX2 code, where QuantisePairsKernel
// never returns it.
void QuantisePairsAvx2(const int32_t* table, const BandQuantiser& q, const int32_t* t,
                       const int32_t* d, uint32_t n, uint32_t group, uint32_t highOffset,
                       int32_t bias, int8_t* out) {
  QuantisePairsPlain(table, q, t, d, n, group, highOffset, bias, out);
}
#endif

}  // namespace qx::detail
