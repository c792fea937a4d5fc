// The whole driver capturing from the simulated camera with the clock sped up as far as it
// goes: frames delivered per second of real time and process CPU time per frame, at 640 x 480
// in RGB24 and I420; beside it the frame processing alone (DevProcessFrame on the camera's
// compressed frames) in the same run.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <memory>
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

namespace {

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// range(0): index in the offered list (4 = RGB24 640 x 480, 9 = I420 640 x 480).
void BM_WholeDriverCapture(benchmark::State& state) {
  const std::string dir = (std::filesystem::temp_directory_path() / "qxcam-driver-bench").string();
  std::filesystem::create_directories(dir);
  qx::kernel::Options o;
  o.clockScale = 50.0;
  o.registryDir = dir + "/registry";
  o.systemRootDir = dir + "/systemroot";
  o.teardownProblemsFatal = false;
  auto runtime = std::make_unique<qx::kernel::Runtime>(o);
  qx::sim::SimCamera camera;
  qx::usb::VirtualBus bus(&camera);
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
  const double cpu0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    qx::stream::ReadCompletion r;
    if (!pin->WaitRead(&r, 100000000)) {
      state.SkipWithError("no frame");
      break;
    }
    frames += r.dataUsed != 0;
    pin->QueueRead(buffers[r.tag].data(), size, r.tag);
  }
  const double real = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  state.counters["frames/s"] = double(frames) / real;
  state.counters["cpu ms/frame"] = frames ? (CpuSeconds() - cpu0) * 1000 / double(frames) : 0;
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
BENCHMARK(BM_WholeDriverCapture)->Arg(4)->Arg(9)->Iterations(60)->Unit(benchmark::kMillisecond);

// The frame processing alone on a compressed 640 x 480 frame of the test picture.
void BM_FrameProcessingAlone(benchmark::State& state) {
  qx::kernel::Options o;
  o.teardownProblemsFatal = false;
  auto runtime = std::make_unique<qx::kernel::Runtime>(o);
  const bool rgb = state.range(0) == 0;
  std::vector<uint8_t> picture(640 * 480 * 3 / 2);
  qx::GenerateTestPicture(640, 480, picture);
  qx::FrameEncoder encoder;
  encoder.Configure(640, 480, 1023);
  std::vector<uint8_t> raw(encoder.MaxFrameBytes());
  raw.resize(encoder.Encode(picture, qx::QxvQuantWord(4), false, raw));
  auto d = std::make_unique<CamDeviceData>();
  d->VideoSetting = 1;
  CamFrameSteps = {};
  const uint32_t image = rgb ? 640u * 480 * 3 : 640u * 480 * 3 / 2;
  const CamVideoFormat format{640,  480, 1, uint16_t(rgb ? 24 : 12), rgb ? 0 : CAM_FOURCC_I420,
                              image};
  uint32_t rawSize = 0;
  DevConfigureFrameProcessing(d.get(), &format, 1023, &rawSize);
  std::vector<uint8_t> out(format.biSizeImage);
  for (auto _ : state) {
    benchmark::DoNotOptimize(DevProcessFrame(d.get(), out.data(), uint32_t(out.size()), raw.data(),
                                             uint32_t(raw.size()), uint32_t(raw.size() / 1023)));
  }
  DevReleaseFrameBuffers(d.get());
  runtime->Shutdown();
}
BENCHMARK(BM_FrameProcessingAlone)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
