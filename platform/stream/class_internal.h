// The stream class's own records of devices, pins and requests, shared by the class side
// (stream_class.cpp: request tracking, contract checks, time-outs, the notifications) and the
// client (client.cpp). Not for drivers or applications.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/kernel/runtime.h"
#include "platform/stream/client.h"

namespace qx::stream {

struct Record;
struct PinState;

inline constexpr ULONG kExtensionTag = KxPoolTag("QxSx");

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

Extension NewExtension(ULONG size);

inline constexpr size_t kKeepCompleted =
    64;  // finished one-off requests kept to recognise a late repeat
// Completed read records wait this long (in reads completed after them) before they carry a new
// read, so that a late second completion finds its record finished and is reported instead of
// completing the next read. One that comes later still completes a read early; that read's own
// completion then finds a finished record and is reported.
inline constexpr size_t kReadQuarantine = 32;
inline constexpr ULONG kInit32BitSize = 60;  // HW_INITIALIZATION_DATA of the 32-bit platform
inline constexpr ULONG kHeader32BitSize = 40;
inline constexpr ULONG kInfo32BitSize = 80;
inline constexpr ULONG kMaxStreams = 16;
// A fast clock must not turn a scheduling delay into a report.
inline constexpr std::chrono::nanoseconds kMinRealWait = std::chrono::seconds(10);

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

// The class's process-wide records.
Registry& R();

// A broken rule of the class: the handler set by SetContractHandler, else a fatal error.
void Contract(const std::string& message);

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

enum class Route { kAdapter, kData, kControl };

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

std::string Describe(const Record* r);
Record* NewRecord(DeviceState* d, PinState* pin, Record::Kind kind);
void DropRecordLocked(DeviceState* d, Record* r);
void PrepareSrb(Record* r, SRB_COMMAND command, ULONG flags);
// Sends a request to the driver by its route; returns the send's sequence number.
uint64_t Send(Record* r, Route route);
// Sends a one-off request and waits for it: `fill` sets up the record before the send, `after`
// reads it once completed.
NTSTATUS SendSync(DeviceState* d, PinState* pin, SRB_COMMAND command, Route route,
                  const std::function<void(Record*)>& fill,
                  const std::function<void(Record*)>& after = {});
VOID NTAPI TimeoutDpc(PKDPC, PVOID context, PVOID, PVOID);
NTSTATUS PropertyRequest(DeviceState* d, PinState* pin, bool set, const GUID& setId, ULONG id,
                         PVOID data, ULONG size, ULONG* returned);

}  // namespace qx::stream
