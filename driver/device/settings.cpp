/*
 * Moves settings between the registry and two places in memory: the driver-wide CamDriver values
 * and one device's data. A load reads one key at a time through Load and QueryKey, and uses the
 * optional values only when ApplyRegistryValues is 1 and a query has succeeded. Saves go the other
 * way through CamWriteRegistryValue, and the ApplyRegistryValues that the last load left in the
 * device decides how much they write. Register overrides edit tables that a load also fills, so
 * they have to be applied after it.
 */
#include "driver/device/settings.h"

#include "driver/chip/exposure.h"
#include "driver/chip/programs.h"
#include "driver/chip/registers.h"
#include "driver/device/properties.h"
#include "platform/kernel/rtl.h"

namespace {

// One value of a key query: a 32-bit variable preset by the caller.
struct QueryValue {
  const WCHAR* name;
  uint32_t* variable;
};

// Queries the listed values of a key in one request; absent values keep their presets.
template <size_t N>
NTSTATUS QueryKey(const WCHAR* key, const QueryValue (&values)[N]) {
  // The extra zeroed entry ends the table: RtlQueryRegistryValues stops at an entry with neither a
  // routine nor a name.
  RTL_QUERY_REGISTRY_TABLE table[N + 1] = {};
  for (size_t i = 0; i < N; ++i) {
    table[i].Flags = RTL_QUERY_REGISTRY_DIRECT;
    table[i].Name = const_cast<PWSTR>(values[i].name);
    table[i].EntryContext = values[i].variable;
    // REG_NONE means there is no default to supply, so an absent value is skipped without an error
    // and its variable is left untouched.
    table[i].DefaultType = REG_NONE;
  }
  return RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, key, table, nullptr, nullptr);
}

// The shared ok flag of one load: true once any query of the load has succeeded.
struct Load {
  // Shared by all the queries of a load and never cleared. Once the control key has been read, a
  // later key that cannot be opened still counts as taken, and its variables hold their presets.
  bool ok = false;
  template <size_t N>
  void Query(const WCHAR* key, const QueryValue (&values)[N]) {
    if (NT_SUCCESS(QueryKey(key, values))) ok = true;
  }
};

uint16_t Shadow(CamDeviceData* d, uint32_t group, uint32_t index) {
  return CamShadowValue(CamShadowRegister(d, group, index));
}

}  // namespace

NTSTATUS CamWriteRegistryValue(const WCHAR* key, const WCHAR* name, uint32_t value) {
  ULONG data = value;
  return RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, key, name, REG_DWORD, &data, sizeof data);
}

NTSTATUS CamLoadSettings(CamDeviceData* d) {
  CamDriverValues& v = CamDriver;
  Load load;

  // The control key.
  uint32_t videoSetting = 0, notInitialize = 0, status1 = 0, status6 = 21, status7 = 10;
  uint32_t apply = 1, autoWb = 1, aei = 2, t74 = 0, awbi = 4, bandwidth = 7, matrix = 0;
  uint32_t gpio = 7, apInit = 1, apFree = 1, apRestore = 1, apProgram = 1;
  const QueryValue control[] = {
      {u"VideoSetting", &videoSetting},
      {u"NotInitialize", &notInitialize},
      {u"ControlStatus1", &status1},
      {u"ControlStatus6", &status6},
      {u"ControlStatus7", &status7},
      {u"ApplyRegistryValues", &apply},
      {u"AutoWhiteBalanceSetting", &autoWb},
      {u"AEiSetting", &aei},
      {u"74xx74", &t74},
      {u"AWBiSetting", &awbi},
      {u"BandWidthSetting", &bandwidth},
      {u"ColorMatrix", &matrix},
      {u"GPIO_ON", &gpio},
      {u"AUTOPOWER_INITIALIZE", &apInit},
      {u"AUTOPOWER_FREEBANDWIDTH", &apFree},
      {u"AUTOPOWER_RESTORE", &apRestore},
      {u"AUTOPOWER_PROGRAM", &apProgram},
  };
  load.Query(CAM_KEY_CONTROL, control);
  // Kept exactly as read, even when the other values are rejected, because the save functions
  // accept -1 as well as 1. A stored 0xFFFFFFFF becomes -1: nothing is taken from the key, yet the
  // current values are still saved.
  d->ApplyRegistryValues = int32_t(apply);
  const bool take = load.ok && apply == 1;
  // The query writes straight into the variables, so by now they may hold registry values that
  // must not be used. Each is put back to the preset it had above; a new control value needs its
  // preset in both places.
  if (!take) {
    videoSetting = notInitialize = status1 = 0;
    status6 = 21;
    status7 = 10;
    autoWb = 1;
    aei = 2;
    t74 = 0;
    awbi = 4;
    bandwidth = 7;
    matrix = 0;
    gpio = 7;
    apInit = apFree = apRestore = apProgram = 1;
  }
  d->VideoSetting = videoSetting;
  // The device keeps the whole word, while the driver-wide value gets only the low four bits.
  CamStoreValue(v.VideoSetting, videoSetting & 0xF);
  d->NotInitialize = notInitialize;
  CamStoreValue(v.AutoWhiteBalanceSetting, autoWb);
  CamStoreValue(v.AEiSetting, aei);
  CamStoreValue(v.Setting74xx74, t74);
  CamStoreValue(v.AWBiSetting, awbi);
  CamStoreValue(v.BandWidthSetting, bandwidth);
  CamStoreValue(v.ColorMatrix, matrix);
  CamStoreValue(v.GPIO_ON, gpio);
  CamStoreValue(v.AUTOPOWER_INITIALIZE, apInit);
  CamStoreValue(v.AUTOPOWER_FREEBANDWIDTH, apFree);
  CamStoreValue(v.AUTOPOWER_RESTORE, apRestore);
  CamStoreValue(v.AUTOPOWER_PROGRAM, apProgram);
  // Flips the low three bits of GPIO_ON: the preset 7 gives 0, and 5 gives 2.
  CamStoreValue(v.PowerDownValue, uint16_t(gpio ^ 7));

  // The per-format compression values replace what the control key gave.
  d->CompressionControl = status1;
  d->CompressionParam6 = status6;
  d->CompressionParam7 = status7;
  const CamCompressionSetting& compression =
      CamCompressionSettingsFor(d->FrameDecodeState.OutputCompression);
  d->CompressionControl = compression.Register1;
  d->CompressionParam6 = compression.Register6;
  d->CompressionParam7 = compression.Register7;

  // Pacing intervals.
  CamStoreValue(v.ExposureInterval, aei);
  CamStoreValue(v.WhiteBalanceInterval, awbi);

  // The colour-matrix preset into the default table, its first eight values into the shadow.
  CamApplyColorMatrixPreset(matrix);
  // The preset has to be in the default table before this loop copies from it; in the other order
  // the shadow would receive the previous matrix.
  for (uint32_t r = 0x08; r <= 0x0F; ++r)
    CamCopyDefaultToShadow(d, CamRegisterPosition(CAM_GROUP_IMAGE, r));

  // Exposure and white balance held.
  uint32_t exposure = 0, whiteBalance = 0;
  const QueryValue manual[] = {{u"EXPOSURE", &exposure}, {u"WHITEBALANCE", &whiteBalance}};
  load.Query(CAM_KEY_MANUAL, manual);
  if (!(load.ok && apply == 1)) exposure = whiteBalance = 0;
  CamStoreValue(v.EXPOSURE, exposure);
  CamStoreValue(v.WHITEBALANCE, whiteBalance);

  // Exposure parameters.
  uint32_t maxShutter = 0, minShutter = 0, aeType = 3, aeMethod = 0, maxPixelRate = 15;
  const QueryValue ae[] = {
      {u"MaxShutterValue", &maxShutter}, {u"MinShutterValue", &minShutter}, {u"AETYPE", &aeType},
      {u"AEMETHOD", &aeMethod},          {u"MaxPixelRate", &maxPixelRate},
  };
  load.Query(CAM_KEY_AESETTING, ae);
  // The fallback differs from the presets. If the load is taken but this key holds no values, 0,
  // 0, 3, 0 and 15 are stored; if it is not taken, 3846, 10, 2, 2 and 15 are.
  if (!(load.ok && apply == 1)) {
    maxShutter = 3846;
    minShutter = 10;
    aeType = 2;
    aeMethod = 2;
    maxPixelRate = 15;
  }
  CamStoreValue(v.MaxShutterValue, maxShutter);
  CamStoreValue(v.MinShutterValue, minShutter);
  CamStoreValue(v.AETYPE, aeType);
  CamStoreValue(v.AEMETHOD, aeMethod);
  CamSetAeMethod(aeMethod);
  CamStoreValue(v.MaxPixelRate, maxPixelRate & 0xF);
  CamRequestAeRestart(d);

  // Property defaults and WhiteBalance's maximum.
  uint32_t brightness = 0, hue = 0, contrast = 0, saturation = 0, sharpness = 0, wb = 0, maxWb = 0;
  const QueryValue defaults[] = {
      {u"Brightness", &brightness}, {u"Hue", &hue},
      {u"Contrast", &contrast},     {u"Saturation", &saturation},
      {u"Sharpness", &sharpness},   {u"Whitebalance", &wb},
      {u"MaxWhitebalance", &maxWb},
  };
  load.Query(CAM_KEY_DEFAULT, defaults);
  // There is no fallback here: when the load is not taken, the limits keep what they held before.
  // The index is the property id, one less than its CamProcAmp number, so hue is 2 and white
  // balance is 7.
  if (load.ok && apply == 1) {
    CamProcAmpLimit* l = v.ProcAmpLimits;
    CamStoreValue(l[0].Default, brightness);
    CamStoreValue(l[2].Default, hue);
    CamStoreValue(l[1].Default, contrast);
    CamStoreValue(l[3].Default, saturation);
    CamStoreValue(l[4].Default, sharpness);
    CamStoreValue(l[7].Default, wb);
    CamStoreValue(l[7].Max, maxWb);
  }
  return STATUS_SUCCESS;
}

void CamSaveControlValues(CamDeviceData* d) {
  CamDriverValues& v = CamDriver;
  const int32_t apply = d->ApplyRegistryValues;
  // ApplyRegistryValues goes first and the rest depends on its success. Writing 1 also makes the
  // next load take the saved values, even if the device had -1.
  if ((apply == -1 || apply == 1) &&
      NT_SUCCESS(CamWriteRegistryValue(CAM_KEY_CONTROL, u"ApplyRegistryValues", 1))) {
    // The compression values come from the shadow registers, not from the device's
    // CompressionControl and parameter fields, and are cut to the bits kept here: a shadow value
    // of 0x8123 is saved as 0x8000.
    CamWriteRegistryValue(CAM_KEY_CONTROL, u"ControlStatus1",
                          Shadow(d, CAM_GROUP_COMPRESSION, 1) & 0xC000);
    CamWriteRegistryValue(CAM_KEY_CONTROL, u"ControlStatus6",
                          Shadow(d, CAM_GROUP_COMPRESSION, 6) & 0x3FF);
    CamWriteRegistryValue(CAM_KEY_CONTROL, u"ControlStatus7",
                          Shadow(d, CAM_GROUP_COMPRESSION, 7) & 0xFFF);
    CamWriteRegistryValue(CAM_KEY_CONTROL, u"VideoSetting", d->VideoSetting & 0xF);
    CamWriteRegistryValue(CAM_KEY_CONTROL, u"AutoWhiteBalanceSetting",
                          CamLoadValue(v.AutoWhiteBalanceSetting));
    CamWriteRegistryValue(CAM_KEY_CONTROL, u"AEiSetting", CamLoadValue(v.AEiSetting));
    CamWriteRegistryValue(CAM_KEY_CONTROL, u"AWBiSetting", CamLoadValue(v.AWBiSetting));
    CamWriteRegistryValue(CAM_KEY_CONTROL, u"BandWidthSetting", CamLoadValue(v.BandWidthSetting));
    CamWriteRegistryValue(CAM_KEY_CONTROL, u"ColorMatrix", CamLoadValue(v.ColorMatrix));
  }
  CamWriteRegistryValue(CAM_KEY_AESETTING, u"AEMETHOD", CamLoadValue(v.AEMETHOD));
}

NTSTATUS CamSavePictureSettings(CamDeviceData* d) {
  const int32_t apply = d->ApplyRegistryValues;
  if (apply != -1 && apply != 1) return STATUS_SUCCESS;
  NTSTATUS status = CamWriteRegistryValue(CAM_KEY_VIDEOPROCAMP, u"ApplyRegistryValues", 1);
  if (!NT_SUCCESS(status)) return status;
  // The loop uses one index for both the name and the value, so this order must stay that of the
  // property ids.
  static const WCHAR* const kNames[CAM_PROPERTY_COUNT] = {
      u"Brightness", u"Contrast",    u"Hue",          u"Saturation",           u"Sharpness",
      u"Gamma",      u"Colorenable", u"Whitebalance", u"BacklightCompensation"};
  // A failed write does not stop the loop, and its status is overwritten by the next one.
  for (uint32_t id = 0; id < CAM_PROPERTY_COUNT; ++id)
    status = CamWriteRegistryValue(CAM_KEY_VIDEOPROCAMP, kNames[id],
                                   uint32_t(CamLoadValue(d->PropertyValues[id])));
  return CamWriteRegistryValue(CAM_KEY_VIDEOPROCAMP, u"Quality", 0);
}

namespace {
// prefix followed by n in decimal, ended by a zero (the kernel has no wide printf).
template <size_t N>
void IndexedName(WCHAR (&out)[N], const WCHAR* prefix, uint32_t n) {
  size_t at = 0;
  while (*prefix != 0 && at + 1 < N) out[at++] = *prefix++;
  // Ten digits are enough for the largest 32-bit value, 4294967295.
  WCHAR digits[10];
  int count = 0;
  // Digits come out lowest first and are copied back in reverse: 120 is collected as 0, 2, 1.
  // Testing at the end of the loop lets 0 produce one digit, so the first name is Ini0.
  do {
    digits[count++] = WCHAR(u'0' + n % 10);
    n /= 10;
  } while (n != 0);
  while (count > 0 && at + 1 < N) out[at++] = digits[--count];
  out[at] = 0;
}
}  // namespace

void CamApplyRegisterOverrides(CamDeviceData* d) {
  uint32_t num = 0;
  const QueryValue count[] = {{u"Num", &num}};
  if (!NT_SUCCESS(QueryKey(CAM_KEY_STANDARD, count))) return;
  if (num > CAM_MAX_REGISTER_OVERRIDES) num = CAM_MAX_REGISTER_OVERRIDES;
  for (uint32_t i = 0; i < num; ++i) {
    WCHAR name[16];
    IndexedName(name, u"Ini", i);
    // Reset on every pass, so that an absent value does not repeat the previous override.
    uint32_t word = 0;
    const QueryValue value[] = {{name, &word}};
    QueryKey(CAM_KEY_STANDARD, value);
    // The high half is the group, the next byte the register and the low byte the value:
    // 0x00020A55 gives group 2, register 0x0A, value 0x55. The group is signed, so 0xFFFF compares
    // as -1.
    const int16_t group = int16_t(word >> 16);
    const uint32_t reg = (word >> 8) & 0xFF;
    const uint16_t val = word & 0xFF;
    if (group != CAM_GROUP_BRIDGE && group != CAM_GROUP_IMAGE && group != CAM_GROUP_COMPRESSION &&
        group != CAM_GROUP_SERIAL && group != CAM_GROUP_SENSOR)
      continue;
    ChipRegister* entry = CamShadowRegister(d, uint32_t(group), reg);
    if (entry == nullptr) continue;  // not a register of its group
    CamStoreShadowValue(entry, val);
    // Without this, the next copy from the default table to the shadow would bring the old value
    // back.
    if (group == CAM_GROUP_IMAGE && reg >= 0x08 && reg <= 0x10)
      CamSetDefaultValue(CamRegisterPosition(CAM_GROUP_IMAGE, reg), val);
  }
}

void CamSetHwState(uint32_t value) {
  CamWriteRegistryValue(CAM_KEY_HWSTATE, u"HwState", value & 0xFF);
}

// Changes only the registry; the device's own NotInitialize field stays as it is until the next
// load.
void CamClearNotInitialize() {
  CamWriteRegistryValue(CAM_KEY_CONTROL, u"NotInitialize", 0);
}

NTSTATUS CamRegistryRequest(uint32_t w) {
  const uint32_t code = w >> 16, value = w & 0xFFFF;
  struct Target {
    const WCHAR* key;
    const WCHAR* name;
  };
  // Indexed directly by the request code, so the order is fixed and entry 0 is only a placeholder.
  static const Target kTargets[22] = {
      {nullptr, nullptr},
      {CAM_KEY_CONTROL, u"VideoSetting"},
      {CAM_KEY_AESETTING, u"AEMETHOD"},
      {CAM_KEY_CONTROL, u"PacketSizeMax"},
      {CAM_KEY_CONTROL, u"RecordSelect"},
      {CAM_KEY_CONTROL, u"VideoSetting"},
      {CAM_KEY_CONTROL, u"Notinitialize"},
      {CAM_KEY_CONTROL, u"NotClosePower"},
      {CAM_KEY_CONTROL, u"Compress4"},
      {CAM_KEY_CONTROL, u"Compress5"},
      {CAM_KEY_CONTROL, u"Compress6"},
      {CAM_KEY_CONTROL, u"Compress7"},
      {CAM_KEY_CONTROL, u"Compress8"},
      {CAM_KEY_CONTROL, u"Compress9"},
      {CAM_KEY_CONTROL, u"Compressa"},
      {CAM_KEY_CONTROL, u"Compressb"},
      {CAM_KEY_CONTROL, u"Compressc"},
      {CAM_KEY_HWSNAP, u"HWSNAP"},
      {CAM_KEY_HWSTATE, u"HWSTATE"},
      {CAM_KEY_SNAP, u"HEVENT"},
      {CAM_KEY_HWSTATE, u"STATESignal"},
      {CAM_KEY_BUFFER, u"Buffer"},
  };
  // An unknown code writes nothing and still reports success; the check also keeps the index
  // inside the table.
  if (code < 1 || code > 21) return STATUS_SUCCESS;
  // Code 1 packs two four-bit fields, one into the top bits and one into the bottom: 0x00010A03
  // writes 0xA0000003. Code 5 writes the same value name with the plain low 16 bits.
  const uint32_t data = code == 1 ? (((w >> 8) & 0xF) << 28) + (w & 0xF) : value;
  return CamWriteRegistryValue(kTargets[code].key, kTargets[code].name, data);
}

void CamResetDriverValues() {
  CamDriverValues& v = CamDriver;
  // Clears everything, the property limits included, so the nonzero values and
  // CamResetProcAmpLimits must come after it.
  v = {};
  v.AEiSetting = v.ExposureInterval = 2;
  v.AWBiSetting = v.WhiteBalanceInterval = 4;
  v.BandWidthSetting = 7;
  v.MaxShutterValue = 3846;
  v.MinShutterValue = 10;
  CamResetProcAmpLimits();
}
