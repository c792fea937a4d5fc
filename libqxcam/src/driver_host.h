// Hosting the camera driver in the process, the way the system would: a kernel runtime (with
// the settings store and the system-root directory) and the driver loaded once (the machine,
// shared by every camera open at the same time), and per camera a virtual USB bus with the
// simulated camera on it (or the libusb backend on a real one), the bus device object and the
// adapter created through the stream-class client (qx::stream::Device). Callers then open the
// video pin, read frames and get and set the device's properties through the client API only.
//
// The host also hands on what a USB analyser would see (every control request the camera
// received, with its data) and counts the pipe and port resets made once streaming began (the
// recovery path's resets).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/kernel/runtime.h"
#include "platform/stream/client.h"
#include "platform/usb/device_model.h"

namespace qx::sim {
class SimCamera;
}

namespace qxcam {

// True when this build has the driver (the qxcam710 library).
bool HaveDriver();

struct HostOptions {
  std::string registryDir;    // empty: the default store
  std::string systemRootDir;  // empty: the default system root
  bool registryCreatesKeys = true;
  double clockScale = 1.0;
  std::string scene = "test", y4m, faults;  // the simulated camera (sim/setup.h)
  // Every control request the camera received (called on the bus thread, one at a time): the
  // setup packet, the bytes moved, and null or why it failed ("stall", "never answered",
  // "no answer").
  std::function<void(const qx::usb::SetupPacket&, std::span<const uint8_t>, const char*)>
      controlLog;
  bool debugPrint = false;
  // A camera on USB through libusb instead of the simulated one (VID:PID, BUS:ADDR, or empty
  // for the first with the camera's ids); a kernel driver holding it is detached when asked.
  bool usb = false;
  std::string usbDevice;
  bool usbDetach = false;
  // The entry point to load; null: the camera driver's DriverEntry (tests load others).
  NTSTATUS (*driverEntry)(PDRIVER_OBJECT, PUNICODE_STRING) = nullptr;
  // What a fatal platform error does in the machine (the library throws and reports it).
  qx::kernel::FatalMode fatalMode = qx::kernel::FatalMode::kAbort;
};

// Why Start failed, for callers that map it to their own codes.
enum class StartFailure {
  kNone,
  kUsage,         // a bad option (scene, faults, selector)
  kInput,         // the y4m file was rejected
  kBusy,          // the machine runs with other settings, or the device is held
  kNoDevice,      // no such USB camera
  kAccess,        // no permission for the USB camera
  kNotSupported,  // a USB camera asked of a build without libusb
  kIo,            // anything else
};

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
  // Starts everything up to a created adapter (the machine when no other camera runs). Null with
  // a one-line reason on failure (and its kind, when asked).
  static std::unique_ptr<DriverHost> Start(const HostOptions& options, std::string* why,
                                           StartFailure* failure = nullptr);
  ~DriverHost();  // closes what is open and takes the machine down in order
  DriverHost(const DriverHost&) = delete;
  DriverHost& operator=(const DriverHost&) = delete;

  qx::stream::Device& Device();
  qx::sim::SimCamera& Camera();
  bool Usb() const;

  // The video pin's offered formats (stream 0), in the driver's order.
  const std::vector<OfferedFormat>& Formats() const { return formats_; }
  // Intersects the range and opens stream 0 with the resulting format (its bytes go to
  // *opened when asked).
  NTSTATUS OpenPin(const OfferedFormat& format, std::unique_ptr<qx::stream::Pin>* pin,
                   std::string* why, std::vector<uint8_t>* opened = nullptr);

  // The camera is still on its port (false once it was unplugged).
  bool CameraConnected();
  HostCounters Counters() const;
  // Takes this camera down now, and the machine with it when it was the last (idempotent);
  // returns the machine's teardown findings ("" when clean or still in use).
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

}  // namespace qxcam
