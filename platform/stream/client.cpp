// The client of the stream class (client.h): Device and Pin drive a stream-class driver through
// the class's request records, as the system's capture side does.
#include "platform/stream/class_internal.h"

namespace qx::stream {

// ---- Device ----

Device::Device() : state_(std::make_unique<DeviceState>()) {
  state_->owner = this;
}

NTSTATUS Device::Create(PDRIVER_OBJECT driver, PDEVICE_OBJECT busDevice,
                        std::unique_ptr<Device>* out) {
  return Create(driver, busDevice, Options{}, out);
}

// Looks up the initialization data registered for the driver, builds the extension, class device
// and time-out timer, then sends SRB_INITIALIZE_DEVICE, SRB_INITIALIZATION_COMPLETE and
// SRB_GET_STREAM_INFO in that order. `*out` is written only on success. On an early return the
// local Device is destroyed, and its destructor takes down just the steps that the flags and
// pointers in the state show as done.
NTSTATUS Device::Create(PDRIVER_OBJECT driver, PDEVICE_OBJECT busDevice, Options options,
                        std::unique_ptr<Device>* out) {
  if (driver == nullptr || busDevice == nullptr || out == nullptr) return STATUS_INVALID_PARAMETER;
  std::unique_ptr<Device> device(new Device());
  DeviceState* d = device->state_.get();
  {
    std::lock_guard<std::mutex> lock(R().mutex);
    auto it = R().drivers.find(driver);
    if (it == R().drivers.end()) return STATUS_NO_SUCH_DEVICE;
    // Copied under the lock, so later calls read `d->init` without the registry.
    d->init = it->second;
  }
  d->driver = driver;
  d->bus = busDevice;
  d->options = options;
  d->extension = NewExtension(d->init.DeviceExtensionSize);
  if (d->extension == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // The class device's own extension holds just one pointer, back to this state. The driver's
  // extension is the separate block allocated above.
  NTSTATUS status = IoCreateDevice(driver, sizeof(DeviceState*), nullptr, FILE_DEVICE_KS, 0, FALSE,
                                   &d->classDevice);
  if (!NT_SUCCESS(status)) return status;
  *static_cast<DeviceState**>(d->classDevice->DeviceExtension) = d;
  {
    std::lock_guard<std::mutex> lock(R().mutex);
    // Keyed by the driver's extension, so that address can be led back to this device. It has to
    // be in place before the first request reaches the driver.
    R().devices[d->extension.get()] = d;
  }
  // One stack location more than the bus device, because the class device sits on top of it and an
  // IRP sent down needs a location for each.
  d->classDevice->StackSize = static_cast<CCHAR>(busDevice->StackSize + 1);

  KeInitializeTimerEx(&d->timer, NotificationTimer);
  KeInitializeDpc(&d->timerDpc, &TimeoutDpc, d);
  LARGE_INTEGER due;
  // A negative due time is relative and counts 100 ns units: 10,000,000 of them make the second.
  // The period passed below is in milliseconds.
  due.QuadPart = -10000000;  // 1 s
  KeSetTimerEx(&d->timer, due, 1000, &d->timerDpc);
  // The timer runs before the first request is sent, so initialization itself is under the
  // time-out watch. The flag tells the destructor that there is a timer to cancel.
  d->timerArmed = true;

  status = SendSync(
      d, nullptr, SRB_INITIALIZE_DEVICE, Route::kAdapter,
      [&](Record* r) {
        PORT_CONFIGURATION_INFORMATION& c = r->config;
        // The configuration lives in the record, not on this stack frame, so the driver's pointer
        // to it stays good as long as the record does.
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
  // From here on the driver has something to take down, so each later failure has to go through
  // Uninitialize.
  d->initialized = true;
  const ULONG descriptorSize = d->header.NumberOfStreams;
  d->header = HW_STREAM_HEADER{};

  status = SendSync(d, nullptr, SRB_INITIALIZATION_COMPLETE, Route::kAdapter, {});
  if (NT_SUCCESS(status)) {
    // The driver sized the buffer: room for n streams, whether it counted with this platform's
    // record sizes or with the 32-bit ones.
    ULONG n = 1;
    // Each subtraction is guarded because the sizes are unsigned: a descriptor smaller than the
    // header would wrap to a huge count.
    if (descriptorSize > sizeof(HW_STREAM_HEADER)) {
      n = std::max<ULONG>(n, static_cast<ULONG>((descriptorSize - sizeof(HW_STREAM_HEADER)) /
                                                sizeof(HW_STREAM_INFORMATION)));
    }
    // With the 32-bit sizes, a driver that asks for 200 bytes gets (200 - 40) / 80 = 2 streams.
    // The larger of the two counts wins, and a size of 0 still leaves room for one.
    if (descriptorSize > kHeader32BitSize)
      n = std::max<ULONG>(n, (descriptorSize - kHeader32BitSize) / kInfo32BitSize);
    // The size comes from the driver, so the cap of kMaxStreams bounds the allocation whatever it
    // reported.
    n = std::min(n, kMaxStreams);
    const size_t bytes = sizeof(HW_STREAM_HEADER) + n * sizeof(HW_STREAM_INFORMATION);
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[bytes]());
    auto* descriptor = reinterpret_cast<PHW_STREAM_DESCRIPTOR>(buffer.get());
    status = SendSync(d, nullptr, SRB_GET_STREAM_INFO, Route::kAdapter, [&](Record* r) {
      r->srb.CommandData.StreamBuffer = descriptor;
      r->srb.NumberOfBytesToTransfer = static_cast<ULONG>(bytes);
    });
    if (NT_SUCCESS(status)) {
      // The count is checked before the copy, since `assign` would otherwise read past the end of
      // the buffer. A contract handler may return, so the status is set as well.
      if (descriptor->StreamHeader.NumberOfStreams > n) {
        Contract("SRB_GET_STREAM_INFO: the driver describes " +
                 std::to_string(descriptor->StreamHeader.NumberOfStreams) +
                 " streams in room for " + std::to_string(n));
        status = STATUS_BUFFER_OVERFLOW;
      } else {
        // The records are copied because the buffer goes away with this block. The copy is
        // shallow: pointers inside, such as DeviceEventsArray, still lead to the driver's own
        // tables.
        d->header = descriptor->StreamHeader;
        const auto* info = &descriptor->StreamInfo;
        d->streams.assign(info, info + descriptor->StreamHeader.NumberOfStreams);
      }
    }
  }
  if (!NT_SUCCESS(status)) {
    // This marks the device uninitialized, so the destructor that runs on return doesn't send the
    // request a second time.
    device->Uninitialize();
    return status;
  }
  *out = std::move(device);
  return STATUS_SUCCESS;
}

// Takes the device down from the top: open pins are closed, the driver uninitialized, the timer
// stopped, unfinished requests reported, and only then the records dropped. Pin objects belong to
// the caller and may outlive the device, so they are detached rather than freed.
Device::~Device() {
  DeviceState* d = state_.get();
  std::vector<PinState*> pins;
  {
    std::lock_guard<std::mutex> lock(R().mutex);
    // A copy of the list, so that the registry lock is not held while the close requests go to the
    // driver.
    pins = d->openPins;
  }
  for (PinState* p : pins) {
    if (p->open) {
      // Cleared before the send, so that a later Close or ~Pin doesn't close the stream again.
      p->open = false;
      SendSync(d, p, SRB_CLOSE_STREAM, Route::kAdapter,
               [&](Record* r) { r->srb.StreamObject = &p->object; });
    }
  }
  if (d->initialized && !d->uninitialized) Uninitialize();
  if (d->timerArmed) {
    KeCancelTimer(&d->timer);
    // Cancelling does not stop a DPC that is already queued. TimeoutDpc works on this state, and
    // the timer and DPC objects lie inside it, so a queued one must finish before the memory goes.
    KeFlushQueuedDpcs();
  }
  std::vector<std::string> left;
  {
    std::lock_guard<std::mutex> lock(R().mutex);
    for (Record* r : d->records) {
      // Described under the lock, while the records cannot change, and reported after it is
      // released, because the contract handler is outside code.
      if (r->state == Record::State::kPending) left.push_back(Describe(r));
    }
  }
  for (const auto& what : left) Contract(what + " never completed");
  std::lock_guard<std::mutex> lock(R().mutex);
  for (PinState* p : d->openPins) {
    // The registry and the device's record list hold plain pointers to these records, so each is
    // dropped there before the vector that owns it frees it.
    for (auto& r : p->reads) DropRecordLocked(d, r.get());
    p->reads.clear();
    p->freeReads.clear();
    if (p->clockRegistered) R().clocks.erase(&p->clock);
    p->clockRegistered = false;
    // With a null device, the pin's request methods return STATUS_INVALID_DEVICE_STATE and its
    // destructor returns at once, without touching the freed state.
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
  // Null for a stream number out of range. The pointer leads into the device's own vector, which
  // is filled only in Create, so it holds while the Device lives.
  return stream < state_->streams.size() ? &state_->streams[stream] : nullptr;
}

// Passes the caller's buffer straight to the driver and returns the driver's status with the byte
// count it reported. `returned` may be null; otherwise it is set to 0 first, so a rejected call
// leaves no stale count.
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
    // The count is cut to the buffer, so callers can use it as a length: a report of 120 bytes for
    // a buffer of 88 is raised as a broken contract and returned as 88.
    bytes = size;
  }
  if (returned) *returned = bytes;
  return status;
}

// Asks twice: first with a buffer of one ULONG, in which the driver puts the size of the format,
// then with a buffer of that size for the format itself.
NTSTATUS Device::Intersect(ULONG stream, const KSDATARANGE* range, std::vector<uint8_t>* format) {
  ULONG size = 0;
  ULONG returned = 0;
  NTSTATUS status = IntersectRaw(stream, range, &size, sizeof(size), &returned);
  if (!NT_SUCCESS(status)) return status;
  // The first answer must be exactly one ULONG, and the size in it must cover at least a
  // KSDATAFORMAT and at most 1 MiB (1 << 20), since it decides the allocation below.
  if (returned != sizeof(size) || size < sizeof(KSDATAFORMAT) || size > (1u << 20))
    return STATUS_INVALID_BUFFER_SIZE;
  format->assign(size, 0);
  status = IntersectRaw(stream, range, format->data(), size, &returned);
  // Shrinks to what the driver wrote. IntersectRaw has already cut the count to `size`, so this
  // cannot grow the vector.
  if (NT_SUCCESS(status)) format->resize(returned);
  return status;
}

// Builds the pin's state, lists it with the device and sends SRB_OPEN_STREAM. `FormatSize` bytes
// are read from `format`, so the caller's block must really be that long.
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
  // The driver is given this copy, so the caller may free its format once Open returns.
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
    // Undoes the listing. The null device makes the destructor of the unopened pin return without
    // sending a close.
    p->device = nullptr;
    return status;
  }
  // Set only after the driver accepted the stream; the pin's requests are refused until then.
  p->open = true;
  *out = std::move(pin);
  return status;
}

NTSTATUS Device::GetProperty(const GUID& set, ULONG id, PVOID data, ULONG size, ULONG* returned) {
  // The null pin addresses the device itself; the Pin versions go through the same PropertyRequest
  // with their own state.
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
  // Set before the send and kept whatever the driver answers, so the request goes out at most once
  // per device.
  d->uninitialized = true;
  return SendSync(d, nullptr, SRB_UNINITIALIZE_DEVICE, Route::kAdapter, {});
}

NTSTATUS Device::AdapterRequest(SRB_COMMAND command, PVOID commandData, PIRP irp) {
  return SendSync(state_.get(), nullptr, command, Route::kAdapter, [&](Record* r) {
    // Copies the pointer's own value into the command union, not what it points to. Callers can
    // thus pass either an address or a small value cast to a pointer.
    std::memcpy(&r->srb.CommandData, &commandData, sizeof(commandData));
    // A given IRP replaces the one in the request block; null leaves that as it was.
    if (irp) r->srb.Irp = irp;
  });
}

// Finds the event in the tables the driver published, then calls the driver's event routine with
// an entry for it. If the driver has no such routine, only the class's own list changes. An
// unknown set or id, or disabling an event that isn't enabled, gives STATUS_NOT_FOUND.
NTSTATUS Device::EnableEvent(const GUID& set, ULONG id, bool enable) {
  DeviceState* d = state_.get();
  const KSEVENT_SET* s = nullptr;
  ULONG index = 0;
  for (ULONG i = 0; d->header.DeviceEventsArray && i < d->header.NumDevEventArrayEntries; ++i) {
    if (d->header.DeviceEventsArray[i].Set && *d->header.DeviceEventsArray[i].Set == set) {
      s = &d->header.DeviceEventsArray[i];
      // The driver receives the set's position in its own array as well as the entry.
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
    // Called without the registry lock, but serialised with other calls into the driver unless it
    // turned that off.
    CallDriver(d, [&] { status = d->header.DeviceEventRoutine(&desc); });
  }
  std::lock_guard<std::mutex> lock(R().mutex);
  if (enable && NT_SUCCESS(status)) {
    // Kept only once the driver accepted it; otherwise the entry is freed on return. Moving the
    // pointer leaves the entry at the same address, so one the driver holds stays good even when
    // the vector grows.
    d->events.emplace_back(s, std::move(entry));
  } else if (!enable) {
    // The entry goes even when the driver's routine reports a failure.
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
  // Either the device was destroyed first and dropped this pin's records itself, or the open
  // failed. Nothing is left to undo in both cases.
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

// Moves the pin's stream clock to the new state, then tells the driver, which thus finds the clock
// already changed.
NTSTATUS Pin::SetState(KSSTATE state) {
  PinState* p = state_.get();
  if (p->device == nullptr || !p->open) return STATUS_INVALID_DEVICE_STATE;
  {
    std::lock_guard<std::mutex> lock(p->clock.mutex);
    const LONGLONG now = kernel::Clock::InterruptTime();
    // Only a real change into or out of run touches the clock, so a repeated run doesn't restart
    // it. Run at 1000, paused at 1500, run again at 2000: at 2300 it reads 500 + 300 = 800.
    if (state == KSSTATE_RUN && !p->clock.running) {
      p->clock.running = true;
      p->clock.runStart = now;
    } else if (state != KSSTATE_RUN && p->clock.running) {
      p->clock.accumulated += now - p->clock.runStart;
      p->clock.running = false;
    }
    // Comes after the running time was added, so a stop from any state leaves the clock at 0,
    // while a pause keeps its value.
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
  // Written on failure too; it is KSSTATE_STOP if no answer was read.
  if (state) *state = result;
  return status;
}

NTSTATUS Pin::SetMasterClock(bool on) {
  PinState* p = state_.get();
  if (p->device == nullptr || !p->open) return STATUS_INVALID_DEVICE_STATE;
  {
    std::lock_guard<std::mutex> lock(R().mutex);
    if (on && !p->clockRegistered) R().clocks.insert(&p->clock);
    // Registration only goes one way here. Turning the clock off sends a null handle but leaves
    // the clock registered, and the destructors remove it.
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

// Sends one read with a single stream header to the driver. The buffer is not copied, so it must
// stay valid until the read completes; `tag` is the number CancelRead finds it by.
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
      // With 32 free records none is reused; with 33 the oldest becomes available. A busy one is
      // passed over because a time-out or cancel call still works on its request block.
      if ((*it)->busy == 0) {
        r = *it;
        p->freeReads.erase(it);
        break;
      }
    }
  }
  // Room for at least a KS_FRAME_INFO, even when the driver declared fewer media bytes or none,
  // because its size field is written below in every case.
  const ULONG media = std::max<ULONG>(p->object.StreamHeaderMediaSpecific, sizeof(KS_FRAME_INFO));
  if (r == nullptr) r = NewRecord(d, p, Record::Kind::kRead);
  if (r == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // A reused record keeps its header buffer and gets a new one only when the old is too small.
  if (r->headerSize < sizeof(KSSTREAM_HEADER) + media) {
    r->headerSize = sizeof(KSSTREAM_HEADER) + media;
    r->header.reset(new uint8_t[r->headerSize]);
  }
  PrepareSrb(r, SRB_READ_DATA, SRB_HW_FLAGS_DATA_TRANSFER | SRB_HW_FLAGS_STREAM_REQUEST);
  // Clears what an earlier read left and also the fresh buffer, which `new` leaves uninitialized.
  std::memset(r->header.get(), 0, r->headerSize);
  auto* h = reinterpret_cast<PKSSTREAM_HEADER>(r->header.get());
  // Reports the media size the driver declared, which may be less than the room allocated.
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
  // The driver may finish the read inside Send, and the record may then carry a newer one, which
  // the sequence number tells apart. STATUS_SUCCESS here says only that this read is no longer
  // pending, not how it ended.
  return r->state == Record::State::kPending && r->sequence == sent ? STATUS_PENDING
                                                                    : STATUS_SUCCESS;
}

void Pin::SetReadCallback(std::function<void(const ReadCompletion&)> callback) {
  // A completion that took its reference before the change can still run the old function after
  // this returns.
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
  // The timeout is relative, in the units of InterruptTime, and becomes a fixed deadline, so
  // wake-ups meant for other pins don't extend the wait. The condition variable is shared by the
  // whole class, hence the check of this pin's own queue.
  const LONGLONG deadline = kernel::Clock::InterruptTime() + timeout;
  std::unique_lock<std::mutex> lock(R().mutex);
  if (!kernel::Clock::WaitUntil(R().cv, lock, deadline, [&] { return !p->completed.empty(); }))
    return false;
  *out = p->completed.front();
  p->completed.pop_front();
  return true;
}

// True means that a pending read with this tag was found and the cancel passed on, not that the
// read has ended. With duplicate tags only the first pending one is taken.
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
        // Raised under the lock so that QueueRead won't reuse the record while the driver's cancel
        // routine works on its request block outside the lock.
        ++r->busy;
        if (r->ownIrp) r->ownIrp->Cancel = TRUE;
        break;
      }
    }
  }
  if (r == nullptr) return false;
  // Without a cancel routine, the Cancel flag on the IRP is all the driver gets to see.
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
  // Cleared first, so new requests on the pin are refused while the close is under way. The pin
  // stays closed whatever the driver answers, and reads already completed can still be fetched
  // with WaitRead.
  p->open = false;
  const NTSTATUS status = SendSync(d, p, SRB_CLOSE_STREAM, Route::kAdapter,
                                   [&](Record* r) { r->srb.StreamObject = &p->object; });
  std::vector<std::string> left;
  {
    std::lock_guard<std::mutex> lock(R().mutex);
    for (Record* r : d->records) {
      // The driver must have finished the pin's other requests by the time the close returns. The
      // close request itself is left out of the check.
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
