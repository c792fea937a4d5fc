// The "QXV1".."QXV7" decoder: entropy decoding, dequantisation, reconstruction and whole frames.
#include "codecs/qxvx/qxvx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "driver/decode/cpu.h"
#include "driver/decode/frame_decode.h"
#include "encoder/encoder.h"
#include "encoder/test_picture.h"
#include "tests/codecs/codec_test_util.h"

namespace qx::codec::test {
namespace {

using qxvx::DecodeCoefficients;

struct Table {
  Table() { qxvx::BuildCodeTable(entries); }
  CodeEntry entries[256];
};
const Table kTable;

constexpr int kBlocks160 = 900;

TEST(QxvxEntropy, FrameEndsOnlyWithTheMarkInTheLastBlock) {
  std::vector<std::int8_t> coeffs(kBlocks160 * 32);
  const auto good = FlatStream(kBlocks160, 5, -6);
  EXPECT_TRUE(
      DecodeCoefficients(kTable.entries, good.data(), good.size(), coeffs.data(), kBlocks160));
  EXPECT_EQ(coeffs[899 * 32], 5);
  EXPECT_EQ(coeffs[899 * 32 + 1], -6);
  EXPECT_EQ(coeffs[899 * 32 + 2], 0);

  BitWriter eob;  // the last block closed by end of block
  for (int b = 0; b < kBlocks160; ++b) eob.Raw(0), eob.Raw(0), eob.EndOfBlock();
  EXPECT_FALSE(DecodeCoefficients(kTable.entries, eob.Bytes().data(), eob.Bytes().size(),
                                  coeffs.data(), kBlocks160));

  BitWriter early;  // the mark in block 10
  for (int b = 0; b <= 10; ++b) {
    early.Raw(0), early.Raw(0);
    b == 10 ? early.EndOfFrame() : early.EndOfBlock();
  }
  for (int b = 11; b < kBlocks160; ++b) early.Raw(0), early.Raw(0), early.EndOfBlock();
  EXPECT_FALSE(DecodeCoefficients(kTable.entries, early.Bytes().data(), early.Bytes().size(),
                                  coeffs.data(), kBlocks160));

  // Data ending before the mark, at every length short of the whole stream's last bytes.
  for (size_t cut : {size_t{0}, size_t{1}, good.size() / 2, good.size() - 1})
    EXPECT_FALSE(DecodeCoefficients(kTable.entries, good.data(), cut, coeffs.data(), kBlocks160))
        << cut;
}

TEST(QxvxEntropy, CodesEscapesAndRuns) {
  BitWriter w;
  w.Raw(-128), w.Raw(127);
  w.Put(0b111111, 6), w.Put(0b100000, 6);                     // c2 = -32
  w.Put(0b111011, 6), w.Put(0b10000000, 8);                   // c3 = -128
  w.Put(0b111011, 6), w.Put(0b01111111, 8);                   // c4 = 127
  w.Put(0b0000, 4);                                           // c5, c6 = 0 (two codes 00)
  w.Put(0b00, 2), w.Put(0b0100, 4);                           // c7 = 0, then three zeros c8..c10
  for (int v : {1, -1, 2, 3, 4, -2, -3, -4, 31}) w.Value(v);  // c11..c19
  w.Put(0b0111, 4);                                           // six zeros c20..c25
  w.Value(-5);                                                // c26
  w.EndOfBlock();
  w.Raw(1), w.Raw(2), w.EndOfFrame();
  std::vector<std::int8_t> c(64, 99);
  ASSERT_TRUE(DecodeCoefficients(kTable.entries, w.Bytes().data(), w.Bytes().size(), c.data(), 2));
  const std::int8_t expected[32] = {-128, 127, -32, -128, 127, 0, 0, 0, 0, 0, 0,  1, -1, 2, 3, 4,
                                    -2,   -3,  -4,  31,   0,   0, 0, 0, 0, 0, -5, 0, 0,  0, 0, 0};
  EXPECT_TRUE(std::equal(expected, expected + 32, c.begin()));
  EXPECT_EQ(c[32], 1);
  EXPECT_EQ(c[33], 2);
  EXPECT_TRUE(std::all_of(c.begin() + 34, c.end(), [](std::int8_t v) { return v == 0; }));
}

TEST(QxvxEntropy, ValuesPastTheBlockAreDiscarded) {
  BitWriter w;
  w.Raw(0), w.Raw(0);
  for (int i = 0; i < 34; ++i) w.Value(1);  // 36 values
  w.EndOfBlock();
  w.Raw(7), w.Raw(8);
  w.EndOfFrame();
  std::vector<std::int8_t> c(64);
  ASSERT_TRUE(DecodeCoefficients(kTable.entries, w.Bytes().data(), w.Bytes().size(), c.data(), 2));
  EXPECT_EQ(c[31], 1);
  EXPECT_EQ(c[32], 7);  // the next block's raw bytes follow that end of block
  EXPECT_EQ(c[33], 8);
  EXPECT_EQ(c[34], 0);

  // In the last block the same values would fall past the frame.
  BitWriter last;
  last.Raw(0), last.Raw(0);
  for (int i = 0; i < 34; ++i) last.Value(1);
  last.EndOfFrame();
  EXPECT_FALSE(
      DecodeCoefficients(kTable.entries, last.Bytes().data(), last.Bytes().size(), c.data(), 1));
  BitWriter run;  // a run of six zeros from position 28 of the last block
  run.Raw(0), run.Raw(0);
  for (int i = 0; i < 26; ++i) run.Value(0);
  run.Put(0b0111, 4);
  run.EndOfFrame();
  EXPECT_FALSE(
      DecodeCoefficients(kTable.entries, run.Bytes().data(), run.Bytes().size(), c.data(), 1));
}

TEST(QxvxDequant, StepsAndOffsetsPerDigit) {
  struct Case {
    int digit, band, v, expected;
  };
  const Case cases[] = {
      {4, 1, -1, -1}, {4, 3, -1, -8},  {4, 2, 3, 8},       {7, 1, -1, -8},
      {7, 2, -1, -8}, {7, 3, -1, -8},  {7, 0, 100, 104},   {7, 0, -100, -104},
      {7, 0, 96, 96}, {1, 3, -5, -5},  {2, 1, 0, 0},       {3, 3, 2, 10},
      {5, 2, 1, 6},   {6, 2, -2, -12}, {1, 0, -128, -160}, {1, 0, 127, 158},
  };
  std::int16_t t[4][256];
  for (const Case& c : cases) {
    qxvx::BuildDequantTables(t, QxvFourCC(c.digit));
    EXPECT_EQ(t[c.band][static_cast<std::uint8_t>(c.v)], c.expected)
        << "QXV" << c.digit << " band " << c.band << " v " << c.v;
  }
  // A FOURCC outside the range gets "QXV1"'s values.
  qxvx::BuildDequantTables(t, MakeFourCC('Q', 'X', 'V', '9'));
  EXPECT_EQ(t[3][static_cast<std::uint8_t>(-3)], -3);
}

TEST(QxvxSynthesis, LoneLowValueSpreads) {
  // Band 0 of a 160-sample row (m = 20): l[5] = 8, everything else 0.
  std::int16_t row[160] = {}, w0[160], w1[160];
  std::int8_t out[160];
  row[5] = 8;
  for (auto synth : {qxvx::SynthesizeRowPlain, qxvx::SynthesizeRowVector}) {
    synth(row, 160, w0, w1, out);
    for (int i = 0; i < 40; ++i) {
      const int expected = i == 10 ? 8 : (i == 9 || i == 11) ? 4 : 0;
      EXPECT_EQ(w0[i], expected) << "first level output " << i;
    }
  }
  // At the row's end the codec's own rule: d[m-1] = (4 l[m-1] + h[m-2] - 6 h[m-1]) >> 2.
  std::fill(row, row + 160, 0);
  row[19] = 8;   // l[m-1]
  row[38] = 4;   // h[m-2]
  row[39] = -2;  // h[m-1]
  qxvx::SynthesizeRowPlain(row, 160, w0, w1, out);
  EXPECT_EQ(w0[39], (32 + 4 + 12) >> 2);
  EXPECT_EQ(w0[38], (4 + 16 - 2) >> 1);  // e[m-1] = (h[m-2] + 2 l[m-1] + h[m-1]) >> 1
}

TEST(QxvxSynthesis, VectorSimdMatchesItsRules) {
  std::mt19937 rng(7);
  std::int16_t row[640], w0a[640], w1a[640], w0b[640], w1b[640];
  std::int8_t outA[640], outB[640];
  for (int iter = 0; iter < 2000; ++iter) {
    const int R = std::array{80, 160, 320, 640}[iter % 4];
    // Small values as frames carry them, and the full range to reach the saturation.
    const int range = iter % 3 == 0 ? 32767 : iter % 3 == 1 ? 600 : 40;
    std::uniform_int_distribution<int> d(-range - 1, range);
    for (int i = 0; i < R; ++i) row[i] = static_cast<std::int16_t>(d(rng));
    qxvx::SynthesizeRowVectorRef(row, R, w0a, w1a, outA);
    qxvx::SynthesizeRowVector(row, R, w0b, w1b, outB);
    ASSERT_TRUE(std::equal(w0a, w0a + R / 4, w0b)) << "iteration " << iter;
    ASSERT_TRUE(std::equal(w1a, w1a + R / 2, w1b)) << "iteration " << iter;
    ASSERT_TRUE(std::equal(outA, outA + R, outB)) << "iteration " << iter;
  }
}

TEST(QxvxSynthesis, VectorRoundingRules) {
  // Level values from the rules: e[0] = l[0] + h[0] / 2 towards zero; the last four outputs of the
  // first two levels divide towards zero.
  std::int16_t row[80] = {}, w0[80], w1[80];
  std::int8_t out[80];
  row[0] = 10;   // l[0]
  row[10] = -3;  // h[0]
  row[9] = 5;    // l[m-1]
  row[8] = 2;    // l[m-2]
  row[18] = -3;  // h[m-2]
  row[19] = 1;   // h[m-1]
  row[17] = 3;   // h[m-3]
  qxvx::SynthesizeRowVectorRef(row, 80, w0, w1, out);
  EXPECT_EQ(w0[0], 10 + (-3) / 2);  // 9, where the floor would give 8
  EXPECT_EQ(w0[16], 2 + (3 - 3) / 2);
  EXPECT_EQ(w0[17], (1 + 2 * (5 + 2 + 9) + 3) / 4);
  EXPECT_EQ(w0[18], (-3 + 10 + 1) / 2);
  EXPECT_EQ(w0[19], (20 - 6 - 3) / 4);
  // d[k] = (e[k] + e[k+1] - 4 h[k]) >> 1 from the rounded even values, e[k] = l[k] + ((h[k-1] +
  // h[k]) >> 1).
  const int e0 = 9, e1 = 0 + ((-3 + 0) >> 1);
  EXPECT_EQ(w0[1], (e0 + e1 - 4 * -3) >> 1);
}

class QxvxFrames : public ::testing::Test {
 protected:
  Session s{qxvx::DriverProc, kFourCCQxvx};
  std::vector<std::uint8_t> bitmap;
};

TEST_F(QxvxFrames, ZeroFrameIsMidGreyAndFailedFramesLeaveTheBitmap) {
  s.record()->useMmx = 0;
  const auto frame = StoredFrame(FlatStream(kBlocks160));
  ASSERT_EQ(s.Decode(frame, 160, 120, QxvFourCC(1), 24, bitmap), ICERR_OK);
  EXPECT_TRUE(std::all_of(bitmap.begin(), bitmap.end(), [](std::uint8_t b) { return b == 130; }));
  EXPECT_TRUE(std::all_of(s.record()->planeBuffer, s.record()->planeBuffer + 28800,
                          [](std::int8_t v) { return v == 0; }));

  BitWriter eob;
  for (int b = 0; b < kBlocks160; ++b) eob.Raw(0), eob.Raw(0), eob.EndOfBlock();
  EXPECT_EQ(s.Decode(StoredFrame(eob.Bytes()), 160, 120, QxvFourCC(1), 24, bitmap), ICERR_ABORT);
  EXPECT_TRUE(std::all_of(bitmap.begin(), bitmap.end(), [](std::uint8_t b) { return b == 0xEE; }));
}

TEST_F(QxvxFrames, EnlargedSizeCarriesTheSmallerCodedPicture) {
  for (int w : {176, 352}) {
    const int h = w == 176 ? 144 : 288;
    const auto frame = StoredFrame(FlatStream(BlocksFor(w, h), 20, -20), 64, 1, 1);
    ASSERT_EQ(s.Decode(frame, w, h, QxvFourCC(2), 24, bitmap), ICERR_OK) << w;
    EXPECT_EQ(bitmap.size(), static_cast<size_t>(w) * h * 3);
    EXPECT_EQ(std::count(bitmap.begin(), bitmap.end(), 0xEE), 0);  // every pixel written
    // The same data declared as the coded size decodes too; as the full size it is short.
    EXPECT_EQ(s.Decode(StoredFrame(FlatStream(BlocksFor(w, h))), w == 176 ? 160 : 320,
                       w == 176 ? 120 : 240, QxvFourCC(2), 16, bitmap),
              ICERR_OK);
  }
}

TEST_F(QxvxFrames, FirstFrameGain255) {
  s.record()->useMmx = 0;
  const auto frame = StoredFrame(FlatStream(kBlocks160), 255, 1, 1);
  ASSERT_EQ(s.Decode(frame, 160, 120, QxvFourCC(1), 24, bitmap), ICERR_OK);
  EXPECT_EQ(s.record()->gainBuilt, 255);
  // y = 0 + 112; T[112] = (8128 + (112 - 127) x 255) >> 6 = 67; (1192 x 67) >> 10 = 77.
  EXPECT_TRUE(std::all_of(bitmap.begin(), bitmap.end(), [](std::uint8_t b) { return b == 77; }));
}

TEST_F(QxvxFrames, DamagedInputIsRefusedWithoutReadingPastIt) {
  const auto good = StoredFrame(FlatStream(kBlocks160, 3, 4));
  BITMAPINFOHEADER in = InputHeader(160, 120, QxvFourCC(4), 0);
  BITMAPINFOHEADER out = OutputHeader(160, 120, 24);
  bitmap.assign(out.biSizeImage, 0xEE);
  ASSERT_EQ(s.SendPtr(ICM_DECOMPRESS_BEGIN, &in, &out), ICERR_OK);
  ICDECOMPRESS d{0, &in, nullptr, &out, bitmap.data(), 0};
  // Each case is a buffer of exactly the length the header announces (the sanitizer builds see
  // any read beyond it).
  for (size_t len : {size_t{0}, size_t{5}, size_t{10}, good.size() / 2, good.size() - 1}) {
    std::vector<std::uint8_t> part(good.begin(), good.begin() + static_cast<long>(len));
    in.biSizeImage = static_cast<DWORD>(len);
    d.lpInput = len ? part.data() : const_cast<std::uint8_t*>(good.data());
    EXPECT_EQ(s.SendPtr(ICM_DECOMPRESS, &d), ICERR_ABORT) << len;
  }
  EXPECT_EQ(std::count(bitmap.begin(), bitmap.end(), 0xEE), static_cast<long>(bitmap.size()));

  std::mt19937 rng(11);
  for (int i = 0; i < 300; ++i) {
    std::vector<std::uint8_t> junk(std::uniform_int_distribution<size_t>(0, 4000)(rng));
    for (auto& b : junk) b = static_cast<std::uint8_t>(rng());
    in.biSizeImage = static_cast<DWORD>(junk.size());
    d.lpInput = junk.data();
    const LRESULT r = s.SendPtr(ICM_DECOMPRESS, &d);
    EXPECT_TRUE(r == ICERR_ABORT || r == ICERR_OK);
  }

  // Valid frames with flipped bits reach every code path deep into the frame.
  BitWriter busy;
  for (int b = 0; b < kBlocks160; ++b) {
    busy.Raw(static_cast<int>(rng() % 256)), busy.Raw(static_cast<int>(rng() % 256));
    for (int i = 0; i < 20; ++i) busy.Value(static_cast<int>(rng() % 80) - 40);
    b == kBlocks160 - 1 ? busy.EndOfFrame() : busy.EndOfBlock();
  }
  const auto base = StoredFrame(busy.Bytes());
  for (int i = 0; i < 200; ++i) {
    std::vector<std::uint8_t> mutated = base;
    for (int flips = 1 + i % 4; flips > 0; --flips)
      mutated[10 + rng() % (mutated.size() - 10)] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    if (i % 3 == 0) mutated.resize(10 + rng() % (mutated.size() - 10));
    in.biSizeImage = static_cast<DWORD>(mutated.size());
    d.lpInput = mutated.data();
    const LRESULT r = s.SendPtr(ICM_DECOMPRESS, &d);
    EXPECT_TRUE(r == ICERR_ABORT || r == ICERR_OK);
  }

  // Headers that no longer match the begun stream, or a bitmap too small for the picture.
  in.biSizeImage = static_cast<DWORD>(good.size());
  d.lpInput = const_cast<std::uint8_t*>(good.data());
  BITMAPINFOHEADER bigger = OutputHeader(320, 240, 24);
  d.lpbiOutput = &bigger;
  EXPECT_EQ(s.SendPtr(ICM_DECOMPRESS, &d), ICERR_BADFORMAT);
  BITMAPINFOHEADER small = out;
  small.biSizeImage = out.biSizeImage - 1;
  d.lpbiOutput = &small;
  EXPECT_EQ(s.SendPtr(ICM_DECOMPRESS, &d), ICERR_BADFORMAT);
  d.lpbiOutput = &out;
  EXPECT_EQ(s.SendPtr(ICM_DECOMPRESS, &d), ICERR_OK);

  ICDECOMPRESSEX ex{0, &in, d.lpInput, &out, bitmap.data(), 4, 0, -1, -1, 0, 0, -1, -1};
  EXPECT_EQ(s.SendPtr(ICM_DECOMPRESSEX, &ex), ICERR_BADPARAM);  // would leave the bitmap
  ex.xDst = 0x7FFFFFFF;
  EXPECT_EQ(s.SendPtr(ICM_DECOMPRESSEX, &ex), ICERR_BADPARAM);
  ex.xDst = -4;  // not positive: written at the start
  EXPECT_EQ(s.SendPtr(ICM_DECOMPRESSEX, &ex), ICERR_OK);
}

TEST_F(QxvxFrames, PictureLargerThanTheOutputBitmapIsRefused) {
  // The rectangle rules let a 640x480 picture be negotiated into a 160x120 bitmap by giving the
  // destination size explicitly; decoding it there would write far past the bitmap.
  const auto frame = StoredFrame(FlatStream(BlocksFor(640, 480)));
  BITMAPINFOHEADER in = InputHeader(640, 480, QxvFourCC(1), static_cast<DWORD>(frame.size()));
  BITMAPINFOHEADER out = OutputHeader(160, 120, 24);
  bitmap.assign(out.biSizeImage, 0xEE);
  ICDECOMPRESSEX ex{
      0,   &in, const_cast<std::uint8_t*>(frame.data()), &out, bitmap.data(), 0, 0, 640, 480, 0, 0,
      640, 480};
  ASSERT_EQ(s.SendPtr(ICM_DECOMPRESSEX_QUERY, &ex), ICERR_OK);
  ASSERT_EQ(s.SendPtr(ICM_DECOMPRESSEX_BEGIN, &ex), ICERR_OK);
  EXPECT_EQ(s.SendPtr(ICM_DECOMPRESSEX, &ex), ICERR_BADPARAM);
  EXPECT_EQ(std::count(bitmap.begin(), bitmap.end(), 0xEE), static_cast<long>(bitmap.size()));
  EXPECT_EQ(s.Send(ICM_DECOMPRESSEX_END), ICERR_OK);
}

TEST_F(QxvxFrames, PlainAndVectorFormsFollowTheirOwnRules) {
  // A random stream decoded with each synthesis gives the planes that synthesis builds row by row
  // from the same coefficients; the two forms may differ, each must match its own rule.
  std::mt19937 rng(3);
  BitWriter w;
  for (int b = 0; b < kBlocks160; ++b) {
    w.Raw(static_cast<int>(rng() % 256) - 128), w.Raw(static_cast<int>(rng() % 256) - 128);
    for (int i = 0; i < 12; ++i) w.Value(static_cast<int>(rng() % 9) - 4);
    b == kBlocks160 - 1 ? w.EndOfFrame() : w.EndOfBlock();
  }
  const auto frame = StoredFrame(w.Bytes());
  ASSERT_EQ(s.Decode(frame, 160, 120, QxvFourCC(5), 24, bitmap), ICERR_OK);
  CodecInstance* r = s.record();
  std::vector<std::int8_t> plain(28800), vector(28800), ref(28800);
  qxvx::ReconstructPlanes(r, qxvx::SynthesizeRowPlain);
  std::copy(r->planeBuffer, r->planeBuffer + 28800, plain.begin());
  qxvx::ReconstructPlanes(r, qxvx::SynthesizeRowVector);
  std::copy(r->planeBuffer, r->planeBuffer + 28800, vector.begin());
  qxvx::ReconstructPlanes(r, qxvx::SynthesizeRowVectorRef);
  std::copy(r->planeBuffer, r->planeBuffer + 28800, ref.begin());
  EXPECT_EQ(vector, ref);
  int differ = 0;
  for (size_t i = 0; i < plain.size(); ++i) differ += plain[i] != vector[i];
  EXPECT_GT(differ, 0);  // the rounding differs somewhere on a busy picture
  EXPECT_LT(differ, 28800 / 2);
}

}  // namespace
}  // namespace qx::codec::test

namespace qx::codec::test {
namespace {

// Frames from the camera side (encoder) and the driver's packer decode back to the picture.
TEST(QxvxRoundTrip, EncodedPicturesDecodeBack) {
  for (const int digit : {1, 4, 7}) {
    for (const bool vector : {false, true}) {
      constexpr int kW = 320, kH = 240;
      constexpr uint32_t kPacket = 1023;
      std::vector<std::uint8_t> picture(kW * kH * 3 / 2);
      ASSERT_TRUE(qx::GenerateTestPicture(kW, kH, picture, 3));
      qx::FrameEncoder enc;
      ASSERT_TRUE(enc.Configure(kW, kH, kPacket));
      std::vector<std::uint8_t> packets(enc.MaxFrameBytes());
      const size_t n = enc.Encode(picture, qx::QxvQuantWord(digit), false, packets);
      ASSERT_GT(n, 0u);
      FrameDecodeState state{};
      state.PacketSize = kPacket;
      CamQxvHeaderValues header{64, 1, 1, nullptr};
      std::vector<std::uint8_t> stored(picture.size());
      ASSERT_EQ(CamPackQxvFrame(&state, stored.data(), static_cast<uint32_t>(stored.size()),
                                packets.data(), static_cast<uint32_t>(n / kPacket), packets.size(),
                                &header),
                stored.size());

      Session s(qxvx::DriverProc, QxvFourCC(digit));
      s.record()->useMmx = vector;
      std::vector<std::uint8_t> bitmap;
      ASSERT_EQ(s.Decode(stored, kW, kH, QxvFourCC(digit), 24, bitmap), ICERR_OK);
      // The planes are bottom-up signed samples: picture row r is memory row (height - 1 - r).
      std::vector<std::uint8_t> decoded(picture.size());
      const std::int8_t* planes = s.record()->planeBuffer;
      auto unflip = [&](int offset, int w, int h) {
        for (int r = 0; r < h; ++r)
          for (int x = 0; x < w; ++x)
            decoded[offset + r * w + x] =
                static_cast<std::uint8_t>(planes[offset + (h - 1 - r) * w + x] ^ 0x80);
      };
      qxvx::ReconstructPlanes(s.record(),
                              vector ? qxvx::SynthesizeRowVector : qxvx::SynthesizeRowPlain);
      unflip(0, kW, kH);
      unflip(kW * kH, kW / 2, kH / 2);
      unflip(kW * kH * 5 / 4, kW / 2, kH / 2);
      const auto psnr = qx::PicturePsnrI420(picture, decoded, kW, kH);
      EXPECT_GT(psnr.luma, digit == 1 ? 44.0 : 36.0)
          << "QXV" << digit << (vector ? " vector" : " plain");
      EXPECT_GT(psnr.all, 28.0) << "QXV" << digit;
    }
  }
}

}  // namespace
}  // namespace qx::codec::test

namespace qx::codec::test {
namespace {

// Records are independent: two threads decode at once, each with its own record and frames.
TEST(QxvxThreads, RecordsOnTwoThreadsDecodeIndependently) {
  auto worker = [](int gain, std::vector<std::uint8_t>* result) {
    Session s(qxvx::DriverProc, QxvFourCC(1));
    s.record()->useMmx = 0;
    const auto frame = StoredFrame(FlatStream(900), gain, 1, 1);
    std::vector<std::uint8_t> bitmap;
    for (int i = 0; i < 20; ++i) {
      if (s.Decode(frame, 160, 120, QxvFourCC(1), 24, bitmap) != ICERR_OK) return;
    }
    *result = bitmap;
  };
  std::vector<std::uint8_t> a, b;
  std::thread ta(worker, 255, &a), tb(worker, 64, &b);
  ta.join();
  tb.join();
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  EXPECT_EQ(a[0], 77);  // each record keeps the gain table of its own frames
  EXPECT_EQ(b[0], 130);
}

// The synthesis is chosen per record at open: a record opened while the vector forms are off
// keeps the plain synthesis while another one, opened later with them on, decodes the vector way
// on another thread at the same time.
TEST(QxvxThreads, PlainAndVectorRecordsDecodeSideBySide) {
  const uint32_t previous = CamSetCpuTierLimit(CAM_CPU_PLAIN);
  Session plain(qxvx::DriverProc, QxvFourCC(4));
  CamSetCpuTierLimit(previous);
  Session vector(qxvx::DriverProc, QxvFourCC(4));
  if (!vector.record()->useMmx) GTEST_SKIP() << "no vector forms here";
  ASSERT_EQ(plain.record()->synthesis, qxvx::SynthesizeRowPlain);
  ASSERT_EQ(vector.record()->synthesis, qxvx::BestVectorSynthesis());

  std::mt19937 rng(5);
  BitWriter busy;
  for (int b = 0; b < kBlocks160; ++b) {
    busy.Raw(static_cast<int>(rng() % 256)), busy.Raw(static_cast<int>(rng() % 256));
    for (int i = 0; i < 16; ++i) busy.Value(static_cast<int>(rng() % 60) - 30);
    b == kBlocks160 - 1 ? busy.EndOfFrame() : busy.EndOfBlock();
  }
  const auto frame = StoredFrame(busy.Bytes());
  auto worker = [&frame](Session* s, int* decoded) {
    std::vector<std::uint8_t> bitmap;
    for (int i = 0; i < 20; ++i)
      if (s->Decode(frame, 160, 120, QxvFourCC(4), 24, bitmap) == ICERR_OK) ++*decoded;
  };
  int plainFrames = 0, vectorFrames = 0;
  std::thread tp(worker, &plain, &plainFrames), tv(worker, &vector, &vectorFrames);
  tp.join();
  tv.join();
  ASSERT_EQ(plainFrames, 20);
  ASSERT_EQ(vectorFrames, 20);

  // Each record's planes are those of its own synthesis, and the two differ on this frame.
  constexpr int kPlaneBytes = 160 * 120 * 3 / 2;
  auto planesOf = [](Session& s) {
    return std::vector<std::int8_t>(s.record()->planeBuffer, s.record()->planeBuffer + kPlaneBytes);
  };
  const auto plainPlanes = planesOf(plain), vectorPlanes = planesOf(vector);
  EXPECT_NE(plainPlanes, vectorPlanes);
  qxvx::ReconstructPlanes(plain.record(), qxvx::SynthesizeRowPlain, qxvx::PlaceRowPairPlain);
  EXPECT_EQ(planesOf(plain), plainPlanes);
  qxvx::ReconstructPlanes(vector.record(), qxvx::BestVectorSynthesis(), qxvx::BestPlace());
  EXPECT_EQ(planesOf(vector), vectorPlanes);
}

}  // namespace
}  // namespace qx::codec::test
