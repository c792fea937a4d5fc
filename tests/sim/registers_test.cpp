/*
 * Drives the simulated camera's registers through a SimHost and checks the replies, the transfer
 * records and the sensor behind the serial interface. Sensor accesses go through group 5: register
 * 1 takes the address, a write to register 0 starts a sensor write, a write to register 2 starts a
 * read, and bit 0 of register 3 reports busy. Each status read uses up one of the configured busy
 * reads, so polling is what lets an access finish.
 */
#include <gtest/gtest.h>

#include "sim/camera.h"
#include "sim/host.h"

namespace qx::sim {
namespace {

TEST(Registers, BridgeGroupsReadBackWhatWasWritten) {
  SimCamera cam;
  SimHost host(cam);
  struct Case {
    uint8_t group;
    uint16_t index;
    uint16_t value;
  };
  // Order matters: each case makes one write and one read, so case k fills log entries 2k and 2k +
  // 1, and the group 2 register 7 case, k = 4, lands on 8 and 9.
  const Case cases[] = {{0, 0x12, 0x0001}, {0, 0xCE, 0x00AB}, {1, 0x51, 0x005C}, {1, 0x5A, 0x0003},
                        {2, 7, 0x1234},    {2, 0x0E, 0xFFFF}, {5, 4, 0x0022}};
  for (const Case& c : cases) {
    ASSERT_TRUE(host.WriteRegister(c.group, c.index, c.value)) << int(c.group) << ":" << c.index;
    EXPECT_EQ(host.ReadRegister(c.group, c.index), c.value) << int(c.group) << ":" << c.index;
  }
  // A one-byte read gets the low byte (the white-balance step reads 0x51 and 0x53 like this).
  uint8_t one = 0;
  ASSERT_EQ(host.Control(0xC0, 1, 0, 0x51, {&one, 1}).length, 1u);
  EXPECT_EQ(one, 0x5C);
  // The record shows a write as bRequest = group, wValue = value, wIndex = register, no data.
  const std::vector<ControlRecord> log = cam.VendorLog();
  ASSERT_GE(log.size(), 2u);
  const ControlRecord& w = log[8];  // the write of group 2 register 7
  EXPECT_EQ(w.requestType, 0x40);
  EXPECT_EQ(w.request, 2);
  EXPECT_EQ(w.value, 0x1234);
  EXPECT_EQ(w.index, 7);
  EXPECT_EQ(w.length, 0);
  EXPECT_FALSE(w.In());
  EXPECT_EQ(log[9].data, 0x1234);
  EXPECT_TRUE(log[9].In());
  for (size_t i = 1; i < log.size(); ++i) EXPECT_LT(log[i - 1].order, log[i].order);
}

TEST(Registers, UnknownRegistersAndReadOnlyGroupsStall) {
  SimCamera cam;
  SimHost host(cam);
  EXPECT_FALSE(host.WriteRegister(0, 0x13, 1));  // a gap in group 0
  EXPECT_FALSE(host.WriteRegister(1, 0x5B, 1));
  EXPECT_FALSE(host.WriteRegister(1, 0x7F, 1));  // the statistics are read-only
  EXPECT_FALSE(host.WriteRegister(2, 0x0F, 1));
  EXPECT_FALSE(host.WriteRegister(3, 0x21, 1));
  EXPECT_FALSE(host.WriteRegister(4, 0, 1));
  EXPECT_FALSE(host.ReadRegister(6, 0).has_value());
  EXPECT_EQ(host.ReadRegister(3, 0x21), 0x0710);
}

TEST(Registers, IdentificationAndCalibrationWords) {
  SimCamera cam;
  SimHost host(cam);
  EXPECT_EQ(host.ReadRegister(3, 0x21), 0x0710);
  EXPECT_EQ(host.ReadRegister(3, 0x22), 0x0001);
  EXPECT_NE(*host.ReadRegister(3, 0x1F) >> 8, 0) << "calibrated by default";
  EXPECT_EQ(host.ReadRegister(3, 0x10), 0x005D);
  EXPECT_EQ(host.ReadRegister(3, 0x12), 0x0052);

  cam.SetCalibration(Calibration::None());
  // With no calibration the high byte is zero, the opposite of the default check above, and the
  // word at 0x19 reads all ones.
  EXPECT_EQ(host.ReadRegister(3, 0x1F), 0x00FF);
  EXPECT_EQ(host.ReadRegister(3, 0x19), 0xFFFF);
  Calibration c;
  c.gainR = 0x61;
  cam.SetCalibration(c);
  EXPECT_EQ(host.ReadRegister(3, 0x10), 0x61);
}

TEST(Registers, SensorRoundTripThroughTheSerialInterface) {
  SimCamera cam;
  SimHost host(cam);
  EXPECT_EQ(host.ReadSensor(0x30), 0x2B);  // power-on value
  ASSERT_TRUE(host.WriteSensor(0x26, 0x12));
  ASSERT_TRUE(host.WriteSensor(0x27, 0x34));
  EXPECT_EQ(host.ReadSensor(0x26), 0x12);
  EXPECT_EQ(cam.SensorRegister(0x27), 0x34);
  EXPECT_EQ(cam.Registers().ExposureValue(), 0x001234u);
  // The serial address and data registers are ordinary group 5 registers too.
  EXPECT_EQ(host.ReadRegister(5, 1), 0x26);
}

TEST(Registers, BusyBitStaysSetForTheConfiguredStatusReads) {
  struct Case {
    uint32_t busyReads;
    uint32_t polls;
    bool succeeds;
  };
  // A busy count of n needs n + 1 polls, the last one seeing the bit clear: 1000 passes with 1001
  // polls, and 1001 fails.
  const Case cases[] = {{0, 1, true},
                        {1, 2, true},
                        {1000, 1001, true},
                        {1001, 1001, false},
                        {kBusyForever, 1001, false}};
  for (const Case& c : cases) {
    SimCamera cam;
    SimHost host(cam);
    cam.SetBusyReads(c.busyReads);
    cam.ClearControlLog();
    EXPECT_EQ(host.ReadSensor(0x15, c.polls).has_value(), c.succeeds) << c.busyReads;
    // Count the status reads that showed busy.
    uint32_t busy = 0;
    for (const ControlRecord& r : cam.VendorLog())
      if (r.In() && r.request == 5 && r.index == 3 && (r.data & 1)) ++busy;
    // On success the busy reads run out first, on failure the polls do, so the smaller number was
    // seen.
    EXPECT_EQ(busy, std::min(c.busyReads, c.polls)) << c.busyReads;
  }
}

TEST(Registers, SensorWriteTakesEffectOnlyWhenTheBusyPeriodEnds) {
  SimCamera cam;
  SimHost host(cam);
  cam.SetBusyReads(5);
  ASSERT_TRUE(host.WriteRegister(5, 1, 0x27));
  // Writing the data register starts the access, so the address has to be there first. Until the
  // busy reads are used up, 0x27 keeps its old 0x8A.
  ASSERT_TRUE(host.WriteRegister(5, 0, 0x99));
  EXPECT_EQ(cam.SensorRegister(0x27), 0x8A) << "still busy";
  for (int i = 0; i < 5; ++i) EXPECT_EQ(host.ReadRegister(5, 3), 1);
  EXPECT_EQ(host.ReadRegister(5, 3), 0);
  EXPECT_EQ(cam.SensorRegister(0x27), 0x99);
  // A write whose busy bit never clears never reaches the sensor.
  cam.SetBusyReads(kBusyForever);
  EXPECT_FALSE(host.WriteSensor(0x26, 0x55, 50));
  EXPECT_EQ(cam.SensorRegister(0x26), 0x01);
}

TEST(Registers, OffsetReadingsFallToZeroAsRegister30Rises) {
  SimCamera cam;
  SimHost host(cam);
  int lastNonZero = -1;
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(host.WriteSensor(0x30, uint8_t(i)));
    bool any = false;
    for (uint8_t a = 0x57; a <= 0x5A; ++a) any |= host.ReadSensor(a).value_or(0) != 0;
    if (any) lastNonZero = i;
  }
  // The last non-zero reading must fall strictly inside 0 to 63, so the sweep shows the readings
  // both above zero and at zero.
  EXPECT_GT(lastNonZero, 0);
  EXPECT_LT(lastNonZero, 63);
  // Register 0x30 is still 63, where the computed reading is zero, so a stored 9 would show.
  ASSERT_TRUE(host.WriteSensor(0x57, 9));
  EXPECT_EQ(host.ReadSensor(0x57), 0) << "the readings are computed, not stored";
}

TEST(Registers, SensorLogAndOverlappingAccesses) {
  SimCamera cam;
  SimHost host(cam);
  cam.SetBusyReads(3);
  ASSERT_TRUE(host.WriteSensor(0x26, 0x02));
  ASSERT_TRUE(host.WriteSensor(0x27, 0x58));
  const auto log = cam.SensorLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].address, 0x26);
  EXPECT_EQ(log[0].value, 0x02);
  EXPECT_EQ(log[1].address, 0x27);
  EXPECT_EQ(log[1].value, 0x58);
  EXPECT_LT(log[0].order, log[1].order);
  // WriteSensor waits for the busy period to end, so back-to-back calls do not overlap.
  EXPECT_EQ(cam.Counters().serialCollisions, 0u);
  // A second access that starts while the first is still busy is an overlap.
  ASSERT_TRUE(host.WriteRegister(5, 1, 0x26));
  // Starts a write that stays busy, as nothing below reads the status; the address change and the
  // read start then count one collision each.
  ASSERT_TRUE(host.WriteRegister(5, 0, 0x03));
  ASSERT_TRUE(host.WriteRegister(5, 1, 0x27));  // address changed mid-way
  ASSERT_TRUE(host.WriteRegister(5, 2, 1));     // and a read started on top
  EXPECT_EQ(cam.Counters().serialCollisions, 2u);
}

}  // namespace
}  // namespace qx::sim
