// The encoder at the simulated camera's rate: one frame per call, at every decode size and
// setting. The allocations counter must stay 0 (nothing is allocated per frame once configured).
#include <benchmark/benchmark.h>

#include <atomic>
#include <vector>

#include "encoder/encoder.h"
#include "encoder/test_picture.h"

// Counts every operator new of the process (alloc_counter.cpp).
extern std::atomic<uint64_t> g_allocations;

namespace {

// range(0): width (160, 320, 640); range(1): 1..7 for "QXV<n>", 0 for uncompressed.
void BM_Encode(benchmark::State& state) {
  const uint32_t w = uint32_t(state.range(0)), h = w * 3 / 4;
  const uint32_t word = state.range(1) ? qx::QxvQuantWord(int(state.range(1))) : 0;
  std::vector<uint8_t> pic(size_t(w) * h * 3 / 2);
  qx::GenerateTestPicture(w, h, pic);
  qx::FrameEncoder enc;
  enc.Configure(w, h, 1023);
  std::vector<uint8_t> out(enc.MaxFrameBytes());
  const uint64_t before = g_allocations.load();
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = enc.Encode(pic, word, false, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["allocations"] = double(g_allocations.load() - before);
  state.counters["frame_bytes"] = double(bytes);
  state.counters["fps"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Encode)->ArgsProduct({{160, 320, 640}, {0, 1, 4, 7}})->Unit(benchmark::kMillisecond);

void BM_TestPicture(benchmark::State& state) {
  const uint32_t w = uint32_t(state.range(0)), h = w * 3 / 4;
  std::vector<uint8_t> pic(size_t(w) * h * 3 / 2);
  uint32_t frame = 0;
  for (auto _ : state) {
    qx::GenerateTestPicture(w, h, pic, frame++);
    benchmark::DoNotOptimize(pic.data());
  }
}
BENCHMARK(BM_TestPicture)->Arg(320)->Arg(640)->Unit(benchmark::kMillisecond);

}  // namespace
