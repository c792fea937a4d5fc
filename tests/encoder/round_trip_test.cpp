// Encoder -> driver decoder round trips: the decoder's picture equals the reference
// reconstruction of the encoder's values (scalar and vector decoders), the quality per camera
// setting, exact uncompressed frames, and the stored QXV form carrying the encoder's stream.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "driver/decode/frame_decode.h"
#include "encoder/encoder.h"
#include "encoder/test_picture.h"
#include "tests/encoder/reference_decoder.h"

namespace {

// A decoder configured for an I420 stream at a decode size.
struct Decoder {
  std::unique_ptr<FrameDecodeState> state{new FrameDecodeState()};
  std::vector<CodeTableEntry> lookup = std::vector<CodeTableEntry>(256);
  std::vector<uint8_t> coefficients;

  // Passing 0 for hasMmx asks for the scalar decoders. The geometry comes first, as the later
  // calls work on the state it fills.
  Decoder(uint32_t w, uint32_t h, uint32_t s, uint32_t hasMmx, uint32_t fourcc = CAM_FOURCC_I420) {
    CamStreamGeometry g{};
    EXPECT_EQ(CamComputeStreamGeometry(int32_t(w), int32_t(h), 1, 12, fourcc, w * h * 3 / 2, &g),
              CAM_GEOMETRY_OK);
    CamSetDecodeGeometry(state.get(), &g);
    state->PacketSize = s;
    coefficients.resize(w * h * 3 / 2 + 8);
    // The state is given raw pointers into both vectors, so they get their final size before this
    // call and are not resized afterwards.
    EXPECT_TRUE(CamAttachDecodeBuffers(state.get(), lookup.data(), CAM_CODE_LOOKUP_BYTES,
                                       coefficients.data(), uint32_t(coefficients.size())));
    CamSelectDecoders(state.get(), hasMmx, 1);
  }
  // The decoded picture, or empty when the frame is rejected.
  std::vector<uint8_t> Decode(const std::vector<uint8_t>& raw, uint32_t word) {
    // One Decoder serves several words in a test, so each call sets the word and marks the tables
    // stale together.
    state->QuantWord = word;
    state->TablesStale = 1;
    std::vector<uint8_t> pic(state->FrameSize);
    const uint32_t s = state->PacketSize;
    const uint32_t got =
        (word & 1) ? CamDecodeCompressedFrame(state.get(), pic.data(), uint32_t(pic.size()), 7,
                                              raw.data(), uint32_t(raw.size() / s), raw.size())
                   : CamCopyRawFrame(state.get(), pic.data(), uint32_t(pic.size()), 7, raw.data(),
                                     uint32_t(raw.size() / s), raw.size(), 1);
    if (got == 0) pic.clear();
    return pic;
  }
};

// Encodes into a buffer of the largest size, then shrinks it to the returned length, which keeps
// the bytes written. A return of 0 leaves it empty and reports the encoder's error; the test goes
// on, so callers check the decoded picture.
std::vector<uint8_t> Encode(qx::FrameEncoder& enc, const std::vector<uint8_t>& pic, uint32_t word) {
  std::vector<uint8_t> out(enc.MaxFrameBytes());
  out.resize(enc.Encode(pic, word, false, out));
  EXPECT_FALSE(out.empty()) << enc.LastError();
  return out;
}

TEST(RoundTrip, DecoderReproducesTheReferencePictureForEverySetting) {
  // Lowest accepted PSNR in dB, indexed by the QXV digit; entry 0 is unused because the digits
  // start at 1.
  const double kMinPsnr[8] = {0, 47.5, 41.5, 40.5, 41, 39.5, 38.5, 37};
  for (uint32_t w : {160u, 320u, 640u}) {
    const uint32_t h = w * 3 / 4;
    std::vector<uint8_t> pic(w * h * 3 / 2);
    qx::GenerateTestPicture(w, h, pic, 2);
    qx::FrameEncoder enc;
    ASSERT_TRUE(enc.Configure(w, h, 1023));
    // On a processor without MMX both decoders are set up alike, and comparing a with b then
    // proves nothing more.
    Decoder scalar(w, h, 1023, 0), vector(w, h, 1023, CamCpuHasMmx());
    for (int digit = 1; digit <= 7; digit += w == 640 ? 3 : 1) {  // 640x480: QXV1, 4, 7
      SCOPED_TRACE(testing::Message() << w << "x" << h << " QXV" << digit);
      const uint32_t word = qx::QxvQuantWord(digit);
      const auto raw = Encode(enc, pic, word);
      const auto a = scalar.Decode(raw, word), b = vector.Decode(raw, word);
      ASSERT_FALSE(a.empty());
      // Taken before the next Encode, so the values belong to this frame. The reference starts
      // from them and not from the packets, so a mismatch can come from the packing as well as
      // from the decoder.
      const std::vector<int8_t> values(enc.Coefficients().begin(), enc.Coefficients().end());
      // At 640x480 the reference is not run; the decoders are checked against each other and
      // against the PSNR floor.
      if (w <= 320) {
        EXPECT_EQ(a, qxtest::ReferenceReconstruct(values, word, w, h));
      }
      EXPECT_EQ(a, b);
      EXPECT_GE(qx::PicturePsnrI420(pic, a, w, h).all, kMinPsnr[digit]);
    }
    // Without quantisation the picture must come back exactly. Word 0 has bit 0 clear, so Decode
    // takes the raw copy.
    const auto raw = Encode(enc, pic, qx::kUncompressedQuantWord);
    EXPECT_EQ(scalar.Decode(raw, 0), pic);
  }
}

// Other words, including the ones a camera could send with other knees and band-0 steps, and
// a noise picture that needs the packet budget's dead zone.
TEST(RoundTrip, OtherWordsAndBudgetLimitedFrames) {
  std::vector<uint8_t> pic(160 * 120 * 3 / 2);
  qx::GenerateTestPicture(160, 120, pic);
  std::vector<uint8_t> noise(pic.size());
  uint32_t x = 12345;
  // A fixed start value makes the noise the same on each run. The shift takes higher bits, since
  // the low bits of such a generator repeat quickly.
  for (auto& b : noise) b = uint8_t((x = x * 1103515245 + 12345) >> 16);
  qx::FrameEncoder enc;
  ASSERT_TRUE(enc.Configure(160, 120, 200));
  Decoder dec(160, 120, 200, 0);
  // All have bit 0 set, so they take the compressed path. By the reference's tables 0x400001 means
  // knee 32 with steps of 1, 0x880001 knee 64 with a band-0 step of 2, and 0xFFFFFF knee 96 with
  // codes that fall back to step 1 and offset 0.
  for (uint32_t word : {0x000001u, 0x400001u, 0xFFFFFFu, 0x3F7FFFu, 0x2A5A5Bu, 0x880001u}) {
    for (const auto* p : {&pic, &noise}) {
      SCOPED_TRACE(testing::Message() << std::hex << word << (p == &noise ? " noise" : ""));
      const auto raw = Encode(enc, *p, word);
      const auto back = dec.Decode(raw, word);
      ASSERT_FALSE(back.empty());
      const std::vector<int8_t> values(enc.Coefficients().begin(), enc.Coefficients().end());
      EXPECT_EQ(back, qxtest::ReferenceReconstruct(values, word, 160, 120));
    }
  }
}

TEST(RoundTrip, StoredFormCarriesTheEncodersStream) {
  std::vector<uint8_t> pic(320 * 240 * 3 / 2);
  qx::GenerateTestPicture(320, 240, pic);
  for (uint32_t s : {1023u, 100u}) {
    SCOPED_TRACE(s);
    qx::FrameEncoder enc;
    ASSERT_TRUE(enc.Configure(320, 240, s));
    std::vector<uint8_t> raw(enc.MaxFrameBytes());
    raw.resize(enc.Encode(pic, qx::QxvQuantWord(5), true, raw));
    ASSERT_FALSE(raw.empty());
    // Encode was called with its flag true, which must show as the top bit of header byte 2.
    EXPECT_EQ(raw[2] & 0x80, 0x80);
    // The stream alone, as the packer sees the payload: gather it from the packets.
    std::vector<uint8_t> stream(raw.begin() + 8, raw.begin() + s);
    // Later packets carry one number byte in place of the 8-byte header, so only that byte is
    // dropped.
    for (size_t p = s; p < raw.size(); p += s)
      stream.insert(stream.end(), raw.begin() + long(p + 1), raw.begin() + long(p + s));
    Decoder dec(320, 240, s, 0, CamFourCC('Q', 'X', 'V', '5'));
    std::vector<uint8_t> stored(115200);
    uint8_t count = 0;
    const CamQxvHeaderValues header{64, 1, 2, &count};
    // The packer must report the whole 320x240 I420 size, 115200 bytes, however short the stream
    // is.
    ASSERT_EQ(CamPackQxvFrame(dec.state.get(), stored.data(), uint32_t(stored.size()), raw.data(),
                              uint32_t(raw.size() / s), raw.size(), &header),
              115200u);
    // Only the encoder's payload bytes are compared, as the gathered packets may run on past them.
    // In the stored form the stream starts at byte 10.
    const uint32_t n = enc.LastStats().payloadBytes;
    EXPECT_TRUE(std::equal(stored.begin() + 10, stored.begin() + 10 + n, stream.begin()));
  }
}

}  // namespace
