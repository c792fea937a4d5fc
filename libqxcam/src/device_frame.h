// Runs raw camera frames through the driver's frame processing, the way the device does at the
// end of every frame, for the frame and demo commands.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "driver/device/frame_processing.h"
#include "platform/kernel/runtime.h"

namespace qxcam {

// The catalogue's output sizes: 160x120, 176x144, 320x240, 352x288, 640x480.
bool IsOutputSize(uint32_t width, uint32_t height);

// The catalogue entry of a format name (I420, IYUV, RGB24, RGB565, QXV0..QXV7) at a size.
// False for an unknown name.
bool LookupOutputFormat(const std::string& name, uint32_t width, uint32_t height,
                        CamVideoFormat& format);

// Settings of the driver for the frame processing.
struct DeviceSettings {
  bool mirror = false;     // VideoSetting bit 0 clear
  uint32_t contrast = 64;  // c
  uint32_t aeMethod = 2;   // AEMETHOD
  uint8_t snapshotCount = 0;
  uint32_t bufferLength = 0;  // frameBufferLength; 0: biSizeImage
};

struct ProcessedFrame {
  std::span<const uint8_t> bytes;  // bytesReturned bytes of the output buffer
  CamFrameOutcome outcome = CamFrameOutcome::Rejected;
  std::string reason;  // why the frame is empty (empty for a delivered frame)
};

// One configured camera device (its record and buffers). Not thread-safe; the driver-wide
// settings are process-wide.
class FrameDevice {
 public:
  FrameDevice();
  ~FrameDevice();
  FrameDevice(const FrameDevice&) = delete;
  FrameDevice& operator=(const FrameDevice&) = delete;

  // Configures a stream of the given format and packet size. False with a message on failure.
  bool Configure(const CamVideoFormat& format, uint32_t packetSize, const DeviceSettings& settings,
                 std::string& error);
  // Processes one raw frame (whole packets). The result refers to the device's output buffer,
  // valid until the next call.
  ProcessedFrame Process(std::span<const uint8_t> raw);

  uint32_t RawFrameSize() const { return rawFrameSize_; }
  const CamDeviceData& Data() const { return *data_; }

 private:
  std::string Diagnose(std::span<const uint8_t> raw, CamFrameOutcome outcome) const;

  // The frame buffers come from the kernel pool: when the caller runs no kernel runtime, the
  // frame devices of the process share one of their own, which goes with the last of them
  // (declared first, so it outlives the buffers).
  std::shared_ptr<qx::kernel::Runtime> runtime_;
  std::unique_ptr<CamDeviceData> data_;
  std::vector<uint8_t> output_;
  uint32_t packetSize_ = 0;
  uint32_t rawFrameSize_ = 0;
  CamVideoFormat format_{};
};

}  // namespace qxcam
