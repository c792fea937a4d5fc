// AVX2 kernels of the vector reconstruction: the lifting on eight 32-bit lanes, and the
// dequantisation computed from the decoded step, offset and knee (the same integers the tables
// hold: x = v x step; bands 1..3 add the offset away from 0; band 0 doubles beyond the knee).
#include <cstring>

#include "driver/decode/decode_internal.h"

#if CAM_X86_AVX2
#include <immintrin.h>
#define QX_X86 1
#define QX_AVX2 __attribute__((target("avx2")))
#else
#define QX_X86 0
#endif

namespace qxdecode {

#if QX_X86
namespace {

QX_AVX2 inline __m256i Load8(const int32_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Eight interior outputs of one lifting level from position k: the even samples
// s[k] + (d[k-1] + d[k]) >> 1 and the odd ones ((d[k-1] + d[k+1] - 6 d[k]) >> 2) + (s[k] + s[k+1])
// >> 1.
QX_AVX2 inline void LiftStep8(const int32_t* s, const int32_t* d, uint32_t k, __m256i* even,
                              __m256i* odd) {
  const __m256i dm = Load8(d + k - 1), d0 = Load8(d + k), dp = Load8(d + k + 1);
  const __m256i s0 = Load8(s + k), sp = Load8(s + k + 1);
  *even = _mm256_add_epi32(s0, _mm256_srai_epi32(_mm256_add_epi32(dm, d0), 1));
  const __m256i six = _mm256_add_epi32(_mm256_slli_epi32(d0, 2), _mm256_slli_epi32(d0, 1));
  const __m256i hi = _mm256_srai_epi32(_mm256_sub_epi32(_mm256_add_epi32(dm, dp), six), 2);
  *odd = _mm256_add_epi32(hi, _mm256_srai_epi32(_mm256_add_epi32(s0, sp), 1));
}

QX_AVX2 void LiftAvx2(const int32_t* s, const int32_t* d, uint32_t m, int32_t* x) {
  x[0] = LiftFirstEven(s, d);
  x[1] = LiftFirstOdd(s, d);
  uint32_t k = 1;
  // The interior in whole vectors; the last vector overlaps the one before it when the
  // interior is not a multiple of the width (the outputs are written again with equal values).
  const uint32_t last = m >= 10 ? m - 9 : 1;
  for (bool done = m < 10; !done; k += 8) {
    if (k + 8 >= m) {
      k = last;
      done = true;
    }
    __m256i even, odd;
    LiftStep8(s, d, k, &even, &odd);
    // In-lane interleaving: lane 0 of lo and hi2 hold x[2k..2k+7], lane 1 x[2k+8..2k+15].
    const __m256i lo = _mm256_unpacklo_epi32(even, odd), hi2 = _mm256_unpackhi_epi32(even, odd);
    __m128i* o = reinterpret_cast<__m128i*>(x + 2 * k);
    _mm_storeu_si128(o, _mm256_castsi256_si128(lo));
    _mm_storeu_si128(o + 1, _mm256_castsi256_si128(hi2));
    _mm_storeu_si128(o + 2, _mm256_extracti128_si256(lo, 1));
    _mm_storeu_si128(o + 3, _mm256_extracti128_si256(hi2, 1));
  }
  for (; k + 1 < m; ++k) {
    x[2 * k] = LiftEven(s, d, k);
    x[2 * k + 1] = LiftOdd(s, d, k);
  }
  x[2 * m - 2] = LiftEven(s, d, m - 1);
  x[2 * m - 1] = LiftLastOdd(s, d, m);
}

inline void PutSample(uint8_t* out, uint32_t n, uint32_t i, bool mirrored, int32_t v) {
  v = v < -128 ? -128 : v > 127 ? 127 : v;
  out[mirrored ? n - 1 - i : i] = uint8_t(v + 128);
}

// The last lifting level, its results clamped and stored as bytes (mirrored: from the end).
QX_AVX2 void LiftToBytesAvx2(const int32_t* s, const int32_t* d, uint32_t m, uint8_t* out,
                             bool mirrored) {
  const uint32_t n = 2 * m;
  PutSample(out, n, 0, mirrored, LiftFirstEven(s, d));
  PutSample(out, n, 1, mirrored, LiftFirstOdd(s, d));
  if (m >= 10) {
    const __m256i flip = _mm256_set1_epi8(char(0x80));
    const __m128i reverse = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    const uint32_t last = m - 9;
    uint32_t k = 1;
    for (bool done = false; !done; k += 8) {
      if (k + 8 >= m) {
        k = last;
        done = true;
      }
      __m256i even, odd;
      LiftStep8(s, d, k, &even, &odd);
      // Lane 0: x[2k..2k+7], lane 1: x[2k+8..2k+15] after the in-lane packs.
      const __m256i words =
          _mm256_packs_epi32(_mm256_unpacklo_epi32(even, odd), _mm256_unpackhi_epi32(even, odd));
      const __m256i bytes = _mm256_xor_si256(_mm256_packs_epi16(words, words), flip);
      __m128i sixteen = _mm256_castsi256_si128(_mm256_permute4x64_epi64(bytes, 0x08));
      if (mirrored) {
        sixteen = _mm_shuffle_epi8(sixteen, reverse);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n - 16 - 2 * k), sixteen);
      } else {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * k), sixteen);
      }
    }
  } else {
    for (uint32_t k = 1; k + 1 < m; ++k) {
      PutSample(out, n, 2 * k, mirrored, LiftEven(s, d, k));
      PutSample(out, n, 2 * k + 1, mirrored, LiftOdd(s, d, k));
    }
  }
  PutSample(out, n, n - 2, mirrored, LiftEven(s, d, m - 1));
  PutSample(out, n, n - 1, mirrored, LiftLastOdd(s, d, m));
}

// Per-lane dequantisation: r = x + (x > K ? (x - K) & doubling + offset : 0)
//                                  + (x < -K ? (x + K) & doubling - offset : 0), x = v x step,
// the step being a power of two (shift) as every step code gives.
struct LaneParams {
  __m256i shift, knee, negKnee, offset, doubling;
};

QX_AVX2 inline __m256i Dequantise(__m256i v, const LaneParams& p) {
  const __m256i x = _mm256_sllv_epi32(v, p.shift);
  const __m256i above = _mm256_cmpgt_epi32(x, p.knee);
  const __m256i below = _mm256_cmpgt_epi32(p.negKnee, x);
  const __m256i up =
      _mm256_add_epi32(_mm256_and_si256(_mm256_sub_epi32(x, p.knee), p.doubling), p.offset);
  const __m256i down =
      _mm256_sub_epi32(_mm256_and_si256(_mm256_add_epi32(x, p.knee), p.doubling), p.offset);
  return _mm256_add_epi32(
      x, _mm256_add_epi32(_mm256_and_si256(above, up), _mm256_and_si256(below, down)));
}

// Four lanes of a, then four of b.
QX_AVX2 inline __m256i Halves(int32_t a, int32_t b) {
  return _mm256_setr_epi32(a, a, a, a, b, b, b, b);
}

// Bands without a knee: x + offset away from 0 (sign gives -offset, 0 or +offset).
QX_AVX2 inline __m256i DequantiseOffset(__m256i v, __m256i shift, __m256i offset) {
  const __m256i x = _mm256_sllv_epi32(v, shift);
  return _mm256_add_epi32(x, _mm256_sign_epi32(offset, x));
}

int32_t Log2(uint32_t step) {
  int32_t n = 0;
  while ((1u << n) < step) ++n;
  return (1u << n) == step ? n : -1;
}

// The 16-bit row pair. Every value fits in 16 bits when RowPair16Fits holds, so the lanes give
// the same integers as the 32-bit arithmetic; the edges are done in 32 bits and stored.

QX_AVX2 inline __m256i Load16(const int16_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Even and odd results of the interior at k .. k+15.
QX_AVX2 inline void LiftStep16(const int16_t* s, const int16_t* d, uint32_t k, __m256i* even,
                               __m256i* odd) {
  const __m256i dm = Load16(d + k - 1), d0 = Load16(d + k), dp = Load16(d + k + 1);
  const __m256i s0 = Load16(s + k), sp = Load16(s + k + 1);
  *even = _mm256_add_epi16(s0, _mm256_srai_epi16(_mm256_add_epi16(dm, d0), 1));
  const __m256i six = _mm256_add_epi16(_mm256_slli_epi16(d0, 2), _mm256_slli_epi16(d0, 1));
  const __m256i hi = _mm256_srai_epi16(_mm256_sub_epi16(_mm256_add_epi16(dm, dp), six), 2);
  *odd = _mm256_add_epi16(hi, _mm256_srai_epi16(_mm256_add_epi16(s0, sp), 1));
}

// Calls step(k) for vectors covering the interior 1 .. m-2 (the last one overlapping the one
// before it when needed), or scalar(k) for each k when the interior is narrower than a vector.
template <typename Step, typename Scalar>
QX_AVX2 inline void ForInterior16(uint32_t m, Step step, Scalar scalar) {
  if (m < 18) {
    for (uint32_t k = 1; k + 1 < m; ++k) scalar(k);
    return;
  }
  uint32_t k = 1;
  for (bool done = false; !done; k += 16) {
    if (k + 16 >= m) {
      k = m - 17;
      done = true;
    }
    step(k);
  }
}

QX_AVX2 void Lift16(const int16_t* s, const int16_t* d, uint32_t m, int16_t* x) {
  x[0] = int16_t(LiftFirstEven(s, d));
  x[1] = int16_t(LiftFirstOdd(s, d));
  ForInterior16(
      m,
      [&](uint32_t k) QX_AVX2 {
        __m256i even, odd;
        LiftStep16(s, d, k, &even, &odd);
        // In-lane interleaving: lo holds x[2k..2k+7] and x[2k+16..2k+23], hi the 8 after each.
        const __m256i lo = _mm256_unpacklo_epi16(even, odd), hi = _mm256_unpackhi_epi16(even, odd);
        __m256i* o = reinterpret_cast<__m256i*>(x + 2 * k);
        _mm256_storeu_si256(o, _mm256_permute2x128_si256(lo, hi, 0x20));
        _mm256_storeu_si256(o + 1, _mm256_permute2x128_si256(lo, hi, 0x31));
      },
      [&](uint32_t k) {
        x[2 * k] = int16_t(LiftEven(s, d, k));
        x[2 * k + 1] = int16_t(LiftOdd(s, d, k));
      });
  x[2 * m - 2] = int16_t(LiftEven(s, d, m - 1));
  x[2 * m - 1] = int16_t(LiftLastOdd(s, d, m));
}

QX_AVX2 void Lift16ToBytes(const int16_t* s, const int16_t* d, uint32_t m, uint8_t* out,
                           bool mirrored) {
  const uint32_t n = 2 * m;
  PutSample(out, n, 0, mirrored, LiftFirstEven(s, d));
  PutSample(out, n, 1, mirrored, LiftFirstOdd(s, d));
  const __m256i flip = _mm256_set1_epi8(char(0x80));
  const __m256i reverse = _mm256_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 15,
                                           14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  ForInterior16(
      m,
      [&](uint32_t k) QX_AVX2 {
        __m256i even, odd;
        LiftStep16(s, d, k, &even, &odd);
        // The saturating pack of the in-lane interleavings gives x[2k..2k+31] in order.
        const __m256i bytes = _mm256_xor_si256(
            _mm256_packs_epi16(_mm256_unpacklo_epi16(even, odd), _mm256_unpackhi_epi16(even, odd)),
            flip);
        if (mirrored) {
          const __m256i r = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(bytes, reverse), 0x4E);
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + n - 32 - 2 * k), r);
        } else {
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * k), bytes);
        }
      },
      [&](uint32_t k) {
        PutSample(out, n, 2 * k, mirrored, LiftEven(s, d, k));
        PutSample(out, n, 2 * k + 1, mirrored, LiftOdd(s, d, k));
      });
  PutSample(out, n, n - 2, mirrored, LiftEven(s, d, m - 1));
  PutSample(out, n, n - 1, mirrored, LiftLastOdd(s, d, m));
}

// Dequantisation of the blocks of a row pair into 16-bit top and bottom arrays: per lane
// x = v x step, then r = x + sign(x) x offset + x - min(max(x, -K), K): bands 1..3 have no knee
// (K = 32767, so the last part is 0) and band 0 no offset (x > K gives 2x - K, x < -K 2x + K).
QX_AVX2 void Dequantise16(const FrameDecodeState* state, const int8_t* blocks, uint32_t planeWidth,
                          int16_t* top, int16_t* bottom) {
  const int16_t k0 = int16_t(state->Knee), n = 32767;
  const int16_t s0 = int16_t(state->Band0Step), s1 = int16_t(state->Band1Step);
  const int16_t s2 = int16_t(state->Band2Step), s3 = int16_t(state->Band3Step);
  const int16_t o1 = int16_t(state->Band1Offset), o2 = int16_t(state->Band2Offset);
  const int16_t o3 = int16_t(state->Band3Offset);
  // c0..c3 band 0, c4..c7 band 1, c8..c15 band 2.
  const __m256i step =
      _mm256_setr_epi16(s0, s0, s0, s0, s1, s1, s1, s1, s2, s2, s2, s2, s2, s2, s2, s2);
  const __m256i knee = _mm256_setr_epi16(k0, k0, k0, k0, n, n, n, n, n, n, n, n, n, n, n, n);
  const __m256i negKnee = _mm256_sub_epi16(_mm256_setzero_si256(), knee);
  const __m256i offset =
      _mm256_setr_epi16(0, 0, 0, 0, o1, o1, o1, o1, o2, o2, o2, o2, o2, o2, o2, o2);
  const __m256i step3 = _mm256_set1_epi16(s3), offset3 = _mm256_set1_epi16(o3);
  const uint32_t band1 = planeWidth / 8, band2 = planeWidth / 4, band3 = planeWidth / 2;
  const uint32_t blockCount = planeWidth / 16;
  // Bands 0..2 (c0..c15) and band 3 (c16..c31) of one block.
  auto dequantise = [&](const int8_t* c, __m256i* r, __m256i* r3) QX_AVX2 {
    const __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c));
    const __m256i x = _mm256_mullo_epi16(_mm256_cvtepi8_epi16(_mm256_castsi256_si128(raw)), step);
    const __m256i beyond =
        _mm256_sub_epi16(x, _mm256_min_epi16(_mm256_max_epi16(x, negKnee), knee));
    *r = _mm256_add_epi16(_mm256_add_epi16(x, _mm256_sign_epi16(offset, x)), beyond);
    const __m256i x3 =
        _mm256_mullo_epi16(_mm256_cvtepi8_epi16(_mm256_extracti128_si256(raw, 1)), step3);
    *r3 = _mm256_add_epi16(x3, _mm256_sign_epi16(offset3, x3));
  };
  for (uint32_t j = 0; j < blockCount; ++j) {
    __m256i r, r3;
    dequantise(blocks + 32 * j, &r, &r3);
    // Band 3: low c16..c23 against high c24..c31.
    const __m128i l3 = _mm256_castsi256_si128(r3), h3 = _mm256_extracti128_si256(r3, 1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(top + band3 + 8 * j), _mm_sub_epi16(l3, h3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bottom + band3 + 8 * j), _mm_add_epi16(l3, h3));
    // Band 2: low c8..c11 against high c12..c15.
    const __m128i b = _mm256_extracti128_si256(r, 1);
    const __m128i bp = _mm_shuffle_epi32(b, 0x4E);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(top + band2 + 4 * j), _mm_sub_epi16(b, bp));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(bottom + band2 + 4 * j), _mm_add_epi16(b, bp));
    // Bands 0 and 1: c0, c1 against c2, c3 and c4, c5 against c6, c7.
    const __m128i a = _mm256_castsi256_si128(r);
    const __m128i ap = _mm_shuffle_epi32(a, 0xB1);
    const __m128i diff = _mm_sub_epi16(a, ap), sum = _mm_add_epi16(a, ap);
    const int32_t t0 = _mm_cvtsi128_si32(diff), t1 = _mm_extract_epi32(diff, 2);
    const int32_t b0 = _mm_cvtsi128_si32(sum), b1 = _mm_extract_epi32(sum, 2);
    std::memcpy(top + 2 * j, &t0, 4);
    std::memcpy(top + band1 + 2 * j, &t1, 4);
    std::memcpy(bottom + 2 * j, &b0, 4);
    std::memcpy(bottom + band1 + 2 * j, &b1, 4);
  }
}

QX_AVX2 void SynthesizeRow16(uint32_t p, const int16_t* row, uint8_t* out, bool mirrored,
                             int16_t* x1, int16_t* x2) {
  Lift16(row, row + p / 8, p / 8, x1);
  Lift16(x1, row + p / 4, p / 4, x2);
  Lift16ToBytes(x2, row + p / 2, p / 2, out, mirrored);
}

}  // namespace

QX_AVX2 void RowPair16Avx2(const FrameDecodeState* state, const int8_t* blocks, uint32_t planeWidth,
                           uint8_t* row0, bool mirrored, int16_t* work) {
  const uint32_t p = planeWidth;
  int16_t* top = work;
  int16_t* bottom = work + p;
  int16_t* x1 = work + 2 * p;
  int16_t* x2 = x1 + p / 4;
  Dequantise16(state, blocks, p, top, bottom);
  SynthesizeRow16(p, top, row0, mirrored, x1, x2);
  SynthesizeRow16(p, bottom, row0 + p, mirrored, x1, x2);
}

QX_AVX2 void SynthesizeRowAvx2(uint32_t planeWidth, const int32_t* rowArray, int32_t* out,
                               int32_t* work) {
  const uint32_t p = planeWidth;
  int32_t* x1 = work;
  int32_t* x2 = work + p / 2;
  LiftAvx2(rowArray, rowArray + p / 8, p / 8, x1);
  LiftAvx2(x1, rowArray + p / 4, p / 4, x2);
  LiftAvx2(x2, rowArray + p / 2, p / 2, out);
}

QX_AVX2 void SynthesizeRowBytesAvx2(uint32_t planeWidth, const int32_t* rowArray, uint8_t* out,
                                    bool mirrored, int32_t* work) {
  const uint32_t p = planeWidth;
  int32_t* x1 = work;
  int32_t* x2 = work + p / 2;
  LiftAvx2(rowArray, rowArray + p / 8, p / 8, x1);
  LiftAvx2(x1, rowArray + p / 4, p / 4, x2);
  LiftToBytesAvx2(x2, rowArray + p / 2, p / 2, out, mirrored);
}

QX_AVX2 void DequantiseRowPairAvx2(const FrameDecodeState* state, const int8_t* blocks,
                                   uint32_t planeWidth, int32_t* top, int32_t* bottom) {
  const int32_t k0 = int32_t(state->Knee);
  const int32_t s0 = Log2(state->Band0Step), s1 = Log2(state->Band1Step);
  const int32_t s2 = Log2(state->Band2Step), s3 = Log2(state->Band3Step);
  if (s0 < 0 || s1 < 0 || s2 < 0 || s3 < 0) {
    DequantiseRowPairPlain(state, blocks, planeWidth, top, bottom);
    return;
  }
  // c0..c7: band 0 (c0..c3) and band 1 (c4..c7); c8..c15: band 2; c16..c31: band 3.
  const LaneParams p01 = {Halves(s0, s1), Halves(k0, 0), Halves(-k0, 0),
                          Halves(0, int32_t(state->Band1Offset)), Halves(-1, 0)};
  const __m256i shift2 = _mm256_set1_epi32(s2);
  const __m256i offset2 = _mm256_set1_epi32(int32_t(state->Band2Offset));
  const __m256i shift3 = _mm256_set1_epi32(s3);
  const __m256i offset3 = _mm256_set1_epi32(int32_t(state->Band3Offset));
  const uint32_t band1 = planeWidth / 8, band2 = planeWidth / 4, band3 = planeWidth / 2;
  const uint32_t blockCount = planeWidth / 16;
  for (uint32_t j = 0; j < blockCount; ++j) {
    const __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blocks + 32 * j));
    const __m128i lo16 = _mm256_castsi256_si128(raw), hi16 = _mm256_extracti128_si256(raw, 1);
    const __m256i a = Dequantise(_mm256_cvtepi8_epi32(lo16), p01);
    const __m256i b =
        DequantiseOffset(_mm256_cvtepi8_epi32(_mm_srli_si128(lo16, 8)), shift2, offset2);
    const __m256i c = DequantiseOffset(_mm256_cvtepi8_epi32(hi16), shift3, offset3);
    const __m256i d =
        DequantiseOffset(_mm256_cvtepi8_epi32(_mm_srli_si128(hi16, 8)), shift3, offset3);
    // Band 3: low c16..c23 against high c24..c31.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(top + band3 + 8 * j), _mm256_sub_epi32(c, d));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(bottom + band3 + 8 * j), _mm256_add_epi32(c, d));
    // Band 2: low c8..c11 against high c12..c15.
    const __m128i bl = _mm256_castsi256_si128(b), bh = _mm256_extracti128_si256(b, 1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(top + band2 + 4 * j), _mm_sub_epi32(bl, bh));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bottom + band2 + 4 * j), _mm_add_epi32(bl, bh));
    // Bands 0 and 1: c0, c1 against c2, c3 and c4, c5 against c6, c7.
    const __m256i partner = _mm256_shuffle_epi32(a, 0x4E);  // swaps the pairs in each half
    const __m256i diff = _mm256_sub_epi32(a, partner), sum = _mm256_add_epi32(a, partner);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(top + 2 * j), _mm256_castsi256_si128(diff));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(bottom + 2 * j), _mm256_castsi256_si128(sum));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(top + band1 + 2 * j),
                     _mm256_extracti128_si256(diff, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(bottom + band1 + 2 * j),
                     _mm256_extracti128_si256(sum, 1));
  }
}

#elif !defined(QXCAM_VECTOR_MAX_SSSE3)  // (a build capped below AVX2 has no use for these)

void RowPair16Avx2(const FrameDecodeState* state, const int8_t* blocks, uint32_t planeWidth,
                   uint8_t* row0, bool mirrored, int16_t*) {
  int32_t top[CAM_MAX_DECODE_WIDTH], bottom[CAM_MAX_DECODE_WIDTH];
  int32_t samples[CAM_MAX_DECODE_WIDTH], work[CAM_MAX_DECODE_WIDTH + 16];
  DequantiseRowPairPlain(state, blocks, planeWidth, top, bottom);
  SynthesizeRowPlain(planeWidth, top, samples, work);
  StoreRowPlain(samples, planeWidth, row0, mirrored);
  SynthesizeRowPlain(planeWidth, bottom, samples, work);
  StoreRowPlain(samples, planeWidth, row0 + planeWidth, mirrored);
}
void SynthesizeRowAvx2(uint32_t planeWidth, const int32_t* rowArray, int32_t* out, int32_t* work) {
  SynthesizeRowPlain(planeWidth, rowArray, out, work);
}
void DequantiseRowPairAvx2(const FrameDecodeState* state, const int8_t* blocks, uint32_t planeWidth,
                           int32_t* top, int32_t* bottom) {
  DequantiseRowPairPlain(state, blocks, planeWidth, top, bottom);
}
void SynthesizeRowBytesAvx2(uint32_t planeWidth, const int32_t* rowArray, uint8_t* out,
                            bool mirrored, int32_t* work) {
  int32_t samples[CAM_MAX_DECODE_WIDTH];
  SynthesizeRowPlain(planeWidth, rowArray, samples, work);
  StoreRowPlain(samples, planeWidth, out, mirrored);
}

#endif

}  // namespace qxdecode
