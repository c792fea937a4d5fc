/*
 * Checks the picture model against a known scene, and the camera's statistics against exposure,
 * gains, light and window position. The statistics tests give a SimCamera a scene, write registers
 * through a SimHost and read eight-byte blocks back: index 0x7F for brightness, 0x7E for signed
 * colour means. A reading reflects the registers as they stand, so gains and exposure are written
 * before it. The last test closes the loop, with the readings deciding the next exposure and
 * gains.
 */
#include "sim/picture.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>

#include "encoder/test_picture.h"
#include "sim/camera.h"
#include "sim/host.h"

namespace qx::sim {
namespace {

using Block = std::array<uint8_t, 8>;

Block ReadStats(SimHost& host, uint16_t index) {
  Block b{};
  EXPECT_TRUE(host.ReadBlock(1, index, b));
  return b;
}

// Splits the value over three sensor registers, high byte first: 2400 is 0x000960, so 0x25 gets
// 0x00, 0x26 gets 0x09 and 0x27 gets 0x60. A failed assertion leaves only this helper, not the
// calling test.
void SetExposure(SimHost& host, uint32_t e) {
  ASSERT_TRUE(host.WriteSensor(0x25, uint8_t(e >> 16)));
  ASSERT_TRUE(host.WriteSensor(0x26, uint8_t(e >> 8)));
  ASSERT_TRUE(host.WriteSensor(0x27, uint8_t(e)));
}

// The calibrated, neutral state: gains that balance the sensor, no offsets.
void Calibrate(SimHost& host) {
  ASSERT_TRUE(host.WriteRegister(1, 0x51, 0x5D));
  ASSERT_TRUE(host.WriteRegister(1, 0x52, 0x40));
  ASSERT_TRUE(host.WriteRegister(1, 0x53, 0x52));
  for (uint16_t r = 0x11; r <= 0x13; ++r) ASSERT_TRUE(host.WriteRegister(1, r, 0));
  // The default colour matrix.
  const uint8_t m[9] = {0x0F, 0x2D, 0x05, 0x23, 0xE0, 0xFD, 0xF4, 0xE4, 0x28};
  for (int k = 0; k < 9; ++k) ASSERT_TRUE(host.WriteRegister(1, uint16_t(0x08 + k), m[k]));
}

// Weighted mean: byte 5 counts 3 and bytes 0 to 3 count 2 each, so the divisor is 11. With 128 in
// byte 5 and 100 in the others the result is 1184 / 11 = 107, rounded down.
int Metered(const Block& s) {
  return (3 * s[5] + 2 * (s[0] + s[1] + s[2] + s[3])) / 11;
}

TEST(Picture, CalibratedCameraReproducesTheScene) {
  RegisterFile regs;
  SimCamera cam;
  SimHost host(cam);
  Calibrate(host);
  SetExposure(host, kReferenceExposure);
  PictureModel model;
  // The host's writes reach the model only through this call, so it has to follow Calibrate and
  // SetExposure and precede Render.
  model.Update(cam.Registers(), {});
  constexpr uint32_t w = 320, h = 240;
  std::vector<uint8_t> scene(w * h * 3 / 2), out(scene.size());
  ASSERT_TRUE(qx::GenerateTestPicture(w, h, scene, 5));
  model.Render(scene, w, h, out);
  const qx::PicturePsnr psnr = qx::PicturePsnrI420(scene, out, w, h);
  EXPECT_GT(psnr.luma, 38.0);
  EXPECT_GT(psnr.all, 36.0);
}

TEST(Picture, StatisticsFollowTheExposure) {
  SimCamera cam;
  cam.SetScene(MakeGreyScene());
  SimHost host(cam);
  Calibrate(host);
  // Starting at -1 lets the first reading be 0. The comparison is strict, so no two neighbouring
  // exposures may clip to the same value.
  int previous = -1;
  for (uint32_t e : {60u, 150u, 300u, 600u, 1200u, 2400u}) {
    SetExposure(host, e);
    const int l = ReadStats(host, 0x7F)[5];
    EXPECT_GT(l, previous) << "E " << e;
    previous = l;
  }
  SetExposure(host, 60000);
  EXPECT_GE(ReadStats(host, 0x7F)[5], 250) << "the sensor saturates";
  SetExposure(host, kReferenceExposure);
  EXPECT_NEAR(ReadStats(host, 0x7F)[5], 128, 6) << "the grey card's centre at the right exposure";
  // In 1/1024 units (sensor register 0x01 bit 0) the index loop's values land in the same range.
  const int direct = ReadStats(host, 0x7F)[5];
  ASSERT_TRUE(host.WriteSensor(0x01, 1));
  SetExposure(host, kReferenceExposure * 1024);
  EXPECT_EQ(ReadStats(host, 0x7F)[5], direct);
}

TEST(Picture, StatisticsFollowTheSceneAndTheWindows) {
  SimCamera cam;
  cam.SetScene(MakeGreyScene());
  SimHost host(cam);
  Calibrate(host);
  SetExposure(host, kReferenceExposure);
  const Block normal = ReadStats(host, 0x7F);
  cam.SetLight({128, 128, 128});
  const Block dark = ReadStats(host, 0x7F);
  // These are the five bytes that Metered uses; light at 128 is half of the neutral 256.
  for (int i : {0, 1, 2, 3, 5}) EXPECT_LT(dark[i] + 20, normal[i]) << i;
  // The card brightens from left to right: a window moved right reads brighter.
  cam.SetLight({});
  ASSERT_TRUE(host.WriteRegister(1, 0x17, 0x20));
  const int left = ReadStats(host, 0x7F)[0];
  ASSERT_TRUE(host.WriteRegister(1, 0x17, 0xE0));
  EXPECT_GT(ReadStats(host, 0x7F)[0], left + 20);
  EXPECT_EQ(normal[6], 0);
  EXPECT_EQ(normal[7], 0);
}

TEST(Picture, ColourStatisticsFollowTheGainsAndTheLight) {
  SimCamera cam;
  cam.SetScene(MakeGreyScene());
  SimHost host(cam);
  Calibrate(host);
  SetExposure(host, kReferenceExposure);
  auto means = [&] {
    const Block c = ReadStats(host, 0x7E);
    int a = 0, b = 0;
    // Even bytes carry V and odd bytes U, both signed: 0xFE counts as -2, not 254.
    for (int i = 0; i < 4; ++i) a += int8_t(c[2 * i]), b += int8_t(c[2 * i + 1]);
    return std::pair<int, int>(a / 4, b / 4);
  };
  const auto [a0, b0] = means();
  EXPECT_LE(std::abs(a0), 2);
  EXPECT_LE(std::abs(b0), 2);
  ASSERT_TRUE(host.WriteRegister(1, 0x51, 0x7D));
  EXPECT_GT(means().first, a0 + 5) << "more red gain, more V";
  ASSERT_TRUE(host.WriteRegister(1, 0x51, 0x5D));
  ASSERT_TRUE(host.WriteRegister(1, 0x53, 0x72));
  EXPECT_GT(means().second, b0 + 5) << "more blue gain, more U";
  ASSERT_TRUE(host.WriteRegister(1, 0x53, 0x52));
  cam.SetLight({180, 256, 360});
  const auto [a1, b1] = means();
  EXPECT_GT(b1, 5) << "a cold light makes the picture blue";
  EXPECT_LT(a1, -2);
}

// Step-table exposure changes of the driver's loop (the Low, Mid and High tables).
int StepLow(int d) {
  // The argument is measured minus target brightness, so a dark picture is negative and gets a
  // positive step. The first matching bound wins: -30 gives 7, 7 gives -2, and -5 to 4 leave the
  // exposure alone.
  if (d <= -96) return 78;
  if (d <= -86) return 39;
  if (d <= -21) return 7;
  if (d <= -11) return 5;
  if (d <= -6) return 3;
  if (d <= 4) return 0;
  if (d <= 9) return -2;
  if (d <= 19) return -4;
  if (d <= 84) return -8;
  if (d <= 94) return -35;
  return -70;
}
int StepMid(int d) {
  if (d <= -56) return 78;
  if (d <= -36) return 39;
  if (d <= -21) return 15;
  if (d <= -11) return 4;
  if (d <= -6) return 2;
  if (d <= 4) return 0;
  if (d <= 9) return -1;
  if (d <= 19) return -2;
  if (d <= 34) return -13;
  if (d <= 54) return -35;
  return -70;
}
// Rows must stay in ascending order, as the first bound not below the argument decides: -30 passes
// -36 and stops at -21, giving 137. Anything above 84 falls through to -1050.
int StepHigh(int d) {
  static const struct {
    int upTo, step;
  } table[] = {{-86, 1000}, {-76, 805}, {-66, 656}, {-56, 417}, {-36, 270}, {-21, 137},
               {-16, 78},   {-11, 14},  {-6, 3},    {4, 0},     {9, -2},    {14, -13},
               {19, -79},   {34, -128}, {54, -259}, {64, -406}, {74, -636}, {84, -800}};
  for (const auto& row : table)
    if (d <= row.upTo) return row.step;
  return -1050;
}

// Moves a gain against its colour mean, faster the further off it is: 6 gives -4. Means from -2 to
// 2 change nothing, which is the band the convergence test accepts at the end.
int GainStep(int mean) {
  if (mean > 8) return -8;
  if (mean > 4) return -4;
  if (mean > 2) return -1;
  if (mean < -8) return 8;
  if (mean < -4) return 4;
  if (mean < -2) return 1;
  return 0;
}

// A scene in dim, cold light: the driver's exposure and white-balance loops (run here in their
// plain form against the camera's statistics) bring it to the target brightness and to grey.
TEST(Picture, ExposureAndWhiteBalanceLoopsConverge) {
  SimCamera cam;
  SceneChoice scene;
  std::string error;
  ASSERT_TRUE(MakeNamedScene("grey-dark-blue", &scene, &error)) << error;
  cam.SetScene(std::move(scene.source), scene.light);
  SimHost host(cam);
  for (uint16_t r = 0x11; r <= 0x13; ++r) ASSERT_TRUE(host.WriteRegister(1, r, 0));
  int e = 256;
  SetExposure(host, e);
  int gainA = *host.ReadRegister(1, 0x51), gainB = *host.ReadRegister(1, 0x53);
  const int target = 128;
  int d = 0, aMean = 0, bMean = 0;
  for (int step = 0; step < 150; ++step) {
    d = Metered(ReadStats(host, 0x7F)) - target;
    // The table follows the exposure before the change: at 256 with d = -60, StepMid gives 78 and
    // the next value is 334.
    const int change = e < 120 ? StepLow(d) : e <= 962 ? StepMid(d) : StepHigh(d);
    // The upper limit 3846 is 0x0F06 and fits two bytes, so 0x25 can keep the zero that
    // SetExposure wrote.
    e = std::clamp(e + change, 10, 3846);
    ASSERT_TRUE(host.WriteSensor(0x26, uint8_t(e >> 8)));
    ASSERT_TRUE(host.WriteSensor(0x27, uint8_t(e)));
    const Block c = ReadStats(host, 0x7E);
    aMean = (int8_t(c[0]) + int8_t(c[2]) + int8_t(c[4]) + int8_t(c[6])) / 4;
    bMean = (int8_t(c[1]) + int8_t(c[3]) + int8_t(c[5]) + int8_t(c[7])) / 4;
    gainA = std::clamp(gainA + GainStep(aMean), 16, 255);
    gainB = std::clamp(gainB + GainStep(bMean), 16, 255);
    ASSERT_TRUE(host.WriteRegister(1, 0x51, uint16_t(gainA)));
    ASSERT_TRUE(host.WriteRegister(1, 0x53, uint16_t(gainB)));
  }
  EXPECT_LE(std::abs(d), 10) << "E " << e;
  EXPECT_GT(e, 2 * int(kReferenceExposure) - 300)
      << "half the light needs about twice the exposure";
  EXPECT_LE(std::abs(aMean), 2);
  EXPECT_LE(std::abs(bMean), 2);
  EXPECT_LT(gainB, 0x52) << "a cold light needs less blue gain";
}

}  // namespace
}  // namespace qx::sim
