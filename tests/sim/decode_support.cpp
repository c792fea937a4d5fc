/*
 * Decodes one frame from start to end with a fresh decoder state: geometry, buffers and decoder
 * choice come first, then the quant word from the first packet's header, whose lowest bit picks
 * the compressed or the raw path. A failure at any step gives an empty vector.
 */
#include "tests/sim/decode_support.h"

#include <memory>

#include "driver/decode/frame_decode.h"

namespace qxsimtest {

std::vector<uint8_t> DecodeFrame(const std::vector<uint8_t>& packets, uint32_t packetSize,
                                 uint32_t width, uint32_t height) {
  if (packets.size() < packetSize || packetSize < 8) return {};
  CamStreamGeometry geometry{};
  // I420 takes 12 bits a pixel, so 160 x 120 gives 28800 bytes.
  const uint32_t frameSize = width * height * 3 / 2;
  if (CamComputeStreamGeometry(int32_t(width), int32_t(height), 1, 12, CAM_FOURCC_I420, frameSize,
                               &geometry) != CAM_GEOMETRY_OK)
    return {};
  auto state = std::make_unique<FrameDecodeState>();
  CamSetDecodeGeometry(state.get(), &geometry);
  state->PacketSize = packetSize;
  std::vector<CodeTableEntry> lookup(CAM_CODE_LOOKUP_ENTRIES);
  std::vector<uint8_t> coefficients(frameSize + 16);
  if (!CamAttachDecodeBuffers(state.get(), lookup.data(), CAM_CODE_LOOKUP_BYTES,
                              coefficients.data(), uint32_t(coefficients.size())))
    return {};
  CamSelectDecoders(state.get(), 0, 1);
  const QuantWord word = CamFormQuantWord(packets.data());
  state->QuantWord = word;
  state->TablesStale = 1;
  std::vector<uint8_t> picture(frameSize);
  // Rounds down, so a partial packet at the end is not counted.
  const uint32_t count = uint32_t(packets.size() / packetSize);
  uint32_t result;
  if (word & 1) {
    result = CamDecodeCompressedFrame(state.get(), picture.data(), frameSize, 1, packets.data(),
                                      count, packets.size());
  } else {
    result = CamCopyRawFrame(state.get(), picture.data(), frameSize, 1, packets.data(), count,
                             packets.size(), 1);
  }
  // Zero means rejection; the picture may be partly written by then and is dropped.
  if (result == 0) return {};
  return picture;
}

}  // namespace qxsimtest
