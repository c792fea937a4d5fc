// A zeroed device record with its shadow table set up, on a scriptable camera.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "driver/chip/registers.h"
#include "driver/device/device_data.h"
#include "platform/kernel/ke.h"
#include "tests/chip/chip_bus.h"

namespace qx::chip::test {

class ChipTest : public ::testing::Test {
 protected:
  ChipTest() : device_(std::make_unique<CamDeviceData>()), bus(device_.get()) {
    CamResetDefaultRegisters();
    CamInitShadowRegisters(device());
  }
  ~ChipTest() override {
    CamResetDefaultRegisters();
    CamDriver = {};
  }

  CamDeviceData* device() { return device_.get(); }
  ChipRegister* Shadow(uint32_t group, uint32_t index) {
    return CamShadowRegister(device(), group, index);
  }
  uint16_t ShadowValue(uint32_t group, uint32_t index) { return Shadow(group, index)->Value; }

  // The vendor writes of the log that are not serial-interface traffic.
  std::vector<Request> BridgeWrites() {
    std::vector<Request> out;
    for (const Request& r : bus.Writes())
      if (r.request != CAM_GROUP_SERIAL) out.push_back(r);
    return out;
  }

  std::unique_ptr<CamDeviceData> device_;

 public:
  ChipBus bus;
};

// Runs the scope at DISPATCH_LEVEL.
struct AtDispatchLevel {
  AtDispatchLevel() : old(KfRaiseIrql(DISPATCH_LEVEL)) {}
  ~AtDispatchLevel() { KeLowerIrql(old); }
  KIRQL old;
};

inline void PrintTo(const Request& r, std::ostream* os) {
  *os << (r.in ? "IN " : "OUT ") << int(r.request) << ":" << std::hex << r.index << " v=" << r.value
      << std::dec << " len=" << r.length;
}

}  // namespace qx::chip::test
