// Recovery: failed slots and resets, a stop while a resubmission is armed, the read time-out,
// resets that never overlap, a camera that is gone, power changes, surprise removal,
// uninitialisation with a stream open, and the simulated camera's video engine stalling.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "sim/camera.h"
#include "tests/framework/fixture.h"

namespace qx::framework::test {
namespace {

constexpr LONGLONG kWait = 30 * kSecond;

// In virtual time: resets, watchdogs and the limits they wait out follow the driver's pace, not
// a loaded machine's.
class RecoveryTest : public FrameworkTest {
  double Scale() const override { return 0.0; }
  bool VirtualTime() const override { return true; }
};

std::vector<IsoPacket> FailedTransfer(int failed) {
  std::vector<IsoPacket> t(32, IdlePacket());
  for (int i = 0; i < failed; ++i) t[i].result = usb::WireResult::kCrc;
  return t;
}

TEST_F(RecoveryTest, FailedSlotsAreResetAndStreamingGoesOn) {
  ScriptedDevice* device = nullptr;
  stream::Pin* pin = Ready(&device, 2);
  ASSERT_NE(pin, nullptr);
  // 31 of 32 packets failed: the slot is still walked (its last packet starts frame 1).
  std::vector<IsoPacket> script = FailedTransfer(31);
  script[31] = SofPacket(0x1);
  Append(&script, Transfer({}));
  // Every packet failed: not walked; the watchdog resets the stream.
  Append(&script, FailedTransfer(32));
  device->Play(script);
  const int starts = Layer().startCapture;
  ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_TRUE(Eventually([&] { return Layer().startCapture > starts && device->Left() == 0; }));
  EXPECT_GE(Layer().stopCapture, 1);  // capture stopped and started again by the reset
  // After the reset the slots run again and the frame in progress was kept.
  std::vector<IsoPacket> after;
  Append(&after, Transfer({{0, MorePacket(0x1)}, {1, SofPacket(0x2)}, {2, SofPacket(0x3)}}));
  device->Play(after);
  for (int i = 0; i < 2; ++i) {
    stream::ReadCompletion r;
    ASSERT_TRUE(pin->WaitRead(&r, kWait));
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(static_cast<uint8_t*>(r.data)[2], i + 1);
  }
  const std::vector<FinishedFrame> frames = Frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].packets, 2u);  // its start before the reset, one packet after
}

// A slow clock, so that the stop reaches the bus while the other slot is still out.
class SlowClockTest : public FrameworkTest {
  double Scale() const override { return 2.0; }
};

TEST_F(SlowClockTest, StopWaitsForASlotBeingWalkedAndResubmitted) {
  // The walk of the first slot is held at its last packet; meanwhile the stop aborts the pipe
  // and the other slot comes back. The walked slot is still the stream's: it is resubmitted once
  // more after its walk, and the stop waits until that request is back too.
  ScriptedDevice* device = nullptr;
  Layer().slowPacket = kSecond / 2;  // two watchdog periods
  stream::Pin* pin = Ready(&device, 1);
  ASSERT_NE(pin, nullptr);
  std::vector<IsoPacket> t0(32, IdlePacket());
  t0[31].bytes.assign(8, 0x77);
  device->Play(t0);
  ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_TRUE(Eventually([&] { return Layer().inSlowPacket.load(); }));
  ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_FALSE(Layer().inSlowPacket);
  EXPECT_EQ(busDevice_->PendingRequests(), 0u);
  uint64_t atStop;
  {
    std::lock_guard<std::mutex> lock(device->mutex);
    atStop = device->isoCalls;
  }
  EXPECT_GE(atStop, 64u);  // slot 0 was sent a second time
  kernel::Clock::SleepFor(kSecond / 10);
  std::lock_guard<std::mutex> lock(device->mutex);
  EXPECT_EQ(device->isoCalls, atStop);  // nothing is sent after the stop
}

// In virtual time: the 9-s read time-outs and the 3-s resets cost no real time, and a loaded
// machine cannot stretch them.
class TimeoutTest : public FrameworkTest {
  double Scale() const override { return 0.0; }
  bool VirtualTime() const override { return true; }
};

TEST_F(TimeoutTest, ReadTimeOutResetsTheStreamOneResetAtATime) {
  ScriptedDevice* device = nullptr;
  Layer().stopDelay = 3 * kSecond;  // a reset takes 3 s
  stream::Pin* pin = Ready(&device, 3);
  ASSERT_NE(pin, nullptr);
  ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  const LONGLONG start = kernel::Clock::InterruptTime();
  // Nothing arrives: every 9 s the three reads time out, and one reset runs each time.
  ASSERT_TRUE(Eventually([&] { return Layer().stopCapture >= 2; }, 20.0));
  const LONGLONG elapsed = kernel::Clock::InterruptTime() - start;
  // (The stream class counts time-outs on a 1-s tick: each one comes 8 to 9 s after the last.)
  EXPECT_GE(elapsed, 16 * kSecond);
  EXPECT_LT(elapsed, 27 * kSecond);
  EXPECT_EQ(pin->PendingReads(), 3u);  // no read failed for taking long
  // Paused, time-outs reset nothing.
  ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  ASSERT_TRUE(Eventually([&] { return Layer().startCapture >= 3; }, 20.0));  // the last reset
  const int resets = Layer().stopCapture;
  kernel::Clock::SleepFor(20 * kSecond);
  EXPECT_EQ(Layer().stopCapture, resets);
  // The reads are still good for frames.
  ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  device->Play(Transfer({{0, SofPacket(1)}, {1, SofPacket(2)}}));
  stream::ReadCompletion r;
  ASSERT_TRUE(pin->WaitRead(&r, kWait));
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.tag, 1u);
}

TEST_F(RecoveryTest, CameraGoneDuringAReset) {
  ScriptedDevice* device = nullptr;
  stream::Pin* pin = Ready(&device, 2);
  ASSERT_NE(pin, nullptr);
  {
    std::lock_guard<std::mutex> lock(device->mutex);
    device->port.connected = false;
  }
  device->Play(FailedTransfer(32));
  ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  for (int i = 0; i < 2; ++i) {
    stream::ReadCompletion r;
    ASSERT_TRUE(pin->WaitRead(&r, kWait));
    EXPECT_EQ(r.status, STATUS_CANCELLED);
  }
  EXPECT_EQ(Layer().stopCapture, 0);  // the reset found the camera gone and did nothing
  EXPECT_EQ(pin->QueueRead(Buffer(kImageBytes), kImageBytes, 9), STATUS_SUCCESS);
  stream::ReadCompletion r;
  ASSERT_TRUE(pin->WaitRead(&r, 0));
  EXPECT_EQ(r.status, STATUS_CANCELLED);
}

TEST_F(RecoveryTest, PowerDownAndUpKeepsTheReads) {
  ScriptedDevice* device = nullptr;
  stream::Pin* pin = Ready(&device, 2);
  ASSERT_NE(pin, nullptr);
  device->Play(Transfer({{0, SofPacket(1)}, {1, MorePacket(1)}}));
  ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_TRUE(Eventually([&] { return Layer().beginFrame == 1 && device->Left() == 0; }));
  // D2: only the state changes.
  ASSERT_EQ(device_->SetPowerState(PowerDeviceD2), STATUS_SUCCESS);
  EXPECT_EQ(Layer().saveState, 0);
  ASSERT_EQ(device_->SetPowerState(PowerDeviceD0), STATUS_SUCCESS);
  EXPECT_EQ(Layer().restoreState, 0);
  // D0 -> D3 -> D0: the pipe stops and starts again, the reads stay.
  const int stops = Layer().stopCapture;
  ASSERT_EQ(device_->SetPowerState(PowerDeviceD3), STATUS_SUCCESS);
  EXPECT_EQ(Layer().saveState, 1);
  EXPECT_GT(Layer().stopCapture, stops);
  EXPECT_EQ(pin->PendingReads(), 2u);
  EXPECT_EQ(device_->SetPowerState(static_cast<DEVICE_POWER_STATE>(7)), STATUS_INVALID_PARAMETER);
  ASSERT_EQ(device_->SetPowerState(PowerDeviceD0), STATUS_SUCCESS);
  EXPECT_EQ(Layer().restoreState, 1);
  device->Play(
      Transfer({{0, SofPacket(2)}, {1, MorePacket(2)}, {2, SofPacket(3)}, {3, SofPacket(4)}}));
  for (uint64_t tag = 1; tag <= 2; ++tag) {
    stream::ReadCompletion r;
    ASSERT_TRUE(pin->WaitRead(&r, kWait));
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.tag, tag);  // the read in progress went back to the head of the queue
  }
}

TEST_F(RecoveryTest, IsoStateServiceStopsAndRestartsThePipe) {
  ScriptedDevice* device = nullptr;
  stream::Pin* pin = Ready(&device, 1);
  ASSERT_NE(pin, nullptr);
  ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_EQ(CamSvcSetIsoState(DeviceData(), 1), STATUS_SUCCESS);
  EXPECT_EQ(CamSvcSetIsoState(DeviceData(), 1), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(pin->PendingReads(), 1u);
  EXPECT_EQ(busDevice_->PendingRequests(), 0u);
  // From dispatch level the work is queued.
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  const NTSTATUS queued = CamSvcSetIsoState(DeviceData(), 0);
  KeLowerIrql(old);
  EXPECT_EQ(queued, STATUS_PENDING);
  ASSERT_TRUE(Eventually([&] { return busDevice_->PendingRequests() > 0; }));
  device->Play(Transfer({{0, SofPacket(1)}, {1, SofPacket(2)}}));
  stream::ReadCompletion r;
  ASSERT_TRUE(pin->WaitRead(&r, kWait));
  EXPECT_EQ(r.status, STATUS_SUCCESS);
}

TEST_F(RecoveryTest, SurpriseRemovalCancelsEverything) {
  ScriptedDevice* device = nullptr;
  stream::Pin* pin = Ready(&device, 3);
  ASSERT_NE(pin, nullptr);
  device->Play(Transfer({{0, SofPacket(1)}}));
  ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_TRUE(Eventually([&] { return Layer().beginFrame == 1; }));
  ASSERT_EQ(device_->SurpriseRemoval(), STATUS_SUCCESS);
  for (int i = 0; i < 3; ++i) {
    stream::ReadCompletion r;
    ASSERT_TRUE(pin->WaitRead(&r, kWait));
    EXPECT_EQ(r.status, STATUS_CANCELLED);
    EXPECT_EQ(r.dataUsed, 0u);
  }
  EXPECT_EQ(busDevice_->PendingRequests(), 0u);
  EXPECT_EQ(pin->QueueRead(Buffer(kImageBytes), kImageBytes, 9), STATUS_SUCCESS);
  stream::ReadCompletion r;
  ASSERT_TRUE(pin->WaitRead(&r, 0));
  EXPECT_EQ(r.status, STATUS_CANCELLED);
  EXPECT_EQ(CamSvcSetIsoState(DeviceData(), 1), STATUS_FILE_CLOSED);
  UCHAR buffer[64];
  EXPECT_EQ(CamSvcBulkTransfer(DeviceData(), 1, buffer, sizeof(buffer), nullptr, nullptr),
            STATUS_FILE_CLOSED);
}

TEST_F(RecoveryTest, UninitialiseWithAStreamOpenTearsDownAtTheLastClose) {
  ScriptedDevice* device = nullptr;
  stream::Pin* pin = Ready(&device, 1);
  ASSERT_NE(pin, nullptr);
  ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_EQ(device_->Uninitialize(), STATUS_SUCCESS);
  EXPECT_EQ(Layer().uninitialize, 0);
  EXPECT_EQ(busDevice_->PendingRequests(), 0u);  // the stream was stopped
  EXPECT_EQ(pin->Close(), STATUS_SUCCESS);
  EXPECT_EQ(Layer().uninitialize, 1);
  stream::ReadCompletion r;
  ASSERT_TRUE(pin->WaitRead(&r, 0));
  EXPECT_EQ(r.status, STATUS_CANCELLED);
}

// The simulated camera sends its packets whether or not a request waits for them; a clock not
// much faster than real time keeps a loaded machine from missing many.
class CameraRecoveryTest : public FrameworkTest {
  double Scale() const override { return 5.0; }
};

// The camera's video engine stops filling packets (they still come back OK, empty) until capture
// is switched off and on. Nothing in the packets says so: the reads time out, one reset stops and
// starts capture (the test layer clears and sets the capture bit), and frames come back within
// about a read time-out and that reset. Every read completes exactly once, to the close.
TEST_F(CameraRecoveryTest, VideoStallEndsWithOneResetAfterTheReadTimeOut) {
  constexpr int kBuffers = 6;
  constexpr ULONG kImage = 48 * 1024;
  sim::SimCamera& camera = Make<sim::SimCamera>();
  TestLayer& t = Layer();
  t.simCamera = true;
  t.alternateSetting = 7;
  t.rawFrameSize = 64 * 1024;
  ASSERT_EQ(CreateDevice(), STATUS_SUCCESS);
  stream::Pin* pin = nullptr;
  ASSERT_EQ(Open(0, &pin, kImage), STATUS_SUCCESS);

  struct Reads {
    std::mutex mutex;
    std::map<uint64_t, int> queued, completed;
    std::vector<LONGLONG> frames;  // driver time of every read that came back with data
    uint64_t next = 0;
    bool retire = false;
  } reads;
  std::vector<std::vector<uint8_t>> buffers(kBuffers, std::vector<uint8_t>(kImage));
  auto queue = [&](int buffer) {
    uint64_t tag;
    {
      std::lock_guard<std::mutex> lock(reads.mutex);
      if (reads.retire) return;
      tag = (reads.next++ << 8) | uint64_t(buffer);
      ++reads.queued[tag];
    }
    pin->QueueRead(buffers[buffer].data(), kImage, tag);
  };
  pin->SetReadCallback([&](const stream::ReadCompletion& c) {
    {
      std::lock_guard<std::mutex> lock(reads.mutex);
      ++reads.completed[c.tag];
      if (c.status == STATUS_SUCCESS && c.dataUsed > 0)
        reads.frames.push_back(kernel::Clock::InterruptTime());
    }
    queue(int(c.tag & 0xFF));
  });
  auto framesSince = [&](LONGLONG at) {
    std::lock_guard<std::mutex> lock(reads.mutex);
    size_t n = 0;
    for (LONGLONG f : reads.frames) n += f > at ? 1 : 0;
    return n;
  };
  ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  for (int b = 0; b < kBuffers; ++b) queue(b);
  ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_TRUE(Eventually([&] { return framesSince(0) >= 5; }, 30.0));

  const int resetsBefore = t.stopCapture;
  camera.StallVideoEndpoint();
  const LONGLONG stalled = kernel::Clock::InterruptTime();
  EXPECT_TRUE(camera.VideoStalled());
  // A frame in progress may still end (within a few frame periods); after that none comes until
  // the stall is over.
  const LONGLONG settled = stalled + kSecond / 2;
  ASSERT_TRUE(Eventually([&] { return framesSince(settled) >= 1; }, 60.0))
      << "the stream did not come back";
  EXPECT_FALSE(camera.VideoStalled());
  LONGLONG back;
  {
    std::lock_guard<std::mutex> lock(reads.mutex);
    back = *std::find_if(reads.frames.begin(), reads.frames.end(),
                         [&](LONGLONG f) { return f > settled; });
  }
  const LONGLONG took = back - stalled;
  // Not before the reads timed out (a read is 9 s old at the latest when it times out, and they
  // were all queued shortly before the stall), and within that time-out and one reset.
  EXPECT_GE(took, 6 * kSecond);
  EXPECT_LE(took, 14 * kSecond);
  EXPECT_EQ(t.stopCapture - resetsBefore, 1) << "one reset ends the stall";
  EXPECT_EQ(camera.BridgeRegister(2, 1) & 2, 2);  // capture on again
  // It keeps streaming.
  const LONGLONG later = kernel::Clock::InterruptTime();
  ASSERT_TRUE(Eventually([&] { return framesSince(later) >= 5; }, 30.0));

  {
    std::lock_guard<std::mutex> lock(reads.mutex);
    reads.retire = true;
  }
  ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  ASSERT_EQ(pin->Close(), STATUS_SUCCESS);
  std::lock_guard<std::mutex> lock(reads.mutex);
  EXPECT_EQ(reads.queued.size(), reads.completed.size());
  for (const auto& [tag, n] : reads.queued) EXPECT_EQ(reads.completed[tag], n) << tag;
  EXPECT_EQ(busDevice_->PendingRequests(), 0u);
}

}  // namespace
}  // namespace qx::framework::test
