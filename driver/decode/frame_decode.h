// Camera frame decoding and output conversion: pure integer code, no kernel, no platform.
//
// A camera frame arrives as a run of fixed-size packets (PacketSize bytes each, the first one a
// start packet with the 8-byte frame header). The decoders here turn it into a planar YUV 4:2:0
// picture at the decode size, and the conversions finish that picture for the stream's output
// format (upscaled sizes, the luma curve, bottom-up RGB).
//
// Every entry point takes the buffers it writes with their sizes and the packets with their count
// and the size of the memory that holds them; nothing reads or writes outside what it was handed.
// A damaged frame is rejected (result 0) instead.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/decode/shared.h"

// ---------------------------------------------------------------------------------------------
// Records

// One entry of the 8-bit window lookup: the code's value and its length in bits.
struct CodeTableEntry {
  uint32_t Value;
  uint32_t Length;
};

// The 32 values of one block of the compressed stream (16 columns x 2 rows of one plane).
struct CoeffBlock {
  int8_t c[32];
};

// The 24-bit quantisation word of a frame, formed from header bytes 3, 5, 6 and 7.
using QuantWord = uint32_t;

constexpr uint32_t CAM_CODE_LOOKUP_ENTRIES = 256;
constexpr uint32_t CAM_CODE_LOOKUP_BYTES =
    CAM_CODE_LOOKUP_ENTRIES * sizeof(CodeTableEntry);  // 2048
constexpr uint32_t CAM_MAX_DECODE_WIDTH = 640;
// Distinct value patterns of the unpacker's 12-bit windows (302 occur).
constexpr uint32_t CAM_UNPACK_PATTERNS = 512;
constexpr uint32_t CAM_MAX_DECODE_HEIGHT = 480;
constexpr uint32_t CAM_PACKET_HEADER_BYTES = 8;  // of a start packet
constexpr uint32_t CAM_QXV_HEADER_BYTES = 10;    // of the stored QXV1..QXV7 form

// FourCC values of the output formats (little-endian, as biCompression holds them).
constexpr uint32_t CamFourCC(char a, char b, char c, char d) {
  return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 |
         uint32_t(uint8_t(d)) << 24;
}
constexpr uint32_t CAM_FOURCC_I420 = CamFourCC('I', '4', '2', '0');
constexpr uint32_t CAM_FOURCC_IYUV = CamFourCC('I', 'Y', 'U', 'V');
constexpr uint32_t CAM_FOURCC_QXV0 = CamFourCC('Q', 'X', 'V', '0');
// QXV1..QXV7: CamFourCC('Q', 'X', 'V', '0' + n).

struct FrameDecodeState;

// A decoder or copier variant (normal or mirrored, scalar or vector), chosen once per stream
// configuration by CamSelectDecoders.
using CamDecodeFrameFn = uint32_t (*)(FrameDecodeState* state, uint8_t* picture,
                                      uint32_t pictureSize, uint32_t resultValue,
                                      const uint8_t* packets, uint32_t packetCount,
                                      size_t packetBytes);
using CamCopyFrameFn = uint32_t (*)(FrameDecodeState* state, uint8_t* picture, uint32_t pictureSize,
                                    uint32_t resultValue, const uint8_t* packets,
                                    uint32_t packetCount, size_t packetBytes, uint32_t toUnsigned);

// The decoder's per-device state. The leading fields come first in a fixed order; the working
// storage of the decoder follows them. The state lives in the device record, which the driver's
// framework places right behind its own share of the device extension, 8-byte aligned: no member
// may ask for more (the vector kernels load and store unaligned).
struct FrameDecodeState {
  uint32_t DecodeWidth;   // W
  uint32_t DecodeHeight;  // H
  uint32_t OutputPlanes;
  uint32_t OutputBitCount;
  uint32_t OutputCompression;  // 0 or 2 for RGB, else the FourCC
  uint32_t DecodedBytes;
  uint32_t LumaSize;       // W x H
  uint32_t FrameSize;      // W x H x 3/2
  uint32_t RowPairStride;  // 2W
  uint32_t HalfWidth, QuarterWidth, EighthWidth, SixteenthWidth;
  uint32_t HalfHeight, QuarterHeight;
  uint32_t LumaBlocksPerRow;    // W/16
  uint32_t ChromaBlocksPerRow;  // W/32
  uint32_t YOffset, UOffset, VOffset;
  CodeTableEntry* CodeLookup;  // 256 entries, caller-provided (CamAttachDecodeBuffers)
  int8_t* Coefficients;        // FrameSize values, 8-byte aligned, caller-provided
  uint32_t QuantWord;          // the frame's QuantWord; all ones after configuration
  uint32_t TablesStale;
  uint32_t Knee, Band3Offset, Band2Offset, Band1Offset;
  uint32_t Band3Step, Band2Step, Band1Step, Band0Step;
  uint32_t PacketSize;  // S

  // Values the attached coefficient buffer holds (CamAttachDecodeBuffers); a frame larger than
  // that is refused, should the geometry change without new buffers.
  uint32_t CoefficientCapacity;

  // Output size of the stream (the upscaler writes OutputWidth x OutputHeight planes).
  uint32_t OutputWidth;
  uint32_t OutputHeight;

  // Selected variants (CamSelectDecoders); CamDecodeCompressedFrame / CamCopyRawFrame call them.
  CamDecodeFrameFn DecodeFrame;
  CamCopyFrameFn CopyFrame;

  // The code lookup folded for the unpacker (one word per window: length, count of values,
  // value, kind), built with CodeLookup.
  uint32_t UnpackLookup[CAM_CODE_LOOKUP_ENTRIES];
  // The codes that a 12-bit window holds whole, for the unpacker's fast path: each entry names
  // one of the UnpackPatterns (the 16 values they produce, zeros after them).
  uint32_t UnpackMulti[4096];
  int8_t UnpackPatterns[CAM_UNPACK_PATTERNS][16];
  // Dequantisation tables, one per band, indexed by the coded value + 128.
  int32_t Dequant[4][256];
  // Row arrays: the top and bottom row of the pair being reconstructed, and two arrays for the
  // synthesis levels.
  int32_t RowTop[CAM_MAX_DECODE_WIDTH];
  int32_t RowBottom[CAM_MAX_DECODE_WIDTH];
  int32_t RowWork0[CAM_MAX_DECODE_WIDTH + 16];
  int32_t RowWork1[CAM_MAX_DECODE_WIDTH + 16];
  // The same work in 16-bit lanes, for frames whose parameters keep every intermediate value
  // within 16 bits: top and bottom row arrays, then the two synthesis levels.
  int16_t RowWork16[4 * CAM_MAX_DECODE_WIDTH];
};
static_assert(alignof(FrameDecodeState) <= 8);

// The geometry of a stream, set from the opened format.
struct CamStreamGeometry {
  uint32_t OutputCompression;
  uint32_t OutputPlanes;
  uint32_t OutputBitCount;
  uint32_t OutputWidth;
  uint32_t OutputHeight;
  uint32_t OutputImageSize;
  uint32_t OutputYOffset;
  uint32_t OutputUOffset;
  uint32_t OutputVOffset;
  uint32_t DecodeWidth;
  uint32_t DecodeHeight;
  uint32_t DecodedBytes;
  uint32_t UpscaleOutput;
};

// Result of CamComputeStreamGeometry.
enum CamGeometryStatus : int32_t {
  CAM_GEOMETRY_OK = 0,
  CAM_GEOMETRY_BAD_SIZE = -1,  // width/height not positive, or a decode size that is not a
                               // multiple of 32 x 4, is under 32 x 8 or over 640 x 480
};

// ---------------------------------------------------------------------------------------------
// Stream configuration

// Computes the geometry of a stream from the opened format's bitmap header. Only the width
// decides the upscale: 176 decodes at 160 x 120, 352 at 320 x 240 (with UpscaleOutput 1),
// anything else at its own size. Returns CAM_GEOMETRY_BAD_SIZE for sizes the decoder cannot
// handle (the geometry is still filled in as far as it can be).
CamGeometryStatus CamComputeStreamGeometry(int32_t biWidth, int32_t biHeight, uint16_t biPlanes,
                                           uint16_t biBitCount, uint32_t biCompression,
                                           uint32_t biSizeImage, CamStreamGeometry* geometry);

// Fills the FrameDecodeState from the geometry: the decode size and its derived fields, the
// output fields, QuantWord = all ones, TablesStale = 1, the decoded parameters 0. Leaves
// CodeLookup, Coefficients, PacketSize and the decoder selection alone.
void CamSetDecodeGeometry(FrameDecodeState* state, const CamStreamGeometry* geometry);

// Sizes of the buffers the caller allocates at stream configuration.
struct CamDecodeBufferSizes {
  uint32_t CodeLookupBytes;   // 2048
  uint32_t CoefficientBytes;  // minimum for the coefficient buffer: FrameSize + 8 (alignment)
  uint32_t ConversionBytes;   // conversion buffer: W x H x 36 / 8 for RGB outputs, 152064 for
                              // upscaled planar outputs, else 0 (W x H the output size)
};
CamDecodeBufferSizes CamGetDecodeBufferSizes(const CamStreamGeometry* geometry);

// Attaches caller-owned buffers: CodeLookup (at least 2048 bytes, suitably aligned for
// CodeTableEntry) and the coefficient buffer, from which Coefficients is carved at the first
// 8-byte boundary above its start. Builds the code lookup. Returns false (and attaches nothing)
// when a buffer is missing or too small for the state's FrameSize.
bool CamAttachDecodeBuffers(FrameDecodeState* state, CodeTableEntry* codeLookup,
                            uint32_t codeLookupBytes, void* coefficientBuffer,
                            uint32_t coefficientBufferBytes);

// Chooses the compressed decoder and the uncompressed copier: vector when hasMmx is not 0,
// normal orientation when bit 0 of videoSetting is 1, mirrored when it is 0.
void CamSelectDecoders(FrameDecodeState* state, uint32_t hasMmx, uint32_t videoSetting);

// QuantWord from a start packet's header (bytes 3, 5, 6, 7). header must hold 8 bytes.
QuantWord CamFormQuantWord(const uint8_t* header);

// ---------------------------------------------------------------------------------------------
// Block decoding

// CamCpuHasMmx: driver/decode/shared.h.

// Fills state->CodeLookup from CAM_CODE_TABLE (entries 0..63 are set to 0).
void CamBuildCodeTable(FrameDecodeState* state);

// Rebuilds the four dequantisation tables from state->QuantWord and stores the decoded
// parameters (Knee .. Band0Step).
void CamBuildDequantTables(FrameDecodeState* state);

// Unpacks the bit stream of packetCount packets (PacketSize bytes each, packetBytes the size of
// the memory at packets) into state->Coefficients. False when the frame is damaged.
bool CamUnpackCoefficients(FrameDecodeState* state, const uint8_t* packets, uint32_t packetCount,
                           size_t packetBytes);

// Reconstructs the picture from state->Coefficients (scalar, normal orientation unless
// mirrored is true). pictureSize must be at least FrameSize, else nothing is written (false).
bool CamReconstructFrame(FrameDecodeState* state, uint8_t* picture, uint32_t pictureSize,
                         bool mirrored = false);

// Synthesises one row of planeWidth samples from a row array (bands 0..3, planeWidth values,
// modified as work space is needed: rowArray must hold planeWidth values and work0/work1 the
// same) into outputRow; mirrored != 0 stores sample k at column planeWidth-1-k.
void CamSynthesizeRow(uint32_t planeWidth, const int32_t* rowArray, uint8_t* outputRow,
                      uint32_t mirrored, int32_t* work0, int32_t* work1);

// The selected compressed decoder (state->DecodeFrame; scalar normal if none was selected).
// Returns resultValue, or 0 when the frame is rejected (the picture is then not touched).
uint32_t CamDecodeCompressedFrame(FrameDecodeState* state, uint8_t* picture, uint32_t pictureSize,
                                  uint32_t resultValue, const uint8_t* packets,
                                  uint32_t packetCount, size_t packetBytes);
// The four variants.
uint32_t CamDecodeCompressedFrameScalar(FrameDecodeState*, uint8_t*, uint32_t, uint32_t,
                                        const uint8_t*, uint32_t, size_t);
uint32_t CamDecodeCompressedFrameScalarMirrored(FrameDecodeState*, uint8_t*, uint32_t, uint32_t,
                                                const uint8_t*, uint32_t, size_t);
uint32_t CamDecodeCompressedFrameVector(FrameDecodeState*, uint8_t*, uint32_t, uint32_t,
                                        const uint8_t*, uint32_t, size_t);
uint32_t CamDecodeCompressedFrameVectorMirrored(FrameDecodeState*, uint8_t*, uint32_t, uint32_t,
                                                const uint8_t*, uint32_t, size_t);

// The selected uncompressed copier (state->CopyFrame; normal if none was selected). Returns the
// payload bytes taken (FrameSize for a complete frame, also for a short one whose missing
// samples are stored as mid-grey), or 0 on a sequence mismatch or bad arguments. toUnsigned 1
// turns the signed samples into unsigned ones (I420, IYUV, RGB), 0 keeps them (QXV0).
uint32_t CamCopyRawFrame(FrameDecodeState* state, uint8_t* picture, uint32_t pictureSize,
                         uint32_t resultValue, const uint8_t* packets, uint32_t packetCount,
                         size_t packetBytes, uint32_t toUnsigned);
uint32_t CamCopyRawFrameNormal(FrameDecodeState*, uint8_t*, uint32_t, uint32_t, const uint8_t*,
                               uint32_t, size_t, uint32_t);
uint32_t CamCopyRawFrameMirrored(FrameDecodeState*, uint8_t*, uint32_t, uint32_t, const uint8_t*,
                                 uint32_t, size_t, uint32_t);

// The values the stored QXV1..QXV7 form carries in its header.
struct CamQxvHeaderValues {
  uint32_t Contrast;       // low byte stored at offset 0
  uint32_t VideoSetting;   // low byte at offset 1
  uint32_t AeMethod;       // low byte at offset 2
  uint8_t* SnapshotCount;  // stored at offset 3, then decremented when not 0 (may be null: 0)
};

// Writes the stored QXV1..QXV7 form of the frame into output and returns outputSize, or 0 on a
// sequence mismatch, no packet, or an output smaller than the 10-byte header (nothing written
// then, and the snapshot count is left alone). A payload longer than the buffer is truncated.
uint32_t CamPackQxvFrame(const FrameDecodeState* state, uint8_t* output, uint32_t outputSize,
                         const uint8_t* packets, uint32_t packetCount, size_t packetBytes,
                         const CamQxvHeaderValues* header);

// ---------------------------------------------------------------------------------------------
// Output conversion
//
// The Contrast setting c, its luma curve and AEMETHOD are driver-wide (one copy for the
// driver). The device layer sets them here; the conversions take a consistent snapshot at the
// start of each call, so a property may change them while a frame is being converted.

// Stores c (64 = neutral) and rebuilds the luma curve:
// curve[i] = clamp((127 x (64 - c) + c x i) >> 6, 0, 255).
void CamBuildLumaCurve(uint32_t contrast);
uint32_t CamGetContrast();
// The AEMETHOD setting; only whether it is 0 matters (0: the chroma first-row repair runs).
void CamSetAeMethod(uint32_t aeMethod);
uint32_t CamGetAeMethod();
// Copies the current luma curve.
void CamGetLumaCurve(uint8_t curve[256]);

// Finishing step of "I420"/"IYUV": Y through the curve when c != 64, then the chroma first-row
// repair. Does nothing when pictureSize is less than W x H x 3/2.
void CamApplyLumaCurve(uint8_t* picture, uint32_t pictureSize, uint32_t width, uint32_t height);

// Finishing step of "QXV0" (signed samples): Y b -> curve[b ^ 0x80] ^ 0x80, then the repair.
void CamRemapRawLuma(uint8_t* picture, uint32_t pictureSize, uint32_t width, uint32_t height);

// Upscales the decoded picture (state's decode size, 160 x 120 or 320 x 240) into output at the
// state's OutputWidth x OutputHeight plane offsets. Returns resultValue, or 0 (nothing written)
// when the decode width is not a multiple of 10, the sizes do not match 11/10 x 6/5, or a buffer
// is too small.
uint32_t CamUpscaleFrame(const FrameDecodeState* state, uint8_t* output, uint32_t outputSize,
                         uint32_t resultValue, const uint8_t* picture, uint32_t pictureSize);

// Convert the picture lying in output (W x H, pictureBytes of it) into bottom-up RGB in the same
// buffer, using conversionBuffer (conversionBufferSize >= pictureBytes >= W x H x 3/2) as the
// copy. The last pixel row ends at outputSize. Return outputSize, or 0 (nothing written) when a
// size does not fit. hasMmx selects the vector 24-bit variant (without the colour correction).
uint32_t CamConvertToRgb24(const FrameDecodeState* state, uint8_t* output, uint32_t outputSize,
                           uint8_t* conversionBuffer, uint32_t conversionBufferSize, uint32_t width,
                           uint32_t height, uint32_t pictureBytes, uint32_t hasMmx);
uint32_t CamConvertToRgb16(const FrameDecodeState* state, uint8_t* output, uint32_t outputSize,
                           uint8_t* conversionBuffer, uint32_t conversionBufferSize, uint32_t width,
                           uint32_t height, uint32_t pictureBytes, uint32_t hasMmx);

// The row-pair kernel shared with the codecs, CamConvertRowPairMmx: driver/decode/shared.h.
