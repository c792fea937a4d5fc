// The codecs' enlargement, gain, chroma repair and colour conversions.
#include "codecs/common/convert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "codecs/common/convert16.h"
#include "driver/decode/cpu.h"
#include "tests/decode/guarded_buffer.h"

namespace qx::codec {
namespace {

// A W x H picture of signed samples, bottom-up, Y then U then V.
struct Planes {
  // Chroma is halved both ways, so U starts at w * h and V a quarter of that further on: for
  // 160x120 at 19200 and 24000, of 28800 samples in all.
  Planes(int w, int h, int y = 0, int c = 0) : w(w), h(h), data(w * h * 3 / 2) {
    std::fill(data.begin(), data.begin() + w * h, static_cast<std::int8_t>(y));
    std::fill(data.begin() + w * h, data.end(), static_cast<std::int8_t>(c));
  }
  std::int8_t* Y(int row) { return data.data() + row * w; }
  std::int8_t* U(int row) { return data.data() + w * h + row * (w / 2); }
  std::int8_t* V(int row) { return data.data() + w * h * 5 / 4 + row * (w / 2); }
  int w, h;
  std::vector<std::int8_t> data;
};

// Runs the plain converter into a bitmap whose rows follow each other without padding. A null gain
// leaves out the table lookup.
std::vector<std::uint8_t> Plain(const Planes& p, int bits, const std::uint8_t* gain = nullptr,
                                bool mirror = false) {
  std::vector<std::uint8_t> out(static_cast<size_t>(p.w) * p.h * bits / 8);
  ConvertPlain(p.data.data(), ConvertParams{p.w, p.h, gain, mirror}, bits, out.data(),
               p.w * bits / 8);
  return out;
}

TEST(CodecGain, Table) {
  std::uint8_t t[256];
  // Gain 64 is the neutral setting, which is why other tests pass a null table for it.
  BuildGainTable(t, 64);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(t[i], i);
  BuildGainTable(t, 128);
  // The values fit a doubled distance from 127: 100 gives 127 - 54 = 73, while 200 would give 273
  // and is held at 255.
  EXPECT_EQ(t[200], 255);
  EXPECT_EQ(t[100], 73);
  EXPECT_EQ(t[127], 127);
  EXPECT_EQ(t[0], 0);
}

TEST(CodecConvert, PlainGreyLevels) {
  struct Case {
    int Y;
    int expected;
  };
  // With neutral chroma each channel is 1192 * (Y - 16) >> 10: Y 128 gives 133504 >> 10 = 130, and
  // 235 gives 254. Y 255 passes the top and is clipped, and Y 0 is raised to 0.
  for (const Case& c : {Case{128, 130}, Case{235, 254}, Case{16, 0}, Case{255, 255}, Case{0, 0}}) {
    const Planes p(160, 120, c.Y - 128, 0);
    const auto rgb = Plain(p, 24);
    EXPECT_TRUE(std::all_of(rgb.begin(), rgb.end(), [&](std::uint8_t b) {
      return b == c.expected;
    })) << c.Y;
  }
  // A level of 130 keeps its top five bits, 16, in each of the three fields.
  const auto rgb16 = Plain(Planes(160, 120), 16);
  EXPECT_EQ(rgb16[0], 0x10);
  EXPECT_EQ(rgb16[1], 0x42);  // 0x4210, low byte first
}

TEST(CodecConvert, PlainColourAndGain) {
  Planes p(160, 120, 60, 0);
  p.U(0)[0] = 40;  // Cb of the first two columns of memory rows 0 and 1
  p.V(0)[0] = -30;
  const auto rgb = Plain(p, 24);
  // The stored sample is Y - 128, so adding 112 gives Y - 16, here 172.
  const int y = 60 + 112;
  // The sums carry ten fraction bits, so 262144 is 256 << 10, the first value past 255. Blue
  // reaches 287624 here and is clipped, while red is 156004 >> 10 = 152.
  auto clip = [](int x) { return x < 0 ? 0 : x >= 262144 ? 255 : x >> 10; };
  EXPECT_EQ(rgb[0], clip(1192 * y + 2065 * 40));
  EXPECT_EQ(rgb[1], clip(1192 * y - 401 * 40 - 833 * -30));
  EXPECT_EQ(rgb[2], clip(1192 * y + 1634 * -30));
  EXPECT_EQ(rgb[160 * 3 + 3 + 2], rgb[2]);  // row 1, column 1 shares the chroma sample
  std::uint8_t t[256];
  BuildGainTable(t, 128);
  const auto gained = Plain(p, 24, t);
  // Column 5 lies outside the coloured chroma sample, so the gain shows alone; the table is
  // indexed with Y - 16, not with Y.
  EXPECT_EQ(gained[3 * 5], clip(1192 * t[y]));
  // A negative Y - 16 is raised to 0 before the lookup.
  const auto dark = Plain(Planes(160, 120, -128, 0), 24, t);
  EXPECT_EQ(dark[0], clip(1192 * t[0]));
}

TEST(CodecConvert, MirrorReversesEachRow) {
  Planes p(160, 120, -128, 0);
  // The two halves differ, so a reversed row can be told from an unreversed one by its first and
  // last pixel.
  for (int r = 0; r < 120; ++r) std::fill(p.Y(r) + 80, p.Y(r) + 160, 127);  // right half white
  const auto normal = Plain(p, 24);
  const auto mirrored = Plain(p, 24, nullptr, true);
  EXPECT_EQ(mirrored[0], 255);      // left half white
  EXPECT_EQ(mirrored[3 * 159], 0);  // right half black
  EXPECT_EQ(normal[0], 0);
  EXPECT_EQ(mirrored[119 * 480 + 0], 255);  // same rows
  const auto m16 = Plain(p, 16, nullptr, true);
  // White fills all three five-bit fields and leaves the top bit clear.
  EXPECT_EQ(m16[0] | m16[1] << 8, 0x7FFF);
}

// The vector 16-bit form gives the plain form's words for any samples, width, gain and
// orientation, and writes nothing outside the bitmap.
TEST(CodecConvert, Vector16MatchesPlain) {
  if (CamCpuTierInUse() < CAM_CPU_SSE2) GTEST_SKIP() << "no vector tier";
  // The fixed seed repeats the same pictures on every run, so a failure can be reproduced.
  std::mt19937 rng(16);
  for (int iter = 0; iter < 300; ++iter) {
    // Both sizes are even because a chroma sample covers two columns and two rows; widths run from
    // 2 to 400, which also covers rows that are no multiple of a vector's length.
    const int w = 2 * (1 + static_cast<int>(rng() % 200)),
              h = 2 * (1 + static_cast<int>(rng() % 8));
    Planes p(w, h);
    // Every third picture holds just -128 and 127, which drives the sums to their extremes and
    // exercises the clipping; the others use the whole range.
    for (auto& v : p.data)
      v = static_cast<std::int8_t>(iter % 3 == 0 ? (rng() & 1) * 255 - 128 : rng());
    const int gain = iter % 4 == 0 ? 64 : static_cast<int>(rng() % 129);
    std::uint8_t t[256];
    BuildGainTable(t, gain);
    const bool mirror = rng() % 2 != 0;
    // The vector form is given the gain as a number besides the table, and both must describe the
    // same gain.
    const ConvertParams params{w, h, gain == 64 ? nullptr : t, mirror, gain};
    ASSERT_TRUE(Vector16Usable(params));
    const std::vector<std::uint8_t> expect = Plain(p, 16, params.gain, mirror);
    for (qxtest::Edge edge : qxtest::kEdges) {
      qxtest::Guarded<std::uint8_t> out(expect.size(), edge, rng() % 32);
      ConvertVector16(p.data.data(), params, out.data(), w * 2);
      ASSERT_EQ(0, std::memcmp(expect.data(), out.data(), expect.size()))
          << w << "x" << h << " gain " << gain << " mirror " << mirror;
      ASSERT_TRUE(out.GuardIntact());
    }
    // Each row kernel the tier allows, on one row with guarded buffers.
    const struct {
      const char* name;
      Row16Fn fn;
      bool usable;
    } rows[] = {{"sse2", ConvertRow16Sse2, true},
                {"avx2", ConvertRow16Avx2, CamCpuTierInUse() >= CAM_CPU_AVX2}};
    for (const auto& k : rows) {
      if (!k.usable) continue;
      qxtest::Guarded<std::int8_t> y(w, qxtest::Edge::kEnd, rng() % 32);
      qxtest::Guarded<std::int8_t> u(w / 2, qxtest::Edge::kEnd, rng() % 32);
      qxtest::Guarded<std::int8_t> v(w / 2, qxtest::Edge::kStart, rng() % 32);
      qxtest::Guarded<std::uint8_t> out(2 * w, qxtest::kEdges[iter % 2], rng() % 32);
      // The last memory row h - 1 is used with chroma row h / 2 - 1, the one it shares with the
      // row before it.
      std::memcpy(y.data(), p.Y(h - 1), w);
      std::memcpy(u.data(), p.U(h / 2 - 1), w / 2);
      std::memcpy(v.data(), p.V(h / 2 - 1), w / 2);
      k.fn(y.data(), u.data(), v.data(), w, gain, mirror, out.data());
      // The plain bitmap already holds this row with the same gain and mirroring, so its last 2 *
      // w bytes are the reference.
      ASSERT_EQ(0, std::memcmp(expect.data() + (h - 1) * 2 * w, out.data(), 2 * w))
          << k.name << " " << w << " gain " << gain << " mirror " << mirror;
      ASSERT_TRUE(out.GuardIntact() && y.GuardIntact() && u.GuardIntact() && v.GuardIntact());
    }
  }
  // A table of unknown gain, or a gain the lanes cannot hold, stays with the plain form.
  std::uint8_t t[256];
  BuildGainTable(t, 200);
  EXPECT_FALSE(Vector16Usable(ConvertParams{16, 2, t, false}));
  EXPECT_FALSE(Vector16Usable(ConvertParams{16, 2, t, false, 200}));
}

TEST(CodecConvert, VectorFollowsTheKernelRule) {
  std::mt19937 rng(5);
  for (const int w : {160, 176, 320}) {
    const int h = w == 176 ? 144 : w * 3 / 4;
    Planes p(w, h);
    for (auto& v : p.data) v = static_cast<std::int8_t>(rng());
    for (bool withGain : {false, true}) {
      for (bool mirror : {false, true}) {
        // The converter works on a copy, so the expected values below come from samples it cannot
        // have changed.
        Planes work = p;
        std::uint8_t t[256];
        BuildGainTable(t, 100);
        std::vector<std::uint8_t> out(static_cast<size_t>(w) * h * 3);
        ConvertVector24(work.data.data(), ConvertParams{w, h, withGain ? t : nullptr, mirror},
                        out.data(), w * 3);
        auto clamp = [](int x) { return std::clamp(x, 0, 255); };
        // Steps of 7 and 5 are odd, so the samples fall on both rows and both columns of the
        // chroma pairs.
        for (int r = 0; r < h; r += 7) {
          for (int x = 0; x < w; x += 5) {
            const int s = p.data[r * w + x];
            const int y = withGain ? t[s + 128] : s + 128;
            const int cb = p.U(r / 2)[x / 2], cr = p.V(r / 2)[x / 2];
            const std::uint8_t* px = out.data() + r * w * 3 + (mirror ? w - 1 - x : x) * 3;
            // Luma is used at full range here, without the plain form's offset of 16, so the two
            // forms give different levels. For cb 40 blue gains (161 * 29032) >> 16 = 71.
            ASSERT_EQ(px[0], clamp(y + (((4 * cb + 1) * 29032) >> 16))) << r << "," << x;
            ASSERT_EQ(px[1], clamp(y + (((4 * cb - 6) * -5638) >> 16) + ((4 * cr * -11701) >> 16)));
            ASSERT_EQ(px[2], clamp(y + (((4 * cr + 1) * 22970) >> 16)));
          }
        }
      }
    }
  }
  // Mid-grey converts to 128 in the vector form.
  Planes grey(160, 120);
  std::vector<std::uint8_t> out(160 * 120 * 3);
  ConvertVector24(grey.data.data(), ConvertParams{160, 120, nullptr, false}, out.data(), 480);
  // The small chroma offsets vanish in the shifts at zero chroma: in green, -6 * -5638 = 33828,
  // and 33828 >> 16 is 0.
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 128; }));
}

TEST(CodecEnlarge, RowsAndGroups) {
  Planes p(320, 240);
  // Ten source samples become eleven, so a ramp from 0 to 90 shows the blends between neighbours,
  // with both ends of the group kept.
  for (int i = 0; i < 10; ++i) p.Y(0)[i] = static_cast<std::int8_t>(10 * i);
  std::vector<std::int8_t> out(352 * 288 * 3 / 2, 99);
  EnlargePlanes(p.data.data(), 320, 240, out.data());
  const std::int8_t expected[11] = {0, 9, 17, 27, 35, 45, 54, 62, 72, 80, 90};
  EXPECT_TRUE(std::equal(expected, expected + 11, out.begin()));
  EXPECT_EQ(out[11], 0);  // groups do not blend into each other

  // A flat plane stays flat; row phases blend the current and the previous row.
  Planes flat(160, 120, -40, 17);
  // Only column 0 varies, with a bright row at the start of each group of five; the rest of the
  // luma stays at -40.
  for (int r = 0; r < 120; ++r) flat.Y(r)[0] = static_cast<std::int8_t>(r % 5 == 0 ? 100 : 0);
  std::vector<std::int8_t> big(176 * 144 * 3 / 2);
  EnlargePlanes(flat.data.data(), 160, 120, big.data());
  EXPECT_TRUE(
      std::all_of(big.begin() + 176 * 144, big.end(), [](std::int8_t v) { return v == 17; }));
  // The weights 819 and 205 add up to 1024, so a flat area keeps its level; row 1 takes 20500 >>
  // 10 = 20 from the bright row before it.
  const int rows[6] = {100, (819 * 0 + 205 * 100) >> 10, 0, 0, 0,
                       0};  // source rows 0, 1 (blend), 2, 3, 4, 4
  for (int r = 0; r < 6; ++r) EXPECT_EQ(big[r * 176], rows[r]) << "output row " << r;
  EXPECT_EQ(big[6 * 176], 100);  // source row 5 starts the next group of five
  EXPECT_EQ(big[5 * 176 + 5], -40);
}

TEST(CodecChromaRepair, TopRowsOfAnEnlargedPicture) {
  Planes p(176, 144);
  // Each chroma row holds its own number, negated in V, so a value read back tells which row and
  // which plane it came from.
  for (int r = 0; r < 72; ++r) {
    std::fill(p.U(r), p.U(r) + 88, static_cast<std::int8_t>(r));
    std::fill(p.V(r), p.V(r) + 88, static_cast<std::int8_t>(-r));
  }
  RepairTopChroma(p.data.data(), 176, 144);
  // Of the 72 chroma rows the last two in memory, the top of a bottom-up picture, take the values
  // of rows 68 and 69; row 69 itself must stay as it was.
  EXPECT_EQ(p.U(70)[0], 68);
  EXPECT_EQ(p.U(71)[87], 69);
  EXPECT_EQ(p.V(70)[5], -68);
  EXPECT_EQ(p.V(71)[5], -69);
  EXPECT_EQ(p.U(69)[0], 69);
  EXPECT_EQ(p.U(0)[0], 0);
}

}  // namespace
}  // namespace qx::codec
