// CPU per frame (every thread of the process) at 640x480 I420 on the simulated camera: the
// capture library alone, qxcamsrc into a fakesink, the PipeWire node into a pipewiresrc ! fakesink
// of the same process (only inside a PipeWire session, e.g. tests/media/pw_session.sh), and a
// memcpy of one frame beside them. The element and the node should add about one memcpy each.
#include <benchmark/benchmark.h>
#include <gst/gst.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/camera/camera.h"
#include "media/pipewire/camera_node.h"
#include "qxcam/qxcam.h"

namespace {

// Times one 640x480 frame per iteration along several routes from the camera to a consumer. The
// library route pulls frames itself, while the element and node routes share RunPipeline, where a
// fakesink's handoff signal drives a BufferCounter that the benchmark thread waits on. The node
// route also runs the PipeWire node on a thread of its own, which must be joined before the node
// goes away. The entry point sets the environment before GStreamer starts.
constexpr int kWidth = 640, kHeight = 480;
// I420 has a full-size luma plane and two quarter-size chroma planes: 640 * 480 * 3 / 2 = 460800
// bytes.
constexpr size_t kFrameBytes = kWidth * kHeight * 3 / 2;

void BM_Memcpy(benchmark::State& state) {
  std::vector<uint8_t> from(kFrameBytes, 7), to(kFrameBytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), kFrameBytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kFrameBytes);
}
BENCHMARK(BM_Memcpy);

void BM_Library(benchmark::State& state) {
  qxcam_context* context = nullptr;
  qxcam_device_handle* handle = nullptr;
  qxcam_init(&context, nullptr);
  if (qxcam_open_by_name(context, "sim", nullptr, &handle) < 0) {
    state.SkipWithError(qxcam_error_detail());
    qxcam_exit(context);
    return;
  }
  qxcam_stream_params p{};
  p.size = sizeof p;
  p.pixel = QXCAM_PIXEL_I420;
  p.width = kWidth;
  p.height = kHeight;
  if (qxcam_start(handle, &p, nullptr) < 0) {
    state.SkipWithError(qxcam_error_detail());
  } else {
    for (auto _ : state) {
      qxcam_frame* f = nullptr;
      if (qxcam_get_frame(handle, 10000, &f) < 0) {
        state.SkipWithError(qxcam_error_detail());
        // SkipWithError does not leave a range-based loop, so the break is needed. The handle and
        // context are still closed below.
        break;
      }
      benchmark::DoNotOptimize(f->data);
      qxcam_release_frame(handle, f);
    }
  }
  qxcam_close(handle);
  qxcam_exit(context);
}
// The iteration count is fixed because an iteration waits for a camera frame, so its length says
// little about the CPU time spent.
BENCHMARK(BM_Library)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond)->Iterations(60);

// Counts buffers reaching a fakesink and lets the benchmark wait for each.
struct BufferCounter {
  std::mutex m;
  std::condition_variable cv;
  uint64_t count = 0;
  // Runs on the pipeline's streaming thread, so the count changes under the mutex that WaitFor
  // holds when it tests it.
  static void OnHandoff(GstElement*, GstBuffer*, GstPad*, gpointer self) {
    auto* c = static_cast<BufferCounter*>(self);
    std::lock_guard<std::mutex> lock(c->m);
    ++c->count;
    c->cv.notify_all();
  }
  // Returns at once if the count has already reached n, so frames that arrive between two calls
  // are not missed. False means that 20 seconds passed without reaching it.
  bool WaitFor(uint64_t n) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return count >= n; });
  }
};

// Runs `description` (whose sink is a fakesink named "sink") and times one frame per iteration.
void RunPipeline(benchmark::State& state, const std::string& description) {
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  if (pipeline == nullptr) {
    state.SkipWithError(error->message);
    g_error_free(error);
    return;
  }
  BufferCounter counter;
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  // A fakesink emits no handoff signal until this property is set.
  g_object_set(sink, "signal-handoffs", TRUE, nullptr);
  g_signal_connect(sink, "handoff", G_CALLBACK(BufferCounter::OnHandoff), &counter);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  // Three buffers pass before timing starts, which leaves pipeline start-up out; the first timed
  // iteration waits for the fourth.
  uint64_t want = 3;
  if (!counter.WaitFor(want)) state.SkipWithError("no frames came");
  for (auto _ : state) {
    if (!counter.WaitFor(++want)) {
      state.SkipWithError("the frames stopped");
      break;
    }
  }
  // The streaming thread calls into the local counter, so the pipeline must be stopped before this
  // function returns.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
}

const std::string kCaps = "video/x-raw,format=I420,width=" + std::to_string(kWidth) +
                          ",height=" + std::to_string(kHeight);

void BM_Element(benchmark::State& state) {
  RunPipeline(state, "qxcamsrc ! " + kCaps + " ! fakesink name=sink sync=false");
}
BENCHMARK(BM_Element)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond)->Iterations(60);

void BM_Node(benchmark::State& state) {
  if (getenv("XDG_RUNTIME_DIR") == nullptr || gst_element_factory_find("pipewiresrc") == nullptr) {
    state.SkipWithError("no PipeWire session (run under tests/media/pw_session.sh)");
    return;
  }
  qx::media::OpenOptions o;
  std::string why;
  // Declared before the node, which is given its raw pointer, so the camera is destroyed after the
  // node.
  std::unique_ptr<qx::media::Camera> camera = qx::media::Camera::Open(o, &why);
  if (!camera) {
    state.SkipWithError(why.c_str());
    return;
  }
  qx::media::NodeOptions n;
  n.nodeName = "qxcam-bench";
  std::unique_ptr<qx::media::CameraNode> node =
      qx::media::CameraNode::Create(camera.get(), n, &why);
  if (!node) {
    state.SkipWithError(why.c_str());
    return;
  }
  std::atomic<bool> stop{false};
  std::thread serve([&] { node->Run(stop, &why); });
  RunPipeline(state,
              "pipewiresrc target-object=qxcam-bench "
              "stream-properties=\"props,media.type=Video,media.category=Capture,"
              "media.role=Camera\" ! " +
                  kCaps + " ! fakesink name=sink sync=false");
  // RunPipeline comes back here on failure too, so the thread is always told to stop and joined.
  // Destroying a thread that is still joinable would end the process.
  stop.store(true);
  serve.join();
}
BENCHMARK(BM_Node)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond)->Iterations(60);

}  // namespace

int main(int argc, char** argv) {
  char dir[] = "/tmp/qxcam-media-bench.XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  // The last argument 0 keeps a value the caller has already set. Both variables must be in place
  // before gst_init, which looks for plugins.
  setenv("XDG_STATE_HOME", dir, 0);
  setenv("GST_PLUGIN_PATH", QXCAM_PLUGIN_DIR, 0);
  // Takes GStreamer's own options out of argv before the benchmark library parses the rest.
  gst_init(&argc, &argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::string rm = std::string("rm -rf ") + dir;
  return std::system(rm.c_str()) == 0 ? 0 : 1;
}
