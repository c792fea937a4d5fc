// The tool's shared file helpers: sizes, atomic writes, whole-file reads, y4m.
#include <gtest/gtest.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/file_io.h"
#include "support/y4m.h"

namespace {

TEST(ParseSize, AcceptsWxHOnly) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t w, h;
  };
  for (const Case& c :
       {Case{"320x240", true, 320, 240}, Case{"176X144", true, 176, 144},
        Case{"65535x1", true, 65535, 1}, Case{"0x240", false, 0, 0}, Case{"320x", false, 0, 0},
        Case{"x240", false, 0, 0}, Case{"320*240", false, 0, 0}, Case{"-320x240", false, 0, 0},
        Case{"320x240x", false, 0, 0}, Case{"65536x1", false, 0, 0},
        Case{"99999999999x1", false, 0, 0}, Case{"", false, 0, 0}}) {
    uint32_t w = 7, h = 7;
    EXPECT_EQ(qxtool::ParseSize(c.text, w, h), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(w, c.w);
      EXPECT_EQ(h, c.h);
    } else {
      EXPECT_EQ(w, 7u) << c.text;  // untouched on failure
    }
  }
}

TEST(Files, AtomicWriteReplacesAndReadsBack) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("qxcam_support_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "out.bin").string();
  const std::vector<uint8_t> a(1000, 1), b = {9, 8, 7};
  ASSERT_TRUE(qxtool::WriteFileAtomic(path, a));
  ASSERT_TRUE(qxtool::WriteFileAtomic(path, b));
  EXPECT_EQ(qxtool::ReadWholeFile(path), b);
  ASSERT_TRUE(qxtool::WriteFileAtomic(path, {}));
  EXPECT_TRUE(qxtool::ReadWholeFile(path).empty());
  // No temporary files left behind; a write into a missing directory fails cleanly.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
  EXPECT_FALSE(qxtool::WriteFileAtomic((dir / "no" / "x").string(), b));
  EXPECT_THROW(qxtool::ReadWholeFile((dir / "missing").string()), CLI::RuntimeError);
  EXPECT_THROW(qxtool::ReadWholeFile(dir.string()), CLI::RuntimeError);  // a directory
  ASSERT_TRUE(qxtool::WriteFileAtomic(path, b));
  EXPECT_THROW(qxtool::ReadWholeFile(path, 2), CLI::RuntimeError);  // larger than allowed
  std::filesystem::remove_all(dir);
}

TEST(Y4m, HeaderAndFrames) {
  EXPECT_EQ(qxtool::Y4mHeader(320, 240), "YUV4MPEG2 W320 H240 F30:1 Ip A1:1 C420jpeg\n");
  const std::vector<uint8_t> pic(6 * 4 * 3 / 2, 0x55);
  const auto file = qxtool::Y4mStill(6, 4, pic);
  const std::string header = qxtool::Y4mHeader(6, 4);
  ASSERT_EQ(file.size(), header.size() + 6 + pic.size());
  EXPECT_EQ(std::string(file.begin(), file.begin() + long(header.size())), header);
  EXPECT_EQ(std::string(file.begin() + long(header.size()), file.begin() + long(header.size()) + 6),
            "FRAME\n");

  const auto path =
      std::filesystem::temp_directory_path() / ("qxcam_y4m_" + std::to_string(::getpid()));
  qxtool::Y4mWriter w;
  ASSERT_TRUE(w.Open(path.string(), 6, 4));
  EXPECT_TRUE(w.WriteFrame(pic));
  EXPECT_TRUE(w.WriteFrame(pic));
  EXPECT_FALSE(w.WriteFrame(std::span(pic).first(10)));  // short picture
  EXPECT_TRUE(w.Close());
  EXPECT_EQ(std::filesystem::file_size(path), header.size() + 2 * (6 + pic.size()));
  std::filesystem::remove(path);
}

}  // namespace
