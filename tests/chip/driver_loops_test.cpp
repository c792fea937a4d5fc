// The index loop (AEMETHOD 0 and 1) through the whole driver on the simulated camera: a stream
// of I420 320 x 240 from a steady grey scene too dark, then too bright, for the middle exposure.
// On a steady scene the loop corrects only while the luminance is below 80 or above 200 (its
// damping holds it wherever the error stops changing), so the picture must enter that window and
// stay in it. The loop meters the statistics windows and stops at the first exposure that
// brings them to 80 or more; the whole picture's mean luma may lie a few levels lower, so the
// frames are held to 76 to 200.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "driver/device/driver_entry.h"
#include "platform/stream/client.h"
#include "platform/usb/bus_device.h"
#include "platform/usb/virtual_bus.h"
#include "sim/camera.h"
#include "sim/scene.h"
#include "tests/kernel/fixture.h"
#include "tests/pe/driver_under_test.h"

namespace {

namespace registry = qx::kernel::registry;
const std::string kRoot = "\\Registry\\MACHINE\\SOFTWARE\\QX710B\\";

class IndexLoopThroughTheDriver : public qx::kernel::test::KernelTest,
                                  public ::testing::WithParamInterface<uint32_t> {
 protected:
  void SetUp() override {
    Start({}, 20.0);
    const std::string dir = dir_ + "/registry";
    registry::WriteDword(dir, kRoot + "QX710BCONTROL", "ApplyRegistryValues", 1);
    registry::WriteDword(dir, kRoot + "OPTION\\MANUAL", "EXPOSURE", 0);
    const std::pair<const char*, uint32_t> ae[] = {{"MaxShutterValue", 3846},
                                                   {"MinShutterValue", 10},
                                                   {"AETYPE", 3},
                                                   {"AEMETHOD", GetParam()}};
    for (auto [n, v] : ae) registry::WriteDword(dir, kRoot + "OPTION\\AESETTING", n, v);
    const std::pair<const char*, uint32_t> d[] = {
        {"Brightness", 128}, {"Hue", 180},         {"Contrast", 64},       {"Saturation", 64},
        {"Sharpness", 3},    {"Whitebalance", 39}, {"MaxWhitebalance", 48}};
    for (auto [n, v] : d) registry::WriteDword(dir, kRoot + "DEFAULT", n, v);
    ASSERT_EQ(driverUnderTest_.Enter(&driver_), STATUS_SUCCESS);
    camera_ = std::make_unique<qx::sim::SimCamera>();
    bus_ = std::make_unique<qx::usb::VirtualBus>(camera_.get());
    ASSERT_EQ(qx::usb::BusDevice::Create(bus_.get(), &busDevice_), STATUS_SUCCESS);
    bus_->Start();
    ASSERT_EQ(qx::stream::Device::Create(&driver_, busDevice_->DeviceObject(), &device_),
              STATUS_SUCCESS);
  }
  void TearDown() override {
    device_.reset();
    if (bus_) {
      bus_->Stop();
      bus_->CancelAll();
    }
    if (rt_) rt_->Quiesce();
    busDevice_.reset();
    KernelTest::TearDown();
  }

  // Mean luma of `count` frames of the first offered I420 320 x 240 entry.
  std::vector<uint32_t> Capture(uint32_t count) {
    std::vector<uint32_t> means;
    const HW_STREAM_INFORMATION* info = device_->StreamInfo(0);
    std::vector<uint8_t> format;
    for (ULONG i = 0; i < info->NumberOfFormatArrayEntries && format.empty(); ++i) {
      std::vector<uint8_t> f;
      if (device_->Intersect(0, info->StreamFormatsArray[i], &f) != STATUS_SUCCESS) continue;
      const auto* v = reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(f.data());
      if (v->VideoInfoHeader.bmiHeader.biCompression == 0x30323449 &&
          v->VideoInfoHeader.bmiHeader.biWidth == 320)
        format = f;
    }
    EXPECT_FALSE(format.empty());
    if (format.empty()) return means;
    const auto* f = reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(format.data());
    const ULONG size = f->VideoInfoHeader.bmiHeader.biSizeImage;
    std::unique_ptr<qx::stream::Pin> pin;
    EXPECT_EQ(device_->Open(0, &f->DataFormat, &pin), STATUS_SUCCESS);
    if (!pin) return means;
    std::vector<std::vector<uint8_t>> buffers(4, std::vector<uint8_t>(size));
    EXPECT_EQ(pin->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
    EXPECT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    for (uint64_t i = 0; i < buffers.size(); ++i) pin->QueueRead(buffers[i].data(), size, i);
    EXPECT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    // A slow machine (or a sanitizer) may leave a read waiting longer than the camera's frame
    // period: wait again, up to 20 times in a row.
    uint32_t timeouts = 0;
    for (uint32_t attempts = 0; means.size() < count && attempts < count * 20 + 40; ++attempts) {
      qx::stream::ReadCompletion r;
      if (!pin->WaitRead(&r, 50000000)) {
        if (++timeouts == 20) break;
        continue;
      }
      timeouts = 0;
      const auto& b = buffers[r.tag];
      if (r.status == STATUS_SUCCESS && r.dataUsed >= 320 * 240)
        means.push_back(
            uint32_t(std::accumulate(b.begin(), b.begin() + 320 * 240, uint64_t(0)) / (320 * 240)));
      pin->QueueRead(buffers[r.tag].data(), size, r.tag);
    }
    pin->SetState(KSSTATE_PAUSE);
    pin->SetState(KSSTATE_STOP);
    pin->Close();
    return means;
  }

  qx::pe::test::DriverUnderTest driverUnderTest_;  // mapped until the runtime is down
  DRIVER_OBJECT driver_{};
  std::unique_ptr<qx::sim::SimCamera> camera_;
  std::unique_ptr<qx::usb::VirtualBus> bus_;
  std::unique_ptr<qx::usb::BusDevice> busDevice_;
  std::unique_ptr<qx::stream::Device> device_;
};

TEST_P(IndexLoopThroughTheDriver, BringsASteadySceneInto80To200) {
  constexpr uint32_t kLow = 76, kHigh = 200;
  for (const uint32_t light : {80u, 960u}) {
    SCOPED_TRACE(light);
    camera_->SetScene(qx::sim::MakeGreyScene(), {light, light, light});
    const std::vector<uint32_t> means = Capture(60);
    ASSERT_EQ(means.size(), 60u);
    // The first frames show the middle exposure the restart puts in.
    EXPECT_TRUE(means[1] < kLow || means[1] > kHigh) << means[1];
    uint32_t entered = 0;
    for (uint32_t i = 0; i < means.size() && entered == 0; ++i)
      if (means[i] >= kLow && means[i] <= kHigh) entered = i + 1;
    ASSERT_NE(entered, 0u) << "mean luma " << means.front() << " .. " << means.back();
    for (uint32_t i = entered; i < means.size(); ++i)
      EXPECT_TRUE(means[i] >= kLow && means[i] <= kHigh) << "frame " << i + 1 << ": " << means[i];
    std::printf(
        "AEMETHOD %u, light %u: mean luma %u at frame 2, in the window from frame %u (%u at the "
        "end)\n",
        GetParam(), light, means[1], entered, means.back());
  }
}

INSTANTIATE_TEST_SUITE_P(Methods, IndexLoopThroughTheDriver, ::testing::Values(0u, 1u));

}  // namespace
