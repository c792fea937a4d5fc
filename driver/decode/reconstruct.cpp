// Reconstruction of the picture from the coefficient buffer: dequantisation, the vertical step
// and the three lifting levels of every row, and the compressed decoders built on them.
#include <cstring>

#include "driver/decode/decode_internal.h"
#include "driver/decode/frame_decode.h"

namespace qxdecode {
namespace {

// One lifting step: m values s and m values d give 2m values x (m >= 2).
void Lift(const int32_t* s, const int32_t* d, uint32_t m, int32_t* x) {
  // Both ends have their own rules because the interior formulas read d[k-1], d[k+1] and s[k+1],
  // which would fall outside the arrays at k = 0 and for the odd value at m - 1.
  x[0] = LiftFirstEven(s, d);
  x[1] = LiftFirstOdd(s, d);
  // Written as k + 1 < m; for m = 2 the loop is empty and the four end values are the whole
  // output.
  for (uint32_t k = 1; k + 1 < m; ++k) {
    x[2 * k] = LiftEven(s, d, k);
    x[2 * k + 1] = LiftOdd(s, d, k);
  }
  x[2 * m - 2] = LiftEven(s, d, m - 1);
  x[2 * m - 1] = LiftLastOdd(s, d, m);
}

bool GeometryUsable(const FrameDecodeState* state) {
  const uint32_t w = state->DecodeWidth, h = state->DecodeHeight;
  // A width divisible by 32 keeps the half-width chroma rows a whole number of 16-column blocks
  // and gives the first lifting level at least 2 values. A height divisible by 4 matches the
  // strips of four luma rows and two rows of each chroma plane. For 64 x 8 the planes must start
  // at 0, 512 and 640, with a frame size of 768.
  return w >= 32 && w % 32 == 0 && w <= CAM_MAX_DECODE_WIDTH && h >= 4 && h % 4 == 0 &&
         h <= CAM_MAX_DECODE_HEIGHT && state->FrameSize == w * h * 12 / 8 && state->YOffset == 0 &&
         state->UOffset == w * h && state->VOffset == w * h * 5 / 4;
}

}  // namespace

// Dequantises the blocks of one row pair into the top (low - high) and bottom (low + high) rows.
void DequantiseRowPairPlain(const FrameDecodeState* state, const int8_t* blocks,
                            uint32_t planeWidth, int32_t* top, int32_t* bottom) {
  // The tables are indexed by signed coefficients, so each pointer is moved to the middle: -128
  // reads entry 0 and 127 reads entry 255.
  const int32_t* dq0 = state->Dequant[0] + 128;
  const int32_t* dq1 = state->Dequant[1] + 128;
  const int32_t* dq2 = state->Dequant[2] + 128;
  const int32_t* dq3 = state->Dequant[3] + 128;
  // Each output row holds its four bands one after the other; for a plane width of 32 they start
  // at 0, 4, 8 and 16.
  const uint32_t band1 = planeWidth / 8, band2 = planeWidth / 4, band3 = planeWidth / 2;
  const uint32_t blockCount = planeWidth / 16;
  for (uint32_t j = 0; j < blockCount; ++j) {
    // A block is 32 coefficients covering 16 columns of both rows, so a row pair consumes 2 *
    // planeWidth bytes.
    const int8_t* c = blocks + 32 * j;
    for (uint32_t t = 0; t < 2; ++t) {
      const int32_t l0 = dq0[c[t]], h0 = dq0[c[2 + t]];
      top[2 * j + t] = l0 - h0;
      bottom[2 * j + t] = l0 + h0;
      const int32_t l1 = dq1[c[4 + t]], h1 = dq1[c[6 + t]];
      top[band1 + 2 * j + t] = l1 - h1;
      bottom[band1 + 2 * j + t] = l1 + h1;
    }
    for (uint32_t t = 0; t < 4; ++t) {
      const int32_t l = dq2[c[8 + t]], h = dq2[c[12 + t]];
      top[band2 + 4 * j + t] = l - h;
      bottom[band2 + 4 * j + t] = l + h;
    }
    for (uint32_t t = 0; t < 8; ++t) {
      const int32_t l = dq3[c[16 + t]], h = dq3[c[24 + t]];
      top[band3 + 8 * j + t] = l - h;
      bottom[band3 + 8 * j + t] = l + h;
    }
  }
}

bool RowPair16Fits(const FrameDecodeState* state) {
  // Largest magnitude of a dequantised value per band, doubled by the vertical step.
  const int64_t k = state->Knee;
  // Band 0 counts 256 steps instead of 128 because its values grow twice as fast beyond the knee.
  // Adding the knee itself only makes the bound more cautious.
  const int64_t a0 = 2 * (256 * int64_t(state->Band0Step) + k);
  const int64_t a[3] = {2 * (128 * int64_t(state->Band1Step) + state->Band1Offset),
                        2 * (128 * int64_t(state->Band2Step) + state->Band2Offset),
                        2 * (128 * int64_t(state->Band3Step) + state->Band3Offset)};
  // A lifting level with |s| <= bs and |d| <= ad forms s[k] + s[k+1], the d combination of at
  // most 8 ad, and results of at most bs + 2 ad.
  constexpr int64_t kMax = 32767;
  int64_t bs = a0;
  if (bs > kMax) return false;
  for (const int64_t ad : a) {
    // The 8 comes from d[k-1] + d[k+1] - 6 d[k]. With a0 = 12000 and 2000 for every other band, bs
    // goes 12000, 16000, 20000; the third level then fails, since 2 * 20000 exceeds 32767.
    if (2 * bs > kMax || 8 * ad > kMax || bs + 2 * ad > kMax) return false;
    // The output of this level is the s input of the next, so its bound carries over.
    bs += 2 * ad;
  }
  return true;
}

void SynthesizeRowPlain(uint32_t planeWidth, const int32_t* rowArray, int32_t* out, int32_t* work) {
  const uint32_t p = planeWidth;
  int32_t* x1 = work;          // p/4 values
  int32_t* x2 = work + p / 2;  // p/2 values
  // For p = 32 the levels take 4, 8 and 16 pairs and give 8, 16 and 32 values. The work buffer
  // needs p values, as x2 occupies its upper half, and it must not overlap rowArray or out.
  Lift(rowArray, rowArray + p / 8, p / 8, x1);
  Lift(x1, rowArray + p / 4, p / 4, x2);
  Lift(x2, rowArray + p / 2, p / 2, out);
}

void StoreRowPlain(const int32_t* samples, uint32_t count, uint8_t* out, bool mirrored) {
  for (uint32_t k = 0; k < count; ++k) {
    int32_t v = samples[k];
    // Clamping comes before the shift to unsigned, otherwise the byte cast would wrap: 200 becomes
    // 127 and is stored as 255, -300 becomes -128 and is stored as 0.
    v = v < -128 ? -128 : v > 127 ? 127 : v;
    out[mirrored ? count - 1 - k : k] = uint8_t(v + 128);
  }
}

bool ReconstructFrameWith(FrameDecodeState* state, uint8_t* picture, uint32_t pictureSize,
                          bool mirrored, const ReconstructKernels& kernels) {
  // CamReconstructFrame arrives here without earlier checks, so the geometry is tested again. The
  // capacity is compared with FrameSize because the picture consumes one coefficient per output
  // byte: 6 * w per strip, over h / 4 strips.
  if (!picture || !state->Coefficients || !GeometryUsable(state) ||
      state->FrameSize > state->CoefficientCapacity || pictureSize < state->FrameSize) {
    return false;
  }
  const uint32_t w = state->DecodeWidth, h = state->DecodeHeight, cw = w / 2;
  uint8_t* yPlane = picture + state->YOffset;
  uint8_t* uPlane = picture + state->UOffset;
  uint8_t* vPlane = picture + state->VOffset;
  const int8_t* blocks = state->Coefficients;
  int32_t* top = state->RowTop;
  int32_t* bottom = state->RowBottom;
  int32_t* samples = state->RowWork0;
  int32_t* work = state->RowWork1;

  // Decided once per frame: the 16-bit kernel is used only if no intermediate value can overflow
  // its lanes, otherwise the 32-bit kernels do the work.
  const RowPair16Fn rowPair16 =
      kernels.rowPair16 && RowPair16Fits(state) ? kernels.rowPair16 : nullptr;
  // The lambda captures blocks by reference and moves it on by one row pair per call, so the calls
  // must follow the order in which the coefficients are stored.
  auto rowPair = [&](uint32_t planeWidth, uint8_t* row0) {
    if (rowPair16) {
      rowPair16(state, blocks, planeWidth, row0, mirrored, state->RowWork16);
      blocks += 2 * planeWidth;
      return;
    }
    kernels.dequantise(state, blocks, planeWidth, top, bottom);
    blocks += 2 * planeWidth;
    // This kernel joins the last lifting level with the clamp and store, so the samples buffer is
    // not needed.
    if (kernels.synthesizeBytes) {
      kernels.synthesizeBytes(planeWidth, top, row0, mirrored, work);
      kernels.synthesizeBytes(planeWidth, bottom, row0 + planeWidth, mirrored, work);
      return;
    }
    kernels.synthesize(planeWidth, top, samples, work);
    kernels.store(samples, planeWidth, row0, mirrored);
    kernels.synthesize(planeWidth, bottom, samples, work);
    kernels.store(samples, planeWidth, row0 + planeWidth, mirrored);
  };
  for (uint32_t s = 0; s < h / 4; ++s) {
    // Coefficients are interleaved as Y, U, Y, V row pairs. Strip 1 fills luma rows 4 and 5, U
    // rows 2 and 3, luma rows 6 and 7, then V rows 2 and 3.
    rowPair(w, yPlane + size_t(4 * s) * w);
    rowPair(cw, uPlane + size_t(2 * s) * cw);
    rowPair(w, yPlane + size_t(4 * s + 2) * w);
    rowPair(cw, vPlane + size_t(2 * s) * cw);
  }
  return true;
}

const ReconstructKernels& GetVectorReconstructKernels() {
  // Chosen per call from the tier in use, so that a test can lower it between frames.
  static const ReconstructKernels kSse2{SynthesizeRowSse2, StoreRowSse2, DequantiseRowPairPlain};
  static const ReconstructKernels kPlain{SynthesizeRowPlain, StoreRowPlain, DequantiseRowPairPlain};
  const CpuFeatures f = GetCpuFeatures();
  if (f.sse2) CheckVectorUse();
#if CAM_X86_AVX2
  static const ReconstructKernels kAvx2{SynthesizeRowAvx2, StoreRowSse2, DequantiseRowPairAvx2,
                                        SynthesizeRowBytesAvx2, RowPair16Avx2};
  // Tested before SSE2 so that the widest available tier wins. The tables are static, so the
  // returned reference outlives the call.
  if (f.avx2) return kAvx2;
#endif
  return f.sse2 ? kSse2 : kPlain;
}

namespace {

const ReconstructKernels kPlainKernels = {SynthesizeRowPlain, StoreRowPlain,
                                          DequantiseRowPairPlain};

uint32_t DecodeFrame(FrameDecodeState* state, uint8_t* picture, uint32_t pictureSize,
                     uint32_t resultValue, const uint8_t* packets, uint32_t packetCount,
                     size_t packetBytes, bool mirrored, const ReconstructKernels& kernels) {
  // Rejected input returns 0 before the state or the picture is changed.
  if (!state || !picture || !GeometryUsable(state) || pictureSize < state->FrameSize) return 0;
  // The tables are rebuilt only when marked stale, and before reconstruction, since the plain
  // dequantiser reads them.
  if (state->TablesStale) {
    state->TablesStale = 0;
    CamBuildDequantTables(state);
  }
  // A failed unpack returns 0 and leaves the picture untouched, though the tables may already have
  // been rebuilt.
  if (!CamUnpackCoefficients(state, packets, packetCount, packetBytes)) return 0;
  ReconstructFrameWith(state, picture, pictureSize, mirrored, kernels);
  return resultValue;
}

}  // namespace
}  // namespace qxdecode

using namespace qxdecode;

bool CamReconstructFrame(FrameDecodeState* state, uint8_t* picture, uint32_t pictureSize,
                         bool mirrored) {
  // Neither unpacks nor rebuilds tables: the coefficients and the dequantisation tables must
  // already be current in state.
  return ReconstructFrameWith(state, picture, pictureSize, mirrored, kPlainKernels);
}

void CamSynthesizeRow(uint32_t planeWidth, const int32_t* rowArray, uint8_t* outputRow,
                      uint32_t mirrored, int32_t* work0, int32_t* work1) {
  // work0 receives the samples, work1 the intermediate levels.
  SynthesizeRowPlain(planeWidth, rowArray, work0, work1);
  StoreRowPlain(work0, planeWidth, outputRow, mirrored != 0);
}

uint32_t CamDecodeCompressedFrameScalar(FrameDecodeState* state, uint8_t* picture,
                                        uint32_t pictureSize, uint32_t resultValue,
                                        const uint8_t* packets, uint32_t packetCount,
                                        size_t packetBytes) {
  return DecodeFrame(state, picture, pictureSize, resultValue, packets, packetCount, packetBytes,
                     false, kPlainKernels);
}

uint32_t CamDecodeCompressedFrameScalarMirrored(FrameDecodeState* state, uint8_t* picture,
                                                uint32_t pictureSize, uint32_t resultValue,
                                                const uint8_t* packets, uint32_t packetCount,
                                                size_t packetBytes) {
  return DecodeFrame(state, picture, pictureSize, resultValue, packets, packetCount, packetBytes,
                     true, kPlainKernels);
}

uint32_t CamDecodeCompressedFrameVector(FrameDecodeState* state, uint8_t* picture,
                                        uint32_t pictureSize, uint32_t resultValue,
                                        const uint8_t* packets, uint32_t packetCount,
                                        size_t packetBytes) {
  return DecodeFrame(state, picture, pictureSize, resultValue, packets, packetCount, packetBytes,
                     false, GetVectorReconstructKernels());
}

uint32_t CamDecodeCompressedFrameVectorMirrored(FrameDecodeState* state, uint8_t* picture,
                                                uint32_t pictureSize, uint32_t resultValue,
                                                const uint8_t* packets, uint32_t packetCount,
                                                size_t packetBytes) {
  return DecodeFrame(state, picture, pictureSize, resultValue, packets, packetCount, packetBytes,
                     true, GetVectorReconstructKernels());
}

uint32_t CamDecodeCompressedFrame(FrameDecodeState* state, uint8_t* picture, uint32_t pictureSize,
                                  uint32_t resultValue, const uint8_t* packets,
                                  uint32_t packetCount, size_t packetBytes) {
  if (!state) return 0;
  // The function stored in the state also decides the mirroring, as this signature has no flag for
  // it. Without one, the unmirrored scalar decoder is used.
  CamDecodeFrameFn fn = state->DecodeFrame ? state->DecodeFrame : CamDecodeCompressedFrameScalar;
  return fn(state, picture, pictureSize, resultValue, packets, packetCount, packetBytes);
}
