// The simulated camera's USB descriptors: one configuration with one interface whose alternate
// settings 0..7 offer an isochronous IN video endpoint (0x81) of growing maximum packet size and
// an interrupt IN endpoint (0x82, the button line; the driver leaves it alone).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace qx::sim {

inline constexpr uint16_t kVendorId = 0xF0C7;
inline constexpr uint16_t kProductId = 0x0710;
inline constexpr uint16_t kDeviceRelease = 0x0100;
inline constexpr uint8_t kVideoEndpoint = 0x81;
inline constexpr uint8_t kButtonEndpoint = 0x82;
inline constexpr uint8_t kAlternateSettings = 8;

// wMaxPacketSize of endpoint 0x81 in alternate settings 0..7.
inline constexpr std::array<uint16_t, kAlternateSettings> kVideoPacketSizes = {0,   128, 384, 512,
                                                                               640, 768, 896, 1023};

inline constexpr std::string_view kManufacturer = "qxcam";
inline constexpr std::string_view kProduct = "qxcam simulated camera";
inline constexpr std::string_view kSerial = "SIM0710";

// The 18-byte device descriptor.
std::span<const uint8_t> DeviceDescriptor();
// The whole configuration descriptor (configuration, interface and endpoint descriptors);
// its wTotalLength is its size.
std::span<const uint8_t> ConfigurationDescriptor();
// String descriptor `index` (0: the language list), written into out; returns its length, or 0
// when there is no such string.
size_t StringDescriptor(uint8_t index, std::span<uint8_t, 256> out);

}  // namespace qx::sim
