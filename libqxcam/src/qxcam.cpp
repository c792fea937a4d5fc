// The C interface of the capture library, on the driver host: contexts, listed devices, open
// cameras with their one video stream, and the picture controls. Every entry point catches what
// the C++ inside throws and turns it into an error code with a detail message.
#include "qxcam/qxcam.h"

#include <strings.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "libqxcam/src/camera_props.h"
#include "libqxcam/src/driver_host.h"
#include "libqxcam/src/settings_store.h"
#include "platform/kernel/runtime.h"
#include "sim/camera.h"
#ifndef QXCAM_HAVE_LIBUSB
// Defaulting to 0 instead of leaving the macro undefined matters because it is also used as a
// value: qxcam_has_capability returns it for QXCAM_CAP_USB.
#define QXCAM_HAVE_LIBUSB 0
#endif
#if QXCAM_HAVE_LIBUSB
#include "hosts/libusb/libusb_backend.h"
#endif

namespace {

// Message of the last failed call, kept per thread, so two threads working on different cameras
// don't overwrite each other's text. Call clears it on entry.
thread_local std::string detail;
// Set around each user callback, on the thread that runs it. Call refuses to work while it is set.
// Without this, a frame callback that stopped its own stream would make the delivery thread wait
// for itself in join.
thread_local bool inCallback = false;

constexpr LONGLONG kSecond = 10000000;  // 100-ns units
// Compared with > in NextFrame, so the 101st failed read in a row ends the stream. One successful
// read, even one without a picture, starts the count again.
constexpr uint64_t kFailuresBeforeGivingUp = 100;

// Thrown inside an entry point to leave it with a code and a message.
struct Failure {
  int code;
  std::string message;
};

// Leaves an entry point from any depth. It must run below Call, which is what turns the Failure
// into a return code; thrown elsewhere it would escape through the C interface.
[[noreturn]] void Fail(int code, std::string message) {
  throw Failure{code, std::move(message)};
}

// Frame around nearly every C entry point: runs the body and maps what it throws to a code, with
// the text left in detail. Being noexcept, it lets nothing travel into a C caller. std::bad_alloc
// derives from std::exception, so its handler has to stay ahead of the general one to be reached.
template <typename Fn>
int Call(Fn&& fn) noexcept {
  detail.clear();
  try {
    // Thrown inside the try, so a call from a callback ends as an ordinary error code with nothing
    // done.
    if (inCallback) Fail(QXCAM_ERROR_CALLBACK_THREAD, "called from a frame callback");
    return fn();
  } catch (const Failure& f) {
    detail = f.message;
    return f.code;
  } catch (const std::bad_alloc&) {
    detail = "out of memory";
    return QXCAM_ERROR_NO_MEM;
  } catch (const qx::kernel::FatalError& e) {
    detail = std::string("the driver's platform stopped on a fatal error: ") + e.what();
    return QXCAM_ERROR_OTHER;
  } catch (const std::exception& e) {
    detail = e.what();
    return QXCAM_ERROR_OTHER;
  } catch (...) {
    detail = "unknown failure";
    return QXCAM_ERROR_OTHER;
  }
}

void Require(bool ok, const char* what) {
  if (!ok) Fail(QXCAM_ERROR_INVALID_ARG, what);
}

// An option struct as the caller's header had it: its size must cover the struct's first version
// (up to and with `firstEnd` bytes); fields added since are zero when the caller's is older.
template <typename T>
T OptionsOf(const T* given, size_t firstEnd, const char* what) {
  // Zero-filled first, so a null pointer yields a struct of zeros, which the callers read as "use
  // the defaults".
  T out{};
  if (given == nullptr) return out;
  if (given->size < firstEnd)
    Fail(QXCAM_ERROR_INVALID_ARG, std::string(what) + ".size must be sizeof(" + what + ")");
  // The smaller size wins in both directions. With a 40-byte T, a caller built with 32 bytes has
  // 32 copied and the last 8 stay zero, while a caller with 48 bytes has the first 40 copied and
  // the rest ignored. The size field is then set to this build's own.
  std::memcpy(&out, given, std::min(given->size, sizeof(T)));
  out.size = sizeof(T);
  return out;
}

// Offset of the byte just after the field `last`. Unlike sizeof(type) it does not grow when fields
// are appended, so it must keep naming the last field of the struct's first version.
#define QXCAM_FIRST_END(type, last) (offsetof(type, last) + sizeof(type::last))

// Cuts text that is too long and still ends it with a zero byte. Going through "%s" keeps percent
// signs in the text from being read as conversions.
void CopyText(char* out, size_t size, const std::string& text) {
  std::snprintf(out, size, "%s", text.c_str());
}

int64_t MonotonicNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Formats with other names map to QXCAM_PIXEL_UNKNOWN. They are still listed to the caller by
// name, but FindFormat does not pick them.
qxcam_pixel_format PixelOf(const std::string& name) {
  if (name == "I420") return QXCAM_PIXEL_I420;
  if (name == "IYUV") return QXCAM_PIXEL_IYUV;
  if (name == "RGB24") return QXCAM_PIXEL_RGB24;
  return QXCAM_PIXEL_UNKNOWN;
}

// Turns the driver's offer into the public record. The range pointer may be null; then the FourCC,
// the frame interval and the frame rate stay zero.
qxcam_format FormatRecord(const qxcam::OfferedFormat& f) {
  qxcam_format r{};
  r.index = f.index;
  r.pixel = PixelOf(f.name);
  CopyText(r.name, sizeof r.name, f.name);
  if (f.range != nullptr) r.fourcc = f.range->VideoInfoHeader.bmiHeader.biCompression;
  r.width = f.width;
  r.height = f.height;
  r.bits_per_pixel = f.bitCount;
  // Rows of packed formats are padded to a multiple of 4 bytes: RGB24 at width 322 needs 966
  // bytes, and (966 + 3) / 4 * 4 gives 968. For formats of 12 bits per pixel the stride is that of
  // the full-resolution plane, one byte per pixel, so it equals the width.
  r.stride = r.pixel == QXCAM_PIXEL_RGB24 ? (f.width * 3 + 3) / 4 * 4
             : f.bitCount == 12           ? f.width
                                          : (f.width * f.bitCount / 8 + 3) / 4 * 4;
  r.image_size = f.imageSize;
  r.bit_rate = f.bitRate;
  r.frame_interval_100ns =
      f.range != nullptr ? uint64_t(f.range->VideoInfoHeader.AvgTimePerFrame) : 0;
  if (r.frame_interval_100ns > 0) {
    // Adding half the interval rounds to the nearest whole rate. An interval of 333334 units gives
    // (10000000 + 166667) / 333334 = 30, where plain division would cut to 29.
    r.fps_numerator =
        uint32_t((uint64_t(kSecond) + r.frame_interval_100ns / 2) / r.frame_interval_100ns);
    r.fps_denominator = 1;
  }
  r.flags = r.pixel == QXCAM_PIXEL_RGB24 ? QXCAM_FORMAT_BOTTOM_UP : 0;
  return r;
}

int DriverCode(NTSTATUS status) {
  return status == STATUS_NOT_SUPPORTED ? QXCAM_ERROR_NOT_SUPPORTED : QXCAM_ERROR_DRIVER;
}

}  // namespace

// What qxcam_init makes: the directories for the cameras opened from it, and the set of open
// handles. The set is what lets qxcam_exit close handles the caller left open.
struct qxcam_context {
  std::string settingsDir, stateDir;
  bool noInstall = false;
  std::mutex mutex;
  std::set<qxcam_device_handle*> handles;  // under mutex
};

// A reference-counted description of a camera, not an open one. The count starts at 1 for whoever
// created it, and an open handle owns a reference too. It keeps a plain pointer to its context, so
// it can be opened only while that context lives.
struct qxcam_device {
  std::atomic<int> refs{1};
  qxcam_context* context = nullptr;
  qxcam_device_info info{};
  std::string selector;  // "" for the simulated camera, else BUS:ADDR
};

namespace {

// One frame buffer of a stream: with the driver, ready for the caller, or held by it.
struct Buffer {
  // kQueued means "not the caller's". Normally the pin then has a read on the buffer, but while a
  // stream stops or after it has ended the state is also set without queueing one.
  enum class State { kQueued, kReady, kHeld };
  std::vector<uint8_t> bytes;
  qxcam_frame frame{};
  State state = State::kQueued;
};

// One control change made on the idle pin, kept so that qxcam_start can repeat it. It holds a
// pointer to the property's entry, which therefore has to stay in place between the calls.
struct PendingSet {
  const qxcam::CameraProperty* property;
  int64_t value;
  bool automatic;
};

}  // namespace

// An open camera. There is at most one pin, used either idle for the controls or by the running
// stream. The mutex guards the state, but NextFrame waits on the pin without holding it; `waiting`
// and `idle` exist so that StopStream closes the pin only after those waits are over.
struct qxcam_device_handle {
  qxcam_context* context = nullptr;
  qxcam_device* device = nullptr;
  std::unique_ptr<qxcam::DriverHost> host;

  // Calls on the handle, and everything below.
  std::mutex mutex;
  std::condition_variable idle;  // a wait for reads has ended
  std::unique_ptr<qx::stream::Pin> pin;
  int pinFormat = -1;            // index of the format the pin was opened with
  std::vector<PendingSet> sets;  // made on the idle pin, made again on the stream's
  bool running = false;
  qxcam_format negotiated{};
  std::vector<Buffer> buffers;
  qxcam_frame_callback callback = nullptr;
  void* user = nullptr;
  std::thread delivery;
  // Atomic because qxcam_stop sets it before it takes the mutex, so that a waiting thread can see
  // it as early as possible.
  std::atomic<bool> stopping{false};
  int waiting = 0;  // threads waiting for reads outside the lock
  // Zero while the stream is alive. Once NextFrame has set it, it stays until the stream is
  // stopped, so later calls give the same reason. The stream still counts as running and still has
  // to be stopped.
  int endedBy = 0;  // the error that ended the stream
  uint64_t sequence = 0;
  uint64_t consecutiveFailures = 0;
  NTSTATUS lastFailure = STATUS_SUCCESS;
  qxcam_stats stats{};
};

namespace {

// Hands a buffer to the pin, with its index as the tag by which TakeCompletion finds it again. The
// pin is given the address of the bytes, so h.buffers must not be resized or cleared while reads
// are out. Needs the lock and an open pin.
void QueueBuffer(qxcam_device_handle& h, size_t i) {
  h.buffers[i].state = Buffer::State::kQueued;
  ++h.stats.reads_queued;
  h.pin->QueueRead(h.buffers[i].bytes.data(), ULONG(h.buffers[i].bytes.size()), i);
}

// Takes one completed read into the stream's state (under the lock). The index of a buffer
// with a picture, or -1.
int TakeCompletion(qxcam_device_handle& h, const qx::stream::ReadCompletion& c) {
  ++h.stats.reads_completed;
  // Every completed read uses up a number, with or without a picture. If reads 0 and 2 bring
  // pictures and read 1 is empty, the caller sees frames 0 and 2 and can tell from the gap that a
  // read gave nothing.
  const uint64_t sequence = h.sequence++;
  const size_t i = size_t(c.tag);
  // A tag outside the buffers belongs to no slot here, so there is nothing to fill or queue again.
  if (i >= h.buffers.size()) return -1;
  // Success with zero bytes also resets the count: the driver is answering, it only had no
  // picture.
  if (NT_SUCCESS(c.status)) h.consecutiveFailures = 0;
  if (NT_SUCCESS(c.status) && c.dataUsed > 0) {
    ++h.stats.frames_delivered;
    // The maximum keeps the reported count from going backwards when a later frame carries a
    // smaller one.
    h.stats.drop_count = std::max<int64_t>(h.stats.drop_count, c.frameInfo.DropCount);
    Buffer& b = h.buffers[i];
    qxcam_frame& f = b.frame;
    f = {};
    f.data = b.bytes.data();
    f.bytes_used = c.dataUsed;
    f.capacity = b.bytes.size();
    f.pixel = h.negotiated.pixel;
    f.width = h.negotiated.width;
    f.height = h.negotiated.height;
    f.stride = h.negotiated.stride;
    f.flags = h.negotiated.flags;
    f.sequence = sequence;
    f.picture_number = c.frameInfo.PictureNumber;
    f.drop_count = c.frameInfo.DropCount;
    const KSTIME& t = c.presentationTime;
    // Time times Numerator / Denominator gives 100-ns units. Time 5 with 333333 / 1 is 1666665
    // units, or 166666500 ns after the factor of 100. A zero denominator cannot be divided by, so
    // Time is then taken as units already.
    const int64_t units =
        t.Denominator != 0 ? t.Time * int64_t(t.Numerator) / int64_t(t.Denominator) : t.Time;
    f.presentation_ns = units * 100;
    f.duration_ns = c.duration * 100;
    f.monotonic_ns = MonotonicNs();
    b.state = Buffer::State::kReady;
    return int(i);
  }
  if (NT_SUCCESS(c.status)) {
    ++h.stats.frames_empty;
  } else {
    ++h.stats.frames_failed;
    ++h.consecutiveFailures;
    h.lastFailure = c.status;
  }
  // A read without a picture goes straight back to the pin, so empty and failed reads don't use up
  // the buffers. While stopping it stays out, because StopStream is waiting to close the pin.
  if (!h.stopping.load()) QueueBuffer(h, i);
  return -1;
}

// Waits for the next frame of the running stream, with the lock held on entry and on return
// (it is let go while waiting). The buffer index, or a negative code.
int NextFrame(qxcam_device_handle& h, std::unique_lock<std::mutex>& lock, int timeoutMs) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (h.endedBy != 0) return h.endedBy;
    if (h.stopping.load()) return QXCAM_ERROR_INTERRUPTED;
    for (size_t i = 0; i < h.buffers.size(); ++i)
      if (h.buffers[i].state == Buffer::State::kReady) return int(i);
    // With no read at the pin, no completion can arrive and the wait would not end, so the caller
    // is told to release a frame instead.
    if (std::none_of(h.buffers.begin(), h.buffers.end(),
                     [](const Buffer& b) { return b.state == Buffer::State::kQueued; }))
      return QXCAM_ERROR_OVERFLOW;
    // Slices of 20 ms of real time, so that a stop or an unplug is noticed soon.
    int sliceMs = 20;
    if (timeoutMs >= 0) {
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
      // The last slice shrinks to the time left: with a timeout of 50 ms and 45 ms spent it is 5
      // ms. With a timeout of 0 it is 0, so the pin is asked once without waiting. Negative
      // timeouts keep the full slice.
      sliceMs = int(std::min<int64_t>(20, std::max<int64_t>(0, timeoutMs - spent)));
    }
    // The pointer is used after the unlock. It stays valid because `waiting` is raised while the
    // lock is still held, and StopStream does not close the pin before the count is back at zero.
    qx::stream::Pin* pin = h.pin.get();
    ++h.waiting;
    lock.unlock();
    qx::stream::ReadCompletion c;
    const bool got =
        pin->WaitRead(&c, LONGLONG(double(sliceMs) * 10000 * qx::kernel::Clock::Scale()));
    lock.lock();
    --h.waiting;
    // Done after each slice, not only at the end, since StopStream may be waiting for the count to
    // reach zero.
    h.idle.notify_all();
    if (got) {
      const int i = TakeCompletion(h, c);
      if (i >= 0 && h.stopping.load()) {
        // A frame that comes in as the stream stops is not handed out any more.
        h.buffers[size_t(i)].state = Buffer::State::kQueued;
        return QXCAM_ERROR_INTERRUPTED;
      }
      if (i >= 0) return i;
      // A read that came back without a picture may be the first sign of an unplug. Asking before
      // the failure count is tested lets a removed camera be reported as such and not as an I/O
      // error.
      if (!h.host->CameraConnected()) {
        h.endedBy = QXCAM_ERROR_NO_DEVICE;
        return h.endedBy;
      }
      if (h.consecutiveFailures > kFailuresBeforeGivingUp) {
        h.endedBy = QXCAM_ERROR_IO;
        return h.endedBy;
      }
      continue;
    }
    // Also asked when the slice ran out, because a removed camera need not complete any read.
    if (!h.host->CameraConnected()) {
      h.endedBy = QXCAM_ERROR_NO_DEVICE;
      return h.endedBy;
    }
    if (timeoutMs >= 0 &&
        std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(timeoutMs))
      return QXCAM_ERROR_TIMEOUT;
  }
}

// Why a stream gave no frame: it ended by itself, or it is stopping.
std::string WhyEnded(const qxcam_device_handle& h, int code) {
  if (code == QXCAM_ERROR_NO_DEVICE) return "the camera was removed";
  if (code == QXCAM_ERROR_IO)
    return "the driver fails every read: " + qxcam::StatusText(h.lastFailure);
  return "the stream was stopped";
}

// Body of the delivery thread, started by qxcam_start for streams with a callback. It moves each
// buffer from the pin to the callback and back, and returns on a stop or when the stream ends by
// itself. StopStream joins it.
void Deliver(qxcam_device_handle* h) {
  qx::kernel::SetThreadName("qxcam-delivery");
  std::unique_lock<std::mutex> lock(h->mutex);
  for (;;) {
    const int i = NextFrame(*h, lock, -1);
    // A stop is the caller's own doing, so the callback gets no null frame for it.
    if (i == QXCAM_ERROR_INTERRUPTED) return;
    if (i < 0) {
      // The stream ended by itself: the callback hears it once.
      lock.unlock();
      inCallback = true;
      h->callback(nullptr, h->user);
      inCallback = false;
      return;
    }
    Buffer& b = h->buffers[size_t(i)];
    b.state = Buffer::State::kHeld;
    // The callback gets a copy of the record, but its data pointer still leads into the buffer.
    // The picture is valid only until the callback returns, as the buffer is then queued again and
    // overwritten.
    const qxcam_frame frame = b.frame;
    // The lock is let go during the callback, so that a slow one does not block other threads'
    // calls on the handle.
    lock.unlock();
    inCallback = true;
    h->callback(&frame, h->user);
    inCallback = false;
    lock.lock();
    if (!h->stopping.load()) QueueBuffer(*h, size_t(i));
  }
}

// Closes the pin (its reads come back first); the picture settings are saved by the driver.
void ClosePin(qxcam_device_handle& h) {
  if (!h.pin) return;
  h.pin->SetState(KSSTATE_STOP);
  h.pin->Close();
  h.pin.reset();
  h.pinFormat = -1;
}

// Stops the running stream (with the lock held).
void StopStream(qxcam_device_handle& h, std::unique_lock<std::mutex>& lock) {
  h.stopping = true;
  h.idle.wait(lock, [&] { return h.waiting == 0; });
  if (h.delivery.joinable()) {
    // Deliver needs the mutex to leave its wait or to come back from the callback; joining with
    // the lock held would hang both threads.
    lock.unlock();
    h.delivery.join();
    lock.lock();
  }
  // The device is told of the removal before the pin is stopped and closed, so the driver does
  // that work knowing the camera is gone. The second test catches an unplug that no wait had
  // noticed yet.
  if (h.endedBy == QXCAM_ERROR_NO_DEVICE || !h.host->CameraConnected())
    h.host->Device().SurpriseRemoval();
  KSPROPERTY_DROPPEDFRAMES_CURRENT_S drops{};
  ULONG returned = 0;
  // Asked while the pin is still open, to include drops after the last delivered frame. If the
  // request fails, the count from the frames stands.
  if (NT_SUCCESS(h.pin->GetProperty(PROPSETID_VIDCAP_DROPPEDFRAMES,
                                    KSPROPERTY_DROPPEDFRAMES_CURRENT, &drops, sizeof(drops),
                                    &returned)))
    h.stats.drop_count = std::max<int64_t>(h.stats.drop_count, drops.DropCount);
  h.pin->SetState(KSSTATE_STOP);
  h.pin->Close();
  // Reads still queued come back cancelled at the close.
  for (int i = 0; i < 50 && h.stats.reads_completed < h.stats.reads_queued; ++i) {
    qx::stream::ReadCompletion c;
    if (h.pin->WaitRead(&c, kSecond / 10)) ++h.stats.reads_completed;
  }
  h.pin.reset();
  h.pinFormat = -1;
  h.running = false;
  h.buffers.clear();
  h.callback = nullptr;
  h.user = nullptr;
  h.stopping = false;
  h.endedBy = 0;
}

// First match in the driver's order. Width and height of 0 accept any size, and
// QXCAM_PIXEL_UNKNOWN accepts any layout that PixelOf knows, so a request of zeros gets the first
// usable format. The pointer leads into the host's format list.
const qxcam::OfferedFormat* FindFormat(qxcam_device_handle& h, qxcam_pixel_format pixel,
                                       uint32_t width, uint32_t height) {
  for (const qxcam::OfferedFormat& f : h.host->Formats()) {
    if (pixel != QXCAM_PIXEL_UNKNOWN && PixelOf(f.name) != pixel) continue;
    if (pixel == QXCAM_PIXEL_UNKNOWN && PixelOf(f.name) == QXCAM_PIXEL_UNKNOWN) continue;
    if ((width != 0 || height != 0) && (f.width != width || f.height != height)) continue;
    return &f;
  }
  return nullptr;
}

void OpenPin(qxcam_device_handle& h, const qxcam::OfferedFormat& f,
             std::vector<uint8_t>* opened = nullptr) {
  std::string why;
  const NTSTATUS status = h.host->OpenPin(f, &h.pin, &why, opened);
  if (!NT_SUCCESS(status)) {
    h.pin.reset();
    // The same failed open means two things: with the camera still on its port the driver refused,
    // otherwise the camera is gone.
    Fail(h.host->CameraConnected() ? QXCAM_ERROR_DRIVER : QXCAM_ERROR_NO_DEVICE, why);
  }
  h.pinFormat = int(f.index);
}

// The controls need a configured stream (the driver applies the stored picture settings then):
// without one, the first offered format is opened and left idle.
void EnsurePin(qxcam_device_handle& h) {
  if (h.pin) return;
  if (h.host->Formats().empty()) Fail(QXCAM_ERROR_DRIVER, "the driver offers no format");
  OpenPin(h, h.host->Formats().front());
  h.sets.clear();
}

qxcam_device_handle* Handle(qxcam_device_handle* h) {
  Require(h != nullptr, "no handle");
  return h;
}

// The error of create_directories does not decide, as stat tells whether a directory is there in
// the end. The error text is only added to the message to explain why it is missing.
void StateDirUsable(const std::string& state) {
  std::error_code ec;
  std::filesystem::create_directories(state, ec);
  struct stat st {};
  if (::stat(state.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    Fail(QXCAM_ERROR_IO,
         "the system root " + state + " is not a directory" + (ec ? ": " + ec.message() : ""));
}

// kIo and kNone take the default branch, so a failed start without a stated kind is still reported
// as an error.
int ErrorOf(qxcam::StartFailure failure) {
  switch (failure) {
    case qxcam::StartFailure::kUsage:
      return QXCAM_ERROR_INVALID_ARG;
    case qxcam::StartFailure::kInput:
      return QXCAM_ERROR_IO;
    case qxcam::StartFailure::kBusy:
      return QXCAM_ERROR_BUSY;
    case qxcam::StartFailure::kNoDevice:
      return QXCAM_ERROR_NO_DEVICE;
    case qxcam::StartFailure::kAccess:
      return QXCAM_ERROR_ACCESS;
    case qxcam::StartFailure::kNotSupported:
      return QXCAM_ERROR_NOT_SUPPORTED;
    default:
      return QXCAM_ERROR_IO;
  }
}

// Returns a device with one reference, which the caller must hand on or drop. The ids are presets;
// the USB listing replaces them with what it found. For USB the selector is built as "1:7" for bus
// 1, address 7, and the name as "usb:1:7".
qxcam_device* NewDevice(qxcam_context* context, qxcam_device_kind kind, uint8_t bus,
                        uint8_t address) {
  auto* d = new qxcam_device();
  d->context = context;
  d->info.kind = kind;
  d->info.vendor_id = 0xF0C7;
  d->info.product_id = 0x0710;
  if (kind == QXCAM_DEVICE_SIM) {
    CopyText(d->info.name, sizeof d->info.name, "sim");
    CopyText(d->info.description, sizeof d->info.description, "the simulated camera");
  } else {
    d->info.bus = bus;
    d->info.address = address;
    d->selector = std::to_string(bus) + ":" + std::to_string(address);
    CopyText(d->info.name, sizeof d->info.name, "usb:" + d->selector);
    char text[64];
    std::snprintf(text, sizeof text, "bus %03u address %03u", bus, address);
    CopyText(d->info.description, sizeof d->info.description, text);
  }
  return d;
}

// Common part of both open calls. It checks the options and both directories before the host is
// started, so a bad argument or an unwritable path fails without touching the driver. The new
// handle takes over one reference to the device, which the two callers supply in different ways.
int OpenWith(qxcam_context* context, qxcam_device* device, const std::string& usbSelector, bool usb,
             const qxcam_open_options* o, qxcam_device_handle** out) {
  Require(out != nullptr, "no place for the handle");
  *out = nullptr;
  const qxcam_open_options options =
      OptionsOf(o, QXCAM_FIRST_END(qxcam_open_options, debug_print), "qxcam_open_options");
  const double speed = options.speed == 0 ? 1 : options.speed;
  // Written as a negated range test so that NaN, which fails every comparison, is refused as well.
  if (!(speed >= 1 && speed <= 1000)) Fail(QXCAM_ERROR_INVALID_ARG, "speed must be 1 to 1000");

  const std::string registry = qxcam::SettingsDir(context->settingsDir);
  const std::string state =
      context->stateDir.empty() ? qx::kernel::DefaultSystemRootDir() : context->stateDir;
  std::string why;
  if (!qxcam::SettingsWritable(registry, &why))
    Fail(QXCAM_ERROR_IO, "the settings store cannot be written: " + why);
  StateDirUsable(state);
  if (!context->noInstall &&
      qxcam::InstallSettingsIfMissing(registry, &why) == qxcam::InstallResult::kFailed)
    Fail(QXCAM_ERROR_IO, "the settings store cannot be written: " + why);

  qxcam::HostOptions h;
  h.registryDir = registry;
  h.systemRootDir = state;
  // Keys the driver writes into come and go as on an installed system; without an installation
  // it may not create any.
  h.registryCreatesKeys = !context->noInstall;
  h.clockScale = speed;
  // An empty scene counts as not given and leaves the host's default in place. The strings are
  // copied, so the caller's need not outlive the call.
  if (options.scene != nullptr && options.scene[0] != '\0') h.scene = options.scene;
  if (options.y4m != nullptr) h.y4m = options.y4m;
  if (options.faults != nullptr) h.faults = options.faults;
  h.debugPrint = options.debug_print != 0;
  if (options.driver_image != nullptr && options.driver_image[0] != '\0') {
    if (!qxcam::CanLoadDriverImage())
      Fail(QXCAM_ERROR_NOT_SUPPORTED,
           "this build cannot load a driver image (only a 32-bit x86 build can)");
    h.driverImage = options.driver_image;
  }
  h.usb = usb;
  h.usbDevice = usbSelector;
  h.usbDetach = options.detach_kernel_driver != 0;
  // Fatal platform errors are thrown instead of ending the process; Call reports them as
  // QXCAM_ERROR_OTHER.
  h.fatalMode = qx::kernel::FatalMode::kThrow;
  if (options.control_log != nullptr) {
    // The function and its user pointer are copied out because `options` is a local and the log
    // runs long after this call has returned. What the user pointer leads to must stay valid while
    // the camera is open.
    const qxcam_control_log_fn log = options.control_log;
    void* user = options.control_log_user;
    h.controlLog = [log, user](const qx::usb::SetupPacket& s, std::span<const uint8_t> data,
                               const char* failure) {
      // The record lives on the stack and its data belongs to the request, so the log function
      // must copy what it wants to keep.
      qxcam_control_record r{};
      r.request_type = s.bmRequestType;
      r.request = s.bRequest;
      r.value = s.wValue;
      r.index = s.wIndex;
      r.length = s.wLength;
      r.data = data.data();
      r.data_length = data.size();
      r.failure = failure;
      inCallback = true;
      log(&r, user);
      inCallback = false;
    };
  }
  // Owned by the unique_ptr until it is entered in the context's set, so a failed start or a
  // failed insert frees the handle and its host.
  auto handle = std::make_unique<qxcam_device_handle>();
  qxcam::StartFailure failure = qxcam::StartFailure::kNone;
  handle->host = qxcam::DriverHost::Start(h, &why, &failure);
  if (!handle->host) Fail(ErrorOf(failure), why);
  handle->context = context;
  handle->device = device;
  {
    std::lock_guard<std::mutex> lock(context->mutex);
    context->handles.insert(handle.get());
  }
  *out = handle.release();
  return QXCAM_SUCCESS;
}

// Used by qxcam_close and qxcam_exit. Stops the stream, closes an idle pin, takes the camera down,
// and then removes the handle from the context. The first block ends before the delete because the
// mutex it holds is part of the handle.
int CloseHandle(qxcam_device_handle* h) {
  std::string findings;
  {
    std::unique_lock<std::mutex> lock(h->mutex);
    if (h->running) StopStream(*h, lock);
    ClosePin(*h);
    findings = h->host->Shutdown();
  }
  {
    std::lock_guard<std::mutex> lock(h->context->mutex);
    h->context->handles.erase(h);
  }
  // Read out before the handle is deleted; the handle's reference is dropped after it.
  qxcam_device* device = h->device;
  delete h;
  if (device != nullptr) qxcam_unref_device(device);
  // Reported last, when everything is released. A caller that gets QXCAM_ERROR_TEARDOWN no longer
  // has a handle and must not close it again.
  if (!findings.empty())
    Fail(QXCAM_ERROR_TEARDOWN, "the driver left things behind at teardown:\n" + findings);
  return QXCAM_SUCCESS;
}

bool Readable(const qxcam::CameraProperty& p) {
  // The camera set's items 6 to 8 only act when set; a get of them answers a constant.
  return !(p.custom && p.id >= 6);
}

const qxcam::CameraProperty& Control(uint32_t id) {
  const qxcam::CameraProperty* p = qxcam::FindCameraProperty(id);
  if (p == nullptr) Fail(QXCAM_ERROR_NOT_FOUND, "no control " + std::to_string(id));
  return *p;
}

struct Range {
  int64_t minimum = 0, maximum = 0, step = 1, defaultValue = 0;
  bool published = false;
};

// The range of a control: the camera's own what the driver takes and uses; the proc amp
// ones what the driver publishes (nothing is known without a camera).
Range RangeOf(qxcam_device_handle* h, const qxcam::CameraProperty& p) {
  Range r;
  if (p.custom) {
    r.minimum = p.minimum;  // what the driver takes and uses (camera_props.cpp)
    r.maximum = p.maximum;
    return r;
  }
  const auto pub = h != nullptr ? qxcam::PublishedRangeOf(h->host->Device(), p) : std::nullopt;
  if (pub) {
    r.minimum = pub->minimum;
    r.maximum = pub->maximum;
    r.step = pub->step;
    r.defaultValue = pub->defaultValue.value_or(0);
    r.published = true;
    return r;
  }
  r.minimum = INT32_MIN;
  r.maximum = INT32_MAX;
  return r;
}

}  // namespace

extern "C" {

const char* qxcam_version(void) {
  return QXCAM_VERSION_STRING;
}

int qxcam_has_capability(uint32_t capability) {
  switch (capability) {
    case QXCAM_CAP_USB:
      return QXCAM_HAVE_LIBUSB;
    case QXCAM_CAP_DRIVER_IMAGE:
      return qxcam::CanLoadDriverImage() ? 1 : 0;
    default:
      return 0;
  }
}

const char* qxcam_error_name(int code) {
  switch (code) {
// The # operator takes the argument as written, so the string is the constant's name and not its
// value. A new error code needs an entry here and one in qxcam_strerror.
#define QXCAM_NAME(x) \
  case x:             \
    return #x;
    QXCAM_NAME(QXCAM_SUCCESS)
    QXCAM_NAME(QXCAM_ERROR_IO)
    QXCAM_NAME(QXCAM_ERROR_INVALID_ARG)
    QXCAM_NAME(QXCAM_ERROR_ACCESS)
    QXCAM_NAME(QXCAM_ERROR_NO_DEVICE)
    QXCAM_NAME(QXCAM_ERROR_NOT_FOUND)
    QXCAM_NAME(QXCAM_ERROR_BUSY)
    QXCAM_NAME(QXCAM_ERROR_TIMEOUT)
    QXCAM_NAME(QXCAM_ERROR_OVERFLOW)
    QXCAM_NAME(QXCAM_ERROR_INTERRUPTED)
    QXCAM_NAME(QXCAM_ERROR_NO_MEM)
    QXCAM_NAME(QXCAM_ERROR_NOT_SUPPORTED)
    QXCAM_NAME(QXCAM_ERROR_OUT_OF_RANGE)
    QXCAM_NAME(QXCAM_ERROR_INVALID_MODE)
    QXCAM_NAME(QXCAM_ERROR_CALLBACK_THREAD)
    QXCAM_NAME(QXCAM_ERROR_DRIVER)
    QXCAM_NAME(QXCAM_ERROR_TEARDOWN)
    QXCAM_NAME(QXCAM_ERROR_OTHER)
#undef QXCAM_NAME
  }
  return "QXCAM_ERROR_UNKNOWN";
}

const char* qxcam_strerror(int code) {
  switch (code) {
    case QXCAM_SUCCESS:
      return "success";
    case QXCAM_ERROR_IO:
      return "a device or file operation failed";
    case QXCAM_ERROR_INVALID_ARG:
      return "an invalid argument";
    case QXCAM_ERROR_ACCESS:
      return "no permission to open the camera";
    case QXCAM_ERROR_NO_DEVICE:
      return "the camera is gone";
    case QXCAM_ERROR_NOT_FOUND:
      return "no such camera, format or control";
    case QXCAM_ERROR_BUSY:
      return "the camera or the driver is in use";
    case QXCAM_ERROR_TIMEOUT:
      return "no frame arrived in time";
    case QXCAM_ERROR_OVERFLOW:
      return "the buffer is too small, or every frame buffer is held";
    case QXCAM_ERROR_INTERRUPTED:
      return "the wait was ended by a stop";
    case QXCAM_ERROR_NO_MEM:
      return "out of memory";
    case QXCAM_ERROR_NOT_SUPPORTED:
      return "not supported here";
    case QXCAM_ERROR_OUT_OF_RANGE:
      return "the value is outside the control's range";
    case QXCAM_ERROR_INVALID_MODE:
      return "not possible in the stream's present state";
    case QXCAM_ERROR_CALLBACK_THREAD:
      return "the library cannot be called from a frame callback";
    case QXCAM_ERROR_DRIVER:
      return "the driver failed the request";
    case QXCAM_ERROR_TEARDOWN:
      return "the driver left requests or memory behind";
    case QXCAM_ERROR_OTHER:
      return "an unexpected failure";
  }
  return "an unknown error code";
}

const char* qxcam_error_detail(void) {
  // Does not go through Call, which would clear the text. The pointer leads into this thread's
  // string, so it is good until the thread's next call that does. Text can also be there after a
  // success, as with the note of qxcam_get_device_list.
  return detail.c_str();
}

int qxcam_init(qxcam_context** context, const qxcam_init_options* options) {
  return Call([&]() -> int {
    Require(context != nullptr, "no place for the context");
    *context = nullptr;
    const qxcam_init_options o =
        OptionsOf(options, QXCAM_FIRST_END(qxcam_init_options, no_install), "qxcam_init_options");
    auto c = std::make_unique<qxcam_context>();
    // The paths are copied, so the caller may free its option struct after the call. Null leaves
    // them empty, which OpenWith takes as a request for the defaults.
    if (o.settings_dir != nullptr) c->settingsDir = o.settings_dir;
    if (o.state_dir != nullptr) c->stateDir = o.state_dir;
    c->noInstall = o.no_install != 0;
    *context = c.release();
    return QXCAM_SUCCESS;
  });
}

// Closes handles one at a time until the set is empty; each CloseHandle removes its own entry.
// Devices are not tracked here, so the caller still drops its references to them. Called from a
// callback it frees nothing, and as it returns no code only the detail text tells.
void qxcam_exit(qxcam_context* context) {
  Call([&]() -> int {
    if (context == nullptr) return QXCAM_SUCCESS;
    for (;;) {
      qxcam_device_handle* h = nullptr;
      {
        // Held only to pick a handle. CloseHandle takes the same mutex, which is not recursive, so
        // it has to be free again by then.
        std::lock_guard<std::mutex> lock(context->mutex);
        if (context->handles.empty()) break;
        h = *context->handles.begin();
      }
      try {
        CloseHandle(h);
      } catch (const Failure&) {
        // closed anyway
      }
    }
    delete context;
    return QXCAM_SUCCESS;
  });
}

// The simulated camera comes first and is present in every build, so a successful result is at
// least 1. Trouble with listing USB cameras is no error: the list is then just shorter, and the
// reason is left as the detail text.
int qxcam_get_device_list(qxcam_context* context, qxcam_device*** list) {
  return Call([&]() -> int {
    Require(context != nullptr && list != nullptr, "no context or no place for the list");
    *list = nullptr;
    std::vector<qxcam_device*> found;
    found.push_back(NewDevice(context, QXCAM_DEVICE_SIM, 0, 0));
    std::string note;
#if QXCAM_HAVE_LIBUSB
    std::vector<qx::libusb::DeviceInfo> usb;
    if (qx::libusb::ListDevices(qx::libusb::kCameraVendorId, qx::libusb::kCameraProductId, &usb,
                                &note)) {
      for (const auto& d : usb) {
        qxcam_device* dev = NewDevice(context, QXCAM_DEVICE_USB, d.bus, d.address);
        dev->info.vendor_id = d.vendorId;
        dev->info.product_id = d.productId;
        found.push_back(dev);
      }
    } else {
      note = "no USB cameras: " + note;
    }
#else
    note = "built without USB support (libusb-1.0)";
#endif
    // One more slot than the count returned, for the null at which qxcam_free_device_list stops.
    auto* out = new qxcam_device*[found.size() + 1];
    std::copy(found.begin(), found.end(), out);
    out[found.size()] = nullptr;
    *list = out;
    detail = note;
    return int(found.size());
  });
}

// With `unref` 0 only the array is freed and the references pass to the caller, who can keep some
// of the devices and drop the others.
void qxcam_free_device_list(qxcam_device** list, int unref) {
  if (list == nullptr) return;
  if (unref)
    for (qxcam_device** d = list; *d != nullptr; ++d) qxcam_unref_device(*d);
  delete[] list;
}

qxcam_device* qxcam_ref_device(qxcam_device* device) {
  if (device != nullptr) device->refs.fetch_add(1);
  return device;
}

void qxcam_unref_device(qxcam_device* device) {
  // fetch_sub returns the count before the subtraction, so 1 means that this was the last
  // reference.
  if (device != nullptr && device->refs.fetch_sub(1) == 1) delete device;
}

int qxcam_get_device_info(const qxcam_device* device, qxcam_device_info* info) {
  return Call([&]() -> int {
    Require(device != nullptr && info != nullptr, "no device or no place for its info");
    *info = device->info;
    return QXCAM_SUCCESS;
  });
}

int qxcam_open(qxcam_device* device, const qxcam_open_options* options,
               qxcam_device_handle** handle) {
  return Call([&]() -> int {
    Require(device != nullptr, "no device");
    const bool usb = device->info.kind == QXCAM_DEVICE_USB;
    const int r = OpenWith(device->context, device, device->selector, usb, options, handle);
    // The handle's own reference, taken only once the open has succeeded, so a failed open leaves
    // the count as it was. The caller keeps its reference and may drop it while the camera is
    // open.
    qxcam_ref_device(device);
    return r;
  });
}

int qxcam_open_by_name(qxcam_context* context, const char* name, const qxcam_open_options* options,
                       qxcam_device_handle** handle) {
  return Call([&]() -> int {
    Require(context != nullptr && name != nullptr, "no context or no camera named");
    const std::string s = name;
    bool usb = false;
    std::string selector;
    qxcam_device* device = nullptr;
    if (s == "sim") {
      device = NewDevice(context, QXCAM_DEVICE_SIM, 0, 0);
    } else if (s == "usb" || s.rfind("usb:", 0) == 0) {
      usb = true;
      // "usb" and "usb:" both give an empty selector, which stands for the first matching camera;
      // "usb:1:7" gives "1:7".
      selector = s.size() > 4 ? s.substr(4) : "";
      device = NewDevice(context, QXCAM_DEVICE_USB, 0, 0);
      // NewDevice was called with bus 0 and address 0 and built its texts from them, so the name,
      // description and selector are replaced by what the caller gave.
      CopyText(device->info.name, sizeof device->info.name, s);
      CopyText(device->info.description, sizeof device->info.description, s);
      device->selector = selector;
    } else {
      Fail(QXCAM_ERROR_INVALID_ARG, "'" + s +
                                        "' names no camera: give sim, usb, usb:VID:PID "
                                        "(usb:f0c7:0710) or usb:BUS:ADDR (usb:1:7)");
    }
    // The reference made by NewDevice passes to the handle on success and is dropped by
    // CloseHandle. On failure there is no handle, so it is dropped here before the error goes on
    // to Call.
    try {
      return OpenWith(context, device, selector, usb, options, handle);
    } catch (...) {
      qxcam_unref_device(device);
      throw;
    }
  });
}

int qxcam_close(qxcam_device_handle* handle) {
  return Call([&]() -> int {
    if (handle == nullptr) return QXCAM_SUCCESS;
    return CloseHandle(handle);
  });
}

qxcam_device* qxcam_get_device(qxcam_device_handle* handle) {
  return handle != nullptr ? handle->device : nullptr;
}

int qxcam_get_formats(qxcam_device_handle* handle, qxcam_format* formats, size_t capacity) {
  return Call([&]() -> int {
    qxcam_device_handle& h = *Handle(handle);
    Require(formats != nullptr || capacity == 0, "no place for the formats");
    std::lock_guard<std::mutex> lock(h.mutex);
    const auto& offered = h.host->Formats();
    // Fills no more than `capacity` entries but returns the full number: with 12 formats and room
    // for 8, it writes 8 and returns 12. Calling with null and 0 asks for the number alone.
    for (size_t i = 0; i < offered.size() && i < capacity; ++i)
      formats[i] = FormatRecord(offered[i]);
    return int(offered.size());
  });
}

// Chooses a format, gets a pin open with it, repeats earlier control changes if the pin had to be
// replaced, and then starts the driver and queues the reads. Failures after the pin is open close
// it again, so the handle is left without a half-started stream.
int qxcam_start(qxcam_device_handle* handle, const qxcam_stream_params* params,
                qxcam_format* negotiated) {
  return Call([&]() -> int {
    qxcam_device_handle& h = *Handle(handle);
    Require(params != nullptr, "no stream parameters");
    const qxcam_stream_params p =
        OptionsOf(params, QXCAM_FIRST_END(qxcam_stream_params, user), "qxcam_stream_params");
    // From here on `params` means the checked copy, so fields that the caller's older header lacks
    // read as zero.
    params = &p;
    const uint32_t count = params->buffers == 0 ? 4 : params->buffers;
    // At least 2, so that one buffer can be with the driver while another is held by the caller or
    // the callback.
    Require(count >= 2 && count <= 16, "buffers must be 2 to 16");
    // An enum from C can hold any integer. The test relies on QXCAM_PIXEL_RGB24 having the highest
    // value of the accepted formats.
    Require(int(params->pixel) >= 0 && int(params->pixel) <= int(QXCAM_PIXEL_RGB24),
            "unknown pixel format");
    Require((params->width == 0) == (params->height == 0), "give both width and height, or none");
    std::unique_lock<std::mutex> lock(h.mutex);
    if (h.running) Fail(QXCAM_ERROR_INVALID_MODE, "a stream already runs");
    const qxcam::OfferedFormat* f = FindFormat(h, params->pixel, params->width, params->height);
    if (f == nullptr)
      Fail(QXCAM_ERROR_NOT_FOUND, "the driver does not offer " + std::to_string(params->width) +
                                      "x" + std::to_string(params->height) + " in that format");

    // The idle pin of the controls is opened again with the stream's format, and the sets made
    // on it are made again.
    std::vector<PendingSet> sets;
    // If the idle pin already has the wanted format it becomes the stream's pin as it is. The
    // control changes made on it are still in force and `sets` stays empty.
    if (h.pin && h.pinFormat != int(f->index)) {
      sets = h.sets;
      ClosePin(h);
    }
    h.sets.clear();
    // Stays empty when the idle pin is reused; h.negotiated then keeps the values of the offered
    // format.
    std::vector<uint8_t> opened;
    if (!h.pin) OpenPin(h, *f, &opened);
    // Repeated in the order they were made, so when a control was set several times the last value
    // holds in the end.
    for (const PendingSet& s : sets) {
      const NTSTATUS status =
          qxcam::SetCameraProperty(h.host->Device(), *s.property, s.value, s.automatic);
      if (!NT_SUCCESS(status)) {
        ClosePin(h);
        Fail(DriverCode(status), std::string("the driver refused ") + s.property->name +
                                     " again on the stream: " + qxcam::StatusText(status));
      }
    }

    h.negotiated = FormatRecord(*f);
    // The opened format may differ from the offered one, so its values take precedence, but only
    // if there are enough bytes for the whole structure.
    if (opened.size() >= sizeof(KS_DATAFORMAT_VIDEOINFOHEADER)) {
      const auto* v = reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(opened.data());
      const KS_BITMAPINFOHEADER& b = v->VideoInfoHeader.bmiHeader;
      h.negotiated.width = uint32_t(b.biWidth);
      // In a bitmap header a negative height marks rows stored top down; the frame's height is its
      // magnitude.
      h.negotiated.height = uint32_t(b.biHeight < 0 ? -b.biHeight : b.biHeight);
      h.negotiated.image_size = b.biSizeImage;
      h.negotiated.bits_per_pixel = b.biBitCount;
      h.negotiated.frame_interval_100ns = uint64_t(v->VideoInfoHeader.AvgTimePerFrame);
    }
    h.stats = {};
    h.sequence = 0;
    h.consecutiveFailures = 0;
    h.endedBy = 0;
    h.stopping = false;
    // All buffers are made before the first read is queued, and the vector then keeps its size
    // until the stop: the pin holds addresses of the bytes and callers hold addresses of the frame
    // records.
    h.buffers.assign(count, Buffer{});
    for (Buffer& b : h.buffers) b.bytes.assign(h.negotiated.image_size, 0);

    NTSTATUS status = h.pin->SetMasterClock(true);
    // Each step runs only if the one before succeeded, so `status` ends up with the first failure.
    if (NT_SUCCESS(status)) status = h.pin->SetState(KSSTATE_PAUSE);
    if (NT_SUCCESS(status)) status = h.pin->SetState(KSSTATE_RUN);
    if (!NT_SUCCESS(status)) {
      ClosePin(h);
      h.buffers.clear();
      Fail(h.host->CameraConnected() ? QXCAM_ERROR_DRIVER : QXCAM_ERROR_NO_DEVICE,
           "the driver did not start streaming: " + qxcam::StatusText(status));
    }
    for (size_t i = 0; i < h.buffers.size(); ++i) QueueBuffer(h, i);
    h.running = true;
    h.callback = params->callback;
    h.user = params->user;
    // Started last, and with the lock still held: Deliver first waits for the mutex, so it sees
    // the callback, the user pointer and the queued buffers complete.
    if (h.callback != nullptr) h.delivery = std::thread(Deliver, &h);
    if (negotiated != nullptr) *negotiated = h.negotiated;
    return QXCAM_SUCCESS;
  });
}

int qxcam_get_frame(qxcam_device_handle* handle, int timeout_ms, qxcam_frame** frame) {
  return Call([&]() -> int {
    qxcam_device_handle& h = *Handle(handle);
    Require(frame != nullptr, "no place for the frame");
    *frame = nullptr;
    Require(timeout_ms >= -1, "timeout_ms must be -1 (for ever), 0 or more");
    std::unique_lock<std::mutex> lock(h.mutex);
    if (!h.running) Fail(QXCAM_ERROR_INVALID_MODE, "no stream runs");
    // Two consumers would take completions from each other, so a stream with a callback cannot be
    // read this way as well.
    if (h.callback != nullptr)
      Fail(QXCAM_ERROR_INVALID_MODE, "the stream delivers its frames to its callback");
    const int i = NextFrame(h, lock, timeout_ms);
    if (i == QXCAM_ERROR_TIMEOUT) Fail(i, "no frame within " + std::to_string(timeout_ms) + " ms");
    if (i == QXCAM_ERROR_OVERFLOW) Fail(i, "every frame buffer is held: release a frame first");
    if (i < 0) Fail(i, WhyEnded(h, i));
    // Marked while the lock is still held from NextFrame. The caller gets the address of the
    // record inside the buffer, valid until it is released or the stream stops.
    h.buffers[size_t(i)].state = Buffer::State::kHeld;
    *frame = &h.buffers[size_t(i)].frame;
    return QXCAM_SUCCESS;
  });
}

int qxcam_release_frame(qxcam_device_handle* handle, qxcam_frame* frame) {
  return Call([&]() -> int {
    qxcam_device_handle& h = *Handle(handle);
    Require(frame != nullptr, "no frame");
    std::lock_guard<std::mutex> lock(h.mutex);
    if (!h.running) return QXCAM_SUCCESS;  // the stream's stop took it back
    for (size_t i = 0; i < h.buffers.size(); ++i) {
      // The frame is recognised by its address alone and not read through, so a pointer that is
      // none of this stream's is refused without being followed.
      if (&h.buffers[i].frame != frame) continue;
      if (h.buffers[i].state != Buffer::State::kHeld)
        Fail(QXCAM_ERROR_INVALID_ARG, "the frame was released already");
      // After an end or during a stop the buffer gets no new read. The state still changes, so
      // that a second release of the same frame is noticed.
      if (h.endedBy == 0 && !h.stopping.load())
        QueueBuffer(h, i);
      else
        h.buffers[i].state = Buffer::State::kQueued;
      return QXCAM_SUCCESS;
    }
    Fail(QXCAM_ERROR_INVALID_ARG, "the frame is not one of this stream's");
  });
}

int qxcam_stop(qxcam_device_handle* handle) {
  return Call([&]() -> int {
    qxcam_device_handle& h = *Handle(handle);
    // A wait in qxcam_get_frame holds the lock only between its slices: it sees the flag.
    h.stopping = true;
    std::unique_lock<std::mutex> lock(h.mutex);
    if (!h.running) {
      h.stopping = false;
      Fail(QXCAM_ERROR_INVALID_MODE, "no stream runs");
    }
    StopStream(h, lock);
    return QXCAM_SUCCESS;
  });
}

int qxcam_get_stream_state(qxcam_device_handle* handle) {
  return Call([&]() -> int {
    qxcam_device_handle& h = *Handle(handle);
    std::lock_guard<std::mutex> lock(h.mutex);
    if (!h.running) Fail(QXCAM_ERROR_INVALID_MODE, "no stream runs");
    // Tells what a wait for frames has already found out and does not ask the camera itself. On a
    // stream without a callback, an unplug therefore shows here only after qxcam_get_frame has met
    // it.
    if (h.endedBy != 0) Fail(h.endedBy, WhyEnded(h, h.endedBy));
    return QXCAM_SUCCESS;
  });
}

int qxcam_get_stats(qxcam_device_handle* handle, qxcam_stats* stats) {
  return Call([&]() -> int {
    qxcam_device_handle& h = *Handle(handle);
    Require(stats != nullptr, "no place for the counters");
    std::lock_guard<std::mutex> lock(h.mutex);
    // The stream's own numbers start again with each qxcam_start and stay readable after a stop.
    // The four transfer and reset counters come from the host at each call.
    const qxcam::HostCounters c = h.host->Counters();
    *stats = h.stats;
    stats->control_requests = c.controlRequests;
    stats->iso_transfers = c.isoSubmitted;
    stats->pipe_resets = c.pipeResets;
    stats->port_resets = c.portResets;
    return QXCAM_SUCCESS;
  });
}

int qxcam_get_clock_ns(qxcam_device_handle* handle, int64_t* now_ns) {
  return Call([&]() -> int {
    Handle(handle);
    Require(now_ns != nullptr, "no place for the time");
    *now_ns = int64_t(qx::kernel::Clock::InterruptTime()) * 100;
    return QXCAM_SUCCESS;
  });
}

int qxcam_list_controls(qxcam_device_handle* handle, uint32_t* ids, size_t capacity) {
  return Call([&]() -> int {
    Require(ids != nullptr || capacity == 0, "no place for the ids");
    // The table is the same for every camera and the handle is not looked at, so null will do. As
    // with the formats, the full number is returned even if fewer ids fit.
    const auto& all = qxcam::CameraProperties();
    for (size_t i = 0; i < all.size() && i < capacity; ++i) ids[i] = all[i].control;
    return int(all.size());
  });
}

int qxcam_find_control(const char* name, uint32_t* id) {
  return Call([&]() -> int {
    Require(name != nullptr && id != nullptr, "no name or no place for the id");
    const qxcam::CameraProperty* p = qxcam::FindCameraProperty(std::string(name));
    if (p == nullptr) Fail(QXCAM_ERROR_NOT_FOUND, std::string("no control named ") + name);
    *id = p->control;
    return QXCAM_SUCCESS;
  });
}

int qxcam_describe_control(qxcam_device_handle* handle, uint32_t id, qxcam_control_info* info) {
  return Call([&]() -> int {
    Require(info != nullptr, "no place for the description");
    const qxcam::CameraProperty& p = Control(id);
    std::unique_lock<std::mutex> lock;
    // Works without a handle too, but then there is no current value and no range from the driver.
    // With one, describing a control may open the idle pin.
    if (handle != nullptr) {
      lock = std::unique_lock<std::mutex>(handle->mutex);
      EnsurePin(*handle);
    }
    qxcam_control_info r{};
    r.id = p.control;
    CopyText(r.name, sizeof r.name, p.name);
    CopyText(r.description, sizeof r.description, p.meaning);
    const Range range = RangeOf(handle, p);
    r.minimum = range.minimum;
    r.maximum = range.maximum;
    r.step = range.step;
    r.default_value = range.defaultValue;
    r.flags = (Readable(p) ? QXCAM_CONTROL_READABLE : 0) |
              (p.settable ? QXCAM_CONTROL_WRITABLE : 0) | (p.custom ? QXCAM_CONTROL_CAMERA : 0) |
              (range.published ? QXCAM_CONTROL_PUBLISHED : 0) |
              (p.control == QXCAM_CONTROL_WHITE_BALANCE ? QXCAM_CONTROL_AUTO : 0);
    if (handle != nullptr && Readable(p)) {
      qxcam::PropertyValue v;
      const NTSTATUS status = qxcam::GetCameraProperty(handle->host->Device(), p, &v);
      if (!NT_SUCCESS(status))
        Fail(DriverCode(status),
             std::string("cannot read ") + p.name + ": " + qxcam::StatusText(status));
      // Values of the camera's own controls are unsigned and the others signed: the bits of -1 are
      // reported as 4294967295 for the former and as -1 for the latter.
      r.current = p.custom ? int64_t(uint32_t(v.value)) : int64_t(v.value);
      if (!p.custom && (v.flags & KSPROPERTY_VIDEOPROCAMP_FLAGS_AUTO))
        r.value_flags = QXCAM_CONTROL_VALUE_AUTO;
    }
    *info = r;
    return QXCAM_SUCCESS;
  });
}

int qxcam_get_control(qxcam_device_handle* handle, uint32_t id, int64_t* value,
                      uint32_t* value_flags) {
  return Call([&]() -> int {
    qxcam_device_handle& h = *Handle(handle);
    Require(value != nullptr, "no place for the value");
    const qxcam::CameraProperty& p = Control(id);
    // Checked before EnsurePin, so a request that cannot succeed does not open a pin.
    if (!Readable(p)) Fail(QXCAM_ERROR_NOT_SUPPORTED, std::string(p.name) + " can only be set");
    std::lock_guard<std::mutex> lock(h.mutex);
    EnsurePin(h);
    qxcam::PropertyValue v;
    const NTSTATUS status = qxcam::GetCameraProperty(h.host->Device(), p, &v);
    if (!NT_SUCCESS(status))
      Fail(DriverCode(status),
           std::string("cannot read ") + p.name + ": " + qxcam::StatusText(status));
    *value = p.custom ? int64_t(uint32_t(v.value)) : int64_t(v.value);
    if (value_flags != nullptr)
      *value_flags = !p.custom && (v.flags & KSPROPERTY_VIDEOPROCAMP_FLAGS_AUTO)
                         ? QXCAM_CONTROL_VALUE_AUTO
                         : 0;
    return QXCAM_SUCCESS;
  });
}

int qxcam_set_control(qxcam_device_handle* handle, uint32_t id, int64_t value,
                      uint32_t value_flags) {
  return Call([&]() -> int {
    qxcam_device_handle& h = *Handle(handle);
    const qxcam::CameraProperty& p = Control(id);
    if (!p.settable) Fail(QXCAM_ERROR_NOT_SUPPORTED, std::string(p.name) + " cannot be set");
    const bool automatic = (value_flags & QXCAM_CONTROL_VALUE_AUTO) != 0;
    if (automatic && p.control != QXCAM_CONTROL_WHITE_BALANCE)
      Fail(QXCAM_ERROR_INVALID_ARG, std::string(p.name) + " has no automatic mode");
    std::lock_guard<std::mutex> lock(h.mutex);
    EnsurePin(h);
    // In automatic mode the given value is not checked against the range.
    if (!automatic) {
      const Range r = RangeOf(&h, p);
      if (value < r.minimum || value > r.maximum)
        Fail(QXCAM_ERROR_OUT_OF_RANGE,
             "out of range " + std::to_string(r.minimum) + ".." + std::to_string(r.maximum));
    }
    const NTSTATUS status = qxcam::SetCameraProperty(h.host->Device(), p, value, automatic);
    if (!NT_SUCCESS(status)) Fail(DriverCode(status), qxcam::StatusText(status));
    // Recorded only on the idle pin, which qxcam_start may have to replace. A change made during a
    // stream acts on the stream's pin directly and needs no repeating.
    if (!h.running) h.sets.push_back({&p, value, automatic});
    return QXCAM_SUCCESS;
  });
}

int qxcam_sim(qxcam_device_handle* handle, qxcam_sim_action action) {
  return Call([&]() -> int {
    qxcam_device_handle& h = *Handle(handle);
    std::lock_guard<std::mutex> lock(h.mutex);
    // Tested first because the actions below exist only on the simulated camera. An unplug here is
    // not reported by this call; a running stream finds it in NextFrame through CameraConnected.
    if (h.host->Usb()) Fail(QXCAM_ERROR_NOT_SUPPORTED, "not the simulated camera");
    switch (action) {
      case QXCAM_SIM_PRESS_BUTTON:
        h.host->Camera().PressButton();
        break;
      case QXCAM_SIM_UNPLUG:
        h.host->Camera().Unplug();
        break;
      case QXCAM_SIM_REPLUG:
        h.host->Camera().Replug();
        break;
      default:
        Fail(QXCAM_ERROR_INVALID_ARG, "unknown action " + std::to_string(int(action)));
    }
    return QXCAM_SUCCESS;
  });
}

}  // extern "C"
