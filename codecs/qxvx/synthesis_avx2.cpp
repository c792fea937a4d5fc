// AVX2 kernels of the "QXV1".."QXV7" reconstruction: the vector form of the row synthesis on
// sixteen 16-bit lanes, each level computed, interleaved and stored (or packed to bytes) in one
// pass, and the placement of a run's dequantised values with the vertical step. Lane-wise
// saturating arithmetic gives the same values at any width, so these match the MMX and SSE2
// forms exactly.
#include <cstring>

#include "codecs/qxvx/qxvx.h"
#include "codecs/qxvx/synthesis.h"
#include "codecs/qxvx/synthesis_internal.h"

#if (defined(__i386__) || defined(__x86_64__)) && !defined(QXCAM_PLAIN_BUILD)
#include <immintrin.h>
#define QX_SYNTHESIS_AVX2 1
#define QX_AVX2 __attribute__((target("avx2")))
#endif

namespace qx::codec::qxvx {

#if defined(QX_SYNTHESIS_AVX2)
namespace {

QX_AVX2 inline __m256i Load16(const std::int16_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// The general even values at k..k+15: l[k] + ((h[k-1] + h[k]) >> 1).
QX_AVX2 inline __m256i Even16(const std::int16_t* l, const std::int16_t* h, int k) {
  return _mm256_adds_epi16(
      Load16(l + k), _mm256_srai_epi16(_mm256_adds_epi16(Load16(h + k - 1), Load16(h + k)), 1));
}

// Outputs x[2k..2k+31] of a level as two vectors of interleaved (e, d): e at k..k+15 (the first
// one with e[0]'s own rule), d[k] = (e[k] + e[k+1] - 4 h[k]) >> 1 from the even values at k+1.
// Reads l up to k+16 and h from k-1 to k+16.
QX_AVX2 inline void LevelStep16(const std::int16_t* l, const std::int16_t* h, int k, __m256i* x0,
                                __m256i* x1) {
  __m256i e0 = Even16(l, h, k);
  if (k == 0) e0 = _mm256_insert_epi16(e0, static_cast<short>(detail::VectorEven(l, h, 0)), 0);
  const __m256i e1 = Even16(l, h, k + 1);
  const __m256i hc = Load16(h + k);
  const __m256i h2 = _mm256_adds_epi16(hc, hc);
  const __m256i d =
      _mm256_srai_epi16(_mm256_subs_epi16(_mm256_adds_epi16(e0, e1), _mm256_adds_epi16(h2, h2)), 1);
  // In-lane interleaving: lo holds x[2k..2k+7] and x[2k+16..2k+23], hi the eight after each.
  *x0 = _mm256_unpacklo_epi16(e0, d);
  *x1 = _mm256_unpackhi_epi16(e0, d);
}

QX_AVX2 inline __m128i Load8(const std::int16_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The same for x[2k..2k+15] on eight lanes, for the short levels of small rows.
QX_AVX2 inline void LevelStep8(const std::int16_t* l, const std::int16_t* h, int k, __m128i* x0,
                               __m128i* x1) {
  __m128i e0 = _mm_adds_epi16(Load8(l + k),
                              _mm_srai_epi16(_mm_adds_epi16(Load8(h + k - 1), Load8(h + k)), 1));
  if (k == 0) e0 = _mm_insert_epi16(e0, detail::VectorEven(l, h, 0), 0);
  const __m128i e1 = _mm_adds_epi16(
      Load8(l + k + 1), _mm_srai_epi16(_mm_adds_epi16(Load8(h + k), Load8(h + k + 1)), 1));
  const __m128i hc = Load8(h + k);
  const __m128i h2 = _mm_adds_epi16(hc, hc);
  const __m128i d =
      _mm_srai_epi16(_mm_subs_epi16(_mm_adds_epi16(e0, e1), _mm_adds_epi16(h2, h2)), 1);
  *x0 = _mm_unpacklo_epi16(e0, d);
  *x1 = _mm_unpackhi_epi16(e0, d);
}

// One level of m pairs. Whole vectors (16 or, for short levels, 8 lanes) cover every k up to m-2
// (the last one overlapping the one before it, writing equal values again); the ends follow the
// level's own rules.
template <bool Bytes, typename Out>
QX_AVX2 void Level(const std::int16_t* l, const std::int16_t* h, int m, Out* x) {
  int k = 0;
  if (m >= 17) {
    const int last = m - 17;
    for (bool done = false; !done; k += 16) {
      if (k >= last) {
        k = last;
        done = true;
      }
      __m256i lo, hi;
      LevelStep16(l, h, k, &lo, &hi);
      if constexpr (Bytes) {
        // The in-lane pack puts the 32 bytes in order: x[2k..2k+15] from the low lanes, the rest
        // from the high ones.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(x + 2 * k), _mm256_packs_epi16(lo, hi));
      } else {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(x + 2 * k),
                            _mm256_permute2x128_si256(lo, hi, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(x + 2 * k + 16),
                            _mm256_permute2x128_si256(lo, hi, 0x31));
      }
    }
    k = m - 1;
  } else if (m >= 9) {
    const int last = m - 9;
    for (bool done = false; !done; k += 8) {
      if (k >= last) {
        k = last;
        done = true;
      }
      __m128i lo, hi;
      LevelStep8(l, h, k, &lo, &hi);
      if constexpr (Bytes) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(x + 2 * k), _mm_packs_epi16(lo, hi));
      } else {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(x + 2 * k), lo);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(x + 2 * k + 8), hi);
      }
    }
    k = m - 1;
  }
  // What the vectors left (all of a short level), one value at a time.
  for (; k < m; ++k) {
    const int e = detail::VectorEven(l, h, k);
    const int d = k < m - 1 ? detail::VectorOdd(e, detail::VectorEven(l, h, k + 1), h[k]) : 0;
    if constexpr (Bytes) {
      x[2 * k] = static_cast<Out>(detail::Sat8(e));
      x[2 * k + 1] = static_cast<Out>(detail::Sat8(d));
    } else {
      x[2 * k] = static_cast<Out>(e);
      x[2 * k + 1] = static_cast<Out>(d);
    }
  }
  if constexpr (Bytes)
    x[2 * m - 1] = detail::VectorLevel8LastOdd(l, h, m);
  else
    detail::VectorLevel16Ends(l, h, m, x);
}

}  // namespace

QX_AVX2 void SynthesizeRowVectorAvx2(const std::int16_t* row, int R, std::int16_t* work0,
                                     std::int16_t* work1, std::int8_t* out) {
  Level<false>(row, row + R / 8, R / 8, work0);
  Level<false>(work0, row + R / 4, R / 4, work1);
  Level<true>(work1, row + R / 2, R / 2, out);
}

namespace {

// Dequantisation of sixteen values as the tables hold it: bands 1..3 s x v with the offset away
// from 0; band 0 (where step 1, offset 0 and the band-0 mask are given) doubles beyond 96.
QX_AVX2 inline __m256i Dequant16(__m256i v, __m256i step, __m256i offset, __m256i band0) {
  const __m256i k96 = _mm256_set1_epi16(96), zero = _mm256_setzero_si256();
  const __m256i knee = _mm256_add_epi16(_mm256_max_epi16(_mm256_sub_epi16(v, k96), zero),
                                        _mm256_min_epi16(_mm256_add_epi16(v, k96), zero));
  return _mm256_add_epi16(
      _mm256_add_epi16(_mm256_mullo_epi16(v, step), _mm256_sign_epi16(offset, v)),
      _mm256_and_si256(knee, band0));
}

}  // namespace

QX_AVX2 void PlaceRowPairAvx2(const std::int8_t* c, int R, const std::int16_t dq[4][256],
                              std::int16_t* a, std::int16_t* b) {
  // Steps and offsets as the tables hold them: Q(1) = s + o, Q(2) = 2s + o.
  std::int16_t s[4], o[4];
  for (int band = 1; band < 4; ++band) {
    s[band] = static_cast<std::int16_t>(dq[band][2] - dq[band][1]);
    o[band] = static_cast<std::int16_t>(dq[band][1] - s[band]);
  }
  // Positions 0..15 of a block: band 0 (0..3), band 1 (4..7), band 2 (8..15); 16..31 band 3.
  const __m256i stepLow = _mm256_setr_epi16(1, 1, 1, 1, s[1], s[1], s[1], s[1], s[2], s[2], s[2],
                                            s[2], s[2], s[2], s[2], s[2]);
  const __m256i offsetLow = _mm256_setr_epi16(0, 0, 0, 0, o[1], o[1], o[1], o[1], o[2], o[2], o[2],
                                              o[2], o[2], o[2], o[2], o[2]);
  const __m256i band0 = _mm256_setr_epi16(-1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i step3 = _mm256_set1_epi16(s[3]), offset3 = _mm256_set1_epi16(o[3]);
  const __m256i zero = _mm256_setzero_si256();
  // The high value of each low one at its place: c2, c3 under c0, c1; c6, c7 under c4, c5;
  // c12..c15 under c8..c11.
  const __m256i pairs =
      _mm256_setr_epi8(4, 5, 6, 7, -1, -1, -1, -1, 12, 13, 14, 15, -1, -1, -1, -1, 8, 9, 10, 11, 12,
                       13, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1);
  const int b1 = R / 8, b2 = R / 4, b3 = R / 2;
  for (int j = 0; j < R / 16; ++j, c += 32) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + 16));
    const __m256i v = Dequant16(_mm256_cvtepi8_epi16(lo), stepLow, offsetLow, band0);
    const __m256i w = Dequant16(_mm256_cvtepi8_epi16(hi), step3, offset3, zero);
    const __m256i vh = _mm256_shuffle_epi8(v, pairs);
    const __m256i up = _mm256_sub_epi16(v, vh), down = _mm256_add_epi16(v, vh);
    const __m128i upLo = _mm256_castsi256_si128(up), upHi = _mm256_extracti128_si256(up, 1);
    const __m128i downLo = _mm256_castsi256_si128(down), downHi = _mm256_extracti128_si256(down, 1);
    const int u0 = _mm_cvtsi128_si32(upLo), u1 = _mm_extract_epi32(upLo, 2);
    const int d0 = _mm_cvtsi128_si32(downLo), d1 = _mm_extract_epi32(downLo, 2);
    std::memcpy(a + 2 * j, &u0, 4);
    std::memcpy(a + b1 + 2 * j, &u1, 4);
    std::memcpy(b + 2 * j, &d0, 4);
    std::memcpy(b + b1 + 2 * j, &d1, 4);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(a + b2 + 4 * j), upHi);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(b + b2 + 4 * j), downHi);
    const __m128i wa = _mm256_castsi256_si128(w), wb = _mm256_extracti128_si256(w, 1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(a + b3 + 8 * j), _mm_sub_epi16(wa, wb));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(b + b3 + 8 * j), _mm_add_epi16(wa, wb));
  }
}

#else

void SynthesizeRowVectorAvx2(const std::int16_t* row, int R, std::int16_t* work0,
                             std::int16_t* work1, std::int8_t* out) {
  SynthesizeRowVectorRef(row, R, work0, work1, out);
}
void PlaceRowPairAvx2(const std::int8_t* c, int R, const std::int16_t dq[4][256], std::int16_t* a,
                      std::int16_t* b) {
  PlaceRowPairPlain(c, R, dq, a, b);
}

#endif

}  // namespace qx::codec::qxvx
