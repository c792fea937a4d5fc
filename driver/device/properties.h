// Device properties: the video proc amp set, the camera's custom set and the declared video
// compression set; get and set dispatch, the set handler and the stored picture settings.
#pragma once

#include "driver/device/device_data.h"

// {EFA5C881-2FC1-11D4-B766-00606733A9BE}
DEFINE_GUID(CamCustomPropertySet, 0xEFA5C881, 0x2FC1, 0x11D4, 0xB7, 0x66, 0x00, 0x60, 0x67, 0x33,
            0xA9, 0xBE);

constexpr ULONG CAM_DEVICE_PROPERTY_SETS = 3;

// The device property sets published in the stream header, in order: video proc amp, custom,
// video compression.
const KSPROPERTY_SET* CamDevicePropertySets();

// The video proc amp properties as the device numbers them: t = id + 1.
enum CamProcAmp : uint32_t {
  CAM_PROP_BRIGHTNESS = 1,
  CAM_PROP_CONTRAST = 2,
  CAM_PROP_HUE = 3,
  CAM_PROP_SATURATION = 4,
  CAM_PROP_SHARPNESS = 5,
  CAM_PROP_GAMMA = 6,
  CAM_PROP_COLORENABLE = 7,
  CAM_PROP_WHITEBALANCE = 8,
  CAM_PROP_BACKLIGHT = 9,
};

// The built-in limits of the nine properties (the driver's values when it loads).
void CamResetProcAmpLimits();

// SRB_GET_DEVICE_PROPERTY / SRB_SET_DEVICE_PROPERTY: dispatches by property set and sets the
// request's Status and ActualBytesTransferred (the caller completes it).
void CamDevicePropertyRequest(CamDeviceData* deviceData, PHW_STREAM_REQUEST_BLOCK srb, bool set);

// The set handler of property t with value v; *flags is the request's Flags on entry and the
// reply's on return (WhiteBalance only).
NTSTATUS CamProcAmpSet(CamDeviceData* deviceData, uint32_t t, int32_t v, uint32_t* flags);

// The custom gets and sets; the value word is the 32-bit word at offset 28 of the data.
uint32_t CamCustomGet(CamDeviceData* deviceData, uint32_t id);
void CamCustomSet(CamDeviceData* deviceData, uint32_t id, uint32_t word);

// Applies the stored picture settings at stream configuration. Always succeeds.
NTSTATUS CamApplyStoredPictureSettings(CamDeviceData* deviceData);
