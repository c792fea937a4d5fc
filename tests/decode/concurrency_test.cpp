// Several cameras decode at once while a property changes the driver-wide contrast.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "driver/decode/frame_decode.h"
#include "tests/decode/decode_test_support.h"

namespace {

// The four devices share the packets and the expected picture read-only, while each owns its
// decoder and buffers. A mismatch therefore points to state shared between decoders or to the
// settings being rewritten.
TEST(Concurrency, DevicesDecodeIndependentlyWhileContrastChanges) {
  std::mt19937 rng(51);
  std::vector<int8_t> coeffs(28800);
  for (auto& c : coeffs) c = int8_t(int(rng() % 9) - 4);
  const std::vector<uint8_t> packets = qxtest::Packetise(qxtest::CodeFrame(coeffs), 1023, 1);
  qxtest::TestDecoder reference(160, 120, 1023);
  std::vector<uint8_t> expect(28800);
  ASSERT_EQ(reference.Decode(expect, packets), 28800u);

  std::atomic<bool> stop{false};
  std::thread property([&] {
    // 7 and 129 have no common factor, so the contrast runs through 0 to 128 before it repeats
    // (126 is followed by 4).
    for (uint32_t c = 0; !stop.load(); c = (c + 7) % 129) {
      CamBuildLumaCurve(c);
      CamSetAeMethod(c & 1);
    }
  });
  std::vector<std::thread> devices;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    devices.emplace_back([&, t] {
      qxtest::TestDecoder d(160, 120, 1023, t & 1, 1);
      std::vector<uint8_t> pic(28800), rgb(160 * 120 * 3), conv(160 * 120 * 36 / 8);
      for (int frame = 0; frame < 15; ++frame) {
        // Compared before the conversion and the curve, whose output depends on the current
        // contrast; for the RGB data the returned size alone is checked.
        if (d.Decode(pic, packets) != 28800u || pic != expect) ++mismatches;
        std::copy(pic.begin(), pic.end(), rgb.begin());
        if (CamConvertToRgb24(d.get(), rgb.data(), uint32_t(rgb.size()), conv.data(),
                              uint32_t(conv.size()), 160, 120, 28800, t & 1) != rgb.size()) {
          ++mismatches;
        }
        CamApplyLumaCurve(pic.data(), uint32_t(pic.size()), 160, 120);
      }
    });
  }
  // The devices finish first, so the settings keep changing until the last frame is done.
  for (auto& t : devices) t.join();
  stop = true;
  property.join();
  CamBuildLumaCurve(64);
  CamSetAeMethod(0);
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
