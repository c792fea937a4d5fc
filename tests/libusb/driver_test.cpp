// The whole camera driver through libusb: the driver host with the libusb backend below the bus
// device, and the simulated camera behind an emulated usbdevfs node. Initialisation and stream
// start send the camera the same requests as on the simulated bus, the alternate setting the
// stream needs is selected and given back, frames of I420 and RGB24 arrive whole, the stop
// ends cleanly, and an unplug mid-stream ends the reads without a hang.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "hosts/libusb/emulated_device.h"
#include "libqxcam/src/driver_host.h"
#include "sim/camera.h"
#include "sim/setup.h"

namespace qxcam {
namespace {

constexpr LONGLONG kSecond = 10000000;

struct Request {
  uint8_t type, request;
  uint16_t value, index, length;
  bool operator==(const Request&) const = default;
};

std::vector<Request> Requests(const std::vector<qx::sim::ControlRecord>& log) {
  std::vector<Request> out;
  for (const auto& r : log) out.push_back({r.requestType, r.request, r.value, r.index, r.length});
  return out;
}

std::string TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qxusb-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

// What one capture showed.
struct CaptureRun {
  std::vector<Request> init, start;  // requests of initialisation, and of the stream start
  uint8_t streamingAlt = 0, stoppedAlt = 0xFF;
  size_t frames = 0;
};

// Starts the driver on the simulated bus (usb false) or through libusb, opens the video pin
// with `format` at 320x240, reads `frames` frames and stops.
void Capture(bool usb, const std::string& format, size_t frames, CaptureRun* run) {
  const std::string dir = TempDir();
  ASSERT_FALSE(dir.empty());
  std::unique_ptr<qx::sim::SimCamera> camera;
  std::unique_ptr<qx::libusb::EmulatedDevice> device;
  HostOptions o;
  o.registryDir = dir + "/registry";
  o.systemRootDir = dir + "/root";
  o.scene = "grey";
  std::string why;
  if (usb) {
    qx::sim::SimOptions s;
    s.scene = "grey";
    camera = qx::sim::MakeCamera(s, &why);
    ASSERT_TRUE(camera) << why;
    device = qx::libusb::EmulatedDevice::Create(camera.get(), {}, &why);
    ASSERT_TRUE(device) << why;
    o.usb = true;
    o.usbDevice = "f0c7:0710";
  }
  std::unique_ptr<DriverHost> host = DriverHost::Start(o, &why);
  ASSERT_TRUE(host) << why;
  qx::sim::SimCamera& cam = usb ? *camera : host->Camera();
  run->init = Requests(cam.VendorLog());
  cam.ClearControlLog();

  const OfferedFormat* f = nullptr;
  for (const OfferedFormat& x : host->Formats()) {
    if (x.name == format && x.width == 320 && x.height == 240) f = &x;
  }
  ASSERT_NE(f, nullptr) << format;
  std::unique_ptr<qx::stream::Pin> pin;
  ASSERT_EQ(host->OpenPin(*f, &pin, &why), STATUS_SUCCESS) << why;
  ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  run->start = Requests(cam.VendorLog());
  run->streamingAlt = cam.AlternateSetting();
  std::vector<std::vector<uint8_t>> buffers(3, std::vector<uint8_t>(f->imageSize));
  for (size_t i = 0; i < buffers.size(); ++i)
    pin->QueueRead(buffers[i].data(), ULONG(buffers[i].size()), i);
  for (size_t n = 0; n < frames; ++n) {
    qx::stream::ReadCompletion c;
    ASSERT_TRUE(pin->WaitRead(&c, 10 * kSecond)) << "frame " << n;
    ASSERT_EQ(c.status, STATUS_SUCCESS);
    if (c.dataUsed == f->imageSize) ++run->frames;
    pin->QueueRead(buffers[c.tag].data(), ULONG(buffers[c.tag].size()), c.tag);
  }
  EXPECT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(pin->Close(), STATUS_SUCCESS);
  run->stoppedAlt = cam.AlternateSetting();
  pin.reset();
  EXPECT_EQ(host->Shutdown(), "");
  host.reset();
  device.reset();
  std::filesystem::remove_all(dir);
}

TEST(DriverThroughLibusb, SameRequestsAndWholeFramesAsOnTheSimulatedBus) {
  for (const char* format : {"I420", "RGB24"}) {
    SCOPED_TRACE(format);
    CaptureRun sim, usb;
    ASSERT_NO_FATAL_FAILURE(Capture(false, format, 8, &sim));
    ASSERT_NO_FATAL_FAILURE(Capture(true, format, 8, &usb));
    EXPECT_FALSE(usb.init.empty());
    EXPECT_TRUE(usb.init == sim.init) << "the initialisation programs differ";
    EXPECT_FALSE(usb.start.empty());
    EXPECT_TRUE(usb.start == sim.start) << "the stream start programs differ";
    EXPECT_EQ(usb.streamingAlt, sim.streamingAlt);
    EXPECT_NE(usb.streamingAlt, 0);
    EXPECT_EQ(usb.stoppedAlt, sim.stoppedAlt);
    EXPECT_GE(usb.frames, 6u);  // the first may be cut short by the start
  }
}

TEST(DriverThroughLibusb, UnplugMidStreamEndsTheReads) {
  const std::string dir = TempDir();
  ASSERT_FALSE(dir.empty());
  std::string why;
  qx::sim::SimOptions s;
  auto camera = qx::sim::MakeCamera(s, &why);
  ASSERT_TRUE(camera) << why;
  auto device = qx::libusb::EmulatedDevice::Create(camera.get(), {}, &why);
  ASSERT_TRUE(device) << why;
  HostOptions o;
  o.registryDir = dir + "/registry";
  o.systemRootDir = dir + "/root";
  o.usb = true;
  auto host = DriverHost::Start(o, &why);
  ASSERT_TRUE(host) << why;
  const OfferedFormat& f = host->Formats()[0];
  std::unique_ptr<qx::stream::Pin> pin;
  ASSERT_EQ(host->OpenPin(f, &pin, &why), STATUS_SUCCESS) << why;
  ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  std::vector<std::vector<uint8_t>> buffers(2, std::vector<uint8_t>(f.imageSize));
  for (size_t i = 0; i < buffers.size(); ++i)
    pin->QueueRead(buffers[i].data(), ULONG(buffers[i].size()), i);
  qx::stream::ReadCompletion c;
  ASSERT_TRUE(pin->WaitRead(&c, 10 * kSecond));
  EXPECT_EQ(c.status, STATUS_SUCCESS);
  camera->Unplug();
  // The driver notices through its recovery (the port reports the camera gone) and ends the
  // reads; none waits forever.
  size_t cancelled = 0;
  for (int i = 0; i < 40 && cancelled == 0; ++i) {
    if (!pin->WaitRead(&c, 2 * kSecond)) continue;
    if (c.status == STATUS_CANCELLED) {
      ++cancelled;
    } else {
      pin->QueueRead(buffers[c.tag].data(), ULONG(buffers[c.tag].size()), c.tag);
    }
  }
  EXPECT_GT(cancelled, 0u) << "no read ended after the unplug";
  EXPECT_FALSE(host->CameraConnected());
  pin->SetState(KSSTATE_STOP);
  pin->Close();
  pin.reset();
  host->Shutdown();
  host.reset();
  device.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qxcam

int main(int argc, char** argv) {
  if (!qx::libusb::ReexecUnderPreload(argc, argv)) {
    std::fprintf(stderr, "cannot run under the umockdev preload library\n");
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
