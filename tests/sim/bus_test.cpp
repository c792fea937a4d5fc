// The simulated camera on the virtual bus: the same requests the driver's framework sends,
// carried out by the bus frame by frame.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "platform/kernel/runtime.h"
#include "platform/usb/virtual_bus.h"
#include "sim/camera.h"
#include "sim/descriptors.h"
#include "sim/faults.h"
#include "tests/sim/decode_support.h"

namespace qx::sim {
namespace {

using usb::BusOp;
using usb::BusRequest;

void CountDone(BusRequest* r) {
  static_cast<std::atomic<int>*>(r->context)->fetch_add(1);
}

class BusTest : public ::testing::Test {
 protected:
  // Sends one request and runs bus frames until it ends (at most maxFrames). The number of
  // frames it took, or -1.
  int Run(BusRequest& r, uint32_t maxFrames = 100) {
    std::atomic<int> done{0};
    r.done = CountDone;
    r.context = &done;
    bus.Submit(&r);
    for (uint32_t f = 0; f <= maxFrames; ++f) {
      if (done.load()) return int(f);
      bus.RunFrames(1);
    }
    return done.load() ? int(maxFrames) : -1;
  }
  USBD_STATUS Vendor(uint8_t group, uint16_t index, uint16_t value) {
    BusRequest r;
    r.op = BusOp::kControl;
    r.setup = {0x40, group, value, index, 0};
    EXPECT_GE(Run(r), 0);
    return r.status;
  }
  void Select(BusOp op, uint8_t value) {
    BusRequest r;
    r.op = op;
    r.configurationValue = value;
    r.alternateSetting = value;
    ASSERT_GE(Run(r), 0);
    ASSERT_EQ(r.status, USBD_STATUS_SUCCESS);
  }
  void StartStream(uint16_t width) {
    Select(BusOp::kSetConfiguration, 1);
    ASSERT_EQ(Vendor(2, 7, 0x0A | (width == 320 ? 0x1000 : 0x2000)), USBD_STATUS_SUCCESS);
    ASSERT_EQ(Vendor(2, 6, 0x015), USBD_STATUS_SUCCESS);
    Select(BusOp::kSetInterface, 7);
    ASSERT_EQ(Vendor(2, 5, 7), USBD_STATUS_SUCCESS);
    ASSERT_EQ(Vendor(2, 1, 0xC002), USBD_STATUS_SUCCESS);
  }

  // Two 32-packet transfers kept in flight, as the framework does; returns the packets that
  // arrived intact over `frames` bus frames, in order.
  std::vector<std::vector<uint8_t>> Stream(uint32_t frames) {
    constexpr uint32_t kPackets = 32, kSize = kVideoPacketSizes[7];
    struct Slot {
      BusRequest r;
      std::vector<uint8_t> buffer = std::vector<uint8_t>(kPackets * kSize);
      USBD_ISO_PACKET_DESCRIPTOR packets[kPackets] = {};
      std::atomic<int> done{0};
    };
    auto submit = [&](Slot& s) {
      s.r = BusRequest{};
      s.r.op = BusOp::kIsochronous;
      s.r.endpoint = kVideoEndpoint;
      s.r.pipeType = UsbdPipeTypeIsochronous;
      s.r.maxPacketSize = kSize;
      s.r.buffer = s.buffer.data();
      s.r.length = uint32_t(s.buffer.size());
      for (uint32_t i = 0; i < kPackets; ++i) s.packets[i].Offset = i * kSize;
      s.r.packets = s.packets;
      s.r.numberOfPackets = kPackets;
      s.r.done = CountDone;
      s.r.context = &s.done;
      s.done = 0;
      bus.Submit(&s.r);
    };
    auto slots = std::make_unique<Slot[]>(2);
    submit(slots[0]);
    submit(slots[1]);
    std::vector<std::vector<uint8_t>> out;
    int next = 0;  // transfers end in the order they were submitted
    for (uint32_t f = 0; f < frames; ++f) {
      bus.RunFrames(1);
      Slot& s = slots[next];
      if (!s.done.load()) continue;
      for (uint32_t i = 0; i < kPackets; ++i)
        if (s.packets[i].Status == USBD_STATUS_SUCCESS && s.packets[i].Length > 0)
          out.emplace_back(s.buffer.begin() + i * kSize, s.buffer.begin() + (i + 1) * kSize);
      submit(s);
      next ^= 1;
    }
    bus.AbortEndpoint(kVideoEndpoint);
    return out;
  }

  SimCamera cam;
  usb::VirtualBus bus{&cam};
};

TEST_F(BusTest, FramesArriveWholeThroughIsochronousTransfers) {
  StartStream(320);
  const auto packets = Stream(400);
  // Assemble by the packet rule and decode every whole frame but the last.
  std::vector<std::vector<uint8_t>> frames;
  uint8_t expected = 0;
  for (const auto& p : packets) {
    if (p[0] == 255) continue;
    if (p[0] == 0) {
      frames.emplace_back();
      expected = 1;
    } else {
      ASSERT_FALSE(frames.empty());
      ASSERT_EQ(p[0], expected);
      expected = expected >= 254 ? 1 : uint8_t(expected + 1);
    }
    frames.back().insert(frames.back().end(), p.begin(), p.end());
  }
  ASSERT_GE(frames.size(), 10u);
  for (size_t i = 0; i + 1 < frames.size(); ++i)
    EXPECT_FALSE(qxsimtest::DecodeFrame(frames[i], kVideoPacketSizes[7], 320, 240).empty()) << i;
}

TEST_F(BusTest, DelayedAndUnansweredControlRequests) {
  std::string error;
  const auto plan = ParseFaults("ctl-delay=50:2:7,ctl-never=2:6", &error);
  ASSERT_TRUE(plan) << error;
  cam.ApplyFaults(*plan);
  BusRequest late;
  late.op = BusOp::kControl;
  late.setup = {0x40, 2, 0x1234, 7, 0};
  const int frames = Run(late, 200);
  EXPECT_GE(frames, 50);
  EXPECT_LE(frames, 52);
  EXPECT_EQ(late.status, USBD_STATUS_SUCCESS);

  BusRequest never;
  never.op = BusOp::kControl;
  never.setup = {0x40, 2, 1, 6, 0};
  std::atomic<int> done{0};
  never.done = CountDone;
  never.context = &done;
  bus.Submit(&never);
  bus.RunFrames(1000);
  EXPECT_EQ(done.load(), 0) << "the host has to give up on it";
  bus.Cancel(&never);
  EXPECT_EQ(done.load(), 1);
  EXPECT_EQ(never.status, USBD_STATUS_CANCELED);
  EXPECT_EQ(Vendor(2, 5, 7), USBD_STATUS_SUCCESS) << "the next request goes through";
}

TEST_F(BusTest, PortResetBringsTheStreamBack) {
  StartStream(160);
  EXPECT_FALSE(Stream(100).empty());
  cam.DisablePort();
  EXPECT_EQ(bus.PortStatus() & USBD_PORT_ENABLED, 0u);
  BusRequest reset;
  reset.op = BusOp::kResetPort;
  ASSERT_GE(Run(reset), 0);
  EXPECT_NE(bus.PortStatus() & USBD_PORT_ENABLED, 0u);
  EXPECT_EQ(cam.AlternateSetting(), 7) << "the bus restores configuration and setting";
  const auto packets = Stream(200);
  EXPECT_TRUE(std::any_of(packets.begin(), packets.end(), [](const auto& p) { return p[0] == 0; }));
}

// On the bus's own thread the camera keeps time by the bus: with the clock ten times faster, bus
// frames come faster than real time, and camera frames follow the bus frames, not the wall clock.
TEST(BusClock, CameraFollowsTheScaledClock) {
  kernel::Options options;
  options.clockScale = 10;
  options.registryDir = ::testing::TempDir() + "/sim-registry";
  options.systemRootDir = ::testing::TempDir() + "/sim-root";
  kernel::Runtime runtime(options);
  SimCamera cam;
  usb::VirtualBus bus(&cam);
  bus.Start();
  auto send = [&](BusRequest& r) {
    std::atomic<int> done{0};
    r.done = CountDone;
    r.context = &done;
    bus.Submit(&r);
    while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return r.status;
  };
  BusRequest config;
  config.op = BusOp::kSetConfiguration;
  config.configurationValue = 1;
  ASSERT_EQ(send(config), USBD_STATUS_SUCCESS);
  BusRequest alt;
  alt.op = BusOp::kSetInterface;
  alt.alternateSetting = 7;
  ASSERT_EQ(send(alt), USBD_STATUS_SUCCESS);
  for (auto [index, value] : {std::pair<uint16_t, uint16_t>{7, 0x200A}, {5, 7}, {1, 0xC002}}) {
    BusRequest w;
    w.op = BusOp::kControl;
    w.setup = {0x40, 2, value, index, 0};
    ASSERT_EQ(send(w), USBD_STATUS_SUCCESS);
  }
  // Both counts from the camera, taken together; the best of three windows, so that a machine
  // loaded for a moment does not decide it.
  uint32_t frames = 0;
  uint64_t sent = 0;
  for (int window = 0; window < 3 && frames <= 330; ++window) {
    const CameraCounters before = cam.Counters();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const CameraCounters after = cam.Counters();
    frames = after.busFrame - before.busFrame;
    sent = after.framesStarted - before.framesStarted;
  }
  bus.Stop();
  EXPECT_GT(frames, 330u) << "bus frames in 300 ms of real time: faster than real time";
  // One camera frame per 33 or 34 bus frames.
  EXPECT_LE(sent, frames / 33 + 1) << frames;
  EXPECT_GE(sent, frames / 34) << frames;
}

}  // namespace
}  // namespace qx::sim
