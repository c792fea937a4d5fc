// The y4m writer's RGB24 -> 4:4:4 conversion of a 640 x 480 frame with each row kernel, beside
// a copy of as many bytes as it reads and writes (what memory speed allows).
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "driver/decode/cpu.h"
#include "support/capture_output.h"
#include "support/yuv444_kernel.h"

namespace {

constexpr uint32_t kW = 640, kH = 480;

std::vector<uint8_t> Bitmap() {
  std::vector<uint8_t> b(FrameBytes(qxtool::PixelLayout::kRgb24, kW, kH));
  std::mt19937 rng(3);
  for (auto& x : b) x = uint8_t(rng());
  return b;
}

// range(0): 0 plain, 1 SSSE3, 2 AVX2, 3 the conversion with the kernel it picks.
void BM_Rgb24ToYuv444(benchmark::State& st) {
  const std::vector<uint8_t> bitmap = Bitmap();
  std::vector<uint8_t> out(size_t(kW) * kH * 3);
  const qxtool::Yuv444RowFn kernels[] = {
      qxtool::Rgb24RowToYuv444Plain, qxtool::Rgb24RowToYuv444Ssse3, qxtool::Rgb24RowToYuv444Avx2};
  const uint32_t needs[] = {CAM_CPU_PLAIN, CAM_CPU_SSSE3, CAM_CPU_AVX2, CAM_CPU_PLAIN};
  if (CamCpuTierInUse() < needs[st.range(0)]) {
    st.SkipWithError("not this processor's tier");
    return;
  }
  const size_t plane = size_t(kW) * kH;
  for (auto _ : st) {
    if (st.range(0) == 3) {
      qxtool::Rgb24ToYuv444(bitmap, kW, kH, out);
    } else {
      for (uint32_t y = 0; y < kH; ++y)
        kernels[st.range(0)](bitmap.data() + (kH - 1 - y) * kW * 3, kW, out.data() + y * kW,
                             out.data() + plane + y * kW, out.data() + 2 * plane + y * kW);
    }
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(bitmap.size() + out.size()));
}
BENCHMARK(BM_Rgb24ToYuv444)->ArgName("kernel")->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

void BM_CopySameBytes(benchmark::State& st) {
  const std::vector<uint8_t> bitmap = Bitmap();
  std::vector<uint8_t> out(bitmap.size());
  for (auto _ : st) {
    std::memcpy(out.data(), bitmap.data(), bitmap.size());
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(2 * bitmap.size()));
}
BENCHMARK(BM_CopySameBytes)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
