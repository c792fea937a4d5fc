// The driver's settings in the registry under \Registry\MACHINE\SOFTWARE\QX710B: loading them
// at stream start and bandwidth release, saving the control values and picture settings at
// stop, the register overrides, the state and event reports, and the registry requests of the
// custom property set. Every value is a REG_DWORD read by absolute path; a missing key or value
// is never an error.
#pragma once

#include "driver/device/device_data.h"

#define CAM_REGISTRY_ROOT u"\\Registry\\MACHINE\\SOFTWARE\\QX710B"
#define CAM_KEY_CONTROL CAM_REGISTRY_ROOT u"\\QX710BCONTROL"
#define CAM_KEY_MANUAL CAM_REGISTRY_ROOT u"\\OPTION\\MANUAL"
#define CAM_KEY_AESETTING CAM_REGISTRY_ROOT u"\\OPTION\\AESETTING"
#define CAM_KEY_DEFAULT CAM_REGISTRY_ROOT u"\\DEFAULT"
#define CAM_KEY_VIDEOPROCAMP CAM_REGISTRY_ROOT u"\\VIDEOPROCAMP"
#define CAM_KEY_STANDARD CAM_REGISTRY_ROOT u"\\STANDARD"
#define CAM_KEY_HWSTATE CAM_REGISTRY_ROOT u"\\HWSTATE"
#define CAM_KEY_SNAP CAM_REGISTRY_ROOT u"\\SNAP"
#define CAM_KEY_HWSNAP CAM_REGISTRY_ROOT u"\\HWSNAP"
#define CAM_KEY_BUFFER CAM_REGISTRY_ROOT u"\\BUFFER"

// Most overrides the STANDARD key is read for: a Num beyond this is bad data, not a reason to
// read the registry for ever.
constexpr uint32_t CAM_MAX_REGISTER_OVERRIDES = 1024;

// Writes one REG_DWORD; returns the write's status.
NTSTATUS CamWriteRegistryValue(const WCHAR* key, const WCHAR* name, uint32_t value);

// Loads the settings for the device (at stream configuration and bandwidth release). The
// per-format compression values follow the device's OutputCompression. Always succeeds.
NTSTATUS CamLoadSettings(CamDeviceData* deviceData);

// Saves the control values (only when the device's ApplyRegistryValues is -1 or 1; AEMETHOD in
// every case).
void CamSaveControlValues(CamDeviceData* deviceData);
// Saves the picture settings (only when the device's ApplyRegistryValues is -1 or 1): the status
// of a failed ApplyRegistryValues write, else that of the last write.
NTSTATUS CamSavePictureSettings(CamDeviceData* deviceData);

// Stores the STANDARD key's register overrides into the device's shadow table (colour-matrix
// registers into the default table too). Writes no register.
void CamApplyRegisterOverrides(CamDeviceData* deviceData);

// HwState = value under HWSTATE.
void CamSetHwState(uint32_t value);
// NotInitialize = 0 under the control key.
void CamClearNotInitialize();

// Custom property set 6: one registry value chosen by the word's high 16 bits.
NTSTATUS CamRegistryRequest(uint32_t word);
