// The device layer's per-device record and the values it keeps once for the whole driver.
//
// CamDeviceData starts zeroed (the stream class allocates it that way). Fields keep a fixed
// order; a few working fields of this implementation follow at the end.
// FrameValid, ExpectedSequence and ButtonPressed are shared with the packet walk, which runs at
// dispatch level while a frame is being processed: access them only through the helpers below
// (single aligned atomic loads and stores, no lock).
#pragma once

#include <atomic>
#include <cstdint>

#include "driver/chip/chip_types.h"
#include "driver/decode/frame_decode.h"
#include "driver/device/dev_status.h"
#include "driver/framework/framework.h"

// "QX71" in memory order.
constexpr uint32_t CAM_DEVICE_SIGNATURE = CamFourCC('Q', 'X', '7', '1');

constexpr uint32_t CAM_PROPERTY_COUNT = 9;  // Brightness .. BacklightCompensation
// Conversion buffer of the upscaled planar outputs: 352 x 288 x 3/2.
constexpr uint32_t CAM_UPSCALE_BUFFER_BYTES = 152064;

struct CamDeviceData {
  uint32_t Signature;   // "QX71", written by DevConfigure
  void* InterfaceCopy;  // the device's copy of the interface information
  int32_t PropertyValues[CAM_PROPERTY_COUNT];
  int32_t ApplyRegistryValues;
  uint8_t FrameValid;        // 1 after a start packet, 0 after a sequence mismatch
  uint8_t ExpectedSequence;  // sequence byte of the next continuation packet
  void* ClassDeviceObject;
  // The framework's service table as the query at initialisation complete answered it (its
  // Size field says 36; the record is sizeof(CamServiceTable) on this pointer width).
  uint8_t ServiceTable[sizeof(CamServiceTable)];
  ChipRegister ShadowRegisters[CAM_SHADOW_REGISTER_COUNT];  // bridge and sensor registers
  uint32_t CompressionControl;
  uint32_t CompressionParam6;
  uint32_t CompressionParam7;
  uint32_t VideoSetting;  // the full VideoSetting value of this device (bit 0: normal orientation)
  uint32_t NotInitialize;
  uint32_t HasMmx;
  uint32_t ButtonPressed;      // snapshot button seen, event not yet raised
  uint8_t* CoefficientBuffer;  // owned; FrameDecodeState.Coefficients points into it
  uint32_t OutputWidth, OutputHeight;
  uint32_t OutputImageSize;
  uint32_t OutputYOffset, OutputUOffset, OutputVOffset;
  uint32_t UpscaleOutput;     // 1 when the output is 176 or 352 wide
  uint8_t* ConversionBuffer;  // owned work buffer for upscaling and RGB conversion
  ::FrameDecodeState FrameDecodeState;
  uint32_t GpioReadback;

  // Working fields: the sizes of the owned buffers and the code table behind CodeLookup.
  uint32_t CoefficientBufferSize;
  uint32_t ConversionBufferSize;
  CodeTableEntry* CodeTable;
  // Custom property 5's read of group 2 register 5: buffer and length stay valid until its
  // completion.
  uint16_t GpioReadBuffer;
  uint32_t GpioReadLength;

  // Exposure and white-balance state of the chip control (driver/chip/exposure.h).
  CamExposureState Exposure;
};

// The framework places the record right behind its share of the device extension, which is
// only 8-byte aligned.
static_assert(alignof(CamDeviceData) <= 8,
              "the device record must not need more than 8-byte alignment");

// Flags shared with the packet walk.
inline uint8_t CamLoadFrameValid(CamDeviceData* d) {
  return std::atomic_ref<uint8_t>(d->FrameValid).load(std::memory_order_acquire);
}
inline void CamStoreFrameValid(CamDeviceData* d, uint8_t v) {
  std::atomic_ref<uint8_t>(d->FrameValid).store(v, std::memory_order_release);
}
inline uint8_t CamLoadExpectedSequence(CamDeviceData* d) {
  return std::atomic_ref<uint8_t>(d->ExpectedSequence).load(std::memory_order_relaxed);
}
inline void CamStoreExpectedSequence(CamDeviceData* d, uint8_t v) {
  std::atomic_ref<uint8_t>(d->ExpectedSequence).store(v, std::memory_order_relaxed);
}
inline uint32_t CamLoadButtonPressed(CamDeviceData* d) {
  return std::atomic_ref<uint32_t>(d->ButtonPressed).load(std::memory_order_acquire);
}
inline void CamStoreButtonPressed(CamDeviceData* d, uint32_t v) {
  std::atomic_ref<uint32_t>(d->ButtonPressed).store(v, std::memory_order_release);
}

// One video proc amp property's limits (driver-wide; the registry may replace some defaults and
// WhiteBalance's maximum).
struct CamProcAmpLimit {
  int32_t Min;
  int32_t Max;
  int32_t Steps;
  int32_t Default;
};

// Driver-wide values of the device layer (one copy for the driver; names of the registry
// values they mirror). The settings code loads them; properties may change them between frames.
// Values the frame processing or the exposure loop read while another camera's stream starts are
// read and stored with CamLoadValue/CamStoreValue (single relaxed atomic accesses, no lock).
// Contrast's luma curve and AEMETHOD's copy for the conversions are kept by driver/decode
// (CamBuildLumaCurve, CamSetAeMethod).
struct CamDriverValues {
  uint32_t VideoSetting;             // low 4 bits; bit 0 selects the orientation
  uint32_t AEiSetting;               // frames between exposure steps; 0 turns them off
  uint32_t EXPOSURE;                 // 1: exposure held
  uint32_t AWBiSetting;              // frames between white-balance steps
  uint32_t AutoWhiteBalanceSetting;  // only 1 lets white-balance steps run
  uint32_t WHITEBALANCE;             // 1: white balance held
  // Pacing intervals (copies of AEiSetting and AWBiSetting taken when the settings load) and
  // the frame counters; the counters start at 0 when the driver loads and are never reset.
  uint32_t ExposureInterval;
  uint32_t WhiteBalanceInterval;
  uint32_t AeFrameCounter;
  uint32_t AwbFrameCounter;
  // Snapshots still to be delivered; shared with the packet walk and the properties (use the
  // helpers below).
  uint8_t SnapshotCount;

  // Control settings.
  uint32_t Setting74xx74;  // "74xx74": bridge timing values and the exposure table set
  uint32_t BandWidthSetting;
  uint32_t ColorMatrix;
  uint32_t GPIO_ON;
  uint32_t AUTOPOWER_INITIALIZE;
  uint32_t AUTOPOWER_FREEBANDWIDTH;
  uint32_t AUTOPOWER_RESTORE;
  uint32_t AUTOPOWER_PROGRAM;
  uint16_t PowerDownValue;  // GPIO_ON XOR 7
  // Exposure settings.
  uint32_t MaxShutterValue = 3846;
  uint32_t MinShutterValue = 10;
  uint32_t AETYPE;
  uint32_t AEMETHOD;
  uint32_t MaxPixelRate;  // low 4 bits; read and kept
  // Picture properties.
  CamProcAmpLimit ProcAmpLimits[CAM_PROPERTY_COUNT] = {
      {0, 255, 255, 128}, {0, 128, 128, 64}, {0, 360, 360, 180}, {0, 128, 128, 64}, {0, 4, 4, 3},
      {0, 1, 1, 0},       {0, 1, 1, 1},      {0, 48, 48, 39},    {0, 1, 1, 0}};
  uint16_t ContrastSetting;
  // Hue and saturation start at 0 like every other setting: the stored picture settings (or the
  // first set) put the property's value in, and a set of the value already held writes nothing.
  uint32_t HueSetting;
  uint32_t SaturationSetting;
  uint32_t WhiteBalanceFollowsFlags;
};
extern CamDriverValues CamDriver;

// The values a driver has when it loads, before the first load of the settings.
void CamResetDriverValues();

template <typename T>
inline T CamLoadValue(const T& v) {
  return std::atomic_ref<T>(const_cast<T&>(v)).load(std::memory_order_relaxed);
}
template <typename T, typename U>
inline void CamStoreValue(T& v, U x) {
  std::atomic_ref<T>(v).store(T(x), std::memory_order_relaxed);
}

inline uint8_t CamLoadSnapshotCount() {
  return std::atomic_ref<uint8_t>(CamDriver.SnapshotCount).load(std::memory_order_relaxed);
}
inline void CamStoreSnapshotCount(uint8_t v) {
  std::atomic_ref<uint8_t>(CamDriver.SnapshotCount).store(v, std::memory_order_relaxed);
}
