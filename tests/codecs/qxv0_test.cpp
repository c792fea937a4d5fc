// The "QXV0" decoder through its DriverProc.
#include "codecs/qxv0/qxv0.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/codecs/codec_test_util.h"

namespace qx::codec::test {
namespace {

// Feeds hand-made planar frames to the QXV0 decoder through Session and compares the bitmap with
// constant bytes, since flat planes give flat output. Tests set useMmx on the open record to
// choose the plain or the vector conversion, whose greys differ slightly. AllBytes checks the
// half-open byte range from `from` to `to`.
bool AllBytes(const std::vector<std::uint8_t>& v, size_t from, size_t to, std::uint8_t b) {
  return std::all_of(v.begin() + static_cast<long>(from), v.begin() + static_cast<long>(to),
                     [b](std::uint8_t x) { return x == b; });
}

TEST(Qxv0, MidGreyPlainAndVector) {
  const std::vector<std::uint8_t> frame(28800, 0);
  std::vector<std::uint8_t> bitmap;
  Session s(qxv0::DriverProc, kFourCCQxv0);
  s.record()->useMmx = 0;
  ASSERT_EQ(s.Decode(frame, 160, 120, kFourCCQxv0, 24, bitmap), ICERR_OK);
  EXPECT_TRUE(AllBytes(bitmap, 0, bitmap.size(), 130));
  s.record()->useMmx = 1;
  ASSERT_EQ(s.Decode(frame, 160, 120, kFourCCQxv0, 24, bitmap), ICERR_OK);
  EXPECT_TRUE(AllBytes(bitmap, 0, bitmap.size(), 128));
  ASSERT_EQ(s.Decode(frame, 160, 120, kFourCCQxv0, 16, bitmap), ICERR_OK);  // 16 bits: always plain
  // Grey 130 keeps its upper five bits, 16, in each channel: 16 << 10 | 16 << 5 | 16 = 0x4210.
  EXPECT_EQ(bitmap[0] | bitmap[1] << 8, 0x4210);
}

TEST(Qxv0, TopInputRowIsTheLastBitmapRow) {
  std::vector<std::uint8_t> frame(28800, 0);
  std::fill(frame.begin(), frame.begin() + 19200, 0x80);  // luma -128: black
  std::fill(frame.begin(), frame.begin() + 160, 127);     // first input row white
  std::vector<std::uint8_t> bitmap;
  for (int mmx : {0, 1}) {
    Session s(qxv0::DriverProc, kFourCCQxv0);
    s.record()->useMmx = static_cast<DWORD>(mmx);
    ASSERT_EQ(s.Decode(frame, 160, 120, kFourCCQxv0, 24, bitmap), ICERR_OK);
    // Bitmaps are stored bottom-up, so the first input row lands in row 119, at 480 bytes a row.
    // The black check below covers rows 0 to 117 and leaves out row 118.
    EXPECT_TRUE(AllBytes(bitmap, 119 * 480, 120 * 480, 255)) << mmx;
    EXPECT_TRUE(AllBytes(bitmap, 0, 118 * 480, 0)) << mmx;
  }
}

TEST(Qxv0, EnlargedFrameReadsOnlyItsCodedPlanes) {
  Session s(qxv0::DriverProc, kFourCCQxv0);
  std::vector<std::uint8_t> bitmap;
  // 38016 is 176 x 144 x 3 / 2, but the coded picture is 160x120 and takes 28800 bytes. Any 0x55
  // read would spoil the even grey.
  std::vector<std::uint8_t> frame(38016, 0x55);
  std::fill(frame.begin(), frame.begin() + 28800, 0);  // the rest is never read
  ASSERT_EQ(s.Decode(frame, 176, 144, kFourCCQxv0, 24, bitmap), ICERR_OK);
  EXPECT_EQ(bitmap.size(), 176u * 144 * 3);
  const std::uint8_t grey = s.record()->useMmx ? 128 : 130;
  EXPECT_TRUE(AllBytes(bitmap, 0, bitmap.size(), grey));
  frame.resize(28800);
  EXPECT_EQ(s.Decode(frame, 176, 144, kFourCCQxv0, 24, bitmap), ICERR_OK);
  frame.resize(28799);  // shorter than its planes: refused, not read past
  EXPECT_EQ(s.Decode(frame, 176, 144, kFourCCQxv0, 24, bitmap), ICERR_ABORT);
  // The filler shows that a refused frame writes no pixels.
  EXPECT_TRUE(AllBytes(bitmap, 0, bitmap.size(), 0xEE));
}

}  // namespace
}  // namespace qx::codec::test
