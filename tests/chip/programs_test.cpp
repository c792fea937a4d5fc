// Chip programs: compression settings, the colour matrix with its hue tables, the white-balance
// presets and the sensor offset scan, checked on the registers the camera receives.
#include "driver/chip/programs.h"

#include <cmath>

#include "driver/decode/frame_decode.h"
#include "tests/chip/chip_fixture.h"

namespace qx::chip::test {
namespace {

TEST(CompressionSettings, PerFormatValuesAndDecodeWidth) {
  struct Case {
    uint32_t format;
    uint16_t r1, r6, r7;
  } cases[] = {
      {CamFourCC('Q', 'X', 'V', '0'), 0x0000, 0x000, 0x00},
      {CamFourCC('Q', 'X', 'V', '1'), 0xC000, 0x001, 0x00},
      {CamFourCC('Q', 'X', 'V', '3'), 0xC000, 0x093, 0x4A},
      {CamFourCC('Q', 'X', 'V', '7'), 0xC000, 0x125, 0x92},
      {CAM_FOURCC_I420, 0xC000, 0x015, 0x0A},
      {CAM_FOURCC_IYUV, 0xC000, 0x015, 0x0A},
      {0, 0xC000, 0x015, 0x0A},  // RGB
      {2, 0xC000, 0x015, 0x0A},
  };
  for (const Case& c : cases) {
    const CamCompressionSetting& s = CamCompressionSettingsFor(c.format);
    EXPECT_EQ(s.Register1, c.r1) << std::hex << c.format;
    EXPECT_EQ(s.Register6, c.r6) << std::hex << c.format;
    EXPECT_EQ(s.Register7, c.r7) << std::hex << c.format;
  }
  EXPECT_EQ(CamDecodeWidthBits(160), 0x2000);
  EXPECT_EQ(CamDecodeWidthBits(320), 0x1000);
  EXPECT_EQ(CamDecodeWidthBits(640), 0);
}

TEST(HueTables, WithinOneOfTheExactValuesAndTheSineIsTheShiftedCosine) {
  for (int h = 0; h <= 360; ++h) {
    const double a = h * M_PI / 180;
    EXPECT_LE(std::abs(CAM_HUE_COS[h] + 1024 * std::cos(a)), 1.0) << h;
    EXPECT_LE(std::abs(CAM_HUE_SIN[h] + 1024 * std::sin(a)), 1.0) << h;
    if (h >= 90) {
      EXPECT_EQ(CAM_HUE_SIN[h], CAM_HUE_COS[h - 90]) << h;
    }
  }
}

std::vector<Request> MatrixWrites(const std::vector<int>& m) {
  std::vector<Request> out;
  for (size_t i = 0; i < m.size(); ++i) out.push_back(Out(1, uint16_t(0x08 + i), uint16_t(m[i])));
  return out;
}

TEST_F(ChipTest, ColourMatrixRotatesAndScalesTheChromaRows) {
  struct Case {
    uint32_t colorMatrix, hue, saturation;
    std::vector<int> matrix;
  } cases[] = {
      // ColorMatrix 0 (or any value but 1 to 4): the last preset row; hue 180 is the identity.
      {0, 180, 64, {15, 45, 5, 35, -32, -3, -12, -28, 40}},
      {9, 180, 64, {15, 45, 5, 35, -32, -3, -12, -28, 40}},
      // Hue 90 (P = 0, Q = -1024): 0x0B..0x0D get -m6..-m8, 0x0E..0x10 get m3..m5.
      {0, 90, 64, {15, 45, 5, 12, 28, -40, 35, -32, -3}},
      {0, 270, 64, {15, 45, 5, -12, -28, 40, -35, 32, 3}},
      // Saturation 0 greys the picture; 128 doubles the chroma rows.
      {0, 180, 0, {15, 45, 5, 0, 0, 0, 0, 0, 0}},
      {0, 180, 128, {15, 45, 5, 70, -64, -6, -24, -56, 80}},
      // Hue 120 (P = 512, Q = -887), preset 2: ((P m3 + Q m6) s) >> 16 with floor shifts.
      {2, 120, 64, {18, 47, -1, 40, 7, -49, 35, -55, 18}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "ColorMatrix " << c.colorMatrix << " h " << c.hue << " s " << c.saturation);
    CamApplyColorMatrixPreset(c.colorMatrix);
    CamDriver.HueSetting = c.hue;
    CamDriver.SaturationSetting = c.saturation;
    bus.ClearLog();
    CamApplyColorMatrix(device());
    EXPECT_EQ(bus.Writes(), MatrixWrites(c.matrix));
    for (uint32_t i = 0; i < 9; ++i) EXPECT_EQ(ShadowValue(1, 0x08 + i), uint16_t(c.matrix[i]));
  }
}

// A failed write does not stop the program; the shadow keeps every computed value.
TEST_F(ChipTest, ColourMatrixGoesOnPastAFailedWrite) {
  CamApplyColorMatrixPreset(0);
  CamDriver.HueSetting = 180;
  CamDriver.SaturationSetting = 64;
  bus.fail = [](const Request& r) { return r.index == 0x0B; };
  CamApplyColorMatrix(device());
  EXPECT_EQ(bus.Log().size(), 9u);
  EXPECT_EQ(ShadowValue(1, 0x0B), 35);
}

TEST_F(ChipTest, WhiteBalancePresetWritesItsRowAndIsKept) {
  CamSelectWhiteBalancePreset(device(), 22);
  EXPECT_EQ(bus.Writes(),
            (std::vector<Request>{Out(1, 0x51, 0x47), Out(1, 0x52, 0x40), Out(1, 0x53, 0x66),
                                  Out(1, 0x11, 0x00), Out(1, 0x12, 0x01), Out(1, 0x13, 0x2C)}));
  EXPECT_EQ(device()->Exposure.WhiteBalancePreset, 22u);
  // Selecting a setting past the table writes nothing and keeps the preset in use; a stored
  // preset past it is applied as its last row.
  bus.ClearLog();
  CamSelectWhiteBalancePreset(device(), 49);
  EXPECT_TRUE(bus.Writes().empty());
  EXPECT_EQ(device()->Exposure.WhiteBalancePreset, 22u);
  device()->Exposure.WhiteBalancePreset = 200;
  CamApplyWhiteBalancePreset(device());
  EXPECT_EQ(bus.Writes()[0], Out(1, 0x51, 0x63));
  EXPECT_EQ(bus.Writes()[5], Out(1, 0x13, 0xF7));
  EXPECT_EQ(device()->Exposure.WhiteBalancePreset, 48u);
}

// The simulated sensor reads max(0, target + n - register 0x30) in registers 0x57 + n, so the
// readings fall to 0 from setting target + 3 on.
TEST_F(ChipTest, OffsetScanLeavesTheFirstSettingWhoseReadingsAreZero) {
  bus.regs.SetBusyReads(1);
  bus.regs.SetSensor(0x30, 0);
  bus.regs.SetOffsetTarget(0x10);
  CamScanSensorOffset(device());
  EXPECT_EQ(bus.regs.Sensor(0x30), 0x13);
  EXPECT_EQ(ShadowValue(95, 0x30), 0x13);
  EXPECT_EQ(bus.regs.SensorReads(), 256u);  // all 64 steps ran
  EXPECT_EQ(bus.regs.SensorWrites(), 0x14u);
}

TEST_F(ChipTest, OffsetScanWithZeroReadingsWritesNothing) {
  bus.regs.SetSensor(0x30, 0x2B);
  bus.regs.SetOffsetTarget(0);
  CamScanSensorOffset(device());
  EXPECT_EQ(bus.regs.SensorWrites(), 0u);
  EXPECT_EQ(bus.regs.Sensor(0x30), 0x2B);
  EXPECT_EQ(bus.regs.SensorReads(), 256u);
}

// A failed read leaves the value of the read before it: with every data read failing after
// the first (non-zero) one, every step writes.
TEST_F(ChipTest, OffsetScanKeepsTheLastValueOverFailedReads) {
  bus.regs.SetSensor(0x30, 0);
  bus.regs.SetOffsetTarget(0x10);
  int dataReads = 0;
  bus.fail = [&](const Request& r) {
    return r.in && r.request == 5 && r.index == 0 && dataReads++ > 0;
  };
  CamScanSensorOffset(device());
  EXPECT_EQ(bus.regs.Sensor(0x30), 63);
  EXPECT_EQ(bus.regs.SensorWrites(), 64u);
}

TEST_F(ChipTest, OffsetScanWithEveryReadFailingWritesNothing) {
  bus.regs.SetSensor(0x30, 0);
  bus.regs.SetOffsetTarget(0x10);
  bus.fail = [](const Request& r) { return r.in && r.request == 5 && r.index == 0; };
  CamScanSensorOffset(device());
  EXPECT_EQ(bus.regs.SensorWrites(), 0u);
}

}  // namespace
}  // namespace qx::chip::test
