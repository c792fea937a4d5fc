// The uncompressed copier and the QXV1..QXV7 packer.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "driver/decode/frame_decode.h"
#include "tests/decode/decode_test_support.h"

namespace {

using qxtest::TestDecoder;

// The payload of an uncompressed w x h frame: unit r is Y row r then chroma row r/2 of U (r
// even) or V (r odd); sample values encode their plane, row and column.
std::vector<uint8_t> RawPayload(uint32_t w, uint32_t h) {
  std::vector<uint8_t> out;
  for (uint32_t r = 0; r < h; ++r) {
    for (uint32_t x = 0; x < w; ++x) out.push_back(uint8_t(r * 7 + x));
    for (uint32_t x = 0; x < w / 2; ++x) out.push_back(uint8_t(0x40 + (r % 2) * 0x40 + r / 2 + x));
  }
  return out;
}

// Where sample (plane, row, x) of the payload above ends up, and its value.
uint8_t ExpectedSample(const std::vector<uint8_t>& pic, uint32_t w, uint32_t h, int plane,
                       uint32_t row, uint32_t x, bool mirrored) {
  const uint32_t width = plane == 0 ? w : w / 2;
  const size_t base = plane == 0 ? 0 : plane == 1 ? w * h : w * h * 5 / 4;
  return pic[base + size_t(row) * width + (mirrored ? width - 1 - x : x)];
}

TEST(RawCopy, DistributesRowsAndPlanes) {
  const uint32_t w = 32, h = 8, s = 37;  // rows straddle packets at this size
  const std::vector<uint8_t> payload = RawPayload(w, h);
  const std::vector<uint8_t> packets = qxtest::Packetise(payload, s, 0);
  const uint32_t count = uint32_t(packets.size() / s);
  for (uint32_t toUnsigned : {0u, 1u}) {
    for (uint32_t orientation : {1u, 0u}) {
      TestDecoder d(w, h, s, 0, orientation);
      std::vector<uint8_t> pic(w * h * 3 / 2, 0xEE);
      ASSERT_EQ(CamCopyRawFrame(d.get(), pic.data(), uint32_t(pic.size()), 0, packets.data(), count,
                                packets.size(), toUnsigned),
                w * h * 3 / 2);
      const uint8_t add = toUnsigned ? 0x80 : 0;
      const bool mirrored = orientation == 0;
      for (uint32_t r = 0; r < h; ++r) {
        for (uint32_t x = 0; x < w; ++x)
          ASSERT_EQ(ExpectedSample(pic, w, h, 0, r, x, mirrored), uint8_t(r * 7 + x + add));
        for (uint32_t x = 0; x < w / 2; ++x) {
          ASSERT_EQ(ExpectedSample(pic, w, h, 1 + int(r % 2), r / 2, x, mirrored),
                    uint8_t(0x40 + (r % 2) * 0x40 + r / 2 + x + add));
        }
      }
    }
  }
}

TEST(RawCopy, LastPacketIsNotChecked) {
  const uint32_t w = 32, h = 8, s = 64;
  std::vector<uint8_t> packets = qxtest::Packetise(RawPayload(w, h), s, 0);
  const uint32_t count = uint32_t(packets.size() / s);
  TestDecoder d(w, h, s);
  std::vector<uint8_t> pic(w * h * 3 / 2);
  packets[size_t(count - 1) * s] = 200;  // wrong sequence byte on the last packet: accepted
  EXPECT_EQ(CamCopyRawFrame(d.get(), pic.data(), uint32_t(pic.size()), 0, packets.data(), count,
                            packets.size(), 1),
            w * h * 3 / 2);
  packets[size_t(count - 2) * s] = 200;  // on any other packet: refused
  EXPECT_EQ(CamCopyRawFrame(d.get(), pic.data(), uint32_t(pic.size()), 0, packets.data(), count,
                            packets.size(), 1),
            0u);
}

TEST(RawCopy, ShortAndLongFrames) {
  const uint32_t w = 32, h = 8, s = 64, frameSize = w * h * 3 / 2;
  std::vector<uint8_t> packets = qxtest::Packetise(RawPayload(w, h), s, 0);
  const uint32_t count = uint32_t(packets.size() / s);
  TestDecoder d(w, h, s);
  // Lost packets: the frame still reports its size, the missing samples are mid-grey.
  std::vector<uint8_t> pic(frameSize, 0xEE);
  EXPECT_EQ(CamCopyRawFrame(d.get(), pic.data(), frameSize, 0, packets.data(), 2, 2 * s, 1),
            frameSize);
  EXPECT_EQ(pic[frameSize - 1], 0x80);
  EXPECT_EQ(std::count(pic.begin(), pic.end(), 0xEE), 0);
  // Extra packets after a complete frame: nothing beyond the picture is written.
  std::vector<uint8_t> longer = packets;
  for (int extra = 0; extra < 3; ++extra) {
    const size_t at = longer.size();
    longer.resize(at + s, 0x11);
    longer[at] = uint8_t(count + extra);
  }
  std::vector<uint8_t> exact(frameSize);
  EXPECT_EQ(CamCopyRawFrame(d.get(), exact.data(), frameSize, 0, longer.data(), count + 3,
                            longer.size(), 1),
            frameSize);
  // Picture buffer too small, no packets, packet size too small for a header.
  EXPECT_EQ(CamCopyRawFrame(d.get(), pic.data(), frameSize - 1, 0, packets.data(), count,
                            packets.size(), 1),
            0u);
  EXPECT_EQ(CamCopyRawFrame(d.get(), pic.data(), frameSize, 0, packets.data(), 0, 0, 1), 0u);
  d->PacketSize = 8;
  EXPECT_EQ(
      CamCopyRawFrame(d.get(), pic.data(), frameSize, 0, packets.data(), count, packets.size(), 1),
      0u);
}

TEST(QxvPack, StoredForm) {
  const uint32_t s = 40;
  std::vector<uint8_t> payload(100);
  std::iota(payload.begin(), payload.end(), uint8_t(1));
  const std::vector<uint8_t> packets = qxtest::Packetise(payload, s, 0x123457);
  const uint32_t count = uint32_t(packets.size() / s);  // 32 + 39 + 29 of 39
  ASSERT_EQ(count, 3u);
  TestDecoder d(32, 8, s);
  uint8_t snapshots = 2;
  const CamQxvHeaderValues header = {0x140, 0x101, 0x2, &snapshots};
  std::vector<uint8_t> out(384, 0xEE);
  ASSERT_EQ(CamPackQxvFrame(d.get(), out.data(), uint32_t(out.size()), packets.data(), count,
                            packets.size(), &header),
            out.size());
  EXPECT_EQ(out[0], 0x40);
  EXPECT_EQ(out[1], 0x01);
  EXPECT_EQ(out[2], 0x02);
  EXPECT_EQ(out[3], 2);
  EXPECT_EQ(snapshots, 1);
  for (int i = 4; i < 10; ++i) EXPECT_EQ(out[i], 0xEE) << "not written";
  // 10 + (S - 8) + 2 (S - 1) bytes of payload, the padding of the last packet included.
  for (size_t i = 0; i < 100; ++i) EXPECT_EQ(out[10 + i], payload[i]);
  EXPECT_EQ(out[10 + 32 + 39 + 39], 0xEE);

  // Truncated to a small buffer; a sequence mismatch refuses the frame and keeps the count.
  std::vector<uint8_t> small(50, 0xEE);
  EXPECT_EQ(
      CamPackQxvFrame(d.get(), small.data(), 50, packets.data(), count, packets.size(), &header),
      50u);
  EXPECT_EQ(small[49], payload[39]);
  EXPECT_EQ(snapshots, 0);
  std::vector<uint8_t> broken = packets;
  broken[2 * s] = 3;
  snapshots = 1;
  std::vector<uint8_t> untouched(384, 0xEE);
  EXPECT_EQ(
      CamPackQxvFrame(d.get(), untouched.data(), 384, broken.data(), count, broken.size(), &header),
      0u);
  EXPECT_EQ(snapshots, 1);
  EXPECT_EQ(std::count(untouched.begin(), untouched.end(), 0xEE), 384);
  EXPECT_EQ(
      CamPackQxvFrame(d.get(), untouched.data(), 9, packets.data(), count, packets.size(), &header),
      0u);
}

}  // namespace
