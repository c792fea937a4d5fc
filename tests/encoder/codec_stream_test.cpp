// Frames the camera sends in a "QXV1".."QXV7" stream, stored by the driver's packer, read back by
// the playback codec's entropy decoder: the same values the encoder quantised.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "codecs/qxvx/qxvx.h"
#include "driver/decode/frame_decode.h"
#include "encoder/encoder.h"
#include "encoder/test_picture.h"

namespace {

TEST(CodecStream, StoredFramesDecodeToTheEncodersValues) {
  // One table serves both picture sizes and all seven settings.
  qx::codec::CodeEntry table[256];
  qx::codec::qxvx::BuildCodeTable(table);
  for (uint32_t w : {160u, 320u}) {
    const uint32_t h = w * 3 / 4, frameSize = w * h * 3 / 2;
    std::vector<uint8_t> pic(frameSize);
    qx::GenerateTestPicture(w, h, pic, 4);
    qx::FrameEncoder enc;
    ASSERT_TRUE(enc.Configure(w, h, 1023));
    std::vector<uint8_t> raw(enc.MaxFrameBytes()), stored(frameSize);
    std::vector<int8_t> values(frameSize);
    auto state = std::make_unique<FrameDecodeState>();
    // The packer gets no packet size as an argument, so this has to match the 1023 given to
    // Configure and used for the packet count below.
    state->PacketSize = 1023;
    for (int digit = 1; digit <= 7; ++digit) {
      SCOPED_TRACE(testing::Message() << w << "x" << h << " QXV" << digit);
      const size_t n = enc.Encode(pic, qx::QxvQuantWord(digit), false, raw);
      ASSERT_NE(n, 0u);
      uint8_t count = 0;
      const CamQxvHeaderValues header{64, 1, 2, &count};
      ASSERT_EQ(CamPackQxvFrame(state.get(), stored.data(), frameSize, raw.data(),
                                uint32_t(n / 1023), n, &header),
                frameSize);
      // The coded blocks start behind the 10 header bytes. The last argument counts blocks of 32
      // values: 28800 / 32 = 900 at 160x120, 115200 / 32 = 3600 at 320x240.
      ASSERT_TRUE(qx::codec::qxvx::DecodeCoefficients(table, stored.data() + 10, frameSize - 10,
                                                      values.data(), int(frameSize / 32)));
      const auto expect = enc.Coefficients();
      // Both sides hold values taken after quantisation, the only lossy step, so they must match
      // exactly rather than within a tolerance.
      EXPECT_TRUE(std::equal(expect.begin(), expect.end(), values.begin()));
    }
  }
}

}  // namespace
