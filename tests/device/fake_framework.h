// A stand-in for the streaming framework's entries the device layer and the chip code call, for
// tests of the callbacks, sequences, settings and properties without a bus: every control
// request is recorded, reads are answered from a table, alternate settings succeed or fail as
// told.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "driver/framework/framework.h"

namespace qx::device::test {

struct ControlRequest {
  bool in;
  uint8_t request;
  uint16_t value;
  uint16_t index;
  uint32_t length;
  bool operator==(const ControlRequest&) const = default;
};
std::string Describe(const ControlRequest& r);

struct FakeFramework {
  std::vector<ControlRequest> log;
  // Answers to reads: the word of (request, index); 0 when absent.
  std::map<std::pair<uint8_t, uint16_t>, uint16_t> words;
  // Serial-interface status reads that still report busy.
  uint32_t sensorBusyReads = 0;
  // Requests that fail: (request, index) of writes and reads.
  std::set<std::pair<uint8_t, uint16_t>> failing;
  // Alternate settings that cannot be selected, and the packet size of each setting.
  std::set<uint8_t> failingSettings;
  uint16_t packetSizes[8] = {0, 128, 256, 384, 512, 680, 900, 1023};
  std::vector<uint8_t> selected;  // every setting asked for, in order
  // Registration.
  ULONG registeredVersion = 0, registeredFlags = 0;
  const CamCallbacks* registeredTable = nullptr;
  std::vector<uint32_t> passedOn;  // commands handed to CamAdapterRequest with processing
  PVOID deviceData = nullptr;      // what CamAdapterRequest returns

  // Writes only, in order.
  std::vector<ControlRequest> Writes() const;
  // The last value written to (request, index), or -1.
  int LastWrite(uint8_t request, uint16_t index) const;
  void ClearLog() { log.clear(); }
};

FakeFramework& Fake();
void ResetFake();

}  // namespace qx::device::test
