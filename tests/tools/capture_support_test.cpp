// The pieces of qxcam capture that stand without the driver: the frame outputs (orientation and
// colour of the conversions, files that keep whole frames only), the
// JSON records, the property names, and the settings store an installation leaves.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "libqxcam/src/settings_store.h"
#include "platform/kernel/runtime.h"
#include "support/camera_session.h"
#include "support/capture_output.h"

namespace qxtool {
namespace {

using namespace qxcam;

namespace reg = qx::kernel::registry;

// Feeds small hand-made pictures, strings and key trees to the capture helpers and compares the
// results with values worked out beforehand. Each test that touches the disk makes its own TempDir
// first, builds its paths with operator/, and loses the whole folder when the object goes out of
// scope, even if an ASSERT returns early. The output tests follow the order open, write, commit,
// and read the file back with ReadFile only after the commit. RedTopRow supplies a picture that
// shows a vertical flip or swapped colour channels at once. The settings tests share no store, so
// they can run in any order.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qxcapture-XXXXXX").string();
    // mkdtemp writes the real name over the six X's in the string itself, so it needs the writable
    // buffer, and pattern names the new folder once the call has succeeded.
    path_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// A file that cannot be opened gives an empty vector rather than an error, so the callers' checks
// on size are what catch a missing output.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A bottom-up bitmap whose top picture row is red and the rest blue.
std::vector<uint8_t> RedTopRow(uint32_t w, uint32_t h) {
  // Bitmap rows are padded to a multiple of four bytes: a width of 5 gives 15 bytes of pixels and
  // a stride of 16, while a width of 4 needs exactly 12.
  const size_t stride = (w * 3 + 3) & ~3u;
  std::vector<uint8_t> bitmap(stride * h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      // Picture row 0 goes into the last row of the buffer: with h = 4 and a stride of 12 it
      // starts at byte 36.
      uint8_t* p = &bitmap[(h - 1 - y) * stride + 3 * x];
      p[0] = y == 0 ? 0 : 255;  // B
      p[1] = 0;                 // G
      p[2] = y == 0 ? 255 : 0;  // R
    }
  return bitmap;
}

TEST(CaptureConversion, RgbTo444KeepsOrientationAndColour) {
  const uint32_t w = 4, h = 4;
  std::vector<uint8_t> yuv(w * h * 3);
  // The planes come out top row first although the bitmap is stored bottom row first, so a
  // conversion that forgot the flip would put blue at y[0].
  Rgb24ToYuv444(RedTopRow(w, h), w, h, yuv);
  const uint8_t* y = yuv.data();
  // The three planes are all full size and follow one another: for 4x4 they start at bytes 0, 16
  // and 32.
  const uint8_t* cb = y + w * h;
  const uint8_t* cr = cb + w * h;
  // Red on the first picture row: Y 76, Cr high; blue below: Y 29, Cb high.
  EXPECT_NEAR(y[0], 76, 1);
  // The expected values use full-range weights: for red, Cr is 128 + 0.5 * 255, clamped to 255,
  // and Cb is 128 - 0.169 * 255, about 85.
  EXPECT_NEAR(cr[0], 255, 1);
  EXPECT_NEAR(cb[0], 85, 1);
  EXPECT_NEAR(y[w * 3], 29, 1);
  EXPECT_NEAR(cb[w * 3], 255, 1);
  EXPECT_NEAR(cr[w * 3], 107, 1);
  // Grey stays grey, white stays white.
  std::vector<uint8_t> grey(((w * 3 + 3) & ~3u) * h, 200);
  Rgb24ToYuv444(grey, w, h, yuv);
  // With equal R, G and B the colour differences vanish, so luma keeps the value 200 and both
  // chroma planes sit at their midpoint 128, with no rounding to allow for.
  EXPECT_EQ(yuv[0], 200);
  EXPECT_EQ(yuv[w * h], 128);
  EXPECT_EQ(yuv[2 * w * h], 128);
}

TEST(CaptureConversion, PlanarToRgbAndBackRoundTrips) {
  // Colours flat over each 2x2 block survive 4:4:4 -> (taken as 4:2:0) -> RGB within rounding.
  const uint32_t w = 8, h = 6;
  const size_t stride = (w * 3 + 3) & ~3u;
  std::vector<uint8_t> bitmap(stride * h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      // Numbers the 2x2 blocks from 0 to 11 for 8x6. The colours below then stay inside a byte: at
      // block 11 they are 227, 57 and 189, so nothing wraps.
      const uint32_t block = (y / 2) * (w / 2) + x / 2;
      uint8_t* p = &bitmap[(h - 1 - y) * stride + 3 * x];
      p[0] = uint8_t(40 + 17 * block), p[1] = uint8_t(200 - 13 * block),
      p[2] = uint8_t(90 + 9 * block);
    }
  // For 8x6 these are 144 bytes in 4:4:4, 72 in 4:2:0 and 144 for the bitmap, whose rows of 24
  // bytes need no padding.
  std::vector<uint8_t> yuv444(w * h * 3), i420(w * h * 3 / 2), back(stride * h);
  Rgb24ToYuv444(bitmap, w, h, yuv444);
  std::copy(yuv444.begin(), yuv444.begin() + w * h, i420.begin());
  for (uint32_t y = 0; y < h / 2; ++y)
    for (uint32_t x = 0; x < w / 2; ++x) {
      // Taking the top left sample of each block loses nothing, because all four pixels of the
      // block have the same colour. Cb starts at byte 48 and Cr at byte 60, 12 samples each.
      i420[w * h + y * (w / 2) + x] = yuv444[w * h + (2 * y) * w + 2 * x];
      i420[w * h * 5 / 4 + y * (w / 2) + x] = yuv444[2 * w * h + (2 * y) * w + 2 * x];
    }
  Yuv420ToRgb24(i420, w, h, back);
  // Compares the buffers byte for byte, so the way back must also restore the bottom-up row order
  // and the B, G, R order.
  for (size_t i = 0; i < bitmap.size(); ++i) EXPECT_NEAR(back[i], bitmap[i], 3) << i;
}

TEST(CaptureOutput, FailedWriteLeavesWholeFramesOnly) {
  TempDir dir;
  const std::string path = dir / "frames.raw";
  FrameFile f;
  ASSERT_TRUE(f.Open(path)) << f.Error();
  // A file size limit stands in for a full disk: the third frame fits only in part.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Going over the limit raises SIGXFSZ, which ends the process by default; when it is ignored,
  // the write fails with an error that the output can report.
  const auto previous = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = old;
  // Only the soft limit is lowered, so the test can raise it again. Two frames take 200 bytes,
  // which leaves room for 50 of the third's 100.
  limit.rlim_cur = 250;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  const std::vector<uint8_t> frame(100, 9);
  // The results are kept and checked only after the limit and the signal handler are restored:
  // both apply to the whole process, and an ASSERT here could return before the restore.
  const bool first = f.Write(frame), second = f.Write(frame), third = f.Write(frame);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, previous);
  EXPECT_TRUE(first && second);
  EXPECT_FALSE(third);
  EXPECT_NE(f.Error().find("cannot write"), std::string::npos);
  // Commit still succeeds after the failed write and delivers the two whole frames, without the 50
  // bytes that fitted.
  ASSERT_TRUE(f.Commit()) << f.Error();
  EXPECT_EQ(ReadFile(path).size(), 200u);
}

TEST(CaptureOutput, Y4mOfRgbFramesIs444AndOfPlanarFramesAsDelivered) {
  TempDir dir;
  for (const PixelLayout layout : {PixelLayout::kRgb24, PixelLayout::kPlanar420}) {
    // Both layouts use the same name, so the second round also replaces the file committed by the
    // first.
    const std::string path = dir / "v.y4m";
    Y4mVideo v;
    ASSERT_TRUE(v.Open(path, layout, 4, 4)) << v.Error();
    const std::vector<uint8_t> frame =
        layout == PixelLayout::kRgb24 ? RedTopRow(4, 4) : std::vector<uint8_t>(24, 99);
    ASSERT_TRUE(v.WriteFrame(frame));
    ASSERT_TRUE(v.WriteFrame(frame));
    EXPECT_FALSE(v.WriteFrame(std::span(frame).first(frame.size() - 1)));  // short: left out
    ASSERT_TRUE(v.Commit()) << v.Error();
    const std::string header = Y4mVideo::Header(layout, 4, 4);
    // An RGB frame is stored as three full 4x4 planes, 48 bytes, and a planar one as 16 + 4 + 4 =
    // 24. The 6 added below is the length of the "FRAME\n" marker before each picture.
    const size_t body = layout == PixelLayout::kRgb24 ? 48 : 24;
    const std::vector<uint8_t> file = ReadFile(path);
    ASSERT_EQ(file.size(), header.size() + 2 * (6 + body));
    EXPECT_EQ(std::string(file.begin(), file.begin() + long(header.size())), header);
    EXPECT_NE(header.find(layout == PixelLayout::kRgb24 ? " C444 " : " C420jpeg "),
              std::string::npos);
    if (layout == PixelLayout::kPlanar420) {
      // The last byte is a chroma sample; finding 99 there shows that planar data is written
      // without conversion.
      EXPECT_EQ(file.back(), 99);
    }
  }
}

TEST(CaptureOutput, PngPerFrame) {
  TempDir dir;
  PngFrames p;
  std::string why;
  ASSERT_TRUE(p.Open(dir / "png", PixelLayout::kPlanar420, 8, 8, &why)) << why;
  // An 8x8 planar frame has 64 luma and 2 * 16 chroma bytes, 96 in all.
  const std::vector<uint8_t> frame(96, 128);
  ASSERT_TRUE(p.WriteFrame(frame, &why)) << why;
  ASSERT_TRUE(p.WriteFrame(frame, &why)) << why;
  EXPECT_FALSE(p.WriteFrame(std::span(frame).first(10), &why));
  const std::vector<uint8_t> png = ReadFile(dir / "png/frame-000001.png");
  ASSERT_GT(png.size(), 8u);
  // Byte 0 of a PNG signature is not a letter, so the comparison starts at byte 1.
  EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
  // The refused short frame must leave no file behind, not even an empty one.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "png"), {}), 2);
}

TEST(CaptureRecords, UsbLogLineAndStats) {
  const uint8_t data[] = {0x34, 0x12, 0xAB};
  // Numbers are logged in decimal, so 0xC0 becomes 192, while the data is hex in memory order:
  // 0x34, 0x12 reads "3412" and not the word 0x1234. The result field appears only when one is
  // passed.
  EXPECT_EQ(UsbLogLine(0xC0, 3, 0, 0x21, 2, std::span(data).first(2)),
            "{\"bmRequestType\":192,\"bRequest\":3,\"wValue\":0,\"wIndex\":33,\"wLength\":2,"
            "\"data\":\"3412\"}");
  EXPECT_EQ(UsbLogLine(0x40, 2, 0x2000, 7, 0, {}, "stall"),
            "{\"bmRequestType\":64,\"bRequest\":2,\"wValue\":8192,\"wIndex\":7,\"wLength\":0,"
            "\"data\":\"\",\"result\":\"stall\"}");
  EXPECT_EQ(UsbLogLine(0x40, 1, 0, 0, 3, data), std::string("{\"bmRequestType\":64,\"bRequest\":1,"
                                                            "\"wValue\":0,\"wIndex\":0,"
                                                            "\"wLength\":3,\"data\":\"3412ab\"}"));
  // Fields keep the order given, integers stay plain and fractions get three decimals.
  EXPECT_EQ(JsonObject({{"reads_queued", 34}, {"seconds", 1.25}, {"drop_count", 0}}),
            "{\"reads_queued\":34,\"seconds\":1.250,\"drop_count\":0}");
}

TEST(CaptureProperties, SettingsParse) {
  struct Case {
    const char* text;
    bool ok;
    const char* name;
    int64_t value;
    bool automatic;
  };
  // Names match in any case but come back in their listed spelling, values may be decimal or 0x
  // hex, and an automatic setting carries the value 0.
  const Case cases[] = {
      {"Brightness=150", true, "Brightness", 150, false},
      {"brightness=0x20", true, "Brightness", 32, false},
      {"WhiteBalance=auto", true, "WhiteBalance", 0, true},
      {"WhiteBalance=22", true, "WhiteBalance", 22, false},
      {"Contrast=auto", false, nullptr, 0, false},  // only WhiteBalance has an automatic mode
      {"AEMETHOD=2", true, "AEMETHOD", 2, false},
      {"AEMETHOD=256", false, nullptr, 0, false},  // the camera set takes a byte
      {"RegistryRequest=327683", true, "RegistryRequest", 327683, false},
      {"ChipId=1", false, nullptr, 0, false},  // read only
      {"Brightness", false, nullptr, 0, false},
      {"Brightness=", false, nullptr, 0, false},
      {"Brightness=12x", false, nullptr, 0, false},
      {"Zoom=3", false, nullptr, 0, false},
  };
  for (const Case& c : cases) {
    // Both are fresh for each case, so text left by an earlier rejection cannot satisfy the check
    // that this one gives a reason.
    PropertySetting s;
    std::string why;
    ASSERT_EQ(ParsePropertySetting(c.text, &s, &why), c.ok) << c.text << ": " << why;
    if (!c.ok) {
      EXPECT_FALSE(why.empty()) << c.text;
      continue;
    }
    EXPECT_EQ(s.name, c.name);
    EXPECT_EQ(s.value, c.value) << c.text;
    EXPECT_EQ(s.automatic, c.automatic) << c.text;
  }
}

TEST(CaptureSettings, FirstUseInstallsTheKeyTreeWithItsDefaults) {
  TempDir dir;
  const std::string store = dir / "registry";
  std::string why;
  ASSERT_EQ(InstallSettingsIfMissing(store, &why), InstallResult::kInstalled) << why;
  struct Expect {
    const char* key;
    const char* name;
    uint32_t value;
  };
  const Expect expected[] = {
      {"QX710BCONTROL", "ApplyRegistryValues", 1},
      {"QX710BCONTROL", "BandWidthSetting", 7},
      {"QX710BCONTROL", "GPIO_ON", 7},
      {"DEFAULT", "Brightness", 128},
      {"DEFAULT", "Hue", 180},
      {"DEFAULT", "Contrast", 64},
      {"DEFAULT", "Saturation", 64},
      {"DEFAULT", "Sharpness", 3},
      {"DEFAULT", "Whitebalance", 39},
      {"DEFAULT", "MaxWhitebalance", 48},
      {"OPTION\\AESETTING", "MaxShutterValue", 3846},
      {"OPTION\\AESETTING", "MinShutterValue", 10},
      {"OPTION\\AESETTING", "AETYPE", 2},
      {"OPTION\\AESETTING", "AEMETHOD", 2},
      {"OPTION\\AESETTING", "MaxPixelRate", 15},
      {"OPTION\\MANUAL", "EXPOSURE", 0},
      {"OPTION\\MANUAL", "WHITEBALANCE", 0},
  };
  for (const Expect& e : expected)
    EXPECT_EQ(reg::ReadDword(store, SettingsKey(e.key), e.name), e.value)
        << e.key << "\\" << e.name;

  // Installed once: a later run keeps what the user or the driver changed.
  ASSERT_TRUE(reg::WriteDword(store, SettingsKey("DEFAULT"), "Brightness", 100));
  // Brightness now differs from its default of 128, so a second installation that wrote the
  // defaults again would show up in the next check.
  EXPECT_EQ(InstallSettingsIfMissing(store, &why), InstallResult::kAlreadyInstalled);
  EXPECT_EQ(reg::ReadDword(store, SettingsKey("DEFAULT"), "Brightness"), 100u);

  const std::string text = DescribeSettings(store);
  EXPECT_NE(text.find("[DEFAULT]\n  Brightness               = 100 (0x00000064)"),
            std::string::npos)
      << text;
  // A key the installation does not create is still listed, marked as absent.
  EXPECT_NE(text.find("[VIDEOPROCAMP]\n  (absent)"), std::string::npos) << text;
}

TEST(CaptureSettings, StoreMadeByTheDriverAloneGetsTheMissingKeys) {
  // A run without installation leaves a control key holding only what the driver wrote.
  TempDir dir;
  const std::string store = dir / "registry";
  ASSERT_TRUE(reg::WriteDword(store, SettingsKey("QX710BCONTROL"), "NotInitialize", 5));
  ASSERT_TRUE(reg::WriteDword(store, SettingsKey("OPTION\\AESETTING"), "AEMETHOD", 1));
  std::string why;
  // A store that already exists does not count as installed while defaults are missing.
  ASSERT_EQ(InstallSettingsIfMissing(store, &why), InstallResult::kInstalled) << why;
  EXPECT_EQ(reg::ReadDword(store, SettingsKey("QX710BCONTROL"), "NotInitialize"), 5u);
  EXPECT_EQ(reg::ReadDword(store, SettingsKey("OPTION\\AESETTING"), "AEMETHOD"), 1u);
  // The AESETTING key was there before with AEMETHOD alone, so the defaults are filled in value by
  // value: AEMETHOD keeps 1 instead of the default 2, and MaxShutterValue is added.
  EXPECT_EQ(reg::ReadDword(store, SettingsKey("OPTION\\AESETTING"), "MaxShutterValue"), 3846u);
  EXPECT_EQ(reg::ReadDword(store, SettingsKey("DEFAULT"), "Contrast"), 64u);
  EXPECT_EQ(reg::ReadDword(store, SettingsKey("QX710BCONTROL"), "ApplyRegistryValues"), 1u);
}

TEST(CaptureSettings, ResetWritesTheDefaultsAgainAndForgetsPictureSettings) {
  TempDir dir;
  const std::string store = dir / "registry";
  std::string why;
  ASSERT_EQ(InstallSettingsIfMissing(store, &why), InstallResult::kInstalled);
  ASSERT_TRUE(reg::WriteDword(store, SettingsKey("DEFAULT"), "Hue", 1));
  ASSERT_TRUE(reg::WriteDword(store, SettingsKey("VIDEOPROCAMP"), "Brightness", 60));
  ASSERT_TRUE(reg::WriteDword(store, SettingsKey("VIDEOPROCAMP"), "ApplyRegistryValues", 1));
  ASSERT_TRUE(reg::WriteDword(store, SettingsKey("STANDARD"), "Num", 1));
  ASSERT_TRUE(ResetSettings(store, &why)) << why;
  EXPECT_EQ(reg::ReadDword(store, SettingsKey("DEFAULT"), "Hue"), 180u);
  // Nothing is installed under this key, so resetting it means removing its values, including the
  // ApplyRegistryValues written above.
  EXPECT_TRUE(reg::ListValues(store, SettingsKey("VIDEOPROCAMP")).empty());
  EXPECT_EQ(reg::ReadDword(store, SettingsKey("STANDARD"), "Num"), 1u);  // not the installer's
}

TEST(CaptureSettings, UnwritableStoreIsReported) {
  TempDir dir;
  { std::ofstream(dir / "file") << "x"; }
  std::string why;
  // A regular file in the middle of the path blocks the creation of the folder even for root,
  // which permission bits would not.
  EXPECT_FALSE(SettingsWritable(dir / "file/registry", &why));
  EXPECT_FALSE(why.empty());
  EXPECT_EQ(InstallSettingsIfMissing(dir / "file/registry", &why), InstallResult::kFailed);
  EXPECT_FALSE(ResetSettings(dir / "file/registry", &why));
  // Puts a folder where the store expects its registry.txt, so the parent folder is fine and only
  // the file's kind is wrong.
  ASSERT_TRUE(std::filesystem::create_directories(dir / "reg/registry.txt"));
  EXPECT_FALSE(SettingsWritable(dir / "reg", &why));
  EXPECT_NE(why.find("not a regular file"), std::string::npos);
}

}  // namespace
}  // namespace qxtool
