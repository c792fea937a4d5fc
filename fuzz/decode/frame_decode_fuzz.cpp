// Camera frames of any content through the decoders, the copier and the packer.
// Input: byte 0 the picture size, bytes 1-2 the packet size (10 bits), byte 3 the settings (bit 0
// vector decoder, bit 1 orientation, bits 2-3 the tier of vector kernels, bit 7 unsigned copy);
// the rest is the frame's packets. Buffers have exactly the sizes handed over; a rejected frame
// must leave the picture as it was, and a frame one decoder accepts the other must decode alike.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "driver/decode/cpu.h"
#include "driver/decode/frame_decode.h"

namespace {

constexpr uint32_t kSizes[][2] = {{32, 8}, {64, 16}, {96, 40}, {160, 120}, {320, 240}, {640, 480}};

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const uint32_t sizeIndex = data[0] % 6;
  const uint32_t w = kSizes[sizeIndex][0], h = kSizes[sizeIndex][1];
  const uint32_t packetSize = uint32_t(data[1]) | uint32_t(data[2] & 3) << 8;
  const uint32_t flags = data[3];
  data += 4;
  size -= 4;
  const uint32_t tierBefore = CamSetCpuTierLimit((flags >> 2) & 3);

  // One configured stream per size, as the driver keeps one while it streams: the code lookup is
  // built once, frames of any content follow.
  struct Stream {
    std::unique_ptr<FrameDecodeState> state = std::make_unique<FrameDecodeState>();
    std::vector<CodeTableEntry> lookup = std::vector<CodeTableEntry>(CAM_CODE_LOOKUP_ENTRIES);
    std::vector<uint8_t> coefficients;
  };
  static Stream streams[6];
  Stream& stream = streams[sizeIndex];
  FrameDecodeState* const state = stream.state.get();
  if (stream.coefficients.empty()) {
    CamStreamGeometry g;
    CamComputeStreamGeometry(int32_t(w), int32_t(h), 1, 12, CAM_FOURCC_I420, w * h * 3 / 2, &g);
    CamSetDecodeGeometry(state, &g);
    stream.coefficients.resize(CamGetDecodeBufferSizes(&g).CoefficientBytes);
    Check(CamAttachDecodeBuffers(state, stream.lookup.data(), CAM_CODE_LOOKUP_BYTES,
                                 stream.coefficients.data(), uint32_t(stream.coefficients.size())));
  }
  state->PacketSize = packetSize;
  CamSelectDecoders(state, flags & 1, (flags >> 1) & 1);

  // The packets in their own exactly sized allocation, so every read past them shows.
  std::vector<uint8_t> packets(data, data + size);
  const uint32_t count = packetSize ? uint32_t(size / packetSize) : uint32_t(size % 7);
  // The frame's word; a frame too short for a header keeps the last one.
  if (packets.size() >= 8 && CamFormQuantWord(packets.data()) != state->QuantWord) {
    state->QuantWord = CamFormQuantWord(packets.data());
    state->TablesStale = 1;
  }
  const uint32_t frameSize = w * h * 3 / 2;
  std::vector<uint8_t> picture(frameSize, 0xA7);
  const uint32_t r = CamDecodeCompressedFrame(state, picture.data(), frameSize, frameSize,
                                              packets.data(), count, packets.size());
  Check(r == 0 || r == frameSize);
  if (r == 0) {
    for (uint8_t b : picture) Check(b == 0xA7);
  } else {
    // The other decoder (scalar against vector) gives the same picture.
    std::vector<uint8_t> other(frameSize);
    CamSelectDecoders(state, !(flags & 1), (flags >> 1) & 1);
    Check(CamDecodeCompressedFrame(state, other.data(), frameSize, frameSize, packets.data(), count,
                                   packets.size()) == frameSize);
    Check(other == picture);
  }
  const uint32_t taken = CamCopyRawFrame(state, picture.data(), frameSize, 0, packets.data(), count,
                                         packets.size(), flags >> 7);
  Check(taken <= frameSize);
  std::vector<uint8_t> stored(flags & 0x40 ? frameSize : 10 + size % 64);
  uint8_t snapshots = uint8_t(flags);
  const CamQxvHeaderValues header = {64, flags & 1, 0, &snapshots};
  const uint32_t packed = CamPackQxvFrame(state, stored.data(), uint32_t(stored.size()),
                                          packets.data(), count, packets.size(), &header);
  Check(packed == 0 || packed == stored.size());
  CamSetCpuTierLimit(tierBefore);
  return 0;
}
