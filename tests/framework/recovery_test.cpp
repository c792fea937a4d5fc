// Recovery: failed slots and resets, a stop while a resubmission is armed, the read time-out,
// resets that never overlap, a camera that is gone, power changes, surprise removal and
// uninitialisation with a stream open.
#include <gtest/gtest.h>

#include <thread>

#include "tests/framework/fixture.h"

namespace qx::framework::test {
namespace {

constexpr LONGLONG kWait = 30 * kSecond;

class RecoveryTest : public FrameworkTest {};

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

class TimeoutTest : public FrameworkTest {
  double Scale() const override { return 200.0; }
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

}  // namespace
}  // namespace qx::framework::test
