#include "driver/chip/programs.h"

#include <atomic>

#include "driver/chip/chip_lock.h"
#include "driver/chip/registers.h"
#include "driver/decode/frame_decode.h"
#include "driver/device/device_data.h"

namespace {
constexpr uint32_t QxvFormat(int n) {
  return CamFourCC('Q', 'X', 'V', char('0' + n));
}
}  // namespace

namespace {
constexpr auto kCompressionRows = std::to_array<CamCompressionSetting>({
    {QxvFormat(0), 0x0000, 0x000, 0x00},
    {QxvFormat(1), 0xC000, 0x001, 0x00},
    {QxvFormat(2), 0xC000, 0x093, 0x49},
    {QxvFormat(3), 0xC000, 0x093, 0x4A},
    {QxvFormat(4), 0xC000, 0x015, 0x0A},
    {QxvFormat(5), 0xC000, 0x0A5, 0x4A},
    {QxvFormat(6), 0xC000, 0x0A5, 0x52},
    {QxvFormat(7), 0xC000, 0x125, 0x92},
    // "I420", "IYUV", the RGB formats and anything else.
    {0, 0xC000, 0x015, 0x0A},
});
static_assert(kCompressionRows.size() == CAM_COMPRESSION_SETTING_COUNT);
}  // namespace

constexpr std::array<CamCompressionSetting, CAM_COMPRESSION_SETTING_COUNT>
    CAM_COMPRESSION_SETTINGS = kCompressionRows;

const CamCompressionSetting& CamCompressionSettingsFor(uint32_t outputCompression) {
  for (uint32_t i = 0; i + 1 < CAM_COMPRESSION_SETTING_COUNT; ++i)
    if (CAM_COMPRESSION_SETTINGS[i].Format == outputCompression) return CAM_COMPRESSION_SETTINGS[i];
  return CAM_COMPRESSION_SETTINGS[CAM_COMPRESSION_SETTING_COUNT - 1];
}

uint16_t CamDecodeWidthBits(uint32_t decodeWidth) {
  if (decodeWidth == 160) return 0x2000;
  if (decodeWidth == 320) return 0x1000;
  return 0;
}

// ---- Colour matrix ----

constexpr std::array<int32_t, 361> CAM_HUE_COS = {
    -1024, -1024, -1023, -1023, -1022, -1020, -1018, -1016, -1014, -1011, -1008, -1005, -1002,
    -998,  -994,  -989,  -984,  -979,  -974,  -968,  -962,  -956,  -949,  -943,  -935,  -928,
    -920,  -912,  -904,  -896,  -887,  -878,  -868,  -859,  -849,  -839,  -828,  -818,  -807,
    -796,  -784,  -773,  -761,  -749,  -737,  -724,  -711,  -698,  -685,  -672,  -658,  -644,
    -630,  -616,  -602,  -587,  -573,  -558,  -543,  -527,  -512,  -496,  -481,  -465,  -449,
    -433,  -416,  -400,  -384,  -367,  -350,  -333,  -316,  -299,  -282,  -265,  -248,  -230,
    -213,  -195,  -178,  -160,  -143,  -125,  -107,  -89,   -71,   -54,   -36,   -18,   0,
    18,    36,    54,    71,    89,    107,   125,   143,   160,   178,   195,   213,   230,
    248,   265,   282,   299,   316,   333,   350,   367,   384,   400,   416,   433,   449,
    465,   481,   496,   512,   527,   543,   558,   573,   587,   602,   616,   630,   644,
    658,   672,   685,   698,   711,   724,   737,   749,   761,   773,   784,   796,   807,
    818,   828,   839,   849,   859,   868,   878,   887,   896,   904,   912,   920,   928,
    935,   943,   949,   956,   962,   968,   974,   979,   984,   989,   994,   998,   1002,
    1005,  1008,  1011,  1014,  1016,  1018,  1020,  1022,  1023,  1023,  1024,  1024,  1024,
    1023,  1023,  1022,  1020,  1018,  1016,  1014,  1011,  1008,  1005,  1002,  998,   994,
    989,   984,   979,   974,   968,   962,   956,   949,   943,   935,   928,   920,   912,
    904,   896,   887,   878,   868,   859,   849,   839,   828,   818,   807,   796,   784,
    773,   761,   749,   737,   724,   711,   698,   685,   672,   658,   644,   630,   616,
    602,   587,   573,   558,   543,   527,   512,   496,   481,   465,   449,   433,   416,
    400,   384,   367,   350,   333,   316,   299,   282,   265,   248,   230,   213,   195,
    178,   160,   143,   125,   107,   89,    71,    54,    36,    18,    0,     -18,   -36,
    -54,   -71,   -89,   -107,  -125,  -143,  -160,  -178,  -195,  -213,  -230,  -248,  -265,
    -282,  -299,  -316,  -333,  -350,  -367,  -384,  -400,  -416,  -433,  -449,  -465,  -481,
    -496,  -512,  -527,  -543,  -558,  -573,  -587,  -602,  -616,  -630,  -644,  -658,  -672,
    -685,  -698,  -711,  -724,  -737,  -749,  -761,  -773,  -784,  -796,  -807,  -818,  -828,
    -839,  -849,  -859,  -868,  -878,  -887,  -896,  -904,  -912,  -920,  -928,  -935,  -943,
    -949,  -956,  -962,  -968,  -974,  -979,  -984,  -989,  -994,  -998,  -1002, -1005, -1008,
    -1011, -1014, -1016, -1018, -1020, -1022, -1023, -1023, -1024, -1024,
};

namespace {
// -sin h = -cos(h - 90) = -cos(h + 270): the sine table is the cosine table turned by 270.
constexpr std::array<int32_t, 361> BuildHueSin() {
  std::array<int32_t, 361> t{};
  for (int h = 0; h <= 360; ++h) t[size_t(h)] = CAM_HUE_COS[size_t((h + 270) % 360)];
  return t;
}
}  // namespace

constexpr std::array<int32_t, 361> CAM_HUE_SIN = BuildHueSin();

static_assert(CAM_HUE_COS[0] == -1024 && CAM_HUE_COS[90] == 0 && CAM_HUE_COS[180] == 1024 &&
              CAM_HUE_COS[270] == 0 && CAM_HUE_COS[360] == -1024);
static_assert(CAM_HUE_SIN[0] == 0 && CAM_HUE_SIN[90] == -1024 && CAM_HUE_SIN[180] == 0 &&
              CAM_HUE_SIN[270] == 1024 && CAM_HUE_SIN[360] == 0);

namespace {

constexpr uint8_t kColorMatrixPresets[5][9] = {
    {0x12, 0x2D, 0x01, 0x2E, 0xD9, 0xF8, 0xF0, 0xE1, 0x2E},
    {0x12, 0x2F, 0xFF, 0x33, 0xD5, 0xF8, 0xEF, 0xDE, 0x33},
    {0x11, 0x32, 0xFD, 0x38, 0xD1, 0xF7, 0xED, 0xD8, 0x38},
    {0x11, 0x34, 0xFB, 0x3D, 0xCD, 0xF6, 0xEB, 0xD8, 0x3D},
    {0x0F, 0x2D, 0x05, 0x23, 0xE0, 0xFD, 0xF4, 0xE4, 0x28},  // any other ColorMatrix
};

constexpr int kMatrixFirst = CamReg(CAM_GROUP_IMAGE, 0x08);

int32_t Signed8(uint8_t v) {
  return int32_t(int8_t(v));
}

// ((p x a + q x b) x s) >> 16 with 32-bit products, wrapping as they would.
uint16_t Rotate(int32_t p, int32_t a, int32_t q, int32_t b, uint32_t s) {
  const uint32_t sum = uint32_t(p) * uint32_t(a) + uint32_t(q) * uint32_t(b);
  const int32_t product = int32_t(sum * s);
  return uint16_t(product >> 16);
}

}  // namespace

const uint8_t* CamColorMatrixPreset(uint32_t colorMatrix) {
  return kColorMatrixPresets[colorMatrix >= 1 && colorMatrix <= 4 ? colorMatrix - 1 : 4];
}

void CamApplyColorMatrixPreset(uint32_t colorMatrix) {
  const uint8_t* m = CamColorMatrixPreset(colorMatrix);
  for (int i = 0; i < 9; ++i) CamSetDefaultValue(kMatrixFirst + i, m[i]);
}

void CamComputeColorMatrix(const uint8_t base[9], uint32_t hue, uint32_t saturation,
                           uint16_t matrix[9]) {
  const uint32_t h = hue > 360 ? 360 : hue;
  const int32_t p = CAM_HUE_COS[h], q = CAM_HUE_SIN[h];
  int32_t m[9];
  for (int i = 0; i < 9; ++i) m[i] = Signed8(base[i]);
  for (int i = 0; i < 3; ++i) matrix[i] = uint16_t(m[i]);
  for (int i = 0; i < 3; ++i) {
    matrix[3 + i] = Rotate(p, m[3 + i], q, m[6 + i], saturation);
    matrix[6 + i] = Rotate(p, m[6 + i], -q, m[3 + i], saturation);
  }
}

void CamApplyColorMatrix(CamDeviceData* d) {
  uint8_t base[9];
  for (int i = 0; i < 9; ++i) base[i] = uint8_t(CamDefaultValue(kMatrixFirst + i));
  uint16_t matrix[9];
  // The settings may change under a property request of another device: each is read whole.
  const uint32_t hue =
      std::atomic_ref<uint32_t>(CamDriver.HueSetting).load(std::memory_order_relaxed);
  const uint32_t saturation =
      std::atomic_ref<uint32_t>(CamDriver.SaturationSetting).load(std::memory_order_relaxed);
  CamComputeColorMatrix(base, hue, saturation, matrix);
  for (int i = 0; i < 9; ++i) CamSetRegister(d, &d->ShadowRegisters[kMatrixFirst + i], matrix[i]);
}

// ---- Manual white balance ----

namespace {
constexpr auto kWbRows = std::to_array<std::array<uint8_t, 6>>({
    {0x35, 0x40, 0x87, 0xCA, 0x02, 0x31}, {0x36, 0x40, 0x85, 0xCC, 0x02, 0x31},
    {0x36, 0x40, 0x83, 0xCF, 0x02, 0x31}, {0x37, 0x40, 0x81, 0xD1, 0x02, 0x30},
    {0x37, 0x40, 0x7F, 0xD3, 0x02, 0x30}, {0x38, 0x40, 0x7D, 0xD5, 0x02, 0x30},
    {0x38, 0x40, 0x7B, 0xD8, 0x02, 0x30}, {0x39, 0x40, 0x79, 0xDA, 0x02, 0x2F},
    {0x3A, 0x40, 0x77, 0xDC, 0x02, 0x2F}, {0x3A, 0x40, 0x75, 0xDE, 0x02, 0x2F},
    {0x3B, 0x40, 0x73, 0xE1, 0x02, 0x2F}, {0x3B, 0x40, 0x71, 0xE3, 0x02, 0x2E},
    {0x3C, 0x40, 0x6F, 0xE5, 0x02, 0x2E}, {0x3C, 0x40, 0x6D, 0xE7, 0x02, 0x2E},
    {0x3D, 0x40, 0x6B, 0xEA, 0x02, 0x2E}, {0x3D, 0x40, 0x69, 0xEC, 0x02, 0x2D},
    {0x3E, 0x40, 0x67, 0xEE, 0x02, 0x2D}, {0x40, 0x40, 0x67, 0xF1, 0x02, 0x2D},
    {0x41, 0x40, 0x67, 0xF4, 0x02, 0x2D}, {0x43, 0x40, 0x66, 0xF7, 0x01, 0x2C},
    {0x44, 0x40, 0x66, 0xFA, 0x01, 0x2C}, {0x46, 0x40, 0x66, 0xFD, 0x01, 0x2C},
    {0x47, 0x40, 0x66, 0x00, 0x01, 0x2C}, {0x49, 0x40, 0x65, 0x03, 0x01, 0x2C},
    {0x4B, 0x40, 0x65, 0x06, 0x01, 0x2C}, {0x4C, 0x40, 0x65, 0x09, 0x00, 0x2B},
    {0x4E, 0x40, 0x65, 0x0C, 0x00, 0x2B}, {0x4F, 0x40, 0x64, 0x0F, 0xFF, 0x2B},
    {0x51, 0x40, 0x64, 0x12, 0xFF, 0x2B}, {0x52, 0x40, 0x64, 0x15, 0xFF, 0x2B},
    {0x54, 0x40, 0x64, 0x18, 0xFF, 0x2A}, {0x55, 0x40, 0x63, 0x1B, 0xFF, 0x2A},
    {0x57, 0x40, 0x63, 0x1E, 0xFF, 0x2A}, {0x58, 0x40, 0x61, 0x1E, 0xFF, 0x27},
    {0x59, 0x40, 0x5E, 0x1F, 0xFF, 0x24}, {0x59, 0x40, 0x5C, 0x1F, 0xFF, 0x20},
    {0x5A, 0x40, 0x59, 0x20, 0xFF, 0x1D}, {0x5B, 0x40, 0x57, 0x20, 0xFF, 0x1A},
    {0x5C, 0x40, 0x54, 0x20, 0xFF, 0x17}, {0x5C, 0x40, 0x52, 0x21, 0xFF, 0x14},
    {0x5D, 0x40, 0x4F, 0x21, 0x00, 0x11}, {0x5E, 0x40, 0x4D, 0x21, 0x00, 0x0D},
    {0x5F, 0x40, 0x4A, 0x22, 0x00, 0x0A}, {0x5F, 0x40, 0x48, 0x22, 0x00, 0x07},
    {0x60, 0x40, 0x45, 0x23, 0x01, 0x04}, {0x61, 0x40, 0x43, 0x23, 0x01, 0x01},
    {0x62, 0x40, 0x40, 0x23, 0x01, 0xFD}, {0x62, 0x40, 0x3E, 0x24, 0x01, 0xFA},
    {0x63, 0x40, 0x3B, 0x24, 0x01, 0xF7},
});
static_assert(kWbRows.size() == CAM_WB_PRESET_COUNT);
}  // namespace

constexpr std::array<std::array<uint8_t, 6>, CAM_WB_PRESET_COUNT> CAM_WB_PRESETS = kWbRows;

namespace {

constexpr int kPresetRegisters[6] = {CamReg(CAM_GROUP_IMAGE, 0x51), CamReg(CAM_GROUP_IMAGE, 0x52),
                                     CamReg(CAM_GROUP_IMAGE, 0x53), CamReg(CAM_GROUP_IMAGE, 0x11),
                                     CamReg(CAM_GROUP_IMAGE, 0x12), CamReg(CAM_GROUP_IMAGE, 0x13)};

// With the step lock held.
void WritePreset(CamDeviceData* d) {
  CamExposureState& s = d->Exposure;
  if (s.WhiteBalancePreset >= CAM_WB_PRESET_COUNT) s.WhiteBalancePreset = CAM_WB_PRESET_COUNT - 1;
  const std::array<uint8_t, 6>& row = CAM_WB_PRESETS[s.WhiteBalancePreset];
  for (int i = 0; i < 6; ++i) CamSetRegister(d, &d->ShadowRegisters[kPresetRegisters[i]], row[i]);
}

}  // namespace

void CamApplyWhiteBalancePreset(CamDeviceData* d) {
  CamChipLockGuard step(&d->Exposure.StepLock);
  WritePreset(d);
}

void CamSelectWhiteBalancePreset(CamDeviceData* d, uint32_t k) {
  // A setting past the table (a stored maximum above 48 allows it) has no row: nothing is
  // written and the preset in use stays, as when the stored settings name such a preset.
  if (k >= CAM_WB_PRESET_COUNT) return;
  CamChipLockGuard step(&d->Exposure.StepLock);
  d->Exposure.WhiteBalancePreset = k;
  WritePreset(d);
}

// ---- Sensor offset scan ----

void CamScanSensorOffset(CamDeviceData* d) {
  constexpr uint8_t kReadings[4] = {0x57, 0x58, 0x59, 0x5A};
  // One value for every reading: a failed read leaves what the read before it left.
  uint8_t value = 0;
  for (uint8_t i = 0; i < 64; ++i) {
    bool any = false;
    for (uint8_t address : kReadings) {
      CamReadSensor(d, address, &value, nullptr);
      any = any || value != 0;
    }
    if (any) CamSetSensor(d, 0x30, i);
  }
}
