/*
 * Checks that y4m files are loaded, timed and scaled as expected, that unusable files are refused
 * with a fitting message, and that scene names resolve to a source and a light. The file tests
 * build their input in memory, write it to a temporary directory and load it by path.
 */
#include "sim/scene.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace qx::sim {
namespace {

std::string WriteFile(const std::string& name, const std::string& bytes) {
  const std::string path = ::testing::TempDir() + "/" + name;
  // The temporary stream closes at the end of this statement, so the file is written out before
  // its path is returned.
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// Two 4x2 frames at 10 frames a second: frame k has Y = 10 + k + column, U = 100 + k, V = 200 + k.
std::string TwoFrames(const std::string& header = "YUV4MPEG2 W4 H2 F10:1 Ip A1:1 C420jpeg") {
  std::string s = header + "\n";
  for (int k = 0; k < 2; ++k) {
    s += "FRAME\n";
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 4; ++c) s += char(10 + k + c);
    s += std::string(2, char(100 + k)) + std::string(2, char(200 + k));
  }
  return s;
}

TEST(Y4mScene, PlaysItsFramesInALoopAtTheFileRateScaledToTheSizeAsked) {
  std::string error;
  const auto scene = LoadY4mScene(WriteFile("two.y4m", TwoFrames()), &error);
  ASSERT_TRUE(scene) << error;
  // 48 bytes: Y in 0 to 31, U in 32 to 39, V in 40 to 47, so index 32 is the first U sample and 47
  // the last V.
  std::vector<uint8_t> out(8 * 4 * 3 / 2);
  // A frame lasts 100 ms: 99 is still frame 0, and 250 falls in frame 2, which wraps to 0.
  for (const auto& [ms, k] :
       std::vector<std::pair<uint64_t, int>>{{0, 0}, {99, 0}, {100, 1}, {250, 0}}) {
    scene->Render(8, 4, ms, out);
    EXPECT_EQ(out[0], 10 + k) << ms;
    EXPECT_EQ(out[1], 10 + k) << "nearest sample, doubled";
    EXPECT_EQ(out[2], 11 + k);
    EXPECT_EQ(out[7], 13 + k);
    EXPECT_EQ(out[32], 100 + k);
    EXPECT_EQ(out[47], 200 + k);
  }
}

TEST(Y4mScene, RejectsWhatItCannotShow) {
  const std::string frames = TwoFrames();
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  };
  // The last case keeps the 6 bytes of the frame line and only 3 of the 12 picture bytes.
  const Case cases[] = {
      {"text.y4m", "hello\n", "not a y4m"},
      {"422.y4m", TwoFrames("YUV4MPEG2 W4 H2 F10:1 C422"), "4:2:0 only"},
      {"nosize.y4m", TwoFrames("YUV4MPEG2 F10:1"), "picture size"},
      {"rate.y4m", TwoFrames("YUV4MPEG2 W4 H2 F10:0"), "frame rate"},
      {"short.y4m", frames.substr(0, frames.find("FRAME") + 9), "no complete frame"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(LoadY4mScene(WriteFile(c.name, c.bytes), &error)) << c.name;
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
  std::string error;
  EXPECT_FALSE(LoadY4mScene(::testing::TempDir() + "/missing.y4m", &error));
  EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
}

TEST(NamedScene, BaseAndLightModifiers) {
  struct Case {
    const char* name;
    bool ok;
    uint32_t red, blue;
  };
  // A modifier may stand alone but not come before the base, and an unknown one is refused. With
  // 256 as neutral, dark halves both to 128, and blue scales red by about 0.7 and blue by about
  // 1.4.
  const Case cases[] = {{"test", true, 256, 256},    {"grey-dark", true, 128, 128},
                        {"dark", true, 128, 128},    {"blue", true, 179, 358},
                        {"test-sepia", false, 0, 0}, {"dark-test", false, 0, 0}};
  for (const Case& c : cases) {
    SceneChoice choice;
    std::string error;
    ASSERT_EQ(MakeNamedScene(c.name, &choice, &error), c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_TRUE(choice.source) << c.name;
    EXPECT_EQ(choice.light.red, c.red) << c.name;
    EXPECT_EQ(choice.light.blue, c.blue) << c.name;
  }
}

}  // namespace
}  // namespace qx::sim
