// The stream class: registration, request tracking, notifications, time-outs, cancel, the
// master clock, and the client API on top (client.h).
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "platform/kernel/runtime.h"
#include "platform/stream/client.h"

namespace qx::stream {

struct Record;

namespace {

constexpr ULONG kExtensionTag = KxPoolTag("QxSx");

// Device, stream and request extensions come from the pool, zero-filled, so that the pool's
// free-time checks (an armed timer, a queued DPC or work item inside the block, a write past
// its end) cover what the driver keeps there. A failed check is recorded, not thrown: the
// block is freed from destructors, and it is then kept (the timer in it stays valid).
struct PoolDelete {
  void operator()(uint8_t* p) const noexcept {
    kernel::RecordingFatal([p] { ExFreePoolWithTag(p, kExtensionTag); });
  }
};
using Extension = std::unique_ptr<uint8_t[], PoolDelete>;

Extension NewExtension(ULONG size) {
  const size_t bytes = std::max<ULONG>(size, 1);
  auto* p = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, bytes, kExtensionTag));
  if (p != nullptr) std::memset(p, 0, bytes);
  return Extension(p);
}

constexpr size_t kKeepCompleted = 64;  // finished one-off requests kept to recognise a late repeat
// Completed read records wait this long (in reads completed after them) before they carry a new
// read, so that a late second completion finds its record finished and is reported instead of
// completing the next read. One that comes later still completes a read early; that read's own
// completion then finds a finished record and is reported.
constexpr size_t kReadQuarantine = 32;
constexpr ULONG kInit32BitSize = 60;  // HW_INITIALIZATION_DATA of the 32-bit platform
constexpr ULONG kHeader32BitSize = 40;
constexpr ULONG kInfo32BitSize = 80;
constexpr ULONG kMaxStreams = 16;
// A fast clock must not turn a scheduling delay into a report.
constexpr std::chrono::nanoseconds kMinRealWait = std::chrono::seconds(10);

struct ClockState {
  std::mutex mutex;
  LONGLONG accumulated = 0;
  LONGLONG runStart = 0;
  bool running = false;
  LONGLONG Now() {
    std::lock_guard<std::mutex> lock(mutex);
    return running ? accumulated + (kernel::Clock::InterruptTime() - runStart) : accumulated;
  }
};

struct Registry {
  std::mutex mutex;
  std::condition_variable cv;
  std::unordered_map<PDRIVER_OBJECT, HW_INITIALIZATION_DATA> drivers;
  std::unordered_map<PHW_STREAM_REQUEST_BLOCK, Record*> live;  // every request record in use
  std::unordered_set<ClockState*> clocks;
  std::unordered_map<PVOID, DeviceState*> devices;  // by HwDeviceExtension
  ContractHandler handler;
};

Registry& R() {
  static Registry* registry = new Registry;  // outlives every static destructor
  return *registry;
}

void Contract(const std::string& message) {
  ContractHandler handler;
  {
    std::lock_guard<std::mutex> lock(R().mutex);
    handler = R().handler;
  }
  if (handler) {
    handler(message);
  } else {
    kernel::Fatal("stream class: " + message);
  }
}

}  // namespace

struct PinState;

struct Record {
  enum class State { kIdle, kPending, kDone };
  enum class Kind { kSync, kRead, kPnp };
  HW_STREAM_REQUEST_BLOCK srb{};
  DeviceState* device = nullptr;
  PinState* pin = nullptr;
  Kind kind = Kind::kSync;
  State state = State::kIdle;
  int busy = 0;           // a time-out or cancel call holds the SRB
  bool arrived = false;   // the driver's receive call has returned (time-outs count from here)
  uint64_t sequence = 0;  // of the latest send
  Extension extension;
  PIRP ownIrp = nullptr;
  PIRP pnpIrp = nullptr;
  // Reads.
  std::unique_ptr<uint8_t[]> header;
  ULONG headerSize = 0;
  uint64_t tag = 0;
  // Command data owned by the record.
  PORT_CONFIGURATION_INFORMATION config{};
  STREAM_PROPERTY_DESCRIPTOR property{};
  std::vector<uint8_t> propertyInput;
  STREAM_DATA_INTERSECT_INFO intersect{};
};

struct DeviceState {
  Device* owner = nullptr;
  PDRIVER_OBJECT driver = nullptr;
  HW_INITIALIZATION_DATA init{};
  PDEVICE_OBJECT bus = nullptr;
  PDEVICE_OBJECT classDevice = nullptr;
  Extension extension;
  Device::Options options;
  std::recursive_mutex serial;          // calls into a driver that wants them serialised
  std::atomic<uint64_t> levelState{0};  // the random choice of Options::streamRequestLevel
  std::mutex tick;                      // one time-out tick at a time
  // Guarded by R().mutex.
  std::vector<Record*> records;                // every record of the device (pins' included)
  std::deque<std::unique_ptr<Record>> oneOff;  // sync and PnP records, newest last
  std::vector<PinState*> openPins;
  std::vector<std::pair<const KSEVENT_SET*, std::unique_ptr<KSEVENT_ENTRY>>> events;  // enabled
  std::vector<std::pair<std::pair<GUID, ULONG>, uint64_t>> signalled;
  // Published stream information (copied after SRB_GET_STREAM_INFO).
  HW_STREAM_HEADER header{};
  std::vector<HW_STREAM_INFORMATION> streams;
  bool initialized = false;
  bool uninitialized = false;
  KTIMER timer{};
  KDPC timerDpc{};
  bool timerArmed = false;
};

struct PinState {
  DeviceState* device = nullptr;  // null once the device went away
  HW_STREAM_OBJECT object{};
  Extension extension;
  std::vector<uint8_t> format;
  bool open = false;
  ClockState clock;
  bool clockRegistered = false;
  // Guarded by R().mutex.
  std::vector<std::unique_ptr<Record>> reads;
  std::deque<Record*> freeReads;
  size_t pendingReads = 0;
  std::deque<ReadCompletion> completed;
  // Shared so that a completion takes its own reference without copying the function.
  std::shared_ptr<const std::function<void(const ReadCompletion&)>> callback;
};

namespace {

std::string Describe(const Record* r) {
  std::string text = CommandName(r->srb.Command);
  if (r->pin != nullptr) {
    text += " (stream " + std::to_string(r->pin->object.StreamNumber) + ")";
  } else {
    text += " (adapter)";
  }
  return text;
}

// Calls into the driver, serialised unless the driver turned synchronisation off.
template <typename F>
void CallDriver(DeviceState* d, F&& f) {
  if (d->init.TurnOffSynchronization) {
    f();
  } else {
    std::lock_guard<std::recursive_mutex> lock(d->serial);
    f();
  }
}

Record* NewRecord(DeviceState* d, PinState* pin, Record::Kind kind) {
  auto r = std::make_unique<Record>();
  r->device = d;
  r->pin = pin;
  r->kind = kind;
  r->extension = NewExtension(d->init.PerRequestExtensionSize);
  if (r->extension == nullptr) return nullptr;
  r->ownIrp = IoAllocateIrp(static_cast<CCHAR>(d->classDevice->StackSize), FALSE);
  if (r->ownIrp != nullptr) {
    // Give the request a current stack location, as a request arriving at the class has.
    IoGetNextIrpStackLocation(r->ownIrp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    IoSetNextIrpStackLocation(r->ownIrp);
  }
  Record* raw = r.get();
  std::lock_guard<std::mutex> lock(R().mutex);
  R().live[&raw->srb] = raw;
  d->records.push_back(raw);
  if (pin != nullptr && kind == Record::Kind::kRead) {
    pin->reads.push_back(std::move(r));
  } else {
    d->oneOff.push_back(std::move(r));
  }
  return raw;
}

// Forgets records; R().mutex held.
void DropRecordLocked(DeviceState* d, Record* r) {
  R().live.erase(&r->srb);
  d->records.erase(std::remove(d->records.begin(), d->records.end(), r), d->records.end());
  if (r->ownIrp) IoFreeIrp(r->ownIrp);
  r->ownIrp = nullptr;
}

// Keeps the newest finished one-off records; R().mutex held.
void TrimOneOffLocked(DeviceState* d) {
  size_t done = 0;
  for (const auto& r : d->oneOff) done += r->state == Record::State::kDone ? 1 : 0;
  for (auto it = d->oneOff.begin(); it != d->oneOff.end() && done > kKeepCompleted;) {
    Record* r = it->get();
    if (r->state == Record::State::kDone && r->busy == 0) {
      DropRecordLocked(d, r);
      it = d->oneOff.erase(it);
      --done;
    } else {
      ++it;
    }
  }
}

void PrepareSrb(Record* r, SRB_COMMAND command, ULONG flags) {
  DeviceState* d = r->device;
  std::memset(&r->srb, 0, sizeof(r->srb));
  std::memset(r->extension.get(), 0, std::max<ULONG>(d->init.PerRequestExtensionSize, 1));
  r->srb.SizeOfThisPacket = sizeof(HW_STREAM_REQUEST_BLOCK);
  r->srb.Command = command;
  r->srb.Status = STATUS_SUCCESS;
  r->srb.HwDeviceExtension = d->extension.get();
  r->srb.SRBExtension = r->extension.get();
  r->srb.StreamObject = r->pin ? &r->pin->object : nullptr;
  r->srb.Irp = r->kind == Record::Kind::kPnp ? r->pnpIrp : r->ownIrp;
  r->srb.Flags = flags;
  if (r->ownIrp) {
    r->ownIrp->Cancel = FALSE;
    r->ownIrp->IoStatus.Status = STATUS_SUCCESS;
    r->ownIrp->IoStatus.Information = 0;
  }
}

enum class Route { kAdapter, kData, kControl };

// Whether a data or control request goes to the driver at DISPATCH_LEVEL.
bool AtDispatchLevel(DeviceState* d) {
  switch (d->options.streamRequestLevel) {
    case Device::Options::Level::kPassive:
      return false;
    case Device::Options::Level::kDispatch:
      return true;
    case Device::Options::Level::kRandom:
      break;
  }
  // splitmix64 over a counter: any thread may send.
  uint64_t z = d->options.levelSeed + 0x9E3779B97F4A7C15ULL * (d->levelState.fetch_add(1) + 1);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return ((z ^ (z >> 31)) & 1) != 0;
}

// Hands the request to the driver; returns the send's sequence number.
uint64_t Send(Record* r, Route route) {
  DeviceState* d = r->device;
  static uint64_t sequence = 0;
  uint64_t mine = 0;
  {
    std::lock_guard<std::mutex> lock(R().mutex);
    r->state = Record::State::kPending;
    r->arrived = false;
    r->sequence = mine = ++sequence;
    if (r->kind == Record::Kind::kRead) ++r->pin->pendingReads;
    // Held until the driver's receive call has returned: a driver may complete the request on
    // another thread meanwhile, whose wait must not free the record under this one.
    ++r->busy;
  }
  PHW_RECEIVE_DEVICE_SRB target = nullptr;
  switch (route) {
    case Route::kAdapter:
      target = d->init.HwReceivePacket;
      break;
    case Route::kData:
      target = r->pin->object.ReceiveDataPacket;
      break;
    case Route::kControl:
      target = r->pin->object.ReceiveControlPacket;
      break;
  }
  if (target == nullptr) {
    // The driver gave no handler for the stream: the class answers the request itself.
    r->srb.Status = STATUS_NOT_IMPLEMENTED;
    if (r->pin) {
      StreamClassStreamNotification(StreamRequestComplete, &r->pin->object, &r->srb);
    } else {
      StreamClassDeviceNotification(DeviceRequestComplete, d->extension.get(), &r->srb);
    }
    std::lock_guard<std::mutex> lock(R().mutex);
    --r->busy;
    return mine;
  }
  if (route != Route::kAdapter && AtDispatchLevel(d)) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    CallDriver(d, [&] { target(&r->srb); });
    KeLowerIrql(old);
  } else {
    CallDriver(d, [&] { target(&r->srb); });
  }
  std::lock_guard<std::mutex> lock(R().mutex);
  if (r->sequence == mine) r->arrived = true;
  --r->busy;
  return mine;
}

// Waits for a sync record; STATUS_IO_TIMEOUT (and a report) when it stays pending.
NTSTATUS Wait(Record* r) {
  DeviceState* d = r->device;
  const auto limit = std::chrono::steady_clock::now() +
                     std::max<std::chrono::nanoseconds>(
                         kernel::Clock::RealDuration(d->options.requestTimeout), kMinRealWait);
  std::unique_lock<std::mutex> lock(R().mutex);
  while (r->state != Record::State::kDone) {
    if (R().cv.wait_until(lock, limit) == std::cv_status::timeout &&
        r->state != Record::State::kDone) {
      const std::string what = Describe(r);
      lock.unlock();
      Contract(what + " not completed within " +
               std::to_string(d->options.requestTimeout / 10000000) + " s");
      return STATUS_IO_TIMEOUT;
    }
  }
  const NTSTATUS status = r->srb.Status;
  TrimOneOffLocked(d);
  return status;
}

NTSTATUS SendSync(DeviceState* d, PinState* pin, SRB_COMMAND command, Route route,
                  const std::function<void(Record*)>& fill,
                  const std::function<void(Record*)>& after = {}) {
  Record* r = NewRecord(d, pin, Record::Kind::kSync);
  if (r == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  ULONG flags = 0;
  if (route != Route::kAdapter) flags |= SRB_HW_FLAGS_STREAM_REQUEST;
  if (route == Route::kData) flags |= SRB_HW_FLAGS_DATA_TRANSFER;
  PrepareSrb(r, command, flags);
  if (route == Route::kAdapter && command != SRB_OPEN_STREAM && command != SRB_CLOSE_STREAM) {
    r->srb.StreamObject = nullptr;
  }
  if (fill) fill(r);
  {
    // The sender reads the record after its wait: other senders' waits leave it alone until then.
    std::lock_guard<std::mutex> lock(R().mutex);
    ++r->busy;
  }
  Send(r, route);
  const NTSTATUS status = Wait(r);
  if (after && status != STATUS_IO_TIMEOUT) after(r);
  std::lock_guard<std::mutex> lock(R().mutex);
  --r->busy;
  return status;
}

// Completion of one SRB through a notification.
void Complete(PHW_STREAM_REQUEST_BLOCK srb, bool streamNotification) {
  std::unique_lock<std::mutex> lock(R().mutex);
  auto it = R().live.find(srb);
  if (it == R().live.end()) {
    lock.unlock();
    Contract("completion of an SRB the stream class did not send, or finished long ago (" +
             std::to_string(reinterpret_cast<uintptr_t>(srb)) + ")");
    return;
  }
  Record* r = it->second;
  if (r->state != Record::State::kPending) {
    const std::string what = Describe(r);
    lock.unlock();
    Contract(what + " completed twice");
    return;
  }
  if (streamNotification != (r->pin != nullptr && r->srb.Command < SRB_GET_STREAM_INFO)) {
    const std::string what = Describe(r);
    lock.unlock();
    Contract(what + (streamNotification ? " completed as a stream request"
                                        : " completed as an adapter request"));
    lock.lock();
  }
  r->state = Record::State::kDone;
  switch (r->kind) {
    case Record::Kind::kSync:
      R().cv.notify_all();
      return;
    case Record::Kind::kPnp: {
      PIRP irp = r->pnpIrp;
      const NTSTATUS status = r->srb.Status;
      TrimOneOffLocked(r->device);
      lock.unlock();
      // A request the driver does not handle keeps the status it arrived with.
      if (status != STATUS_NOT_IMPLEMENTED && status != STATUS_NOT_SUPPORTED)
        irp->IoStatus.Status = status;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      return;
    }
    case Record::Kind::kRead: {
      PinState* pin = r->pin;
      ReadCompletion c;
      auto* h = reinterpret_cast<PKSSTREAM_HEADER>(r->header.get());
      c.tag = r->tag;
      c.status = r->srb.Status;
      c.data = h->Data;
      c.frameExtent = h->FrameExtent;
      c.dataUsed = h->DataUsed;
      c.presentationTime = h->PresentationTime;
      c.duration = h->Duration;
      c.optionsFlags = h->OptionsFlags;
      std::memcpy(&c.frameInfo, r->header.get() + sizeof(KSSTREAM_HEADER), sizeof(KS_FRAME_INFO));
      --pin->pendingReads;
      pin->freeReads.push_back(r);
      if (pin->callback) {
        std::shared_ptr<const std::function<void(const ReadCompletion&)>> callback = pin->callback;
        lock.unlock();
        (*callback)(c);
      } else {
        pin->completed.push_back(c);
        R().cv.notify_all();
      }
      return;
    }
  }
}

VOID TimeoutDpc(PKDPC, PVOID context, PVOID, PVOID) {
  auto* d = static_cast<DeviceState*>(context);
  // One tick at a time; a tick that finds the last one still running is skipped.
  std::unique_lock<std::mutex> tick(d->tick, std::try_to_lock);
  if (!tick.owns_lock()) return;
  // A driver that wants its calls serialised may be busy in a call that waits for DPCs; the
  // handler then waits for the next tick instead of blocking this DPC.
  std::unique_lock<std::recursive_mutex> serial(d->serial, std::defer_lock);
  const bool callable = d->init.TurnOffSynchronization || serial.try_lock();
  std::vector<Record*> expired;
  {
    std::lock_guard<std::mutex> lock(R().mutex);
    for (Record* r : d->records) {
      if (r->state != Record::State::kPending || !r->arrived || r->srb.TimeoutCounter == 0)
        continue;
      if (!callable && r->srb.TimeoutCounter == 1) continue;
      if (--r->srb.TimeoutCounter == 0) {
        ++r->busy;
        expired.push_back(r);
      }
    }
  }
  for (Record* r : expired) {
    if (d->init.HwRequestTimeoutHandler) d->init.HwRequestTimeoutHandler(&r->srb);
    std::lock_guard<std::mutex> lock(R().mutex);
    --r->busy;
  }
}

NTSTATUS ClassPnpDispatch(PDEVICE_OBJECT device, PIRP irp) {
  auto* d = *static_cast<DeviceState**>(device->DeviceExtension);
  Record* r = NewRecord(d, nullptr, Record::Kind::kPnp);
  if (r == nullptr) {
    irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  r->pnpIrp = irp;
  PrepareSrb(r, SRB_UNKNOWN_DEVICE_COMMAND, 0);
  IoMarkIrpPending(irp);
  Send(r, Route::kAdapter);
  return STATUS_PENDING;
}

const KSPROPERTY_SET* FindSet(const KSPROPERTY_SET* sets, ULONG count, const GUID& set,
                              ULONG* index) {
  for (ULONG i = 0; sets != nullptr && i < count; ++i) {
    if (sets[i].Set != nullptr && *sets[i].Set == set) {
      *index = i;
      return &sets[i];
    }
  }
  return nullptr;
}

NTSTATUS PropertyRequest(DeviceState* d, PinState* pin, bool set, const GUID& setId, ULONG id,
                         PVOID data, ULONG size, ULONG* returned) {
  if (returned) *returned = 0;
  const KSPROPERTY_SET* sets = nullptr;
  ULONG count = 0;
  if (pin == nullptr) {
    sets = d->header.DevicePropertiesArray;
    count = d->header.NumDevPropArrayEntries;
  } else if (pin->object.StreamNumber < d->streams.size()) {
    sets = d->streams[pin->object.StreamNumber].StreamPropertiesArray;
    count = d->streams[pin->object.StreamNumber].NumStreamPropArrayEntries;
  }
  ULONG index = 0;
  const KSPROPERTY_SET* s = FindSet(sets, count, setId, &index);
  if (s == nullptr) return STATUS_NOT_FOUND;
  const KSPROPERTY_ITEM* item = nullptr;
  for (ULONG i = 0; s->PropertyItem != nullptr && i < s->PropertiesCount; ++i) {
    if (s->PropertyItem[i].PropertyId == id) item = &s->PropertyItem[i];
  }
  if (item == nullptr) return STATUS_NOT_FOUND;
  if (!(set ? KsItemSetSupported(*item) : KsItemGetSupported(*item)))
    return STATUS_INVALID_DEVICE_REQUEST;
  if (size < item->MinData || (size > 0 && data == nullptr)) return STATUS_BUFFER_TOO_SMALL;
  const KSPROPERTY request{setId, id, set ? KSPROPERTY_TYPE_SET : KSPROPERTY_TYPE_GET};
  if (size >= sizeof(KSPROPERTY)) std::memcpy(data, &request, sizeof(request));
  ULONG bytes = 0;
  const NTSTATUS status = SendSync(
      d, pin,
      pin ? (set ? SRB_SET_STREAM_PROPERTY : SRB_GET_STREAM_PROPERTY)
          : (set ? SRB_SET_DEVICE_PROPERTY : SRB_GET_DEVICE_PROPERTY),
      pin ? Route::kControl : Route::kAdapter,
      [&](Record* r) {
        const ULONG inSize = std::max<ULONG>(sizeof(KSPROPERTY), item->MinProperty);
        r->propertyInput.assign(inSize, 0);
        if (size > 0) std::memcpy(r->propertyInput.data(), data, std::min(inSize, size));
        std::memcpy(r->propertyInput.data(), &request, sizeof(request));
        r->property.Property = reinterpret_cast<PKSPROPERTY>(r->propertyInput.data());
        r->property.PropertySetID = index;
        r->property.PropertyInfo = data;
        r->property.PropertyInputSize = inSize;
        r->property.PropertyOutputSize = size;
        r->srb.CommandData.PropertyInfo = &r->property;
      },
      [&](Record* r) { bytes = r->srb.ActualBytesTransferred; });
  if (returned) *returned = bytes;
  return status;
}

}  // namespace

void SetContractHandler(ContractHandler handler) {
  std::lock_guard<std::mutex> lock(R().mutex);
  R().handler = std::move(handler);
}

const char* CommandName(ULONG command) {
  switch (command) {
    case SRB_READ_DATA:
      return "SRB_READ_DATA";
    case SRB_WRITE_DATA:
      return "SRB_WRITE_DATA";
    case SRB_GET_STREAM_STATE:
      return "SRB_GET_STREAM_STATE";
    case SRB_SET_STREAM_STATE:
      return "SRB_SET_STREAM_STATE";
    case SRB_SET_STREAM_PROPERTY:
      return "SRB_SET_STREAM_PROPERTY";
    case SRB_GET_STREAM_PROPERTY:
      return "SRB_GET_STREAM_PROPERTY";
    case SRB_OPEN_MASTER_CLOCK:
      return "SRB_OPEN_MASTER_CLOCK";
    case SRB_INDICATE_MASTER_CLOCK:
      return "SRB_INDICATE_MASTER_CLOCK";
    case SRB_UNKNOWN_STREAM_COMMAND:
      return "SRB_UNKNOWN_STREAM_COMMAND";
    case SRB_SET_STREAM_RATE:
      return "SRB_SET_STREAM_RATE";
    case SRB_PROPOSE_DATA_FORMAT:
      return "SRB_PROPOSE_DATA_FORMAT";
    case SRB_CLOSE_MASTER_CLOCK:
      return "SRB_CLOSE_MASTER_CLOCK";
    case SRB_GET_STREAM_INFO:
      return "SRB_GET_STREAM_INFO";
    case SRB_OPEN_STREAM:
      return "SRB_OPEN_STREAM";
    case SRB_CLOSE_STREAM:
      return "SRB_CLOSE_STREAM";
    case SRB_OPEN_DEVICE_INSTANCE:
      return "SRB_OPEN_DEVICE_INSTANCE";
    case SRB_CLOSE_DEVICE_INSTANCE:
      return "SRB_CLOSE_DEVICE_INSTANCE";
    case SRB_GET_DEVICE_PROPERTY:
      return "SRB_GET_DEVICE_PROPERTY";
    case SRB_SET_DEVICE_PROPERTY:
      return "SRB_SET_DEVICE_PROPERTY";
    case SRB_INITIALIZE_DEVICE:
      return "SRB_INITIALIZE_DEVICE";
    case SRB_CHANGE_POWER_STATE:
      return "SRB_CHANGE_POWER_STATE";
    case SRB_UNINITIALIZE_DEVICE:
      return "SRB_UNINITIALIZE_DEVICE";
    case SRB_UNKNOWN_DEVICE_COMMAND:
      return "SRB_UNKNOWN_DEVICE_COMMAND";
    case SRB_PAGING_OUT_DRIVER:
      return "SRB_PAGING_OUT_DRIVER";
    case SRB_GET_DATA_INTERSECTION:
      return "SRB_GET_DATA_INTERSECTION";
    case SRB_INITIALIZATION_COMPLETE:
      return "SRB_INITIALIZATION_COMPLETE";
    case SRB_SURPRISE_REMOVAL:
      return "SRB_SURPRISE_REMOVAL";
    default:
      return "SRB_(unknown)";
  }
}

// ---- Device ----

Device::Device() : state_(std::make_unique<DeviceState>()) {
  state_->owner = this;
}

NTSTATUS Device::Create(PDRIVER_OBJECT driver, PDEVICE_OBJECT busDevice,
                        std::unique_ptr<Device>* out) {
  return Create(driver, busDevice, Options{}, out);
}

NTSTATUS Device::Create(PDRIVER_OBJECT driver, PDEVICE_OBJECT busDevice, Options options,
                        std::unique_ptr<Device>* out) {
  if (driver == nullptr || busDevice == nullptr || out == nullptr) return STATUS_INVALID_PARAMETER;
  std::unique_ptr<Device> device(new Device());
  DeviceState* d = device->state_.get();
  {
    std::lock_guard<std::mutex> lock(R().mutex);
    auto it = R().drivers.find(driver);
    if (it == R().drivers.end()) return STATUS_NO_SUCH_DEVICE;
    d->init = it->second;
  }
  d->driver = driver;
  d->bus = busDevice;
  d->options = options;
  d->extension = NewExtension(d->init.DeviceExtensionSize);
  if (d->extension == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = IoCreateDevice(driver, sizeof(DeviceState*), nullptr, FILE_DEVICE_KS, 0, FALSE,
                                   &d->classDevice);
  if (!NT_SUCCESS(status)) return status;
  *static_cast<DeviceState**>(d->classDevice->DeviceExtension) = d;
  {
    std::lock_guard<std::mutex> lock(R().mutex);
    R().devices[d->extension.get()] = d;
  }
  d->classDevice->StackSize = static_cast<CCHAR>(busDevice->StackSize + 1);

  KeInitializeTimerEx(&d->timer, NotificationTimer);
  KeInitializeDpc(&d->timerDpc, &TimeoutDpc, d);
  LARGE_INTEGER due;
  due.QuadPart = -10000000;  // 1 s
  KeSetTimerEx(&d->timer, due, 1000, &d->timerDpc);
  d->timerArmed = true;

  status = SendSync(
      d, nullptr, SRB_INITIALIZE_DEVICE, Route::kAdapter,
      [&](Record* r) {
        PORT_CONFIGURATION_INFORMATION& c = r->config;
        c.SizeOfThisPacket = sizeof(c);
        c.HwDeviceExtension = d->extension.get();
        c.ClassDeviceObject = d->classDevice;
        c.PhysicalDeviceObject = busDevice;
        c.RealPhysicalDeviceObject = busDevice;
        c.Irp = r->ownIrp;
        r->srb.CommandData.ConfigInfo = &c;
      },
      [&](Record* r) { d->header.NumberOfStreams = r->config.StreamDescriptorSize; });
  if (!NT_SUCCESS(status)) {
    d->uninitialized = true;  // nothing to take down in the driver
    return status;
  }
  d->initialized = true;
  const ULONG descriptorSize = d->header.NumberOfStreams;
  d->header = HW_STREAM_HEADER{};

  status = SendSync(d, nullptr, SRB_INITIALIZATION_COMPLETE, Route::kAdapter, {});
  if (NT_SUCCESS(status)) {
    // The driver sized the buffer: room for n streams, whether it counted with this platform's
    // record sizes or with the 32-bit ones.
    ULONG n = 1;
    if (descriptorSize > sizeof(HW_STREAM_HEADER)) {
      n = std::max<ULONG>(n, static_cast<ULONG>((descriptorSize - sizeof(HW_STREAM_HEADER)) /
                                                sizeof(HW_STREAM_INFORMATION)));
    }
    if (descriptorSize > kHeader32BitSize)
      n = std::max<ULONG>(n, (descriptorSize - kHeader32BitSize) / kInfo32BitSize);
    n = std::min(n, kMaxStreams);
    const size_t bytes = sizeof(HW_STREAM_HEADER) + n * sizeof(HW_STREAM_INFORMATION);
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[bytes]());
    auto* descriptor = reinterpret_cast<PHW_STREAM_DESCRIPTOR>(buffer.get());
    status = SendSync(d, nullptr, SRB_GET_STREAM_INFO, Route::kAdapter, [&](Record* r) {
      r->srb.CommandData.StreamBuffer = descriptor;
      r->srb.NumberOfBytesToTransfer = static_cast<ULONG>(bytes);
    });
    if (NT_SUCCESS(status)) {
      if (descriptor->StreamHeader.NumberOfStreams > n) {
        Contract("SRB_GET_STREAM_INFO: the driver describes " +
                 std::to_string(descriptor->StreamHeader.NumberOfStreams) +
                 " streams in room for " + std::to_string(n));
        status = STATUS_BUFFER_OVERFLOW;
      } else {
        d->header = descriptor->StreamHeader;
        const auto* info = &descriptor->StreamInfo;
        d->streams.assign(info, info + descriptor->StreamHeader.NumberOfStreams);
      }
    }
  }
  if (!NT_SUCCESS(status)) {
    device->Uninitialize();
    return status;
  }
  *out = std::move(device);
  return STATUS_SUCCESS;
}

Device::~Device() {
  DeviceState* d = state_.get();
  std::vector<PinState*> pins;
  {
    std::lock_guard<std::mutex> lock(R().mutex);
    pins = d->openPins;
  }
  for (PinState* p : pins) {
    if (p->open) {
      p->open = false;
      SendSync(d, p, SRB_CLOSE_STREAM, Route::kAdapter,
               [&](Record* r) { r->srb.StreamObject = &p->object; });
    }
  }
  if (d->initialized && !d->uninitialized) Uninitialize();
  if (d->timerArmed) {
    KeCancelTimer(&d->timer);
    KeFlushQueuedDpcs();
  }
  std::vector<std::string> left;
  {
    std::lock_guard<std::mutex> lock(R().mutex);
    for (Record* r : d->records) {
      if (r->state == Record::State::kPending) left.push_back(Describe(r));
    }
  }
  for (const auto& what : left) Contract(what + " never completed");
  std::lock_guard<std::mutex> lock(R().mutex);
  for (PinState* p : d->openPins) {
    for (auto& r : p->reads) DropRecordLocked(d, r.get());
    p->reads.clear();
    p->freeReads.clear();
    if (p->clockRegistered) R().clocks.erase(&p->clock);
    p->clockRegistered = false;
    p->device = nullptr;
  }
  d->openPins.clear();
  for (auto& r : d->oneOff) DropRecordLocked(d, r.get());
  d->oneOff.clear();
  R().devices.erase(d->extension.get());
  if (d->classDevice) IoDeleteDevice(d->classDevice);
}

PVOID Device::Extension() const {
  return state_->extension.get();
}
PDEVICE_OBJECT Device::ClassDevice() const {
  return state_->classDevice;
}
const HW_STREAM_HEADER& Device::Header() const {
  return state_->header;
}
ULONG Device::StreamCount() const {
  return static_cast<ULONG>(state_->streams.size());
}
const HW_STREAM_INFORMATION* Device::StreamInfo(ULONG stream) const {
  return stream < state_->streams.size() ? &state_->streams[stream] : nullptr;
}

NTSTATUS Device::IntersectRaw(ULONG stream, const KSDATARANGE* range, PVOID buffer, ULONG size,
                              ULONG* returned) {
  if (returned) *returned = 0;
  if (range == nullptr) return STATUS_INVALID_PARAMETER;
  ULONG bytes = 0;
  NTSTATUS status = SendSync(
      state_.get(), nullptr, SRB_GET_DATA_INTERSECTION, Route::kAdapter,
      [&](Record* r) {
        r->intersect.StreamNumber = stream;
        r->intersect.DataRange = const_cast<PKSDATARANGE>(range);
        r->intersect.DataFormatBuffer = buffer;
        r->intersect.SizeOfDataFormatBuffer = size;
        r->srb.CommandData.IntersectInfo = &r->intersect;
      },
      [&](Record* r) { bytes = r->srb.ActualBytesTransferred; });
  if (bytes > size) {
    Contract("SRB_GET_DATA_INTERSECTION reports " + std::to_string(bytes) +
             " bytes for a buffer of " + std::to_string(size));
    bytes = size;
  }
  if (returned) *returned = bytes;
  return status;
}

NTSTATUS Device::Intersect(ULONG stream, const KSDATARANGE* range, std::vector<uint8_t>* format) {
  ULONG size = 0;
  ULONG returned = 0;
  NTSTATUS status = IntersectRaw(stream, range, &size, sizeof(size), &returned);
  if (!NT_SUCCESS(status)) return status;
  if (returned != sizeof(size) || size < sizeof(KSDATAFORMAT) || size > (1u << 20))
    return STATUS_INVALID_BUFFER_SIZE;
  format->assign(size, 0);
  status = IntersectRaw(stream, range, format->data(), size, &returned);
  if (NT_SUCCESS(status)) format->resize(returned);
  return status;
}

NTSTATUS Device::Open(ULONG stream, const KSDATAFORMAT* format, std::unique_ptr<Pin>* out) {
  DeviceState* d = state_.get();
  if (format == nullptr || format->FormatSize < sizeof(KSDATAFORMAT) || out == nullptr)
    return STATUS_INVALID_PARAMETER;
  std::unique_ptr<Pin> pin(new Pin());
  PinState* p = pin->state_.get();
  p->device = d;
  p->extension = NewExtension(d->init.PerStreamExtensionSize);
  if (p->extension == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  p->object.SizeOfThisPacket = sizeof(HW_STREAM_OBJECT);
  p->object.StreamNumber = stream;
  p->object.HwStreamExtension = p->extension.get();
  p->object.HwDeviceExtension = d->extension.get();
  const auto* bytes = reinterpret_cast<const uint8_t*>(format);
  p->format.assign(bytes, bytes + format->FormatSize);
  {
    std::lock_guard<std::mutex> lock(R().mutex);
    d->openPins.push_back(p);  // its records belong to the device from here on
  }
  const NTSTATUS status = SendSync(d, p, SRB_OPEN_STREAM, Route::kAdapter, [&](Record* r) {
    r->srb.StreamObject = &p->object;
    r->srb.CommandData.OpenFormat = reinterpret_cast<PKSDATAFORMAT>(p->format.data());
  });
  if (!NT_SUCCESS(status)) {
    std::lock_guard<std::mutex> lock(R().mutex);
    d->openPins.erase(std::remove(d->openPins.begin(), d->openPins.end(), p), d->openPins.end());
    p->device = nullptr;
    return status;
  }
  p->open = true;
  *out = std::move(pin);
  return status;
}

NTSTATUS Device::GetProperty(const GUID& set, ULONG id, PVOID data, ULONG size, ULONG* returned) {
  return PropertyRequest(state_.get(), nullptr, false, set, id, data, size, returned);
}
NTSTATUS Device::SetProperty(const GUID& set, ULONG id, PVOID data, ULONG size, ULONG* returned) {
  return PropertyRequest(state_.get(), nullptr, true, set, id, data, size, returned);
}

NTSTATUS Device::SetPowerState(DEVICE_POWER_STATE power) {
  return SendSync(state_.get(), nullptr, SRB_CHANGE_POWER_STATE, Route::kAdapter,
                  [&](Record* r) { r->srb.CommandData.DeviceState = power; });
}

NTSTATUS Device::SurpriseRemoval() {
  return SendSync(state_.get(), nullptr, SRB_SURPRISE_REMOVAL, Route::kAdapter, {});
}

NTSTATUS Device::Uninitialize() {
  DeviceState* d = state_.get();
  if (!d->initialized || d->uninitialized) return STATUS_INVALID_DEVICE_STATE;
  d->uninitialized = true;
  return SendSync(d, nullptr, SRB_UNINITIALIZE_DEVICE, Route::kAdapter, {});
}

NTSTATUS Device::AdapterRequest(SRB_COMMAND command, PVOID commandData, PIRP irp) {
  return SendSync(state_.get(), nullptr, command, Route::kAdapter, [&](Record* r) {
    std::memcpy(&r->srb.CommandData, &commandData, sizeof(commandData));
    if (irp) r->srb.Irp = irp;
  });
}

NTSTATUS Device::EnableEvent(const GUID& set, ULONG id, bool enable) {
  DeviceState* d = state_.get();
  const KSEVENT_SET* s = nullptr;
  ULONG index = 0;
  for (ULONG i = 0; d->header.DeviceEventsArray && i < d->header.NumDevEventArrayEntries; ++i) {
    if (d->header.DeviceEventsArray[i].Set && *d->header.DeviceEventsArray[i].Set == set) {
      s = &d->header.DeviceEventsArray[i];
      index = i;
    }
  }
  if (s == nullptr) return STATUS_NOT_FOUND;
  const KSEVENT_ITEM* item = nullptr;
  for (ULONG i = 0; s->EventItem && i < s->EventsCount; ++i) {
    if (s->EventItem[i].EventId == id) item = &s->EventItem[i];
  }
  if (item == nullptr) return STATUS_NOT_FOUND;
  std::unique_ptr<KSEVENT_ENTRY> entry;
  KSEVENT_ENTRY* target = nullptr;
  {
    std::lock_guard<std::mutex> lock(R().mutex);
    if (enable) {
      entry = std::make_unique<KSEVENT_ENTRY>();
      entry->EventSet = s;
      entry->EventItem = item;
      target = entry.get();
    } else {
      for (auto& e : d->events) {
        if (e.first == s && e.second->EventItem == item) target = e.second.get();
      }
      if (target == nullptr) return STATUS_NOT_FOUND;
    }
  }
  NTSTATUS status = STATUS_SUCCESS;
  if (d->header.DeviceEventRoutine) {
    HW_EVENT_DESCRIPTOR desc{};
    desc.Enable = enable ? TRUE : FALSE;
    desc.EventEntry = target;
    desc.DeviceExtension = d->extension.get();
    desc.EnableEventSetIndex = index;
    CallDriver(d, [&] { status = d->header.DeviceEventRoutine(&desc); });
  }
  std::lock_guard<std::mutex> lock(R().mutex);
  if (enable && NT_SUCCESS(status)) {
    d->events.emplace_back(s, std::move(entry));
  } else if (!enable) {
    d->events.erase(std::remove_if(d->events.begin(), d->events.end(),
                                   [&](const auto& e) { return e.second.get() == target; }),
                    d->events.end());
  }
  return status;
}

uint64_t Device::EventsSignalled(const GUID& set, ULONG id) const {
  std::lock_guard<std::mutex> lock(R().mutex);
  for (const auto& s : state_->signalled) {
    if (s.first.first == set && s.first.second == id) return s.second;
  }
  return 0;
}

// ---- Pin ----

Pin::Pin() : state_(std::make_unique<PinState>()) {}

Pin::~Pin() {
  PinState* p = state_.get();
  if (p->device == nullptr) return;
  if (p->open) Close();
  DeviceState* d = p->device;
  std::lock_guard<std::mutex> lock(R().mutex);
  for (auto& r : p->reads) DropRecordLocked(d, r.get());
  p->reads.clear();
  p->freeReads.clear();
  if (p->clockRegistered) R().clocks.erase(&p->clock);
  d->openPins.erase(std::remove(d->openPins.begin(), d->openPins.end(), p), d->openPins.end());
}

ULONG Pin::Number() const {
  return state_->object.StreamNumber;
}
PHW_STREAM_OBJECT Pin::Object() const {
  return &state_->object;
}

NTSTATUS Pin::ControlRequest(SRB_COMMAND command, PVOID commandData) {
  PinState* p = state_.get();
  if (p->device == nullptr || !p->open) return STATUS_INVALID_DEVICE_STATE;
  return SendSync(p->device, p, command, Route::kControl, [&](Record* r) {
    std::memcpy(&r->srb.CommandData, &commandData, sizeof(commandData));
  });
}

NTSTATUS Pin::SetState(KSSTATE state) {
  PinState* p = state_.get();
  if (p->device == nullptr || !p->open) return STATUS_INVALID_DEVICE_STATE;
  {
    std::lock_guard<std::mutex> lock(p->clock.mutex);
    const LONGLONG now = kernel::Clock::InterruptTime();
    if (state == KSSTATE_RUN && !p->clock.running) {
      p->clock.running = true;
      p->clock.runStart = now;
    } else if (state != KSSTATE_RUN && p->clock.running) {
      p->clock.accumulated += now - p->clock.runStart;
      p->clock.running = false;
    }
    if (state == KSSTATE_STOP) p->clock.accumulated = 0;
  }
  return SendSync(p->device, p, SRB_SET_STREAM_STATE, Route::kControl,
                  [&](Record* r) { r->srb.CommandData.StreamState = state; });
}

NTSTATUS Pin::GetState(KSSTATE* state) {
  PinState* p = state_.get();
  if (p->device == nullptr || !p->open) return STATUS_INVALID_DEVICE_STATE;
  KSSTATE result = KSSTATE_STOP;
  const NTSTATUS status = SendSync(p->device, p, SRB_GET_STREAM_STATE, Route::kControl, {},
                                   [&](Record* r) { result = r->srb.CommandData.StreamState; });
  if (state) *state = result;
  return status;
}

NTSTATUS Pin::SetMasterClock(bool on) {
  PinState* p = state_.get();
  if (p->device == nullptr || !p->open) return STATUS_INVALID_DEVICE_STATE;
  {
    std::lock_guard<std::mutex> lock(R().mutex);
    if (on && !p->clockRegistered) R().clocks.insert(&p->clock);
    p->clockRegistered = p->clockRegistered || on;
  }
  HANDLE handle = on ? static_cast<HANDLE>(&p->clock) : nullptr;
  return SendSync(p->device, p, SRB_INDICATE_MASTER_CLOCK, Route::kControl,
                  [&](Record* r) { r->srb.CommandData.MasterClockHandle = handle; });
}

NTSTATUS Pin::GetProperty(const GUID& set, ULONG id, PVOID data, ULONG size, ULONG* returned) {
  PinState* p = state_.get();
  if (p->device == nullptr || !p->open) return STATUS_INVALID_DEVICE_STATE;
  return PropertyRequest(p->device, p, false, set, id, data, size, returned);
}
NTSTATUS Pin::SetProperty(const GUID& set, ULONG id, PVOID data, ULONG size, ULONG* returned) {
  PinState* p = state_.get();
  if (p->device == nullptr || !p->open) return STATUS_INVALID_DEVICE_STATE;
  return PropertyRequest(p->device, p, true, set, id, data, size, returned);
}

NTSTATUS Pin::QueueRead(PVOID buffer, ULONG size, uint64_t tag) {
  PinState* p = state_.get();
  DeviceState* d = p->device;
  if (d == nullptr || !p->open) return STATUS_INVALID_DEVICE_STATE;
  Record* r = nullptr;
  {
    std::lock_guard<std::mutex> lock(R().mutex);
    // Oldest first, and only once enough reads completed after it.
    for (auto it = p->freeReads.begin();
         p->freeReads.size() > kReadQuarantine && it != p->freeReads.end(); ++it) {
      if ((*it)->busy == 0) {
        r = *it;
        p->freeReads.erase(it);
        break;
      }
    }
  }
  const ULONG media = std::max<ULONG>(p->object.StreamHeaderMediaSpecific, sizeof(KS_FRAME_INFO));
  if (r == nullptr) r = NewRecord(d, p, Record::Kind::kRead);
  if (r == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  if (r->headerSize < sizeof(KSSTREAM_HEADER) + media) {
    r->headerSize = sizeof(KSSTREAM_HEADER) + media;
    r->header.reset(new uint8_t[r->headerSize]);
  }
  PrepareSrb(r, SRB_READ_DATA, SRB_HW_FLAGS_DATA_TRANSFER | SRB_HW_FLAGS_STREAM_REQUEST);
  std::memset(r->header.get(), 0, r->headerSize);
  auto* h = reinterpret_cast<PKSSTREAM_HEADER>(r->header.get());
  h->Size = static_cast<ULONG>(sizeof(KSSTREAM_HEADER) + p->object.StreamHeaderMediaSpecific);
  h->FrameExtent = size;
  h->Data = buffer;
  reinterpret_cast<PKS_FRAME_INFO>(r->header.get() + sizeof(KSSTREAM_HEADER))->ExtendedHeaderSize =
      sizeof(KS_FRAME_INFO);
  r->tag = tag;
  r->srb.CommandData.DataBufferArray = h;
  r->srb.NumberOfBuffers = 1;
  r->srb.NumberOfBytesToTransfer = size;
  const uint64_t sent = Send(r, Route::kData);
  std::lock_guard<std::mutex> lock(R().mutex);
  return r->state == Record::State::kPending && r->sequence == sent ? STATUS_PENDING
                                                                    : STATUS_SUCCESS;
}

void Pin::SetReadCallback(std::function<void(const ReadCompletion&)> callback) {
  std::lock_guard<std::mutex> lock(R().mutex);
  if (callback) {
    state_->callback =
        std::make_shared<const std::function<void(const ReadCompletion&)>>(std::move(callback));
  } else {
    state_->callback.reset();
  }
}

bool Pin::WaitRead(ReadCompletion* out, LONGLONG timeout) {
  PinState* p = state_.get();
  const auto limit = std::chrono::steady_clock::now() + kernel::Clock::RealDuration(timeout);
  std::unique_lock<std::mutex> lock(R().mutex);
  while (p->completed.empty()) {
    if (R().cv.wait_until(lock, limit) == std::cv_status::timeout && p->completed.empty())
      return false;
  }
  *out = p->completed.front();
  p->completed.pop_front();
  return true;
}

bool Pin::CancelRead(uint64_t tag) {
  PinState* p = state_.get();
  DeviceState* d = p->device;
  if (d == nullptr) return false;
  Record* r = nullptr;
  {
    std::lock_guard<std::mutex> lock(R().mutex);
    for (auto& rec : p->reads) {
      if (rec->state == Record::State::kPending && rec->tag == tag) {
        r = rec.get();
        ++r->busy;
        if (r->ownIrp) r->ownIrp->Cancel = TRUE;
        break;
      }
    }
  }
  if (r == nullptr) return false;
  if (d->init.HwCancelPacket) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    CallDriver(d, [&] { d->init.HwCancelPacket(&r->srb); });
    KeLowerIrql(old);
  }
  std::lock_guard<std::mutex> lock(R().mutex);
  --r->busy;
  return true;
}

size_t Pin::PendingReads() const {
  std::lock_guard<std::mutex> lock(R().mutex);
  return state_->pendingReads;
}

NTSTATUS Pin::Close() {
  PinState* p = state_.get();
  DeviceState* d = p->device;
  if (d == nullptr || !p->open) return STATUS_INVALID_DEVICE_STATE;
  p->open = false;
  const NTSTATUS status = SendSync(d, p, SRB_CLOSE_STREAM, Route::kAdapter,
                                   [&](Record* r) { r->srb.StreamObject = &p->object; });
  std::vector<std::string> left;
  {
    std::lock_guard<std::mutex> lock(R().mutex);
    for (Record* r : d->records) {
      if (r->pin == p && r->state == Record::State::kPending &&
          r->srb.Command != SRB_CLOSE_STREAM) {
        left.push_back(Describe(r));
      }
    }
  }
  for (const auto& what : left) Contract(what + " still pending after SRB_CLOSE_STREAM");
  return status;
}

}  // namespace qx::stream

using namespace qx::stream;

NTSTATUS StreamClassRegisterAdapter(PVOID Argument1, PVOID Argument2,
                                    PHW_INITIALIZATION_DATA HwInitializationData) {
  auto* driver = static_cast<PDRIVER_OBJECT>(Argument1);
  if (driver == nullptr || HwInitializationData == nullptr ||
      HwInitializationData->HwReceivePacket == nullptr ||
      HwInitializationData->HwInitializationDataSize < kInit32BitSize) {
    return STATUS_INVALID_PARAMETER;
  }
  {
    std::lock_guard<std::mutex> lock(R().mutex);
    R().drivers[driver] = *HwInitializationData;
  }
  driver->MajorFunction[IRP_MJ_PNP] = &ClassPnpDispatch;
  return STATUS_SUCCESS;
}

VOID StreamClassDeviceNotification(STREAM_MINIDRIVER_DEVICE_NOTIFICATION_TYPE NotificationType,
                                   PVOID HwDeviceExtension, ...) {
  va_list args;
  va_start(args, HwDeviceExtension);
  switch (NotificationType) {
    case DeviceRequestComplete: {
      auto* srb = va_arg(args, PHW_STREAM_REQUEST_BLOCK);
      va_end(args);
      Complete(srb, false);
      return;
    }
    case SignalMultipleDeviceEvents: {
      const GUID* set = va_arg(args, const GUID*);
      const ULONG id = va_arg(args, ULONG);
      va_end(args);
      if (set == nullptr) return;
      std::lock_guard<std::mutex> lock(R().mutex);
      auto it = R().devices.find(HwDeviceExtension);
      if (it == R().devices.end()) return;
      DeviceState* d = it->second;
      bool enabled = false;
      for (const auto& e : d->events) {
        if (e.first->Set && *e.first->Set == *set && e.second->EventItem->EventId == id)
          enabled = true;
      }
      if (!enabled) return;
      for (auto& sig : d->signalled) {
        if (sig.first.first == *set && sig.first.second == id) {
          ++sig.second;
          return;
        }
      }
      d->signalled.push_back({{*set, id}, 1});
      return;
    }
    default:
      va_end(args);
      return;
  }
}

VOID StreamClassStreamNotification(STREAM_MINIDRIVER_STREAM_NOTIFICATION_TYPE NotificationType,
                                   PHW_STREAM_OBJECT StreamObject, ...) {
  va_list args;
  va_start(args, StreamObject);
  if (NotificationType == StreamRequestComplete) {
    auto* srb = va_arg(args, PHW_STREAM_REQUEST_BLOCK);
    va_end(args);
    Complete(srb, true);
    return;
  }
  va_end(args);
}

VOID StreamClassQueryMasterClockSync(HANDLE MasterClockHandle, PHW_TIME_CONTEXT TimeContext) {
  if (TimeContext == nullptr) return;
  TimeContext->SystemTime = static_cast<ULONGLONG>(qx::kernel::Clock::SystemTime());
  TimeContext->Time = 0;
  ClockState* clock = nullptr;
  {
    std::lock_guard<std::mutex> lock(R().mutex);
    auto* c = static_cast<ClockState*>(MasterClockHandle);
    if (R().clocks.count(c)) clock = c;
  }
  if (clock && TimeContext->Function == TIME_GET_STREAM_TIME)
    TimeContext->Time = static_cast<ULONGLONG>(clock->Now());
}
