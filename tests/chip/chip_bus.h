// A scriptable camera for the chip tests, answering the chip control's vendor requests in place
// of the framework: CamControlRequestAsync is defined by chip_bus.cpp and hands every request of
// a registered device to its ChipBus. The bridge registers and the sensor behind the serial
// interface come from the simulated camera's register file (busy bit included) and the
// statistics blocks are scripted; or, with `model` set, every request goes to that device model
// (the whole simulated camera, whose statistics follow what the loops program). Any request can
// be made to fail. Requests made at DISPATCH_LEVEL are queued until RunQueued().
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/usb/device_model.h"
#include "sim/registers.h"

struct CamDeviceData;

namespace qx::chip::test {

struct Request {
  bool in = false;
  uint8_t request = 0;
  uint16_t value = 0, index = 0;
  uint32_t length = 0;  // data stage asked for
  bool operator==(const Request&) const = default;
};

// Vendor write / read shorthands for expected traffic.
inline Request Out(uint8_t group, uint16_t index, uint16_t value) {
  return {false, group, value, index, 0};
}
inline Request In(uint8_t group, uint16_t index, uint32_t length) {
  return {true, group, 0, index, length};
}

class ChipBus {
 public:
  explicit ChipBus(CamDeviceData* device);
  ~ChipBus();

  sim::RegisterFile regs;
  std::array<uint8_t, 8> exposureStats{};
  std::array<uint8_t, 8> colourStats{};
  // Called for every request before it is carried out; true fails it (STATUS_UNSUCCESSFUL).
  std::function<bool(const Request&)> fail;
  usb::DeviceModel* model = nullptr;

  std::vector<Request> Log();
  void ClearLog();
  // Vendor writes only, in order.
  std::vector<Request> Writes();
  // Requests queued at DISPATCH_LEVEL and not yet run; RunQueued carries them out.
  size_t Queued();
  void RunQueued();

  // Used by the CamControlRequestAsync stand-in.
  int32_t Carry(const Request& r, void* buffer, uint32_t* length);
  void Queue(std::function<void()> work);

 private:
  CamDeviceData* device_;
  std::mutex mu_;
  std::vector<Request> log_;
  std::deque<std::function<void()>> queued_;
};

}  // namespace qx::chip::test
