/*
 * Decodes frames that carry no entropy coding: the planes are copied with their row order
 * reversed, then FinishFrame writes the output picture. Driver messages go from DriverProc through
 * CodecHandlerList to CodecHandleMessageFor, which receives kVariant, the table that ties this
 * codec's buffer and decode functions to the shared code.
 */
#include "codecs/qxv0/qxv0.h"

#include <cstring>

#include "codecs/common/convert.h"

namespace qx::codec::qxv0 {
namespace {

// Row 0 lands in row h - 1. The bytes are kept as they are and only read as signed afterwards, so
// 0xFF becomes -1.
void CopyPlaneReversed(const std::uint8_t* src, int w, int h, std::int8_t* dst) {
  for (int r = 0; r < h; ++r)
    std::memcpy(dst + (h - 1 - r) * w, src + r * w, static_cast<size_t>(w));
}

bool AcceptsCompression(DWORD fcc) {
  return fcc == kFourCCQxv0;
}

// A false return can leave one of the two buffers allocated, as nothing is released here.
bool AllocateBuffers(CodecInstance* inst) {
  inst->coefficientBuffer = static_cast<std::int8_t*>(CodecAlloc(kFrameBufferBytes));
  inst->scaledBuffer = static_cast<std::int8_t*>(CodecAlloc(kScaledBufferBytes));
  return inst->coefficientBuffer && inst->scaledBuffer;
}

void FreeBuffers(CodecInstance* inst) {
  CodecFree(inst->coefficientBuffer);
  CodecFree(inst->scaledBuffer);
  inst->coefficientBuffer = inst->scaledBuffer = nullptr;
}

bool Decode(CodecInstance* inst, const std::uint8_t* bits, std::uint32_t length, std::uint8_t* out,
            int stride, int bitCount) {
  const CodecGeometry& g = inst->geometry;
  // The frame must hold its coded planes; a shorter chunk is damaged, not read past its end.
  if (length < static_cast<std::uint32_t>(g.coefficients)) return false;
  CopyPlanesBottomUp(bits, g.codedWidth, g.codedHeight, inst->coefficientBuffer);
  // Gain 64 leaves luma unchanged, and the two ones ask for no mirroring and no chroma row
  // replacement.
  FinishFrame(inst, inst->coefficientBuffer, FrameFlags{64, 1, 1}, out, stride, bitCount);
  return true;
}

}  // namespace

void CopyPlanesBottomUp(const std::uint8_t* frame, int cw, int ch, std::int8_t* dst) {
  // A 320 x 240 frame has 76800 luma bytes, so its chroma planes start at 76800 and 96000. Both cw
  // and ch must be even for luma / 4 to match the chroma copies.
  const int luma = cw * ch, chroma = luma / 4;
  CopyPlaneReversed(frame, cw, ch, dst);
  CopyPlaneReversed(frame + luma, cw / 2, ch / 2, dst + luma);
  CopyPlaneReversed(frame + luma + chroma, cw / 2, ch / 2, dst + luma + chroma);
}

const CodecVariant kVariant = {
    kFourCCQxv0,     u"QXV0_32.DLL", false,   ICERR_OK, AcceptsCompression,
    AllocateBuffers, FreeBuffers,    nullptr, Decode,
};

LRESULT CodecHandleMessage(DWORD_PTR dwDriverId, HDRVR hDriver, UINT uMsg, LPARAM lParam1,
                           LPARAM lParam2) {
  return CodecHandleMessageFor(kVariant, dwDriverId, hDriver, uMsg, lParam1, lParam2);
}

const CodecHandler CodecHandlerList[] = {CodecHandleMessage, nullptr};

LRESULT DriverProc(DWORD_PTR dwDriverId, HDRVR hDriver, UINT uMsg, LPARAM lParam1, LPARAM lParam2) {
  return CodecDriverProc(CodecHandlerList, dwDriverId, hDriver, uMsg, lParam1, lParam2);
}

}  // namespace qx::codec::qxv0
