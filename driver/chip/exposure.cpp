/*
 * Moves the exposure value and the two white-balance gains towards their targets, one small step
 * per call. A step reads an eight-byte statistics block, reduces it to a brightness or colour
 * error, lets an adjust function work out the new state from CamExposureState alone, and then
 * writes the registers. The AE method and AETYPE pick one of three exposure loops: table index,
 * step table or window sweep. The loops share that state, so each step runs under StepLock; only
 * the restart flag is used outside it, through atomic operations. CamInitAeState has to run before
 * the first step, since it sets the tolerances and requests the initial restart.
 */
#include "driver/chip/exposure.h"

#include <atomic>

#include "driver/chip/chip_lock.h"
#include "driver/chip/programs.h"
#include "driver/chip/registers.h"
#include "driver/decode/frame_decode.h"
#include "driver/device/device_data.h"

// ---- Metering ----

int32_t CamMeterLuminance(uint32_t aeType, const uint8_t s[8]) {
  // The weights in each mode add up to its divisor, so the result stays within 0 to 255: five
  // equal readings of 100 give 100 in every mode. In the default mode that is (300 + 800) / 11.
  const int32_t windows = int32_t(s[0]) + s[1] + s[2] + s[3];
  const int32_t centre = s[5];
  switch (aeType) {
    case 1:
      return centre;
    case 2:
      return (4 * centre + windows) >> 3;
    case 4:
      return (12 * centre + windows) >> 4;
    case 5:
      return (windows + centre) / 5;
    default:
      return (3 * centre + 2 * windows) / 11;
  }
}

// ---- Step tables ----

namespace {

// A table as rows {first d, change}: each row runs up to the next row's first d.
struct StepRow {
  int16_t first, change;
};

// Rows must start at -256 and ascend. An entry no row covers would stay 0, which CamAeStepChange
// takes as settled.
template <size_t N>
constexpr CamAeStepTable BuildStepTable(const StepRow (&rows)[N]) {
  CamAeStepTable t{};
  for (size_t r = 0; r < N; ++r) {
    // The last row runs to 255. In kLowRows, {-95, 39} ends at -86 and so fills entries 161 to
    // 170.
    const int last = r + 1 < N ? rows[r + 1].first - 1 : 255;
    for (int d = rows[r].first; d <= last; ++d) t[size_t(d + 256)] = rows[r].change;
  }
  return t;
}

// Positive d means too bright, so its changes are negative. The zero row covers -5 to 4 and is
// what ends a correction.
constexpr StepRow kLowRows[] = {{-256, 78}, {-95, 39}, {-85, 7}, {-20, 5},  {-10, 3}, {-5, 0},
                                {5, -2},    {10, -4},  {20, -8}, {85, -35}, {95, -70}};
constexpr StepRow kHighRows[] = {{-256, 1000}, {-85, 805}, {-75, 656}, {-65, 417}, {-55, 270},
                                 {-35, 137},   {-20, 78},  {-15, 14},  {-10, 3},   {-5, 0},
                                 {5, -2},      {10, -13},  {15, -79},  {20, -128}, {35, -259},
                                 {55, -406},   {65, -636}, {75, -800}, {85, -1050}};
constexpr StepRow kMidRows[] = {{-256, 78}, {-55, 39}, {-35, 15}, {-20, 4},  {-10, 2}, {-5, 0},
                                {5, -1},    {10, -2},  {20, -13}, {35, -35}, {55, -70}};

}  // namespace

constexpr CamAeStepTable CAM_AE_STEP_LOW = BuildStepTable(kLowRows);
constexpr CamAeStepTable CAM_AE_STEP_HIGH = BuildStepTable(kHighRows);
constexpr CamAeStepTable CAM_AE_STEP_MID = BuildStepTable(kMidRows);

int32_t CamAeStep(const CamAeStepTable& table, int32_t d) {
  if (d < -256) d = -256;
  if (d > 255) d = 255;
  return table[size_t(d + 256)];
}

void CamBuildAeStepTables() {}

// Entries fall as the index rises, so index + 1 darkens the picture. The first number is the
// highest valid index; entries past it are zero.
const CamExposureTable CAM_EXPOSURE_TABLES[5] = {
    // "74xx74" 1 or 2, AEMETHOD not 0.
    {10, {0, 999424, 897024, 798720, 696320, 598016, 495616, 397312, 290816, 192512, 98304}},
    // "74xx74" 1, 2 or 3, AEMETHOD 0.
    {10, {0, 1177600, 1059946, 942080, 824321, 706843, 588800, 471040, 353315, 235520, 112640}},
    // "74xx74" 3, AEMETHOD not 0.
    {14,
     {0, 1400064, 1299968, 1199872, 1099776, 999424, 897024, 798720, 696320, 598016, 495616, 397312,
      290816, 192512, 98304}},
    // Any other "74xx74", AEMETHOD not 0.
    {10, {0, 1024000, 921830, 819200, 716798, 614400, 512000, 409600, 299008, 200704, 98304}},
    // Any other "74xx74", AEMETHOD 0.
    {10, {0, 1196032, 1077248, 946176, 819200, 696320, 573440, 450560, 327680, 237568, 118784}},
};

// AEMETHOD 0 is decided first: setting 3 gives table 1 with method 0 but table 2 with any other
// method.
const CamExposureTable& CamSelectExposureTable(uint32_t setting74xx74, uint32_t aeMethod) {
  if (aeMethod == 0) return CAM_EXPOSURE_TABLES[setting74xx74 >= 1 && setting74xx74 <= 3 ? 1 : 4];
  if (setting74xx74 == 1 || setting74xx74 == 2) return CAM_EXPOSURE_TABLES[0];
  if (setting74xx74 == 3) return CAM_EXPOSURE_TABLES[2];
  return CAM_EXPOSURE_TABLES[3];
}

// ---- Step functions ----

namespace {

int32_t Abs(int32_t v) {
  return v < 0 ? -v : v;
}

// A range of 0 means leave the registers alone. Between 770 and 854 nothing is chosen, so an E
// that hovers around one threshold does not flip the range back and forth.
CamAeWrites RangeWrites(int32_t e, int32_t d) {
  CamAeWrites w{d >= 5 || d <= -5, 0, 0};
  if (e >= 855) {
    w.Range3F = 2;
    w.Range56 = 3;
  } else if (e <= 769) {
    w.Range3F = 3;
    w.Range56 = 1;
  }
  return w;
}

}  // namespace

// Picks the change of E for an error d, by the current size of E. A zero change reports settled,
// with the wider tolerance that d must then reach before correction resumes.
CamAeChange CamAeStepChange(int32_t e, int32_t d, bool longExposure, bool sweep) {
  if (e < 15) {
    if (d > 10) return {-3, false, 0};
    if (d < -10) return {4, false, 0};
    if (d > 5) return {-1, false, 0};
    if (d < -5) return {2, false, 0};
    return {0, true, 10};
  }
  const CamAeStepTable* table = &CAM_AE_STEP_MID;
  int32_t tolerance = 10;
  // E is 15 or more here, so the low table serves 15 to 119. With longExposure set, the middle
  // table also serves values above 962.
  if (e < 120) {
    table = &CAM_AE_STEP_LOW;
  } else if (!longExposure && e > 962) {
    table = &CAM_AE_STEP_HIGH;
    tolerance = 20;
  }
  // The sweep's bounds on the positive side of d are one higher than the tables'.
  const int32_t delta = CamAeStep(*table, sweep && d > 0 ? d - 1 : d);
  if (delta == 0) return {0, true, tolerance};
  return {delta, false, 0};
}

CamAeWrites CamStepTableAdjust(CamExposureState* s, int32_t d, int32_t lower) {
  // Hysteresis: settling widens the tolerance to 10 or 20, and leaving it narrows it to 5. Settled
  // at 10, d = 7 changes nothing, while d = 12 clears the settled state and steps in this same
  // call.
  if (d >= s->AeTolerance || -d >= s->AeTolerance) {
    s->AeSettled = 0;
    s->AeTolerance = 5;
  }
  if (s->AeSettled) return {};
  const CamAeChange c = CamAeStepChange(s->ExposureValue, d, s->LongExposure != 0, false);
  if (c.Settles) {
    s->AeSettled = 1;
    s->AeTolerance = c.Tolerance;
  }
  int32_t e = s->ExposureValue + c.Delta;
  // The lower bound is applied last, so it wins if it exceeds the limit.
  if (e > s->ExposureLimit) e = s->ExposureLimit;
  if (e < lower) e = lower;
  s->ExposureValue = e;
  return RangeWrites(e, d);
}

// Works on the mean of all twelve windows, so a full sweep must have been stored first. Unlike
// CamStepTableAdjust, it still clamps E and returns writes while settled, and its lower bound is
// fixed at 10.
CamAeWrites CamWindowSweepAdjust(CamExposureState* s, int32_t target) {
  int32_t sum = 0;
  for (int32_t a : s->SweepAverages) sum += a;
  const int32_t d = sum / 12 - target;
  if (d >= s->SweepTolerance || -d >= s->SweepTolerance) {
    s->AeSettled = 0;
    s->SweepTolerance = 5;
  }
  int32_t e = s->ExposureValue;
  if (!s->AeSettled) {
    const CamAeChange c = CamAeStepChange(e, d, s->LongExposure != 0, true);
    if (c.Settles) {
      s->AeSettled = 1;
      s->SweepTolerance = c.Tolerance;
    }
    e += c.Delta;
  }
  if (e > s->ExposureLimit) e = s->ExposureLimit;
  if (e < 10) e = 10;
  s->ExposureValue = e;
  return RangeWrites(e, d);
}

// Moves at most one entry for a persistent error, and goes back to the previous index when the
// error changes sign and has not shrunk. Returns whether the exposure should be written, which
// depends on the error being 10 or more and not on the index having moved.
bool CamIndexAdjust(CamExposureState* s, int32_t l, int32_t t) {
  const int32_t d1 = l - t, d2 = t - l;
  const int32_t index = s->Index;
  int32_t proposal = index;
  if (d1 > s->IndexTolerance) {
    proposal = index + 1;
  } else if (d2 > s->IndexTolerance) {
    proposal = index - 1;
  } else {
    s->IndexTolerance = 20;  // converged
  }
  const int32_t tol = s->IndexTolerance;
  const bool extreme = l < 80 || l > 200;
  int32_t next = index;
  if (s->P1 > tol && d2 > tol) {
    // Too bright last time, too dark now: stay unless the swing back is the larger one.
    next = s->P1 - d2 > 0 ? index : s->PreviousIndex;
  } else if (s->P2 > tol && d1 > tol) {
    next = s->P2 - d1 > 0 ? index : s->PreviousIndex;
  } else if (s->P1 > 10 && d1 > 30 && (Abs(s->P1 - d1) > 10 || extreme)) {
    next = proposal;
  } else if (s->P2 > 10 && d2 > 30 && (Abs(s->P2 - d2) > 10 || extreme)) {
    next = proposal;
  }
  // Also handles a change of table: index 13 from the 14-entry table becomes 10 when a 10-entry
  // table is in use.
  if (next >= s->IndexMax) next = s->IndexMax;
  if (next <= s->IndexMin) next = s->IndexMin;
  s->PreviousIndex = index;
  s->Index = next;
  s->P1 = d1;
  s->P2 = d2;
  s->ExposureValue = s->ExposureTable[next];
  return d1 >= 10 || d2 >= 10;
}

// Each gain moves against the sign of its mean, by 1, 4 or 8; means from -2 to 2 change nothing. A
// mean of 5 takes a gain of 93 to 89.
void CamWhiteBalanceAdjust(CamExposureState* s, int32_t aMean, int32_t bMean) {
  auto step = [](int32_t mean) {
    if (mean > 8) return -8;
    if (mean > 4) return -4;
    if (mean > 2) return -1;
    if (mean < -8) return 8;
    if (mean < -4) return 4;
    if (mean < -2) return 1;
    return 0;
  };
  auto clamp = [](int32_t g) { return g < 16 ? 16 : g > 255 ? 255 : g; };
  s->GainA = clamp(s->GainA + step(aMean));
  s->GainB = clamp(s->GainB + step(bMean));
}

// ---- Device operations ----

namespace {

// Gives an untorn value of a setting but no ordering with other fields.
template <typename T>
T Setting(T& value) {
  return std::atomic_ref<T>(value).load(std::memory_order_relaxed);
}

std::atomic_ref<uint32_t> RestartFlag(CamDeviceData* d) {
  return std::atomic_ref<uint32_t>(d->Exposure.AeRestart);
}

int32_t Target(CamDeviceData* d) {
  return Setting(d->PropertyValues[0]);
}

// Any reported length other than 8 counts as failure, so a partly filled block is never metered.
bool ReadStats(CamDeviceData* d, uint16_t index, uint8_t block[8]) {
  uint32_t length = 8;
  return CamReadRegister(d, CAM_GROUP_IMAGE, index, block, &length) && length == 8;
}

void SetImage(CamDeviceData* d, uint32_t index, uint16_t value) {
  CamSetRegister(d, CamShadowRegister(d, CAM_GROUP_IMAGE, index), value);
}

// Index-table values need the third byte: 999424 is 0x0F4000, written as 0x0F, 0x40, 0x00.
void WriteExposure(CamDeviceData* d, int32_t e, bool withHigh) {
  if (withHigh) CamSetSensor(d, 0x25, uint8_t(e >> 16));
  CamSetSensor(d, 0x26, uint8_t(e >> 8));
  CamSetSensor(d, 0x27, uint8_t(e));
}

void ApplyWrites(CamDeviceData* d, const CamAeWrites& w) {
  if (w.Exposure) WriteExposure(d, d->Exposure.ExposureValue, false);
  if (w.Range3F) {
    SetImage(d, 0x3F, w.Range3F);
    SetImage(d, 0x56, w.Range56);
  }
}

void StepTableLoop(CamDeviceData* d) {
  CamExposureState& s = d->Exposure;
  // The exchange tests and clears in one operation, so a request arriving afterwards is kept for
  // the next step.
  if (RestartFlag(d).exchange(0)) s.AeTolerance = 5;
  uint8_t stats[8];
  if (!ReadStats(d, CAM_STATS_EXPOSURE, stats)) return;
  const int32_t l = CamMeterLuminance(Setting(CamDriver.AETYPE), stats);
  const int32_t lower = int32_t(Setting(CamDriver.MinShutterValue));
  ApplyWrites(d, CamStepTableAdjust(&s, l - Target(d), lower));
}

// Window set k: four (horizontal, vertical) pairs in group 1 registers 0x17 to 0x1E.
void ProgramWindows(CamDeviceData* d, uint32_t set) {
  // Set must be 0 to 2. The three sets share their columns and differ in row, giving the sweep's
  // twelve windows.
  constexpr uint16_t kHorizontal[4] = {0x20, 0x60, 0xA0, 0xE0};
  constexpr uint16_t kVertical[3] = {0x18, 0x58, 0x98};
  for (uint32_t w = 0; w < 4; ++w) {
    SetImage(d, 0x17 + 2 * w, kHorizontal[w]);
    SetImage(d, 0x18 + 2 * w, kVertical[set]);
  }
}

// State k means window set k - 1 is programmed and its averages are due. Each call reads one set
// and programs the next, so the first adjustment comes on the fourth call and later ones on every
// third.
void WindowSweepLoop(CamDeviceData* d) {
  CamExposureState& s = d->Exposure;
  RestartFlag(d).store(0);
  const uint32_t state = s.SweepState >= 1 && s.SweepState <= 3 ? s.SweepState : 0;
  if (state == 0) {
    ProgramWindows(d, 0);
    s.SweepState = 1;
    return;
  }
  uint8_t stats[8];
  if (!ReadStats(d, CAM_STATS_EXPOSURE, stats)) return;  // this state again next time
  for (uint32_t i = 0; i < 4; ++i) s.SweepAverages[4 * (state - 1) + i] = stats[i];
  if (state == 3) {
    ApplyWrites(d, CamWindowSweepAdjust(&s, Target(d)));
    ProgramWindows(d, 0);
    s.SweepState = 1;
  } else {
    ProgramWindows(d, state);
    s.SweepState = state + 1;
  }
}

void IndexLoop(CamDeviceData* d) {
  CamExposureState& s = d->Exposure;
  const CamExposureTable& table =
      CamSelectExposureTable(Setting(CamDriver.Setting74xx74), CamGetAeMethod());
  // Reloaded on each step, so a changed setting or AE method takes effect without a restart.
  for (int i = 0; i < 15; ++i) s.ExposureTable[i] = table.E[i];
  s.IndexMin = 1;
  s.IndexMax = table.MaxIndex;
  if (RestartFlag(d).exchange(0)) {
    CamRestartSensorRegisters(d);
    s.ExposureValue = s.ExposureTable[5];
    WriteExposure(d, s.ExposureValue, true);
    s.Index = 5;
    s.PreviousIndex = 0;
    // With both past errors zero, the reading taken below is only recorded; the index can move
    // from the following step on.
    s.P1 = s.P2 = 0;
    s.IndexTolerance = 5;
  }
  uint8_t stats[8];
  if (!ReadStats(d, CAM_STATS_EXPOSURE, stats)) return;
  const int32_t l = CamMeterLuminance(Setting(CamDriver.AETYPE), stats);
  if (CamIndexAdjust(&s, l, Target(d))) WriteExposure(d, s.ExposureValue, true);
}

// The caller must hold StepLock.
void ExposureStep(CamDeviceData* d, bool aboveOne) {
  if (!aboveOne)
    IndexLoop(d);
  else if (Setting(CamDriver.AETYPE) != 0)
    StepTableLoop(d);
  else
    WindowSweepLoop(d);
}

}  // namespace

void CamInitAeState(CamDeviceData* d) {
  CamChipLockGuard step(&d->Exposure.StepLock);
  CamExposureState& s = d->Exposure;
  s.ExposureValue = 256;
  s.GainA = 93;
  s.GainB = 76;
  const int32_t preset = Setting(CamDriver.ProcAmpLimits[7].Default);
  s.WhiteBalancePreset = preset < 0                               ? 0
                         : preset >= int32_t(CAM_WB_PRESET_COUNT) ? CAM_WB_PRESET_COUNT - 1
                                                                  : preset;
  s.AeSettled = 0;
  s.AeTolerance = 5;
  s.SweepTolerance = 5;
  s.SweepState = 0;
  s.IndexTolerance = 10;
  s.P1 = s.P2 = 0;
  s.LongExposure = 0;
  s.ExposureLimit = int32_t(Setting(CamDriver.MaxShutterValue));
  s.AwbStarted = 0;
  // If the next step is the index loop, this restart sets Index and PreviousIndex, which are not
  // set here.
  RestartFlag(d).store(1);
}

// StepLock is held across the register requests, so call this at PASSIVE_LEVEL only.
void CamRunAutoExposureStep(CamDeviceData* d, bool aboveOne) {
  CamChipLockGuard step(&d->Exposure.StepLock);
  ExposureStep(d, aboveOne);
}

void CamRunAutoExposure(CamDeviceData* d) {
  CamRunAutoExposureStep(d, CamGetAeMethod() >= 2);
}

// A tolerance of 1 lets a settled step-table or index loop react to errors it would otherwise
// ignore. The lock is taken here because it is not recursive: going through CamRunAutoExposureStep
// while holding it would deadlock.
void CamRunAutoExposureForBrightness(CamDeviceData* d) {
  CamChipLockGuard step(&d->Exposure.StepLock);
  d->Exposure.AeTolerance = 1;
  d->Exposure.IndexTolerance = 1;
  ExposureStep(d, CamGetAeMethod() >= 2);
}

void CamRunAutoWhiteBalance(CamDeviceData* d) {
  CamChipLockGuard step(&d->Exposure.StepLock);
  CamExposureState& s = d->Exposure;
  // The first call only sets up the windows and fetches the current gains; corrections start with
  // the next one. A failed gain read keeps the stored value.
  if (!s.AwbStarted) {
    constexpr uint16_t kWindows[8] = {0x32, 0x23, 0xCE, 0x23, 0x32, 0x8D, 0xCE, 0x8D};
    for (uint32_t i = 0; i < 8; ++i) SetImage(d, 0x17 + i, kWindows[i]);
    SetImage(d, 0x15, 200);
    SetImage(d, 0x16, 50);
    uint8_t gain = 0;
    uint32_t length = 1;
    if (CamReadRegister(d, CAM_GROUP_IMAGE, 0x51, &gain, &length) && length == 1) s.GainA = gain;
    length = 1;
    if (CamReadRegister(d, CAM_GROUP_IMAGE, 0x53, &gain, &length) && length == 1) s.GainB = gain;
    for (uint32_t r = 0x11; r <= 0x13; ++r) SetImage(d, r, 0);
    s.AwbStarted = 1;
    return;
  }
  uint8_t stats[8];
  if (!ReadStats(d, CAM_STATS_COLOUR, stats)) return;
  int32_t a = 0, b = 0;
  for (int w = 0; w < 4; ++w) {
    a += int8_t(stats[2 * w]);
    b += int8_t(stats[2 * w + 1]);
  }
  // Division truncates towards zero: a sum of -11 gives -2 and no change, where a shift would give
  // -3 and a step.
  CamWhiteBalanceAdjust(&s, a / 4, b / 4);
  SetImage(d, 0x51, uint16_t(s.GainA));
  SetImage(d, 0x53, uint16_t(s.GainB));
}

// Takes no lock, so it neither waits for a running step nor disturbs it.
void CamRequestAeRestart(CamDeviceData* d) {
  RestartFlag(d).store(1);
}

// Turns false as soon as a step takes the request, which is before that step has finished
// restarting.
bool CamAeRestartPending(CamDeviceData* d) {
  return RestartFlag(d).load() != 0;
}

// Methods 0 and 1 keep the earlier limit. E itself is not clamped here but by a later adjustment,
// which in the step-table loop means one made while not settled.
void CamSetAeMethodInputs(CamDeviceData* d, uint32_t aeMethod, uint32_t maxShutter) {
  CamChipLockGuard step(&d->Exposure.StepLock);
  d->Exposure.LongExposure = aeMethod >= 3 ? 1 : 0;
  if (aeMethod == 2) d->Exposure.ExposureLimit = int32_t(maxShutter);
  if (aeMethod >= 3) d->Exposure.ExposureLimit = 855;
}

// Takes no StepLock itself, since IndexLoop calls it with the lock held. The defaults are copied
// first because CamWriteShadow is passed no value.
void CamRestartSensorRegisters(CamDeviceData* d) {
  constexpr int kPower = CamReg(CAM_GROUP_COMPRESSION, 5);
  constexpr int kEngine = CamReg(CAM_GROUP_COMPRESSION, 0);
  constexpr int kSerialSetting = CamReg(CAM_GROUP_SERIAL, 4);
  CamCopyDefaultToShadow(d, kPower);
  CamCopyDefaultToShadow(d, kEngine);
  CamCopyDefaultToShadow(d, kSerialSetting);
  CamWriteShadow(d, kEngine);
  CamWriteShadow(d, kSerialSetting);
  CamSetSensor(d, 0x01, 1);
}
