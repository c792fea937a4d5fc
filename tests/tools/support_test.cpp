// The tool's shared helpers: sizes, safe outputs, whole-file reads, y4m, the clean stop on a
// signal, the progress line.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/file_io.h"
#include "support/interrupt.h"
#include "support/output_file.h"
#include "support/progress.h"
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
  try {
    qxtool::ReadWholeFile((dir / "missing").string());
  } catch (const CLI::RuntimeError& e) {
    EXPECT_EQ(e.get_exit_code(), qxtool::kExitIo);
  }
  ASSERT_TRUE(qxtool::WriteFileAtomic(path, b));
  EXPECT_THROW(qxtool::ReadWholeFile(path, 2), CLI::RuntimeError);  // larger than allowed
  std::filesystem::remove_all(dir);
}

// A fresh directory for one test, removed at the end.
struct TempDir {
  std::filesystem::path path;
  explicit TempDir(const char* name)
      : path(std::filesystem::temp_directory_path() /
             (std::string(name) + "_" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string operator/(const char* name) const { return (path / name).string(); }
  size_t Entries() const {
    return size_t(std::distance(std::filesystem::directory_iterator(path), {}));
  }
};

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

void Spit(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::span<const uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(OutputFile, ReplacesARegularFileOnlyOnCommitKeepingItsPermissions) {
  TempDir dir("qxcam_output");
  const std::string path = dir / "out.bin";
  Spit(path, "old");
  ::chmod(path.c_str(), 0640);
  {
    qxtool::OutputFile out;
    ASSERT_TRUE(out.Open(path)) << out.Error();
    EXPECT_FALSE(out.IsStream());
    EXPECT_NE(out.WritePath(), path);
    ASSERT_TRUE(out.Write(Bytes("new")));
    EXPECT_EQ(Slurp(path), "old");  // nothing is replaced before the commit
    EXPECT_EQ(dir.Entries(), 2u);
  }  // abandoned: the old file stays, the temporary file goes
  EXPECT_EQ(Slurp(path), "old");
  EXPECT_EQ(dir.Entries(), 1u);
  qxtool::OutputFile out;
  ASSERT_TRUE(out.Open(path));
  ASSERT_TRUE(out.Write(Bytes("new")));
  ASSERT_TRUE(out.Commit()) << out.Error();
  EXPECT_EQ(Slurp(path), "new");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(dir.Entries(), 1u);
}

// When the target can no longer be replaced at the end (here it became a folder), the finished
// output is not thrown away: it stays under the temporary name the error gives.
TEST(OutputFile, KeepsTheFinishedFileWhenTheFinalRenameFails) {
  TempDir dir("qxcam_output_rename");
  const std::string path = dir / "out.bin";
  Spit(path, "old");
  qxtool::OutputFile out;
  ASSERT_TRUE(out.Open(path));
  const std::string temp = out.WritePath();
  ASSERT_TRUE(out.Write(Bytes("finished")));
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  ::mkdir((path + "/inside").c_str(), 0755);  // a folder that is not empty cannot be replaced
  EXPECT_FALSE(out.Commit());
  EXPECT_EQ(out.ErrorCode(), qxtool::kExitIo);
  EXPECT_NE(out.Error().find("kept as " + temp), std::string::npos) << out.Error();
  EXPECT_EQ(Slurp(temp), "finished");
  out.Abandon();  // the kept file is no longer the output's to remove
  EXPECT_EQ(Slurp(temp), "finished");
}

TEST(OutputFile, FollowsLinksAndRefusesWhatItMustNotReplace) {
  TempDir dir("qxcam_output_kinds");
  Spit(dir / "target", "old");
  std::filesystem::create_symlink("target", dir / "link");
  ASSERT_TRUE(qxtool::WriteFileAtomic(dir / "link", Bytes("via link")));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link"));
  EXPECT_EQ(Slurp(dir / "target"), "via link");

  struct Case {
    std::string path;
    bool needsSeek;
    int code;
  };
  std::filesystem::create_symlink("nowhere", dir / "dangling");
  std::filesystem::create_directory(dir / "sub");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  for (const Case& c :
       {Case{dir / "dangling", false, qxtool::kExitUsage},
        Case{dir / "sub", false, qxtool::kExitUsage}, Case{dir / "fifo", true, qxtool::kExitUsage},
        Case{"/dev/null", true, qxtool::kExitUsage}, Case{"-", true, qxtool::kExitUsage},
        Case{"", false, qxtool::kExitUsage}, Case{dir / "missing-dir/x", false, qxtool::kExitIo}}) {
    qxtool::OutputFile out;
    EXPECT_FALSE(out.Open(c.path, c.needsSeek)) << c.path;
    EXPECT_EQ(out.ErrorCode(), c.code) << c.path;
    EXPECT_FALSE(out.Error().empty());
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
  EXPECT_TRUE(std::filesystem::is_fifo(dir / "fifo"));

  // A FIFO and a device are written straight through, never replaced.
  std::string got;
  std::thread reader([&] { got = Slurp(dir / "fifo"); });
  ASSERT_TRUE(qxtool::WriteFileAtomic(dir / "fifo", Bytes("through the pipe")));
  reader.join();
  EXPECT_EQ(got, "through the pipe");
  EXPECT_TRUE(std::filesystem::is_fifo(dir / "fifo"));
  qxtool::OutputFile null;
  ASSERT_TRUE(null.Open("/dev/null"));
  EXPECT_TRUE(null.IsStream());
  EXPECT_TRUE(null.Write(Bytes("gone")));
  EXPECT_TRUE(null.Commit());
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
  EXPECT_EQ(dir.Entries(), 5u);  // target, link, dangling, sub, fifo: no temporary file
}

TEST(Files, ReadsPipesToTheirEnd) {
  TempDir dir("qxcam_read_pipe");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const std::string big(200000, 'q');  // more than one read step
  std::thread writer([&] { Spit(dir / "fifo", big); });
  const auto data = qxtool::ReadWholeFile(dir / "fifo");
  writer.join();
  EXPECT_EQ(std::string(data.begin(), data.end()), big);
  // Fits in the pipe's buffer, so the writer is done before the reader gives up.
  std::thread writer2([&] { Spit(dir / "fifo", std::string(2000, 'q')); });
  EXPECT_THROW(qxtool::ReadWholeFile(dir / "fifo", 1000), CLI::RuntimeError);
  writer2.join();
}

// The first signal under a CleanStop asks for a stop; a second one, or one without a CleanStop,
// removes the registered temporary files and ends the program with 130.
TEST(InterruptDeathTest, SecondSignalAbortsAndRemovesTemporaryFiles) {
  TempDir dir("qxcam_interrupt");
  const std::string temp = dir / "out.XXXXXX.tmp";
  auto run = [&](int signals, bool clean) {
    qxtool::InstallInterruptHandlers();
    Spit(temp, "partial");
    qxtool::RegisterTempFile(temp.c_str());
    std::unique_ptr<qxtool::CleanStop> stop;
    if (clean) stop = std::make_unique<qxtool::CleanStop>();
    for (int i = 0; i < signals; ++i) std::raise(i % 2 ? SIGTERM : SIGINT);
    std::exit(qxtool::StopRequested() ? 7 : 8);
  };
  EXPECT_EXIT(run(1, true), testing::ExitedWithCode(7), "stopping at the end of this frame");
  EXPECT_TRUE(std::filesystem::exists(temp));
  EXPECT_EXIT(run(2, true), testing::ExitedWithCode(130), "interrupted");
  EXPECT_FALSE(std::filesystem::exists(temp));
  EXPECT_EXIT(run(1, false), testing::ExitedWithCode(130), "interrupted");
  EXPECT_FALSE(std::filesystem::exists(temp));
}

TEST(Progress, LineCarriesFramesRateAndLosses) {
  qxtool::ProgressLine line("qxcam record", "dropped");
  EXPECT_EQ(line.Text(4.0, 10, 2), "qxcam record: 4.00 s, 10 frames (2.5/s), 2 dropped");
  EXPECT_EQ(line.Text(0, 0, 0), "qxcam record: 0.00 s, 0 frames (0.0/s), 0 dropped");
}

TEST(Names, UpperAndStandardStreams) {
  EXPECT_EQ(qxtool::Upper("qxv4 i420-Rgb24"), "QXV4 I420-RGB24");
  EXPECT_EQ(qxtool::OutputName("-"), "standard output");
  EXPECT_EQ(qxtool::InputName("-"), "standard input");
  EXPECT_EQ(qxtool::InputName("a.raw"), "a.raw");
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
  {
    // A writer given up leaves the file from before.
    qxtool::Y4mWriter dropped;
    ASSERT_TRUE(dropped.Open(path.string(), 6, 4));
    EXPECT_TRUE(dropped.WriteFrame(pic));
  }
  EXPECT_EQ(std::filesystem::file_size(path), header.size() + 2 * (6 + pic.size()));
  std::filesystem::remove(path);
}

}  // namespace
