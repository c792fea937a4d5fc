// A toy stream-class minidriver for the client tests: one capture stream with one format, a
// device property set with one item, one device event; reads are completed from a 10-ms timer
// while the stream runs. Switches make it break the request contract on purpose.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>

#include "platform/kernel/kernel.h"
#include "platform/stream/stream_class.h"

namespace qx::stream::test {

DEFINE_GUID(kToyPropertySet, 0x1A2B3C4D, 0x0001, 0x0002, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70,
            0x80);
DEFINE_GUID(kToyInterface, 0x1A2B3C4D, 0x0009, 0x0002, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70,
            0x80);
DEFINE_GUID(KSDATAFORMAT_SUBTYPE_TOY, 0x30323449, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00,
            0x38, 0x9B, 0x71);

struct ToyState {
  // Switches.
  bool completeReadsTwice = false;  // the frame timer completes its read a second time
  bool slowFrames = false;  // every other frame takes longer than the timer's period to fill
  std::atomic<int> slowCount{0};
  std::mutex frameMutex;  // one frame at a time: the timer's DPC may run on two threads at once
  // Once the next read is queued, the frame timer completes the read it completed last again.
  bool repeatLastCompletion = false;
  PHW_STREAM_REQUEST_BLOCK lastCompleted = nullptr;
  bool keepReadsAtClose = false;  // close leaves the pending reads alone
  // Control requests complete from a work item while the driver's call is still running.
  bool completeControlElsewhere = false;
  bool failInitialize = false;
  ULONG readTimeout = 0;                  // seconds put into every read's time-out fields
  bool synchronized = false;              // register with TurnOffSynchronization clear
  bool timerInStreamExtension = false;    // open arms a timer kept in the stream extension
  bool writePastStreamExtension = false;  // open writes one byte past the stream extension
  bool extensionsZeroed = false;          // device and stream extension were zero at open
  // What happened.
  std::mutex mutex;
  std::deque<PHW_STREAM_REQUEST_BLOCK> reads;
  PHW_STREAM_OBJECT stream = nullptr;
  PDEVICE_OBJECT bus = nullptr;
  PDEVICE_OBJECT classDevice = nullptr;
  HANDLE clock = nullptr;
  KSSTATE state = KSSTATE_STOP;
  LONG propertyValue = 7;
  DEVICE_POWER_STATE power = PowerDeviceD0;
  bool removed = false;
  std::atomic<int> dataAtDispatch{0}, dataAtPassive{0};  // the levels reads arrived at
  std::atomic<int> controlAtDispatch{0}, controlAtPassive{0};
  std::atomic<int> timeouts{0};
  std::atomic<int> cancels{0};
  std::atomic<int> eventEnables{0};
  std::atomic<int> unknownCommands{0};
  std::atomic<LONGLONG> frames{0};
  std::atomic<int> inProperty{0};
  std::atomic<int> mostInProperty{0};  // property requests seen inside the driver at once
  KTIMER timer;
  KDPC dpc;
  bool timerArmed = false;
};

ToyState& Toy();
void ResetToy();
// DriverEntry of the toy: registers with the stream class.
NTSTATUS NTAPI ToyDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
// The toy's only offered format, as a data range.
KS_DATARANGE_VIDEO ToyRange();

}  // namespace qx::stream::test
