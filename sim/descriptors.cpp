/*
 * Supplies the bytes of the USB descriptors that the simulated camera reports. The device
 * descriptor is a constant table, the configuration descriptor is assembled on first use and then
 * kept, and string descriptors are written into the caller's buffer on each call. Endpoint
 * addresses and packet sizes come from the header's constants.
 */
#include "sim/descriptors.h"

#include <vector>

namespace qx::sim {
namespace {

// USB descriptor fields are little-endian, so the low byte goes first: 1023 (0x03FF) becomes FF
// 03.
void Put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(uint8_t(x));
  v.push_back(uint8_t(x >> 8));
}

std::vector<uint8_t> BuildConfiguration() {
  std::vector<uint8_t> d = {9,
                            2,
                            0,
                            0,
                            /*bNumInterfaces*/ 1,
                            /*bConfigurationValue*/ 1,
                            /*iConfiguration*/ 0,
                            /*bmAttributes: bus powered*/ 0x80,
                            /*bMaxPower: 500 mA*/ 250};
  for (uint8_t alt = 0; alt < kAlternateSettings; ++alt) {
    d.insert(d.end(), {9, 4, /*bInterfaceNumber*/ 0, alt, /*bNumEndpoints*/ 2,
                       /*vendor class*/ 0xFF, 0xFF, 0xFF, /*iInterface*/ 0});
    // Isochronous, asynchronous, data endpoint, polled every frame.
    d.insert(d.end(), {7, 5, kVideoEndpoint, 0x05});
    Put16(d, kVideoPacketSizes[alt]);
    d.push_back(1);
    d.insert(d.end(), {7, 5, kButtonEndpoint, 0x03});
    Put16(d, 1);
    d.push_back(10);
  }
  // The total is known only after the loop, so the zeros at offsets 2 and 3 are patched here: 9 +
  // 8 * (9 + 7 + 7) = 193 bytes gives C1 00.
  d[2] = uint8_t(d.size());
  d[3] = uint8_t(d.size() >> 8);
  return d;
}

const std::array<uint8_t, 18> kDevice = {
    18,
    1,
    0x10,
    0x01,  // USB 1.1
    0xFF,
    0xFF,
    0xFF,  // vendor-specific class
    8,     // bMaxPacketSize0
    uint8_t(kVendorId),
    uint8_t(kVendorId >> 8),
    uint8_t(kProductId),
    uint8_t(kProductId >> 8),
    uint8_t(kDeviceRelease),
    uint8_t(kDeviceRelease >> 8),
    1,
    2,
    3,  // manufacturer, product, serial strings
    1,  // bNumConfigurations
};

}  // namespace

std::span<const uint8_t> DeviceDescriptor() {
  return kDevice;
}

std::span<const uint8_t> ConfigurationDescriptor() {
  // Built once and not changed afterwards, so the returned span stays valid.
  static const std::vector<uint8_t> config = BuildConfiguration();
  return config;
}

size_t StringDescriptor(uint8_t index, std::span<uint8_t, 256> out) {
  if (index == 0) {
    out[0] = 4;
    out[1] = 3;
    out[2] = 0x09;  // English (United States)
    out[3] = 0x04;
    return 4;
  }
  std::string_view s;
  switch (index) {
    case 1:
      s = kManufacturer;
      break;
    case 2:
      s = kProduct;
      break;
    case 3:
      s = kSerial;
      break;
    default:
      return 0;
  }
  // Each character takes two bytes after the two-byte header, so the 7 characters of kSerial give
  // 16. The length must fit one byte, which limits a string to 126 characters.
  const size_t length = 2 + 2 * s.size();
  out[0] = uint8_t(length);
  out[1] = 3;
  for (size_t i = 0; i < s.size(); ++i) {
    out[2 + 2 * i] = uint8_t(s[i]);
    out[3 + 2 * i] = 0;
  }
  return length;
}

}  // namespace qx::sim
