// The register programs and tables that set the camera's picture: the per-format compression
// settings, the colour matrix with its presets and its hue and saturation rotation, the manual
// white-balance presets and the sensor offset scan. Every write goes through the shadow table;
// a failed write does not stop a program. PASSIVE_LEVEL.
#pragma once

#include <array>
#include <cstdint>

struct CamDeviceData;

// ---- Compression settings ----

// Values of group 2 registers 1, 6 and 7 for one output format (biCompression or FourCC).
// Registers 6 and 7 hold the QuantWord's bits 0-9 and 10-21: the compressed flag, the offset
// codes and the step codes the camera quantises with.
struct CamCompressionSetting {
  uint32_t Format;
  uint16_t Register1, Register6, Register7;
};
constexpr uint32_t CAM_COMPRESSION_SETTING_COUNT = 9;
// "QXV0" to "QXV7", then the row of every other format ("I420", "IYUV" and the RGB formats).
extern const std::array<CamCompressionSetting, CAM_COMPRESSION_SETTING_COUNT>
    CAM_COMPRESSION_SETTINGS;
const CamCompressionSetting& CamCompressionSettingsFor(uint32_t outputCompression);
// What the decode width adds to register 7: 0x2000 for 160, 0x1000 for 320, none for 640.
uint16_t CamDecodeWidthBits(uint32_t decodeWidth);

// ---- Colour matrix ----
//
// Group 1 registers 0x08-0x10: a 3 x 3 matrix in units of 1/64 (8-bit two's complement), the
// luma row, then two chroma rows.

// The nine coefficients of a ColorMatrix preset (1 to 4; any other value gives the last row).
const uint8_t* CamColorMatrixPreset(uint32_t colorMatrix);
// Writes the preset into the default table's colour-matrix values (group 1 0x08-0x10).
void CamApplyColorMatrixPreset(uint32_t colorMatrix);

// -cos(h) and -sin(h) in units of 1/1024 for h = 0 to 360 degrees. Hue 180 is the identity.
extern const std::array<int32_t, 361> CAM_HUE_COS;
extern const std::array<int32_t, 361> CAM_HUE_SIN;

// Computes the matrix from the default table's base coefficients, the driver-wide HueSetting h
// and SaturationSetting s (64 = unity): the luma row as it is, each chroma coefficient
// ((P x m + Q x m') x s) >> 16 with P = CAM_HUE_COS[h], Q = CAM_HUE_SIN[h]; stores it into the
// shadow and writes registers 0x08 to 0x10 in order. A hue outside 0 to 360 is taken as the
// nearer end.
void CamApplyColorMatrix(CamDeviceData* deviceData);
// The arithmetic alone: base[9] in, matrix[9] out (16-bit two's complement values).
void CamComputeColorMatrix(const uint8_t base[9], uint32_t hue, uint32_t saturation,
                           uint16_t matrix[9]);

// ---- Manual white balance ----

constexpr uint32_t CAM_WB_PRESET_COUNT = 49;
constexpr uint32_t CAM_WB_DEFAULT_PRESET = 39;
// Per setting: group 1 registers 0x51, 0x52, 0x53 (colour gains, 0x40 unity), then 0x11, 0x12,
// 0x13 (colour offsets, 8-bit two's complement).
extern const std::array<std::array<uint8_t, 6>, CAM_WB_PRESET_COUNT> CAM_WB_PRESETS;

// Writes the row of the device's white-balance setting (Exposure.WhiteBalancePreset; a setting
// above 48 is taken as 48) to 0x51, 0x52, 0x53, 0x11, 0x12, 0x13 and keeps it as the preset in
// use. Takes the device's step lock: it does not overlap a white-balance step.
void CamApplyWhiteBalancePreset(CamDeviceData* deviceData);
// Sets the device's white-balance setting to k and writes its row; a k past the table writes
// nothing and keeps the setting in use.
void CamSelectWhiteBalancePreset(CamDeviceData* deviceData, uint32_t k);

// ---- Sensor offset scan ----

// For i = 0 to 63: reads sensor registers 0x57 to 0x5A; when any of them is not 0, writes i to
// sensor register 0x30. All 64 steps always run.
void CamScanSensorOffset(CamDeviceData* deviceData);
