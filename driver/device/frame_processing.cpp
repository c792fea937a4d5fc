#include "driver/device/frame_processing.h"

#include <algorithm>
#include <cstring>

#include "driver/device/float_window.h"
#include "platform/kernel/ex.h"

CamDriverValues CamDriver = {};
CamFrameHooks CamFrameSteps = {};

namespace {

// "QXV1".."QXV7": the digit is the FourCC's last (most significant) byte.
bool IsQxvStoredFormat(uint32_t fourcc) {
  const uint32_t digit = fourcc >> 24;
  return (fourcc & 0xFFFFFF) == (CAM_FOURCC_QXV0 & 0xFFFFFF) && digit >= '1' && digit <= '7';
}

// Buffers of the device layer, from non-paged pool (the packet walk never touches them, but
// frame processing may run while the system pages). Each allocation replaces the previous
// buffer of its role.
template <typename T>
T* AllocateBuffer(size_t bytes) {
  return static_cast<T*>(ExAllocatePoolWithTag(NonPagedPool, bytes, CAM_POOL_TAG));
}
void FreeBuffer(void* p) {
  if (p != nullptr) ExFreePoolWithTag(p, CAM_POOL_TAG);
}

bool IsRgbOutput(uint32_t compression) {
  return compression == 0 || compression == 2;
}

}  // namespace

NTSTATUS DevConfigureFrameProcessing(CamDeviceData* d, const CamVideoFormat* f, uint32_t packetSize,
                                     uint32_t* rawFrameSize) {
  *rawFrameSize = 0;
  CamStreamGeometry g{};
  if (CamComputeStreamGeometry(f->biWidth, f->biHeight, f->biPlanes, f->biBitCount,
                               f->biCompression, f->biSizeImage, &g) != CAM_GEOMETRY_OK)
    return STATUS_INVALID_PARAMETER;

  d->OutputWidth = g.OutputWidth;
  d->OutputHeight = g.OutputHeight;
  d->OutputImageSize = g.OutputImageSize;
  d->OutputYOffset = g.OutputYOffset;
  d->OutputUOffset = g.OutputUOffset;
  d->OutputVOffset = g.OutputVOffset;
  d->UpscaleOutput = g.UpscaleOutput;
  FrameDecodeState* s = &d->FrameDecodeState;
  CamSetDecodeGeometry(s, &g);  // also QuantWord all ones, TablesStale 1, parameters 0
  s->PacketSize = packetSize;
  const uint32_t frameSize = s->FrameSize;
  if (packetSize != 0) *rawFrameSize = packetSize * (frameSize / packetSize + 1);

  CamStoreFrameValid(d, 1);
  CamStoreExpectedSequence(d, 0);
  CamSelectDecoders(s, d->HasMmx, d->VideoSetting);

  // Code table and coefficient buffer. The coefficient buffer must hold FrameSize values even
  // when no packet size is known yet (S = 0 gives no raw frame size).
  FreeBuffer(d->CodeTable);
  FreeBuffer(d->CoefficientBuffer);
  s->CodeLookup = nullptr;
  s->Coefficients = nullptr;
  d->CoefficientBufferSize = 0;
  d->CodeTable = AllocateBuffer<CodeTableEntry>(CAM_CODE_LOOKUP_BYTES);
  const uint32_t coefficientBytes = std::max(*rawFrameSize, frameSize) + 8;
  d->CoefficientBuffer = AllocateBuffer<uint8_t>(coefficientBytes);
  NTSTATUS status = STATUS_SUCCESS;
  if (d->CodeTable == nullptr || d->CoefficientBuffer == nullptr) {
    status = STATUS_NO_MEMORY;
  } else {
    d->CoefficientBufferSize = coefficientBytes;
    if (!CamAttachDecodeBuffers(s, d->CodeTable, CAM_CODE_LOOKUP_BYTES, d->CoefficientBuffer,
                                coefficientBytes))
      status = STATUS_NO_MEMORY;
  }

  // Conversion buffer: 4.5 x W x H for every RGB output, 352 x 288 x 3/2 for upscaled planar
  // outputs; otherwise the buffer of an earlier stream stays.
  uint32_t conversionBytes = 0;
  if (IsRgbOutput(s->OutputCompression))
    conversionBytes = g.OutputWidth * g.OutputHeight * 36 / 8;
  else if (d->UpscaleOutput)
    conversionBytes = CAM_UPSCALE_BUFFER_BYTES;
  if (conversionBytes != 0) {
    FreeBuffer(d->ConversionBuffer);
    d->ConversionBuffer = AllocateBuffer<uint8_t>(conversionBytes);
    d->ConversionBufferSize = d->ConversionBuffer ? conversionBytes : 0;
    if (d->ConversionBuffer == nullptr) status = STATUS_NO_MEMORY;
  }
  return status;
}

void DevReleaseFrameBuffers(CamDeviceData* d) {
  FreeBuffer(d->CodeTable);
  FreeBuffer(d->CoefficientBuffer);
  FreeBuffer(d->ConversionBuffer);
  d->CodeTable = nullptr;
  d->CoefficientBuffer = nullptr;
  d->ConversionBuffer = nullptr;
  d->CoefficientBufferSize = 0;
  d->ConversionBufferSize = 0;
  d->FrameDecodeState.CodeLookup = nullptr;
  d->FrameDecodeState.Coefficients = nullptr;
}

namespace {

// Driver-wide values are shared by every camera's frame processing and changed by property
// requests, without a lock: single relaxed loads and stores.
uint32_t Load(uint32_t& v) {
  return std::atomic_ref<uint32_t>(v).load(std::memory_order_relaxed);
}
void Store(uint32_t& v, uint32_t x) {
  std::atomic_ref<uint32_t>(v).store(x, std::memory_order_relaxed);
}

}  // namespace

void CamPaceFrame(CamDeviceData* d) {
  CamDriverValues& v = CamDriver;
  const uint32_t ae = Load(v.AeFrameCounter);
  if (ae < Load(v.ExposureInterval)) {
    Store(v.AeFrameCounter, ae + 1);
  } else {
    Store(v.AeFrameCounter, 0);
    if (Load(v.EXPOSURE) == 0 && Load(v.AEiSetting) != 0 && CamFrameSteps.ExposureStep)
      CamFrameSteps.ExposureStep(d, CamGetAeMethod() >= 2);
  }
  const uint32_t awb = Load(v.AwbFrameCounter);
  if (awb < Load(v.WhiteBalanceInterval)) {
    Store(v.AwbFrameCounter, awb + 1);
  } else {
    Store(v.AwbFrameCounter, 0);
    if (Load(v.WHITEBALANCE) == 0 && Load(v.AutoWhiteBalanceSetting) == 1 &&
        CamFrameSteps.WhiteBalanceStep)
      CamFrameSteps.WhiteBalanceStep(d);
  }
}

namespace {

struct FrameContext {
  CamDeviceData* d;
  FrameDecodeState* s;
  uint8_t* out;
  uint32_t outLength;
  const uint8_t* raw;
  size_t rawBytes;
  uint32_t packets;

  uint32_t Decode(uint8_t* picture, uint32_t pictureSize, uint32_t result) const {
    return CamDecodeCompressedFrame(s, picture, pictureSize, result, raw, packets, rawBytes);
  }
  // An uncompressed frame whose packets ran out before its last sample (a frame cut short, or
  // a lone start packet the camera never wrote) is rejected rather than delivered in part.
  uint32_t Copy(uint8_t* picture, uint32_t pictureSize, uint32_t result,
                uint32_t toUnsigned) const {
    const uint32_t taken =
        CamCopyRawFrame(s, picture, pictureSize, result, raw, packets, rawBytes, toUnsigned);
    return taken < s->FrameSize ? 0 : taken;
  }
  // Decodes or copies into the conversion buffer, then upscales into the output; 0 on failure.
  uint32_t ThroughUpscale(bool compressed) const {
    uint8_t* conv = d->ConversionBuffer;
    const uint32_t convSize = d->ConversionBufferSize;
    if (conv == nullptr) return 0;
    const uint32_t got = compressed ? Decode(conv, convSize, s->DecodedBytes)
                                    : Copy(conv, convSize, s->DecodedBytes, 1);
    if (got == 0) return 0;
    return CamUpscaleFrame(s, out, outLength, outLength, conv, convSize);
  }
};

uint32_t ProcessPlanar(const FrameContext& c, bool compressed) {
  CamDeviceData* d = c.d;
  const uint32_t w = d->OutputWidth, h = d->OutputHeight;
  CamFloatWindow vectorUnits;
  uint32_t length;
  if (d->UpscaleOutput)
    length = c.ThroughUpscale(compressed);
  else if (compressed)
    length = c.Decode(c.out, c.outLength, c.outLength);
  else
    length = c.Copy(c.out, c.outLength, c.outLength, 1);
  CamApplyLumaCurve(c.out, c.outLength, w, h);
  vectorUnits.Close();
  if (length == 0) return 0;
  if (CamLoadSnapshotCount() != 0 && CamFrameSteps.DumpSnapshot)
    CamFrameSteps.DumpSnapshot(d, c.out, std::min(c.outLength, (w * h / 2) * 3));
  CamPaceFrame(d);
  return length;
}

uint32_t ProcessRgb(const FrameContext& c, bool compressed) {
  CamDeviceData* d = c.d;
  FrameDecodeState* s = c.s;
  const uint32_t w = d->OutputWidth, h = d->OutputHeight;
  const bool rgb16 = s->OutputCompression == 2 || s->OutputBitCount == 16;
  uint32_t length = 0;
  // An uncompressed frame is copied, then converted, whatever the entry's biCompression.
  CamFloatWindow vectorUnits;
  uint32_t got;
  if (d->UpscaleOutput)
    got = c.ThroughUpscale(compressed);
  else if (compressed)
    got = c.Decode(c.out, c.outLength, c.outLength);
  else
    got = c.Copy(c.out, c.outLength, c.outLength, 1);
  if (got != 0 && d->ConversionBuffer != nullptr) {
    const uint32_t pictureBytes = w * h * 3 / 2;
    length = rgb16 ? CamConvertToRgb16(s, c.out, c.outLength, d->ConversionBuffer,
                                       d->ConversionBufferSize, w, h, pictureBytes, d->HasMmx)
                   : CamConvertToRgb24(s, c.out, c.outLength, d->ConversionBuffer,
                                       d->ConversionBufferSize, w, h, pictureBytes, d->HasMmx);
  }
  vectorUnits.Close();
  CamPaceFrame(d);  // also for a rejected frame
  return length;
}

uint32_t ProcessQxv0(const FrameContext& c) {
  // Never upscaled: a 176 x 144 or 352 x 288 frame holds the decode-size picture first.
  CamFloatWindow vectorUnits;
  const uint32_t length = c.Copy(c.out, c.outLength, c.outLength, 0);
  CamRemapRawLuma(c.out, c.outLength, c.s->DecodeWidth, c.s->DecodeHeight);
  vectorUnits.Close();
  if (length == 0) return 0;
  CamPaceFrame(c.d);
  return length;
}

uint32_t ProcessQxvStored(const FrameContext& c) {
  // The packer stores the pending snapshot count and takes one off it. The count is shared
  // with the packet walk, so the packer works on a copy and the change is applied atomically.
  std::atomic_ref<uint8_t> shared(CamDriver.SnapshotCount);
  const uint8_t before = shared.load(std::memory_order_relaxed);
  uint8_t count = before;
  const CamQxvHeaderValues header{CamGetContrast(), c.d->VideoSetting, CamGetAeMethod(), &count};
  CamFloatWindow vectorUnits;
  const uint32_t length =
      CamPackQxvFrame(c.s, c.out, c.outLength, c.raw, c.packets, c.rawBytes, &header);
  vectorUnits.Close();
  if (count != before) shared.fetch_sub(uint8_t(before - count), std::memory_order_relaxed);
  CamPaceFrame(c.d);
  return length;
}

}  // namespace

uint32_t DevProcessFrame(CamDeviceData* d, uint8_t* frameBuffer, uint32_t frameBufferLength,
                         const uint8_t* rawBuffer, uint32_t rawBufferSize, uint32_t packetCount,
                         CamFrameOutcome* outcome) {
  CamFrameOutcome local;
  CamFrameOutcome& result = outcome ? *outcome : local;
  if (CamLoadFrameValid(d) == 0) {
    result = CamFrameOutcome::NotValid;
    return 0;
  }
  FrameDecodeState* s = &d->FrameDecodeState;
  // A cancelled read (null buffers), a frame without packets, or one too short for its header.
  if (frameBuffer == nullptr || rawBuffer == nullptr || packetCount == 0 ||
      rawBufferSize < CAM_PACKET_HEADER_BYTES || s->PacketSize < CAM_PACKET_HEADER_BYTES) {
    result = CamFrameOutcome::NoPackets;
    return 0;
  }

  const QuantWord word = CamFormQuantWord(rawBuffer);
  if (word != s->QuantWord) {
    s->QuantWord = word;
    s->TablesStale = 1;
  }
  // Taken and cleared in one step, so a press the packet walk reports meanwhile is not lost.
  if (std::atomic_ref<uint32_t>(d->ButtonPressed).exchange(0, std::memory_order_acq_rel) != 0) {
    if (CamFrameSteps.SignalSnapshotEvent) CamFrameSteps.SignalSnapshotEvent(d);
  }
  const bool compressed = (word & 1) != 0;
  const FrameContext c{d, s, frameBuffer, frameBufferLength, rawBuffer, rawBufferSize, packetCount};

  const uint32_t fmt = s->OutputCompression;
  uint32_t length;
  if (fmt == CAM_FOURCC_I420 || fmt == CAM_FOURCC_IYUV) {
    length = ProcessPlanar(c, compressed);
  } else if (IsRgbOutput(fmt)) {
    length = ProcessRgb(c, compressed);
  } else if (fmt == CAM_FOURCC_QXV0) {
    length = ProcessQxv0(c);
  } else if (IsQxvStoredFormat(fmt)) {
    length = ProcessQxvStored(c);
  } else {
    CamPaceFrame(d);
    result = CamFrameOutcome::UnlistedFormat;
    return 0;
  }
  result = length ? CamFrameOutcome::Delivered : CamFrameOutcome::Rejected;
  return length;
}

NTSTATUS CAMAPI DevFinishFrame(PDEVICE_OBJECT busDevice, PVOID deviceData, PVOID frameContext,
                               PVOID frameBuffer, ULONG frameBufferLength, PVOID rawBuffer,
                               ULONG rawBufferSize, ULONG packetCount, PULONG bytesReturned,
                               ULONG bytesReceived, ULONG streamNumber) {
  // The framework's cancel path calls with null buffers and zero lengths: no output.
  if (deviceData == nullptr || frameBuffer == nullptr || rawBuffer == nullptr) {
    if (bytesReturned) *bytesReturned = 0;
    return STATUS_SUCCESS;
  }
  const uint32_t length = DevProcessFrame(
      static_cast<CamDeviceData*>(deviceData), static_cast<uint8_t*>(frameBuffer),
      frameBufferLength, static_cast<const uint8_t*>(rawBuffer), rawBufferSize, packetCount);
  if (bytesReturned) *bytesReturned = length;
  return STATUS_SUCCESS;
}
