// The pieces of driver/decode that the codecs share, and nothing else of the decoder: the code
// table of the compressed stream, the processor probe, the luma curve, the 11/10 x 6/5
// enlargement, the luma curve on rows and the row-pair conversion kernel.
//
// What stays apart by design: the codecs' row synthesis rounds its lifting differently from the
// driver's (their own reference form, bit for bit), their plain RGB conversion uses other
// coefficients and 5-5-5 words in 16 bits, and each entropy loop is written for its own stream
// and output layout; sharing those would change what one of them outputs.
#pragma once

#include <cstdint>

#include "driver/decode/cpu.h"

// ---- The code table ----

// One row of CAM_CODE_TABLE: a code of the compressed stream.
struct CamCodeRow {
  uint8_t Value;   // 1..4, 252..255: the values +1..+4, -4..-1; 19..22: runs of 3..6 zeros;
                   // 33: end of block; 34: 6-bit escape; 35: 8-bit escape
  uint8_t Code;    // the code's bits, right-aligned
  uint8_t Length;  // in bits
};

// The codes of length 2 to 6 other than 00.
constexpr uint32_t CAM_CODE_TABLE_ROWS = 15;
extern const CamCodeRow CAM_CODE_TABLE[CAM_CODE_TABLE_ROWS];

// Values of the code table that are not plain values.
constexpr uint32_t CAM_CODE_RUN3 = 19;
constexpr uint32_t CAM_CODE_RUN4 = 20;
constexpr uint32_t CAM_CODE_RUN5 = 21;
constexpr uint32_t CAM_CODE_RUN6 = 22;
constexpr uint32_t CAM_CODE_END_OF_BLOCK = 33;
constexpr uint32_t CAM_CODE_ESCAPE6 = 34;
constexpr uint32_t CAM_CODE_ESCAPE8 = 35;

// ---- The processor ----

// 1 when the processor reports MMX (CPUID leaf 1, EDX bit 23), the environment variable
// QXCAM_NO_VECTOR is not "1" and the tier in use is not plain (driver/decode/cpu.h); 0 elsewhere.
uint32_t CamCpuHasMmx();

// ---- The luma curve ----

// Entry i of the luma curve (the driver's contrast, the codecs' gain) for c, 64 = neutral:
// clamp((127 x (64 - c) + c x i) >> 6, 0, 255).
inline uint8_t CamLumaCurveValue(int32_t c, int32_t i) {
  const int32_t v = (127 * (64 - c) + c * i) >> 6;
  return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
}

// The curve on n bytes with the best form of the tier in use (in may be out):
// out[k] = CamLumaCurveValue(c, in[k] ^ inXor) ^ outXor.
void CamLumaCurveRow(const uint8_t* in, uint8_t* out, uint32_t n, int32_t c, uint8_t inXor,
                     uint8_t outXor);

// ---- The enlargement by 11/10 x 6/5 ----
// Sample is uint8_t (the driver's unsigned samples) or int8_t (the codecs' signed ones): a signed
// sample is the unsigned one less 128, and as the weights of every output add up to 1024 the
// offset passes through each sum unchanged, so both give the same picture.

// Eleven samples from each ten of n (a multiple of 10); the weights of each phase are in 1/1024.
template <typename Sample>
inline void CamEnlargeRow(const Sample* x, uint32_t n, Sample* y) {
  for (uint32_t g = 0; g < n; g += 10, x += 10, y += 11) {
    y[0] = x[0];
    y[1] = Sample((102 * x[0] + 922 * x[1]) >> 10);
    y[2] = Sample((205 * x[1] + 819 * x[2]) >> 10);
    y[3] = Sample((307 * x[2] + 717 * x[3]) >> 10);
    y[4] = Sample((410 * x[3] + 614 * x[4]) >> 10);
    y[5] = Sample((x[4] + x[5]) >> 1);
    y[6] = Sample((614 * x[5] + 410 * x[6]) >> 10);
    y[7] = Sample((717 * x[6] + 307 * x[7]) >> 10);
    y[8] = Sample((819 * x[7] + 205 * x[8]) >> 10);
    y[9] = Sample((922 * x[8] + 102 * x[9]) >> 10);
    y[10] = x[9];
  }
}

// One plane of width x height (multiples of 10 and 5) into (width x 11/10) x (height x 6/5) at
// dst: rows 1..4 of every five are blended with the row before them, and row 4 is kept as well.
// blend holds width samples of work space.
template <typename Sample>
inline void CamEnlargePlane(const Sample* src, uint32_t width, uint32_t height, Sample* dst,
                            Sample* blend) {
  static constexpr int32_t kWeight[5] = {1024, 819, 614, 410, 205};
  const uint32_t outWidth = width / 10 * 11;
  for (uint32_t i = 0; i < height; ++i) {
    const Sample* row = src + uint64_t(i) * width;
    const uint32_t phase = i % 5;
    if (phase != 0) {
      const Sample* prev = row - width;
      const int32_t a = kWeight[phase], b = 1024 - a;
      for (uint32_t k = 0; k < width; ++k) blend[k] = Sample((a * row[k] + b * prev[k]) >> 10);
      CamEnlargeRow(blend, width, dst);
      dst += outWidth;
    }
    if (phase == 0 || phase == 4) {
      CamEnlargeRow(row, width, dst);
      dst += outWidth;
    }
  }
}

// CamEnlargePlane on bytes with the vector kernels of the tier in use (the same samples):
// sampleXor 0 for unsigned samples, 0x80 for signed ones (int8_t stored as bytes).
void CamEnlargePlaneBytes(const uint8_t* src, uint32_t width, uint32_t height, uint8_t* dst,
                          uint8_t* blend, uint8_t sampleXor);

// ---- The row-pair conversion ----

// Converts two rows of width pixels (a multiple of 8; any even width works, an odd last pixel is
// not written) sharing one chroma row (vRow, uRow: width/2 signed chroma bytes, value - 128) into
// B, G, R pixels. lumaUnsigned 1: luma bytes are unsigned samples; any other value: signed (XOR
// 0x80). With Cb, Cr the signed chroma and >> an arithmetic shift:
//   B = clamp(y + (((4 Cb + 1) x 29032) >> 16))
//   G = clamp(y + (((4 Cb - 6) x (-5638)) >> 16) + ((4 Cr x (-11701)) >> 16))
//   R = clamp(y + (((4 Cr + 1) x 22970) >> 16))
// Uses SSE2/AVX2 where the processor has them, else the same arithmetic in plain code.
void CamConvertRowPairMmx(const uint8_t* yRow0, const uint8_t* yRow1, const uint8_t* vRow,
                          const uint8_t* uRow, uint8_t* pixelRow0, uint8_t* pixelRow1,
                          uint32_t width, uint32_t lumaUnsigned);
