// A small device layer for the framework tests: its own CamCallbacks (a packet rule, a finish
// step that copies, counters of every callback), an adapter handler that publishes one format
// and passes the rest to the framework, and switches that make each step fail.
//
// Packet rule: byte 0 of a packet is 0 for a start of frame, 255 for a packet without data, else
// a continuation; a packet keeps its received Length (so an empty packet keeps nothing). With
// `flagsInByte1` the second byte of a start or continuation packet carries PKT_ flags to report.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "driver/framework/framework.h"
#include "platform/kernel/kernel.h"

namespace qx::framework::test {

inline constexpr ULONG kImageBytes = 4096;        // biSizeImage of the published format
inline constexpr LONGLONG kFramePeriod = 333333;  // AvgTimePerFrame

// The test layer's per-device record (the framework puts it behind its own share).
struct TestDeviceData {
  ULONG Signature;
  PUSBD_INTERFACE_INFORMATION InterfaceCopy;
  ULONG Pipes;
};

struct FinishedFrame {
  ULONG stream = 0;
  ULONG packets = 0;
  ULONG bytesReceived = 0;
  std::vector<uint8_t> raw;  // the bytes received
};

struct TestLayer {
  // Switches.
  ULONG version = CAM_INTERFACE_VERSION;
  ULONG controlFlags = CAMCTL_SAME_FORMAT | CAMCTL_DEVICE_EVENTS;
  bool registerCallbacks = true;
  std::vector<USHORT> pipeWords = {0x0101};  // for pipes 0.. (missing ones get 0)
  NTSTATUS configureStatus = STATUS_SUCCESS;
  NTSTATUS initializeStatus = STATUS_SUCCESS;
  NTSTATUS reserveStatus = STATUS_SUCCESS;
  NTSTATUS startStatus = STATUS_SUCCESS;
  NTSTATUS stopStatus = STATUS_SUCCESS;
  NTSTATUS finishStatus = STATUS_SUCCESS;
  ULONG rawFrameSize = 64 * 1024;
  UCHAR alternateSetting = 1;  // selected by DevReserveBandwidth (0: none)
  bool simCamera = false;      // program the simulated camera's capture registers
  bool flagsInByte1 = false;
  LONGLONG stopDelay = 0;
  // A packet whose first byte is 0x77 holds the packet walk this long (simulated time), or,
  // with holdSlowPacket, until the test clears holdSlowPacket.
  LONGLONG slowPacket = 0;
  std::atomic<bool> holdSlowPacket{false};
  std::atomic<bool> inSlowPacket{
      false};  // DevStopCapture takes this long (100-ns units of simulated time)
  // Called inside DevFinishFrame (at PASSIVE_LEVEL) when set.
  void (*onFinish)(PVOID deviceData) = nullptr;
  // Called inside DevInitialize (before its status is returned) when set.
  void (*onInitialize)(PVOID deviceData) = nullptr;

  // What happened.
  std::atomic<int> initialize{0}, uninitialize{0}, configure{0}, beginFrame{0}, finishFrame{0},
      finishDrop{0}, startCapture{0}, stopCapture{0}, saveState{0}, restoreState{0}, reserve{0},
      release{0}, parsed{0};
  std::atomic<int> finishInside{0}, finishMostInside{0};  // DevFinishFrame entered at once
  std::atomic<ULONG> lastPipes{0};
  std::mutex mutex;
  std::vector<FinishedFrame> frames;
  USB_DEVICE_DESCRIPTOR deviceDescriptor{};
};

TestLayer& Layer();
void ResetLayer();

// DriverEntry of the test layer: registers through the framework with its own sizes.
NTSTATUS TestDriverEntry(PDRIVER_OBJECT driver);

// A format of the published kind, with the given image size.
std::vector<uint8_t> TestFormat(ULONG imageBytes = kImageBytes);

}  // namespace qx::framework::test
