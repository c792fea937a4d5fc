// The camera's device properties by name (the library's controls): the video proc amp set and
// the camera's own set, reached through the stream-class client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/stream/client.h"

namespace qxcam {

// The camera's own property set.
DEFINE_GUID(kCameraPropertySet, 0xEFA5C881, 0x2FC1, 0x11D4, 0xB7, 0x66, 0x00, 0x60, 0x67, 0x33,
            0xA9, 0xBE);

struct CameraProperty {
  uint32_t control;  // the library's control id (qxcam_control_id)
  const char* name;
  bool custom;  // the camera's own set (else video proc amp)
  ULONG id;
  bool settable;
  const char* meaning;
  // The camera set's values the driver takes and uses (the proc amp set publishes its own).
  int64_t minimum = 0, maximum = 0;
};

// Every property the library knows, proc amp first.
const std::vector<CameraProperty>& CameraProperties();
// By name, ignoring case, or by control id; null when unknown.
const CameraProperty* FindCameraProperty(const std::string& name);
const CameraProperty* FindCameraProperty(uint32_t control);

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

// One set: the value (for the camera's own set, its value word), and for WhiteBalance automatic
// white balance on or off (the driver takes the choice from the flags). Not range-checked here.
NTSTATUS SetCameraProperty(qx::stream::Device& device, const CameraProperty& property,
                           int64_t value, bool automatic);

}  // namespace qxcam
