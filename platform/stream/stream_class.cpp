// The class side of the stream class: registration, request tracking, contract checks,
// notifications, time-outs, cancel and the master clock. The client on top is client.cpp.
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

#include "platform/stream/class_internal.h"

namespace qx::stream {

// Turns each request into a tracked record, hands its SRB to the driver and matches the driver's
// later notification back to that record by SRB address. SendSync runs the synchronous path:
// NewRecord, PrepareSrb, Send, then Wait until Complete marks the record done. Plug-and-play
// requests and reads use the same records, but Complete finishes them by completing the IRP or
// delivering a ReadCompletion. One registry, guarded by a non-recursive mutex, holds the shared
// state, so that mutex must be released before calling the driver, a callback or Contract. A
// record's busy count keeps it from being trimmed while someone still uses it.
Extension NewExtension(ULONG size) {
  const size_t bytes = std::max<ULONG>(size, 1);
  auto* p = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, bytes, kExtensionTag));
  if (p != nullptr) std::memset(p, 0, bytes);
  return Extension(p);
}

// The function-local static is initialised on first use, and C++ makes that safe when several
// threads arrive at once.
Registry& R() {
  static Registry* registry = new Registry;  // outlives every static destructor
  return *registry;
}

// Callers must not hold R().mutex, because it is locked here to copy the handler. The handler then
// runs on the copy with the mutex released, so it may call back into the class or replace itself
// without deadlock. With a handler installed the call can return, so callers need a sensible path
// afterwards.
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

// Takes no lock, so it can be called with R().mutex held. Callers build the text before unlocking,
// while the record cannot change or be freed. A read on stream 0 gives "SRB_READ_DATA (stream 0)".
std::string Describe(const Record* r) {
  std::string text = CommandName(r->srb.Command);
  if (r->pin != nullptr) {
    text += " (stream " + std::to_string(r->pin->object.StreamNumber) + ")";
  } else {
    text += " (adapter)";
  }
  return text;
}

// Returns null only when the extension cannot be allocated. A failed IRP allocation leaves ownIrp
// null, which PrepareSrb and DropRecordLocked both check for. The result is a borrowed pointer:
// reads belong to the pin, other kinds to the device's oneOff list.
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
  // Complete looks records up by this address, so a record must stay at the same place on the heap
  // for as long as it is listed here. The entries in live and d->records do not own it.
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

// Resets the whole SRB and its extension, so anything specific to the command must be filled in
// afterwards. The record's pin, kind and, for plug-and-play, pnpIrp must already be set, because
// the SRB is built from them. TimeoutCounter ends up 0, which means no time-out until someone sets
// it.
void PrepareSrb(Record* r, SRB_COMMAND command, ULONG flags) {
  DeviceState* d = r->device;
  std::memset(&r->srb, 0, sizeof(r->srb));
  // The same minimum of one byte as in NewExtension, so the clear matches the size allocated.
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
    // Set before the driver is called, because Complete rejects a record that is not pending and
    // the driver may complete it from inside the call.
    r->state = Record::State::kPending;
    r->arrived = false;
    // The static counter is a plain integer; the registry mutex is what makes the increment safe.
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
    // Answering through the normal notification sends this case through Complete as well, so
    // waiters wake and read counts are settled just as for a driver's own completion.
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
  // A record can be finished and sent again before this driver call returns. If this was send 7
  // and the record now carries 8, the older call must not mark send 8 as arrived, since TimeoutDpc
  // only counts down requests that have arrived.
  if (r->sequence == mine) r->arrived = true;
  --r->busy;
  return mine;
}

// Waits for a sync record; STATUS_IO_TIMEOUT (and a report) when it stays pending.
NTSTATUS Wait(Record* r) {
  DeviceState* d = r->device;
  // At least kMinRealWait of real time where real time moves the clock.
  LONGLONG limit = d->options.requestTimeout;
  if (kernel::Clock::Scale() > 0)
    limit =
        std::max<LONGLONG>(limit, static_cast<LONGLONG>(static_cast<double>(kMinRealWait.count()) /
                                                        100.0 * kernel::Clock::Scale()));
  const LONGLONG deadline = kernel::Clock::InterruptTime() + limit;
  std::unique_lock<std::mutex> lock(R().mutex);
  while (r->state != Record::State::kDone) {
    if (!kernel::Clock::WaitUntil(R().cv, lock, deadline,
                                  [&] { return r->state == Record::State::kDone; })) {
      const std::string what = Describe(r);
      // Contract locks the registry mutex itself, so it has to be released first.
      lock.unlock();
      Contract(what + " not completed within " +
               std::to_string(d->options.requestTimeout / 10000000) + " s");
      return STATUS_IO_TIMEOUT;
    }
  }
  // Read before the trim, which may free a finished record that nobody holds busy.
  const NTSTATUS status = r->srb.Status;
  TrimOneOffLocked(d);
  return status;
}

// Sends one request and blocks until it is finished. fill completes the SRB before the send and
// after reads results from it; either may be empty. Returns the driver's status,
// STATUS_INSUFFICIENT_RESOURCES when no record could be made, or STATUS_IO_TIMEOUT.
NTSTATUS SendSync(DeviceState* d, PinState* pin, SRB_COMMAND command, Route route,
                  const std::function<void(Record*)>& fill,
                  const std::function<void(Record*)>& after) {
  Record* r = NewRecord(d, pin, Record::Kind::kSync);
  if (r == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  ULONG flags = 0;
  // A data request carries both flags (3), a control request only the stream flag (2) and an
  // adapter request none.
  if (route != Route::kAdapter) flags |= SRB_HW_FLAGS_STREAM_REQUEST;
  if (route == Route::kData) flags |= SRB_HW_FLAGS_DATA_TRANSFER;
  PrepareSrb(r, command, flags);
  // Only open and close carry the stream object on the adapter route. The record keeps its pin, so
  // reports still name the stream.
  if (route == Route::kAdapter && command != SRB_OPEN_STREAM && command != SRB_CLOSE_STREAM) {
    r->srb.StreamObject = nullptr;
  }
  // Has to follow PrepareSrb, which would wipe whatever fill writes.
  if (fill) fill(r);
  {
    // The sender reads the record after its wait: other senders' waits leave it alone until then.
    std::lock_guard<std::mutex> lock(R().mutex);
    ++r->busy;
  }
  Send(r, route);
  const NTSTATUS status = Wait(r);
  // After a time-out the driver may still be writing to the SRB, so its results are not read. The
  // record stays pending and is not trimmed, so a late completion still finds it.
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
  // Stream commands lie below SRB_GET_STREAM_INFO (0x100). A read (1) on a pin must come back as a
  // stream request, while SRB_OPEN_STREAM (0x101) must come back as an adapter request although
  // its record has a pin.
  if (streamNotification != (r->pin != nullptr && r->srb.Command < SRB_GET_STREAM_INFO)) {
    const std::string what = Describe(r);
    lock.unlock();
    Contract(what + (streamNotification ? " completed as a stream request"
                                        : " completed as an adapter request"));
    // If the handler returns, the request is still finished below, so its waiter is not left
    // hanging.
    lock.lock();
  }
  r->state = Record::State::kDone;
  switch (r->kind) {
    case Record::Kind::kSync:
      kernel::Clock::Notify(R().cv);
      return;
    case Record::Kind::kPnp: {
      PIRP irp = r->pnpIrp;
      // Copied first, because the trim and the unlock that follow both allow the record to go
      // away.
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
      // Everything the receiver needs is copied out before the record goes on freeReads, from
      // where it may be used for another read.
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
      // The frame information lies directly behind the stream header in the same buffer.
      std::memcpy(&c.frameInfo, r->header.get() + sizeof(KSSTREAM_HEADER), sizeof(KS_FRAME_INFO));
      --pin->pendingReads;
      pin->freeReads.push_back(r);
      if (pin->callback) {
        // The shared pointer keeps the callback alive during the call even if the pin's callback
        // is replaced meanwhile. It runs with the mutex released, so it can call back into the
        // class.
        std::shared_ptr<const std::function<void(const ReadCompletion&)>> callback = pin->callback;
        lock.unlock();
        (*callback)(c);
      } else {
        pin->completed.push_back(c);
        kernel::Clock::Notify(R().cv);
      }
      return;
    }
  }
}

// Counts down the time-out of each request the driver holds and calls the driver's handler for
// those that reach 0. Expired records are collected under the registry mutex but handled without
// it, because a handler may complete the request, and Complete takes that mutex.
VOID NTAPI TimeoutDpc(PKDPC, PVOID context, PVOID, PVOID) {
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
      // While the driver cannot be called, the last count is held back. A counter of 3 goes to 2
      // and 1, stays at 1 as long as the driver is busy, and reaches 0 on the first tick that can
      // run the handler.
      if (!callable && r->srb.TimeoutCounter == 1) continue;
      if (--r->srb.TimeoutCounter == 0) {
        // Keeps the record from being trimmed between the scan and the end of its handler call.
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

NTSTATUS NTAPI ClassPnpDispatch(PDEVICE_OBJECT device, PIRP irp) {
  // The device extension of a class device object holds a single pointer to its DeviceState.
  auto* d = *static_cast<DeviceState**>(device->DeviceExtension);
  Record* r = NewRecord(d, nullptr, Record::Kind::kPnp);
  if (r == nullptr) {
    irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Must be set before PrepareSrb, which copies it into the SRB.
  r->pnpIrp = irp;
  PrepareSrb(r, SRB_UNKNOWN_DEVICE_COMMAND, 0);
  // Marked before the send, because the driver may complete the IRP inside Send. After Send the
  // IRP must not be touched, and STATUS_PENDING is returned even if it is already complete.
  IoMarkIrpPending(irp);
  Send(r, Route::kAdapter);
  return STATUS_PENDING;
}

// Returns the first matching set and writes its position to index; index is left alone when
// nothing matches. A null table or a set without a GUID is tolerated.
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

// Checks the request against the tables the driver published and only then sends it, so an unknown
// set or item, an unsupported direction or a short buffer fails without reaching the driver. A
// null pin selects the device's table, otherwise the stream's.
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
    // The loop does not stop at a match, so the last item wins if an identifier appears twice.
    if (s->PropertyItem[i].PropertyId == id) item = &s->PropertyItem[i];
  }
  if (item == nullptr) return STATUS_NOT_FOUND;
  if (!(set ? KsItemSetSupported(*item) : KsItemGetSupported(*item)))
    return STATUS_INVALID_DEVICE_REQUEST;
  if (size < item->MinData || (size > 0 && data == nullptr)) return STATUS_BUFFER_TOO_SMALL;
  const KSPROPERTY request{setId, id, set ? KSPROPERTY_TYPE_SET : KSPROPERTY_TYPE_GET};
  // A value buffer with room for a KSPROPERTY gets the request written at its start, for a get as
  // well as a set.
  if (size >= sizeof(KSPROPERTY)) std::memcpy(data, &request, sizeof(request));
  ULONG bytes = 0;
  const NTSTATUS status = SendSync(
      d, pin,
      pin ? (set ? SRB_SET_STREAM_PROPERTY : SRB_GET_STREAM_PROPERTY)
          : (set ? SRB_SET_DEVICE_PROPERTY : SRB_GET_DEVICE_PROPERTY),
      pin ? Route::kControl : Route::kAdapter,
      [&](Record* r) {
        // The input block is at least a KSPROPERTY long. With MinProperty 32 and a 28-byte value,
        // 32 zeroed bytes are made, 28 are copied from the value, and the first 24 are then
        // overwritten with the request.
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

void SetContractHandler(ContractHandler handler) {
  std::lock_guard<std::mutex> lock(R().mutex);
  R().handler = std::move(handler);
}

// Takes a plain ULONG so that any value can be named, and returns string literals, so the result
// needs no freeing. A new SRB command needs a case here to appear by name in contract reports.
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

}  // namespace qx::stream

using namespace qx::stream;

NTSTATUS NTAPI StreamClassRegisterAdapter(PVOID Argument1, PVOID Argument2,
                                          PHW_INITIALIZATION_DATA HwInitializationData) {
  auto* driver = static_cast<PDRIVER_OBJECT>(Argument1);
  if (driver == nullptr || HwInitializationData == nullptr ||
      HwInitializationData->HwReceivePacket == nullptr ||
      HwInitializationData->HwInitializationDataSize < kInit32BitSize) {
    return STATUS_INVALID_PARAMETER;
  }
  {
    std::lock_guard<std::mutex> lock(R().mutex);
    // Stored as a copy, so the caller's structure is not needed after the call. Registering the
    // same driver object again replaces the earlier entry.
    R().drivers[driver] = *HwInitializationData;
  }
  driver->MajorFunction[IRP_MJ_PNP] = &ClassPnpDispatch;
  return STATUS_SUCCESS;
}

VOID NTAPI_CDECL StreamClassDeviceNotification(
    STREAM_MINIDRIVER_DEVICE_NOTIFICATION_TYPE NotificationType, PVOID HwDeviceExtension, ...) {
  va_list args;
  va_start(args, HwDeviceExtension);
  switch (NotificationType) {
    case DeviceRequestComplete: {
      auto* srb = va_arg(args, PHW_STREAM_REQUEST_BLOCK);
      va_end(args);
      // The completion is matched by SRB alone; HwDeviceExtension matters only for event signals.
      Complete(srb, false);
      return;
    }
    case SignalMultipleDeviceEvents: {
      const GUID* set = va_arg(args, const GUID*);
      // Variadic arguments carry no type, so the caller must pass a real ULONG here.
      const ULONG id = va_arg(args, ULONG);
      va_end(args);
      if (set == nullptr) return;
      std::lock_guard<std::mutex> lock(R().mutex);
      auto it = R().devices.find(HwDeviceExtension);
      if (it == R().devices.end()) return;
      DeviceState* d = it->second;
      bool enabled = false;
      for (const auto& e : d->events) {
        // A signal counts only if some client has enabled this event; otherwise it is dropped.
        if (e.first->Set && *e.first->Set == *set && e.second->EventItem->EventId == id)
          enabled = true;
      }
      if (!enabled) return;
      for (auto& sig : d->signalled) {
        if (sig.first.first == *set && sig.first.second == id) {
          // Repeated signals are merged: three signals of one event leave a single entry with
          // count 3.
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

VOID NTAPI_CDECL
StreamClassStreamNotification(STREAM_MINIDRIVER_STREAM_NOTIFICATION_TYPE NotificationType,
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

VOID NTAPI StreamClassQueryMasterClockSync(HANDLE MasterClockHandle, PHW_TIME_CONTEXT TimeContext) {
  if (TimeContext == nullptr) return;
  TimeContext->SystemTime = static_cast<ULONGLONG>(qx::kernel::Clock::SystemTime());
  TimeContext->Time = 0;
  ClockState* clock = nullptr;
  {
    std::lock_guard<std::mutex> lock(R().mutex);
    auto* c = static_cast<ClockState*>(MasterClockHandle);
    // The handle is only compared with the registered clocks at this point, so an unknown one is
    // never dereferenced and leaves Time at 0.
    if (R().clocks.count(c)) clock = c;
  }
  if (clock && TimeContext->Function == TIME_GET_STREAM_TIME)
    TimeContext->Time = static_cast<ULONGLONG>(clock->Now());
}
