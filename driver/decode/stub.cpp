// Temporary definitions so that users of the header link while the decoder is written.
#include "driver/decode/frame_decode.h"

// No code is the start of another, and none begins with 00, so a reader can settle on a row from
// the leading bits alone. For example 1101 is row {255, 0xD, 4}, which gives -1, and 111101 is row
// {253, 0x3D, 6}, which gives -3. A changed code must keep both properties and its length must
// count its leading zeros.
const CamCodeRow CAM_CODE_TABLE[CAM_CODE_TABLE_ROWS] = {
    {19, 0x4, 4},   {20, 0x5, 4},   {21, 0x6, 4}, {22, 0x7, 4},  {1, 0xC, 4},
    {2, 0x38, 6},   {3, 0x39, 6},   {4, 0x3A, 6}, {255, 0xD, 4}, {254, 0x3C, 6},
    {253, 0x3D, 6}, {252, 0x3E, 6}, {33, 0x2, 2}, {34, 0x3F, 6}, {35, 0x3B, 6},
};
CamGeometryStatus CamComputeStreamGeometry(int32_t, int32_t, uint16_t, uint16_t, uint32_t, uint32_t,
                                           CamStreamGeometry*) {
  // Reports a bad size for every input and leaves the output structure unwritten;
  // DevReserveBandwidth turns this into STATUS_INVALID_PARAMETER before it touches the device.
  return CAM_GEOMETRY_BAD_SIZE;
}
void CamSetDecodeGeometry(FrameDecodeState*, const CamStreamGeometry*) {}
CamDecodeBufferSizes CamGetDecodeBufferSizes(const CamStreamGeometry*) {
  return {};
}
bool CamAttachDecodeBuffers(FrameDecodeState*, CodeTableEntry*, uint32_t, void*, uint32_t) {
  // Neither buffer is stored, so the caller still owns both after the call.
  return false;
}
void CamSelectDecoders(FrameDecodeState*, uint32_t, uint32_t) {}
QuantWord CamFormQuantWord(const uint8_t*) {
  return 0;
}
uint32_t CamCpuHasMmx() {
  // DevInitialize stores this result in HasMmx.
  return 0;
}
void CamBuildCodeTable(FrameDecodeState*) {}
void CamBuildDequantTables(FrameDecodeState*) {}
// driver/decode/unpack.cpp defines a function with this same signature, so a program can link only
// one of the two.
bool CamUnpackCoefficients(FrameDecodeState*, const uint8_t*, uint32_t, size_t) {
  return false;
}
bool CamReconstructFrame(FrameDecodeState*, uint8_t*, uint32_t, bool) {
  return false;
}
void CamSynthesizeRow(uint32_t, const int32_t*, uint8_t*, uint32_t, int32_t*, int32_t*) {}
uint32_t CamDecodeCompressedFrame(FrameDecodeState*, uint8_t*, uint32_t, uint32_t, const uint8_t*,
                                  uint32_t, size_t) {
  // Returns 0 with neither the output nor the packets touched; the scalar, MMX and mirrored forms
  // below do the same.
  return 0;
}
uint32_t CamDecodeCompressedFrameScalar(FrameDecodeState*, uint8_t*, uint32_t, uint32_t,
                                        const uint8_t*, uint32_t, size_t) {
  return 0;
}
uint32_t CamDecodeCompressedFrameScalarMirrored(FrameDecodeState*, uint8_t*, uint32_t, uint32_t,
                                                const uint8_t*, uint32_t, size_t) {
  return 0;
}
uint32_t CamDecodeCompressedFrameMmx(FrameDecodeState*, uint8_t*, uint32_t, uint32_t,
                                     const uint8_t*, uint32_t, size_t) {
  return 0;
}
uint32_t CamDecodeCompressedFrameMmxMirrored(FrameDecodeState*, uint8_t*, uint32_t, uint32_t,
                                             const uint8_t*, uint32_t, size_t) {
  return 0;
}
uint32_t CamCopyRawFrame(FrameDecodeState*, uint8_t*, uint32_t, uint32_t, const uint8_t*, uint32_t,
                         size_t, uint32_t) {
  return 0;
}
uint32_t CamCopyRawFrameNormal(FrameDecodeState*, uint8_t*, uint32_t, uint32_t, const uint8_t*,
                               uint32_t, size_t, uint32_t) {
  return 0;
}
uint32_t CamCopyRawFrameMirrored(FrameDecodeState*, uint8_t*, uint32_t, uint32_t, const uint8_t*,
                                 uint32_t, size_t, uint32_t) {
  return 0;
}
uint32_t CamPackQxvFrame(const FrameDecodeState*, uint8_t*, uint32_t, const uint8_t*, uint32_t,
                         size_t, const CamQxvHeaderValues*) {
  return 0;
}
void CamBuildLumaCurve(uint32_t) {}
uint32_t CamGetContrast() {
  // 64 is the neutral setting of CamLumaCurveValue: (127 x 0 + 64 x i) >> 6 = i, which agrees with
  // the curve CamGetLumaCurve returns.
  return 64;
}
void CamSetAeMethod(uint32_t) {}
uint32_t CamGetAeMethod() {
  return 0;
}
void CamGetLumaCurve(uint8_t curve[256]) {
  // The identity curve: an entry equals its index, so 200 maps to 200. The loop counter is an int
  // because a uint8_t could never reach 256 and the loop would not end.
  for (int i = 0; i < 256; ++i) curve[i] = uint8_t(i);
}
void CamApplyLumaCurve(uint8_t*, uint32_t, uint32_t, uint32_t) {}
void CamRemapRawLuma(uint8_t*, uint32_t, uint32_t, uint32_t) {}
uint32_t CamUpscaleFrame(const FrameDecodeState*, uint8_t*, uint32_t, uint32_t, const uint8_t*,
                         uint32_t) {
  return 0;
}
uint32_t CamConvertToRgb24(const FrameDecodeState*, uint8_t*, uint32_t, uint8_t*, uint32_t,
                           uint32_t, uint32_t, uint32_t, uint32_t) {
  return 0;
}
uint32_t CamConvertToRgb16(const FrameDecodeState*, uint8_t*, uint32_t, uint8_t*, uint32_t,
                           uint32_t, uint32_t, uint32_t, uint32_t) {
  return 0;
}
void CamConvertRowPairMmx(const uint8_t*, const uint8_t*, const uint8_t*, const uint8_t*, uint8_t*,
                          uint8_t*, uint32_t, uint32_t) {}
