// The whole driver capturing from the simulated camera with the clock sped up, and the frame
// processing alone, set up as the driver sets itself up.
//
// BM_WholeDriverCapture runs on a settings store with the installed keys (as `qxcam capture`
// leaves it), so the picture settings are the installed ones. Its CPU counters keep apart the
// bus thread (the simulated camera and the bus) and everything else of the process (the
// driver on the kernel runtime's timer, DPC and worker threads, and the stream class).
//
// BM_FrameProcessingAlone configures a device record as the driver does at stream start (the
// processor flag of CamCpuHasMmx, normal orientation, the contrast and AEMETHOD of the
// arguments, the luma curve rebuilt for each run) and processes one compressed frame of the test
// picture per iteration: 640 x 480, the upscaled 352 x 288 and 176 x 144 and their decode sizes,
// I420 or RGB24, at Contrast 64 (neutral) or another value, with warm or cold caches. Each run
// first compares its output with the same processing at the plain tier (every kernel in its
// plain form), so a benchmark of a wrong or flat picture fails instead of timing it.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver/device/driver_entry.h"
#include "driver/device/formats.h"
#include "driver/device/frame_processing.h"
#include "encoder/encoder.h"
#include "encoder/test_picture.h"
#include "platform/kernel/kernel.h"
#include "platform/stream/client.h"
#include "platform/usb/bus_device.h"
#include "platform/usb/virtual_bus.h"
#include "sim/camera.h"

#if QXCAM_BENCH_SETTINGS == 2
#include "libqxcam/src/settings_store.h"
namespace settings = qxcam;
#elif QXCAM_BENCH_SETTINGS == 1
#include "support/settings_store.h"
namespace settings = qxtool;
#endif

namespace {

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// User and system time of one thread of this process, from /proc (0 when it is gone).
double ThreadCpuSeconds(long tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// The simulated camera behind a model that notes which thread serves the bus.
class NotingModel : public qx::usb::DeviceModel {
 public:
  explicit NotingModel(qx::sim::SimCamera* camera) : camera_(camera) {}
  long BusThread() const { return busThread_.load(); }

  qx::usb::ControlReply Control(const qx::usb::SetupPacket& setup,
                                std::span<uint8_t> data) override {
    return camera_->Control(setup, data);
  }
  qx::usb::PacketReply IsoIn(uint8_t endpoint, uint32_t frame, std::span<uint8_t> buffer) override {
    return camera_->IsoIn(endpoint, frame, buffer);
  }
  qx::usb::PacketReply BulkOrInterrupt(uint8_t endpoint, std::span<uint8_t> buffer) override {
    return camera_->BulkOrInterrupt(endpoint, buffer);
  }
  qx::usb::PortState Port() override { return camera_->Port(); }
  void ResetPort() override { camera_->ResetPort(); }
  qx::usb::PortReply PortRequest() override { return camera_->PortRequest(); }
  void StartOfFrame(uint32_t frameNumber) override {
    if (busThread_.load(std::memory_order_relaxed) == 0)
      busThread_.store(long(syscall(SYS_gettid)));
    camera_->StartOfFrame(frameNumber);
  }

 private:
  qx::sim::SimCamera* camera_;
  std::atomic<long> busThread_{0};
};

// How many different byte values a buffer holds: a flat or constant picture has very few.
size_t DistinctBytes(const std::vector<uint8_t>& b, size_t n) {
  std::set<uint8_t> seen(b.begin(), b.begin() + std::min(n, b.size()));
  return seen.size();
}

// range(0): index in the offered list (4 = RGB24 640 x 480, 9 = I420 640 x 480).
void BM_WholeDriverCapture(benchmark::State& state) {
  const std::string dir = (std::filesystem::temp_directory_path() / "qxcam-driver-bench").string();
  std::filesystem::create_directories(dir);
#if QXCAM_BENCH_SETTINGS
  std::string why;
  if (settings::InstallSettingsIfMissing(dir + "/registry", &why) ==
      settings::InstallResult::kFailed) {
    state.SkipWithError(("settings store: " + why).c_str());
    return;
  }
#endif
  qx::kernel::Options o;
  o.clockScale = 50.0;
  o.registryDir = dir + "/registry";
  o.systemRootDir = dir + "/systemroot";
  o.teardownProblemsFatal = false;
#if !QXCAM_BENCH_SETTINGS
  state.SkipWithError("built without a settings store to install");
  return;
#endif
  auto runtime = std::make_unique<qx::kernel::Runtime>(o);
  qx::sim::SimCamera camera;
  NotingModel model(&camera);
  qx::usb::VirtualBus bus(&model);
  std::unique_ptr<qx::usb::BusDevice> busDevice;
  qx::usb::BusDevice::Create(&bus, &busDevice);
  bus.Start();
  DRIVER_OBJECT driver{};
  DriverEntry(&driver, nullptr);
  std::unique_ptr<qx::stream::Device> device;
  if (!NT_SUCCESS(qx::stream::Device::Create(&driver, busDevice->DeviceObject(), &device))) {
    state.SkipWithError("the driver did not start");
    return;
  }
  const HW_STREAM_INFORMATION* info = device->StreamInfo(0);
  std::vector<uint8_t> format;
  device->Intersect(0, info->StreamFormatsArray[state.range(0)], &format);
  const auto* f = reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(format.data());
  const ULONG size = f->VideoInfoHeader.bmiHeader.biSizeImage;
  std::unique_ptr<qx::stream::Pin> pin;
  device->Open(0, &f->DataFormat, &pin);
  std::vector<std::vector<uint8_t>> buffers(4, std::vector<uint8_t>(size));
  pin->SetState(KSSTATE_ACQUIRE);
  pin->SetState(KSSTATE_PAUSE);
  for (uint64_t i = 0; i < buffers.size(); ++i) pin->QueueRead(buffers[i].data(), size, i);
  pin->SetState(KSSTATE_RUN);
  uint64_t frames = 0;
  size_t distinct = 0;
  const long mainThread = long(syscall(SYS_gettid));
  double cpu0 = CpuSeconds(), bus0 = -1, main0 = ThreadCpuSeconds(mainThread);
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    qx::stream::ReadCompletion r;
    if (!pin->WaitRead(&r, 100000000)) {
      state.SkipWithError("no frame");
      break;
    }
    if (bus0 < 0 && model.BusThread() != 0) bus0 = ThreadCpuSeconds(model.BusThread());
    frames += r.dataUsed != 0;
    if (r.dataUsed != 0 && distinct == 0) distinct = DistinctBytes(buffers[r.tag], r.dataUsed);
    pin->QueueRead(buffers[r.tag].data(), size, r.tag);
  }
  const double real = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = CpuSeconds() - cpu0;
  const double busCpu = bus0 < 0 ? 0 : ThreadCpuSeconds(model.BusThread()) - bus0;
  const double mainCpu = ThreadCpuSeconds(mainThread) - main0;
  // A flat picture (the settings store without its keys gives Contrast 0: every byte 127).
  if (frames != 0 && distinct < 32) state.SkipWithError("the delivered picture is flat");
  const double perFrame = frames ? 1000.0 / double(frames) : 0;
  state.counters["frames/s"] = double(frames) / real;
  state.counters["cpu ms/frame"] = cpu * perFrame;
  state.counters["camera+bus ms/frame"] = busCpu * perFrame;
  state.counters["driver ms/frame"] = (cpu - busCpu - mainCpu) * perFrame;
  pin->SetState(KSSTATE_STOP);
  pin->Close();
  pin.reset();
  device.reset();
  bus.Stop();
  bus.CancelAll();
  runtime->Quiesce();
  busDevice.reset();
  runtime->Shutdown();
}
BENCHMARK(BM_WholeDriverCapture)
    ->ArgName("format")
    ->Arg(4)
    ->Arg(9)
    ->Iterations(60)
    ->Unit(benchmark::kMillisecond);

constexpr uint32_t kPacket = 1023;
constexpr uint32_t kAeMethod = 2;  // the installed AEMETHOD

// One compressed camera frame of the test picture at a decode size.
struct CameraFrame {
  std::vector<uint8_t> raw;
  CameraFrame(uint32_t w, uint32_t h) {
    std::vector<uint8_t> picture(w * h * 3 / 2);
    qx::GenerateTestPicture(w, h, picture);
    qx::FrameEncoder encoder;
    encoder.Configure(w, h, kPacket);
    raw.resize(encoder.MaxFrameBytes());
    raw.resize(encoder.Encode(picture, qx::QxvQuantWord(4), false, raw));
  }
};

// A device record configured for one output format, as the driver configures it.
struct Device {
  std::unique_ptr<CamDeviceData> d = std::make_unique<CamDeviceData>();
  std::vector<uint8_t> out;
  Device(uint32_t w, uint32_t h, bool rgb) {
    d->VideoSetting = 1;
    d->HasMmx = CamCpuHasMmx();
    const uint32_t image = rgb ? w * h * 3 : w * h * 3 / 2;
    const CamVideoFormat format{
        int32_t(w), int32_t(h), 1, uint16_t(rgb ? 24 : 12), rgb ? 0 : CAM_FOURCC_I420, image};
    uint32_t rawSize = 0;
    DevConfigureFrameProcessing(d.get(), &format, kPacket, &rawSize);
    out.assign(image, 0);
  }
  ~Device() { DevReleaseFrameBuffers(d.get()); }
  uint32_t Process(const CameraFrame& f) {
    return DevProcessFrame(d.get(), out.data(), uint32_t(out.size()), f.raw.data(),
                           uint32_t(f.raw.size()), uint32_t(f.raw.size() / kPacket));
  }
};

// Evicts the caches: writes and reads a buffer larger than the last-level cache.
void EvictCaches() {
  static std::vector<uint8_t> big(64u << 20);
  static uint8_t round = 0;
  ++round;
  for (size_t i = 0; i < big.size(); i += 64) big[i] = uint8_t(big[i] + round);
  benchmark::DoNotOptimize(big.data());
}

// Arguments: output width (640, 352, 320, 176, 160), RGB24 (1) or I420 (0), Contrast, cold.
void BM_FrameProcessingAlone(benchmark::State& state) {
  qx::kernel::Options o;
  o.teardownProblemsFatal = false;
  auto runtime = std::make_unique<qx::kernel::Runtime>(o);
  const uint32_t w = uint32_t(state.range(0));
  const uint32_t h = w == 352 ? 288 : w == 176 ? 144 : w * 3 / 4;
  const bool upscaled = w == 352 || w == 176;
  const uint32_t dw = upscaled ? w / 11 * 10 : w, dh = upscaled ? h / 6 * 5 : h;
  const bool rgb = state.range(1) != 0;
  const uint32_t contrast = uint32_t(state.range(2));
  const bool cold = state.range(3) != 0;
  CamFrameSteps = {};
  CamBuildLumaCurve(contrast);
  CamSetAeMethod(kAeMethod);
  const CameraFrame frame(dw, dh);

  // The reference: the same processing with every kernel in its plain form.
  const uint32_t tier = CamSetCpuTierLimit(CAM_CPU_PLAIN);
  std::vector<uint8_t> expect;
  {
    Device ref(w, h, rgb);
    ref.d->HasMmx = 1;  // the same decoder and conversion, their plain kernels
    if (ref.Process(frame) == 0) {
      CamSetCpuTierLimit(tier);
      state.SkipWithError("the reference rejected the frame");
      return;
    }
    expect = ref.out;
  }
  CamSetCpuTierLimit(tier);
  {
    Device dev(w, h, rgb);
    if (dev.Process(frame) == 0 || dev.out != expect ||
        DistinctBytes(dev.out, dev.out.size()) < 32) {
      state.SkipWithError("the output differs from the reference or is flat");
    } else {
      for (auto _ : state) {
        if (cold) {
          state.PauseTiming();
          EvictCaches();
          state.ResumeTiming();
        }
        benchmark::DoNotOptimize(dev.Process(frame));
      }
      state.SetLabel(std::string(CamCpuTierName(dev.d->HasMmx ? CamCpuTierInUse() : 0)) + " " +
                     std::to_string(w) + "x" + std::to_string(h));
    }
  }
  CamBuildLumaCurve(64);
  runtime->Shutdown();
}
BENCHMARK(BM_FrameProcessingAlone)
    ->ArgNames({"w", "rgb", "contrast", "cold"})
    ->Args({640, 0, 64, 0})
    ->Args({640, 1, 64, 0})
    ->Args({640, 0, 96, 0})
    ->Args({640, 1, 96, 0})
    ->Args({640, 0, 64, 1})
    ->Args({640, 1, 64, 1})
    ->Args({352, 0, 64, 0})
    ->Args({352, 1, 64, 0})
    ->Args({352, 0, 96, 0})
    ->Args({320, 0, 64, 0})
    ->Args({320, 1, 64, 0})
    ->Args({176, 0, 64, 0})
    ->Args({160, 0, 64, 0})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
