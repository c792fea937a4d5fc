// The exposure and white-balance loops closed over the simulated camera: its statistics follow
// what the loops program, from a dark scene or a colour cast, and each loop must bring the
// picture to its target within a bounded number of steps and stay there.
#include <cstdio>

#include "driver/chip/exposure.h"
#include "driver/decode/frame_decode.h"
#include "sim/camera.h"
#include "sim/scene.h"
#include "tests/chip/chip_fixture.h"

namespace qx::chip::test {
namespace {

class ClosedLoopTest : public ChipTest {
 protected:
  ClosedLoopTest() {
    bus.model = &camera;
    camera.SetBusyReads(1);
    CamInitAeState(device());
  }
  ~ClosedLoopTest() override { CamSetAeMethod(0); }

  // What the AE-method set-up of stream start gives the loops: the sensor's exposure units
  // (1/1024 for the index loop), the starting exposure and the loop inputs.
  void SetUpMethod(uint32_t aeMethod, uint32_t aeType) {
    CamSetAeMethod(aeMethod);
    CamDriver.AETYPE = aeType;
    CamSetSensor(device(), 0x01, aeMethod <= 1 ? 1 : 0);
    if (aeMethod >= 2) {
      CamSetSensor(device(), 0x25, 0);
      CamSetSensor(device(), 0x26, 1);
      CamSetSensor(device(), 0x27, 0);
    }
    CamSetAeMethodInputs(device(), aeMethod, CamDriver.MaxShutterValue);
  }

  int32_t Metered(uint32_t aeType) {
    const std::array<uint8_t, 8> s = camera.ExposureStats();
    return CamMeterLuminance(aeType, s.data());
  }

  sim::SimCamera camera;
};

struct AeCase {
  uint32_t aeMethod, aeType;
  uint32_t light;  // in 1/256 of the calibrated light
  int maxSteps;
};

class ExposureLoopTest : public ClosedLoopTest, public ::testing::WithParamInterface<AeCase> {
 protected:
  // Runs exposure steps until the metered luminance lies in [low, high]; the number of steps, or
  // -1 when maxSteps did not get there.
  int RunUntil(const AeCase& c, int32_t low, int32_t high) {
    for (int step = 1; step <= c.maxSteps; ++step) {
      CamRunAutoExposure(device());
      const int32_t l = Metered(c.aeType);
      if (l >= low && l <= high) return step;
    }
    return -1;
  }
  void ExpectHeld(const AeCase& c, int32_t low, int32_t high) {
    for (int step = 0; step < 20; ++step) {
      CamRunAutoExposure(device());
      const int32_t l = Metered(c.aeType);
      EXPECT_TRUE(l >= low && l <= high) << "step " << step << ": " << l;
    }
  }
};

using StepTableLoopTest = ExposureLoopTest;
using IndexLoopTest = ExposureLoopTest;

// From a scene in dim light the step-table and window-sweep loops bring the luminance within
// their settling tolerance (10) of the Brightness target and hold it; a new target moves the
// picture there.
TEST_P(StepTableLoopTest, ReachesTheBrightnessTargetFromADarkScene) {
  const AeCase c = GetParam();
  camera.SetScene(sim::MakeGreyScene(), {c.light, c.light, c.light});
  SetUpMethod(c.aeMethod, c.aeType);
  device()->PropertyValues[0] = 128;
  const int32_t start = Metered(c.aeType);
  ASSERT_LT(start, 88) << "the scene must start dark";
  const int reached = RunUntil(c, 118, 138);
  ASSERT_GT(reached, 0) << "metered " << Metered(c.aeType) << " from " << start << ", E "
                        << device()->Exposure.ExposureValue;
  ExpectHeld(c, 118, 138);
  std::printf("AEMETHOD %u AETYPE %u: %d -> %d in %d steps\n", c.aeMethod, c.aeType, start,
              Metered(c.aeType), reached);

  // Brightness 78: the property runs a step at once, the paced steps finish the move.
  device()->PropertyValues[0] = 78;
  CamRunAutoExposureForBrightness(device());
  EXPECT_GT(RunUntil(c, 68, 88), 0) << Metered(c.aeType);
  ExpectHeld(c, 68, 88);
}

// The step-table loop reaches six times the calibrated exposure (MaxShutterValue 3846), 1.4
// times with the long-exposure method (limit 855); the window sweep takes three steps per
// adjustment.
INSTANTIATE_TEST_SUITE_P(Methods, StepTableLoopTest,
                         ::testing::Values(AeCase{2, 3, 64, 60}, AeCase{2, 0, 64, 180},
                                           AeCase{2, 1, 64, 60}, AeCase{3, 3, 160, 60}));

// The index loop moves between ten fixed exposures, and on a steady scene only while the
// luminance is below 80 or above 200 (its damping holds it wherever the error stops changing):
// from a dark scene and from a bright one it brings the picture into that window and holds it.
TEST_P(IndexLoopTest, BringsASteadySceneInto80To200) {
  const AeCase c = GetParam();
  SetUpMethod(c.aeMethod, c.aeType);
  device()->PropertyValues[0] = 128;
  for (const uint32_t light : {c.light, 12 * c.light}) {
    SCOPED_TRACE(light);
    camera.SetScene(sim::MakeGreyScene(), {light, light, light});
    CamRequestAeRestart(device());
    CamRunAutoExposure(device());  // the restart puts the middle exposure in
    const int32_t start = Metered(c.aeType);
    ASSERT_TRUE(start < 80 || start > 200) << start;
    const int reached = RunUntil(c, 80, 200);
    ASSERT_GT(reached, 0) << "metered " << Metered(c.aeType) << " from " << start << ", index "
                          << device()->Exposure.Index;
    ExpectHeld(c, 80, 200);
    std::printf("AEMETHOD %u AETYPE %u light %u: %d -> %d in %d steps\n", c.aeMethod, c.aeType,
                light, start, Metered(c.aeType), reached);
  }
}

INSTANTIATE_TEST_SUITE_P(Methods, IndexLoopTest,
                         ::testing::Values(AeCase{0, 3, 80, 20}, AeCase{1, 3, 80, 20},
                                           AeCase{1, 0, 80, 20}));

TEST_F(ClosedLoopTest, WhiteBalanceEntersItsDeadBandFromAColourCast) {
  camera.SetScene(sim::MakeGreyScene(), {180, 256, 360});  // a cold light
  SetUpMethod(2, 3);
  device()->PropertyValues[0] = 128;
  for (int step = 0; step < 40; ++step) CamRunAutoExposure(device());

  auto means = [&] {
    const std::array<uint8_t, 8> s = camera.ColourStats();
    int a = 0, b = 0;
    for (int w = 0; w < 4; ++w) {
      a += int8_t(s[2 * w]);
      b += int8_t(s[2 * w + 1]);
    }
    return std::pair<int, int>(a / 4, b / 4);
  };
  CamRunAutoWhiteBalance(device());  // the first step sets the loop up
  const auto [a0, b0] = means();
  ASSERT_GT(std::abs(a0) + std::abs(b0), 8) << "the light must tint the picture";
  int reached = -1;
  for (int step = 1; step <= 60 && reached < 0; ++step) {
    CamRunAutoWhiteBalance(device());
    const auto [a, b] = means();
    if (std::abs(a) <= 2 && std::abs(b) <= 2) reached = step;
  }
  ASSERT_GT(reached, 0) << "means " << means().first << ", " << means().second << " gains "
                        << device()->Exposure.GainA << ", " << device()->Exposure.GainB;
  for (int step = 0; step < 10; ++step) {
    CamRunAutoWhiteBalance(device());
    const auto [a, b] = means();
    EXPECT_LE(std::abs(a), 2);
    EXPECT_LE(std::abs(b), 2);
  }
  std::printf("white balance: means %d, %d -> in the dead band in %d steps (gains %d, %d)\n", a0,
              b0, reached, device()->Exposure.GainA, device()->Exposure.GainB);
}

}  // namespace
}  // namespace qx::chip::test
