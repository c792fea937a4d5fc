// The encoder checked on its own: header and quantisation word, packet layout and sequence
// bytes, the bit stream read back with a reference reader, and picture quality through a
// reference reconstruction.
#include "encoder/encoder.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "encoder/test_picture.h"
#include "tests/encoder/reference_decoder.h"

namespace {

std::vector<uint8_t> Picture(uint32_t w, uint32_t h, uint32_t frame = 0) {
  std::vector<uint8_t> p(size_t(w) * h * 3 / 2);
  EXPECT_TRUE(qx::GenerateTestPicture(w, h, p, frame));
  return p;
}

struct Encoded {
  std::vector<uint8_t> bytes;
  uint32_t packets;
};

Encoded EncodeWith(qx::FrameEncoder& enc, const std::vector<uint8_t>& pic, uint32_t word,
                   bool snapshot = false) {
  std::vector<uint8_t> out(enc.MaxFrameBytes());
  const size_t n = enc.Encode(pic, word, snapshot, out);
  EXPECT_NE(n, 0u) << enc.LastError();
  EXPECT_EQ(n % enc.PacketSize(), 0u);
  out.resize(n);
  return {out, uint32_t(n / enc.PacketSize())};
}

TEST(QuantWord, CameraSettingsDecodeToTheFormatsStepsAndOffsets) {
  // band 1, 2, 3 step/offset per "QXV<digit>"; band 0 step 1, knee 96, compressed.
  struct Row {
    int digit, s1, o1, s2, o2, s3, o3;
  };
  const Row rows[] = {{1, 1, 0, 1, 0, 1, 0}, {2, 2, 2, 2, 2, 2, 2}, {3, 2, 2, 2, 2, 4, 2},
                      {4, 1, 0, 2, 2, 4, 4}, {5, 2, 2, 2, 4, 4, 4}, {6, 2, 2, 4, 4, 4, 4},
                      {7, 4, 4, 4, 4, 4, 4}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.digit);
    const qx::QuantParams p = qx::DecodeQuantWord(qx::QxvQuantWord(r.digit));
    EXPECT_TRUE(p.compressed);
    EXPECT_EQ(p.band0Step, 1);
    EXPECT_EQ(p.knee, 96);
    EXPECT_EQ(p.band1Step, r.s1);
    EXPECT_EQ(p.band1Offset, r.o1);
    EXPECT_EQ(p.band2Step, r.s2);
    EXPECT_EQ(p.band2Offset, r.o2);
    EXPECT_EQ(p.band3Step, r.s3);
    EXPECT_EQ(p.band3Offset, r.o3);
  }
  EXPECT_EQ(qx::QxvQuantWord(1), 0xC00001u);
  EXPECT_EQ(qx::QxvQuantWord(0), 0u);
  EXPECT_EQ(qx::QxvQuantWord(8), 0u);
  EXPECT_EQ(qx::StreamQuantWord(), qx::QxvQuantWord(4));
}

TEST(FrameHeader, CarriesTheWordAndTheSnapshotBit) {
  for (uint32_t word : {0x000000u, 0xC00001u, 0xFFFFFFu, 0x3F0001u, 0x400000u, 0x123457u}) {
    for (bool snap : {false, true}) {
      uint8_t h[8];
      qx::WriteFrameHeader(h, word, snap);
      EXPECT_EQ(h[0], 0);
      EXPECT_EQ(qx::ReadQuantWord(h), word);
      EXPECT_EQ(h[2] & 0x80, snap ? 0x80 : 0);
      EXPECT_EQ(h[3] & 0x3F, 0);  // only bits 6 and 7 of byte 3 carry the word
      EXPECT_EQ(h[7] & 0xC0, 0);
    }
  }
}

TEST(Encoder, RejectsBadConfigurationAndInput) {
  qx::FrameEncoder enc;
  std::vector<uint8_t> out(1 << 20), pic(28800);
  EXPECT_EQ(enc.Encode(pic, 1, false, out), 0u);  // not configured
  EXPECT_FALSE(enc.Configure(176, 144, 1023));
  EXPECT_FALSE(enc.Configure(320, 200, 1023));
  EXPECT_FALSE(enc.Configure(160, 120, 8));
  EXPECT_FALSE(enc.Configure(160, 120, 70000));
  ASSERT_TRUE(enc.Configure(160, 120, 1023));
  EXPECT_EQ(enc.Encode(std::span(pic).first(28799), 1, false, out), 0u);
  EXPECT_STRNE(enc.LastError(), "");
  std::vector<uint8_t> small(1023);
  EXPECT_EQ(enc.Encode(pic, 0, false, small), 0u);  // uncompressed needs 29 packets
  EXPECT_EQ(enc.Encode(pic, 0, false, out), 29u * 1023);
}

TEST(Encoder, UncompressedFrameHasTheRowOrderAndSequenceBytes) {
  // 640x480 at S = 1023 takes 451 packets, so the sequence byte wraps from 254 to 1.
  qx::FrameEncoder enc;
  ASSERT_TRUE(enc.Configure(640, 480, 1023));
  const auto pic = Picture(640, 480);
  const Encoded e = EncodeWith(enc, pic, qx::kUncompressedQuantWord, true);
  ASSERT_EQ(e.packets, 451u);
  EXPECT_EQ(e.packets, qx::UncompressedPacketCount(460800, 1023));
  uint8_t expect = 0;
  for (uint32_t p = 0; p < e.packets; ++p) {
    ASSERT_EQ(e.bytes[size_t(p) * 1023], expect) << "packet " << p;
    expect = qx::NextSequence(expect);
  }
  EXPECT_EQ(e.bytes[1023 * 254], 254);
  EXPECT_EQ(e.bytes[1023 * 255], 1);
  EXPECT_EQ(e.bytes[2], 0x80);
  EXPECT_EQ(qx::ReadQuantWord(e.bytes.data()), 0u);
  EXPECT_EQ(qxtest::ReferenceCopy(e.bytes.data(), e.packets, 1023, 640, 480), pic);
}

TEST(Encoder, UncompressedRowsMaySpanPacketsAtAnySize) {
  struct Case {
    uint32_t w, h, s;
  };
  for (const Case c : {Case{160, 120, 16}, Case{160, 120, 1023}, Case{320, 240, 17},
                       Case{320, 240, 40000}, Case{640, 480, 957}}) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " S=" << c.s);
    qx::FrameEncoder enc;
    ASSERT_TRUE(enc.Configure(c.w, c.h, c.s));
    const auto pic = Picture(c.w, c.h, 3);
    const Encoded e = EncodeWith(enc, pic, 0);
    EXPECT_EQ(qxtest::ReferenceCopy(e.bytes.data(), e.packets, c.s, c.w, c.h), pic);
  }
}

// Every QXV setting at every decode size: the stream reads back (with the decoder's 8-bit window
// rules) into exactly the quantised values, every block but the last closed with 10 and the last
// ended by the end-of-frame mark, and the frame fits the packet budget.
TEST(Encoder, CompressedStreamReadsBackBlockForBlock) {
  for (uint32_t w : {160u, 320u, 640u}) {
    const uint32_t h = w * 3 / 4, frameSize = w * h * 3 / 2;
    const auto pic = Picture(w, h, 1);
    for (int digit = 1; digit <= 7; digit += w == 640 ? 6 : 1) {  // 640x480: finest, coarsest
      SCOPED_TRACE(testing::Message() << w << "x" << h << " QXV" << digit);
      qx::FrameEncoder enc;
      ASSERT_TRUE(enc.Configure(w, h, 1023));
      const Encoded e = EncodeWith(enc, pic, qx::QxvQuantWord(digit));
      EXPECT_LE(e.packets, frameSize / 1023 + 1);
      EXPECT_LE(enc.LastStats().payloadBytes, frameSize - 10);
      EXPECT_EQ(enc.LastStats().blocks, w * h * 3 / 64);
      EXPECT_EQ(qx::ReadQuantWord(e.bytes.data()), qx::QxvQuantWord(digit));
      const auto r = qxtest::ReferenceUnpack(e.bytes.data(), e.packets, 1023, frameSize);
      ASSERT_TRUE(r.ok);
      EXPECT_TRUE(r.endMarkSeen);
      EXPECT_EQ(r.blocksClosedByEob, w * h * 3 / 64 - 1);
      const auto coeffs = enc.Coefficients();
      EXPECT_TRUE(std::equal(coeffs.begin(), coeffs.end(), r.values.begin()));
    }
  }
}

// Quality through the reference reconstruction; the figures are what the camera's settings
// give on the test scene, with some margin.
TEST(Encoder, CompressedFramesKeepThePicture) {
  const double kMinPsnr[8] = {0, 47.5, 41.5, 40.5, 41, 39.5, 38.5, 37};
  for (uint32_t w : {160u, 320u}) {  // 640x480 goes through the driver decoder (round trips)
    const uint32_t h = w * 3 / 4;
    const auto pic = Picture(w, h);
    qx::FrameEncoder enc;
    ASSERT_TRUE(enc.Configure(w, h, 1023));
    for (int digit = 1; digit <= 7; ++digit) {
      SCOPED_TRACE(testing::Message() << w << "x" << h << " QXV" << digit);
      const Encoded e = EncodeWith(enc, pic, qx::QxvQuantWord(digit));
      EXPECT_EQ(enc.LastStats().deadZone, 0u);
      const auto r = qxtest::ReferenceUnpack(e.bytes.data(), e.packets, 1023, w * h * 3 / 2);
      ASSERT_TRUE(r.ok);
      const auto back = qxtest::ReferenceReconstruct(r.values, qx::QxvQuantWord(digit), w, h);
      const auto psnr = qx::PicturePsnrI420(pic, back, w, h);
      EXPECT_GE(psnr.all, kMinPsnr[digit]) << "luma " << psnr.luma;
    }
  }
}

// A picture of pure noise does not fit at the finest setting: the encoder drops small detail
// values until it does, and the frame still reads back.
TEST(Encoder, NoiseFitsThePacketBudget) {
  std::mt19937 rng(7);
  std::vector<uint8_t> pic(320 * 240 * 3 / 2);
  for (auto& b : pic) b = uint8_t(rng());
  for (uint32_t maxPackets : {0u, 40u}) {
    SCOPED_TRACE(maxPackets);
    qx::FrameEncoder enc;
    ASSERT_TRUE(enc.Configure(320, 240, 1023, maxPackets));
    const Encoded e = EncodeWith(enc, pic, qx::QxvQuantWord(1));
    EXPECT_GT(enc.LastStats().deadZone, 0u);
    EXPECT_LE(e.packets, maxPackets ? maxPackets : 320u * 240 * 3 / 2 / 1023 + 1);
    const auto r = qxtest::ReferenceUnpack(e.bytes.data(), e.packets, 1023, 320 * 240 * 3 / 2);
    ASSERT_TRUE(r.ok);
    const auto coeffs = enc.Coefficients();
    EXPECT_TRUE(std::equal(coeffs.begin(), coeffs.end(), r.values.begin()));
  }
}

// The knee and band-0 step of an arbitrary word are honoured: a flat grey picture at several
// levels comes back exactly with steps 1 and knee 0 (band 0 doubles: even values are exact).
TEST(Encoder, ArbitraryWordsRoundTrip) {
  for (uint32_t word : {0x000001u, 0x400001u, 0xC00001u, 0x3FFFFFu, 0x2A5A5Bu}) {
    SCOPED_TRACE(testing::Message() << std::hex << word);
    qx::FrameEncoder enc;
    ASSERT_TRUE(enc.Configure(160, 120, 600));
    const auto pic = Picture(160, 120);
    const Encoded e = EncodeWith(enc, pic, word);
    const auto r = qxtest::ReferenceUnpack(e.bytes.data(), e.packets, 600, 28800);
    ASSERT_TRUE(r.ok);
    const auto back = qxtest::ReferenceReconstruct(r.values, word, 160, 120);
    EXPECT_GT(qx::PicturePsnrI420(pic, back, 160, 120).all, 15.0);
  }
  qx::FrameEncoder enc;
  ASSERT_TRUE(enc.Configure(160, 120, 1023));
  for (uint8_t level : {0, 60, 128, 200, 254}) {
    std::vector<uint8_t> flat(28800, level);
    const Encoded e = EncodeWith(enc, flat, 0x000001);
    const auto r = qxtest::ReferenceUnpack(e.bytes.data(), e.packets, 1023, 28800);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(qxtest::ReferenceReconstruct(r.values, 0x000001, 160, 120), flat) << int(level);
  }
}

TEST(TestPicture, IsDeterministicAndMoves) {
  const auto a = Picture(320, 240, 0), b = Picture(320, 240, 0), c = Picture(320, 240, 5);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  // Something of everything: dark and bright luma, strong colour.
  const auto [lo, hi] = std::minmax_element(a.begin(), a.begin() + 320 * 240);
  EXPECT_LT(*lo, 40);
  EXPECT_GT(*hi, 200);
  std::vector<uint8_t> shortBuf(100);
  EXPECT_FALSE(qx::GenerateTestPicture(320, 240, shortBuf));
  std::vector<uint8_t> big(321 * 240 * 2);
  EXPECT_FALSE(qx::GenerateTestPicture(321, 240, big));
}

// The encoder's bytes do not change when its code is made faster: every setting on gradients
// (integer arithmetic only, so every build makes the same pictures), on noise and on a nearly flat
// picture, at three sizes, hashed (FNV-1a) against the value the encoder gave before.
TEST(Encoder, OutputStaysTheSame) {
  uint64_t h = 1469598103934665603ull;
  std::mt19937 rng(5);
  for (uint32_t w : {160u, 320u, 640u}) {
    const uint32_t height = w * 3 / 4;
    std::vector<uint8_t> pic(w * height * 3 / 2);
    for (int kind = 0; kind < 3; ++kind) {
      if (kind == 0)
        for (size_t i = 0; i < pic.size(); ++i)
          pic[i] = uint8_t((i % w) * 3 + (i / w) * 5 + rng() % 16);
      else
        for (auto& b : pic) b = uint8_t(kind == 1 ? rng() : (rng() % 8) + 120);
      for (int digit = 1; digit <= 7; ++digit) {
        qx::FrameEncoder e;
        ASSERT_TRUE(e.Configure(w, height, 1023));
        std::vector<uint8_t> out(e.MaxFrameBytes());
        const size_t n = e.Encode(pic, qx::QxvQuantWord(digit), false, out);
        for (size_t i = 0; i < n; ++i) h = (h ^ out[i]) * 1099511628211ull;
        h = (h ^ n) * 1099511628211ull;
      }
    }
  }
  EXPECT_EQ(h, 0x241f505f59886ae0ull);
}

}  // namespace
