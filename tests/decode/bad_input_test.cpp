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
  for (int iter = 0; iter < qxtest::Rounds(600); ++iter) {
    const uint32_t w = iter % 2 ? 32 : 160, h = iter % 2 ? 8 : 120;
    const uint32_t frameSize = w * h * 3 / 2;
    const uint32_t s = rng() % 1100;  // 0 and tiny packet sizes included
    const uint32_t count = rng() % 40;
    std::vector<uint8_t> packets(size_t(count) * s);
    for (size_t i = 0; i < packets.size(); ++i) {
      packets[i] = uint8_t(rng());
      if (s && i % s == 0) packets[i] = uint8_t(i / s == 0 ? 0 : (i / s - 1) % 254 + 1);
    }
    TestDecoder d(w, h, s, rng() & 1, rng() & 1);
    std::vector<uint8_t> pic(frameSize);
    const uint32_t declared = count + (rng() % 4 == 0 ? 1 : 0);  // sometimes claims too many
    d->TablesStale = 1;
    d->QuantWord = 1 | (rng() & 0xFFFFFE);
    CamDecodeCompressedFrame(d.get(), pic.data(), frameSize, frameSize, packets.data(), declared,
                             packets.size());
    CamCopyRawFrame(d.get(), pic.data(), frameSize, frameSize, packets.data(), declared,
                    packets.size(), rng() & 1);
    std::vector<uint8_t> out(rng() % (frameSize + 20));
    CamPackQxvFrame(d.get(), out.data(), uint32_t(out.size()), packets.data(), declared,
                    packets.size(), nullptr);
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
