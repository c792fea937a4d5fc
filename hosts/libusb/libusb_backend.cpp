/*
 * Carries USB bus requests to a real device through libusb and reports each result in USBD status
 * codes. Control, isochronous and bulk or interrupt requests become asynchronous libusb transfers,
 * which the event thread completes through Callback and Finish. Configuration, interface,
 * endpoint-reset and port-reset requests block inside libusb, so they queue for a second thread
 * that runs them one at a time. One mutex guards the queue and the transfer pool, and one
 * condition variable announces changes to both. Once a call reports the device missing, the gone
 * flag stays set and later requests fail without reaching libusb.
 */
#include "hosts/libusb/libusb_backend.h"

#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/kernel/runtime.h"

namespace qx::libusb {

namespace {

// Longer than the driver's own 9-s limit on a synchronous request, so that limit is what acts;
// this one only keeps a control transfer from waiting forever.
constexpr unsigned kControlTimeoutMs = 20000;

// Reads the whole string as one number and leaves *out untouched on failure. The digit limit also
// prevents overflow: callers pass at most four hex or three decimal digits. In base 16, "f0c7"
// runs through 15, 240 and 3852 to 61639.
bool ParseNumber(const std::string& s, int base, size_t maxDigits, unsigned* out) {
  if (s.empty() || s.size() > maxDigits) return false;
  unsigned v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
  }
  *out = v;
  return true;
}

// Serves both whole transfers and single isochronous packets, since libusb uses the same status
// type for the two.
USBD_STATUS TransferStatus(libusb_transfer_status s) {
  switch (s) {
    case LIBUSB_TRANSFER_COMPLETED:
      return USBD_STATUS_SUCCESS;
    case LIBUSB_TRANSFER_CANCELLED:
      return USBD_STATUS_CANCELED;
    case LIBUSB_TRANSFER_STALL:
      return USBD_STATUS_STALL_PID;
    case LIBUSB_TRANSFER_NO_DEVICE:
      return USBD_STATUS_DEVICE_GONE;
    case LIBUSB_TRANSFER_OVERFLOW:
      return USBD_STATUS_DATA_OVERRUN;
    // Time-outs and general errors share one code, which Finish then narrows by request type: a
    // CRC error for a packet, a failed request for isochronous, a short transfer for an IN request
    // that came up short.
    case LIBUSB_TRANSFER_TIMED_OUT:
    case LIBUSB_TRANSFER_ERROR:
    default:
      return USBD_STATUS_DEV_NOT_RESPONDING;
  }
}

// A libusb error of a blocking call or a submission as a request status.
USBD_STATUS ErrorStatus(int error) {
  switch (error) {
    case LIBUSB_SUCCESS:
      return USBD_STATUS_SUCCESS;
    case LIBUSB_ERROR_PIPE:
      return USBD_STATUS_STALL_PID;
    case LIBUSB_ERROR_NO_DEVICE:
    // libusb_reset_device gives NOT_FOUND when the device has to be enumerated again, which makes
    // the open handle useless. RunOp translates the same error differently for a missing interface
    // or alternate setting.
    case LIBUSB_ERROR_NOT_FOUND:
      return USBD_STATUS_DEVICE_GONE;
    case LIBUSB_ERROR_BUSY:
      return USBD_STATUS_ERROR_BUSY;
    case LIBUSB_ERROR_INVALID_PARAM:
      return USBD_STATUS_INVALID_PARAMETER;
    case LIBUSB_ERROR_NO_MEM:
      return USBD_STATUS_INSUFFICIENT_RESOURCES;
    case LIBUSB_ERROR_NOT_SUPPORTED:
      return USBD_STATUS_NOT_SUPPORTED;
    default:
      return USBD_STATUS_DEV_NOT_RESPONDING;
  }
}

}  // namespace

// Empty text succeeds with a default Selector. On failure *out has already been reset, so an
// earlier selection in it is lost.
bool ParseSelector(const std::string& text, Selector* out, std::string* why) {
  *out = Selector{};
  if (text.empty()) return true;
  const size_t colon = text.find(':');
  if (colon == std::string::npos) {
    *why = "'" + text + "' names no USB device: give VID:PID (f0c7:0710) or BUS:ADDR (1:7)";
    return false;
  }
  const std::string a = text.substr(0, colon), b = text.substr(colon + 1);
  unsigned x = 0, y = 0;
  // Exactly four digits on each side mean VID:PID, and the address form takes at most three, so no
  // text fits both: "0001:0007" is a vendor and product, "001:007" is bus 1, address 7.
  if (a.size() == 4 && b.size() == 4 && ParseNumber(a, 16, 4, &x) && ParseNumber(b, 16, 4, &y)) {
    out->vendorId = static_cast<uint16_t>(x);
    out->productId = static_cast<uint16_t>(y);
    return true;
  }
  // USB device addresses run from 1 to 127, 0 being the address of a device not yet assigned one.
  // So "1:7" passes, while "1:0" and "1:128" are refused.
  if (ParseNumber(a, 10, 3, &x) && ParseNumber(b, 10, 3, &y) && x <= 255 && y >= 1 && y <= 127) {
    out->byAddress = true;
    out->bus = static_cast<uint8_t>(x);
    out->address = static_cast<uint8_t>(y);
    return true;
  }
  *why = "'" + text + "' names no USB device: give VID:PID (four hex digits each, f0c7:0710) " +
         "or BUS:ADDR (decimal, 1:7)";
  return false;
}

// Uses a libusb context of its own, so it works whether or not a backend is open. It reads
// descriptors without opening any device, so it needs no access rights to the nodes.
bool ListDevices(uint16_t vendorId, uint16_t productId, std::vector<DeviceInfo>* out,
                 std::string* why) {
  out->clear();
  libusb_context* ctx = nullptr;
  int r = libusb_init(&ctx);
  if (r != 0) {
    *why = std::string("cannot start libusb: ") + libusb_strerror(r);
    return false;
  }
  libusb_device** list = nullptr;
  const ssize_t n = libusb_get_device_list(ctx, &list);
  for (ssize_t i = 0; i < n; ++i) {
    libusb_device_descriptor d{};
    if (libusb_get_device_descriptor(list[i], &d) != 0) continue;
    if (d.idVendor != vendorId || d.idProduct != productId) continue;
    out->push_back({libusb_get_bus_number(list[i]), libusb_get_device_address(list[i]), d.idVendor,
                    d.idProduct});
  }
  // The 1 also drops the list's reference on each device, which is why the loop keeps copied
  // numbers rather than libusb_device pointers.
  if (n >= 0) libusb_free_device_list(list, 1);
  libusb_exit(ctx);
  return true;
}

struct LibusbBackend::Impl {
  // One libusb transfer record, reused from request to request.
  struct Transfer {
    Impl* impl = nullptr;
    libusb_transfer* t = nullptr;
    // Number of packet descriptors allocated with t. A request with more packets cannot use this
    // record.
    int isoCapacity = 0;
    usb::BusRequest* req = nullptr;
    std::vector<uint8_t> staging;  // control: setup + data; iso: when packets are not back to back
    // True when the isochronous data lands in staging and Finish must copy it out packet by
    // packet.
    bool staged = false;
    // Set before submission and cleared only after the request's done has returned, or when
    // submission fails. Waiters rely on this to know that the callback is over.
    bool inFlight = false;
    // Goes up with each use of the record, so a waiter can tell the transfer it cancelled from a
    // later one in the same record.
    uint64_t serial = 0;
  };

  Options options;
  DeviceInfo info;
  libusb_context* ctx = nullptr;
  libusb_device_handle* handle = nullptr;
  // Zero point for the frame numbers in FrameNumber and Finish.
  std::chrono::steady_clock::time_point opened;

  std::mutex mutex;
  // Shared by the request thread, AbortEndpoint and the destructor, each waiting for something
  // different, hence notify_all throughout.
  std::condition_variable cv;
  // Owns every record until the destructor. The unique_ptr keeps each address fixed as the vector
  // grows, which freeTransfers and libusb's user_data depend on.
  std::vector<std::unique_ptr<Transfer>> transfers;
  std::vector<Transfer*> freeTransfers;
  std::deque<usb::BusRequest*> ops;  // waiting for the request thread
  usb::BusRequest* opRunning = nullptr;
  // Interfaces held on the handle. Only the request thread changes this list and alternate, and
  // the destructor touches the list after joining that thread, so neither needs the mutex.
  std::vector<int> claimed;
  // Last alternate setting selected per interface, indexed by interface number. SetConfiguration
  // uses it to find the interfaces to put back to 0.
  uint8_t alternate[32] = {};
  std::string lastError;
  // Goes from false to true once and is never cleared. It is atomic because it is read and set
  // without the mutex.
  std::atomic<bool> gone{false};
  bool stopOps = false;
  std::atomic<int> stopEvents{0};
  std::thread eventThread, opsThread;
  std::thread::id eventThreadId;

  ~Impl();
  Transfer* AcquireLocked(int isoPackets);
  void SubmitTransfer(usb::BusRequest* r);
  static void LIBUSB_CALL Callback(libusb_transfer* t);
  void Finish(Transfer* x);
  void EventMain();
  void OpsMain();
  USBD_STATUS RunOp(usb::BusRequest* r);
  USBD_STATUS SetConfiguration(uint8_t value);
  void ReleaseInterfaces();
  void Fail(usb::BusRequest* r, USBD_STATUS status);
};

// Shuts down in dependency order: the request thread first, then the transfers, which still need
// the event thread, then that thread, and last the libusb objects. Open also relies on it after a
// failure, so threads, handle and context are each checked before use.
LibusbBackend::Impl::~Impl() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopOps = true;
    for (usb::BusRequest* r : ops) r->status = USBD_STATUS_CANCELED;
    cv.notify_all();
  }
  // An operation already running is allowed to finish. The requests still queued are completed
  // below, on this thread.
  if (opsThread.joinable()) opsThread.join();
  std::deque<usb::BusRequest*> left;
  {
    std::lock_guard<std::mutex> lock(mutex);
    left.swap(ops);
  }
  for (usb::BusRequest* r : left) r->done(r);
  // What is still in flight comes back cancelled while the event thread runs.
  {
    std::unique_lock<std::mutex> lock(mutex);
    for (auto& x : transfers) {
      if (x->inFlight) libusb_cancel_transfer(x->t);
    }
    // Cancelling only asks; the transfer ends when its callback runs. Freeing a record before that
    // would leave libusb writing to released memory.
    cv.wait(lock, [&] {
      return std::none_of(transfers.begin(), transfers.end(),
                          [](const auto& x) { return x->inFlight; });
    });
  }
  if (handle != nullptr) ReleaseInterfaces();
  stopEvents.store(1);
  // Wakes the event thread from its poll; otherwise the join could take up to the one-second
  // time-out.
  if (ctx != nullptr) libusb_interrupt_event_handler(ctx);
  if (eventThread.joinable()) eventThread.join();
  for (auto& x : transfers) libusb_free_transfer(x->t);
  if (handle != nullptr) libusb_close(handle);
  if (ctx != nullptr) libusb_exit(ctx);
}

void LibusbBackend::Impl::ReleaseInterfaces() {
  for (int i : claimed) libusb_release_interface(handle, i);
  claimed.clear();
}

void LibusbBackend::Impl::EventMain() {
  kernel::SetThreadName("usb-events");
  // libusb sleeps in poll() until a completion or the time-out; the time-out only bounds how
  // long a stop takes to be noticed when no interrupt reaches it.
  while (stopEvents.load() == 0) {
    timeval tv{1, 0};
    libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
  }
}

// Runs queued operations in order of submission, one at a time, so a selection's steps cannot
// overtake each other.
void LibusbBackend::Impl::OpsMain() {
  kernel::SetThreadName("usb-requests");
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    cv.wait(lock, [&] { return stopOps || !ops.empty(); });
    // A stop takes precedence over queued work, and the destructor completes whatever is left in
    // the queue.
    if (stopOps) return;
    usb::BusRequest* r = ops.front();
    ops.pop_front();
    opRunning = r;
    // RunOp can block for long, and SetConfiguration takes this mutex itself to record an error,
    // so holding it here would deadlock.
    lock.unlock();
    r->status = RunOp(r);
    lock.lock();
    opRunning = nullptr;
    // The done callback may call Submit, which locks the same mutex.
    lock.unlock();
    r->done(r);  // may submit the next step of a selection
    lock.lock();
  }
}

// Brings the device to the given configuration with all its interfaces claimed and at alternate
// setting 0. It can be repeated: an active configuration is not sent again and claimed interfaces
// are skipped.
USBD_STATUS LibusbBackend::Impl::SetConfiguration(uint8_t value) {
  if (value == 0) {  // unconfigure: the interfaces go back to the system
    ReleaseInterfaces();
    std::memset(alternate, 0, sizeof alternate);
    return USBD_STATUS_SUCCESS;
  }
  int active = -1;
  int r = libusb_get_configuration(handle, &active);
  if (r != 0) return ErrorStatus(r);
  if (active != value) {
    // libusb refuses to change the configuration with BUSY while this handle still has interfaces
    // claimed.
    ReleaseInterfaces();
    r = libusb_set_configuration(handle, value);
    if (r != 0) {
      // The lock covers only lastError, which LastError may be reading on another thread.
      std::lock_guard<std::mutex> lock(mutex);
      lastError =
          std::string("cannot select configuration ") + std::to_string(value) + ": " +
          libusb_strerror(r) +
          (r == LIBUSB_ERROR_BUSY ? " (a kernel driver holds the camera; see --usb-detach)" : "");
      return ErrorStatus(r);
    }
  }
  libusb_config_descriptor* config = nullptr;
  r = libusb_get_active_config_descriptor(libusb_get_device(handle), &config);
  if (r != 0) return ErrorStatus(r);
  const int interfaces = config->bNumInterfaces;
  libusb_free_config_descriptor(config);
  for (int i = 0; i < interfaces; ++i) {
    if (std::find(claimed.begin(), claimed.end(), i) != claimed.end()) continue;
    // The result of the detach is not checked: if a driver keeps the interface, the claim below
    // fails and supplies the message.
    if (options.detachKernelDriver && libusb_kernel_driver_active(handle, i) == 1) {
      libusb_detach_kernel_driver(handle, i);
    }
    r = libusb_claim_interface(handle, i);
    if (r != 0) {
      std::lock_guard<std::mutex> lock(mutex);
      lastError = "cannot claim interface " + std::to_string(i) + ": " + libusb_strerror(r) +
                  (r == LIBUSB_ERROR_BUSY
                       ? " (a kernel driver or another program holds it; --usb-detach detaches "
                         "a kernel driver)"
                       : "");
      return ErrorStatus(r);
    }
    // Recorded one by one, so that after a failure halfway the interfaces already claimed can
    // still be released.
    claimed.push_back(i);
  }
  // SET_CONFIGURATION puts every interface back to alternate setting 0.
  for (int i = 0; i < 32; ++i) {
    if (alternate[i] == 0) continue;
    r = libusb_set_interface_alt_setting(handle, i, 0);
    if (r != 0) return ErrorStatus(r);
    alternate[i] = 0;
  }
  return USBD_STATUS_SUCCESS;
}

// Runs on the request thread without the mutex and returns the status; OpsMain stores it and calls
// done.
USBD_STATUS LibusbBackend::Impl::RunOp(usb::BusRequest* r) {
  if (gone.load()) return USBD_STATUS_DEVICE_GONE;
  USBD_STATUS s = USBD_STATUS_SUCCESS;
  int e = 0;
  switch (r->op) {
    case usb::BusOp::kSetConfiguration:
      s = SetConfiguration(r->configurationValue);
      break;
    case usb::BusOp::kSetInterface:
      e = libusb_set_interface_alt_setting(handle, r->interfaceNumber, r->alternateSetting);
      // Here NOT_FOUND means that the interface is not claimed or the setting does not exist.
      // ErrorStatus would call the device gone, and the check at the end would then shut the
      // backend for good.
      s = e == LIBUSB_ERROR_NOT_FOUND ? USBD_STATUS_INVALID_PARAMETER : ErrorStatus(e);
      // Recorded only on success. The mask keeps the index within the 32 entries.
      if (e == 0) alternate[r->interfaceNumber & 31] = r->alternateSetting;
      break;
    case usb::BusOp::kResetEndpoint:
      // An isochronous endpoint has no halt; its pipe state lives in the host alone.
      if (r->pipeType != UsbdPipeTypeIsochronous)
        s = ErrorStatus(libusb_clear_halt(handle, r->endpoint));
      break;
    case usb::BusOp::kResetPort:
      e = libusb_reset_device(handle);
      s = ErrorStatus(e);
      break;
    default:
      s = USBD_STATUS_INVALID_PARAMETER;
  }
  if (s == USBD_STATUS_DEVICE_GONE) gone.store(true);
  return s;
}

// Takes a free record with room for the packets, most recently returned first, or allocates a new
// one. The caller must hold the mutex. Null means libusb had no memory, and the pool is then
// unchanged.
LibusbBackend::Impl::Transfer* LibusbBackend::Impl::AcquireLocked(int isoPackets) {
  for (size_t i = freeTransfers.size(); i-- > 0;) {
    Transfer* x = freeTransfers[i];
    if (x->isoCapacity >= isoPackets) {
      freeTransfers.erase(freeTransfers.begin() + long(i));
      return x;
    }
  }
  auto x = std::make_unique<Transfer>();
  x->impl = this;
  // At least 32 descriptors, so records made for control or bulk requests can later serve small
  // isochronous ones.
  x->isoCapacity = std::max(isoPackets, 32);
  x->t = libusb_alloc_transfer(x->isoCapacity);
  if (x->t == nullptr) return nullptr;
  transfers.push_back(std::move(x));
  return transfers.back().get();
}

// Completes a request that never got onto the bus. It calls done on the caller's thread, so a
// request can be finished before Submit returns. Isochronous packets are all marked untouched, so
// none of them looks like received data.
void LibusbBackend::Impl::Fail(usb::BusRequest* r, USBD_STATUS status) {
  r->status = status;
  if (r->op == usb::BusOp::kIsochronous && r->packets != nullptr) {
    r->errorCount = r->numberOfPackets;
    for (uint32_t i = 0; i < r->numberOfPackets; ++i) {
      r->packets[i].Length = 0;
      r->packets[i].Status = USBD_STATUS_ISO_NOT_ACCESSED_BY_HW;
    }
  }
  r->done(r);
}

void LibusbBackend::Impl::SubmitTransfer(usb::BusRequest* r) {
  const bool iso = r->op == usb::BusOp::kIsochronous;
  // Isochronous is accepted for IN endpoints only (bit 0x80 set), and it needs at least one packet
  // because packets[0] is read below.
  if (iso && (r->numberOfPackets == 0 || r->packets == nullptr || r->buffer == nullptr ||
              r->maxPacketSize == 0 || (r->endpoint & 0x80) == 0)) {
    return Fail(r, USBD_STATUS_INVALID_PARAMETER);
  }
  if (r->op == usb::BusOp::kControl && r->setup.wLength > 0 &&
      (r->buffer == nullptr || r->length < r->setup.wLength)) {
    return Fail(r, USBD_STATUS_INVALID_PARAMETER);
  }
  if (gone.load()) return Fail(r, USBD_STATUS_DEVICE_GONE);
  Transfer* x;
  {
    std::lock_guard<std::mutex> lock(mutex);
    x = AcquireLocked(iso ? static_cast<int>(r->numberOfPackets) : 0);
    // The record is marked in flight before submission because the callback may run before
    // libusb_submit_transfer returns.
    if (x != nullptr) {
      x->req = r;
      x->inFlight = true;
      ++x->serial;
    }
  }
  if (x == nullptr) return Fail(r, USBD_STATUS_INSUFFICIENT_RESOURCES);
  libusb_transfer* t = x->t;
  x->staged = false;
  switch (r->op) {
    case usb::BusOp::kControl: {
      // libusb expects the 8-byte setup packet and the data in one buffer: with wLength 34,
      // staging holds 42 bytes. IN data is copied back in Finish.
      x->staging.resize(LIBUSB_CONTROL_SETUP_SIZE + r->setup.wLength);
      libusb_fill_control_setup(x->staging.data(), r->setup.bmRequestType, r->setup.bRequest,
                                r->setup.wValue, r->setup.wIndex, r->setup.wLength);
      if (!r->setup.In() && r->setup.wLength > 0) {
        std::memcpy(x->staging.data() + LIBUSB_CONTROL_SETUP_SIZE, r->buffer, r->setup.wLength);
      }
      libusb_fill_control_transfer(t, handle, x->staging.data(), &Impl::Callback, x,
                                   kControlTimeoutMs);
      break;
    }
    case usb::BusOp::kIsochronous: {
      // libusb lays packets back to back; the request's packets may leave room between them.
      const uint32_t n = r->numberOfPackets;
      uint32_t total = 0;
      bool contiguous = r->packets[0].Offset == 0;
      for (uint32_t i = 0; i < n; ++i) {
        // A packet's room ends where the next one starts, or at the end of the buffer for the
        // last. Offsets must therefore not decrease or pass the length.
        const ULONG end = i + 1 < n ? r->packets[i + 1].Offset : r->length;
        if (r->packets[i].Offset > end || end > r->length) {
          std::lock_guard<std::mutex> lock(mutex);
          x->inFlight = false;
          freeTransfers.push_back(x);
          return Fail(r, USBD_STATUS_INVALID_PARAMETER);
        }
        // With offsets 0 and 1024, length 2048 and a maximum packet of 1000, each packet gets 1000
        // bytes. The second then belongs at 1000 for libusb but at 1024 for the request, so the
        // data goes through a staging buffer of 2000 bytes.
        const uint32_t capacity = std::min<uint32_t>(end - r->packets[i].Offset, r->maxPacketSize);
        if (r->packets[i].Offset != total) contiguous = false;
        total += capacity;
        r->packets[i].Length = 0;
        r->packets[i].Status = USBD_STATUS_PENDING;
      }
      uint8_t* buffer = r->buffer;
      if (!contiguous) {
        x->staged = true;
        x->staging.resize(total);
        buffer = x->staging.data();
      }
      libusb_fill_iso_transfer(t, handle, r->endpoint, buffer, static_cast<int>(total),
                               static_cast<int>(n), &Impl::Callback, x, 0);
      // These lengths must match the capacities summed above, since libusb derives each packet's
      // position from them.
      for (uint32_t i = 0; i < n; ++i) {
        const ULONG end = i + 1 < n ? r->packets[i + 1].Offset : r->length;
        t->iso_packet_desc[i].length =
            std::min<uint32_t>(end - r->packets[i].Offset, r->maxPacketSize);
      }
      break;
    }
    case usb::BusOp::kBulkOrInterrupt: {
      if (r->pipeType == UsbdPipeTypeInterrupt) {
        libusb_fill_interrupt_transfer(t, handle, r->endpoint, r->buffer,
                                       static_cast<int>(r->length), &Impl::Callback, x, 0);
      } else {
        libusb_fill_bulk_transfer(t, handle, r->endpoint, r->buffer, static_cast<int>(r->length),
                                  &Impl::Callback, x, 0);
      }
      // With this flag libusb reports a short IN transfer as an error, which Finish turns into a
      // short-transfer status.
      t->flags = ((r->endpoint & 0x80) != 0 && !r->shortOk) ? LIBUSB_TRANSFER_SHORT_NOT_OK : 0;
      break;
    }
    default:
      break;
  }
  // After a successful submission neither x nor r may be touched here: the callback may already
  // have completed the request and freed the record for another.
  const int e = libusb_submit_transfer(t);
  if (e != 0) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      x->inFlight = false;
      freeTransfers.push_back(x);
      cv.notify_all();
    }
    if (e == LIBUSB_ERROR_NO_DEVICE) gone.store(true);
    Fail(r, ErrorStatus(e));
  }
}

void LIBUSB_CALL LibusbBackend::Impl::Callback(libusb_transfer* t) {
  auto* x = static_cast<Transfer*>(t->user_data);
  x->impl->Finish(x);
}

// Translates the libusb result into the request, calls done, then returns the record to the pool.
void LibusbBackend::Impl::Finish(Transfer* x) {
  libusb_transfer* t = x->t;
  usb::BusRequest* r = x->req;
  USBD_STATUS status = TransferStatus(t->status);
  if (status == USBD_STATUS_DEVICE_GONE) gone.store(true);
  switch (r->op) {
    case usb::BusOp::kControl: {
      const uint32_t moved = static_cast<uint32_t>(std::max(0, t->actual_length));
      r->actualLength = std::min<uint32_t>(moved, r->setup.wLength);
      if (r->setup.In() && r->actualLength > 0) {
        std::memcpy(r->buffer, x->staging.data() + LIBUSB_CONTROL_SETUP_SIZE, r->actualLength);
      }
      break;
    }
    case usb::BusOp::kIsochronous: {
      r->errorCount = 0;
      r->actualLength = 0;
      uint32_t from = 0;
      for (uint32_t i = 0; i < r->numberOfPackets; ++i) {
        const libusb_iso_packet_descriptor& d = t->iso_packet_desc[i];
        uint32_t length = std::min(d.actual_length, d.length);
        USBD_STATUS ps = TransferStatus(d.status);
        if (ps == USBD_STATUS_DEV_NOT_RESPONDING) ps = USBD_STATUS_CRC;  // damaged on the wire
        // In a cancelled request, packets that had already arrived keep their data and status; the
        // rest are reported as never reached.
        if (status == USBD_STATUS_CANCELED && ps != USBD_STATUS_SUCCESS) {
          ps = USBD_STATUS_ISO_NOT_ACCESSED_BY_HW;
          length = 0;
        }
        if (x->staged && length > 0) {
          std::memcpy(r->buffer + r->packets[i].Offset, x->staging.data() + from, length);
        }
        // Steps by the requested length, not the received one, because libusb leaves each packet
        // its full slot. In the example of two 1000-byte slots, the second packet is read at 1000
        // even if the first brought 200 bytes.
        from += d.length;
        r->packets[i].Length = length;
        r->packets[i].Status = ps;
        r->actualLength += length;
        if (ps != USBD_STATUS_SUCCESS) ++r->errorCount;
      }
      // Partial loss still counts as success: with 3 of 8 packets bad the request succeeds with
      // errorCount 3, and only 8 of 8 makes it fail.
      if (status == USBD_STATUS_SUCCESS && r->errorCount == r->numberOfPackets) {
        status = USBD_STATUS_ISOCH_REQUEST_FAILED;
      } else if (status == USBD_STATUS_DEV_NOT_RESPONDING) {
        status = USBD_STATUS_ISOCH_REQUEST_FAILED;
      }
      const uint32_t now =
          static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - opened)
                                    .count());
      // An estimate that allows one millisecond frame per packet: 8 packets completed at 5000 ms
      // give a start frame of 4992.
      r->startFrame = now - r->numberOfPackets;
      break;
    }
    case usb::BusOp::kBulkOrInterrupt: {
      r->actualLength = static_cast<uint32_t>(std::max(0, t->actual_length));
      const bool shortIn = (r->endpoint & 0x80) != 0 && r->actualLength < r->length;
      if (!r->shortOk && shortIn &&
          (status == USBD_STATUS_SUCCESS || status == USBD_STATUS_DEV_NOT_RESPONDING)) {
        status = USBD_STATUS_ERROR_SHORT_TRANSFER;
      }
      break;
    }
    default:
      break;
  }
  r->status = status;
  r->done(r);  // the request may be reused from here on
  // The lock is taken only after done, which may submit again and needs the mutex. It also means
  // that whoever waits for inFlight to clear knows done has returned.
  std::lock_guard<std::mutex> lock(mutex);
  x->req = nullptr;
  x->inFlight = false;
  freeTransfers.push_back(x);
  cv.notify_all();
}

// Opens the first device that matches the selector and starts both threads. On each failure it
// returns null with a reason, and destroying b cleans up what had been set up.
std::unique_ptr<LibusbBackend> LibusbBackend::Open(const Options& options, std::string* why) {
  std::unique_ptr<LibusbBackend> b(new LibusbBackend());
  b->impl_ = std::make_unique<Impl>();
  Impl& m = *b->impl_;
  m.options = options;
  int r = libusb_init(&m.ctx);
  if (r != 0) {
    m.ctx = nullptr;
    *why = std::string("cannot start libusb: ") + libusb_strerror(r);
    return nullptr;
  }
  libusb_device** list = nullptr;
  const ssize_t n = libusb_get_device_list(m.ctx, &list);
  libusb_device* found = nullptr;
  for (ssize_t i = 0; i < n && found == nullptr; ++i) {
    libusb_device_descriptor d{};
    if (libusb_get_device_descriptor(list[i], &d) != 0) continue;
    const Selector& s = options.selector;
    const bool match = s.byAddress ? (libusb_get_bus_number(list[i]) == s.bus &&
                                      libusb_get_device_address(list[i]) == s.address)
                                   : (d.idVendor == s.vendorId && d.idProduct == s.productId);
    if (!match) continue;
    found = list[i];
    m.info = {libusb_get_bus_number(found), libusb_get_device_address(found), d.idVendor,
              d.idProduct};
  }
  if (found != nullptr) {
    // The handle holds its own reference to the device, so the list can be freed right after. The
    // error stays in r for the message below.
    r = libusb_open(found, &m.handle);
    if (r != 0) m.handle = nullptr;
  }
  if (n >= 0) libusb_free_device_list(list, 1);
  const Selector& s = options.selector;
  char name[32];
  if (s.byAddress) {
    std::snprintf(name, sizeof name, "%03u:%03u", s.bus, s.address);
  } else {
    std::snprintf(name, sizeof name, "%04x:%04x", s.vendorId, s.productId);
  }
  if (found == nullptr) {
    *why = std::string("no USB device ") + name +
           " found (is the camera plugged in? `qxcam list` shows what is there)";
    return nullptr;
  }
  if (m.handle == nullptr) {
    *why = std::string("cannot open USB device ") + name + ": " + libusb_strerror(r) +
           (r == LIBUSB_ERROR_ACCESS
                ? " (install the udev rule and join the video group, see the README)"
                : "");
    return nullptr;
  }
  // Set before the threads start, because Finish reads it on the event thread without a lock.
  m.opened = std::chrono::steady_clock::now();
  // The threads refer to Impl, which stays at its heap address when b is moved to the caller.
  m.eventThread = std::thread([&m] { m.EventMain(); });
  m.eventThreadId = m.eventThread.get_id();
  m.opsThread = std::thread([&m] { m.OpsMain(); });
  return b;
}

LibusbBackend::~LibusbBackend() = default;

const DeviceInfo& LibusbBackend::Info() const {
  return impl_->info;
}

void LibusbBackend::Submit(usb::BusRequest* request) {
  request->status = USBD_STATUS_PENDING;
  request->actualLength = 0;
  request->errorCount = 0;
  switch (request->op) {
    case usb::BusOp::kControl:
    case usb::BusOp::kIsochronous:
    case usb::BusOp::kBulkOrInterrupt:
      impl_->SubmitTransfer(request);
      return;
    case usb::BusOp::kSetConfiguration:
    case usb::BusOp::kSetInterface:
    case usb::BusOp::kResetEndpoint:
    case usb::BusOp::kResetPort: {
      std::lock_guard<std::mutex> lock(impl_->mutex);
      impl_->ops.push_back(request);
      impl_->cv.notify_all();
      return;
    }
    default:
      impl_->Fail(request, USBD_STATUS_INVALID_PARAMETER);
  }
}

// A queued operation ends here, on the caller's thread. A transfer is only asked to stop, so its
// done may come after this returns. An operation already running is in neither place and runs to
// its end.
void LibusbBackend::Cancel(usb::BusRequest* request) {
  Impl& m = *impl_;
  std::unique_lock<std::mutex> lock(m.mutex);
  auto op = std::find(m.ops.begin(), m.ops.end(), request);
  if (op != m.ops.end()) {
    m.ops.erase(op);
    // Unlocked before done, which may call Submit.
    lock.unlock();
    request->status = USBD_STATUS_CANCELED;
    request->done(request);
    return;
  }
  for (auto& x : m.transfers) {
    // libusb ends it through the callback, CANCELLED unless it had finished already.
    if (x->inFlight && x->req == request) libusb_cancel_transfer(x->t);
  }
}

// Cancels the endpoint's transfers and, except on the event thread, waits until their done
// callbacks have returned. Control transfers and queued operations are left alone.
void LibusbBackend::AbortEndpoint(uint8_t endpoint) {
  Impl& m = *impl_;
  std::unique_lock<std::mutex> lock(m.mutex);
  std::vector<std::pair<Impl::Transfer*, uint64_t>> waiting;
  for (auto& x : m.transfers) {
    if (x->inFlight && x->req != nullptr && x->req->op != usb::BusOp::kControl &&
        x->req->endpoint == endpoint) {
      libusb_cancel_transfer(x->t);
      waiting.emplace_back(x.get(), x->serial);
    }
  }
  // The event thread itself cannot wait for the completions it has to deliver.
  if (std::this_thread::get_id() == m.eventThreadId) return;
  m.cv.wait(lock, [&] {
    return std::all_of(waiting.begin(), waiting.end(), [](const auto& w) {
      // The record may be in flight again with a new request before this thread wakes. A changed
      // serial shows that the cancelled use is over, so the wait does not extend to the new one.
      return !w.first->inFlight || w.first->serial != w.second;
    });
  });
}

uint32_t LibusbBackend::PortStatus() {
  Impl& m = *impl_;
  if (m.gone.load()) return 0;
  // Any request the device must answer tells whether it is still there; asking for the kernel
  // driver of interface 0 costs no bus traffic.
  const int r = libusb_kernel_driver_active(m.handle, 0);
  // Only NO_DEVICE counts as an unplug. Other errors, such as a platform without kernel driver
  // support, leave the port reported as connected.
  if (r == LIBUSB_ERROR_NO_DEVICE) {
    m.gone.store(true);
    return 0;
  }
  return USBD_PORT_ENABLED | USBD_PORT_CONNECTED;
}

// Milliseconds since opening stand in for the bus frame counter, as a full-speed frame lasts 1 ms.
// The 32-bit value wraps after about 49.7 days.
uint32_t LibusbBackend::FrameNumber() {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - impl_->opened)
                                   .count());
}

// A transfer is still counted while its done runs, but a queued operation is not, since OpsMain
// clears opRunning first.
size_t LibusbBackend::Outstanding() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  size_t n = impl_->ops.size() + (impl_->opRunning ? 1 : 0);
  for (auto& x : impl_->transfers) n += x->inFlight ? 1 : 0;
  return n;
}

// Returns a copy made under the lock. The text describes the latest failed configuration or claim,
// and a later success does not clear it.
std::string LibusbBackend::LastError() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->lastError;
}

}  // namespace qx::libusb
