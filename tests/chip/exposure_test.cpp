// Automatic exposure and white balance: metering, the step tables, the three exposure loops and
// the white-balance loop on scripted statistics, and steps of one device never overlapping.
#include "driver/chip/exposure.h"

#include <atomic>
#include <barrier>
#include <thread>

#include "driver/chip/programs.h"
#include "driver/decode/frame_decode.h"
#include "tests/chip/chip_fixture.h"

namespace qx::chip::test {
namespace {

// Pure calculations come first: metering, step tables and table selection are called with rows of
// inputs and expected results. The loops then run on a scripted camera: a test sets the device
// state and the statistics bytes, calls one step, and compares the new state with the logged
// requests, whose order matters wherever whole lists are compared. The exposure error is luminance
// minus target, so a negative error is a dark picture and raises the exposure value. A step
// depends on what earlier steps left in the device state, so tests set the fields they rely on
// before calling it.
TEST(Metering, LuminanceByAeType) {
  // Bytes 4, 6 and 7 hold 250, so a formula that read one of them by mistake would come out
  // visibly too high.
  const uint8_t s[8] = {10, 20, 30, 41, 250, 100, 250, 250};  // windows sum 101, centre 100
  // The divisors equal the sum of the weights, so an evenly lit picture meters at its own level
  // under each formula. Type 2 weighs the centre 4 and the four windows 1 each, hence the shift by
  // 3; the fallback weighs the centre 3 and each window 2, hence 11. Integer division drops the
  // rest: 502 / 11 gives 45. Types 0, 3 and 9 share that fallback.
  struct Case {
    uint32_t aeType;
    int32_t l;
  } cases[] = {
      {1, 100},
      {2, (400 + 101) >> 3},   // 62
      {4, (1200 + 101) >> 4},  // 81
      {5, (101 + 100) / 5},    // 40
      {0, (300 + 202) / 11},   // 45
      {3, 45},
      {9, 45},
  };
  for (const Case& c : cases) EXPECT_EQ(CamMeterLuminance(c.aeType, s), c.l) << c.aeType;
}

// The rows sit on both sides of range bounds, because an off-by-one there changes the correction
// sharply: in the Low table an error of -96 gives +78 but -95 only +39. The tables are not
// symmetric, so the dark and the bright side need rows of their own.
TEST(StepTables, ChangesAtTheRangeBounds) {
  struct Case {
    const CamAeStepTable* table;
    int32_t d, change;
  } cases[] = {
      {&CAM_AE_STEP_LOW, -256, 78},  {&CAM_AE_STEP_LOW, -96, 78},    {&CAM_AE_STEP_LOW, -95, 39},
      {&CAM_AE_STEP_LOW, -86, 39},   {&CAM_AE_STEP_LOW, -85, 7},     {&CAM_AE_STEP_LOW, -21, 7},
      {&CAM_AE_STEP_LOW, -20, 5},    {&CAM_AE_STEP_LOW, -6, 3},      {&CAM_AE_STEP_LOW, -5, 0},
      {&CAM_AE_STEP_LOW, 4, 0},      {&CAM_AE_STEP_LOW, 5, -2},      {&CAM_AE_STEP_LOW, 19, -4},
      {&CAM_AE_STEP_LOW, 84, -8},    {&CAM_AE_STEP_LOW, 85, -35},    {&CAM_AE_STEP_LOW, 95, -70},
      {&CAM_AE_STEP_LOW, 255, -70},  {&CAM_AE_STEP_HIGH, -86, 1000}, {&CAM_AE_STEP_HIGH, -85, 805},
      {&CAM_AE_STEP_HIGH, -66, 656}, {&CAM_AE_STEP_HIGH, -56, 417},  {&CAM_AE_STEP_HIGH, -36, 270},
      {&CAM_AE_STEP_HIGH, -21, 137}, {&CAM_AE_STEP_HIGH, -16, 78},   {&CAM_AE_STEP_HIGH, -11, 14},
      {&CAM_AE_STEP_HIGH, -10, 3},   {&CAM_AE_STEP_HIGH, 4, 0},      {&CAM_AE_STEP_HIGH, 9, -2},
      {&CAM_AE_STEP_HIGH, 14, -13},  {&CAM_AE_STEP_HIGH, 19, -79},   {&CAM_AE_STEP_HIGH, 34, -128},
      {&CAM_AE_STEP_HIGH, 54, -259}, {&CAM_AE_STEP_HIGH, 64, -406},  {&CAM_AE_STEP_HIGH, 74, -636},
      {&CAM_AE_STEP_HIGH, 84, -800}, {&CAM_AE_STEP_HIGH, 85, -1050}, {&CAM_AE_STEP_MID, -56, 78},
      {&CAM_AE_STEP_MID, -55, 39},   {&CAM_AE_STEP_MID, -36, 39},    {&CAM_AE_STEP_MID, -35, 15},
      {&CAM_AE_STEP_MID, -11, 4},    {&CAM_AE_STEP_MID, -10, 2},     {&CAM_AE_STEP_MID, -5, 0},
      {&CAM_AE_STEP_MID, 5, -1},     {&CAM_AE_STEP_MID, 19, -2},     {&CAM_AE_STEP_MID, 34, -13},
      {&CAM_AE_STEP_MID, 54, -35},   {&CAM_AE_STEP_MID, 55, -70},    {&CAM_AE_STEP_MID, 255, -70},
  };
  for (const Case& c : cases) EXPECT_EQ(CamAeStep(*c.table, c.d), c.change) << c.d;
}

// The change of E by range of E: the window sweep's positive bounds are one higher.
TEST(StepChange, RangesOfEAndTheSweepsBounds) {
  // The exposure value picks the rule: below 15 small fixed steps, then Low up to 119, Mid from
  // 120 to 962 and High from 963, unless the long-exposure flag holds it in Mid. The sweep's
  // shifted bound shows at 50 with an error of 95: the Low table itself gives -70 there, while the
  // sweep still gives -35 and reaches -70 at 96.
  struct Case {
    int32_t e, d;
    bool longExposure, sweep;
    CamAeChange change;
  } cases[] = {
      {10, 11, false, false, {-3, false, 0}},
      {10, -11, false, false, {4, false, 0}},
      {10, 6, false, false, {-1, false, 0}},
      {10, -6, false, false, {2, false, 0}},
      {10, 5, false, false, {0, true, 10}},
      {10, 5, false, true, {0, true, 10}},
      // d = 5 in the Low range: -2 for the step-table loop, settling for the sweep.
      {50, 5, false, false, {-2, false, 0}},
      {50, 5, false, true, {0, true, 10}},
      {50, 6, false, true, {-2, false, 0}},
      {50, 95, false, true, {-35, false, 0}},
      {50, 96, false, true, {-70, false, 0}},
      {50, -96, false, true, {78, false, 0}},
      // E = 900 without the long-exposure flag: Mid; 963: High (settling with 20).
      {900, -10, false, false, {2, false, 0}},
      {963, -10, false, false, {3, false, 0}},
      {962, -10, false, false, {2, false, 0}},
      {963, 0, false, false, {0, true, 20}},
      {963, 5, false, true, {0, true, 20}},
      {963, 86, false, true, {-1050, false, 0}},
      // The long-exposure flag keeps E from 120 on in the Mid table.
      {2000, -10, true, false, {2, false, 0}},
      {120, -10, false, false, {2, false, 0}},
      {119, -10, false, false, {3, false, 0}},
  };
  for (const Case& c : cases) {
    const CamAeChange got = CamAeStepChange(c.e, c.d, c.longExposure, c.sweep);
    SCOPED_TRACE(testing::Message() << "E " << c.e << " d " << c.d << " sweep " << c.sweep);
    EXPECT_EQ(got.Delta, c.change.Delta);
    EXPECT_EQ(got.Settles, c.change.Settles);
    // A tolerance is compared just for changes that settle; the zero in the other rows is a filler
    // and promises nothing about the value returned with a moving step.
    if (c.change.Settles) {
      EXPECT_EQ(got.Tolerance, c.change.Tolerance);
    }
  }
}

// Entry 1 is the lowest index the loop uses and entry 5 is where a restart begins, so these two
// and the top index tell the tables apart. The exposure falls as the index rises, which is why a
// picture that is too bright moves the index up. Settings without a table of their own, such as 4
// and 7, share the one of setting 0 for the same method.
TEST(ExposureTables, SelectedBy74xx74AndAeMethod) {
  struct Case {
    uint32_t setting, aeMethod;
    int32_t max, first, fifth;
  } cases[] = {
      {1, 1, 10, 999424, 598016},  {2, 1, 10, 999424, 598016},  {1, 0, 10, 1177600, 706843},
      {3, 0, 10, 1177600, 706843}, {3, 1, 14, 1400064, 999424}, {0, 1, 10, 1024000, 614400},
      {4, 1, 10, 1024000, 614400}, {0, 0, 10, 1196032, 696320}, {7, 0, 10, 1196032, 696320},
  };
  for (const Case& c : cases) {
    const CamExposureTable& t = CamSelectExposureTable(c.setting, c.aeMethod);
    EXPECT_EQ(t.MaxIndex, c.max);
    EXPECT_EQ(t.E[1], c.first);
    EXPECT_EQ(t.E[5], c.fifth);
  }
}

// ---- Loops on the scripted camera ----

class AeTest : public ChipTest {
 protected:
  // Method 2 with a nonzero AETYPE selects the step-table loop; a test that wants the window sweep
  // sets AETYPE to 0, and one that wants the index loop sets method 1. Property value 0 is the
  // target luminance, so the errors in the tests below are measured from 128.
  AeTest() {
    bus.regs.SetBusyReads(0);
    CamInitAeState(device());
    CamSetAeMethod(2);
    CamDriver.AETYPE = 1;  // L = byte 5
    device()->PropertyValues[0] = 128;
  }
  // The method is set without naming a device, so it would outlast this one and change the loop
  // that a later test runs.
  ~AeTest() override { CamSetAeMethod(0); }

  // The four windows and the centre byte get the same level, so the metered luminance is l under
  // any of the weightings, not just the one chosen in the constructor.
  void Luminance(uint8_t l) { bus.exposureStats = {l, l, l, l, 0, l, 0, 0}; }
  // This joins the driver's shadow copies, high byte first, and so shows what the driver believes
  // it wrote. What arrived at the sensor has to be checked through bus.regs.
  uint32_t SensorExposure() {
    return uint32_t(ShadowValue(95, 0x25)) << 16 | ShadowValue(95, 0x26) << 8 |
           ShadowValue(95, 0x27);
  }
  // Finds the request anywhere in the writes, for checks where presence or absence matters but
  // position does not.
  bool Wrote(const Request& r) {
    for (const Request& w : bus.Writes())
      if (w == r) return true;
    return false;
  }
  CamExposureState& State() { return device()->Exposure; }
};

TEST_F(AeTest, InitialState) {
  EXPECT_EQ(State().ExposureValue, 256);
  EXPECT_EQ(State().GainA, 93);
  EXPECT_EQ(State().GainB, 76);
  EXPECT_EQ(State().WhiteBalancePreset, 39u);
  EXPECT_EQ(State().ExposureLimit, 3846);
  // Both loops begin with work still to do: a pending restart for exposure, and a set-up step for
  // white balance while AwbStarted is 0.
  EXPECT_TRUE(CamAeRestartPending(device()));
  EXPECT_EQ(State().AwbStarted, 0u);
}

TEST_F(AeTest, StepTableLoopFromE100TowardsTarget128) {
  // The restart is still pending here, yet the value set by the test survives it: the step-table
  // loop starts from the current exposure, unlike the index loop, which loads a table entry. The
  // error is 28 - 128 = -100, in the Low table's darkest range, so 100 + 78 = 178.
  State().ExposureValue = 100;
  Luminance(28);
  CamRunAutoExposure(device());
  EXPECT_FALSE(CamAeRestartPending(device()));
  EXPECT_EQ(State().ExposureValue, 178);
  EXPECT_EQ(bus.regs.ExposureValue() & 0xFFFF, 178u);  // sensor 0x26, 0x27 reached the sensor
  EXPECT_EQ(ShadowValue(95, 0x26), 0);
  EXPECT_EQ(ShadowValue(95, 0x27), 178);
  EXPECT_EQ(BridgeWrites(), (std::vector<Request>{Out(1, 0x3F, 3), Out(1, 0x56, 1)}));
  EXPECT_EQ(bus.Log()[0], In(1, 0x7F, 8));
}

TEST_F(AeTest, StepTableLoopSettlesAndWakesAtTheTolerance) {
  State().ExposureValue = 200;
  Luminance(130);  // d = 2: a step of 0 settles with tolerance 10
  CamRunAutoExposure(device());
  EXPECT_EQ(State().AeSettled, 1u);
  EXPECT_EQ(State().AeTolerance, 10);
  // The step that settles still writes the range registers; the steps after it write nothing while
  // the error stays inside the tolerance.
  EXPECT_EQ(BridgeWrites(), (std::vector<Request>{Out(1, 0x3F, 3), Out(1, 0x56, 1)}));

  bus.ClearLog();
  Luminance(137);  // d = 9 stays within the widened tolerance: nothing changes or is written
  CamRunAutoExposure(device());
  EXPECT_EQ(State().ExposureValue, 200);
  EXPECT_TRUE(bus.Writes().empty());

  Luminance(138);  // d = 10 reaches it
  CamRunAutoExposure(device());
  EXPECT_EQ(State().AeSettled, 0u);
  // At an exposure of 200 the Mid table applies, and an error of 10 gives -2. Reaching the
  // tolerance is enough to wake the loop, so the comparison includes the bound.
  EXPECT_EQ(State().ExposureValue, 198);
  EXPECT_EQ(SensorExposure() & 0xFFFF, 198u);
}

TEST_F(AeTest, StepTableLoopClampsToTheLimits) {
  CamDriver.MinShutterValue = 10;
  State().ExposureLimit = 3846;
  State().ExposureValue = 3800;
  // 3800 + 1000 = 4800 is cut to the upper limit of 3846. The range registers follow the clamped
  // value, which is above 854.
  Luminance(0);  // d = -128: High +1000
  CamRunAutoExposure(device());
  EXPECT_EQ(State().ExposureValue, 3846);
  EXPECT_EQ(BridgeWrites(), (std::vector<Request>{Out(1, 0x3F, 2), Out(1, 0x56, 3)}));

  State().ExposureValue = 12;
  Luminance(255);  // E < 15, d > 10: -3, then the lower limit
  CamRunAutoExposure(device());
  EXPECT_EQ(State().ExposureValue, 10);

  // The long-exposure method: limit 855, Mid table above 120.
  CamSetAeMethodInputs(device(), 3, 3846);
  // The Mid table adds 78, and 928 is cut to 855 although 3846 was passed in as the limit: the
  // long-exposure method brings its own, lower limit.
  State().ExposureValue = 850;
  Luminance(0);
  CamRunAutoExposure(device());
  EXPECT_EQ(State().ExposureValue, 855);
}

// Between 770 and 854 the exposure range registers are left alone.
TEST_F(AeTest, StepTableLoopRangeRegisters) {
  struct Case {
    int32_t e;
    std::vector<Request> range;
  } cases[] = {{769, {Out(1, 0x3F, 3), Out(1, 0x56, 1)}},
               {770, {}},
               {854, {}},
               {855, {Out(1, 0x3F, 2), Out(1, 0x56, 3)}}};
  for (const Case& c : cases) {
    State().ExposureValue = c.e;
    // The case before has settled the loop. Left settled, an error of 2 would write nothing, so
    // the empty lists would prove nothing and the last case would fail.
    State().AeSettled = 0;
    Luminance(130);  // d = 2: settles, E unchanged
    bus.ClearLog();
    CamRunAutoExposure(device());
    EXPECT_EQ(BridgeWrites(), c.range) << c.e;
  }
}

TEST_F(AeTest, StatisticsReadFailureSkipsTheStep) {
  State().ExposureValue = 100;
  Luminance(28);
  // Only the statistics read fails. The start values are those that otherwise lead to 178, so an
  // unchanged 100 shows that the step was dropped whole, range registers included.
  bus.fail = [](const Request& r) { return r.in && r.index == 0x7F; };
  CamRunAutoExposure(device());
  EXPECT_EQ(State().ExposureValue, 100);
  EXPECT_TRUE(bus.Writes().empty());
}

// Builds the eight writes that place four windows in a row: registers 0x17 to 0x1E in pairs, one
// coordinate moving by 0x40 per window and the other the same for the four. Window 2, for example,
// gets 0xA0 in 0x1B and the vertical value in 0x1C.
std::vector<Request> WindowSet(uint16_t vertical) {
  std::vector<Request> out;
  for (uint16_t w = 0; w < 4; ++w) {
    out.push_back(Out(1, uint16_t(0x17 + 2 * w), uint16_t(0x20 + 0x40 * w)));
    out.push_back(Out(1, uint16_t(0x18 + 2 * w), vertical));
  }
  return out;
}

TEST_F(AeTest, WindowSweepSamplesThreeWindowSetsThenAdjusts) {
  CamDriver.AETYPE = 0;
  State().ExposureValue = 100;
  CamRunAutoExposure(device());  // state 0: set 0
  EXPECT_FALSE(CamAeRestartPending(device()));
  EXPECT_EQ(bus.Log(), WindowSet(0x18));
  const uint8_t rows[3][4] = {{20, 20, 20, 20}, {30, 30, 30, 30}, {34, 34, 34, 34}};
  // Each step reads the statistics of the windows placed by the step before and then places the
  // next set, so entry k is the position written after reading row k. The third step returns to
  // the first position, ready for a new round.
  const uint16_t next[3] = {0x58, 0x98, 0x18};
  for (int k = 0; k < 3; ++k) {
    bus.ClearLog();
    // The centre byte is 255 to show that the sweep ignores it; if it counted, the picture would
    // no longer meter as too dark.
    bus.exposureStats = {rows[k][0], rows[k][1], rows[k][2], rows[k][3], 0, 255, 0, 0};
    CamRunAutoExposure(device());
    std::vector<Request> expected = {In(1, 0x7F, 8)};
    // The third step also writes the exposure, so its log is longer and is checked after the loop.
    if (k < 2) {
      EXPECT_EQ(State().ExposureValue, 100);
      for (const Request& r : WindowSet(next[k])) expected.push_back(r);
      EXPECT_EQ(bus.Log(), expected);
    }
  }
  // L = (4 x 20 + 4 x 30 + 4 x 34) / 12 = 28, d = -100: Low +78.
  EXPECT_EQ(State().ExposureValue, 178);
  // The state goes back to 1, not 0: this step has already placed the first window set, so the
  // next one can read it at once.
  EXPECT_EQ(State().SweepState, 1u);
  const std::vector<Request> writes = BridgeWrites();
  ASSERT_EQ(writes.size(), 10u);
  EXPECT_EQ(writes[0], Out(1, 0x3F, 3));
  EXPECT_EQ(writes[1], Out(1, 0x56, 1));
  EXPECT_EQ(std::vector<Request>(writes.begin() + 2, writes.end()), WindowSet(0x18));
  EXPECT_EQ(SensorExposure() & 0xFFFF, 178u);
}

TEST_F(AeTest, WindowSweepSettledStillClampsAndWritesTheRange) {
  CamDriver.AETYPE = 0;
  State().ExposureValue = 5;  // below the sweep's lower limit of 10
  State().AeSettled = 1;
  State().SweepTolerance = 10;
  State().SweepState = 3;
  // State 3 has one window set left to read, so the averages of the earlier sets are put in by
  // hand. With 128 throughout, the error is 0 and the loop stays settled; the exposure then moves
  // only because 5 is below the lower limit. The step-table loop, by contrast, writes nothing
  // while settled.
  for (int32_t& a : State().SweepAverages) a = 128;
  bus.exposureStats = {128, 128, 128, 128, 0, 0, 0, 0};
  CamRunAutoExposure(device());
  EXPECT_EQ(State().ExposureValue, 10);
  EXPECT_EQ(State().AeSettled, 1u);
  const std::vector<Request> writes = BridgeWrites();
  ASSERT_GE(writes.size(), 2u);
  EXPECT_EQ(writes[0], Out(1, 0x3F, 3));
}

TEST_F(AeTest, IndexLoopAfterARestart) {
  CamSetAeMethod(1);
  CamDriver.Setting74xx74 = 0;
  device()->PropertyValues[0] = 128;
  Luminance(168);  // d1 = 40
  CamRunAutoExposure(device());
  // The restart: group 2 register 0 and group 5 register 4 from the defaults, sensor 0x01 = 1,
  // and E = entry 5 of the table in 0x25..0x27.
  const std::vector<Request> bridge = BridgeWrites();
  ASSERT_GE(bridge.size(), 1u);
  EXPECT_EQ(bridge[0], Out(2, 0, 0xA048));
  EXPECT_TRUE(Wrote(Out(5, 4, 0x22)));
  EXPECT_EQ(bus.regs.Sensor(0x01), 1);
  EXPECT_EQ(ShadowValue(2, 5), 0x000F);  // copied, not written
  EXPECT_FALSE(Wrote(Out(2, 5, 0x000F)));
  // Proposal 6, but P1 was 0: the index stays 5 and the exposure is written again (d1 >= 10).
  EXPECT_EQ(State().Index, 5);
  // The restart loads entry 5 and the decision keeps it, since a first error on the bright side
  // does not yet move the index.
  EXPECT_EQ(State().PreviousIndex, 5);
  EXPECT_EQ(State().P1, 40);
  EXPECT_EQ(State().ExposureValue, 614400);
  EXPECT_EQ(bus.regs.ExposureValue(), 614400u);
  // One write for register 0x01, three for the exposure the restart loads and three for the same
  // exposure written again by the step.
  EXPECT_EQ(bus.regs.SensorWrites(), 1u + 3u + 3u);
}

// The index loop's decision on its own, step by step from a restart state.
TEST(IndexLoop, DampedSteps) {
  // Steps of one case share a state, because the decision compares the new error with the one
  // before. In the first case the errors are 40 and then 60: the first leaves the index at 5, the
  // second is larger and moves it to 6. A swing to the other side moves back only if it is larger
  // too: 60 then -88 returns to 5, while 40 then -20 stays.
  struct Step {
    int32_t l, t;
    int32_t index;  // after the step
    // The expected return value: whether the exposure has to be written to the sensor. It can be
    // true with an unchanged index, as in the first step of most cases.
    bool write;
    int32_t tolerance;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"too bright twice: the second step moves", {{168, 128, 5, true, 5}, {188, 128, 6, true, 5}}},
      {"too bright twice by the same amount: no move unless L is extreme",
       {{168, 128, 5, true, 5}, {168, 128, 5, true, 5}}},
      {"extreme L moves even with the same error",
       {{240, 200, 5, true, 5}, {240, 200, 6, true, 5}}},
      {"too dark twice moves down", {{88, 128, 5, true, 5}, {60, 128, 4, true, 5}}},
      {"converged widens the tolerance", {{131, 128, 5, false, 20}}},
      {"bright then dark by more: back to the index before",
       {{168, 128, 5, true, 5}, {188, 128, 6, true, 5}, {40, 128, 5, true, 5}}},
      {"bright then dark by less: stay", {{168, 128, 5, true, 5}, {108, 128, 5, true, 5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CamExposureState s{};
    const CamExposureTable& table = CamSelectExposureTable(0, 1);
    // The longest table runs to index 14, so 15 entries are copied whichever table is used; the
    // index limits below keep the loop within the 10 entries of this one.
    for (int i = 0; i < 15; ++i) s.ExposureTable[i] = table.E[i];
    s.IndexMin = 1;
    s.IndexMax = table.MaxIndex;
    s.Index = 5;
    s.IndexTolerance = 5;
    for (const Step& step : c.steps) {
      EXPECT_EQ(CamIndexAdjust(&s, step.l, step.t), step.write);
      EXPECT_EQ(s.Index, step.index);
      EXPECT_EQ(s.IndexTolerance, step.tolerance);
      // The state starts zeroed, so the converged case also shows that the exposure value is taken
      // from the table when the call returns false.
      EXPECT_EQ(s.ExposureValue, table.E[step.index]);
    }
  }
}

// The index stands at each end in turn while the luminance pushes outwards: 250 against a target
// of 100 at index 10, then 0 against 150 at index 1. Without the clamp the index would become 11
// or 0, outside the limits.
TEST(IndexLoop, ClampsToTheTableLimits) {
  CamExposureState s{};
  s.IndexMin = 1;
  s.IndexMax = 10;
  s.Index = 10;
  s.IndexTolerance = 5;
  s.P1 = 100;
  CamIndexAdjust(&s, 250, 100);
  EXPECT_EQ(s.Index, 10);
  s.Index = 1;
  s.P1 = 0;
  s.P2 = 100;
  CamIndexAdjust(&s, 0, 150);
  EXPECT_EQ(s.Index, 1);
}

// ---- White balance ----

void ColourMeans(ChipBus& bus, int8_t a[4], int8_t b[4]) {
  for (int w = 0; w < 4; ++w) {
    // The two means of a window lie side by side, a in the even byte and b in the odd one. They
    // are signed and stored in two's complement, so -3 goes in as 0xFD.
    bus.colourStats[2 * w] = uint8_t(a[w]);
    bus.colourStats[2 * w + 1] = uint8_t(b[w]);
  }
}

TEST_F(AeTest, WhiteBalanceFirstStepSetsUpAndReadsTheGains) {
  // Set directly in the scripted registers, so it leaves no entry in the log. 0x52 differs from
  // the initial GainB of 76, which proves that the step takes the gain from the camera.
  bus.regs.Write(1, 0x51, 0x5D);
  bus.regs.Write(1, 0x53, 0x52);
  CamRunAutoWhiteBalance(device());
  // The windows go to four corners, 0x32 or 0xCE one way and 0x23 or 0x8D the other, through the
  // same registers that the exposure sweep uses. This first step reads no colour statistics and
  // changes no gain.
  const std::vector<Request> expected = {
      Out(1, 0x17, 0x32), Out(1, 0x18, 0x23), Out(1, 0x19, 0xCE), Out(1, 0x1A, 0x23),
      Out(1, 0x1B, 0x32), Out(1, 0x1C, 0x8D), Out(1, 0x1D, 0xCE), Out(1, 0x1E, 0x8D),
      Out(1, 0x15, 200),  Out(1, 0x16, 50),   In(1, 0x51, 1),     In(1, 0x53, 1),
      Out(1, 0x11, 0),    Out(1, 0x12, 0),    Out(1, 0x13, 0),
  };
  EXPECT_EQ(bus.Log(), expected);
  EXPECT_EQ(State().GainA, 0x5D);
  EXPECT_EQ(State().GainB, 0x52);
  EXPECT_EQ(State().AwbStarted, 1u);
}

TEST_F(AeTest, WhiteBalanceStepsMoveTheGainsOutsideTheDeadBand) {
  State().AwbStarted = 1;
  struct Case {
    int8_t a[4], b[4];
    int32_t gainA, gainB;  // from 100 and 100
  } cases[] = {
      {{3, 3, 3, 3}, {2, 2, 2, 2}, 99, 100},           // Amean 3: -1; Bmean 2: none
      {{-2, -2, -2, -2}, {-3, -3, -3, -3}, 100, 101},  // -2: none; -3: +1
      {{3, 3, 3, 2}, {-3, -3, -3, -2}, 100, 100},      // 11/4 and -11/4 truncate to 2 and -2
      {{5, 5, 5, 5}, {-5, -5, -5, -5}, 96, 104},
      {{9, 9, 9, 9}, {-9, -9, -9, -9}, 92, 108},
      {{-128, -128, -128, -128}, {127, 127, 127, 127}, 108, 92},
  };
  // Each gain moves against its own mean: by 1 just outside the dead band, by 4 at a mean of 5 and
  // by 8 at 9 or beyond. The division has to truncate toward zero: a right shift would turn -11 /
  // 4 into -3 and move the second gain to 101.
  for (const Case& c : cases) {
    State().GainA = 100;
    State().GainB = 100;
    int8_t a[4], b[4];
    for (int i = 0; i < 4; ++i) a[i] = c.a[i], b[i] = c.b[i];
    ColourMeans(bus, a, b);
    bus.ClearLog();
    CamRunAutoWhiteBalance(device());
    EXPECT_EQ(State().GainA, c.gainA);
    EXPECT_EQ(State().GainB, c.gainB);
    // Both gains are written on every step, changed or not.
    EXPECT_EQ(bus.Log(), (std::vector<Request>{In(1, 0x7E, 8), Out(1, 0x51, uint16_t(c.gainA)),
                                               Out(1, 0x53, uint16_t(c.gainB))}));
  }
}

TEST_F(AeTest, WhiteBalanceGainsStayWithin16And255) {
  State().AwbStarted = 1;
  State().GainA = 16;
  State().GainB = 250;
  int8_t a[4] = {9, 9, 9, 9}, b[4] = {-9, -9, -9, -9};
  ColourMeans(bus, a, b);
  // A mean of 9 asks for 16 - 8 = 8 and a mean of -9 for 250 + 8 = 258; both results are held at
  // the nearer limit.
  CamRunAutoWhiteBalance(device());
  EXPECT_EQ(State().GainA, 16);
  EXPECT_EQ(State().GainB, 255);
}

// An exposure thread, a white-balance thread and a property thread (Brightness and manual
// presets) on one device: no two steps overlap, so each white-balance step and each preset
// reaches the camera as one run of requests (the thread sanitizer checks the shared state); the
// threads did run at once.
TEST_F(AeTest, StepsOfOneDeviceNeverOverlap) {
  bus.regs.SetBusyReads(2);
  CamDriver.AETYPE = 1;
  // Skips the set-up step, so each white-balance round starts with the 0x7E read that the check
  // below looks for.
  State().AwbStarted = 1;
  constexpr int kRounds = 60;
  std::barrier start(3);
  std::atomic<int> exposureSteps{0}, whiteBalanceSteps{0};
  // A black picture keeps the error at -128, so the exposure thread never settles and goes on
  // writing throughout. The statistics are set before the threads start, so that the test itself
  // adds no race.
  Luminance(0);
  std::thread exposure([&] {
    start.arrive_and_wait();
    for (int i = 0; i < kRounds; ++i) {
      CamRunAutoExposure(device());
      ++exposureSteps;
    }
  });
  std::thread whiteBalance([&] {
    start.arrive_and_wait();
    for (int i = 0; i < kRounds; ++i) {
      CamRunAutoWhiteBalance(device());
      ++whiteBalanceSteps;
    }
  });
  std::thread properties([&] {
    start.arrive_and_wait();
    for (int i = 0; i < kRounds; ++i) {
      // Odd rounds add exposure steps from a second thread and even rounds choose presets. The
      // remainder keeps the preset number between 0 and 48.
      if (i % 2)
        CamRunAutoExposureForBrightness(device());
      else
        CamSelectWhiteBalancePreset(device(), uint32_t(i % 49));
    }
  });
  exposure.join();
  whiteBalance.join();
  properties.join();
  EXPECT_EQ(exposureSteps.load(), kRounds);
  EXPECT_EQ(whiteBalanceSteps.load(), kRounds);
  EXPECT_EQ(bus.regs.SerialCollisions(), 0u);
  const std::vector<Request> log = bus.Log();
  // An index past the end of the log counts as no match, so a run cut short at the end is reported
  // as broken and is not read out of bounds.
  auto writes = [&](size_t i, uint16_t index) {
    return i < log.size() && !log[i].in && log[i].request == 1 && log[i].index == index;
  };
  int broken = 0;
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i].in && log[i].index == 0x7E && !(writes(i + 1, 0x51) && writes(i + 2, 0x53)))
      ++broken;
    // Register 0x52 marks a preset, because the automatic step writes only 0x51 and 0x53. It is
    // the second write of the preset's run, so the check looks one entry back and four ahead.
    if (writes(i, 0x52) && !(i > 0 && writes(i - 1, 0x51) && writes(i + 1, 0x53) &&
                             writes(i + 2, 0x11) && writes(i + 3, 0x12) && writes(i + 4, 0x13)))
      ++broken;
  }
  EXPECT_EQ(broken, 0);
  // The threads ran at once: colour statistics reads fell between exposure reads.
  int switches = 0;
  // Zero means that no statistics read has been seen yet, so the first one does not count as a
  // switch.
  uint16_t last = 0;
  for (const Request& r : log) {
    if (!r.in || r.request != 1 || (r.index != 0x7F && r.index != 0x7E)) continue;
    if (last && r.index != last) ++switches;
    last = r.index;
  }
  EXPECT_GT(switches, 0);
}

}  // namespace
}  // namespace qx::chip::test
