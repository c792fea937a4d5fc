// Internal kernels of driver/decode: the plain reference of every vector kernel beside it, so
// that the tests can compare them.
#pragma once

#include <cstdint>

#include "driver/decode/cpu.h"
#include "driver/decode/frame_decode.h"

namespace qxdecode {

// The unpacker's folded lookup: bits 0..3 code length, 4..7 number of values produced (0 for the
// end and escape codes), 8..15 the first value (the others are 0), 16..17 the kind.
enum : uint32_t { kUnpackEndOfBlock = 1, kUnpackEscape6 = 2, kUnpackEscape8 = 3 };
// The multi-code lookup (12-bit window): 0 when the first code is the 8-bit escape; else bits
// 0..5 the bits to skip (the length of the codes it covers, and after an end of block the 16 bits
// of the next block's two plain values too; the length is the skip modulo 16), 6..10 the number
// of values the codes produce (at most 16), bit 11 set when the last of them is the end of block,
// 16..31 the index of their pattern in UnpackPatterns. Codes are taken while they lie whole in
// the window; a 6-bit escape with its value is one entry; the 8-bit escape and the end of block
// end an entry.
constexpr uint32_t kMultiEndOfBlock = 1u << 11;
void BuildUnpackLookup(FrameDecodeState* state);

// The formulas of one lifting level: m values s and m values d (m >= 2) give 2m values x, with
// x[0] = LiftFirstEven, x[1] = LiftFirstOdd, x[2k] = LiftEven(k) and x[2k+1] = LiftOdd(k) for
// 0 < k < m-1, x[2m-2] = LiftEven(m-1) and x[2m-1] = LiftLastOdd; >> is an arithmetic shift.
// Every form (plain, SSE2, AVX2, the 16-bit row pair) computes its ends, and what its vectors
// leave over, with these. T is int32_t, or int16_t where every value fits (RowPair16Fits).
template <typename T>
inline int32_t LiftFirstEven(const T* s, const T* d) {
  return s[0] + d[0];
}
template <typename T>
inline int32_t LiftFirstOdd(const T* s, const T* d) {
  return ((d[1] - 5 * d[0]) >> 2) + ((s[0] + s[1]) >> 1);
}
template <typename T>
inline int32_t LiftEven(const T* s, const T* d, uint32_t k) {
  return s[k] + ((d[k - 1] + d[k]) >> 1);
}
template <typename T>
inline int32_t LiftOdd(const T* s, const T* d, uint32_t k) {
  return ((d[k - 1] - 6 * d[k] + d[k + 1]) >> 2) + ((s[k] + s[k + 1]) >> 1);
}
template <typename T>
inline int32_t LiftLastOdd(const T* s, const T* d, uint32_t m) {
  return ((d[m - 2] - 3 * d[m - 1]) >> 1) + s[m - 1];
}

// Lifting synthesis of one row: planeWidth values of the row array (bands 0..3) into planeWidth
// 32-bit samples (before the clamp). work must hold planeWidth + 16 values.
using SynthesizeFn = void (*)(uint32_t planeWidth, const int32_t* rowArray, int32_t* out,
                              int32_t* work);
void SynthesizeRowPlain(uint32_t planeWidth, const int32_t* rowArray, int32_t* out, int32_t* work);
void SynthesizeRowSse2(uint32_t planeWidth, const int32_t* rowArray, int32_t* out, int32_t* work);

// Clamp to -128..127, add 128 and store as bytes, in column order or mirrored.
using StoreRowFn = void (*)(const int32_t* samples, uint32_t count, uint8_t* out, bool mirrored);
void StoreRowPlain(const int32_t* samples, uint32_t count, uint8_t* out, bool mirrored);
void StoreRowSse2(const int32_t* samples, uint32_t count, uint8_t* out, bool mirrored);

// Dequantisation of the blocks of one row pair into the top (low - high) and bottom (low +
// high) row arrays. The plain one reads the tables; the AVX2 one computes the same entries from
// the decoded parameters.
using DequantiseFn = void (*)(const FrameDecodeState* state, const int8_t* blocks,
                              uint32_t planeWidth, int32_t* top, int32_t* bottom);
void DequantiseRowPairPlain(const FrameDecodeState* state, const int8_t* blocks,
                            uint32_t planeWidth, int32_t* top, int32_t* bottom);
void DequantiseRowPairAvx2(const FrameDecodeState* state, const int8_t* blocks, uint32_t planeWidth,
                           int32_t* top, int32_t* bottom);
void SynthesizeRowAvx2(uint32_t planeWidth, const int32_t* rowArray, int32_t* out, int32_t* work);

// Synthesis straight to the clamped output bytes (the last level packs its results).
using SynthesizeBytesFn = void (*)(uint32_t planeWidth, const int32_t* rowArray, uint8_t* out,
                                   bool mirrored, int32_t* work);
void SynthesizeRowBytesAvx2(uint32_t planeWidth, const int32_t* rowArray, uint8_t* out,
                            bool mirrored, int32_t* work);

// A whole row pair in 16-bit lanes: dequantisation, the vertical step, the three lifting levels
// and the clamped bytes of both rows (row0, then row0 + planeWidth). Exact only when
// RowPair16Fits(state); work is state->RowWork16.
using RowPair16Fn = void (*)(const FrameDecodeState* state, const int8_t* blocks,
                             uint32_t planeWidth, uint8_t* row0, bool mirrored, int16_t* work);
void RowPair16Avx2(const FrameDecodeState* state, const int8_t* blocks, uint32_t planeWidth,
                   uint8_t* row0, bool mirrored, int16_t* work);
// True when the decoded parameters (steps, offsets, knee) bound every value of the dequantisation
// and of the three lifting levels to 16 bits, whatever the coded values.
bool RowPair16Fits(const FrameDecodeState* state);

// The vector reconstruction's kernels (AVX2 or SSE2 where available, else the plain ones).
// synthesizeBytes, when set, replaces synthesize followed by store.
struct ReconstructKernels {
  SynthesizeFn synthesize;
  StoreRowFn store;
  DequantiseFn dequantise;
  SynthesizeBytesFn synthesizeBytes = nullptr;
  // When set and RowPair16Fits, replaces all of the above for the frame.
  RowPair16Fn rowPair16 = nullptr;
};
const ReconstructKernels& GetVectorReconstructKernels();

// Reconstruction with chosen kernels (the scalar decoder uses the plain ones).
bool ReconstructFrameWith(FrameDecodeState* state, uint8_t* picture, uint32_t pictureSize,
                          bool mirrored, const ReconstructKernels& kernels);

// Row-pair conversion of the vector 24-bit path. chromaXor is XORed into every chroma byte
// before it is taken as signed (0 for signed chroma, 0x80 for unsigned chroma); lumaXor likewise
// into every luma byte before it is taken as unsigned.
using RowPairFn = void (*)(const uint8_t* y0, const uint8_t* y1, const uint8_t* v, const uint8_t* u,
                           uint8_t* out0, uint8_t* out1, uint32_t width, uint8_t lumaXor,
                           uint8_t chromaXor);
void RowPairPlain(const uint8_t* y0, const uint8_t* y1, const uint8_t* v, const uint8_t* u,
                  uint8_t* out0, uint8_t* out1, uint32_t width, uint8_t lumaXor, uint8_t chromaXor);
void RowPairSsse3(const uint8_t* y0, const uint8_t* y1, const uint8_t* v, const uint8_t* u,
                  uint8_t* out0, uint8_t* out1, uint32_t width, uint8_t lumaXor, uint8_t chromaXor);
void RowPairAvx2(const uint8_t* y0, const uint8_t* y1, const uint8_t* v, const uint8_t* u,
                 uint8_t* out0, uint8_t* out1, uint32_t width, uint8_t lumaXor, uint8_t chromaXor);
// The best row-pair kernel of this processor (plain when no vector unit is usable).
RowPairFn GetRowPairKernel();

// The enlargement's kernels on bytes. sampleXor (0 or 0x80) is XORed into every sample read and
// written: 0x80 takes the codecs' signed samples through the unsigned arithmetic and back, which
// gives the signed form's values as the weights of every output add up to 1024.
// Eleven samples from each ten of n (a multiple of 10), as CamEnlargeRow.
using EnlargeRowFn = void (*)(const uint8_t* x, uint32_t n, uint8_t* y, uint8_t sampleXor);
void EnlargeRowPlain(const uint8_t* x, uint32_t n, uint8_t* y, uint8_t sampleXor);
void EnlargeRowSsse3(const uint8_t* x, uint32_t n, uint8_t* y, uint8_t sampleXor);
void EnlargeRowAvx2(const uint8_t* x, uint32_t n, uint8_t* y, uint8_t sampleXor);
// out[k] = (weight x row[k] + (1024 - weight) x prev[k]) >> 10, weight 1..1024.
using BlendRowFn = void (*)(const uint8_t* row, const uint8_t* prev, uint32_t n, int32_t weight,
                            uint8_t* out, uint8_t sampleXor);
void BlendRowPlain(const uint8_t* row, const uint8_t* prev, uint32_t n, int32_t weight,
                   uint8_t* out, uint8_t sampleXor);
void BlendRowSse2(const uint8_t* row, const uint8_t* prev, uint32_t n, int32_t weight, uint8_t* out,
                  uint8_t sampleXor);
struct EnlargeKernels {
  EnlargeRowFn row;
  BlendRowFn blend;
};
// The best of each for the tier in use.
EnlargeKernels GetEnlargeKernels();

// The luma curve on a row of bytes: out[k] = CamLumaCurveValue(c, in[k] ^ inXor) ^ outXor.
// The vector form computes in 16-bit lanes, exact for 0 <= c <= 128 (LumaCurveVectorFits);
// the choice falls back to the plain form for any other c.
using LumaCurveFn = void (*)(const uint8_t* in, uint8_t* out, uint32_t n, int32_t c, uint8_t inXor,
                             uint8_t outXor);
void LumaCurvePlain(const uint8_t* in, uint8_t* out, uint32_t n, int32_t c, uint8_t inXor,
                    uint8_t outXor);
void LumaCurveSse2(const uint8_t* in, uint8_t* out, uint32_t n, int32_t c, uint8_t inXor,
                   uint8_t outXor);
void LumaCurveAvx2(const uint8_t* in, uint8_t* out, uint32_t n, int32_t c, uint8_t inXor,
                   uint8_t outXor);
inline bool LumaCurveVectorFits(int32_t c) {
  return c >= 0 && c <= 128;
}
// The best form for c on the tier in use.
LumaCurveFn GetLumaCurveKernel(int32_t c);

// Copies n bytes (no overlap) with vector loads and stores where the processor has them: large
// copies of freshly written buffers are slow through the string instructions on some processors.
void CopyBytes(uint8_t* dst, const uint8_t* src, size_t n);
// The SSE2 copy (a plain memcpy where the build has no vector kernels).
void CopyBytesSse2(uint8_t* dst, const uint8_t* src, size_t n);

// The per-pixel formula of the vector kernel (signed chroma, unsigned luma).
inline void RowPairPixel(int y, int cb, int cr, uint8_t* bgr) {
  auto clamp = [](int x) { return uint8_t(x < 0 ? 0 : x > 255 ? 255 : x); };
  bgr[0] = clamp(y + (((4 * cb + 1) * 29032) >> 16));
  bgr[1] = clamp(y + (((4 * cb - 6) * (-5638)) >> 16) + ((4 * cr * (-11701)) >> 16));
  bgr[2] = clamp(y + (((4 * cr + 1) * 22970) >> 16));
}

}  // namespace qxdecode
