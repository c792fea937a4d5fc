// Automatic exposure and white balance. The camera reports the luminance and the colour balance
// of a few picture windows in two statistics blocks; the driver closes the loops: every few
// frames a step reads a block, compares it with the target and moves the sensor's exposure or
// the bridge's colour gains.
//
// Three exposure loops, chosen by AEMETHOD and AETYPE: the index loop over a short table of
// exposure values (AEMETHOD 0 and 1), the step-table loop (AEMETHOD 2 and more, AETYPE not 0)
// and its window-sweep variant (AETYPE 0). The state lives in the device record
// (CamExposureState); steps of one device never overlap (each holds the device's step lock for
// its whole run, which also keeps its sensor accesses together). PASSIVE_LEVEL.
//
// Each loop is a step function on the state (the arithmetic, testable alone) and a device
// operation that reads the statistics, runs it and writes what it decided.
#pragma once

#include <array>
#include <cstdint>

#include "driver/chip/chip_types.h"

struct CamDeviceData;

// ---- Statistics and metering ----

// Exposure statistics: group 1 register 0x7F, 8 bytes (bytes 0-3 the four windows' luminance,
// byte 5 a fifth area). Colour statistics: register 0x7E, four signed (a, b) pairs.
constexpr uint16_t CAM_STATS_EXPOSURE = 0x7F;
constexpr uint16_t CAM_STATS_COLOUR = 0x7E;

// Luminance L of an exposure statistics block by AETYPE: 1 byte 5 alone; 2 (4 s5 + s0..s3) >> 3;
// 4 (12 s5 + s0..s3) >> 4; 5 (s0..s3 + s5) / 5; any other (3 s5 + 2 (s0..s3)) / 11.
int32_t CamMeterLuminance(uint32_t aeType, const uint8_t stats[8]);

// ---- Tables ----

// Change of E for an error d = L - T, d from -256 to 255 (index d + 256).
using CamAeStepTable = std::array<int16_t, 512>;
extern const CamAeStepTable CAM_AE_STEP_LOW;   // 15 <= E < 120
extern const CamAeStepTable CAM_AE_STEP_HIGH;  // E > 962 without the long-exposure flag
extern const CamAeStepTable CAM_AE_STEP_MID;   // the rest from 120 on
int32_t CamAeStep(const CamAeStepTable& table, int32_t d);  // d outside the table: its end
// The step tables are constants; kept for device initialisation, which names the step.
void CamBuildAeStepTables();

// Exposure tables of the index loop (entry 0 unused).
struct CamExposureTable {
  int32_t MaxIndex;
  int32_t E[15];
};
extern const CamExposureTable CAM_EXPOSURE_TABLES[5];
const CamExposureTable& CamSelectExposureTable(uint32_t setting74xx74, uint32_t aeMethod);

// ---- Step functions (state only, no I/O) ----

// Registers a step writes: the exposure (sensor 0x26 and 0x27, also 0x25 in the index loop) and
// the exposure range (group 1 0x3F and 0x56; 0 = not written).
struct CamAeWrites {
  bool Exposure;
  uint8_t Range3F, Range56;
};

// The change of E the step-table loop (sweep false) or the window-sweep loop (sweep true) makes
// for error d: {delta, settles, tolerance on settling}.
struct CamAeChange {
  int32_t Delta;
  bool Settles;
  int32_t Tolerance;
};
CamAeChange CamAeStepChange(int32_t e, int32_t d, bool longExposure, bool sweep);

// One step-table adjustment for error d (AeRestart already handled): tolerance, settling, new E
// clamped to ExposureLimit and then to lower.
CamAeWrites CamStepTableAdjust(CamExposureState* state, int32_t d, int32_t lower);
// The window sweep's adjustment from its twelve averages and the target.
CamAeWrites CamWindowSweepAdjust(CamExposureState* state, int32_t target);
// One index-loop step for luminance L and target T after the table was copied (and a restart
// handled); true when the exposure registers are to be written.
bool CamIndexAdjust(CamExposureState* state, int32_t luminance, int32_t target);
// One white-balance adjustment from the mean colour errors.
void CamWhiteBalanceAdjust(CamExposureState* state, int32_t aMean, int32_t bMean);

// ---- Device operations ----

// Device initialisation: E = 256, GainA = 93, GainB = 76, the white-balance preset = the
// property's default, the loops' tolerances as at the start, the exposure limit from
// MaxShutterValue; also AwbStarted = 0 and AeRestart = 1.
void CamInitAeState(CamDeviceData* deviceData);

// One exposure step in the form AEMETHOD selects (CamGetAeMethod).
void CamRunAutoExposure(CamDeviceData* deviceData);
// The same with the form given: aboveOne for AEMETHOD 2 and more (the frame processing's hook).
void CamRunAutoExposureStep(CamDeviceData* deviceData, bool aboveOne);
// A Brightness set: AeTolerance and IndexTolerance become 1, then an exposure step runs, as one
// step (no paced step slips in between).
void CamRunAutoExposureForBrightness(CamDeviceData* deviceData);
// One white-balance step.
void CamRunAutoWhiteBalance(CamDeviceData* deviceData);

// AeRestart: set by device initialisation, an AEMETHOD change and a load of the settings; the
// next exposure step clears it. Any thread, any time.
void CamRequestAeRestart(CamDeviceData* deviceData);
bool CamAeRestartPending(CamDeviceData* deviceData);
// The AE-method set-up's inputs of the loops: the long-exposure flag (AEMETHOD 3 and more) and
// the exposure limit (maxShutter for AEMETHOD 2, 855 for 3 and more, unchanged for 0 and 1).
void CamSetAeMethodInputs(CamDeviceData* deviceData, uint32_t aeMethod, uint32_t maxShutter);

// The sensor restart: the defaults of group 2 registers 5 and 0 and group 5 register 4 into the
// shadow, group 2 register 0 and group 5 register 4 written (register 5 keeps the chip's power
// setting), sensor register 0x01 set to 1. The index loop runs it on a restart.
void CamRestartSensorRegisters(CamDeviceData* deviceData);
