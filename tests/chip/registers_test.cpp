// Register access: the table layout and defaults, the requests, the shadow entries' targets, the
// sensor's serial interface (busy-bit limit, failures, no interleaving), dispatch level.
#include "driver/chip/registers.h"

#include <atomic>
#include <barrier>
#include <thread>

#include "tests/chip/chip_fixture.h"

namespace qx::chip::test {
namespace {

TEST(RegisterLayout, PositionsFollowTheGroupsInTableOrder) {
  struct Case {
    uint32_t group, index;
    int position;
  } cases[] = {
      {0, 0x00, 0},   {0, 0x12, 18},  {0, 0x13, -1},   {0, 0x20, 19},   {0, 0x27, 26},
      {0, 0x46, 27},  {0, 0x4A, 31},  {0, 0xB0, 32},   {0, 0xCE, 62},   {0, 0xCF, -1},
      {1, 0x00, 63},  {1, 0x14, 83},  {1, 0x55, 148},  {1, 0x5A, 153},  {1, 0x5B, -1},
      {2, 0x00, 154}, {2, 0x0E, 168}, {2, 0x0F, -1},   {3, 0x1F, -1},   {5, 0x00, 169},
      {5, 0x04, 173}, {5, 0x05, -1},  {95, 0x00, 174}, {95, 0xFF, 429}, {95, 0x100, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CamRegisterPosition(c.group, c.index), c.position)
        << "group " << c.group << " register " << std::hex << c.index;
    if (c.position < 0) continue;
    uint16_t g, r;
    CamRegisterAt(c.position, &g, &r);
    EXPECT_EQ(g, c.group);
    EXPECT_EQ(r, c.index);
  }
}

// The defaults are the chip's power-on state, which the simulated camera keeps on its own (its
// group 2 register 1 powers up with capture off, the defaults hold 2 there).
TEST(RegisterLayout, DefaultsMatchTheCamerasPowerOnValues) {
  CamResetDefaultRegisters();
  const sim::RegisterFile chip;
  for (int p = 0; p < int(CAM_SHADOW_REGISTER_COUNT); ++p) {
    uint16_t g, r;
    CamRegisterAt(p, &g, &r);
    EXPECT_EQ(CAM_DEFAULT_REGISTERS[p].Request, g);
    EXPECT_EQ(CAM_DEFAULT_REGISTERS[p].Index, r);
    const uint16_t expected = g == CAM_GROUP_SENSOR ? chip.Sensor(uint8_t(r))
                              : (g == 2 && r == 1)  ? 0x0002
                                                    : chip.Bridge(uint8_t(g), r);
    EXPECT_EQ(CamDefaultValue(p), expected) << "group " << g << " register " << std::hex << r;
    EXPECT_EQ(CAM_DEFAULT_REGISTERS[p].Flag, g == 0 && r == 0xCE ? 1 : 0);
  }
}

TEST_F(ChipTest, EveryShadowEntryHasItsRegisterFromCreation) {
  for (int p = 0; p < int(CAM_SHADOW_REGISTER_COUNT); ++p) {
    uint16_t g, r;
    CamRegisterAt(p, &g, &r);
    const ChipRegister& e = device()->ShadowRegisters[p];
    EXPECT_EQ(e.Request, g);
    EXPECT_EQ(e.Index, r);
    EXPECT_EQ(e.Value, 0);
  }
}

// Group 1 registers 0x14 and 0x55 are never copied from the defaults, and the start-up sequence
// writes group 5 entries before any copy: each must still reach its own register.
TEST_F(ChipTest, EntriesNeverCopiedFromTheDefaultsGoToTheirOwnRegisters) {
  CamSetRegister(device(), Shadow(5, 4), 0x22);
  for (uint32_t r = 0x11; r <= 0x14; ++r) CamWriteShadow(device(), CamReg(1, 0) + int(r));
  for (uint32_t r = 0x51; r <= 0x54; ++r) CamWriteShadow(device(), CamReg(1, 0) + int(r));
  CamSetRegister(device(), Shadow(1, 0x55), 7);
  const std::vector<Request> expected = {
      Out(5, 4, 0x22), Out(1, 0x11, 0), Out(1, 0x12, 0), Out(1, 0x13, 0), Out(1, 0x14, 0),
      Out(1, 0x51, 0), Out(1, 0x52, 0), Out(1, 0x53, 0), Out(1, 0x54, 0), Out(1, 0x55, 7),
  };
  EXPECT_EQ(bus.Writes(), expected);

  // A sensor entry goes through the serial interface.
  bus.regs.SetBusyReads(0);
  bus.ClearLog();
  CamStoreShadowValue(Shadow(95, 0x21), 0x50);
  EXPECT_TRUE(CamWriteShadow(device(), CamReg(95, 0x21)));
  EXPECT_EQ(bus.Writes(), (std::vector<Request>{Out(5, 1, 0x21), Out(5, 0, 0x50)}));
  EXPECT_EQ(bus.regs.Sensor(0x21), 0x50);
}

// An entry of a record that was never set up (all zero) still writes its own register.
TEST_F(ChipTest, AZeroedShadowEntryStillWritesItsOwnRegister) {
  auto fresh = std::make_unique<CamDeviceData>();
  ChipBus freshBus(fresh.get());
  EXPECT_TRUE(CamSetRegister(fresh.get(), CamShadowRegister(fresh.get(), 1, 0x14), 0x33));
  EXPECT_EQ(freshBus.Writes(), std::vector<Request>{Out(1, 0x14, 0x33)});
}

TEST_F(ChipTest, RequestsCarryGroupValueAndRegister) {
  EXPECT_TRUE(CamWriteRegister(device(), 2, 7, 0x1234));
  uint8_t stats[8];
  uint32_t length = 8;
  bus.exposureStats = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_TRUE(CamReadRegister(device(), 1, 0x7F, stats, &length));
  EXPECT_EQ(length, 8u);
  EXPECT_EQ(stats[7], 8);
  const std::vector<Request> expected = {Out(2, 7, 0x1234), In(1, 0x7F, 8)};
  EXPECT_EQ(bus.Log(), expected);
}

TEST_F(ChipTest, SetRegisterKeepsTheValueWhenTheWriteFails) {
  bus.fail = [](const Request&) { return true; };
  EXPECT_FALSE(CamSetRegister(device(), Shadow(1, 0x01), 0xA5));
  EXPECT_EQ(ShadowValue(1, 0x01), 0xA5);
}

TEST_F(ChipTest, AsyncReadCallsItsCompletionWithTheStatus) {
  struct Seen {
    int calls = 0;
    int32_t status = -1;
  } seen;
  auto done = [](void*, void* context, int32_t status) NTAPI {
    auto* s = static_cast<Seen*>(context);
    ++s->calls;
    s->status = status;
  };
  uint16_t word = 0;
  uint32_t length = 2;
  EXPECT_TRUE(CamReadRegisterAsync(device(), 2, 5, &word, &length, done, &seen));
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.status, 0);
  EXPECT_EQ(word, 0x000F);  // the chip's power-on value
}

// ---- Sensor ----

std::vector<Request> SensorReadTraffic(uint8_t address, uint32_t statusReads, bool data) {
  std::vector<Request> r = {Out(5, 1, address), Out(5, 2, 1)};
  for (uint32_t i = 0; i < statusReads; ++i) r.push_back(In(5, 3, 2));
  if (data) r.push_back(In(5, 0, 2));
  return r;
}

TEST_F(ChipTest, SensorReadPollsTheBusyBitAtMost1001Times) {
  struct Case {
    uint32_t busy;
    bool ok;
  } cases[] = {{0, true}, {2, true}, {1000, true}, {1001, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.busy);
    bus.regs.SetBusyReads(c.busy);
    bus.regs.SetSensor(0x21, 0xD2);
    bus.ClearLog();
    uint8_t value = 0, done = 0;
    EXPECT_EQ(CamReadSensor(device(), 0x21, &value, &done), c.ok);
    const uint32_t polls = c.ok ? c.busy + 1 : 1001;
    EXPECT_EQ(bus.Log(), SensorReadTraffic(0x21, polls, c.ok));
    EXPECT_EQ(value, c.ok ? 0xD2 : 0);
    EXPECT_EQ(done, c.ok ? 1 : 0);
  }
}

TEST_F(ChipTest, SensorWriteSucceedsOnlyWhenTheBusyBitClears) {
  struct Case {
    uint32_t busy;
    bool ok;
  } cases[] = {{2, true}, {1000, true}, {1001, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.busy);
    bus.regs.SetBusyReads(c.busy);
    bus.ClearLog();
    EXPECT_EQ(CamSetSensor(device(), 0x26, 0x42), c.ok);
    const std::vector<Request> log = bus.Log();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[0], Out(5, 1, 0x26));
    EXPECT_EQ(log[1], Out(5, 0, 0x42));
    EXPECT_EQ(log.size(), 2 + (c.ok ? c.busy + 1 : 1001));
    EXPECT_EQ(ShadowValue(95, 0x26), 0x42);
    EXPECT_EQ(ShadowValue(5, 1), 0x26);
    EXPECT_EQ(ShadowValue(5, 0), 0x42);
  }
  EXPECT_EQ(bus.regs.Sensor(0x26), 0x42);  // the successful writes reached the sensor
}

// A failed status read ends nothing and never counts as idle; a failed address write ends the
// access at once.
TEST_F(ChipTest, SensorAccessFailures) {
  bus.regs.SetBusyReads(0);
  int statusFailures = 0;
  bus.fail = [&](const Request& r) {
    return r.in && r.request == 5 && r.index == 3 && statusFailures++ < 3;
  };
  uint8_t value = 0;
  bus.regs.SetSensor(0x30, 0x2B);
  EXPECT_TRUE(CamReadSensor(device(), 0x30, &value, nullptr));
  EXPECT_EQ(value, 0x2B);
  EXPECT_EQ(bus.Log(), SensorReadTraffic(0x30, 4, true));

  bus.ClearLog();
  bus.fail = [](const Request& r) { return !r.in && r.request == 5 && r.index == 1; };
  EXPECT_FALSE(CamReadSensor(device(), 0x30, &value, nullptr));
  EXPECT_FALSE(CamWriteSensor(device(), 0x30, 1));
  EXPECT_EQ(bus.Log(), (std::vector<Request>{Out(5, 1, 0x30), Out(5, 1, 0x30)}));

  bus.ClearLog();
  bus.fail = [](const Request& r) { return r.in && r.request == 5 && r.index == 0; };
  EXPECT_FALSE(CamReadSensor(device(), 0x30, &value, nullptr));
}

TEST_F(ChipTest, AtDispatchLevelWritesAreQueuedAndReadsRefused) {
  uint16_t word = 0;
  uint32_t length = 2;
  {
    AtDispatchLevel raised;
    EXPECT_TRUE(CamWriteRegister(device(), 2, 5, 0x0007));
    EXPECT_FALSE(CamReadRegister(device(), 2, 5, &word, &length));
    EXPECT_FALSE(CamWriteSensor(device(), 0x26, 1));
    uint8_t value;
    EXPECT_FALSE(CamReadSensor(device(), 0x26, &value, nullptr));
  }
  EXPECT_TRUE(bus.Log().empty());
  EXPECT_EQ(bus.Queued(), 1u);
  bus.RunQueued();
  EXPECT_EQ(bus.Log(), std::vector<Request>{Out(2, 5, 0x0007)});
  EXPECT_EQ(bus.regs.Bridge(2, 5), 0x0007);
}

// Two threads make sensor accesses on one device at the same time: every access goes through
// whole (the camera counts overlapping serial operations), and the two threads did take turns.
TEST_F(ChipTest, SensorAccessesOfOneDeviceNeverInterleave) {
  bus.regs.SetBusyReads(3);
  constexpr int kRounds = 150;
  std::barrier start(2);
  std::atomic<int> readErrors{0};
  auto writer = [&] {
    start.arrive_and_wait();
    for (int i = 0; i < kRounds; ++i) CamSetSensor(device(), 0x26, uint8_t(i));
  };
  auto reader = [&] {
    start.arrive_and_wait();
    for (int i = 0; i < kRounds; ++i) {
      uint8_t value;
      if (!CamReadSensor(device(), 0x30, &value, nullptr) || value != 0x2B) ++readErrors;
    }
  };
  bus.regs.SetSensor(0x30, 0x2B);
  std::thread a(writer), b(reader);
  a.join();
  b.join();
  EXPECT_EQ(bus.regs.SerialCollisions(), 0u);
  EXPECT_EQ(readErrors.load(), 0);
  EXPECT_EQ(bus.regs.SensorWrites(), uint64_t(kRounds));
  // The accesses alternated: count the switches between a write sequence (address 0x26) and a
  // read sequence (address 0x30) in the order the camera saw them.
  int switches = 0;
  uint16_t last = 0;
  for (const Request& r : bus.Log()) {
    if (r.in || r.request != 5 || r.index != 1) continue;
    if (last != 0 && r.value != last) ++switches;
    last = r.value;
  }
  EXPECT_GT(switches, 0);
}

}  // namespace
}  // namespace qx::chip::test
