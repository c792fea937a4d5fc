// The camera over the capture library: one library context per open camera, frames polled in
// short waits so that Interrupt takes effect within one of them without stopping the stream.
#include "media/camera/camera.h"

#include <atomic>
#include <cstdio>

#include "qxcam/qxcam.h"

namespace qx::media {
namespace {

// A wait for a frame is cut into slices this long; Interrupt is seen between two.
constexpr int kWaitSliceMs = 10;
// Frames queued to the driver: enough that a consumer that is late by a few frames loses none.
constexpr uint32_t kDriverBuffers = 8;

// Prefers the library's detail text for the last failure and falls back to the fixed text of the
// code. The detail is fetched without naming a call, so ask right after the one that failed.
std::string LibraryError(int code) {
  std::string text = qxcam_error_detail();
  if (text.empty()) text = qxcam_strerror(code);
  return text;
}

// Owns one context, one handle and at most one frame taken from the library. A frame is handed on
// as a pointer into the library's buffer, without a copy.
class LibraryCamera final : public Camera {
 public:
  // The order matters: Stop gives the held frame back and ends the stream while the handle still
  // exists, and the handle goes before the context it was opened in.
  ~LibraryCamera() override {
    Stop();
    qxcam_close(handle_);
    qxcam_exit(context_);
  }

  // The object exists before anything is acquired, so an early return leaves the cleanup to the
  // destructor.
  static std::unique_ptr<Camera> Open(const OpenOptions& o, std::string* why) {
    auto c = std::unique_ptr<LibraryCamera>(new LibraryCamera);
    int rc = qxcam_init(&c->context_, nullptr);
    if (rc < 0) {
      *why = LibraryError(rc);
      return nullptr;
    }
    qxcam_open_options open{};
    open.size = sizeof open;
    // Empty strings become null, meaning "not given"; the check below relies on that. The pointers
    // reach into `o`, which outlives the open call.
    open.scene = o.scene.empty() ? nullptr : o.scene.c_str();
    open.y4m = o.y4m.empty() ? nullptr : o.y4m.c_str();
    open.faults = o.faults.empty() ? nullptr : o.faults.c_str();
    // An empty device string counts as the simulated camera. "usb" together with a scene is
    // refused here, before a device is opened.
    const bool sim = o.device.empty() || o.device == "sim";
    if (!sim && (open.scene != nullptr || open.y4m != nullptr || open.faults != nullptr)) {
      *why = "a scene, y4m file or simulated faults are for the simulated camera only";
      return nullptr;
    }
    c->name_ = sim ? "sim" : o.device;
    rc = qxcam_open_by_name(c->context_, c->name_.c_str(), &open, &c->handle_);
    if (rc < 0) {
      *why = LibraryError(rc);
      return nullptr;
    }
    // The library's own name replaces the one asked for, so "usb" can become "usb:1:7". If the
    // query fails, the requested name stays.
    if (qxcam_device_info info{}; qxcam_get_device_info(qxcam_get_device(c->handle_), &info) == 0)
      c->name_ = info.name;
    // Asked twice: with no array for the count, then with an array of that size. A count of 0 is
    // no error and leaves an empty format list.
    const int n = qxcam_get_formats(c->handle_, nullptr, 0);
    if (n < 0) {
      *why = LibraryError(n);
      return nullptr;
    }
    std::vector<qxcam_format> formats(static_cast<size_t>(n));
    qxcam_get_formats(c->handle_, formats.data(), formats.size());
    for (const qxcam_format& f : formats) {
      Format out;
      // IYUV is I420 under its other name: offered once.
      if (f.pixel == QXCAM_PIXEL_I420) {
        out.pixels = PixelFormat::kI420;
      } else if (f.pixel == QXCAM_PIXEL_RGB24) {
        out.pixels = PixelFormat::kRgb24;
      } else {
        continue;
      }
      out.width = static_cast<int>(f.width);
      out.height = static_cast<int>(f.height);
      out.fpsNum = static_cast<int>(f.fps_numerator);
      out.fpsDen = static_cast<int>(f.fps_denominator);
      out.bytes = f.image_size;
      out.rowBytes = f.stride;
      out.bottomUp = (f.flags & QXCAM_FORMAT_BOTTOM_UP) != 0;
      c->formats_.push_back(out);
    }
    return c;
  }

  const std::string& Name() const override { return name_; }
  const std::vector<Format>& Formats() const override { return formats_; }

  // Also serves to change format, since a running stream is stopped first. When the start fails,
  // the camera is left stopped.
  bool Start(const Format& format, std::string* why) override {
    Stop();
    qxcam_stream_params p{};
    p.size = sizeof p;
    // Pixel layout and size pick the stream; the format's rate, stride and row order are not
    // passed on.
    p.pixel = format.pixels == PixelFormat::kI420 ? QXCAM_PIXEL_I420 : QXCAM_PIXEL_RGB24;
    p.width = static_cast<uint32_t>(format.width);
    p.height = static_cast<uint32_t>(format.height);
    p.buffers = kDriverBuffers;
    const int rc = qxcam_start(handle_, &p, nullptr);
    if (rc < 0) {
      *why = LibraryError(rc);
      return false;
    }
    running_ = true;
    return true;
  }

  // May be called when nothing runs. The held frame goes back before the stream ends, so data
  // pointers from NextFrame are dead afterwards.
  void Stop() override {
    if (!running_) return;
    ReleaseHeld();
    qxcam_stop(handle_);
    running_ = false;
  }

  // The previous frame is given back even when the call then fails, which keeps the number of held
  // frames at one or none.
  WaitResult NextFrame(Frame* frame, std::string* why) override {
    ReleaseHeld();
    if (!running_) {
      *why = "no stream runs";
      return WaitResult::kError;
    }
    // The flag is read before every wait, so an Interrupt made before the call counts too.
    // Timeouts only lead to another turn: with no frame, error or interrupt the wait has no end.
    for (;;) {
      if (interrupted_.load()) return WaitResult::kInterrupted;
      qxcam_frame* f = nullptr;
      const int rc = qxcam_get_frame(handle_, kWaitSliceMs, &f);
      if (rc == QXCAM_ERROR_TIMEOUT) continue;
      if (rc == QXCAM_ERROR_INTERRUPTED) return WaitResult::kInterrupted;
      if (rc < 0) {
        *why = LibraryError(rc);
        // A vanished device is told apart from other failures, so that the caller can report an
        // unplugged camera.
        return rc == QXCAM_ERROR_NO_DEVICE ? WaitResult::kGone : WaitResult::kError;
      }
      held_ = f;
      frame->data = f->data;
      frame->bytes = f->bytes_used;
      frame->monotonicNs = f->monotonic_ns;
      frame->presentationNs = f->presentation_ns;
      frame->sequence = f->sequence;
      // A negative count would turn into a huge number in the unsigned field (-1 into
      // 18446744073709551615), so it is taken as 0.
      frame->dropped = f->drop_count > 0 ? static_cast<uint64_t>(f->drop_count) : 0;
      return WaitResult::kFrame;
    }
  }

  void ReleaseFrame() override { ReleaseHeld(); }

  // Sets a flag and makes no library call, so another thread may do it during a wait. It stays set
  // until Resume.
  void Interrupt() override { interrupted_.store(true); }
  void Resume() override { interrupted_.store(false); }

  std::vector<ControlInfo> Controls() override {
    std::vector<ControlInfo> out;
    const int n = qxcam_list_controls(handle_, nullptr, 0);
    // A failed query and a camera without controls both give an empty list.
    if (n <= 0) return out;
    std::vector<uint32_t> ids(static_cast<size_t>(n));
    qxcam_list_controls(handle_, ids.data(), ids.size());
    for (uint32_t id : ids) {
      qxcam_control_info info{};
      if (qxcam_describe_control(handle_, id, &info) < 0) continue;
      if ((info.flags & QXCAM_CONTROL_CAMERA) != 0) continue;  // the picture controls only
      ControlInfo c;
      c.name = info.name;
      c.min = static_cast<int32_t>(info.minimum);
      c.max = static_cast<int32_t>(info.maximum);
      c.step = static_cast<int32_t>(info.step);
      c.def = static_cast<int32_t>(info.default_value);
      c.value = static_cast<int32_t>(info.current);
      out.push_back(c);
    }
    return out;
  }

  // A failed name lookup skips the read, and both failures share one message path. `*value` is
  // written on success only.
  bool GetControl(const std::string& name, int32_t* value, std::string* why) override {
    uint32_t id = 0;
    int rc = qxcam_find_control(name.c_str(), &id);
    int64_t v = 0;
    if (rc >= 0) rc = qxcam_get_control(handle_, id, &v, nullptr);
    if (rc < 0) {
      *why = LibraryError(rc);
      return false;
    }
    *value = static_cast<int32_t>(v);
    return true;
  }

  bool SetControl(const std::string& name, int32_t value, std::string* why) override {
    uint32_t id = 0;
    int rc = qxcam_find_control(name.c_str(), &id);
    if (rc >= 0) rc = qxcam_set_control(handle_, id, value, 0);
    if (rc < 0) {
      *why = LibraryError(rc);
      return false;
    }
    return true;
  }

 private:
  LibraryCamera() = default;

  // Clearing the pointer makes a second call harmless; without it the same frame would be released
  // twice.
  void ReleaseHeld() {
    if (held_ != nullptr) qxcam_release_frame(handle_, held_);
    held_ = nullptr;
  }

  qxcam_context* context_ = nullptr;
  qxcam_device_handle* handle_ = nullptr;
  std::string name_;
  std::vector<Format> formats_;
  bool running_ = false;
  qxcam_frame* held_ = nullptr;
  std::atomic<bool> interrupted_{false};
};

}  // namespace

std::unique_ptr<Camera> Camera::Open(const OpenOptions& options, std::string* why) {
  return LibraryCamera::Open(options, why);
}

// Works in a context of its own that ends before returning. Names and descriptions are copied into
// strings first, so the results outlive the device list.
bool ListCameras(std::vector<Listed>* cameras, std::string* why) {
  cameras->clear();
  qxcam_context* context = nullptr;
  int rc = qxcam_init(&context, nullptr);
  if (rc < 0) {
    *why = LibraryError(rc);
    return false;
  }
  qxcam_device** list = nullptr;
  rc = qxcam_get_device_list(context, &list);
  if (rc < 0) {
    *why = LibraryError(rc);
    qxcam_exit(context);
    return false;
  }
  // `rc` holds the number of devices here. One whose details cannot be read is left out, and the
  // rest are still listed.
  for (int i = 0; i < rc; ++i) {
    qxcam_device_info info{};
    if (qxcam_get_device_info(list[i], &info) < 0) continue;
    Listed l;
    l.device = info.name;
    l.usb = info.kind == QXCAM_DEVICE_USB;
    l.displayName = l.usb ? std::string("qxcam USB camera (") + info.description + ")"
                          : std::string("qxcam simulated camera");
    cameras->push_back(l);
  }
  qxcam_free_device_list(list, 1);
  qxcam_exit(context);
  return true;
}

}  // namespace qx::media
