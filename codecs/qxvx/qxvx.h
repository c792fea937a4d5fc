// The "QXV1".."QXV7" decompressor: the stored frame's header, the code table, entropy decoding,
// dequantisation per FOURCC digit and the codec's own reconstruction.
#pragma once

#include <cstdint>

#include "codecs/common/codec.h"
#include "codecs/qxvx/synthesis.h"

namespace qx::codec::qxvx {

// The first 10 bytes of every stored frame.
struct QxvFrameHeader {
  std::uint8_t gain;             // luma gain in 64ths (64: unchanged)
  std::uint8_t orientation;      // 0: every row mirrored left-right
  std::uint8_t chromaRowsValid;  // 0: the top two chroma rows are replaced before conversion
  std::uint8_t reserved[7];
};
static_assert(sizeof(QxvFrameHeader) == 10);

// Special values of the code table.
constexpr std::int32_t kEndOfBlock = 33;
constexpr std::int32_t kEscape6 = 34;
constexpr std::int32_t kEscape8 = 35;

// Fills the 256-entry window table: for every window that starts with 11 the code found there.
void BuildCodeTable(CodeEntry table[256]);

// Band steps and offsets of a FOURCC digit (bands 1, 2, 3); unknown FOURCCs get "QXV1"'s.
struct BandQuant {
  int step[4];
  int offset[4];
};
BandQuant QuantForFourCC(FOURCC fcc);
// The four dequantisation tables, indexed by the coefficient's byte (v & 0xFF).
void BuildDequantTables(std::int16_t table[4][256], FOURCC fcc);

// Entropy-decodes `length` bytes into blocks x 32 coefficients. False when the frame is damaged:
// a value beyond the frame, a last block closed by end of block, the end-of-frame mark in an
// earlier block, or data ending before the mark. Never reads past data + length and never writes
// past blocks x 32 values. Takes every code that lies whole in a 12-bit window in one step.
bool DecodeCoefficients(const CodeEntry table[256], const std::uint8_t* data, std::uint32_t length,
                        std::int8_t* coefficients, int blocks);
// The same decoding one code at a time: the reference of DecodeCoefficients.
bool DecodeCoefficientsOneByOne(const CodeEntry table[256], const std::uint8_t* data,
                                std::uint32_t length, std::int8_t* coefficients, int blocks);

// Dequantises the R/16 blocks of a run into rows a (low values) and b (high values) of R values
// each, at their band places, then applies the vertical step: a - b into a, a + b into b (16-bit
// wrap-around). dq: the dequantisation tables.
using PlaceFn = void (*)(const std::int8_t* c, int R, const std::int16_t dq[4][256],
                         std::int16_t* a, std::int16_t* b);
void PlaceRowPairPlain(const std::int8_t* c, int R, const std::int16_t dq[4][256], std::int16_t* a,
                       std::int16_t* b);
// The same in AVX2 (only to be called when VectorSynthesisAvx2Usable()); it computes the tables'
// values from their steps and offsets, so the tables must be those of BuildDequantTables.
void PlaceRowPairAvx2(const std::int8_t* c, int R, const std::int16_t dq[4][256], std::int16_t* a,
                      std::int16_t* b);
// The fastest placement on this processor.
PlaceFn BestPlace();

// Rebuilds the coded planes (planeBuffer) from coefficientBuffer with the given row synthesis and
// placement.
void ReconstructPlanes(CodecInstance* inst, SynthesisFn synthesis,
                       PlaceFn place = PlaceRowPairPlain);

extern const CodecVariant kVariant;
LRESULT CodecHandleMessage(DWORD_PTR dwDriverId, HDRVR hDriver, UINT uMsg, LPARAM lParam1,
                           LPARAM lParam2);
extern const CodecHandler CodecHandlerList[];
LRESULT DriverProc(DWORD_PTR dwDriverId, HDRVR hDriver, UINT uMsg, LPARAM lParam1, LPARAM lParam2);

}  // namespace qx::codec::qxvx
