// The RGB24 -> 4:4:4 row kernels against the plain form: random widths and pixels (the extremes
// included, where Cb and Cr reach their clamps), buffers of exactly the row's size.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "driver/decode/cpu.h"
#include "support/yuv444_kernel.h"
#include "tests/decode/guarded_buffer.h"

namespace qxtool {
namespace {

// Converts random rows of 1 to 700 pixels with the plain kernel as the reference, then runs each
// usable vector kernel on the same bytes and compares the three planes byte by byte. The rows sit
// in guarded buffers at changing edges and offsets, so a write outside a row shows up too. Below
// the SSSE3 tier there is nothing to compare and the test skips.
TEST(Yuv444Kernel, VectorMatchesPlain) {
  if (CamCpuTierInUse() < CAM_CPU_SSSE3) GTEST_SKIP() << "no SSSE3 tier";
  const struct {
    const char* name;
    Yuv444RowFn fn;
    bool usable;
  } kernels[] = {{"ssse3", Rgb24RowToYuv444Ssse3, true},
                 {"avx2", Rgb24RowToYuv444Avx2, CamCpuTierInUse() >= CAM_CPU_AVX2}};
  std::mt19937 rng(44);
  for (int iter = 0; iter < 2000; ++iter) {
    const uint32_t n = 1 + rng() % 700;
    std::vector<uint8_t> bgr(3 * n), expect(3 * n);
    // Rounds 0, 3, 6 and so on draw just 0 and 255, a mix that plain random bytes would seldom
    // give.
    for (auto& b : bgr) b = uint8_t(iter % 3 == 0 ? (rng() & 1) * 255 : rng());
    // One vector holds all three reference planes: for n = 5, Y starts at 0, Cb at 5 and Cr at 10.
    Rgb24RowToYuv444Plain(bgr.data(), n, expect.data(), expect.data() + n, expect.data() + 2 * n);
    for (qxtest::Edge edge : qxtest::kEdges) {
      qxtest::Guarded<uint8_t> in(3 * n, edge, rng() % 32), y(n, edge, rng() % 32),
          u(n, edge, rng() % 32), v(n, edge, rng() % 32);
      in.Fill(bgr);
      for (const auto& k : kernels) {
        if (!k.usable) continue;
        k.fn(in.data(), n, y.data(), u.data(), v.data());
        ASSERT_EQ(0, std::memcmp(expect.data(), y.data(), n)) << k.name << " Y, n " << n;
        ASSERT_EQ(0, std::memcmp(expect.data() + n, u.data(), n)) << k.name << " Cb, n " << n;
        ASSERT_EQ(0, std::memcmp(expect.data() + 2 * n, v.data(), n)) << k.name << " Cr, n " << n;
        ASSERT_TRUE(in.GuardIntact() && y.GuardIntact() && u.GuardIntact() && v.GuardIntact());
      }
    }
  }
  EXPECT_EQ(Yuv444RowKernel(),
            CamCpuTierInUse() >= CAM_CPU_AVX2 ? Rgb24RowToYuv444Avx2 : Rgb24RowToYuv444Ssse3);
}

}  // namespace
}  // namespace qxtool
