// The CPU cost of the simulated camera: one second of video (1000 bus frames of start-of-frame
// and one isochronous packet each), at each decode size, compressed with the stream setting or
// uncompressed, of the moving test scene or a still grey card, and the statistics read of the
// exposure loop. CPU time is the bus thread's own (the frames are made on the camera's worker);
// real time includes the waits for the worker.
#include <benchmark/benchmark.h>

#include "sim/camera.h"
#include "sim/descriptors.h"
#include "sim/host.h"

namespace {

using qx::sim::SimCamera;
using qx::sim::SimHost;

void BM_OneSecondOfVideo(benchmark::State& state) {
  SimCamera cam;
  const bool still = state.range(2) != 0;
  if (still) cam.SetScene(qx::sim::MakeGreyScene());
  SimHost host(cam);
  SimHost::Stream s;
  s.width = uint32_t(state.range(0));
  s.reg1 = state.range(1) ? 0xC000 : 0x0000;
  if (!host.StartStream(s)) {
    state.SkipWithError("stream set-up failed");
    return;
  }
  const uint32_t size = qx::sim::kVideoPacketSizes[s.alt];
  for (int t = 0; t < 100; ++t) host.Tick(size);  // buffers made, first frame under way
  const uint64_t before = cam.Counters().framesStarted;
  for (auto _ : state) {
    for (int t = 0; t < 1000; ++t) benchmark::DoNotOptimize(host.Tick(size));
  }
  state.counters["frames/s"] = benchmark::Counter(double(cam.Counters().framesStarted - before) /
                                                  double(state.iterations()));
  state.SetLabel(std::to_string(s.width) + (state.range(1) ? " compressed" : " uncompressed") +
                 (still ? " still" : " moving"));
}
BENCHMARK(BM_OneSecondOfVideo)
    ->Args({640, 1, 0})
    ->Args({320, 1, 0})
    ->Args({160, 1, 0})
    ->Args({640, 0, 0})
    ->Args({640, 1, 1})
    ->Args({320, 1, 1})
    ->Unit(benchmark::kMillisecond);

void BM_StatisticsRead(benchmark::State& state) {
  SimCamera cam;
  SimHost host(cam);
  uint8_t block[8];
  uint32_t t = 0;
  for (auto _ : state) {
    cam.StartOfFrame(t += 33);  // a new scene picture each time
    benchmark::DoNotOptimize(host.ReadBlock(1, 0x7F, block));
  }
}
BENCHMARK(BM_StatisticsRead)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
