// The whole driver (framework, device layer, chip control, decoding) on the simulated camera
// through the stream-class client: the camera's record of the start-up, every offered format,
// the snapshot, two cameras at once, the exposure loop and faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "driver/device/device_data.h"
#include "driver/device/driver_entry.h"
#include "driver/device/formats.h"
#include "driver/device/frame_processing.h"
#include "driver/device/properties.h"
#include "driver/framework/framework.h"
#include "platform/stream/client.h"
#include "platform/usb/bus_device.h"
#include "platform/usb/virtual_bus.h"
#include "sim/camera.h"
#include "sim/faults.h"
#include "sim/scene.h"
#include "tests/kernel/fixture.h"
#include "tests/pe/driver_under_test.h"

namespace {

namespace registry = qx::kernel::registry;

// The clock moves only when every thread waits (virtual time, no real-time part): the camera's
// frames and the driver's limits then follow the driver's own pace, however slow the machine or
// the sanitizer makes the frame processing.
const std::string kRoot = "\\Registry\\MACHINE\\SOFTWARE\\QX710B\\";

// One simulated camera on its own bus, with an adapter of the driver on it.
struct Camera {
  std::unique_ptr<qx::sim::SimCamera> sim;
  std::unique_ptr<qx::usb::VirtualBus> bus;
  std::unique_ptr<qx::usb::BusDevice> busDevice;
  std::unique_ptr<qx::stream::Device> device;
};

class WholeDriver : public qx::kernel::test::KernelTest {
 protected:
  void SetUp() override {
    qx::kernel::Options o;
    o.virtualTime = true;
    Start(o, 0.0);
    Install();
    ASSERT_EQ(driverUnderTest_.Enter(&driver_), STATUS_SUCCESS);
  }
  void TearDown() override {
    for (auto& c : cameras_) c.device.reset();
    for (auto& c : cameras_) {
      c.bus->Stop();
      c.bus->CancelAll();
    }
    if (rt_) rt_->Quiesce();
    if (rt_)
      for (const std::string& e : rt_->FatalErrors()) ADD_FAILURE() << "fatal: " << e;
    for (auto& c : cameras_) c.busDevice.reset();
    KernelTest::TearDown();
    cameras_.clear();
  }
  // The key tree an installation writes, so that the first stream's picture is normal.
  void Install() {
    const std::string dir = dir_ + "/registry";
    registry::WriteDword(dir, kRoot + "QX710BCONTROL", "ApplyRegistryValues", 1);
    registry::WriteDword(dir, kRoot + "OPTION\\MANUAL", "EXPOSURE", 0);
    const std::pair<const char*, uint32_t> ae[] = {
        {"MaxShutterValue", 3846}, {"MinShutterValue", 10}, {"AETYPE", 2}, {"AEMETHOD", 2}};
    for (auto [n, v] : ae) registry::WriteDword(dir, kRoot + "OPTION\\AESETTING", n, v);
    const std::pair<const char*, uint32_t> d[] = {
        {"Brightness", 128}, {"Hue", 180},         {"Contrast", 64},       {"Saturation", 64},
        {"Sharpness", 3},    {"Whitebalance", 39}, {"MaxWhitebalance", 48}};
    for (auto [n, v] : d) registry::WriteDword(dir, kRoot + "DEFAULT", n, v);
  }
  Camera& AddCamera() {
    cameras_.emplace_back();
    Camera& c = cameras_.back();
    c.sim = std::make_unique<qx::sim::SimCamera>();
    c.bus = std::make_unique<qx::usb::VirtualBus>(c.sim.get());
    EXPECT_EQ(qx::usb::BusDevice::Create(c.bus.get(), &c.busDevice), STATUS_SUCCESS);
    c.bus->Start();
    EXPECT_EQ(qx::stream::Device::Create(&driver_, c.busDevice->DeviceObject(), &c.device),
              STATUS_SUCCESS);
    return c;
  }
  static std::vector<uint8_t> IntersectedFormat(Camera& c, ULONG index) {
    const HW_STREAM_INFORMATION* info = c.device->StreamInfo(0);
    std::vector<uint8_t> format;
    EXPECT_EQ(c.device->Intersect(0, info->StreamFormatsArray[index], &format), STATUS_SUCCESS);
    return format;
  }
  // Opens the offered format, runs it and collects `frames` non-empty reads.
  struct Capture {
    std::vector<std::vector<uint8_t>> frames;
    uint32_t empty = 0;
  };
  static Capture Run(Camera& c, ULONG index, uint32_t frames,
                     const std::function<void(uint32_t)>& beforeFrame = {}) {
    Capture out;
    std::vector<uint8_t> format = IntersectedFormat(c, index);
    const auto* f = reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(format.data());
    const ULONG size = f->VideoInfoHeader.bmiHeader.biSizeImage;
    std::unique_ptr<qx::stream::Pin> pin;
    EXPECT_EQ(c.device->Open(0, &f->DataFormat, &pin), STATUS_SUCCESS);
    if (!pin) return out;
    std::vector<std::vector<uint8_t>> buffers(4, std::vector<uint8_t>(size));
    EXPECT_EQ(pin->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
    EXPECT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    for (uint64_t i = 0; i < buffers.size(); ++i) pin->QueueRead(buffers[i].data(), size, i);
    EXPECT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    uint32_t attempts = 0;
    while (out.frames.size() < frames && attempts++ < frames * 20 + 40) {
      if (beforeFrame) beforeFrame(uint32_t(out.frames.size()));
      qx::stream::ReadCompletion r;
      if (!pin->WaitRead(&r, 600000000)) break;  // 60 s of camera time
      EXPECT_EQ(r.status, STATUS_SUCCESS);
      auto& b = buffers[r.tag];
      if (r.dataUsed == 0)
        ++out.empty;
      else
        out.frames.emplace_back(b.begin(), b.begin() + r.dataUsed);
      pin->QueueRead(b.data(), size, r.tag);
    }
    pin->SetState(KSSTATE_PAUSE);
    pin->SetState(KSSTATE_STOP);
    pin->Close();
    return out;
  }

  qx::pe::test::DriverUnderTest driverUnderTest_;  // mapped until the runtime is down
  DRIVER_OBJECT driver_{};
  std::deque<Camera> cameras_;
};

uint32_t MeanLuma(const std::vector<uint8_t>& i420, uint32_t w, uint32_t h) {
  uint64_t sum = std::accumulate(i420.begin(), i420.begin() + size_t(w) * h, uint64_t(0));
  return uint32_t(sum / (uint64_t(w) * h));
}

TEST_F(WholeDriver, StartupProgramAsTheCameraRecordedIt) {
  Camera& c = AddCamera();
  std::vector<std::pair<uint16_t, uint16_t>> writes;  // (group << 8 | register, value)
  for (const auto& r : c.sim->VendorLog())
    if (!r.In()) writes.push_back({uint16_t(r.request << 8 | r.index), r.value});
  const std::vector<std::pair<uint16_t, uint16_t>> want = {
      {0x0205, 0x000F}, {0x0200, 0xA048}, {0x0504, 0x22}, {0x0111, 0x16},
      {0x0112, 0x00},   {0x0113, 0x06},   {0x0151, 0x78}, {0x0152, 0x40},
      {0x0153, 0x46},   {0x0154, 0x40},   {0x0501, 0x25}, {0x0500, 0x00},
      {0x0501, 0x26},   {0x0500, 0x01},   {0x0501, 0x27}, {0x0500, 0x8A}};
  ASSERT_GE(writes.size(), want.size());
  EXPECT_EQ(std::vector(writes.begin(), writes.begin() + want.size()), want);
  EXPECT_EQ(c.sim->SensorRegister(0x27), 0x8A);
  // The service query at initialisation complete kept the framework's table.
  const auto* d =
      static_cast<const CamDeviceData*>(CamDeviceDataFromExtension(c.device->Extension()));
  const auto* services = reinterpret_cast<const CamServiceTable*>(d->ServiceTable);
  EXPECT_EQ(services->Size, 36);
  EXPECT_EQ(services->Version, 0x200);
  EXPECT_NE(services->SetIsoState, nullptr);
  EXPECT_EQ(d->Signature, CAM_DEVICE_SIGNATURE);
  EXPECT_EQ(registry::ReadDword(dir_ + "/registry", kRoot + "HWSTATE", "HwState"), 1u);
}

TEST_F(WholeDriver, EveryOfferedFormatDeliversWholeFrames) {
  Camera& c = AddCamera();
  const HW_STREAM_INFORMATION* info = c.device->StreamInfo(0);
  ASSERT_EQ(info->NumberOfFormatArrayEntries, 15u);
  auto* live = static_cast<CamDeviceData*>(CamDeviceDataFromExtension(c.device->Extension()));
  c.sim->KeepFrames(96);  // the camera goes on sending while the reads are handled
  for (ULONG i = 0; i < 15; ++i) {
    const auto* r = reinterpret_cast<const KS_DATARANGE_VIDEO*>(info->StreamFormatsArray[i]);
    const auto& b = r->VideoInfoHeader.bmiHeader;
    uint32_t packetSize = 0;
    Capture cap = Run(c, i, 3, [&](uint32_t) {
      if (packetSize == 0) packetSize = live->FrameDecodeState.PacketSize;
    });
    ASSERT_EQ(cap.frames.size(), 3u) << i;
    for (const auto& f : cap.frames) EXPECT_EQ(f.size(), b.biSizeImage) << i;
    // A picture, not a flat field.
    const auto [lo, hi] = std::minmax_element(cap.frames[2].begin(), cap.frames[2].end());
    EXPECT_GT(*hi - *lo, 64) << i;

    // Every delivered frame is, byte for byte, what the frame processing alone (as `qxcam frame
    // decode` runs it) makes of one of the frames the camera sent.
    ASSERT_NE(packetSize, 0u) << i;
    CamDeviceData alone{};
    alone.HasMmx = live->HasMmx;
    alone.VideoSetting = live->VideoSetting;
    const CamVideoFormat format{b.biWidth,    b.biHeight,      b.biPlanes,
                                b.biBitCount, b.biCompression, b.biSizeImage};
    uint32_t rawFrameSize = 0;
    ASSERT_EQ(DevConfigureFrameProcessing(&alone, &format, packetSize, &rawFrameSize),
              STATUS_SUCCESS)
        << i;
    // The stream is closed: no exposure, white-balance or snapshot step belongs here.
    const CamFrameHooks steps = CamFrameSteps;
    CamFrameSteps = {};
    // A loaded image keeps its own driver-wide conversion values: the linked copy that decodes
    // here gets the ones the image loaded from the installed settings.
    if (qx::pe::test::DriverUnderTest::Loaded()) {
      CamSetAeMethod(2);
      CamBuildLumaCurve(64);
    }
    // Newest first, until every delivered frame has been found.
    const auto wires = c.sim->KeptFrames();
    std::vector<bool> found(cap.frames.size(), false);
    size_t left = found.size(), tried = 0;
    for (auto wire = wires.rbegin(); wire != wires.rend() && left != 0; ++wire, ++tried) {
      std::vector<uint8_t> out(b.biSizeImage);
      CamStoreFrameValid(&alone, 1);
      const uint32_t n =
          DevProcessFrame(&alone, out.data(), uint32_t(out.size()), wire->data(),
                          uint32_t(wire->size()), uint32_t(wire->size() / packetSize));
      for (size_t k = 0; n != 0 && k < found.size(); ++k)
        if (!found[k] && cap.frames[k] == out) found[k] = true, --left;
    }
    CamFrameSteps = steps;
    DevReleaseFrameBuffers(&alone);
    for (size_t k = 0; k < found.size(); ++k)
      EXPECT_TRUE(found[k]) << "format " << i << " frame " << k << " is none of the camera's "
                            << tried << " last frames decoded alone";
  }
  // A stored form is not offered.
  KS_DATAFORMAT_VIDEOINFOHEADER qxv3{};
  qxv3.DataFormat = CamCatalogueEntry(CAM_FAMILY_QXV0 + 3, 2).DataRange;
  qxv3.DataFormat.FormatSize = sizeof qxv3;
  qxv3.VideoInfoHeader = CamCatalogueEntry(CAM_FAMILY_QXV0 + 3, 2).VideoInfoHeader;
  std::unique_ptr<qx::stream::Pin> pin;
  EXPECT_EQ(c.device->Open(0, &qxv3.DataFormat, &pin), STATUS_INVALID_PARAMETER);
}

TEST_F(WholeDriver, SnapshotDuringI420WritesTheFrame) {
  Camera& c = AddCamera();
  Capture cap = Run(c, 5, 16, [&](uint32_t n) {
    if (n == 3) c.sim->PressButton();
  });
  ASSERT_EQ(cap.frames.size(), 16u);
  std::ifstream in(dir_ + "/systemroot/snap.dat", std::ios::binary);
  const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), {});
  ASSERT_EQ(file.size(), 115200u)
      << "count " << int(CamDriver.SnapshotCount) << " HEVENT "
      << registry::ReadDword(dir_ + "/registry", kRoot + "SNAP", "HEVENT").value_or(99) << " empty "
      << cap.empty;
  bool matches = false;
  for (const auto& f : cap.frames) matches |= f == file;
  EXPECT_TRUE(matches);
  EXPECT_EQ(registry::ReadDword(dir_ + "/registry", kRoot + "SNAP", "HEVENT"), 1u);
  EXPECT_EQ(registry::ReadDword(dir_ + "/registry", kRoot + "BUFFER", "Buffer"), 1u);
}

TEST_F(WholeDriver, SnapshotDuringRgbRaisesOnlyTheEvent) {
  Camera& c = AddCamera();
  Capture cap = Run(c, 0, 6, [&](uint32_t n) {
    if (n == 2) c.sim->PressButton();
  });
  ASSERT_EQ(cap.frames.size(), 6u);
  EXPECT_EQ(registry::ReadDword(dir_ + "/registry", kRoot + "SNAP", "HEVENT"), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/systemroot/snap.dat"));
  if (!qx::pe::test::DriverUnderTest::Loaded()) {
    EXPECT_EQ(CamDriver.SnapshotCount, 1);
  }
}

TEST_F(WholeDriver, TwoCamerasCaptureAtOnceSharingTheDriverValues) {
  Camera& a = AddCamera();
  Camera& b = AddCamera();
  EXPECT_NE(a.device->Extension(), b.device->Extension());
  Capture capA, capB;
  std::thread other([&] { capB = Run(b, 6, 10); });
  capA = Run(a, 5, 10);
  {
    qx::kernel::Clock::OutsideWait joining;  // the other camera's clock goes on meanwhile
    other.join();
  }
  EXPECT_EQ(capA.frames.size(), 10u);
  EXPECT_EQ(capB.frames.size(), 10u);
  for (const auto& f : capB.frames) EXPECT_EQ(f.size(), 28800u);
  // The custom settings are the driver's: set through one camera, read through the other.
  KSPROPERTY_VIDEOPROCAMP_S p{};
  p.Flags = 5;  // the custom set's value word
  ULONG returned = 0;
  ASSERT_EQ(a.device->SetProperty(CamCustomPropertySet, 3, &p, sizeof p, &returned),
            STATUS_SUCCESS);
  p.Flags = 0;
  ASSERT_EQ(b.device->GetProperty(CamCustomPropertySet, 3, &p, sizeof p, &returned),
            STATUS_SUCCESS);
  EXPECT_EQ(p.Flags, 5u);
  p.Flags = 9;
  ASSERT_EQ(b.device->SetProperty(CamCustomPropertySet, 7, &p, sizeof p, &returned),
            STATUS_SUCCESS);
  ASSERT_EQ(a.device->GetProperty(CamCustomPropertySet, 7, &p, sizeof p, &returned),
            STATUS_SUCCESS);
  EXPECT_EQ(p.Flags, 6u);  // custom get 7 answers 6
  if (!qx::pe::test::DriverUnderTest::Loaded()) {
    EXPECT_EQ(CamDriver.SnapshotCount, 9);
  }
}

void UseScene(Camera& c, const char* name) {
  qx::sim::SceneChoice scene;
  std::string why;
  ASSERT_TRUE(qx::sim::MakeNamedScene(name, &scene, &why)) << why;
  c.sim->SetScene(std::move(scene.source), scene.light);
}

// The first frame (1-based) from which the mean luma stays within `tolerance` of the target for
// five frames, or 0.
uint32_t SettledAt(const std::vector<std::vector<uint8_t>>& frames, uint32_t target,
                   uint32_t tolerance) {
  uint32_t run = 0;
  for (uint32_t i = 0; i < frames.size(); ++i) {
    const uint32_t m = MeanLuma(frames[i], 320, 240);
    run = (m + tolerance >= target && m <= target + tolerance) ? run + 1 : 0;
    if (run == 5) return i - 3;
  }
  return 0;
}

struct AeCase {
  uint32_t method, type, frames;
  uint32_t light = 128;  // of 256: the scene's light
};

// Captures I420 320 x 240 from a dark scene with the exposure settings of the case and checks
// that the mean luma settles within 24 of the Brightness target (128).
class WholeDriverExposure : public WholeDriver {
 protected:
  void Converges(const AeCase& c) {
    registry::WriteDword(dir_ + "/registry", kRoot + "OPTION\\AESETTING", "AEMETHOD", c.method);
    registry::WriteDword(dir_ + "/registry", kRoot + "OPTION\\AESETTING", "AETYPE", c.type);
    Camera& cam = AddCamera();
    UseScene(cam, "grey");
    cam.sim->SetLight({c.light, c.light, c.light});
    Capture cap = Run(cam, 5, c.frames);
    ASSERT_EQ(cap.frames.size(), c.frames);
    const uint32_t first = MeanLuma(cap.frames.front(), 320, 240);
    const uint32_t settled = SettledAt(cap.frames, 128, 24);
    EXPECT_LT(first, 100u) << c.method << "/" << c.type;
    EXPECT_NE(settled, 0u) << "AEMETHOD " << c.method << " AETYPE " << c.type << ": mean luma "
                           << first << " .. " << MeanLuma(cap.frames.back(), 320, 240);
    std::printf(
        "AEMETHOD %u AETYPE %u: mean luma %u at the first frame, within 24 of 128 from "
        "frame %u\n",
        c.method, c.type, first, settled);
  }
};

TEST_F(WholeDriverExposure, StepTableLoopFromADarkScene) {
  Converges({2, 2, 150});
  Converges({2, 3, 150});
}

TEST_F(WholeDriverExposure, WindowSweepFromADarkScene) {
  Converges({2, 0, 300});
}

// The index loop holds its index while the error stays the same from step to step and the
// luma is within 80 to 200, and its table ends at its largest exposure: from dim light it
// brightens the picture by steps until one of those holds it, short of the target on this
// camera. What it promises is checked: the luma moves towards the target and stays there.
TEST_F(WholeDriverExposure, IndexLoopBrightensADarkScene) {
  for (uint32_t method : {0u, 1u}) {
    registry::WriteDword(dir_ + "/registry", kRoot + "OPTION\\AESETTING", "AEMETHOD", method);
    Camera& cam = AddCamera();
    UseScene(cam, "grey");
    cam.sim->SetLight({64, 64, 64});
    Capture cap = Run(cam, 5, 120);
    ASSERT_EQ(cap.frames.size(), 120u);
    const uint32_t first = MeanLuma(cap.frames.front(), 320, 240);
    const uint32_t mid = MeanLuma(cap.frames[60], 320, 240);
    const uint32_t last = MeanLuma(cap.frames.back(), 320, 240);
    std::printf("AEMETHOD %u: mean luma %u at the first frame, %u at frame 61, %u at frame 120\n",
                method, first, mid, last);
    EXPECT_GT(last, first + 10) << method;
    EXPECT_LE(last, 128u + 24) << method;
    EXPECT_LE(std::max(mid, last) - std::min(mid, last), 12u) << method;  // it holds
  }
}

TEST_F(WholeDriver, BrightnessDuringCaptureMovesTheMeanLuma) {
  Camera& c = AddCamera();
  UseScene(c, "grey");
  auto setBrightness = [&](LONG value) {
    KSPROPERTY_VIDEOPROCAMP_S p{};
    p.Value = value;
    p.Flags = KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL;
    ULONG returned = 0;
    EXPECT_EQ(c.device->SetProperty(PROPSETID_VIDCAP_VIDEOPROCAMP, 0, &p, sizeof p, &returned),
              STATUS_SUCCESS);
  };
  Capture cap = Run(c, 5, 180, [&](uint32_t n) {
    if (n == 60) setBrightness(60);
    if (n == 120) setBrightness(200);
  });
  ASSERT_EQ(cap.frames.size(), 180u);
  const uint32_t normal = MeanLuma(cap.frames[59], 320, 240);
  const uint32_t dark = MeanLuma(cap.frames[119], 320, 240);
  const uint32_t bright = MeanLuma(cap.frames[179], 320, 240);
  std::printf("mean luma at Brightness 128, 60, 200: %u, %u, %u\n", normal, dark, bright);
  EXPECT_LT(dark + 20, normal);
  EXPECT_GT(bright, normal + 20);
}

TEST_F(WholeDriver, WhiteBalanceTakesOutAColourCast) {
  Camera& c = AddCamera();
  UseScene(c, "grey-blue");
  Capture cap = Run(c, 5, 150);
  ASSERT_EQ(cap.frames.size(), 150u);
  // Mean distance of the chroma planes from neutral grey.
  auto cast = [](const std::vector<uint8_t>& f) {
    const size_t luma = 320 * 240, chroma = luma / 4;
    int64_t u = 0, v = 0;
    for (size_t i = 0; i < chroma; ++i) u += f[luma + i] - 128, v += f[luma + chroma + i] - 128;
    return uint32_t((std::llabs(u) + std::llabs(v)) / int64_t(chroma));
  };
  const uint32_t before = cast(cap.frames.front()), after = cast(cap.frames.back());
  uint32_t settled = 0;
  for (uint32_t i = 0; i < cap.frames.size() && settled == 0; ++i)
    if (cast(cap.frames[i]) <= 6) settled = i + 1;
  std::printf("colour cast %u at the first frame, %u at the last; within 6 from frame %u\n", before,
              after, settled);
  EXPECT_LT(after, before);
  EXPECT_NE(settled, 0u);
}

// The camera refuses the capture-on write (group 2 register 1) at the open: the open fails after
// the bandwidth was reserved, and the driver gives the bandwidth back (SET_INTERFACE to 0).
TEST_F(WholeDriver, OpenThatFailsToStartCaptureGivesTheBandwidthBack) {
  Camera& c = AddCamera();
  std::string error;
  std::optional<qx::sim::FaultPlan> plan = qx::sim::ParseFaults("ctl-stall=2:0x01", &error);
  ASSERT_TRUE(plan) << error;
  c.sim->ApplyFaults(*plan);
  std::vector<uint8_t> format = IntersectedFormat(c, 5);
  c.sim->ClearControlLog();
  std::unique_ptr<qx::stream::Pin> pin;
  EXPECT_EQ(c.device->Open(0, reinterpret_cast<PKSDATAFORMAT>(format.data()), &pin),
            STATUS_INVALID_PARAMETER);
  int toNonZero = 0, toZero = 0;
  for (const qx::sim::ControlRecord& r : c.sim->ControlLog()) {
    if (r.requestType != 0x01 || r.request != 0x0B) continue;  // SET_INTERFACE
    (r.value == 0 ? toZero : toNonZero) += 1;
  }
  EXPECT_GE(toNonZero, 1);  // the bandwidth was reserved
  EXPECT_EQ(toZero, 1);     // and given back
  EXPECT_EQ(c.sim->AlternateSetting(), 0);
}

TEST_F(WholeDriver, FaultsStillDeliverEveryFrameAskedFor) {
  Camera& c = AddCamera();
  qx::sim::PacketFaults faults;
  faults.drop = 0.01;
  faults.corrupt = 0.01;
  faults.miss = 0.005;
  faults.failTransfer = 0.01;
  c.sim->SetPacketFaults(faults);
  Capture cap = Run(c, 5, 30, [&](uint32_t n) {
    if (n == 10) c.sim->StallVideoEndpoint();
    if (n == 20) c.sim->DisablePort();
  });
  EXPECT_EQ(cap.frames.size(), 30u);
  for (const auto& f : cap.frames) EXPECT_EQ(f.size(), 115200u);
}

}  // namespace
