// Fuzz target: the first bytes choose the picture size, packet size, quantisation word and
// variants; the rest is the raw frame. Buffers have exactly the sizes handed over.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "driver/decode/frame_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  static const uint32_t kSizes[][2] = {{32, 8}, {64, 16}, {160, 120}, {96, 40}};
  const uint32_t w = kSizes[data[0] % 4][0], h = kSizes[data[0] % 4][1];
  const uint32_t packetSize = uint32_t(data[1]) | uint32_t(data[2] & 3) << 8;
  const uint32_t flags = data[3];
  data += 4;
  size -= 4;

  static auto state = std::make_unique<FrameDecodeState>();
  *state = FrameDecodeState{};
  CamStreamGeometry g;
  CamComputeStreamGeometry(int32_t(w), int32_t(h), 1, 12, CAM_FOURCC_I420, w * h * 3 / 2, &g);
  CamSetDecodeGeometry(state.get(), &g);
  state->PacketSize = packetSize;
  std::vector<CodeTableEntry> lookup(256);
  std::vector<uint8_t> coefficients(CamGetDecodeBufferSizes(&g).CoefficientBytes);
  if (!CamAttachDecodeBuffers(state.get(), lookup.data(), CAM_CODE_LOOKUP_BYTES,
                              coefficients.data(), uint32_t(coefficients.size()))) {
    return 0;
  }
  CamSelectDecoders(state.get(), flags & 1, (flags >> 1) & 1);

  std::vector<uint8_t> packets(data, data + size);
  const uint32_t count = packetSize ? uint32_t(size / packetSize) : uint32_t(size % 7);
  if (packets.size() >= 8) {
    state->QuantWord = CamFormQuantWord(packets.data()) | 1;
    state->TablesStale = 1;
  }
  std::vector<uint8_t> picture(w * h * 3 / 2);
  const uint32_t frameSize = uint32_t(picture.size());
  if (CamDecodeCompressedFrame(state.get(), picture.data(), frameSize, frameSize, packets.data(),
                               count, packets.size()) != 0) {
    // A frame one decoder accepts, the other gives the same picture.
    std::vector<uint8_t> other(picture.size());
    CamSelectDecoders(state.get(), !(flags & 1), (flags >> 1) & 1);
    state->TablesStale = 1;
    if (CamDecodeCompressedFrame(state.get(), other.data(), frameSize, frameSize, packets.data(),
                                 count, packets.size()) != frameSize ||
        other != picture) {
      __builtin_trap();
    }
  }
  CamCopyRawFrame(state.get(), picture.data(), frameSize, 0, packets.data(), count, packets.size(),
                  flags >> 7);
  std::vector<uint8_t> stored(flags % 2 ? frameSize : 40);
  CamPackQxvFrame(state.get(), stored.data(), uint32_t(stored.size()), packets.data(), count,
                  packets.size(), nullptr);
  return 0;
}
