#include "hosts/libusb/emulated_device.h"

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <umockdev.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/usb/descriptors.h"
#include "platform/usb/virtual_bus.h"

namespace qx::libusb {

namespace {

// The usbdevfs status of a bus result, as the kernel reports it for a URB or an iso packet.
int UrbStatus(USBD_STATUS s) {
  switch (s) {
    case USBD_STATUS_SUCCESS:
      return 0;
    case USBD_STATUS_CANCELED:
      return -ENOENT;
    case USBD_STATUS_STALL_PID:
    case USBD_STATUS_ENDPOINT_HALTED:
      return -EPIPE;
    case USBD_STATUS_CRC:
    case USBD_STATUS_BTSTUFF:
      return -EILSEQ;
    case USBD_STATUS_DATA_OVERRUN:
    case USBD_STATUS_BUFFER_OVERRUN:
      return -EOVERFLOW;
    case USBD_STATUS_ISO_NOT_ACCESSED_BY_HW:
      return -EXDEV;
    case USBD_STATUS_ERROR_SHORT_TRANSFER:
      return -EREMOTEIO;
    case USBD_STATUS_DEVICE_GONE:
      return -ESHUTDOWN;
    default:
      return -EPROTO;
  }
}

}  // namespace

struct EmulatedDevice::Impl {
  struct Urb {
    Impl* impl = nullptr;
    uint64_t owner = 0;                     // the client (an open of the node) it came from
    UMockdevIoctlData* urbData = nullptr;   // the client's struct usbdevfs_urb (with iso room)
    UMockdevIoctlData* bufData = nullptr;   // its buffer (a child of urbData)
    UMockdevIoctlData* descData = nullptr;  // its iso packet descriptors (a child of urbData)
    gulong clientAddr = 0;
    uint8_t headBytes[sizeof(usbdevfs_urb)] = {};  // the URB as submitted
    std::vector<usbdevfs_iso_packet_desc> isoDesc;
    std::vector<USBD_ISO_PACKET_DESCRIPTOR> packets;
    std::vector<uint8_t> data;  // what the bus reads and fills
    usb::BusRequest req;
    bool onBus = false;
    int status = 0;  // usbdevfs status once finished
  };

  usb::DeviceModel* model = nullptr;
  Options options;
  UMockdevTestbed* testbed = nullptr;
  std::string root, devNode, sysPath;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;
  UMockdevIoctlBase* handler = nullptr;
  std::unique_ptr<usb::VirtualBus> bus;
  int fifoFd = -1;  // our own end of the node, to make it ready or not

  // The configuration in use, for packet sizes and endpoint types.
  usb::Configuration config;
  uint8_t alternate[32] = {};

  mutable std::mutex mutex;
  std::vector<Urb*> inFlight;  // on the bus
  // Each open of the node reaps only its own URBs, as from a device node of its own; a URB
  // whose client has gone is freed when it finishes.
  std::map<UMockdevIoctlClient*, uint64_t> clients;
  uint64_t nextClient = 1;
  std::map<uint64_t, std::deque<Urb*>> reapable;
  std::vector<Urb*> orphans;  // finished after their client went; freed on the handler thread
  // Which client holds each claimed interface: a second claim fails with EBUSY.
  std::map<unsigned, uint64_t> claims;
  bool ready = false;
  bool gone = false;
  Stats stats;

  ~Impl();
  bool Build(std::string* why);
  void SetReadyLocked(bool on);
  bool CheckGone();
  void EndInFlight();
  static void BusDone(usb::BusRequest* r);
  USBD_STATUS RunSync(usb::BusRequest* r);
  const usb::EndpointInfo* Endpoint(uint8_t address);

  gboolean HandleIoctl(UMockdevIoctlClient* client);
  void Submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
  void Reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg, bool wait);
  void Discard(UMockdevIoctlClient* client, gulong addr);
  void Claim(UMockdevIoctlClient* client, unsigned request, UMockdevIoctlData* arg);
  uint64_t ClientLocked(UMockdevIoctlClient* client);
  void ClientVanished(UMockdevIoctlClient* client);
  void FreeOrphans();
  bool AnyReapableLocked() const;
  static void FreeUrb(Urb* u);
};

namespace {

const bool kTrace = getenv("QXCAM_EMULATED_USB_TRACE") != nullptr;

gboolean OnHandleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  if (kTrace) {
    std::fprintf(stderr, "emulated usb: ioctl 0x%lx\n", umockdev_ioctl_client_get_request(client));
  }
  return static_cast<EmulatedDevice::Impl*>(self)->HandleIoctl(client);
}

void OnClientVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  static_cast<EmulatedDevice::Impl*>(self)->ClientVanished(client);
}

// Completes the client's ioctl (and traces failures when asked to).
void Complete(UMockdevIoctlClient* client, long res, int err) {
  if (kTrace && res < 0) {
    std::fprintf(stderr, "emulated usb: ioctl 0x%lx fails: %s\n",
                 umockdev_ioctl_client_get_request(client), std::strerror(err));
  }
  umockdev_ioctl_client_complete(client, res, err);
}

// Reads `len` bytes the argument of the ioctl points to.
UMockdevIoctlData* Resolve(UMockdevIoctlData* arg, gsize offset, gsize len) {
  GError* error = nullptr;
  UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, offset, len, &error);
  if (error != nullptr) {
    g_error_free(error);
    return nullptr;
  }
  return d;
}

template <typename T>
bool ReadArg(UMockdevIoctlData* arg, T* out) {
  UMockdevIoctlData* d = Resolve(arg, 0, sizeof(T));
  if (d == nullptr || d->data_len < static_cast<gint>(sizeof(T))) return false;
  std::memcpy(out, d->data, sizeof(T));
  return true;
}

std::string Hex4(uint16_t v) {
  char b[8];
  std::snprintf(b, sizeof b, "%04x", v);
  return b;
}

}  // namespace

// libusb waits for a URB to reap by polling the node for POLLOUT, which a pipe reports while it
// is not full: the FIFO is kept full while nothing waits, and emptied when something does. It is
// made one page long, so one byte fills it.
void EmulatedDevice::Impl::SetReadyLocked(bool on) {
  if (on == ready || fifoFd < 0) return;
  ready = on;
  uint8_t bytes[4096] = {};
  if (on) {
    while (read(fifoFd, bytes, sizeof bytes) > 0) {
    }
  } else {
    while (write(fifoFd, bytes, sizeof bytes) > 0) {
    }
  }
}

// Once the model reports the device gone, the URBs in flight end as the kernel ends them
// (-ESHUTDOWN) and every later request fails with ENODEV.
bool EmulatedDevice::Impl::CheckGone() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (gone) return true;
    if ((bus->PortStatus() & USBD_PORT_CONNECTED) != 0) return false;
    gone = true;
  }
  EndInFlight();
  return true;
}

// Everything the bus holds ends (through BusDone, as -ESHUTDOWN).
void EmulatedDevice::Impl::EndInFlight() {
  bus->CancelAll();
}

const usb::EndpointInfo* EmulatedDevice::Impl::Endpoint(uint8_t address) {
  for (const usb::InterfaceSetting& s : config.settings) {
    if (s.alternate != alternate[s.number & 31]) continue;
    for (const usb::EndpointInfo& e : s.endpoints) {
      if (e.address == address) return &e;
    }
  }
  return nullptr;
}

void EmulatedDevice::Impl::BusDone(usb::BusRequest* r) {
  auto* u = static_cast<Urb*>(r->context);
  Impl* self = u->impl;
  // A device found gone as one of its requests ends takes the others with it, as the kernel
  // ends every URB of a device that has left.
  const bool connected = (self->bus->PortStatus() & USBD_PORT_CONNECTED) != 0;
  bool nowGone = false;
  {
    std::lock_guard<std::mutex> lock(self->mutex);
    if (!connected && !self->gone) self->gone = nowGone = true;
    if (self->gone) r->status = USBD_STATUS_DEVICE_GONE;
    u->onBus = false;
    for (size_t i = 0; i < self->inFlight.size(); ++i) {
      if (self->inFlight[i] == u) {
        self->inFlight.erase(self->inFlight.begin() + long(i));
        break;
      }
    }
    auto it = self->reapable.find(u->owner);
    if (it == self->reapable.end()) {
      self->orphans.push_back(u);  // its client closed the node
    } else {
      it->second.push_back(u);
      self->SetReadyLocked(true);
    }
  }
  if (nowGone) self->EndInFlight();
}

USBD_STATUS EmulatedDevice::Impl::RunSync(usb::BusRequest* r) {
  struct Wait {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  } wait;
  r->context = &wait;
  r->done = [](usb::BusRequest* q) {
    auto* w = static_cast<Wait*>(q->context);
    std::lock_guard<std::mutex> lock(w->m);
    w->done = true;
    w->cv.notify_all();
  };
  bus->Submit(r);
  std::unique_lock<std::mutex> lock(wait.m);
  wait.cv.wait(lock, [&] { return wait.done; });
  return r->status;
}

void EmulatedDevice::Impl::Submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  UMockdevIoctlData* head = Resolve(arg, 0, sizeof(usbdevfs_urb));
  if (head == nullptr) {
    Complete(client, -1, EFAULT);
    return;
  }
  auto u = std::make_unique<Urb>();
  u->impl = this;
  std::memcpy(u->headBytes, head->data, sizeof(usbdevfs_urb));
  usbdevfs_urb h;
  std::memcpy(&h, u->headBytes, sizeof(usbdevfs_urb));
  UMockdevIoctlData* urbData = head;
  const bool iso = h.type == USBDEVFS_URB_TYPE_ISO;
  if (iso) {
    const int n = h.number_of_packets;
    if (n <= 0 || n > 128) {
      Complete(client, -1, EINVAL);
      return;
    }
    // The packet descriptors follow the header in the client's memory, but the argument's
    // header was read with the ioctl's size and a second read of the same pointer gives that
    // block again. So the descriptors are read through a pointer field of our own: the
    // error_count/signr word (both rewritten before the client sees the URB again) points
    // there for the read and is put back at once.
    const gulong descAddr = head->client_addr + sizeof(usbdevfs_urb);
    constexpr gsize kSlot = offsetof(usbdevfs_urb, error_count);
    static_assert(kSlot % 8 == 0 && kSlot + 8 <= sizeof(usbdevfs_urb));
    uint8_t saved[8];
    std::memcpy(saved, head->data + kSlot, 8);
    umockdev_ioctl_data_update(head, kSlot,
                               reinterpret_cast<guint8*>(const_cast<gulong*>(&descAddr)), 8);
    u->descData = Resolve(head, kSlot, n * sizeof(usbdevfs_iso_packet_desc));
    umockdev_ioctl_data_update(head, kSlot, saved, 8);
    if (u->descData == nullptr) {
      Complete(client, -1, EFAULT);
      return;
    }
    u->isoDesc.resize(n);
    std::memcpy(u->isoDesc.data(), u->descData->data, n * sizeof(usbdevfs_iso_packet_desc));
  }
  if (h.buffer_length < 0 || h.buffer_length > (1 << 20)) {
    Complete(client, -1, EINVAL);
    return;
  }
  const size_t length = static_cast<size_t>(h.buffer_length);
  if (length > 0) {
    u->bufData = Resolve(urbData, offsetof(usbdevfs_urb, buffer), length);
    if (u->bufData == nullptr) {
      Complete(client, -1, EFAULT);
      return;
    }
    u->data.assign(u->bufData->data, u->bufData->data + length);
  }
  u->urbData = umockdev_ioctl_data_ref(urbData);
  u->clientAddr = urbData->client_addr;
  {
    std::lock_guard<std::mutex> lock(mutex);
    u->owner = ClientLocked(client);
  }

  usb::BusRequest& r = u->req;
  r.context = u.get();
  r.done = &Impl::BusDone;
  int error = CheckGone() ? ENODEV : 0;
  switch (h.type) {
    case USBDEVFS_URB_TYPE_CONTROL: {
      if (length < 8) {
        error = EINVAL;
        break;
      }
      r.op = usb::BusOp::kControl;
      r.setup.bmRequestType = u->data[0];
      r.setup.bRequest = u->data[1];
      r.setup.wValue = static_cast<uint16_t>(u->data[2] | u->data[3] << 8);
      r.setup.wIndex = static_cast<uint16_t>(u->data[4] | u->data[5] << 8);
      r.setup.wLength = static_cast<uint16_t>(u->data[6] | u->data[7] << 8);
      if (r.setup.wLength + 8u > length) {
        error = EINVAL;
        break;
      }
      r.buffer = r.setup.wLength ? u->data.data() + 8 : nullptr;
      r.length = r.setup.wLength;
      break;
    }
    case USBDEVFS_URB_TYPE_ISO: {
      const usb::EndpointInfo* e = Endpoint(h.endpoint);
      if (e == nullptr || e->Type() != UsbdPipeTypeIsochronous || !e->In()) {
        error = EINVAL;
        break;
      }
      r.op = usb::BusOp::kIsochronous;
      r.endpoint = e->address;
      r.pipeType = UsbdPipeTypeIsochronous;
      r.maxPacketSize = e->maxPacketSize;
      u->packets.resize(u->isoDesc.size());
      uint32_t offset = 0;
      for (size_t i = 0; i < u->isoDesc.size(); ++i) {
        if (u->isoDesc[i].length > e->maxPacketSize) error = EINVAL;
        u->packets[i] = {offset, 0, USBD_STATUS_PENDING};
        offset += u->isoDesc[i].length;
      }
      if (offset > length) error = EINVAL;
      r.buffer = u->data.data();
      r.length = offset;
      r.packets = u->packets.data();
      r.numberOfPackets = static_cast<uint32_t>(u->packets.size());
      r.asap = (h.flags & USBDEVFS_URB_ISO_ASAP) != 0;
      r.startFrame = static_cast<uint32_t>(h.start_frame);
      break;
    }
    case USBDEVFS_URB_TYPE_BULK:
    case USBDEVFS_URB_TYPE_INTERRUPT: {
      const usb::EndpointInfo* e = Endpoint(h.endpoint);
      if (e == nullptr || (e->Type() != UsbdPipeTypeBulk && e->Type() != UsbdPipeTypeInterrupt)) {
        error = EINVAL;
        break;
      }
      r.op = usb::BusOp::kBulkOrInterrupt;
      r.endpoint = e->address;
      r.pipeType = e->Type();
      r.maxPacketSize = e->maxPacketSize;
      r.interval = e->interval;
      r.shortOk = (h.flags & USBDEVFS_URB_SHORT_NOT_OK) == 0;
      r.buffer = u->data.data();
      r.length = static_cast<uint32_t>(length);
      break;
    }
    default:
      error = EINVAL;
  }
  if (error != 0) {
    if (kTrace) {
      const usb::EndpointInfo* e = Endpoint(h.endpoint);
      std::fprintf(stderr,
                   "emulated usb: URB type %d ep %02x length %zu packets %zu (first %u, "
                   "endpoint packets %d, alt %u) refused\n",
                   h.type, h.endpoint, length, u->isoDesc.size(),
                   u->isoDesc.empty() ? 0 : u->isoDesc[0].length, e ? e->maxPacketSize : -1,
                   alternate[0]);
    }
    umockdev_ioctl_data_unref(u->urbData);
    Complete(client, -1, error);
    return;
  }
  Urb* raw = u.release();
  {
    std::lock_guard<std::mutex> lock(mutex);
    raw->onBus = true;
    inFlight.push_back(raw);
    ++stats.submitted;
  }
  Complete(client, 0, 0);
  bus->Submit(&raw->req);  // may finish at once (a refused request)
}

void EmulatedDevice::Impl::Reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg, bool wait) {
  Urb* u = nullptr;
  CheckGone();
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = reapable.find(ClientLocked(client));
    if (it != reapable.end() && !it->second.empty()) {
      u = it->second.front();
      it->second.pop_front();
      ++stats.reaped;
    }
    if (!AnyReapableLocked()) SetReadyLocked(false);
    if (u == nullptr) {
      // A blocking reap on a quiet device would stall the handler; callers poll first.
      Complete(client, -1, gone ? ENODEV : EAGAIN);
      (void)wait;
      return;
    }
  }
  const usb::BusRequest& r = u->req;
  usbdevfs_urb head;
  std::memcpy(&head, u->headBytes, sizeof(usbdevfs_urb));
  head.status = UrbStatus(r.status);
  head.error_count = 0;
  head.actual_length = 0;
  if (r.op == usb::BusOp::kControl) {
    head.actual_length = static_cast<int>(r.actualLength);
  } else if (r.op == usb::BusOp::kBulkOrInterrupt) {
    head.actual_length = static_cast<int>(r.actualLength);
  } else if (r.op == usb::BusOp::kIsochronous) {
    for (size_t i = 0; i < u->isoDesc.size(); ++i) {
      u->isoDesc[i].actual_length = u->packets[i].Length;
      u->isoDesc[i].status = static_cast<unsigned>(UrbStatus(u->packets[i].Status));
      if (u->packets[i].Status != USBD_STATUS_SUCCESS) ++head.error_count;
      head.actual_length += static_cast<int>(u->packets[i].Length);
    }
    head.start_frame = static_cast<int>(r.startFrame);
    // The kernel reports an iso URB whose packets went their way as done; only a request the
    // host ended or that failed whole carries a status.
    if (r.status == USBD_STATUS_SUCCESS || r.status == USBD_STATUS_ISOCH_REQUEST_FAILED) {
      head.status = r.status == USBD_STATUS_SUCCESS ? 0 : -EPROTO;
    }
  }
  umockdev_ioctl_data_update(u->urbData, 0, reinterpret_cast<guint8*>(&head), sizeof(usbdevfs_urb));
  if (u->descData != nullptr) {
    umockdev_ioctl_data_update(
        u->descData, 0, reinterpret_cast<guint8*>(u->isoDesc.data()),
        static_cast<gint>(u->isoDesc.size() * sizeof(usbdevfs_iso_packet_desc)));
  }
  if (u->bufData != nullptr && !u->data.empty()) {
    umockdev_ioctl_data_update(u->bufData, 0, u->data.data(), static_cast<gint>(u->data.size()));
  }
  UMockdevIoctlData* slot = Resolve(arg, 0, sizeof(void*));
  if (slot == nullptr) {
    Complete(client, -1, EFAULT);
  } else {
    umockdev_ioctl_data_set_ptr(slot, 0, u->urbData);
    Complete(client, 0, 0);
  }
  umockdev_ioctl_data_unref(u->urbData);
  delete u;
}

void EmulatedDevice::Impl::Discard(UMockdevIoctlClient* client, gulong addr) {
  Urb* found = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex);
    const uint64_t id = ClientLocked(client);
    for (Urb* u : inFlight) {
      if (u->owner == id && u->clientAddr == addr) found = u;
    }
    if (found != nullptr) ++stats.discarded;
  }
  if (found == nullptr) {
    Complete(client, -1, EINVAL);  // already finished
    return;
  }
  Complete(client, 0, 0);
  bus->Cancel(&found->req);  // it becomes reapable with -ENOENT (or its own result)
}

void EmulatedDevice::Impl::FreeUrb(Urb* u) {
  umockdev_ioctl_data_unref(u->urbData);
  delete u;
}

bool EmulatedDevice::Impl::AnyReapableLocked() const {
  for (const auto& [client, queue] : reapable) {
    if (!queue.empty()) return true;
  }
  return false;
}

// Claims are per open of the node, as the kernel keeps them per file: an interface another
// client holds is busy, and only its holder releases it.
void EmulatedDevice::Impl::Claim(UMockdevIoctlClient* client, unsigned request,
                                 UMockdevIoctlData* arg) {
  unsigned number = 0;
  if (request == USBDEVFS_DISCONNECT_CLAIM) {
    usbdevfs_disconnect_claim dc{};
    if (!ReadArg(arg, &dc)) return Complete(client, -1, EFAULT);
    number = dc.interface;
  } else if (!ReadArg(arg, &number)) {
    return Complete(client, -1, EFAULT);
  }
  bool found = false;
  for (const usb::InterfaceSetting& s : config.settings) found = found || s.number == number;
  if (!found) return Complete(client, -1, EINVAL);
  std::lock_guard<std::mutex> lock(mutex);
  const uint64_t id = ClientLocked(client);
  auto it = claims.find(number);
  if (request == USBDEVFS_RELEASEINTERFACE) {
    if (it == claims.end() || it->second != id) return Complete(client, -1, EINVAL);
    claims.erase(it);
    return Complete(client, 0, 0);
  }
  if (it != claims.end() && it->second != id) return Complete(client, -1, EBUSY);
  claims[number] = id;
  Complete(client, 0, 0);
}

// Each client gets an id of its own the first time it speaks, so that a URB finishing after its
// client went is never handed to a later client at the same address.
uint64_t EmulatedDevice::Impl::ClientLocked(UMockdevIoctlClient* client) {
  auto [it, added] = clients.emplace(client, 0);
  if (added) {
    it->second = nextClient++;
    reapable.emplace(it->second, std::deque<Urb*>());
  }
  return it->second;
}

void EmulatedDevice::Impl::FreeOrphans() {
  std::vector<Urb*> list;
  {
    std::lock_guard<std::mutex> lock(mutex);
    list.swap(orphans);
  }
  for (Urb* u : list) FreeUrb(u);
}

// A client that closes the node (or dies) loses its claims; its URBs still on the bus are
// ended and freed as they finish, and those waiting to be reaped are freed now.
void EmulatedDevice::Impl::ClientVanished(UMockdevIoctlClient* client) {
  std::vector<usb::BusRequest*> cancel;
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto c = clients.find(client);
    if (c == clients.end()) return;
    const uint64_t id = c->second;
    clients.erase(c);
    for (auto it = claims.begin(); it != claims.end();) {
      it = it->second == id ? claims.erase(it) : std::next(it);
    }
    auto q = reapable.find(id);
    if (q != reapable.end()) {
      for (Urb* u : q->second) FreeUrb(u);
      reapable.erase(q);
    }
    if (!AnyReapableLocked()) SetReadyLocked(false);
    for (Urb* u : inFlight) {
      if (u->owner == id) cancel.push_back(&u->req);
    }
  }
  // Only this thread frees URBs, so those cancelled here stay valid until FreeOrphans.
  for (usb::BusRequest* r : cancel) bus->Cancel(r);
  FreeOrphans();
}

gboolean EmulatedDevice::Impl::HandleIoctl(UMockdevIoctlClient* client) {
  const gulong request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  gulong argValue = 0;
  if (arg != nullptr && arg->data_len >= static_cast<gint>(sizeof(gulong))) {
    std::memcpy(&argValue, arg->data, sizeof(gulong));
  }
  FreeOrphans();
  const bool isGone = CheckGone();
  auto done = [&](long res, int err) { Complete(client, res, err); };
  switch (request) {
    case USBDEVFS_SUBMITURB:
      Submit(client, arg);
      return TRUE;
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY:
      Reap(client, arg, request == USBDEVFS_REAPURB);
      return TRUE;
    case USBDEVFS_DISCARDURB:
      Discard(client, argValue);
      return TRUE;
    default:
      break;
  }
  if (isGone) {
    done(-1, ENODEV);
    return TRUE;
  }
  switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
      UMockdevIoctlData* d = Resolve(arg, 0, sizeof(uint32_t));
      uint32_t caps = USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
      if (d == nullptr) return done(-1, EFAULT), TRUE;
      umockdev_ioctl_data_update(d, 0, reinterpret_cast<guint8*>(&caps), sizeof caps);
      done(0, 0);
      return TRUE;
    }
    case USBDEVFS_GET_SPEED:
      done(2, 0);  // full speed
      return TRUE;
    case USBDEVFS_CONNECTINFO: {
      UMockdevIoctlData* d = Resolve(arg, 0, sizeof(usbdevfs_connectinfo));
      usbdevfs_connectinfo info{options.address, 0};
      if (d == nullptr) return done(-1, EFAULT), TRUE;
      umockdev_ioctl_data_update(d, 0, reinterpret_cast<guint8*>(&info), sizeof info);
      done(0, 0);
      return TRUE;
    }
    case USBDEVFS_GETDRIVER:
    case USBDEVFS_IOCTL:
      done(-1, ENODATA);  // no kernel driver holds the interfaces
      return TRUE;
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE:
    case USBDEVFS_DISCONNECT_CLAIM:
      Claim(client, request, arg);
      return TRUE;
    case USBDEVFS_SETCONFIGURATION: {
      unsigned value = 0;
      if (!ReadArg(arg, &value)) return done(-1, EFAULT), TRUE;
      {
        // The configuration cannot change under an interface another client holds.
        std::lock_guard<std::mutex> lock(mutex);
        const uint64_t id = ClientLocked(client);
        for (const auto& [number, holder] : claims) {
          if (holder != id) return done(-1, EBUSY), TRUE;
        }
      }
      usb::BusRequest r;
      r.op = usb::BusOp::kSetConfiguration;
      r.configurationValue = static_cast<uint8_t>(value);
      const USBD_STATUS s = RunSync(&r);
      if (s == USBD_STATUS_SUCCESS) {
        std::memset(alternate, 0, sizeof alternate);
        umockdev_testbed_set_attribute(testbed, sysPath.c_str(), "bConfigurationValue",
                                       (std::to_string(value) + "\n").c_str());
      }
      done(s == USBD_STATUS_SUCCESS ? 0 : -1, s == USBD_STATUS_SUCCESS ? 0 : EPIPE);
      return TRUE;
    }
    case USBDEVFS_SETINTERFACE: {
      usbdevfs_setinterface si{};
      if (!ReadArg(arg, &si)) return done(-1, EFAULT), TRUE;
      if (config.Find(static_cast<uint8_t>(si.interface), static_cast<uint8_t>(si.altsetting)) ==
          nullptr) {
        return done(-1, EINVAL), TRUE;
      }
      usb::BusRequest r;
      r.op = usb::BusOp::kSetInterface;
      r.interfaceNumber = static_cast<uint8_t>(si.interface);
      r.alternateSetting = static_cast<uint8_t>(si.altsetting);
      const USBD_STATUS s = RunSync(&r);
      {
        std::lock_guard<std::mutex> lock(mutex);
        ++stats.setInterfaces;
      }
      if (s == USBD_STATUS_SUCCESS) alternate[si.interface & 31] = r.alternateSetting;
      done(s == USBD_STATUS_SUCCESS ? 0 : -1, s == USBD_STATUS_SUCCESS ? 0 : EPIPE);
      return TRUE;
    }
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP: {
      unsigned ep = 0;
      if (!ReadArg(arg, &ep)) return done(-1, EFAULT), TRUE;
      const usb::EndpointInfo* e = Endpoint(static_cast<uint8_t>(ep));
      if (e == nullptr) return done(-1, ENOENT), TRUE;
      usb::BusRequest r;
      r.op = usb::BusOp::kResetEndpoint;
      r.endpoint = e->address;
      r.pipeType = e->Type();
      const USBD_STATUS s = RunSync(&r);
      {
        std::lock_guard<std::mutex> lock(mutex);
        ++stats.clearHalts;
      }
      done(s == USBD_STATUS_SUCCESS ? 0 : -1, s == USBD_STATUS_SUCCESS ? 0 : EPIPE);
      return TRUE;
    }
    case USBDEVFS_RESET: {
      usb::BusRequest r;
      r.op = usb::BusOp::kResetPort;
      const USBD_STATUS s = RunSync(&r);
      {
        std::lock_guard<std::mutex> lock(mutex);
        ++stats.resets;
      }
      if (s == USBD_STATUS_DEVICE_GONE) CheckGone();
      done(s == USBD_STATUS_SUCCESS ? 0 : -1, s == USBD_STATUS_SUCCESS ? 0 : ENODEV);
      return TRUE;
    }
    default:
      done(-1, ENOTTY);
      return TRUE;
  }
}

bool EmulatedDevice::Impl::Build(std::string* why) {
  // The model's descriptors, read the way the kernel reads them at enumeration.
  auto get = [&](uint8_t type, uint8_t index, uint16_t lang, uint16_t len,
                 std::vector<uint8_t>* out) {
    usb::SetupPacket s;
    s.bmRequestType = 0x80;
    s.bRequest = usb::kReqGetDescriptor;
    s.wValue = static_cast<uint16_t>(type << 8 | index);
    s.wIndex = lang;
    s.wLength = len;
    out->assign(len, 0);
    const usb::ControlReply reply = model->Control(s, *out);
    if (reply.result != usb::WireResult::kOk) return false;
    out->resize(std::min<uint32_t>(reply.length, len));
    return true;
  };
  std::vector<uint8_t> device, head, configBytes;
  if (!get(1, 0, 0, 18, &device) || device.size() != 18 || !get(2, 0, 0, 9, &head) ||
      head.size() < 9) {
    *why = "the device model does not answer its descriptor requests";
    return false;
  }
  const uint16_t total = static_cast<uint16_t>(head[2] | head[3] << 8);
  std::string reason;
  if (!get(2, 0, 0, total, &configBytes) ||
      !usb::ParseConfiguration(configBytes.data(), configBytes.size(), &config, &reason)) {
    *why = "the device model's configuration descriptor is unusable: " + reason;
    return false;
  }
  auto str = [&](uint8_t index) {
    std::vector<uint8_t> d;
    std::string s;
    if (index == 0 || !get(3, index, 0x0409, 255, &d) || d.size() < 2) return s;
    for (size_t i = 2; i + 1 < d.size() && i < d[0]; i += 2) s += static_cast<char>(d[i]);
    return s;
  };
  const uint16_t vid = static_cast<uint16_t>(device[8] | device[9] << 8);
  const uint16_t pid = static_cast<uint16_t>(device[10] | device[11] << 8);
  const uint16_t bcd = static_cast<uint16_t>(device[12] | device[13] << 8);
  const std::string manufacturer = str(device[14]), product = str(device[15]);

  testbed = umockdev_testbed_new();
  gchar* rootDir = umockdev_testbed_get_root_dir(testbed);
  root = rootDir;
  g_free(rootDir);
  char busS[8], devS[8], nameS[16];
  std::snprintf(busS, sizeof busS, "%03u", options.bus);
  std::snprintf(devS, sizeof devS, "%03u", options.address);
  std::snprintf(nameS, sizeof nameS, "%u-1", options.bus);
  devNode = std::string("/dev/bus/usb/") + busS + "/" + devS;
  const std::string busNum = std::to_string(options.bus), devNum = std::to_string(options.address);
  const std::string configValue = std::to_string(config.value);
  const std::string product3 = Hex4(vid) + "/" + Hex4(pid) + "/" + Hex4(bcd);
  // The kernel configures a device when it enumerates it.
  {
    usb::SetupPacket s;
    s.bRequest = usb::kReqSetConfiguration;
    s.wValue = config.value;
    model->Control(s, {});
  }
  // sysfs attributes end with a newline, as the kernel writes them.
  auto nl = [](const std::string& v) { return v + "\n"; };
  const std::string attrs[][2] = {
      {"idVendor", Hex4(vid)},
      {"idProduct", Hex4(pid)},
      {"bcdDevice", Hex4(bcd)},
      {"busnum", busNum},
      {"devnum", devNum},
      {"speed", "12"},
      {"bConfigurationValue", configValue},
      {"bNumConfigurations", "1"},
      {"manufacturer", manufacturer},
      {"product", product},
      {"devpath", "1"},
      {"maxchild", "0"},
  };
  std::vector<std::string> attrValues;
  std::vector<gchar*> attrList;
  for (const auto& a : attrs) attrValues.push_back(nl(a[1]));
  for (size_t i = 0; i < std::size(attrs); ++i) {
    attrList.push_back(const_cast<gchar*>(attrs[i][0].c_str()));
    attrList.push_back(const_cast<gchar*>(attrValues[i].c_str()));
  }
  attrList.push_back(nullptr);
  const std::string props[][2] = {
      {"DEVNAME", devNode},       {"DEVTYPE", "usb_device"}, {"BUSNUM", busS},
      {"DEVNUM", devS},           {"PRODUCT", product3},     {"ID_VENDOR_ID", Hex4(vid)},
      {"ID_MODEL_ID", Hex4(pid)},
  };
  std::vector<gchar*> propList;
  for (const auto& p : props) {
    propList.push_back(const_cast<gchar*>(p[0].c_str()));
    propList.push_back(const_cast<gchar*>(p[1].c_str()));
  }
  propList.push_back(nullptr);
  gchar* path = umockdev_testbed_add_devicev(testbed, "usb", nameS, nullptr, attrList.data(),
                                             propList.data());
  if (path == nullptr) {
    *why = "the umockdev testbed did not take the device";
    return false;
  }
  sysPath = path;
  g_free(path);
  std::vector<uint8_t> descriptors = device;
  descriptors.insert(descriptors.end(), configBytes.begin(), configBytes.end());
  umockdev_testbed_set_attribute_binary(testbed, sysPath.c_str(), "descriptors", descriptors.data(),
                                        static_cast<gint>(descriptors.size()));

  // The node: a FIFO, ready for polling only while a URB waits to be reaped.
  const std::string dir = root + "/dev/bus/usb/" + busS;
  if (g_mkdir_with_parents(dir.c_str(), 0755) != 0 || mkfifo((root + devNode).c_str(), 0666) != 0) {
    *why = "cannot make the emulated device node under " + root + ": " + std::strerror(errno);
    return false;
  }
  fifoFd = ::open((root + devNode).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fifoFd < 0) {
    *why = "cannot open the emulated device node: " + std::string(std::strerror(errno));
    return false;
  }
  (void)fcntl(fifoFd, F_SETPIPE_SZ, 4096);
  ready = true;
  SetReadyLocked(false);

  bus = std::make_unique<usb::VirtualBus>(model);
  bus->Start();

  // The handler runs on its own thread's main context.
  context = g_main_context_new();
  loop = g_main_loop_new(context, FALSE);
  handler = umockdev_ioctl_base_new();
  g_signal_connect(handler, "handle-ioctl", G_CALLBACK(OnHandleIoctl), this);
  g_signal_connect(handler, "client-vanished", G_CALLBACK(OnClientVanished), this);
  std::mutex m;
  std::condition_variable cv;
  int state = 0;  // 1 attached, -1 failed
  std::string attachError;
  thread = std::thread([&, this] {
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    const bool ok = umockdev_testbed_attach_ioctl(testbed, devNode.c_str(), handler, &error);
    {
      std::lock_guard<std::mutex> lock(m);
      state = ok ? 1 : -1;
      if (error) attachError = error->message;
      cv.notify_all();
    }
    if (error) g_error_free(error);
    if (ok) g_main_loop_run(loop);
    g_main_context_pop_thread_default(context);
  });
  std::unique_lock<std::mutex> lock(m);
  cv.wait(lock, [&] { return state != 0; });
  if (state < 0) {
    *why = "cannot attach the usbdevfs handler: " + attachError;
    return false;
  }
  return true;
}

EmulatedDevice::Impl::~Impl() {
  if (loop != nullptr) {
    g_main_loop_quit(loop);
    g_main_context_wakeup(context);
  }
  if (thread.joinable()) thread.join();
  if (bus) {
    bus->Stop();
    bus->CancelAll();
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& [client, queue] : reapable) {
      for (Urb* u : queue) FreeUrb(u);
    }
    reapable.clear();
    for (Urb* u : orphans) FreeUrb(u);
    orphans.clear();
  }
  if (testbed != nullptr && handler != nullptr) {
    umockdev_testbed_detach_ioctl(testbed, devNode.c_str(), nullptr);
  }
  if (handler != nullptr) g_object_unref(handler);
  if (loop != nullptr) g_main_loop_unref(loop);
  if (context != nullptr) g_main_context_unref(context);
  if (fifoFd >= 0) ::close(fifoFd);
  if (testbed != nullptr) g_object_unref(testbed);
}

std::unique_ptr<EmulatedDevice> EmulatedDevice::Create(usb::DeviceModel* model,
                                                       const Options& options, std::string* why) {
  std::unique_ptr<EmulatedDevice> d(new EmulatedDevice());
  d->impl_ = std::make_unique<Impl>();
  d->impl_->model = model;
  d->impl_->options = options;
  if (!d->impl_->Build(why)) return nullptr;
  return d;
}

EmulatedDevice::~EmulatedDevice() = default;

std::string EmulatedDevice::RootDir() const {
  return impl_->root;
}
std::string EmulatedDevice::DevNode() const {
  return impl_->devNode;
}

void EmulatedDevice::Unplug() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->gone) return;
    impl_->gone = true;
  }
  impl_->EndInFlight();
}

EmulatedDevice::Stats EmulatedDevice::GetStats() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->stats;
}

bool InMockEnvironment() {
  const char* preload = getenv("LD_PRELOAD");
  return preload != nullptr && std::strstr(preload, "libumockdev-preload") != nullptr;
}

bool ReexecUnderPreload(int argc, char** argv) {
  (void)argc;
  if (InMockEnvironment()) return true;
  const char* old = getenv("LD_PRELOAD");
  std::string preload = "libumockdev-preload.so.0";
  if (old != nullptr && *old != '\0') preload += std::string(":") + old;
  setenv("LD_PRELOAD", preload.c_str(), 1);
  // A sanitizer runtime that is not first in the library list would refuse to start.
  const char* asan = getenv("ASAN_OPTIONS");
  std::string asanOptions = asan ? std::string(asan) + ":" : std::string();
  setenv("ASAN_OPTIONS", (asanOptions + "verify_asan_link_order=0").c_str(), 1);
  execv("/proc/self/exe", argv);
  return false;
}

}  // namespace qx::libusb

#if defined(__SANITIZE_THREAD__)
// GLib and umockdev are not built for ThreadSanitizer: their own locking (the testbed's worker
// and the handler's main context) is invisible to it and shows as races inside them.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libglib-2.0.so\nrace:libgobject-2.0.so\nrace:libgio-2.0.so\nrace:libumockdev.so\n";
}
#endif
