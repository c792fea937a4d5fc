// The "QXV0" decompressor: signed planar 4:2:0 frames, reordered bottom-up, enlarged where the
// frame size asks for it and converted to RGB.
#pragma once

#include <cstdint>

#include "codecs/common/codec.h"

namespace qx::codec::qxv0 {

// Copies the three top-down planes of a cw x ch frame into dst with their rows reversed.
void CopyPlanesBottomUp(const std::uint8_t* frame, int cw, int ch, std::int8_t* dst);

extern const CodecVariant kVariant;
LRESULT CodecHandleMessage(DWORD_PTR dwDriverId, HDRVR hDriver, UINT uMsg, LPARAM lParam1,
                           LPARAM lParam2);
extern const CodecHandler CodecHandlerList[];
LRESULT DriverProc(DWORD_PTR dwDriverId, HDRVR hDriver, UINT uMsg, LPARAM lParam1, LPARAM lParam2);

}  // namespace qx::codec::qxv0
