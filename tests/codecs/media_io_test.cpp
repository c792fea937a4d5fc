// AVI files of stored frames (libavformat) and the BMP writer of the tool.
#include "support/media_io.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/vfw/vfw.h"

namespace {

// Writes AVI and BMP files with the tool's media code, then checks them as raw bytes and, for AVI,
// through the reader as well. Slurp loads a whole file, Find locates a chunk by its tag and Le32
// reads header fields at fixed offsets from it. Each test puts the process id in its temporary
// file name, so parallel runs do not collide, and removes the file at the end.
std::vector<uint8_t> Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The caller must ensure that four bytes exist at the offset. The top byte is widened before its
// shift, because 0x80 or more shifted by 24 does not fit a signed int.
uint32_t Le32(const std::vector<uint8_t>& d, size_t at) {
  return d[at] | d[at + 1] << 8 | d[at + 2] << 16 | static_cast<uint32_t>(d[at + 3]) << 24;
}

// Returns the offset of the tag itself, so chunk data starts 8 bytes later, after tag and length.
// Comparing i + 4 with the size also keeps files under four bytes from wrapping around.
size_t Find(const std::vector<uint8_t>& d, const char* tag, size_t from = 0) {
  for (size_t i = from; i + 4 <= d.size(); ++i)
    if (std::equal(tag, tag + 4, d.begin() + static_cast<long>(i))) return i;
  return std::string::npos;
}

TEST(MediaAvi, StoredFramesRoundTripAsKeyFramesWithTheirFormat) {
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("qx_media_io_test_" + std::to_string(getpid()) + ".avi"))
                               .string();
  const uint32_t fcc = MakeFourCC('Q', 'X', 'V', '5');
  std::vector<std::vector<uint8_t>> frames;
  // The frames are filled with 1, 41 and 81, so a swapped or repeated frame shows up.
  for (int i = 0; i < 3; ++i)
    frames.emplace_back(160 * 120 * 3 / 2, static_cast<uint8_t>(i * 40 + 1));
  frames[1].resize(1000);  // stored frames may differ in length
  {
    qxtool::AviWriter w;
    ASSERT_TRUE(w.Open(path, qxtool::AviVideoFormat{fcc, 160, 120, 12, 30, 1})) << w.Error();
    for (const auto& f : frames) ASSERT_TRUE(w.WriteFrame(f)) << w.Error();
    ASSERT_TRUE(w.Close()) << w.Error();
  }
  const auto file = Slurp(path);
  const size_t avih = Find(file, "avih");
  ASSERT_NE(avih, std::string::npos);
  // The flags are the fourth 32-bit field of the main header, hence offset 12.
  EXPECT_EQ(Le32(file, avih + 8 + 12) & 0x800, 0u);  // readers take the index's key-frame marks
  const size_t strf = Find(file, "strf");
  ASSERT_NE(strf, std::string::npos);
  EXPECT_EQ(file[strf + 8 + 14] | file[strf + 8 + 15] << 8, 12);  // biBitCount
  EXPECT_EQ(Le32(file, strf + 8 + 16), fcc);                      // biCompression
  const size_t idx1 = Find(file, "idx1");
  ASSERT_NE(idx1, std::string::npos);
  ASSERT_EQ(Le32(file, idx1 + 4), 3u * 16);
  // An index entry is 16 bytes with its flags at offset 4; for frame 1 that is 8 + 16 + 4 = 28
  // bytes past the tag.
  for (int i = 0; i < 3; ++i)
    EXPECT_NE(Le32(file, idx1 + 8 + 16 * i + 4) & 0x10, 0u) << "AVIIF_KEYFRAME " << i;

  qxtool::AviReader r;
  ASSERT_TRUE(r.Open(path)) << r.Error();
  EXPECT_EQ(r.Format().fourcc, fcc);
  EXPECT_EQ(r.Format().width, 160);
  EXPECT_EQ(r.Format().height, 120);
  EXPECT_EQ(r.Format().bitCount, 12);
  std::vector<uint8_t> got;
  for (const auto& f : frames) {
    ASSERT_TRUE(r.ReadFrame(got));
    EXPECT_EQ(got, f);
  }
  // The end of the file and a failure both return false; only the error text tells them apart.
  EXPECT_FALSE(r.ReadFrame(got));
  EXPECT_TRUE(r.Error().empty());
  std::filesystem::remove(path);

  qxtool::AviReader missing;
  EXPECT_FALSE(missing.Open(path));
  EXPECT_FALSE(missing.Error().empty());
}

TEST(MediaBmp, HeaderAndRows) {
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("qx_media_io_test_" + std::to_string(getpid()) + ".bmp"))
                               .string();
  std::vector<uint8_t> bitmap(176 * 144 * 2, 0x5A);
  std::string error;
  ASSERT_TRUE(qxtool::WriteBmp(path, bitmap, 176, 144, 16, &error)) << error;
  const auto file = Slurp(path);
  // 14 bytes of file header and 40 of info header precede the pixels. Rows of 352 bytes need no
  // padding.
  ASSERT_EQ(file.size(), 54u + bitmap.size());
  EXPECT_EQ(file[0], 'B');
  EXPECT_EQ(Le32(file, 10), 54u);
  EXPECT_EQ(Le32(file, 18), 176u);
  EXPECT_EQ(file[28], 16);
  EXPECT_EQ(file[54], 0x5A);
  // Ten bytes cannot fill the 50688 that this size needs, so the writer refuses.
  EXPECT_FALSE(qxtool::WriteBmp(path, std::vector<uint8_t>(10), 176, 144, 16, &error));
  std::filesystem::remove(path);
}

}  // namespace
