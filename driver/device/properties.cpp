/*
 * Serves the picture properties and a driver-specific property set, from the tables that announce
 * them to the chip and driver-wide values they change. CamDevicePropertyRequest checks a request
 * and passes it to CamProcAmpSet, CamCustomGet or CamCustomSet; a picture value is read straight
 * from the device's PropertyValues. CamApplyStoredPictureSettings feeds registry values or
 * defaults through the same CamProcAmpSet. The limits in CamDriver must be filled before either
 * path runs, for example by CamResetProcAmpLimits. Property ids count from 0, but the property
 * number t counts from 1, so t is id + 1.
 */
#include "driver/device/properties.h"

#include <cstring>

#include "driver/chip/exposure.h"
#include "driver/chip/programs.h"
#include "driver/chip/registers.h"
#include "driver/device/callbacks.h"
#include "driver/device/settings.h"
#include "driver/device/snapshot.h"
#include "platform/kernel/rtl.h"

namespace {

// ---- The published tables ----

constexpr LONG kPublishedMax[CAM_PROPERTY_COUNT] = {255, 128, 360, 128, 4, 1, 1, 48, 1};
// Indexed by property id like kPublishedMax, and each default must stay within the maximum at the
// same index. Both the published tables and CamResetProcAmpLimits read it.
constexpr LONG kBuiltInDefault[CAM_PROPERTY_COUNT] = {128, 64, 180, 64, 3, 0, 1, 39, 0};
constexpr ULONG kProcAmpDataSize = sizeof(KSPROPERTY_VIDEOPROCAMP_S);  // 40

struct ProcAmpValues {
  KSPROPERTY_STEPPING_LONG range[CAM_PROPERTY_COUNT];
  LONG defaults[CAM_PROPERTY_COUNT][4];
  KSPROPERTY_MEMBERSLIST lists[CAM_PROPERTY_COUNT][2];
  KSPROPERTY_VALUES values[CAM_PROPERTY_COUNT];
  KSPROPERTY_ITEM items[8];
  KSPROPERTY_ITEM custom[9];
  KSPROPERTY_STEPPING_LONG qualityRange;
  LONG qualityDefault[4];
  KSPROPERTY_MEMBERSLIST qualityLists[2];
  KSPROPERTY_VALUES qualityValues;
  KSPROPERTY_ITEM compression[4];
  KSPROPERTY_SET sets[CAM_DEVICE_PROPERTY_SETS];

  // Links one property's description: a single stepped range, then four default values of which
  // the callers fill just the first. Only pointers are stored, so range, defaults and lists must
  // live as long as the table itself.
  static constexpr void List(KSPROPERTY_MEMBERSLIST* lists, KSPROPERTY_VALUES* values,
                             const KSPROPERTY_STEPPING_LONG* range, const LONG* defaults) {
    lists[0].MembersHeader = {KSPROPERTY_MEMBER_RANGES, sizeof(KSPROPERTY_STEPPING_LONG), 1, 0};
    lists[0].Members = range;
    lists[1].MembersHeader = {KSPROPERTY_MEMBER_VALUES, sizeof(LONG), 4,
                              KSPROPERTY_MEMBER_FLAG_DEFAULT};
    lists[1].Members = defaults;
    values->PropTypeSet = {KSPROPTYPESETID_General, 3 /* signed 32-bit */, 0};
    values->MembersListCount = 2;
    values->MembersList = lists;
  }
  static constexpr KSPROPERTY_ITEM Item(ULONG id, bool set, ULONG size,
                                        const KSPROPERTY_VALUES* v) {
    KSPROPERTY_ITEM item{};
    item.PropertyId = id;
    item.GetSupported = TRUE;
    item.MinProperty = size;
    item.MinData = size;
    item.SetSupported = set ? TRUE : FALSE;
    item.Values = v;
    return item;
  }

  // Built at compile time (the image runs no constructors), every member zeroed first.
  constexpr ProcAmpValues()
      : range{},
        defaults{},
        lists{},
        values{},
        items{},
        custom{},
        qualityRange{},
        qualityDefault{},
        qualityLists{},
        qualityValues{},
        compression{},
        sets{} {
    ULONG n = 0;
    for (ULONG id = 0; id < CAM_PROPERTY_COUNT; ++id) {
      // The published range steps by 1 from 0 to the fixed maximum. CamProcAmpSet checks against
      // the limits in CamDriver instead, which can change at run time without altering this table.
      range[id] = {1, 0, {0, kPublishedMax[id]}};
      defaults[id][0] = kBuiltInDefault[id];
      List(lists[id], &values[id], &range[id], defaults[id]);
      // Skipping id 6 leaves eight entries, so items[6] describes id 7 and items[7] id 8. The
      // count of 8 in sets[0] must match.
      if (id != 6) items[n++] = Item(id, true, kProcAmpDataSize, &values[id]);  // no ColorEnable
    }
    // Id 0 can only be read. No value lists are published for this set, so a client learns nothing
    // here about valid values.
    for (ULONG id = 0; id < 9; ++id) custom[id] = Item(id, id != 0, kProcAmpDataSize, nullptr);
    qualityRange = {1, 0, {0, 100}};
    qualityDefault[0] = 50;
    List(qualityLists, &qualityValues, &qualityRange, qualityDefault);
    compression[0] = Item(0, false, 48, nullptr);
    for (ULONG id = 1; id <= 3; ++id)
      compression[id] = Item(id, true, 32, id == 3 ? &qualityValues : nullptr);
    sets[0] = {&PROPSETID_VIDCAP_VIDEOPROCAMP, 8, items, 0, nullptr};
    sets[1] = {&CamCustomPropertySet, 9, custom, 0, nullptr};
    sets[2] = {&PROPSETID_VIDCAP_VIDEOCOMPRESSION, 4, compression, 0, nullptr};
  }
};

// The pointers inside refer to members of this same object, so it needs static storage. Hand it
// out by reference: a copy would still point into the original.
constexpr ProcAmpValues kProcAmpTables;

const ProcAmpValues& Tables() {
  return kProcAmpTables;
}

// A property's limits as they stand (another camera's settings load may be storing them).
CamProcAmpLimit Limits(uint32_t t) {
  // t must already be checked as 1 to CAM_PROPERTY_COUNT, since 0 would index before the array.
  const CamProcAmpLimit& l = CamDriver.ProcAmpLimits[t - 1];
  // The four loads are separate, so a concurrent store can yield a mix of old and new limits.
  // Callers take one copy and use it throughout, so their own checks agree with each other.
  return {CamLoadValue(l.Min), CamLoadValue(l.Max), CamLoadValue(l.Steps), CamLoadValue(l.Default)};
}

ChipRegister* Register(CamDeviceData* d, uint32_t group, uint32_t index) {
  return CamShadowRegister(d, group, index);
}

// Value, Flags and Capabilities of the 40-byte property data.
struct PropertyData {
  KSPROPERTY Property;
  LONG Value;
  ULONG Flags;
  ULONG Capabilities;
};
// KSPROPERTY takes 24 bytes, which puts Value at 24, Flags at 28 and Capabilities at 32. The
// members end at 36 and 8-byte alignment rounds the size up to 40.
static_assert(sizeof(PropertyData) == 40);

// Completion of custom set 5's read of group 2 register 5.
void NTAPI GpioReadDone(void* deviceData, void* context, int32_t status) {
  auto* d = static_cast<CamDeviceData*>(deviceData);
  const uint32_t word = d->GpioReadBuffer;
  // The word is published whatever the status, and a later read of custom property 5 returns it.
  // The snapshot signal below also needs a successful status and bit 8 set.
  std::atomic_ref<uint32_t>(d->GpioReadback).store(word, std::memory_order_relaxed);
  if (NT_SUCCESS(status) && (word & 0x100)) CamSignalHardwareSnapshot(d);
}

}  // namespace

const KSPROPERTY_SET* CamDevicePropertySets() {
  return Tables().sets;
}

// Sets Steps equal to Max, so CamApplyStoredPictureSettings gets a scale of 1 for the wide ranges:
// brightness gives (255 - 0 + 1) / 255 = 1.
void CamResetProcAmpLimits() {
  for (uint32_t id = 0; id < CAM_PROPERTY_COUNT; ++id)
    CamDriver.ProcAmpLimits[id] = {0, kPublishedMax[id], kPublishedMax[id], kBuiltInDefault[id]};
}

// Rejects an unknown t or a value outside the current limits before changing anything. After that
// the value is stored first, so it stays in PropertyValues even when the register write fails and
// the result is STATUS_NOT_SUPPORTED. The flags matter only for white balance, which also writes
// back the mode it used.
NTSTATUS CamProcAmpSet(CamDeviceData* d, uint32_t t, int32_t v, uint32_t* flags) {
  if (t < 1 || t > CAM_PROPERTY_COUNT) return STATUS_NOT_SUPPORTED;
  CamDriverValues& g = CamDriver;
  const CamProcAmpLimit l = Limits(t);
  if (v < l.Min || v > l.Max) return STATUS_NOT_SUPPORTED;
  CamStoreValue(d->PropertyValues[t - 1], v);
  bool written = true;
  switch (t) {
    case CAM_PROP_BRIGHTNESS:
      CamRunAutoExposureForBrightness(d);  // tolerances 1, then a step
      return STATUS_SUCCESS;
    case CAM_PROP_CONTRAST:
      CamStoreValue(g.ContrastSetting, uint16_t(v));
      CamBuildLumaCurve(uint16_t(v));
      return STATUS_SUCCESS;
    case CAM_PROP_HUE:
    case CAM_PROP_SATURATION: {
      uint32_t& setting = t == CAM_PROP_HUE ? g.HueSetting : g.SaturationSetting;
      // The colour matrix is applied only when the low 16 bits differ from the driver-wide
      // setting. CamApplyStoredPictureSettings relies on this to hold back the matrix until both
      // values are in place.
      if ((uint32_t(v) & 0xFFFF) != CamLoadValue(setting)) {
        CamStoreValue(setting, uint32_t(v) & 0xFFFF);
        CamApplyColorMatrix(d);
      }
      return STATUS_SUCCESS;
    }
    case CAM_PROP_SHARPNESS: {
      ChipRegister* r = Register(d, CAM_GROUP_IMAGE, 0x01);
      // Bit 5 switches sharpness on and bits 6 and 7 hold the level less one: 1 gives 0x20, 3
      // gives 0xA0 and 4 gives 0xE0. Zero clears the three bits, and the low five bits of the
      // register are kept.
      const uint16_t bits = v != 0 ? uint16_t(0x20 | (((v - 1) * 64) & 0xC0)) : 0;
      written = CamSetRegister(d, r, uint16_t((CamShadowValue(r) & 0x1F) | bits));
      break;
    }
    case CAM_PROP_GAMMA: {
      ChipRegister* r = Register(d, CAM_GROUP_IMAGE, 0x07);
      written = CamSetRegister(d, r, uint16_t((CamShadowValue(r) & 0xFE) | (v != 0 ? 1 : 0)));
      break;
    }
    case CAM_PROP_COLORENABLE:
      return STATUS_NOT_SUPPORTED;  // stored, no effect
    case CAM_PROP_WHITEBALANCE:
      // The caller's flags choose the mode only while WhiteBalanceFollowsFlags is 1, and anything
      // but exactly the auto flag means manual. Otherwise the mode already set decides, which the
      // stored-settings load uses.
      if (CamLoadValue(g.WhiteBalanceFollowsFlags) == 1)
        CamStoreValue(g.AutoWhiteBalanceSetting, *flags == KSPROPERTY_VIDEOPROCAMP_FLAGS_AUTO);
      if (CamLoadValue(g.AutoWhiteBalanceSetting) == 1) {
        CamRunAutoWhiteBalance(d);
        *flags = KSPROPERTY_VIDEOPROCAMP_FLAGS_AUTO;
      } else {
        CamSelectWhiteBalancePreset(d, uint32_t(v));
        *flags = KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL;
      }
      CamStoreValue(d->PropertyValues[t - 1], v);
      CamSavePictureSettings(d);
      return STATUS_SUCCESS;
    case CAM_PROP_BACKLIGHT: {
      ChipRegister* r = Register(d, CAM_GROUP_IMAGE, 0x03);
      written = CamSetRegister(d, r, uint16_t((CamShadowValue(r) & 0xBF) | (v != 0 ? 0x40 : 0)));
      break;
    }
  }
  return written ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
}

uint32_t CamCustomGet(CamDeviceData* d, uint32_t id) {
  CamDriverValues& g = CamDriver;
  switch (id) {
    case 0: {
      uint16_t first = 0, second = 0;
      uint32_t length = 2;
      CamReadRegister(d, CAM_GROUP_IDENT, 0x21, &first, &length);
      // The length is passed by pointer and may have been changed by the first read, so it is set
      // again.
      length = 2;
      CamReadRegister(d, CAM_GROUP_IDENT, 0x22, &second, &length);
      // The first register forms the low half and the second the high half: 1 and 2 give 131073.
      // The unsigned factor keeps a large second value from overflowing a signed int.
      return uint32_t(first) + 65536u * second;
    }
    case 1:
      return 0;
    case 2:
      return CamLoadValue(g.BandWidthSetting);
    case 3:
      return CamLoadValue(g.AEiSetting);
    case 4:
      return CamLoadValue(g.AEMETHOD);
    case 5:
      // Returns the word of the last completed read without starting one. A client sets property 5
      // first, and until GpioReadDone has run it still gets the earlier word.
      return std::atomic_ref<uint32_t>(d->GpioReadback).load(std::memory_order_relaxed);
    default:
      return 6;
  }
}

void CamCustomSet(CamDeviceData* d, uint32_t id, uint32_t word) {
  CamDriverValues& g = CamDriver;
  const uint32_t v = word & 0xFF;
  switch (id) {
    case 1:
      d->VideoSetting = v;
      // The device and the registry keep the whole byte, the driver-wide value just its low four
      // bits: 0x13 is kept as 0x13 and as 3. The decoders are then selected again, so the change
      // reaches a configured stream.
      CamStoreValue(g.VideoSetting, v & 0xF);
      CamWriteRegistryValue(CAM_KEY_CONTROL, u"VideoSetting", v);
      CamSelectDecoders(&d->FrameDecodeState, d->HasMmx, d->VideoSetting);
      break;
    case 2:
      CamStoreValue(g.BandWidthSetting, v);
      CamWriteRegistryValue(CAM_KEY_CONTROL, u"BandWidthSetting", v);
      break;
    case 3: {
      const uint32_t interval = v == 255 ? 0 : v;
      CamStoreValue(g.AEiSetting, interval);
      // CamPaceFrame counts up to this interval before a step, so 3 gives a step on every fourth
      // paced frame. An interval of 0, also reached through 255, turns the step off because
      // AEiSetting is then 0.
      CamStoreValue(g.ExposureInterval, interval);
      CamWriteRegistryValue(CAM_KEY_CONTROL, u"AEiSetting", interval);
      break;
    }
    case 4: {
      const uint32_t method = v == 255 ? 0 : v;
      CamStoreValue(g.AEMETHOD, method);
      CamSetAeMethod(method);
      CamWriteRegistryValue(CAM_KEY_AESETTING, u"AEMETHOD", method);
      // The restart and apply calls receive no method, so the new one has to be stored before
      // them.
      CamRequestAeRestart(d);
      CamApplyAeMethod(d);
      break;
    }
    case 5:
      // The read finishes after this function returns, so its buffer and length live in the device
      // data, not on the stack.
      d->GpioReadLength = 2;
      CamReadRegisterAsync(d, CAM_GROUP_COMPRESSION, 5, &d->GpioReadBuffer, &d->GpioReadLength,
                           GpioReadDone, nullptr);
      break;
    case 6:
      // Takes the full 32-bit word, not the low byte used for the other values.
      CamRegistryRequest(word);
      break;
    case 7:
      CamStoreSnapshotCount(uint8_t(v));
      break;
    case 8:
      if (v != 0) CamScanSensorOffset(d);
      break;
    default:
      break;
  }
}

void CamDevicePropertyRequest(CamDeviceData* d, PHW_STREAM_REQUEST_BLOCK srb, bool set) {
  PSTREAM_PROPERTY_DESCRIPTOR desc = srb->CommandData.PropertyInfo;
  srb->ActualBytesTransferred = 0;
  const GUID& propertySet = desc->Property->Set;
  const ULONG id = desc->Property->Id;
  const bool procAmp = propertySet == PROPSETID_VIDCAP_VIDEOPROCAMP;
  const bool custom = propertySet == CamCustomPropertySet;
  if (!procAmp && !custom) {
    srb->Status = STATUS_NOT_SUPPORTED;  // the compression set is declared, not served
    return;
  }
  // Sets and gets both use PropertyInfo as a whole PropertyData, so the one size check covers the
  // accesses below.
  if (desc->PropertyInfo == nullptr || desc->PropertyOutputSize < sizeof(PropertyData)) {
    srb->Status = STATUS_BUFFER_TOO_SMALL;
    return;
  }
  auto* data = static_cast<PropertyData*>(desc->PropertyInfo);
  CamDriverValues& g = CamDriver;
  NTSTATUS status = STATUS_SUCCESS;
  if (procAmp) {
    const uint32_t t = id + 1;
    if (id > 8) {
      status = STATUS_NOT_SUPPORTED;
    } else if (set) {
      uint32_t flags = data->Flags;
      status = CamProcAmpSet(d, t, data->Value, &flags);
      data->Flags = flags;
    } else {
      data->Value = CamLoadValue(d->PropertyValues[id]);
      if (t == CAM_PROP_WHITEBALANCE) {
        data->Flags = CamLoadValue(g.AutoWhiteBalanceSetting) == 1
                          ? KSPROPERTY_VIDEOPROCAMP_FLAGS_AUTO
                          : KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL;
        // 3 is the auto flag (1) and the manual flag (2) together; the other picture properties
        // report manual only.
        data->Capabilities = 3;
      } else {
        data->Flags = data->Capabilities = KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL;
      }
      // Reading has a side effect here: the driver-wide setting, shared by all cameras, takes this
      // device's value, and the next set in CamProcAmpSet is compared with it.
      if (t == CAM_PROP_HUE) CamStoreValue(g.HueSetting, uint32_t(data->Value));
      if (t == CAM_PROP_SATURATION) CamStoreValue(g.SaturationSetting, uint32_t(data->Value));
      srb->ActualBytesTransferred = sizeof(PropertyData);
      desc->PropertyOutputSize = sizeof(PropertyData);
    }
  } else if (id > 8) {
    status = STATUS_NOT_SUPPORTED;
  } else if (set) {
    CamCustomSet(d, id, data->Flags);  // the value word is at offset 28
  } else {
    data->Flags = CamCustomGet(d, id);
    srb->ActualBytesTransferred = sizeof(PropertyData);
  }
  srb->Status = status;
}

// Returns STATUS_SUCCESS even when the registry cannot be read or a value is refused; the defaults
// then take the place of the registry values.
NTSTATUS CamApplyStoredPictureSettings(CamDeviceData* d) {
  CamDriverValues& g = CamDriver;
  uint32_t stored[CAM_PROPERTY_COUNT];
  // Seeded with the defaults because the query leaves an entry untouched when its registry value
  // is absent. In the same way apply stays -1, which selects the defaults below.
  for (uint32_t id = 0; id < CAM_PROPERTY_COUNT; ++id)
    stored[id] = uint32_t(CamLoadValue(g.ProcAmpLimits[id].Default));
  uint32_t quality = 0, apply = uint32_t(-1);
  static const WCHAR* const kNames[CAM_PROPERTY_COUNT] = {
      u"Brightness", u"Contrast",    u"Hue",          u"Saturation",           u"Sharpness",
      u"Gamma",      u"Colorenable", u"Whitebalance", u"BacklightCompensation"};
  // Nine pictures values and two further entries fill 0 to 10; the last stays zeroed, since
  // RtlQueryRegistryValues stops at an entry with neither routine nor name.
  RTL_QUERY_REGISTRY_TABLE table[CAM_PROPERTY_COUNT + 3] = {};
  for (uint32_t id = 0; id < CAM_PROPERTY_COUNT; ++id) {
    table[id].Flags = RTL_QUERY_REGISTRY_DIRECT;
    table[id].Name = const_cast<PWSTR>(kNames[id]);
    table[id].EntryContext = &stored[id];
  }
  table[9] = {
      nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"Quality"), &quality, 0, nullptr, 0};
  table[10] = {nullptr,
               RTL_QUERY_REGISTRY_DIRECT,
               const_cast<PWSTR>(u"ApplyRegistryValues"),
               &apply,
               0,
               nullptr,
               0};
  const bool ok = NT_SUCCESS(
      RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, CAM_KEY_VIDEOPROCAMP, table, nullptr, nullptr));
  d->ApplyRegistryValues = int32_t(apply);

  for (uint32_t t = 1; t <= CAM_PROPERTY_COUNT; ++t) {
    const CamProcAmpLimit l = Limits(t);
    // Steps must not be 0 here, so the limits have to be filled first.
    const int32_t q = (l.Max - l.Min + 1) / l.Steps;
    const int32_t fallback = q * l.Default;
    int32_t value = fallback;
    bool tookDefault = true;
    // Stored values count only if the query succeeded and ApplyRegistryValues is 1. For brightness
    // with the reset limits q is 1, so 200 is taken while 300 falls back to 128. The unsigned
    // comparison makes a negative stored number too large to pass.
    if (ok && apply == 1 && stored[t - 1] >= uint32_t(q * l.Min) &&
        stored[t - 1] <= uint32_t(q * l.Max)) {
      value = int32_t(stored[t - 1]);
      tookDefault = false;
    }
    if (t == CAM_PROP_WHITEBALANCE) {
      // Held at 0 during the call so that the zero flags passed below do not force manual mode. It
      // returns to 1 afterwards, when client requests may choose the mode.
      CamStoreValue(g.WhiteBalanceFollowsFlags, 0);
      if (tookDefault) CamStoreValue(g.AutoWhiteBalanceSetting, 1);
    }
    if (t == CAM_PROP_CONTRAST) CamStoreValue(g.ContrastSetting, uint16_t(value));
    // Storing hue and saturation ahead of the call makes CamProcAmpSet see no change and skip the
    // matrix. It is then applied once, after saturation, with both values set.
    if (t == CAM_PROP_HUE) CamStoreValue(g.HueSetting, uint32_t(value) & 0xFFFF);
    if (t == CAM_PROP_SATURATION) CamStoreValue(g.SaturationSetting, uint32_t(value) & 0xFFFF);
    uint32_t flags = 0;
    CamProcAmpSet(d, t, value, &flags);
    if (t == CAM_PROP_CONTRAST) CamBuildLumaCurve(CamLoadValue(g.ContrastSetting));
    if (t == CAM_PROP_SATURATION) CamApplyColorMatrix(d);
    if (t == CAM_PROP_WHITEBALANCE) CamStoreValue(g.WhiteBalanceFollowsFlags, 1);
  }
  return STATUS_SUCCESS;
}
