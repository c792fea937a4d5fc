/*
 * Turns NAME=VALUE text into a checked setting, sends it to the camera driver as a property
 * request, and reads properties back through the same two property sets. A static table ties names
 * to set, id and limits. Checking is split: the camera's own set is checked against the table
 * while parsing, but proc amp values wait until a device is at hand, because their ranges come
 * from its stream header. ParsePropertySetting has to fill a setting before ApplyPropertySetting
 * gets it, since the latter follows the property pointer without a null test.
 */
#include "support/camera_props.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "support/driver_host.h"

namespace qxtool {

// Ids repeat across the two sets (Brightness and ChipId are both 0), so an id identifies a
// property only together with the custom flag. The list is built once and never changes, so
// pointers to its entries stay valid in a PropertySetting.
const std::vector<CameraProperty>& CameraProperties() {
  static const std::vector<CameraProperty> list = {
      {"Brightness", false, 0, true, "target brightness of the automatic exposure"},
      {"Contrast", false, 1, true, "contrast (64 neutral)"},
      {"Hue", false, 2, true, "hue angle in degrees (180 neutral)"},
      {"Saturation", false, 3, true, "colour saturation (64 neutral)"},
      {"Sharpness", false, 4, true, "sharpening (0 off)"},
      {"Gamma", false, 5, true, "gamma curve on or off"},
      {"WhiteBalance", false, 7, true, "white-balance preset, or auto"},
      {"BacklightCompensation", false, 8, true, "backlight compensation on or off"},
      {"ChipId", true, 0, false, "the bridge chip's identification"},
      {"VideoSetting", true, 1, true, "decoder orientation (bit 0) and mode (saved)", 0, 15},
      {"BandWidthSetting", true, 2, true, "first alternate setting tried at stream start (saved)",
       1, 7},
      {"AEiSetting", true, 3, true, "frames between exposure steps, 0 off (saved)", 0, 255},
      {"AEMETHOD", true, 4, true, "exposure algorithm (saved)", 0, 3},
      {"ButtonPoll", true, 5, true, "set: poll the hardware button; get: the word read", 0, 255},
      {"RegistryRequest", true, 6, true,
       "set: write one registry value (code 1..21 x 65536 + value)", 1 << 16, 21 << 16 | 0xFFFF},
      {"SnapshotCount", true, 7, true, "set: pending snapshots", 0, 255},
      {"OffsetScan", true, 8, true, "set non-zero: scan the sensor offset", 0, 255},
  };
  return list;
}

const CameraProperty* FindCameraProperty(const std::string& name) {
  // The loop variable must stay a reference: the address returned is that of the table entry, and
  // a copy's address would dangle.
  for (const CameraProperty& p : CameraProperties())
    if (::strcasecmp(p.name, name.c_str()) == 0) return &p;
  return nullptr;
}

namespace {

bool ParseNumber(const std::string& s, int64_t* out) {
  // Empty text is refused here because strtoll would read it as 0 and stop at the terminator,
  // which looks like success.
  if (s.empty() || s.size() > 12) return false;
  errno = 0;
  char* end = nullptr;
  // Base 0 lets the prefix choose the base: "0x10" gives 16, "010" gives 8 and "10" gives 10.
  const long long v = std::strtoll(s.c_str(), &end, 0);
  if (errno != 0 || end == nullptr || *end != '\0') return false;
  *out = v;
  return true;
}

std::string Names() {
  std::string all;
  for (const CameraProperty& p : CameraProperties())
    if (p.settable) all += (all.empty() ? "" : ", ") + std::string(p.name);
  return all;
}

}  // namespace

// Splits at the first '=', so any later one belongs to the value and makes the number invalid.
// *out is written only on success, *why only on failure.
bool ParsePropertySetting(const std::string& text, PropertySetting* out, std::string* why) {
  const size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0 || eq + 1 == text.size()) {
    *why = "--set takes NAME=VALUE (got \"" + text + "\")";
    return false;
  }
  const std::string name = text.substr(0, eq), value = text.substr(eq + 1);
  const CameraProperty* p = FindCameraProperty(name);
  if (p == nullptr || !p->settable) {
    *why = "--set: no settable property \"" + name + "\" (one of " + Names() + ")";
    return false;
  }
  PropertySetting s;
  s.property = p;
  s.text = text;
  // The custom test matters: id 7 is WhiteBalance in the proc amp set but SnapshotCount in the
  // camera's own.
  if (!p->custom && p->id == 7 && ::strcasecmp(value.c_str(), "auto") == 0) {
    s.automatic = true;
  } else if (!ParseNumber(value, &s.value)) {
    *why = "--set " + std::string(p->name) + ": \"" + value + "\" is not a number" +
           (!p->custom && p->id == 7 ? " or auto" : "");
    return false;
  }
  // For RegistryRequest, code 3 with value 10 is 3 x 65536 + 10 = 196618, inside the table's
  // 65536..1441791.
  if (p->custom && (s.value < p->minimum || s.value > p->maximum)) {
    *why = "--set " + std::string(p->name) + ": " + value + " is out of range " +
           std::to_string(p->minimum) + ".." + std::to_string(p->maximum) +
           (p->id == 6 ? " (code 1..21 x 65536 + value 0..65535)" : "");
    return false;
  }
  *out = s;
  return true;
}

// Walks the header's property sets, then their items, then each item's member lists, gathering
// range and default from separate lists. Custom properties return nothing, as their limits are in
// the table.
std::optional<PublishedRange> PublishedRangeOf(qx::stream::Device& device,
                                               const CameraProperty& property) {
  if (property.custom) return std::nullopt;
  const HW_STREAM_HEADER& h = device.Header();
  for (ULONG s = 0; s < h.NumDevPropArrayEntries && h.DevicePropertiesArray; ++s) {
    const KSPROPERTY_SET& set = h.DevicePropertiesArray[s];
    if (set.Set == nullptr ||
        std::memcmp(set.Set, &PROPSETID_VIDCAP_VIDEOPROCAMP, sizeof(GUID)) != 0)
      continue;
    for (ULONG i = 0; i < set.PropertiesCount; ++i) {
      const KSPROPERTY_ITEM& item = set.PropertyItem[i];
      if (item.PropertyId != property.id || item.Values == nullptr) continue;
      PublishedRange r;
      bool haveRange = false;
      for (ULONG m = 0; m < item.Values->MembersListCount; ++m) {
        const KSPROPERTY_MEMBERSLIST& list = item.Values->MembersList[m];
        if (list.Members == nullptr || list.MembersHeader.MembersCount == 0) continue;
        // The size is tested before the cast, so a shorter member is not read as a stepping
        // structure.
        if ((list.MembersHeader.MembersFlags == KSPROPERTY_MEMBER_RANGES ||
             list.MembersHeader.MembersFlags == KSPROPERTY_MEMBER_STEPPEDRANGES) &&
            list.MembersHeader.MembersSize >= sizeof(KSPROPERTY_STEPPING_LONG)) {
          const auto* st = static_cast<const KSPROPERTY_STEPPING_LONG*>(list.Members);
          r.minimum = st->Bounds.SignedMinimum;
          r.maximum = st->Bounds.SignedMaximum;
          r.step = int32_t(st->SteppingDelta);
          haveRange = true;
        } else if (list.MembersHeader.MembersFlags == KSPROPERTY_MEMBER_VALUES &&
                   (list.MembersHeader.Flags & KSPROPERTY_MEMBER_FLAG_DEFAULT) &&
                   list.MembersHeader.MembersSize >= sizeof(LONG)) {
          r.defaultValue = *static_cast<const LONG*>(list.Members);
        }
      }
      // A default alone is not enough: without a range the search goes on, and may end with
      // nothing.
      if (haveRange) return r;
    }
  }
  return std::nullopt;
}

// One zeroed structure serves as the buffer for both sets; only the place of the answer differs.
// On failure *out is left untouched.
NTSTATUS GetCameraProperty(qx::stream::Device& device, const CameraProperty& property,
                           PropertyValue* out) {
  KSPROPERTY_VIDEOPROCAMP_S data{};
  ULONG returned = 0;
  const GUID& set = property.custom ? kCameraPropertySet : PROPSETID_VIDCAP_VIDEOPROCAMP;
  const NTSTATUS status = device.GetProperty(set, property.id, &data, sizeof(data), &returned);
  if (!NT_SUCCESS(status)) return status;
  if (property.custom) {
    // The camera's own set answers in the word at offset 28.
    uint32_t word = 0;
    std::memcpy(&word, reinterpret_cast<const uint8_t*>(&data) + 28, 4);
    out->value = int32_t(word);
  } else {
    out->value = data.Value;
    out->flags = data.Flags;
    out->capabilities = data.Capabilities;
  }
  return status;
}

bool ApplyPropertySetting(qx::stream::Device& device, const PropertySetting& setting,
                          std::string* why, bool* usage) {
  const CameraProperty& p = *setting.property;
  *usage = false;
  KSPROPERTY_VIDEOPROCAMP_S data{};
  ULONG returned = 0;
  if (p.custom) {
    const uint32_t word = uint32_t(setting.value);
    std::memcpy(reinterpret_cast<uint8_t*>(&data) + 28, &word, 4);
  } else {
    const std::optional<PublishedRange> range = PublishedRangeOf(device, p);
    int64_t value = setting.value;
    if (setting.automatic) {
      // Parsing "auto" leaves the value at 0, so the current value is read and sent back with the
      // auto flag.
      PropertyValue now;
      const NTSTATUS s = GetCameraProperty(device, p, &now);
      if (!NT_SUCCESS(s)) {
        *why = "cannot read " + std::string(p.name) + ": " + StatusText(s);
        return false;
      }
      value = now.value;
    }
    // Compared in 64 bits before narrowing to LONG; otherwise 4294967297 would wrap to 1 and could
    // pass. With no published range this check is skipped and the driver's status decides.
    if (range && (value < range->minimum || value > range->maximum)) {
      *usage = true;
      *why = "--set " + setting.text + ": out of range " + std::to_string(range->minimum) + ".." +
             std::to_string(range->maximum);
      return false;
    }
    data.Value = LONG(value);
    // Only WhiteBalance looks at the flags: auto or a manual preset.
    data.Flags = setting.automatic ? KSPROPERTY_VIDEOPROCAMP_FLAGS_AUTO
                                   : KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL;
  }
  const GUID& set = p.custom ? kCameraPropertySet : PROPSETID_VIDCAP_VIDEOPROCAMP;
  const NTSTATUS status = device.SetProperty(set, p.id, &data, sizeof(data), &returned);
  // Only STATUS_NOT_SUPPORTED counts as a usage error; other failures leave *usage false, as does
  // a failed read for auto.
  if (!NT_SUCCESS(status)) {
    *usage = status == STATUS_NOT_SUPPORTED;
    *why = "the driver refused --set " + setting.text + ": " + StatusText(status);
    return false;
  }
  return true;
}

}  // namespace qxtool
