// One camera as the GStreamer element and the PipeWire node see it: opened by a device string,
// its offered formats, a stream whose frames are waited for with a wait that another thread can
// break, and the picture controls by name. A thin layer over the capture library's C header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qx::media {

struct OpenOptions {
  // "sim" (the simulated camera), "usb" (the first USB camera), "usb:VID:PID" (hex ids) or
  // "usb:BUS:ADDR" (decimal).
  std::string device = "sim";
  std::string scene;   // simulated camera: a built-in scene name ("" = the default)
  std::string y4m;     // simulated camera: a y4m file for the scene
  std::string faults;  // simulated camera: fault list, as `qxcam capture --sim-faults`
};

enum class PixelFormat { kI420, kRgb24 };

struct Format {
  PixelFormat pixels = PixelFormat::kI420;
  int width = 0, height = 0;
  int fpsNum = 30, fpsDen = 1;
  size_t bytes = 0;       // one frame as the camera delivers it
  size_t rowBytes = 0;    // one row (of the Y plane), as the camera delivers it
  bool bottomUp = false;  // the first row in memory is the picture's bottom row
};

struct ControlInfo {
  std::string name;  // the camera's own name: "Brightness", "WhiteBalance", ...
  int32_t min = 0, max = 0, step = 1, def = 0, value = 0;
};

// A frame handed out by NextFrame, valid until ReleaseFrame, the next NextFrame, Stop or close.
struct Frame {
  const uint8_t* data = nullptr;
  size_t bytes = 0;
  int64_t monotonicNs = 0;     // when the driver completed it (CLOCK_MONOTONIC)
  int64_t presentationNs = 0;  // the driver's presentation time (stream time)
  uint64_t sequence = 0;       // frame number on this stream; may skip, never repeats
  uint64_t dropped = 0;        // the driver's count of frames dropped since the stream started
};

enum class WaitResult { kFrame, kInterrupted, kGone, kError };

class Camera {
 public:
  virtual ~Camera() = default;
  static std::unique_ptr<Camera> Open(const OpenOptions& options, std::string* why);

  // A name for messages: "sim", "usb:1:7".
  virtual const std::string& Name() const = 0;
  virtual const std::vector<Format>& Formats() const = 0;

  // Starts a stream in one of Formats(); its frames are waited for with NextFrame.
  virtual bool Start(const Format& format, std::string* why) = 0;
  virtual void Stop() = 0;
  // Blocks until a frame is there, Interrupt is called, the camera is gone or fails. The frame
  // before is given back to the camera first.
  virtual WaitResult NextFrame(Frame* frame, std::string* why) = 0;
  // Gives the frame NextFrame handed out back to the camera now (its buffer goes back into the
  // driver's queue).
  virtual void ReleaseFrame() = 0;
  // Makes the current and every later NextFrame return kInterrupted until Resume.
  virtual void Interrupt() = 0;
  virtual void Resume() = 0;

  virtual std::vector<ControlInfo> Controls() = 0;
  virtual bool GetControl(const std::string& name, int32_t* value, std::string* why) = 0;
  virtual bool SetControl(const std::string& name, int32_t value, std::string* why) = 0;
};

// The cameras there are now, as device strings with a name for people (not opened).
struct Listed {
  std::string device;       // "sim", "usb:1:7"
  std::string displayName;  // "qxcam simulated camera", "qxcam USB camera (bus 001 address 007)"
  bool usb = false;
};
bool ListCameras(std::vector<Listed>* cameras, std::string* why);

}  // namespace qx::media
