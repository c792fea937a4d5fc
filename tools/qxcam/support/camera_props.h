// The camera's device properties by name, for `qxcam capture --set` and `qxcam props`: the
// video proc amp set and the camera's own set, reached through the stream-class client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/stream/client.h"

namespace qxtool {

// The camera's own property set.
DEFINE_GUID(kCameraPropertySet, 0xEFA5C881, 0x2FC1, 0x11D4, 0xB7, 0x66, 0x00, 0x60, 0x67, 0x33,
            0xA9, 0xBE);

struct CameraProperty {
  const char* name;
  bool custom;  // the camera's own set (else video proc amp)
  ULONG id;
  bool settable;
  const char* meaning;
  // The camera set's values the driver takes and uses (the proc amp set publishes its own).
  int64_t minimum = 0, maximum = 0;
};

// Every property the tool knows, proc amp first.
const std::vector<CameraProperty>& CameraProperties();
// By name, ignoring case; null when unknown.
const CameraProperty* FindCameraProperty(const std::string& name);

// One --set NAME=VALUE, checked for its form (the value's range is checked against what the
// driver publishes when it is applied).
struct PropertySetting {
  const CameraProperty* property = nullptr;
  bool automatic = false;  // WhiteBalance=auto
  int64_t value = 0;
  std::string text;  // as given
};
// False with a message for an unknown name or a value that is not a number (or "auto" for
// WhiteBalance).
bool ParsePropertySetting(const std::string& text, PropertySetting* out, std::string* why);

// The published range and default of a proc amp property (from the driver's value lists).
struct PublishedRange {
  int32_t minimum = 0, maximum = 0, step = 1;
  std::optional<int32_t> defaultValue;
};
std::optional<PublishedRange> PublishedRangeOf(qx::stream::Device& device,
                                               const CameraProperty& property);

// A get: the value (and, for proc amp, the flags). Status of the request.
struct PropertyValue {
  int32_t value = 0;
  uint32_t flags = 0, capabilities = 0;
};
NTSTATUS GetCameraProperty(qx::stream::Device& device, const CameraProperty& property,
                           PropertyValue* out);

// Applies one setting: range-checked against the published range, then set. False with a
// message; *usage is true when the value itself was at fault (out of range, refused).
bool ApplyPropertySetting(qx::stream::Device& device, const PropertySetting& setting,
                          std::string* why, bool* usage);

}  // namespace qxtool
