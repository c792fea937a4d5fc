// A configuration descriptor checked and parsed into plain records. Everything a device sends
// is treated as hostile: lengths are checked before anything is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/usb/usb.h"

namespace qx::usb {

// Full-speed limits: 1023 bytes for isochronous, 64 for the other endpoint types.
inline constexpr uint16_t kMaxIsoPacketSize = 1023;
inline constexpr uint16_t kMaxPacketSize = 64;
inline constexpr size_t kMaxEndpointsPerInterface = 30;  // 15 IN + 15 OUT, endpoint 0 excluded
inline constexpr size_t kMaxInterfaces = 32;

struct EndpointInfo {
  uint8_t address = 0;
  uint8_t attributes = 0;
  uint16_t maxPacketSize = 0;  // bits 0..10 of wMaxPacketSize
  uint8_t interval = 0;
  USBD_PIPE_TYPE Type() const { return static_cast<USBD_PIPE_TYPE>(attributes & 3); }
  bool In() const { return (address & 0x80) != 0; }
};

struct InterfaceSetting {
  uint8_t number = 0;
  uint8_t alternate = 0;
  uint8_t interfaceClass = 0;
  uint8_t subClass = 0;
  uint8_t protocol = 0;
  size_t offset = 0;  // of the interface descriptor from the start of the configuration
  std::vector<EndpointInfo> endpoints;
};

struct Configuration {
  uint8_t value = 0;  // bConfigurationValue
  uint8_t numInterfaces = 0;
  uint16_t totalLength = 0;
  std::vector<InterfaceSetting> settings;  // in descriptor order

  const InterfaceSetting* Find(uint8_t number, uint8_t alternate) const;
};

// Checks `size` bytes holding a configuration descriptor with its interfaces and endpoints.
// Rejected (false, with a one-line reason): a header shorter than 9 bytes or of another type,
// wTotalLength below 9 or past `size`, a descriptor with bLength below 2 or running past
// wTotalLength, interface descriptors shorter than 9 bytes, endpoint descriptors shorter than 7,
// an interface announcing more endpoints than follow it or more than 30, endpoint 0 or a bad
// address, a packet size above the full-speed limit, an endpoint outside any interface, two
// settings with the same number and alternate, or more than 32 interfaces.
bool ParseConfiguration(const void* data, size_t size, Configuration* out, std::string* why);

// Bytes of the descriptor that the parse may look at: wTotalLength when the header is sane and
// wTotalLength fits `size`, else 0.
size_t CheckedTotalLength(const void* data, size_t size);

}  // namespace qx::usb
