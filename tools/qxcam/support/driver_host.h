// Hosting the camera driver in the qxcam process, the way the system would: a kernel runtime
// (with the settings store and the system-root directory), a virtual USB bus with the
// simulated camera on it, the bus device object, the driver's entry point, and the adapter
// created through the stream-class client (qx::stream::Device). Commands then open the video
// pin, read frames and get and set the device's properties through the client API only.
//
// The host also keeps what a USB analyser would see (every control request the camera
// received, with its data, as JSON lines) and counts the pipe and port resets made once
// streaming began (the recovery path's resets).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/stream/client.h"

namespace qx::sim {
class SimCamera;
}

namespace qxtool {

// True when this qxcam was built with the driver (the qxcam710 library).
bool HaveDriver();

struct HostOptions {
  std::string registryDir;    // empty: the default store
  std::string systemRootDir;  // empty: the default system root
  bool registryCreatesKeys = true;
  double clockScale = 1.0;
  std::string scene = "test", y4m, faults;  // the simulated camera (sim/setup.h)
  std::FILE* usbLog = nullptr;              // JSON lines of the control requests, or null
  bool debugPrint = false;
  // A camera on USB through libusb instead of the simulated one (VID:PID, BUS:ADDR, or empty
  // for the first with the camera's ids); a kernel driver holding it is detached when asked.
  bool usb = false;
  std::string usbDevice;
  bool usbDetach = false;
  // The entry point to load; null: the camera driver's DriverEntry (tests load others).
  PDRIVER_INITIALIZE driverEntry = nullptr;
  // A 32-bit x86 driver image (qxcam710.sys) to load and run instead of the linked driver; only
  // the 32-bit x86 build can load one.
  std::string driverImage;
};

// True when this qxcam can load a driver image (HostOptions::driverImage).
bool CanLoadDriverImage();

// One offered format of the video pin, as the driver publishes it.
struct OfferedFormat {
  uint32_t index = 0;
  std::string name;  // RGB24, RGB565, I420, IYUV, QXV0..QXV7, or the FourCC
  uint32_t width = 0, height = 0;
  uint32_t bitCount = 0, imageSize = 0, bitRate = 0;
  const KS_DATARANGE_VIDEO* range = nullptr;  // the driver's own range
};

struct HostCounters {
  uint64_t controlRequests = 0;
  uint64_t isoSubmitted = 0;
  uint64_t pipeResets = 0;  // after streaming began
  uint64_t portResets = 0;  // after streaming began
};

class DriverHost {
 public:
  // Starts everything up to a created adapter. Null with a one-line reason on failure.
  static std::unique_ptr<DriverHost> Start(const HostOptions& options, std::string* why);
  ~DriverHost();  // closes what is open and takes the machine down in order
  DriverHost(const DriverHost&) = delete;
  DriverHost& operator=(const DriverHost&) = delete;

  qx::stream::Device& Device();
  qx::sim::SimCamera& Camera();

  // The video pin's offered formats (stream 0), in the driver's order.
  const std::vector<OfferedFormat>& Formats() const { return formats_; }
  // Intersects the range and opens stream 0 with the resulting format.
  NTSTATUS OpenPin(const OfferedFormat& format, std::unique_ptr<qx::stream::Pin>* pin,
                   std::string* why);

  // The camera is still on its port (false once it was unplugged).
  bool CameraConnected();
  HostCounters Counters() const;
  // Lines of the usb log that could not be written.
  uint64_t UsbLogErrors() const;

  // Takes the machine down now (idempotent); returns the teardown's findings ("" when clean).
  std::string Shutdown();

  struct Impl;

 private:
  DriverHost();
  std::unique_ptr<Impl> impl_;
  std::vector<OfferedFormat> formats_;
};

// "I420 320x240" for messages.
std::string FormatLabel(const OfferedFormat& f);

// Status code and name, e.g. "0xC000000D (STATUS_INVALID_PARAMETER)".
std::string StatusText(NTSTATUS status);

}  // namespace qxtool
