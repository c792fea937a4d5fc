// The node's stream runs on a PipeWire thread loop; its events (state, the format the consumer
// chose, property sets) arrive there with the loop's lock held. Run's thread is the capture
// thread: it keeps the camera streaming in the chosen format while the node streams, and for
// each frame takes the lock, dequeues a buffer (none free: the frame is skipped, never waited
// for), copies the frame in (RGB rows turned upright), queues it and triggers the graph.
#include "media/pipewire/camera_node.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/props.h>
#include <spa/param/video/raw.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "media/pipewire/params.h"

namespace qx::media {
namespace {

// The picture controls PipeWire has property ids for.
struct PropControl {
  uint32_t prop;
  const char* camera;
};
// The table joins both directions: AddPropParams publishes a row only if the camera lists a
// control of that exact name, and OnParam turns an incoming property id back into the name. A new
// control needs just a row here.
constexpr PropControl kProps[] = {
    {SPA_PROP_brightness, "Brightness"}, {SPA_PROP_contrast, "Contrast"},
    {SPA_PROP_saturation, "Saturation"}, {SPA_PROP_hue, "Hue"},
    {SPA_PROP_gamma, "Gamma"},           {SPA_PROP_sharpness, "Sharpness"},
};

// Anything but I420 maps to BGR, which holds because Init keeps only I420 and RGB24 formats.
uint32_t SpaFormat(PixelFormat p) {
  return p == PixelFormat::kI420 ? SPA_VIDEO_FORMAT_I420 : SPA_VIDEO_FORMAT_BGR;
}

// Decides whether the camera must be restarted, so the frame rate counts as well as the pixels and
// size.
bool SameFormat(const Format& a, const Format& b) {
  return a.pixels == b.pixels && a.width == b.width && a.height == b.height &&
         a.fpsNum == b.fpsNum && a.fpsDen == b.fpsDen;
}

// One row of a frame as the node sends it (rows are not padded: every size is a multiple of 4).
uint32_t RowBytes(const Format& f) {
  // For I420 this is a row of the full-size luma plane: a 640 wide picture gives 640 bytes, and
  // 1920 in BGR.
  return static_cast<uint32_t>(f.pixels == PixelFormat::kI420 ? f.width : f.width * 3);
}

void InitPipewireOnce() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// Two threads share this object: the loop's thread enters through OnState and OnParam, the capture
// thread through Run. The camera is borrowed and has to outlive the node.
class Node final : public CameraNode {
 public:
  // The loop stops first, without its lock held, so no event can reach the node while it is torn
  // down. Then each object goes before the one it was made from. The null checks cover an Init
  // that failed halfway.
  ~Node() override {
    if (loop_ != nullptr) pw_thread_loop_stop(loop_);
    if (stream_ != nullptr) pw_stream_destroy(stream_);
    if (core_ != nullptr) pw_core_disconnect(core_);
    if (context_ != nullptr) pw_context_destroy(context_);
    if (loop_ != nullptr) pw_thread_loop_destroy(loop_);
  }

  bool Init(Camera* camera, const NodeOptions& o, std::string* why) {
    camera_ = camera;
    for (const Format& f : camera->Formats()) {
      // Two passes put I420 ahead of RGB while keeping the camera's own order within each; Connect
      // offers the formats in this order.
      if (f.pixels == PixelFormat::kI420) formats_.push_back(f);
    }
    for (const Format& f : camera->Formats()) {
      if (f.pixels == PixelFormat::kRgb24) formats_.push_back(f);
    }
    for (const ControlInfo& c : camera->Controls()) controls_.push_back(c);

    InitPipewireOnce();
    loop_ = pw_thread_loop_new("qxcam-pipewire", nullptr);
    if (loop_ == nullptr || pw_thread_loop_start(loop_) < 0) {
      *why = "cannot start a PipeWire thread loop";
      return false;
    }
    // The loop thread is already running, so every PipeWire call in Connect needs the lock.
    pw_thread_loop_lock(loop_);
    const bool ok = Connect(o, why);
    pw_thread_loop_unlock(loop_);
    return ok;
  }

  uint32_t NodeId() const override {
    pw_thread_loop_lock(loop_);
    const uint32_t id = pw_stream_get_node_id(stream_);
    pw_thread_loop_unlock(loop_);
    // An id PipeWire has not assigned yet is reported as 0.
    return id == SPA_ID_INVALID ? 0 : id;
  }

  NodeStats Stats() const override {
    pw_thread_loop_lock(loop_);
    const NodeStats s = stats_;
    pw_thread_loop_unlock(loop_);
    return s;
  }

  // Blocks until stop is set (true) or the stream or camera fails (false, with the reason in why).
  // The watcher is needed because setting an atomic flag wakes nobody, while Capture may be
  // blocked in NextFrame.
  bool Run(const std::atomic<bool>& stop, std::string* why) override {
    // A stop request or a state change breaks the camera's wait for a frame.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread watcher([&] {
      std::unique_lock<std::mutex> lock(m);
      while (!done) {
        // Repeated every round while stop is set, as Capture calls Resume on each pass and a
        // single interrupt could land just before it.
        if (stop.load()) camera_->Interrupt();
        cv.wait_for(lock, std::chrono::milliseconds(20));
      }
    });
    const bool ok = Capture(stop, why);
    {
      std::lock_guard<std::mutex> lock(m);
      // Set under the mutex, so the watcher either sees it before waiting or is woken by the
      // notify, and the join need not wait out the 20 ms.
      done = true;
    }
    cv.notify_all();
    watcher.join();
    // Every way out of Capture ends here, so its own returns may leave the camera running.
    if (running_) camera_->Stop();
    running_ = false;
    return ok;
  }

 private:
  // Called with the loop's lock held. On failure it leaves what it has made in the members, for
  // the destructor to free.
  bool Connect(const NodeOptions& o, std::string* why) {
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
    if (context_ == nullptr) {
      *why = "cannot make a PipeWire context";
      return false;
    }
    // Null properties select the default PipeWire remote. Otherwise pw_context_connect takes
    // ownership, so they are not freed here.
    pw_properties* coreProps = nullptr;
    if (!o.remote.empty())
      coreProps = pw_properties_new(PW_KEY_REMOTE_NAME, o.remote.c_str(), nullptr);
    core_ = pw_context_connect(context_, coreProps, 0);
    if (core_ == nullptr) {
      *why = std::string("cannot connect to PipeWire: ") + std::strerror(errno) +
             " (is a PipeWire session running? XDG_RUNTIME_DIR=" +
             (getenv("XDG_RUNTIME_DIR") != nullptr ? getenv("XDG_RUNTIME_DIR") : "unset") + ")";
      return false;
    }
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Camera",
        PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_NODE_NAME, o.nodeName.c_str(),
        PW_KEY_NODE_DESCRIPTION, o.description.c_str(), PW_KEY_NODE_NICK, "qxcam",
        PW_KEY_DEVICE_API, "qxcam", "api.qxcam.device", camera_->Name().c_str(), nullptr);
    stream_ = pw_stream_new(core_, o.nodeName.c_str(), props);
    if (stream_ == nullptr) {
      *why = "cannot make a PipeWire stream";
      return false;
    }
    // The stream keeps a pointer to this table, so it must outlive every node; being static, one
    // table serves them all, with the node passed as the data argument.
    static const pw_stream_events events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.state_changed = [](void* d, pw_stream_state, pw_stream_state state, const char* error) {
        static_cast<Node*>(d)->OnState(state, error);
      };
      e.param_changed = [](void* d, uint32_t id, const spa_pod* param) {
        static_cast<Node*>(d)->OnParam(id, param);
      };
      // Nothing to do here: Send fills and queues the buffer before it triggers the graph.
      e.process = [](void*) {};
      return e;
    }();
    // Hooked up before connecting, so the first state changes are not missed.
    pw_stream_add_listener(stream_, &listener_, &events, this);

    // The builder does not grow this storage, and the pointers in params point into it, so it must
    // be large enough and live until pw_stream_connect returns. With 10 formats and 6 controls it
    // is 8192 + 256 * 16 = 12288 bytes.
    std::vector<uint8_t> storage(8192 + 256 * (formats_.size() + controls_.size()));
    spa_pod_builder b = SPA_POD_BUILDER_INIT(storage.data(), static_cast<uint32_t>(storage.size()));
    std::vector<const spa_pod*> params;
    for (const Format& f : formats_) {
      params.push_back(
          qx_pw_video_format(&b, SPA_PARAM_EnumFormat, SpaFormat(f.pixels),
                             static_cast<uint32_t>(f.width), static_cast<uint32_t>(f.height),
                             static_cast<uint32_t>(f.fpsNum), static_cast<uint32_t>(f.fpsDen)));
    }
    AddPropParams(&b, &params);
    // The driver flag lets the node start graph cycles itself, at the camera's pace; mapped
    // buffers give Send a plain pointer to copy into.
    const int rc = pw_stream_connect(
        stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS),
        params.data(), static_cast<uint32_t>(params.size()));
    if (rc < 0) {
      *why = std::string("cannot publish the node: ") + std::strerror(-rc);
      return false;
    }
    // Wait (bounded) until the node is in the graph, or refused.
    for (int i = 0; i < 30 && state_ != PW_STREAM_STATE_PAUSED &&
                    state_ != PW_STREAM_STATE_STREAMING && state_ != PW_STREAM_STATE_ERROR;
         ++i) {
      // The wait gives up the lock, so the loop thread can run OnState, whose signal ends it
      // early. Each wait lasts at most a second, and a signal for an intermediate state uses up
      // one of the 30 turns.
      pw_thread_loop_timed_wait(loop_, 1);
    }
    if (state_ == PW_STREAM_STATE_ERROR ||
        (state_ != PW_STREAM_STATE_PAUSED && state_ != PW_STREAM_STATE_STREAMING)) {
      *why = "PipeWire did not take the node" + (error_.empty() ? std::string() : ": " + error_);
      return false;
    }
    return true;
  }

  // PropInfo for each control PipeWire names, and the Props with their current values.
  void AddPropParams(spa_pod_builder* b, std::vector<const spa_pod*>* params) {
    // Parallel lists: the value at an index belongs to the id at the same index.
    std::vector<uint32_t> ids;
    std::vector<int32_t> values;
    for (const PropControl& p : kProps) {
      for (const ControlInfo& c : controls_) {
        if (c.name != p.camera) continue;
        params->push_back(qx_pw_prop_info(b, p.prop, c.name.c_str(), c.min, c.max, c.def));
        // Starts from the value listed at Init, then asks the camera for the current one.
        int32_t v = c.value;
        std::string why;
        camera_->GetControl(c.name, &v, &why);
        ids.push_back(p.prop);
        values.push_back(v);
      }
    }
    if (!ids.empty())
      params->push_back(
          qx_pw_props(b, static_cast<uint32_t>(ids.size()), ids.data(), values.data()));
  }

  // Interrupt gets Capture out of NextFrame to look at the new state; the signal wakes Connect
  // while it waits for the node to appear. An earlier error text is kept when a change brings
  // none.
  void OnState(pw_stream_state state, const char* error) {
    state_ = state;
    if (error != nullptr) error_ = error;
    camera_->Interrupt();
    pw_thread_loop_signal(loop_, false);
  }

  void OnParam(uint32_t id, const spa_pod* param) {
    if (id == SPA_PARAM_Format) {
      // Cleared first, so a null param (the format was withdrawn) or an unreadable one leaves no
      // format chosen, and Capture stops the camera.
      haveChosen_ = false;
      uint32_t fmt = 0, w = 0, h = 0, n = 0, d = 0;
      if (param == nullptr || qx_pw_parse_video_format(param, &fmt, &w, &h, &n, &d) < 0) {
        camera_->Interrupt();
        return;
      }
      for (const Format& f : formats_) {
        if (SpaFormat(f.pixels) == fmt && static_cast<uint32_t>(f.width) == w &&
            static_cast<uint32_t>(f.height) == h) {
          chosen_ = f;
          haveChosen_ = true;
        }
      }
      if (!haveChosen_) {
        // This puts the stream into its error state, which Capture then reports as a failure of
        // Run.
        pw_stream_set_error(stream_, -EINVAL, "the camera does not offer that format");
        return;
      }
      uint8_t storage[1024];
      spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
      // The buffers can be described only now, because their size and row length follow from the
      // chosen format. The header asked for here is the one Send fills in.
      const spa_pod* params[2] = {
          qx_pw_buffers(&b, 2, 8, static_cast<uint32_t>(chosen_.bytes), RowBytes(chosen_)),
          qx_pw_meta_header(&b)};
      pw_stream_update_params(stream_, params, 2);
      camera_->Interrupt();
    } else if (id == SPA_PARAM_Props && param != nullptr) {
      qx_pw_each_prop(
          param,
          [](uint32_t prop, int32_t value, void* user) {
            // The callback cannot capture, so the node comes in through user. Ids missing from
            // kProps are ignored.
            auto* self = static_cast<Node*>(user);
            for (const PropControl& p : kProps) {
              std::string why;
              if (p.prop == prop) self->camera_->SetControl(p.camera, value, &why);
            }
          },
          this);
      std::vector<uint8_t> storage(4096);
      spa_pod_builder b =
          SPA_POD_BUILDER_INIT(storage.data(), static_cast<uint32_t>(storage.size()));
      std::vector<const spa_pod*> params;
      // Publishes the values read back from the camera, so listeners see what it holds, which may
      // differ from what was asked for.
      AddPropParams(&b, &params);
      pw_stream_update_params(stream_, params.data(), static_cast<uint32_t>(params.size()));
    }
  }

  bool Capture(const std::atomic<bool>& stop, std::string* why) {
    while (!stop.load()) {
      // The lock covers just this snapshot. Camera calls below can block, and holding it there
      // would stall the loop's events.
      pw_thread_loop_lock(loop_);
      const bool on = state_ == PW_STREAM_STATE_STREAMING && haveChosen_;
      const Format want = chosen_;
      const bool failed = state_ == PW_STREAM_STATE_ERROR;
      const std::string error = error_;
      pw_thread_loop_unlock(loop_);
      if (failed) {
        *why = "the PipeWire stream failed: " + error;
        return false;
      }
      camera_->Resume();
      if (!on) {
        // With no consumer the camera is switched off, and the state is polled every 20 ms.
        if (running_) camera_->Stop();
        running_ = false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      if (!running_ || !SameFormat(want, running_format_)) {
        if (running_) camera_->Stop();
        // Cleared before Start, so if that fails Run does not stop a camera that never started.
        running_ = false;
        if (!camera_->Start(want, why)) return false;
        running_ = true;
        running_format_ = want;
      }
      Frame frame;
      switch (camera_->NextFrame(&frame, why)) {
        case WaitResult::kFrame:
          Send(frame);
          // The frame's data is borrowed from the camera, so it is released only after Send has
          // copied it.
          camera_->ReleaseFrame();
          break;
        // Not a failure: the next pass rereads stop, the state and the format.
        case WaitResult::kInterrupted:
          break;
        case WaitResult::kGone:
          *why = "the camera " + camera_->Name() + " was unplugged (" + *why + ")";
          return false;
        case WaitResult::kError:
          *why = "the camera " + camera_->Name() + " stopped sending frames: " + *why;
          return false;
      }
    }
    return true;
  }

  void Send(const Frame& frame) {
    pw_thread_loop_lock(loop_);
    // The lock was free during NextFrame, so the consumer may have left or changed the format
    // since. Such a frame is dropped without being counted as skipped.
    if (state_ != PW_STREAM_STATE_STREAMING || !haveChosen_ ||
        !SameFormat(chosen_, running_format_)) {
      pw_thread_loop_unlock(loop_);
      return;
    }
    pw_buffer* b = pw_stream_dequeue_buffer(stream_);
    if (b == nullptr) {
      ++stats_.framesSkipped;
      pw_thread_loop_unlock(loop_);
      return;
    }
    spa_data& d = b->buffer->datas[0];
    const Format& f = running_format_;
    const uint32_t row = RowBytes(f);
    const size_t plane = static_cast<size_t>(row) * f.height;
    // I420 adds two quarter-size chroma planes to the luma plane. At 640x480 that is 307200 * 3 /
    // 2 = 460800 bytes; BGR needs 1920 * 480 = 921600.
    const size_t need = f.pixels == PixelFormat::kI420 ? plane * 3 / 2 : plane;
    if (d.data == nullptr || d.maxsize < need || frame.bytes < need) {
      // A dequeued buffer has to go back to the stream, so it is queued empty instead of being
      // kept.
      d.chunk->size = 0;
      ++stats_.framesSkipped;
    } else {
      auto* out = static_cast<uint8_t*>(d.data);
      if (f.pixels == PixelFormat::kI420) {
        std::memcpy(out, frame.data, need);
      } else {
        for (int y = 0; y < f.height; ++y) {
          // For a bottom-up picture of 480 rows, output row 0 comes from source row 479. The
          // source steps by rowBytes, which may include padding, while the output rows are packed.
          const int from = f.bottomUp ? f.height - 1 - y : y;
          std::memcpy(out + static_cast<size_t>(y) * row, frame.data + from * f.rowBytes, row);
        }
      }
      d.chunk->offset = 0;
      d.chunk->size = static_cast<uint32_t>(need);
      d.chunk->stride = static_cast<int32_t>(row);
      d.chunk->flags = 0;
      ++stats_.framesSent;
    }
    // Present only if the header was negotiated. It carries the camera's own time and sequence
    // number, so skipped frames show as gaps.
    if (auto* h = static_cast<spa_meta_header*>(
            spa_buffer_find_meta_data(b->buffer, SPA_META_Header, sizeof(spa_meta_header)))) {
      h->flags = 0;
      h->offset = 0;
      h->pts = frame.monotonicNs;
      h->dts_offset = 0;
      h->seq = frame.sequence;
    }
    // Queued before the trigger, so the cycle it starts finds this frame.
    pw_stream_queue_buffer(stream_, b);
    pw_stream_trigger_process(stream_);
    pw_thread_loop_unlock(loop_);
  }

  Camera* camera_ = nullptr;
  std::vector<Format> formats_;
  std::vector<ControlInfo> controls_;
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  // Linked into the stream's listener list, so it must stay at this address until the stream is
  // destroyed.
  spa_hook listener_{};

  // Under the loop's lock.
  pw_stream_state state_ = PW_STREAM_STATE_UNCONNECTED;
  std::string error_;
  // Meaningful only while haveChosen_ is true.
  Format chosen_;
  bool haveChosen_ = false;
  NodeStats stats_;

  // Capture thread only.
  bool running_ = false;
  // The format the camera was last started in; Send lays out its copy by it.
  Format running_format_;
};

}  // namespace

// On failure returns null with the reason in why, and the half-built node is destroyed here.
std::unique_ptr<CameraNode> CameraNode::Create(Camera* camera, const NodeOptions& options,
                                               std::string* why) {
  auto node = std::make_unique<Node>();
  if (!node->Init(camera, options, why)) return nullptr;
  return node;
}

}  // namespace qx::media
