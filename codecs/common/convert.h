// The codecs' last steps: enlargement of the decoded planes, the luma gain, the top chroma repair
// and the conversion of planar 4:2:0 (signed samples, bottom-up rows) into RGB bitmaps.
#pragma once

#include <cstdint>

namespace qx::codec {

struct CodecInstance;

// T[i] = (127 x 64 + (i - 127) x g) >> 6, limited to 0..255.
void BuildGainTable(std::uint8_t table[256], int gain);

// Enlarges one plane of sw x sh signed samples (sw a multiple of 10, sh of 5) by 11/10 x 6/5.
void EnlargePlane(const std::int8_t* src, int sw, int sh, std::int8_t* dst);

// Enlarges the three planes of a cw x ch picture into dst at (cw x 11/10) x (ch x 6/5).
void EnlargePlanes(const std::int8_t* src, int cw, int ch, std::int8_t* dst);

// Copies chroma memory rows H/2-4, H/2-3 over H/2-2, H/2-1 in both chroma planes of a W x H
// picture.
void RepairTopChroma(std::int8_t* planes, int width, int height);

// How a picture is converted.
struct ConvertParams {
  int width, height;         // of the planes and of the picture in the bitmap
  const std::uint8_t* gain;  // gain table, or null for gain 64
  bool mirror;               // orientation 0: every row in reversed pixel order
  int gainValue = -1;        // the gain the table was built for (-1: unknown; the table is read)
};

// The plain conversion, 24 or 16 bits.
void ConvertPlain(const std::int8_t* planes, const ConvertParams& p, int bitCount,
                  std::uint8_t* out, int stride);

// The 16-bit conversion in vector form (the plain conversion's values), where Vector16Usable:
// the tier in use has SSE2 and the gain is 64 or a known value in 0..128.
bool Vector16Usable(const ConvertParams& p);
void ConvertVector16(const std::int8_t* planes, const ConvertParams& p, std::uint8_t* out,
                     int stride);

// The vector 24-bit conversion through the shared row-pair kernel. Applies the gain table to the
// luma plane in place.
void ConvertVector24(std::int8_t* planes, const ConvertParams& p, std::uint8_t* out, int stride);
// The same for memory rows first..end-1 only (both even): the luma rows, their chroma rows and the
// bitmap rows of the same numbers.
void ConvertVector24Rows(std::int8_t* planes, const ConvertParams& p, std::uint8_t* out, int stride,
                         int first, int end);

// The shared tail of both decoders: planes at the coded size (in `coded`) are enlarged when the
// geometry asks for it, repaired, and converted into the bitmap. gain 64 means no table.
struct FrameFlags {
  int gain;
  int orientation;
  int chromaRowsValid;
};
// The record's gain table for a frame's gain (rebuilt when the gain changed), or null for 64.
const std::uint8_t* GainTableFor(CodecInstance* inst, int gain);

void FinishFrame(CodecInstance* inst, std::int8_t* coded, const FrameFlags& flags,
                 std::uint8_t* out, int stride, int bitCount);

}  // namespace qx::codec
