// Frame processing: turns one raw camera frame (whole S-byte packets, the start packet first)
// into the stream's output format in the client's buffer, and the stream configuration that
// makes its buffers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/device/device_data.h"

// The bitmap header fields of the format a stream was opened with.
struct CamVideoFormat {
  int32_t biWidth;
  int32_t biHeight;
  uint16_t biPlanes;
  uint16_t biBitCount;
  uint32_t biCompression;  // 0 or 2 (RGB), or a FourCC
  uint32_t biSizeImage;
};

// Configures the frame processing of a stream: geometry from the format, the decode state
// (QuantWord all ones, TablesStale 1), FrameValid 1, ExpectedSequence 0, the decoder selection
// from HasMmx and bit 0 of VideoSetting, and the buffers (code table, coefficient buffer, and
// the conversion buffer for RGB and upscaled outputs; each replaces the previous one of its
// role). packetSize is S of the selected alternate setting; rawFrameSize receives
// S x (FrameSize / S + 1), or 0 when S is 0. Returns STATUS_INVALID_PARAMETER for a size the
// decoder cannot handle and STATUS_NO_MEMORY when a buffer cannot be made.
NTSTATUS DevConfigureFrameProcessing(CamDeviceData* deviceData, const CamVideoFormat* format,
                                     uint32_t packetSize, uint32_t* rawFrameSize);

// Frees the buffers the configuration made (at teardown).
void DevReleaseFrameBuffers(CamDeviceData* deviceData);

// Why a frame came out the way it did (for tools and tests; the driver only uses the length).
enum class CamFrameOutcome : uint8_t {
  Delivered,       // a non-empty frame
  NotValid,        // FrameValid was 0 (a sequence gap in the packet walk)
  NoPackets,       // no packet, no buffer, or packets too short for the header
  Rejected,        // the decoder, copier, packer or conversion refused the frame
  UnlistedFormat,  // an output format frame processing does not produce
};

// Processes one frame and returns its output length (0: an empty frame). rawBufferSize is the
// size of the memory at rawBuffer; nothing outside it or outside frameBuffer[0,
// frameBufferLength) is read or written. Allocates nothing.
uint32_t DevProcessFrame(CamDeviceData* deviceData, uint8_t* frameBuffer,
                         uint32_t frameBufferLength, const uint8_t* rawBuffer,
                         uint32_t rawBufferSize, uint32_t packetCount,
                         CamFrameOutcome* outcome = nullptr);

// The frame-completion callback: DevProcessFrame with the framework's arguments; the outcome is
// the length left in bytesReturned. Always STATUS_SUCCESS.
NTSTATUS CAMAPI DevFinishFrame(PDEVICE_OBJECT busDevice, PVOID deviceData, PVOID frameContext,
                               PVOID frameBuffer, ULONG frameBufferLength, PVOID rawBuffer,
                               ULONG rawBufferSize, ULONG packetCount, PULONG bytesReturned,
                               ULONG bytesReceived, ULONG streamNumber);

// The per-frame steps of other parts of the device layer that frame processing calls: the
// snapshot event and dump, and the exposure and white-balance steps. Null entries are skipped.
struct CamFrameHooks {
  void (*SignalSnapshotEvent)(CamDeviceData* deviceData);
  NTSTATUS (*DumpSnapshot)(CamDeviceData* deviceData, const uint8_t* buffer, uint32_t length);
  // aboveOne: the step's form for AEMETHOD greater than 1 (AEMETHOD >= 2), else the form for
  // AEMETHOD 0 and 1.
  void (*ExposureStep)(CamDeviceData* deviceData, bool aboveOne);
  void (*WhiteBalanceStep)(CamDeviceData* deviceData);
};
extern CamFrameHooks CamFrameSteps;

// The pacing of the exposure and white-balance steps, run once per paced frame.
void CamPaceFrame(CamDeviceData* deviceData);
