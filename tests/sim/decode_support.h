// Decodes a camera frame with the driver's decoder, for checking what the camera sends.
#pragma once

#include <cstdint>
#include <vector>

namespace qxsimtest {

// Decodes a frame of whole packets (compressed or uncompressed, by its header) at the given
// decode size into an I420 picture. Empty on rejection.
std::vector<uint8_t> DecodeFrame(const std::vector<uint8_t>& packets, uint32_t packetSize,
                                 uint32_t width, uint32_t height);

}  // namespace qxsimtest
