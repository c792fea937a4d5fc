// Soak: the simulated camera streams through the framework for minutes of camera time under the
// sped-up clock while faults are thrown at it from both sides: lost, damaged and failed packets,
// whole failed slots, the video engine stalling, the port going disabled, power changes while
// running, paused or stopped, stops and runs, closes and reopens of the pin, and at last an
// unplug and a surprise removal. At the end every read completed exactly once, nothing
// is left with the bus, and the pool is empty (the fixture's teardown checks it).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <random>

#include "sim/camera.h"
#include "tests/framework/fixture.h"

namespace qx::framework::test {
namespace {

constexpr uint32_t kCameraSeconds = 180;
constexpr int kBuffers = 6;
constexpr ULONG kImage = 48 * 1024;

class SoakTest : public FrameworkTest {
  double Scale() const override { return 40.0; }
};

struct Reads {
  std::mutex mutex;
  stream::Pin* pin = nullptr;
  std::vector<std::vector<uint8_t>>* buffers = nullptr;
  std::map<uint64_t, int> queued, completed;
  std::vector<uint32_t> frameTimes;  // bus time of every frame delivered
  std::map<NTSTATUS, int> statuses;
  usb::VirtualBus* bus = nullptr;
  uint64_t next = 0;
  bool retire = false;
  // While the test stops or closes the pin itself, completed buffers are parked (a stopped pin
  // would answer a new read at once) and queued again when it runs.
  bool held = false;
  std::vector<int> parked;

  // Queues the buffer again under a new tag (called from the completion, up to DISPATCH_LEVEL).
  void Queue(int buffer) {
    uint64_t tag;
    {
      std::lock_guard<std::mutex> lock(mutex);
      tag = (next++ << 8) | uint64_t(buffer);
      ++queued[tag];
    }
    pin->QueueRead((*buffers)[buffer].data(), kImage, tag);
  }
  void Completed(const stream::ReadCompletion& c) {
    bool again;
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++completed[c.tag];
      ++statuses[c.status];
      if (c.status == STATUS_SUCCESS && c.dataUsed > 0) frameTimes.push_back(bus->FrameNumber());
      if (held) {
        parked.push_back(int(c.tag & 0xFF));
        return;
      }
      // Otherwise reads end cancelled only once the camera is gone; then no read is queued
      // again.
      if (c.status == STATUS_CANCELLED) retire = true;
      again = !retire;
    }
    if (again) Queue(int(c.tag & 0xFF));
  }
  void Hold() {
    std::lock_guard<std::mutex> lock(mutex);
    held = true;
  }
  // Queues the parked buffers on `p` (paused) and lets completions queue again.
  void Resume(stream::Pin* p) {
    std::vector<int> again;
    {
      std::lock_guard<std::mutex> lock(mutex);
      pin = p;
      held = false;
      again.swap(parked);
    }
    for (int b : again) Queue(b);
  }
};

TEST_F(SoakTest, StreamsThroughFaultsAndEndsClean) {
  sim::SimCamera& camera = Make<sim::SimCamera>();
  TestLayer& t = Layer();
  t.simCamera = true;
  t.alternateSetting = 7;
  t.rawFrameSize = 64 * 1024;
  stream::Device::Options options;
  options.streamRequestLevel = stream::Device::Options::Level::kRandom;
  options.levelSeed = 7;
  ASSERT_EQ(stream::Device::Create(&driver_, busDevice_->DeviceObject(), options, &device_),
            STATUS_SUCCESS);
  stream::Pin* pin = nullptr;
  ASSERT_EQ(Open(0, &pin, kImage), STATUS_SUCCESS);
  ASSERT_EQ(pin->SetMasterClock(true), STATUS_SUCCESS);

  std::vector<std::vector<uint8_t>> buffers(kBuffers, std::vector<uint8_t>(kImage));
  Reads reads;
  reads.pin = pin;
  reads.buffers = &buffers;
  reads.bus = bus_.get();
  pin->SetReadCallback([&](const stream::ReadCompletion& c) { reads.Completed(c); });
  ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  for (int b = 0; b < kBuffers; ++b) reads.Queue(b);
  ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);

  // The camera's faults, at random bus times from now on; the unplug comes near the end.
  std::mt19937 rng(20261218);
  const uint32_t start = bus_->FrameNumber() + 2000;
  const uint32_t end = start + kCameraSeconds * 1000;
  const uint32_t unplug = end - 15000 + rng() % 5000;
  sim::FaultPlan plan;
  plan.seed = 3;
  plan.packets.drop = 0.002;
  plan.packets.crc = 0.002;
  plan.packets.corrupt = 0.01;
  plan.packets.failTransfer = 0.0002;
  struct Injected {
    sim::EventKind kind;
    const char* name;
    int count;
  };
  const Injected kinds[] = {{sim::EventKind::kStallVideo, "video stall", 5},
                            {sim::EventKind::kDisablePort, "port disabled", 3},
                            {sim::EventKind::kFailPackets, "whole slot failed", 4},
                            {sim::EventKind::kFailTransfer, "transfer failed", 4}};
  std::vector<uint32_t> recoverable;  // times after which frames must come back
  std::vector<sim::EventKind> order;
  for (const Injected& k : kinds) order.insert(order.end(), size_t(k.count), k.kind);
  std::shuffle(order.begin(), order.end(), rng);
  // Spread out, so that one recovery (up to a read time-out and a reset) ends before the next.
  const uint32_t span = (unplug - 20000 - start) / uint32_t(order.size() + 1);
  for (size_t i = 0; i < order.size(); ++i) {
    sim::TimedEvent e;
    e.atMs = start + uint32_t(i + 1) * span + rng() % (span / 4);
    e.kind = order[i];
    e.count = 32;
    recoverable.push_back(e.atMs);
    plan.events.push_back(e);
  }
  sim::TimedEvent gone;
  gone.atMs = unplug;
  gone.kind = sim::EventKind::kUnplug;
  plan.events.push_back(gone);
  std::sort(plan.events.begin(), plan.events.end(),
            [](const sim::TimedEvent& a, const sim::TimedEvent& b) { return a.atMs < b.atMs; });
  camera.ApplyFaults(plan);

  // The client's faults at random moments: power changes while running or paused, stops (with
  // a power change while stopped, now and then) and runs, closes and reopens.
  int powerCycles = 0, pauses = 0, stops = 0, reopens = 0;
  auto powerCycle = [&] {
    ASSERT_EQ(device_->SetPowerState(PowerDeviceD3), STATUS_SUCCESS);
    kernel::Clock::SleepFor(LONGLONG(rng() % 2000) * kSecond / 1000);
    ASSERT_EQ(device_->SetPowerState(PowerDeviceD0), STATUS_SUCCESS);
    ++powerCycles;
  };
  while (bus_->FrameNumber() < unplug - 20000) {
    kernel::Clock::SleepFor(LONGLONG(5 + rng() % 20) * kSecond);
    if (bus_->FrameNumber() >= unplug - 20000) break;
    switch (rng() % 4) {
      case 0:
        powerCycle();
        break;
      case 1:  // paused from run the transfers go on; a power change in between
        ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
        powerCycle();
        ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        ++pauses;
        break;
      case 2:
        reads.Hold();
        ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
        if (rng() % 2 == 0) powerCycle();  // nothing may start while stopped
        ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
        reads.Resume(pin);
        ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        ++stops;
        break;
      default:
        reads.Hold();
        ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
        ASSERT_EQ(pin->Close(), STATUS_SUCCESS);
        ASSERT_EQ(Open(0, &pin, kImage), STATUS_SUCCESS);
        ASSERT_EQ(pin->SetMasterClock(true), STATUS_SUCCESS);
        pin->SetReadCallback([&](const stream::ReadCompletion& c) { reads.Completed(c); });
        ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
        reads.Resume(pin);
        ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        ++reopens;
        break;
    }
    recoverable.push_back(bus_->FrameNumber());
  }
  // The unplug: a reset finds the camera gone and the reads end cancelled.
  ASSERT_TRUE(Eventually(
      [&] {
        std::lock_guard<std::mutex> lock(reads.mutex);
        return reads.retire;
      },
      60.0));
  ASSERT_EQ(device_->SurpriseRemoval(), STATUS_SUCCESS);
  ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  ASSERT_EQ(pin->Close(), STATUS_SUCCESS);
  rt_->Quiesce();

  std::lock_guard<std::mutex> lock(reads.mutex);
  // Every read queued completed exactly once.
  EXPECT_EQ(reads.queued.size(), reads.completed.size());
  for (const auto& [tag, n] : reads.queued) EXPECT_EQ(reads.completed[tag], n) << tag;
  EXPECT_EQ(busDevice_->PendingRequests(), 0u);
  // After every fault before the unplug, frames came back within a read time-out and a reset.
  int recovered = 0;
  for (uint32_t at : recoverable) {
    const bool back = std::any_of(reads.frameTimes.begin(), reads.frameTimes.end(),
                                  [&](uint32_t f) { return f > at && f <= at + 16000; });
    EXPECT_TRUE(back) << "no frame within 16 s after the fault at " << at - start << " ms";
    recovered += back ? 1 : 0;
  }
  const sim::CameraCounters counters = camera.Counters();
  std::printf("soak: %u s of camera time, %zu frames delivered (camera began %llu)\n",
              kCameraSeconds, reads.frameTimes.size(),
              static_cast<unsigned long long>(counters.framesStarted));
  std::printf("soak: faults: packets changed %llu; ",
              static_cast<unsigned long long>(counters.faultedPackets));
  for (const Injected& k : kinds) std::printf("%s x%d; ", k.name, k.count);
  std::printf(
      "power D3/D0 x%d; pauses x%d; stops x%d; reopens x%d; unplug at %u ms; surprise "
      "removal\n",
      powerCycles, pauses, stops, reopens, unplug - start);
  std::printf(
      "soak: recoveries: %d of %zu faults followed by frames; resets (capture stopped "
      "and started) %d; reads: ",
      recovered, recoverable.size(), t.stopCapture.load());
  for (const auto& [status, n] : reads.statuses) std::printf("0x%08X x%d ", ULONG(status), n);
  std::printf("\n");
  EXPECT_GT(reads.frameTimes.size(), size_t(kCameraSeconds * 5));
  // The client's side was exercised in every way.
  EXPECT_GT(pauses, 0);
  EXPECT_GT(stops, 0);
  EXPECT_GT(reopens, 0);
}

}  // namespace
}  // namespace qx::framework::test
