/*
 * Turns camera controls, known by name or id, into property requests on the driver. A static table
 * says which property set holds each control and under which id; both lookups return pointers into
 * it, and the get and set calls take such an entry and build the request from it. The standard
 * set's ranges are read from the lists the driver publishes, while the custom set's ranges stand
 * in the table. Both sets travel in the same structure, but their values sit at different places
 * in it.
 */
#include "libqxcam/src/camera_props.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "libqxcam/src/driver_host.h"

namespace qxcam {

// Built on the first call and kept until the process ends, so pointers into it stay good. Control
// ids are not indices: 7 and 10 to 15 are absent. The proc amp entries and ChipId leave minimum
// and maximum at 0, which means no range is given here, not a range of 0 to 0.
const std::vector<CameraProperty>& CameraProperties() {
  static const std::vector<CameraProperty> list = {
      {1, "Brightness", false, 0, true, "target brightness of the automatic exposure"},
      {2, "Contrast", false, 1, true, "contrast (64 neutral)"},
      {3, "Hue", false, 2, true, "hue angle in degrees (180 neutral)"},
      {4, "Saturation", false, 3, true, "colour saturation (64 neutral)"},
      {5, "Sharpness", false, 4, true, "sharpening (0 off)"},
      {6, "Gamma", false, 5, true, "gamma curve on or off"},
      {8, "WhiteBalance", false, 7, true, "white-balance preset, or auto"},
      {9, "BacklightCompensation", false, 8, true, "backlight compensation on or off"},
      {16, "ChipId", true, 0, false, "the bridge chip's identification"},
      // The camera's own: the values the driver takes and uses. VideoSetting keeps its low 4
      // bits; BandWidthSetting 0 leaves a stream no bandwidth and above 7 means 7; AEMETHOD
      // above 3 means 3; a registry request's code (the high 16 bits) is 1 to 21.
      {17, "VideoSetting", true, 1, true, "decoder orientation (bit 0) and mode (saved)", 0, 15},
      {18, "BandWidthSetting", true, 2, true,
       "first alternate setting tried at stream start (saved)", 1, 7},
      {19, "AEiSetting", true, 3, true, "frames between exposure steps, 0 off (saved)", 0, 255},
      {20, "AEMETHOD", true, 4, true, "exposure algorithm (saved)", 0, 3},
      {21, "ButtonPoll", true, 5, true, "set: poll the hardware button; get: the word read", 0,
       255},
      {22, "RegistryRequest", true, 6, true,
       "set: write one registry value (code 1..21 x 65536 + value)", 1 << 16, 21 << 16 | 0xFFFF},
      {23, "SnapshotCount", true, 7, true, "set: pending snapshots", 0, 255},
      {24, "OffsetScan", true, 8, true, "set non-zero: scan the sensor offset", 0, 255},
  };
  return list;
}

// The whole name must match; a prefix finds nothing. The result points into the static table, so
// the caller must not free it.
const CameraProperty* FindCameraProperty(const std::string& name) {
  for (const CameraProperty& p : CameraProperties())
    if (::strcasecmp(p.name, name.c_str()) == 0) return &p;
  return nullptr;
}

const CameraProperty* FindCameraProperty(uint32_t control) {
  for (const CameraProperty& p : CameraProperties())
    if (p.control == control) return &p;
  return nullptr;
}

// Searches the driver's property sets for the proc amp set, then for the item with the property's
// id, and gathers range and default from that item's members lists. Custom properties give nullopt
// at once, since their limits are in the table.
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
      // An item without a value list publishes neither range nor default, so it is passed over
      // like one with another id.
      if (item.PropertyId != property.id || item.Values == nullptr) continue;
      PublishedRange r;
      bool haveRange = false;
      for (ULONG m = 0; m < item.Values->MembersListCount; ++m) {
        const KSPROPERTY_MEMBERSLIST& list = item.Values->MembersList[m];
        if (list.Members == nullptr || list.MembersHeader.MembersCount == 0) continue;
        // Flags and size are both checked before the cast below, because Members is an untyped
        // pointer whose real layout only the header tells.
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
          // The default may stand before or after the range in the lists, so it is noted and the
          // loop goes on.
          r.defaultValue = *static_cast<const LONG*>(list.Members);
        }
      }
      // Without a range the default alone is not returned; the search moves on to later items and
      // sets.
      if (haveRange) return r;
    }
  }
  return std::nullopt;
}

// On failure out is left untouched. For a custom property only the value is written, so flags and
// capabilities keep what the caller had in them.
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

NTSTATUS SetCameraProperty(qx::stream::Device& device, const CameraProperty& p, int64_t value,
                           bool automatic) {
  KSPROPERTY_VIDEOPROCAMP_S data{};
  ULONG returned = 0;
  if (p.custom) {
    // The low 32 bits go out as they are. For RegistryRequest, code 3 with value 5 is 3 x 65536 +
    // 5 = 196613, or 0x00030005.
    const uint32_t word = uint32_t(value);
    std::memcpy(reinterpret_cast<uint8_t*>(&data) + 28, &word, 4);
  } else {
    // The caller's value is ignored in automatic mode: the present one is read and sent back with
    // the auto flag. If that read fails, its status is returned and nothing is set.
    if (automatic) {
      // Automatic white balance keeps the preset value as it stands.
      PropertyValue now;
      const NTSTATUS s = GetCameraProperty(device, p, &now);
      if (!NT_SUCCESS(s)) return s;
      value = now.value;
    }
    data.Value = LONG(value);
    // Only WhiteBalance looks at the flags: auto or a manual preset.
    data.Flags =
        automatic ? KSPROPERTY_VIDEOPROCAMP_FLAGS_AUTO : KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL;
  }
  const GUID& set = p.custom ? kCameraPropertySet : PROPSETID_VIDCAP_VIDEOPROCAMP;
  return device.SetProperty(set, p.id, &data, sizeof(data), &returned);
}

}  // namespace qxcam
