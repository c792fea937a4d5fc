// A plain, slow decoder of camera frames written straight from the frame format, used to
// check the encoder on its own (independently of driver/decode): the unpacking with its 8-bit
// window, the dequantisation and the row synthesis.
#pragma once

#include <cstdint>
#include <vector>

namespace qxtest {

struct UnpackResult {
  bool ok = false;
  std::vector<int8_t> values;  // frameSize values on success
  uint32_t blocksClosedByEob = 0;
  bool endMarkSeen = false;
};

// Unpacks the compressed stream of `packets` (count x S bytes) into frameSize values.
UnpackResult ReferenceUnpack(const uint8_t* packets, uint32_t count, uint32_t packetSize,
                             uint32_t frameSize);

// Dequantises and reconstructs the values into an I420 picture (normal orientation).
std::vector<uint8_t> ReferenceReconstruct(const std::vector<int8_t>& values, uint32_t quantWord,
                                          uint32_t width, uint32_t height);

// Copies an uncompressed frame into an I420 picture (unsigned samples); empty on a sequence
// mismatch.
std::vector<uint8_t> ReferenceCopy(const uint8_t* packets, uint32_t count, uint32_t packetSize,
                                   uint32_t width, uint32_t height);

}  // namespace qxtest
