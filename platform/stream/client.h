// The client side of the stream class: what an application of ours uses to drive a stream-class
// minidriver, in the role a capture graph plays. A Device is one adapter instance of a
// registered minidriver on a bus device object; a Pin is one open stream of it.
//
// Every SRB is tracked from the moment it is handed to the minidriver until the minidriver
// completes it through the notifications. A second completion, the completion of an SRB the
// class did not send, or an SRB still pending when its stream closes or its device goes away is
// a contract violation, reported (with the command and the stream) to the contract handler:
// qx::kernel::Fatal unless a test installs its own.
//
// A 1-s tick of the scaled clock counts down every pending SRB's TimeoutCounter (when not 0)
// and calls HwRequestTimeoutHandler, at DISPATCH_LEVEL, when it reaches 0. Pin::CancelRead
// calls HwCancelPacket at DISPATCH_LEVEL. With TurnOffSynchronization clear, calls into the
// minidriver are serialised; with it set they may overlap (the client may call from several
// threads).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/kernel/io.h"
#include "platform/stream/ks.h"
#include "platform/stream/stream_class.h"

namespace qx::stream {

using ContractHandler = std::function<void(const std::string& message)>;
// Installs the handler for contract violations; an empty handler restores the default (Fatal).
void SetContractHandler(ContractHandler handler);

// "SRB_READ_DATA" for a command code.
const char* CommandName(ULONG command);

// One completed read as the client receives it.
struct ReadCompletion {
  uint64_t tag = 0;  // the caller's value from QueueRead
  NTSTATUS status = STATUS_PENDING;
  PVOID data = nullptr;
  ULONG frameExtent = 0;
  ULONG dataUsed = 0;
  KSTIME presentationTime{};
  LONGLONG duration = 0;
  ULONG optionsFlags = 0;
  KS_FRAME_INFO frameInfo{};  // the extended header as the driver left it
};

class Pin;
struct DeviceState;
struct PinState;

class Device {
 public:
  struct Options {
    // How long a request the client waits for may stay pending before it is reported
    // (simulated 100-ns units; never less than 10 s of real time).
    LONGLONG requestTimeout = 30LL * 10000000;
    // The level data and control requests reach the driver at. With synchronisation turned off
    // the class may call the driver at PASSIVE_LEVEL or DISPATCH_LEVEL; kRandom picks one per
    // request (from `levelSeed`), as a soak wants. Adapter requests always come at
    // PASSIVE_LEVEL.
    enum class Level { kPassive, kDispatch, kRandom };
    Level streamRequestLevel = Level::kPassive;
    uint64_t levelSeed = 1;
  };

  // Creates an adapter of the minidriver registered on `driver` for `busDevice`: allocates the
  // zeroed device extension and the class device object, then sends SRB_INITIALIZE_DEVICE (with
  // a PORT_CONFIGURATION_INFORMATION whose PhysicalDeviceObject is busDevice),
  // SRB_INITIALIZATION_COMPLETE and SRB_GET_STREAM_INFO. The first failure is returned (and the
  // adapter is taken down again).
  static NTSTATUS Create(PDRIVER_OBJECT driver, PDEVICE_OBJECT busDevice,
                         std::unique_ptr<Device>* out);
  static NTSTATUS Create(PDRIVER_OBJECT driver, PDEVICE_OBJECT busDevice, Options options,
                         std::unique_ptr<Device>* out);
  // Closes open pins, uninitialises the adapter if that was not done, checks that nothing is
  // left pending and frees the device.
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  PVOID Extension() const;  // HwDeviceExtension
  PDEVICE_OBJECT ClassDevice() const;
  const HW_STREAM_HEADER& Header() const;
  ULONG StreamCount() const;
  const HW_STREAM_INFORMATION* StreamInfo(ULONG stream) const;  // null when out of range

  // SRB_GET_DATA_INTERSECTION with the given buffer as it stands.
  NTSTATUS IntersectRaw(ULONG stream, const KSDATARANGE* range, PVOID buffer, ULONG size,
                        ULONG* returned);
  // Asks the size (4-byte buffer), then the format.
  NTSTATUS Intersect(ULONG stream, const KSDATARANGE* range, std::vector<uint8_t>* format);

  // SRB_OPEN_STREAM with a copy of the format (FormatSize bytes).
  NTSTATUS Open(ULONG stream, const KSDATAFORMAT* format, std::unique_ptr<Pin>* out);

  // Device properties: `data` is the value buffer (it begins with the KSPROPERTY, which the
  // class fills); the request the driver sees holds the first MinProperty bytes of it.
  // STATUS_NOT_FOUND for a set or id the device does not publish, STATUS_INVALID_DEVICE_REQUEST
  // for an operation the item does not support, STATUS_BUFFER_TOO_SMALL below MinData.
  NTSTATUS GetProperty(const GUID& set, ULONG id, PVOID data, ULONG size, ULONG* returned);
  NTSTATUS SetProperty(const GUID& set, ULONG id, PVOID data, ULONG size, ULONG* returned);

  NTSTATUS SetPowerState(DEVICE_POWER_STATE state);
  NTSTATUS SurpriseRemoval();
  NTSTATUS Uninitialize();
  // Any adapter request with the given command data (for commands without a helper).
  NTSTATUS AdapterRequest(SRB_COMMAND command, PVOID commandData, PIRP irp = nullptr);

  // Enables or disables a published device event through the device's event routine.
  NTSTATUS EnableEvent(const GUID& set, ULONG id, bool enable);
  // Signals of the event received while it was enabled.
  uint64_t EventsSignalled(const GUID& set, ULONG id) const;

 private:
  Device();
  std::unique_ptr<DeviceState> state_;
  friend class Pin;
};

class Pin {
 public:
  ~Pin();  // closes the stream if still open
  Pin(const Pin&) = delete;
  Pin& operator=(const Pin&) = delete;

  ULONG Number() const;
  PHW_STREAM_OBJECT Object() const;

  NTSTATUS SetState(KSSTATE state);
  NTSTATUS GetState(KSSTATE* state);
  // SRB_INDICATE_MASTER_CLOCK with the class's clock (on) or none (off). The clock runs while
  // the pin is in the run state, holds in pause and returns to 0 at stop.
  NTSTATUS SetMasterClock(bool on);
  NTSTATUS GetProperty(const GUID& set, ULONG id, PVOID data, ULONG size, ULONG* returned);
  NTSTATUS SetProperty(const GUID& set, ULONG id, PVOID data, ULONG size, ULONG* returned);
  // Any stream control request with the given command data.
  NTSTATUS ControlRequest(SRB_COMMAND command, PVOID commandData);

  // Queues SRB_READ_DATA into the caller's buffer (which must stay valid until the read
  // completes). Returns STATUS_PENDING when the driver kept the read, else STATUS_SUCCESS (the
  // completion, with the read's own status, is delivered either way).
  NTSTATUS QueueRead(PVOID buffer, ULONG size, uint64_t tag);
  // Completed reads go to the callback (called from the completing thread, up to
  // DISPATCH_LEVEL) when one is set, else to a queue for WaitRead.
  void SetReadCallback(std::function<void(const ReadCompletion&)> callback);
  // The next completed read; false when none arrives within `timeout` (simulated 100-ns units).
  bool WaitRead(ReadCompletion* out, LONGLONG timeout);
  // HwCancelPacket for the pending read with this tag; false when there is none.
  bool CancelRead(uint64_t tag);
  size_t PendingReads() const;

  // SRB_CLOSE_STREAM; afterwards every request of the stream must have been completed.
  NTSTATUS Close();

 private:
  Pin();
  std::unique_ptr<PinState> state_;
  friend class Device;
};

}  // namespace qx::stream
