// The libusb backend against the simulated camera behind an emulated usbdevfs node: every
// request goes through real libusb, the kernel's ioctl interface as umockdev carries it, and the
// same virtual bus and camera model the simulated bus uses.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "hosts/libusb/emulated_device.h"
#include "hosts/libusb/libusb_backend.h"
#include "sim/camera.h"
#include "sim/faults.h"

namespace {

using qx::libusb::EmulatedDevice;
using qx::libusb::LibusbBackend;
using qx::usb::BusOp;
using qx::usb::BusRequest;

// A request with a wait for its end.
struct Req {
  BusRequest r;
  std::mutex m;
  std::condition_variable cv;
  int doneCount = 0;

  Req() {
    r.context = this;
    r.done = [](BusRequest* q) {
      auto* self = static_cast<Req*>(q->context);
      std::lock_guard<std::mutex> lock(self->m);
      ++self->doneCount;
      self->cv.notify_all();
    };
  }
  bool Wait(int count = 1, int seconds = 10) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::seconds(seconds), [&] { return doneCount >= count; });
  }
  int Done() {
    std::lock_guard<std::mutex> lock(m);
    return doneCount;
  }
};

class BackendTest : public ::testing::Test {
 protected:
  void Open(const std::string& faults = "") {
    camera_ = std::make_unique<qx::sim::SimCamera>();
    if (!faults.empty()) {
      qx::sim::FaultPlan plan;
      std::string error;
      ASSERT_TRUE(plan.Parse(faults, &error)) << error;
      camera_->ApplyFaults(plan);
    }
    std::string why;
    device_ = EmulatedDevice::Create(camera_.get(), {}, &why);
    ASSERT_TRUE(device_) << why;
    LibusbBackend::Options options;
    ASSERT_TRUE(qx::libusb::ParseSelector("f0c7:0710", &options.selector, &why));
    backend_ = LibusbBackend::Open(options, &why);
    ASSERT_TRUE(backend_) << why;
  }
  void TearDown() override {
    backend_.reset();  // before the device it talks to
    device_.reset();
  }

  // A control request; returns its status.
  USBD_STATUS Control(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                      uint16_t length, uint32_t* moved = nullptr) {
    Req q;
    q.r.op = BusOp::kControl;
    q.r.setup = {type, request, value, index, length};
    q.r.buffer = data;
    q.r.length = length;
    backend_->Submit(&q.r);
    EXPECT_TRUE(q.Wait());
    if (moved) *moved = q.r.actualLength;
    return q.r.status;
  }
  USBD_STATUS Op(BusOp op, uint8_t a = 0, uint8_t b = 0) {
    Req q;
    q.r.op = op;
    if (op == BusOp::kSetConfiguration) q.r.configurationValue = a;
    if (op == BusOp::kSetInterface) {
      q.r.interfaceNumber = a;
      q.r.alternateSetting = b;
    }
    if (op == BusOp::kResetEndpoint) {
      q.r.endpoint = a;
      q.r.pipeType = static_cast<USBD_PIPE_TYPE>(b);
    }
    backend_->Submit(&q.r);
    EXPECT_TRUE(q.Wait());
    EXPECT_EQ(q.Done(), 1);
    return q.r.status;
  }
  bool WriteRegister(uint8_t group, uint16_t index, uint16_t value) {
    return Control(0x40, group, value, index, nullptr, 0) == USBD_STATUS_SUCCESS;
  }
  // The stream the driver's start programs: 320 x 240 uncompressed at alternate setting 7.
  void StartStream(uint8_t alt = 7) {
    ASSERT_EQ(Op(BusOp::kSetConfiguration, 1), USBD_STATUS_SUCCESS);
    ASSERT_TRUE(WriteRegister(2, 7, 0x1000 | 0x0A));
    ASSERT_TRUE(WriteRegister(2, 0, 0xA048));
    ASSERT_EQ(Op(BusOp::kSetInterface, 0, alt), USBD_STATUS_SUCCESS);
    ASSERT_TRUE(WriteRegister(2, 5, 7));
    ASSERT_TRUE(WriteRegister(2, 1, 0x0002));
  }

  // An iso request of 32 packets of `mps` bytes on 0x81.
  struct Iso {
    Req q;
    std::vector<uint8_t> buffer;
    USBD_ISO_PACKET_DESCRIPTOR packets[32];
    explicit Iso(uint16_t mps) : buffer(32 * mps) {
      for (uint32_t i = 0; i < 32; ++i) packets[i] = {i * mps, 0, USBD_STATUS_PENDING};
      q.r.op = BusOp::kIsochronous;
      q.r.endpoint = 0x81;
      q.r.pipeType = UsbdPipeTypeIsochronous;
      q.r.maxPacketSize = mps;
      q.r.buffer = buffer.data();
      q.r.length = static_cast<uint32_t>(buffer.size());
      q.r.packets = packets;
      q.r.numberOfPackets = 32;
    }
  };

  std::unique_ptr<qx::sim::SimCamera> camera_;
  std::unique_ptr<EmulatedDevice> device_;
  std::unique_ptr<LibusbBackend> backend_;
};

TEST(SelectorTest, ParsesIdsAndAddressesAndRefusesTheRest) {
  struct Case {
    const char* text;
    bool ok, byAddress;
    uint16_t a, b;
  } cases[] = {
      {"", true, false, 0xF0C7, 0x0710},
      {"f0c7:0710", true, false, 0xF0C7, 0x0710},
      {"046D:08C2", true, false, 0x046D, 0x08C2},
      {"1:7", true, true, 1, 7},
      {"001:007", true, true, 1, 7},
      {"f0c7", false, false, 0, 0},
      {"1:0", false, false, 0, 0},
      {"x:7", false, false, 0, 0},
      {"0001:7", false, false, 0, 0},
      {"256:1", false, false, 0, 0},
  };
  for (const Case& c : cases) {
    qx::libusb::Selector s;
    std::string why;
    EXPECT_EQ(qx::libusb::ParseSelector(c.text, &s, &why), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_FALSE(why.empty());
      continue;
    }
    EXPECT_EQ(s.byAddress, c.byAddress) << c.text;
    EXPECT_EQ(c.byAddress ? s.bus : s.vendorId, c.a) << c.text;
    EXPECT_EQ(c.byAddress ? s.address : s.productId, c.b) << c.text;
  }
}

TEST_F(BackendTest, FindsTheDeviceAndReadsDescriptorsAndRegisters) {
  Open();
  EXPECT_EQ(backend_->Info().vendorId, 0xF0C7);
  EXPECT_EQ(backend_->Info().bus, 1);
  EXPECT_EQ(backend_->Info().address, 2);

  uint8_t device[18] = {};
  uint32_t moved = 0;
  ASSERT_EQ(Control(0x80, 6, 0x0100, 0, device, 18, &moved), USBD_STATUS_SUCCESS);
  EXPECT_EQ(moved, 18u);
  EXPECT_EQ(device[8] | device[9] << 8, 0xF0C7);
  EXPECT_EQ(device[10] | device[11] << 8, 0x0710);
  // A short answer: the configuration header asked for with room to spare.
  uint8_t config[512] = {};
  ASSERT_EQ(Control(0x80, 6, 0x0200, 0, config, sizeof config, &moved), USBD_STATUS_SUCCESS);
  EXPECT_EQ(moved, uint32_t(config[2] | config[3] << 8));
  EXPECT_LT(moved, sizeof config);

  ASSERT_EQ(Op(BusOp::kSetConfiguration, 1), USBD_STATUS_SUCCESS);
  EXPECT_EQ(camera_->Configuration(), 1);
  // Vendor write then read back (group 2 register 6), both directions with their byte counts.
  EXPECT_TRUE(WriteRegister(2, 6, 0x0155));
  EXPECT_EQ(camera_->BridgeRegister(2, 6), 0x0155);
  uint8_t value[2] = {};
  ASSERT_EQ(Control(0xC0, 2, 0, 6, value, 2, &moved), USBD_STATUS_SUCCESS);
  EXPECT_EQ(moved, 2u);
  EXPECT_EQ(value[0] | value[1] << 8, 0x0155);
  EXPECT_EQ(backend_->PortStatus(), USBD_PORT_ENABLED | USBD_PORT_CONNECTED);
  EXPECT_EQ(backend_->Outstanding(), 0u);
}

TEST_F(BackendTest, AlternateSettingsAndPacketsOfTheSettingsSize) {
  Open();
  StartStream(7);
  EXPECT_EQ(camera_->AlternateSetting(), 7);
  Iso iso(1023);
  backend_->Submit(&iso.q.r);
  ASSERT_TRUE(iso.q.Wait());
  EXPECT_EQ(iso.q.r.status, USBD_STATUS_SUCCESS);
  EXPECT_EQ(iso.q.r.errorCount, 0u);
  uint32_t total = 0, full = 0;
  for (const auto& p : iso.packets) {
    EXPECT_EQ(p.Status, USBD_STATUS_SUCCESS);
    EXPECT_LE(p.Length, 1023u);
    total += p.Length;
    full += p.Length == 1023;
  }
  EXPECT_EQ(iso.q.r.actualLength, total);
  EXPECT_GT(full, 0u) << "the camera streams full packets at alternate setting 7";

  // A setting the camera refuses stalls; an unknown one is refused.
  camera_->RefuseAlternateSetting(3);
  // The kernel reports the stall as a plain failure of the request.
  EXPECT_TRUE(USBD_ERROR(Op(BusOp::kSetInterface, 0, 3)));
  EXPECT_EQ(Op(BusOp::kSetInterface, 0, 9), USBD_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Op(BusOp::kSetInterface, 0, 1), USBD_STATUS_SUCCESS);
  EXPECT_EQ(camera_->AlternateSetting(), 1);
  // Packets larger than the setting's maximum are refused by the kernel side.
  Iso big(1023);
  big.q.r.maxPacketSize = 1023;
  backend_->Submit(&big.q.r);
  ASSERT_TRUE(big.q.Wait());
  EXPECT_TRUE(USBD_ERROR(big.q.r.status));
}

TEST_F(BackendTest, InjectedPacketErrorsCountInTheRequest) {
  Open("fail-packets=5@0");
  StartStream(7);
  Iso iso(1023);
  backend_->Submit(&iso.q.r);
  ASSERT_TRUE(iso.q.Wait());
  uint32_t failed = 0;
  for (const auto& p : iso.packets) failed += p.Status != USBD_STATUS_SUCCESS;
  EXPECT_EQ(iso.q.r.errorCount, failed);
  EXPECT_EQ(failed, 5u);
  EXPECT_EQ(iso.q.r.status, USBD_STATUS_SUCCESS);  // some packets went their way

  // A whole slot lost: the request reports it failed.
  camera_->ApplyFaults([] {
    qx::sim::FaultPlan p;
    std::string e;
    p.Parse("crc=1", &e);
    return p;
  }());
  Iso all(1023);
  backend_->Submit(&all.q.r);
  ASSERT_TRUE(all.q.Wait());
  EXPECT_EQ(all.q.r.errorCount, 32u);
  EXPECT_EQ(all.q.r.status, USBD_STATUS_ISOCH_REQUEST_FAILED);
}

TEST_F(BackendTest, CancelAndAbortEndTransfersThatAreBack) {
  Open();
  StartStream(7);
  Iso a(1023);
  backend_->Submit(&a.q.r);
  backend_->Cancel(&a.q.r);
  ASSERT_TRUE(a.q.Wait());
  // On a slow machine the request may have run its 32 ms before the cancel reached it: then it
  // keeps its own result and nothing was discarded.
  uint32_t notAccessed = 0;
  for (const auto& p : a.packets) notAccessed += p.Status == USBD_STATUS_ISO_NOT_ACCESSED_BY_HW;
  if (device_->GetStats().discarded == 1) {
    EXPECT_EQ(a.q.r.status, USBD_STATUS_CANCELED);
    EXPECT_GT(notAccessed, 0u);
    EXPECT_EQ(a.q.r.errorCount, notAccessed);
  } else {
    EXPECT_EQ(a.q.r.status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(notAccessed, 0u);
  }

  // Two in flight: the abort returns only after both came back.
  Iso b(1023), c(1023);
  backend_->Submit(&b.q.r);
  backend_->Submit(&c.q.r);
  backend_->AbortEndpoint(0x81);
  EXPECT_EQ(b.q.Done(), 1);
  EXPECT_EQ(c.q.Done(), 1);
  EXPECT_EQ(c.q.r.status, USBD_STATUS_CANCELED);  // queued behind b: certainly still held
  EXPECT_GE(device_->GetStats().discarded, 1u);
  EXPECT_EQ(backend_->Outstanding(), 0u);
  // Cancelling a finished request does nothing.
  backend_->Cancel(&b.q.r);
  EXPECT_EQ(b.q.Done(), 1);

  // The pipe and the port reset; streaming goes on.
  EXPECT_EQ(Op(BusOp::kResetEndpoint, 0x81, UsbdPipeTypeIsochronous), USBD_STATUS_SUCCESS);
  EXPECT_EQ(Op(BusOp::kResetPort), USBD_STATUS_SUCCESS);
  EXPECT_EQ(device_->GetStats().resets, 1u);
  EXPECT_EQ(camera_->AlternateSetting(), 7);
  Iso d(1023);
  backend_->Submit(&d.q.r);
  ASSERT_TRUE(d.q.Wait());
  EXPECT_EQ(d.q.r.status, USBD_STATUS_SUCCESS);
}

TEST_F(BackendTest, StalledControlRequest) {
  Open("ctl-stall=2:0x06");
  ASSERT_EQ(Op(BusOp::kSetConfiguration, 1), USBD_STATUS_SUCCESS);
  EXPECT_FALSE(WriteRegister(2, 6, 1));
  uint8_t v[2];
  EXPECT_EQ(Control(0xC0, 2, 0, 6, v, 2), USBD_STATUS_STALL_PID);
  // Endpoint 0 recovers by itself: the next request goes through.
  EXPECT_TRUE(WriteRegister(2, 7, 0x100A));
}

TEST_F(BackendTest, UnplugMidStreamEndsEverythingAsGone) {
  Open();
  StartStream(7);
  // Eight requests queued (256 ms of bus time) and the unplug right after: however late a
  // loaded machine lets this thread go on, the last is still in flight. Those that ended before
  // the unplug ended well, every one after it as gone.
  std::vector<std::unique_ptr<Iso>> queued;
  for (int i = 0; i < 8; ++i) {
    queued.push_back(std::make_unique<Iso>(1023));
    backend_->Submit(&queued.back()->q.r);
  }
  camera_->Unplug();
  bool gone = false;
  int ended = 0;
  for (auto& q : queued) {
    ASSERT_TRUE(q->q.Wait());
    if (q->q.r.status == USBD_STATUS_DEVICE_GONE) {
      gone = true;
      ++ended;
    } else {
      EXPECT_FALSE(gone) << "a request ended well after one ended as gone";
      EXPECT_EQ(q->q.r.status, USBD_STATUS_SUCCESS);
    }
  }
  EXPECT_GE(ended, 1);
  EXPECT_EQ(queued.back()->q.r.status, USBD_STATUS_DEVICE_GONE);
  EXPECT_EQ(backend_->PortStatus() & USBD_PORT_CONNECTED, 0u);
  // Later requests end at once, none hangs.
  Iso b(1023);
  backend_->Submit(&b.q.r);
  ASSERT_TRUE(b.q.Wait());
  EXPECT_EQ(b.q.r.status, USBD_STATUS_DEVICE_GONE);
  uint8_t v[2];
  EXPECT_EQ(Control(0xC0, 2, 0, 6, v, 2), USBD_STATUS_DEVICE_GONE);
  EXPECT_EQ(Op(BusOp::kSetInterface, 0, 0), USBD_STATUS_DEVICE_GONE);
}

}  // namespace

int main(int argc, char** argv) {
  if (!qx::libusb::ReexecUnderPreload(argc, argv)) {
    std::fprintf(stderr, "cannot run under the umockdev preload library\n");
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
