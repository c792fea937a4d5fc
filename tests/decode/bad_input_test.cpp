// Damaged frames: random and mutated packets against the decoder, the copier and the packer,
// with buffers of exactly the handed-over sizes so that any stray access shows under the
// address sanitizer. The unpacker is also compared with the step-by-step model of the stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "driver/decode/frame_decode.h"
#include "tests/decode/decode_test_support.h"
#include "tests/decode/guarded_buffer.h"

namespace {

using qxtest::TestDecoder;

// A valid frame of random coefficients at w x h, packet size s.
std::vector<uint8_t> ValidFrame(std::mt19937& rng, uint32_t w, uint32_t h, uint32_t s) {
  std::vector<int8_t> coeffs(size_t(w) * h * 3 / 2);
  for (auto& c : coeffs) {
    const uint32_t r = rng() % 100;
    c = r < 70 ? 0 : r < 90 ? int8_t(int(rng() % 9) - 4) : int8_t(rng());
  }
  return qxtest::Packetise(qxtest::CodeFrame(coeffs), s, 1 | (rng() & 0xFFFFFE));
}

// One damage of the kinds a bus and a camera produce.
void Mutate(std::mt19937& rng, std::vector<uint8_t>& packets, uint32_t s) {
  const uint32_t count = uint32_t(packets.size() / s);
  switch (rng() % 7) {
    case 0:  // flipped bits in the payload
      for (int i = 0, n = 1 + int(rng() % 8); i < n; ++i) {
        const size_t at = rng() % packets.size();
        if (at % s != 0) packets[at] ^= uint8_t(1u << (rng() % 8));
      }
      break;
    case 1:  // lost packets at the end
      packets.resize(size_t(1 + rng() % count) * s);
      break;
    case 2:  // a lost packet in the middle
      if (count > 2) {
        const size_t k = 1 + rng() % (count - 2);
        packets.erase(packets.begin() + k * s, packets.begin() + (k + 1) * s);
      }
      break;
    case 3:  // a wrong sequence byte
      packets[size_t(rng() % count) * s] = uint8_t(rng());
      break;
    case 4:  // extra packets of noise with proper sequence bytes
      for (int i = 0, n = 1 + int(rng() % 3); i < n; ++i) {
        const size_t at = packets.size();
        packets.resize(at + s);
        for (size_t b = at; b < at + s; ++b) packets[b] = uint8_t(rng());
        packets[at] = uint8_t((at / s - 1) % 254 + 1);
      }
      break;
    case 5:  // a run of noise
    {
      const size_t at = rng() % packets.size(), n = 1 + rng() % 64;
      for (size_t b = at; b < at + n && b < packets.size(); ++b)
        if (b % s != 0) packets[b] = uint8_t(rng());
      break;
    }
    default:  // all-ones or all-zeros payload tail
    {
      const uint8_t fill = (rng() & 1) ? 0xFF : 0x00;
      for (size_t b = rng() % packets.size(); b < packets.size(); ++b)
        if (b % s != 0) packets[b] = fill;
      break;
    }
  }
}

TEST(BadInput, UnpackerAgreesWithStreamModel) {
  std::mt19937 rng(41);
  const uint32_t sizes[][2] = {{32, 8}, {64, 8}, {160, 120}};
  int accepted = 0, rejected = 0;
  for (int iter = 0; iter < qxtest::Rounds(600); ++iter) {
    const uint32_t w = sizes[iter % 3][0], h = sizes[iter % 3][1];
    const uint32_t s = 9 + rng() % (iter % 3 == 2 ? 1015 : 60);
    std::vector<uint8_t> packets = ValidFrame(rng, w, h, s);
    if (iter % 5 != 0) Mutate(rng, packets, s);
    TestDecoder d(w, h, s);
    const uint32_t count = uint32_t(packets.size() / s);
    std::vector<int8_t> model;
    const bool expect =
        qxtest::ModelUnpack(packets.data(), count, s, d->FrameSize, d->CodeLookup, &model);
    // What the previous frame left in the buffer must not show through.
    std::memset(d->Coefficients, 0x5A, d->FrameSize);
    const bool got = CamUnpackCoefficients(d.get(), packets.data(), count, packets.size());
    ASSERT_EQ(got, expect) << "iteration " << iter;
    if (got) {
      ASSERT_EQ(0, std::memcmp(model.data(), d->Coefficients, d->FrameSize)) << iter;
      ++accepted;
    } else {
      ++rejected;
    }
  }
  EXPECT_GT(accepted, qxtest::Rounds(100));
  EXPECT_GT(rejected, qxtest::Rounds(100));
}

TEST(BadInput, RandomPacketsNeverEscapeTheirBuffers) {
  std::mt19937 rng(42);
  constexpr uint8_t kUntouched = 0x33;
  for (int iter = 0; iter < qxtest::Rounds(600); ++iter) {
    const uint32_t w = iter % 2 ? 32 : 160, h = iter % 2 ? 8 : 120;
    const uint32_t frameSize = w * h * 3 / 2;
    const uint32_t s = rng() % 1100;  // 0 and tiny packet sizes included
    const uint32_t count = rng() % 40;
    const qxtest::Edge edge = qxtest::kEdges[iter % 2];
    qxtest::Guarded<uint8_t> packets(size_t(count) * s, edge, rng() % 32);
    for (size_t i = 0; i < packets.size(); ++i) {
      packets[i] = uint8_t(rng());
      if (s && i % s == 0) packets[i] = uint8_t(i / s == 0 ? 0 : (i / s - 1) % 254 + 1);
    }
    TestDecoder d(w, h, s, rng() & 1, rng() & 1);
    qxtest::Guarded<uint8_t> pic(frameSize, edge, rng() % 32);
    std::memset(pic.data(), kUntouched, frameSize);
    const bool tooMany = rng() % 4 == 0;  // sometimes claims more packets than the memory holds
    const uint32_t declared = count + (tooMany ? 1 : 0);
    d->TablesStale = 1;
    d->QuantWord = 1 | (rng() & 0xFFFFFE);
    const uint32_t decoded = CamDecodeCompressedFrame(d.get(), pic.data(), frameSize, frameSize,
                                                      packets.data(), declared, packets.size());
    ASSERT_TRUE(decoded == 0 || decoded == frameSize) << iter;
    if (tooMany && s != 0) {
      ASSERT_EQ(decoded, 0u) << iter;
    }
    if (decoded == 0) {
      for (size_t i = 0; i < frameSize; ++i) ASSERT_EQ(pic[i], kUntouched) << iter << " at " << i;
    }
    ASSERT_TRUE(pic.GuardIntact()) << iter;
    const uint32_t taken = CamCopyRawFrame(d.get(), pic.data(), frameSize, frameSize,
                                           packets.data(), declared, packets.size(), rng() & 1);
    ASSERT_LE(taken, frameSize) << iter;  // the payload bytes taken, at most a frame
    ASSERT_TRUE(pic.GuardIntact()) << iter;
    const uint32_t outSize = uint32_t(rng() % (frameSize + 20));
    qxtest::Guarded<uint8_t> out(outSize, edge, rng() % 32);
    std::memset(out.data(), kUntouched, outSize);
    const uint32_t packed = CamPackQxvFrame(d.get(), out.data(), outSize, packets.data(), declared,
                                            packets.size(), nullptr);
    ASSERT_TRUE(packed == 0 || packed == outSize) << iter;
    if (packed == 0) {
      for (size_t i = 0; i < outSize; ++i) ASSERT_EQ(out[i], kUntouched) << iter << " at " << i;
    }
    ASSERT_TRUE(out.GuardIntact()) << iter;
  }
}

// A frame whose blocks all close with the end of block (no end mark) and whose stream fills the
// last packet: it is whole when nothing follows, but a packet after it, out of sequence or not,
// is stream the frame would need to end, so the frame is refused (a frame with its end mark is
// complete before such a packet).
TEST(BadInput, FrameFilledWithoutEndMark) {
  const uint32_t w = 32, h = 8, frameSize = w * h * 3 / 2;
  std::mt19937 rng(44);
  std::vector<int8_t> coeffs(frameSize);
  auto code = [&](bool endMark) {
    qxtest::BitWriter bits;
    for (size_t b = 0; b < frameSize / 32; ++b)
      qxtest::PutBlock(bits, coeffs.data() + 32 * b, endMark && b + 1 == frameSize / 32);
    return bits;
  };
  // Values whose stream without the mark ends on a byte boundary, then the 8 bits that follow
  // the last code (a code is taken only while more than 8 bits remain from its start), and a
  // packet size whose packets that fills to their last byte.
  do {
    for (auto& c : coeffs) c = rng() % 3 ? 0 : int8_t(int(rng() % 9) - 4);
  } while (code(false).BitCount() % 8 != 0);
  std::vector<uint8_t> noMark = code(false).Bytes();
  noMark.push_back(0);
  const size_t bytes = noMark.size();
  uint32_t s = 9;
  while (s < 200 && (bytes < s - 8 || (bytes - (s - 8)) % (s - 1) != 0)) ++s;
  ASSERT_LT(s, 200u);
  const std::vector<uint8_t> filled = qxtest::Packetise(noMark, s, 1);
  ASSERT_EQ(filled.size() % s, 0u);
  const uint32_t packets = uint32_t(filled.size() / s);
  auto withPacket = [&](const std::vector<uint8_t>& frame, uint8_t sequence) {
    std::vector<uint8_t> out = frame;
    out.resize(out.size() + s, 0);
    out[out.size() - s] = sequence;
    return out;
  };
  const uint8_t next = uint8_t(packets % 254 + 1);  // the sequence byte that would follow
  const std::vector<uint8_t> marked = qxtest::Packetise(code(true).Bytes(), s, 1);
  const uint8_t nextMarked = uint8_t(marked.size() / s % 254 + 1);
  struct Case {
    const char* name;
    std::vector<uint8_t> frame;
    bool whole;
  } cases[] = {
      {"filled, nothing after", filled, true},
      {"filled, then out of sequence", withPacket(filled, uint8_t(next + 7)), false},
      {"filled, then in sequence", withPacket(filled, next), false},
      {"with its mark, then out of sequence", withPacket(marked, uint8_t(nextMarked + 7)), true},
  };
  for (const Case& c : cases) {
    for (uint32_t mmx : {0u, 1u}) {
      for (uint32_t orientation : {0u, 1u}) {
        TestDecoder d(w, h, s, mmx, orientation);
        std::vector<int8_t> model;
        EXPECT_EQ(qxtest::ModelUnpack(c.frame.data(), uint32_t(c.frame.size() / s), s, frameSize,
                                      d->CodeLookup, &model),
                  c.whole)
            << c.name << ": the model";
        std::vector<uint8_t> pic(frameSize);
        EXPECT_EQ(d.Decode(pic, c.frame), c.whole ? frameSize : 0u)
            << c.name << " mmx " << mmx << " orientation " << orientation;
        if (c.whole) {
          EXPECT_EQ(0, std::memcmp(d->Coefficients, coeffs.data(), frameSize)) << c.name;
        }
      }
    }
  }
}

TEST(BadInput, MutatedFramesThroughEveryDecoder) {
  std::mt19937 rng(43);
  for (int iter = 0; iter < qxtest::Rounds(100); ++iter) {
    const uint32_t w = 160, h = 120, s = 16 + rng() % 1008, frameSize = w * h * 3 / 2;
    std::vector<uint8_t> packets = ValidFrame(rng, w, h, s);
    for (int m = 0, n = 1 + int(rng() % 3); m < n; ++m) Mutate(rng, packets, s);
    const uint32_t count = uint32_t(packets.size() / s);
    std::vector<uint8_t> results;
    for (uint32_t mmx : {0u, 1u}) {
      TestDecoder d(w, h, s, mmx, 1);
      std::vector<uint8_t> pic(frameSize, 0x33);
      const uint32_t r = d.Decode(pic, packets);
      ASSERT_TRUE(r == 0 || r == frameSize);
      if (r == 0) {
        ASSERT_EQ(std::count(pic.begin(), pic.end(), 0x33), int(frameSize)) << "untouched";
      }
      results.push_back(r != 0);
    }
    ASSERT_EQ(results[0], results[1]);
    TestDecoder d(w, h, s);
    std::vector<uint8_t> raw(frameSize);
    const uint32_t taken = CamCopyRawFrame(d.get(), raw.data(), frameSize, 0, packets.data(), count,
                                           packets.size(), 1);
    ASSERT_LE(taken, frameSize);
  }
}

}  // namespace
