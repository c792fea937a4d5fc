// The codec front end shared by both decompressors: the driver entry, the message handler, format
// negotiation and the per-open record. A deliverable describes its own few differences in a
// CodecVariant and hands it to the common handler.
#pragma once

#include <cstdint>

#include "platform/vfw/vfw.h"

namespace qx::codec {

constexpr FOURCC kFourCCQxvx = MakeFourCC('Q', 'X', 'V', 'X');
constexpr FOURCC kFourCCQxv0 = MakeFourCC('Q', 'X', 'V', '0');
constexpr FOURCC QxvFourCC(int digit) {
  return MakeFourCC('Q', 'X', 'V', static_cast<char>('0' + digit));
}

// Buffer sizes: one 640x480 frame in planar 4:2:0, and one 352x288 frame.
constexpr DWORD kFrameBufferBytes = 460800;
constexpr DWORD kScaledBufferBytes = 152064;
constexpr int kMaxWidth = 640;

// The 8-byte block of ICM_GETSTATE / ICM_SETSTATE.
struct CodecState {
  FOURCC tag;
  WORD value1;
  WORD value2;
};
static_assert(sizeof(CodecState) == 8);

using CodecHandler = LRESULT (*)(DWORD_PTR dwDriverId, HDRVR hDriver, UINT uMsg, LPARAM lParam1,
                                 LPARAM lParam2);

// One entry of the window lookup table: a small value, an escape (34, 35) or end of block (33).
struct CodeEntry {
  std::int32_t value;
  std::uint32_t length;
};
static_assert(sizeof(CodeEntry) * 256 == 2048);

// Decode geometry and the output bitmap recorded by the begin step.
struct CodecGeometry {
  int width, height;            // output size W x H (the input's size)
  int codedWidth, codedHeight;  // cw x ch
  int enlarge;                  // W is 176 or 352
  int coefficients;             // N = cw * ch * 3/2
  int blocks;                   // N / 32
  DWORD compression;            // the input's biCompression
  LONG outWidth, outHeight;
  WORD outBitCount;
  DWORD outSizeImage;
};

// The "QXVX" row synthesis and placement kernels an instance uses (codecs/qxvx/synthesis.h,
// codecs/qxvx/qxvx.h).
using RowSynthesisFn = void (*)(const std::int16_t* row, int R, std::int16_t* work0,
                                std::int16_t* work1, std::int8_t* out);
using RowPlaceFn = void (*)(const std::int8_t* c, int R, const std::int16_t dq[4][256],
                            std::int16_t* a, std::int16_t* b);

struct CodecInstance {
  FOURCC fccType;
  CodecHandler handler;
  DWORD openFlags;
  CodecState state;
  DWORD compressing, decompressing, drawing;
  ICSTATUSPROC statusProc;
  LPARAM statusParam;
  CodeEntry* codeTable;            // "QXVX" only
  std::int8_t* coefficientBuffer;  // "QXVX": coefficients; "QXV0": the bottom-up planes
  std::int8_t* planeBuffer;        // "QXVX" only: the reconstructed planes
  std::int8_t* scaledBuffer;       // the planes after enlargement
  CodecGeometry geometry;
  DWORD useMmx;
  // "QXVX" only: the kernels chosen at open from useMmx, each instance its own.
  RowSynthesisFn synthesis;
  RowPlaceFn place;
  // Working rows and tables of the reconstruction ("QXVX").
  std::int16_t rowA[kMaxWidth], rowB[kMaxWidth];
  std::int16_t work[2][kMaxWidth];
  std::int16_t dequant[4][256];  // indexed by the coefficient's byte
  // The gain table and the gain it was built for (-1 before the first frame).
  std::uint8_t gainTable[256];
  int gainBuilt;
};

// The arguments of query, begin and decompress, in their order.
struct DecompressArgs {
  DWORD flags;
  BITMAPINFOHEADER* in;
  const void* inBits;
  int xSrc, ySrc, dxSrc, dySrc;
  BITMAPINFOHEADER* out;
  void* outBits;
  int xDst, yDst, dxDst, dyDst;
};

// What one deliverable adds to the common front end.
struct CodecVariant {
  FOURCC ownTag;           // the tag ICM_SETSTATE accepts: "QXVX" or "QXV0"
  const char16_t* name;    // ICINFO.szName
  bool tracksHandlerCode;  // "QXVX": the current handler code follows ICOPEN.fccHandler
  LRESULT hurryUpResult;   // the result of a hurry-up decompress
  bool (*acceptsCompression)(DWORD biCompression);
  // Allocates the deliverable's buffers into the record; false when one could not be allocated
  // (what was allocated stays in the record and is freed by freeBuffers).
  bool (*allocateBuffers)(CodecInstance*);
  void (*freeBuffers)(CodecInstance*);
  void (*begin)(CodecInstance*);  // tables that depend on the input format
  // Decodes one frame of `length` bytes into the output picture at `out` (row stride `stride`,
  // 24 or 16 bits). False when the frame is damaged; then nothing was written.
  bool (*decode)(CodecInstance*, const std::uint8_t* bits, std::uint32_t length, std::uint8_t* out,
                 int stride, int bitCount);
};

// The current handler code of the "QXVX" deliverable (process-wide).
FOURCC CurrentHandlerCode();

// The handler of one deliverable, with its variant.
LRESULT CodecHandleMessageFor(const CodecVariant& variant, DWORD_PTR dwDriverId, HDRVR hDriver,
                              UINT uMsg, LPARAM lParam1, LPARAM lParam2);

// The driver entry over a null-ended list of handlers.
LRESULT CodecDriverProc(const CodecHandler* handlerList, DWORD_PTR dwDriverId, HDRVR hDriver,
                        UINT uMsg, LPARAM lParam1, LPARAM lParam2);

// Whether the vector paths are used: the driver's CamCpuHasMmx (the processor's MMX, 0 at the
// plain tier or with QXCAM_NO_VECTOR=1).
bool CodecCpuHasMmx();

// Allocation of zero-filled memory for the record and its buffers.
void* CodecAlloc(DWORD bytes);
void CodecFree(void* p);

// The row stride of a bitmap: bitCount x width / 8 plus 3, rounded down to a multiple of 4.
inline int BitmapStride(int width, int bitCount) {
  return ((bitCount * width / 8) + 3) & ~3;
}

}  // namespace qx::codec
