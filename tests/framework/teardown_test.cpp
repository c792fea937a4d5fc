// The driver under power changes, failed opens and teardown, and the races between the packet
// walk, frame completions, cancels, closes, resets and format changes. Each race is set up so
// that it is known to have happened (the walk or the frame completion is held where the other
// side must wait for it, and the test checks that it was held there), not left to chance.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "driver/framework/records.h"
#include "tests/framework/fixture.h"

namespace qx::framework::test {
namespace {

constexpr LONGLONG kWait = 20 * kSecond;

class TeardownTest : public FrameworkTest {
 protected:
  PCamDeviceExtension Device() const {
    return static_cast<PCamDeviceExtension>(device_->Extension());
  }
};

// Runs `call` on a thread of its own while `held` is true, gives it up to a fifth of a second
// to return (one that must wait for what is held does not), then calls `release` and waits for
// it. Returns whether `call` returned while `held` was still true.
template <typename Call, typename Held, typename Release>
bool ReturnedWhileHeld(Call call, Held held, Release release) {
  std::atomic<bool> returned{false}, early{false};
  std::thread t([&] {
    call();
    early = held();
    returned = true;
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (!returned && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  release();
  t.join();
  return early;
}

// A continuation packet that holds the packet walk while Layer().holdSlowPacket is set (PKT_
// flags 0).
IsoPacket SlowPacket() {
  IsoPacket p;
  p.bytes.assign(8, 0);
  p.bytes[0] = 0x77;
  return p;
}

// D3 -> D0 starts the pipe again only for a stream that was streaming at D3 and was neither
// stopped nor removed meanwhile.
TEST_F(TeardownTest, PowerUpRestartsOnlyAStreamThatWasStreaming) {
  enum class InD3 { kNothing, kStop, kRemove };
  struct Case {
    const char* what;
    bool run;
    InD3 inD3;
    bool restarts;
  };
  const Case cases[] = {
      {"paused from stop, never run", false, InD3::kNothing, false},
      {"running", true, InD3::kNothing, true},
      {"stopped while in D3", true, InD3::kStop, false},
      {"surprise-removed while in D3", true, InD3::kRemove, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedDevice* device = nullptr;
    stream::Pin* pin = Ready(&device, 1);
    ASSERT_NE(pin, nullptr);
    if (c.run) {
      ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    }
    ASSERT_EQ(device_->SetPowerState(PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(busDevice_->PendingRequests(), 0u);
    if (c.inD3 == InD3::kStop) {
      ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    }
    if (c.inD3 == InD3::kRemove) {
      ASSERT_EQ(device_->SurpriseRemoval(), STATUS_SUCCESS);
    }
    device->Play(Transfer({{0, SofPacket(1)}, {1, SofPacket(2)}}));
    const int starts = Layer().startCapture;
    ASSERT_EQ(device_->SetPowerState(PowerDeviceD0), STATUS_SUCCESS);
    if (c.restarts) {
      EXPECT_EQ(Layer().startCapture, starts + 1);
      stream::ReadCompletion r;
      ASSERT_TRUE(pin->WaitRead(&r, kWait));
      EXPECT_EQ(r.status, STATUS_SUCCESS);
    } else {
      // Nothing was started: no capture start, no request with the bus.
      EXPECT_EQ(Layer().startCapture, starts);
      EXPECT_EQ(busDevice_->PendingRequests(), 0u);
      EXPECT_EQ(device->Left(), 32u);
    }
    pins_.clear();
    Detach();
  }
}

// A channel start that fails after the bandwidth was reserved undoes what it did, in reverse
// order: the alternate setting is back to 0 and the next open starts cleanly.
TEST_F(TeardownTest, FailedOpenUndoesTheReservation) {
  struct Case {
    const char* what;
    NTSTATUS startStatus;
    UCHAR alternate;  // 0: the setting has no bandwidth, so the transfers cannot be set up
    int stops;
  };
  const Case cases[] = {
      {"capture does not start", STATUS_UNSUCCESSFUL, 1, 0},
      {"the transfers cannot be set up", STATUS_SUCCESS, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedDevice& device = Make<ScriptedDevice>();
    Layer().startStatus = c.startStatus;
    Layer().alternateSetting = c.alternate;
    ASSERT_EQ(CreateDevice(), STATUS_SUCCESS);
    stream::Pin* pin = nullptr;
    EXPECT_EQ(Open(0, &pin), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Layer().reserve, 1);
    EXPECT_EQ(Layer().startCapture, 1);
    EXPECT_EQ(Layer().stopCapture, c.stops);
    EXPECT_EQ(Layer().release, 1);
    {
      std::lock_guard<std::mutex> lock(device.mutex);
      EXPECT_EQ(device.alternate, 0);
    }
    Layer().startStatus = STATUS_SUCCESS;
    Layer().alternateSetting = 1;
    ASSERT_EQ(Open(0, &pin), STATUS_SUCCESS);
    EXPECT_EQ(pin->Close(), STATUS_SUCCESS);
    EXPECT_EQ(Layer().release, 2);
    pins_.clear();
    Detach();
  }
}

// A reset that runs after the stream stopped streaming (a stop or a power-down took the device
// semaphore between its port status and its reset) has nothing to do: it must not wait for a
// watchdog that never finds such a stream idle, holding the semaphore for its whole limit.
TEST_F(TeardownTest, ResetOfAStreamThatNoLongerStreamsReturnsAtOnce) {
  struct Case {
    const char* what;
    bool powerDown;
  };
  const Case cases[] = {{"a stop came first", false}, {"a power-down came first", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedDevice* device = nullptr;
    stream::Pin* pin = Ready(&device, 1);
    ASSERT_NE(pin, nullptr);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    if (c.powerDown) {
      ASSERT_EQ(device_->SetPowerState(PowerDeviceD3), STATUS_SUCCESS);
    } else {
      ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    }
    PCamDeviceExtension d = Device();
    PCamStreamExtension s = d->Streams[0];
    ASSERT_TRUE(CamScheduleReset(d, s, nullptr));
    auto waitsForWatchdog = [&] {
      return (__atomic_load_n(&s->WaitFlags, __ATOMIC_SEQ_CST) & CAM_WAIT_RESET) != 0;
    };
    auto resetEnded = [&] { return __atomic_load_n(&d->ResetCount[0], __ATOMIC_SEQ_CST) < 0; };
    ASSERT_TRUE(Eventually([&] { return waitsForWatchdog() || resetEnded(); }));
    EXPECT_FALSE(waitsForWatchdog()) << "the reset waits for the watchdog";
    EXPECT_TRUE(resetEnded());
    EXPECT_EQ(Layer().stopCapture, c.powerDown ? 1 : 0);  // nothing restarted capture
    pins_.clear();
    Detach();
  }
}

VOID CAMAPI CountCompletion(PVOID, PVOID context, NTSTATUS status) {
  auto* last = static_cast<std::atomic<NTSTATUS>*>(context);
  last->store(status);
}

// Transfers started through the service table end at uninitialisation, with or without a
// stream open; they are not left to complete into a freed pipe table.
TEST_F(TeardownTest, UninitialiseEndsTheServiceTransfers) {
  constexpr ULONG kInterruptPipe = 2;
  for (bool streamOpen : {false, true}) {
    SCOPED_TRACE(streamOpen ? "a stream open" : "no stream open");
    ScriptedDevice& device = Make<ScriptedDevice>();
    ASSERT_EQ(CreateDevice(), STATUS_SUCCESS);
    stream::Pin* pin = nullptr;
    if (streamOpen) {
      ASSERT_EQ(Open(0, &pin), STATUS_SUCCESS);
    }
    // A read of 8192 packets of one per millisecond: it is still out at the uninitialisation.
    {
      std::lock_guard<std::mutex> lock(device.mutex);
      device.interruptFull = true;
    }
    std::vector<UCHAR> buffer(8 * 8192);
    std::atomic<NTSTATUS> last{STATUS_PENDING};
    ASSERT_EQ(CamSvcWaitDeviceEvent(DeviceData(), kInterruptPipe, buffer.data(),
                                    ULONG(buffer.size()), CountCompletion, &last, TRUE),
              STATUS_PENDING);
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard<std::mutex> lock(device.mutex);
      return device.interruptReads >= 2;  // under way
    }));
    EXPECT_EQ(last.load(), STATUS_PENDING);
    ASSERT_EQ(device_->Uninitialize(), STATUS_SUCCESS);
    EXPECT_EQ(last.load(), STATUS_CANCELLED);
    EXPECT_EQ(busDevice_->PendingRequests(), 0u);
    if (pin != nullptr) {
      EXPECT_EQ(pin->Close(), STATUS_SUCCESS);
    }
    EXPECT_EQ(Layer().uninitialize, 1);
    pins_.clear();
    Detach();
  }
}

// A cancel of the frame in progress, while the walk is filling that very frame, waits for the
// walk: the buffer it gives back is no longer written to. For the still stream that shares the
// video pipe this means taking the lock the walk of the video pipe holds.
TEST_F(TeardownTest, CancelOfTheFrameInProgressWaitsForTheWalk) {
  for (bool still : {false, true}) {
    SCOPED_TRACE(still ? "still stream sharing the video pipe" : "video stream");
    Layer().holdSlowPacket = true;
    Layer().flagsInByte1 = true;
    if (still) Layer().pipeWords = {0x0201};
    ScriptedDevice& device = Make<ScriptedDevice>();
    ASSERT_EQ(CreateDevice(), STATUS_SUCCESS);
    stream::Pin* video = nullptr;
    ASSERT_EQ(Open(0, &video), STATUS_SUCCESS);
    ASSERT_EQ(video->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    Queue(video, 1);
    if (!still) Queue(video, 2);
    stream::Pin* target = video;
    uint64_t tag = 1;
    if (still) {
      ASSERT_EQ(Open(1, &target), STATUS_SUCCESS);
      ASSERT_EQ(target->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
      tag = 7;
      Queue(target, tag);
    }
    // The frame starts (in the still stream's read when the device layer says so) and the walk
    // is held in its second packet.
    device.Play(Transfer({{0, SofPacket(1, 100, still ? PKT_NEXT_IS_STILL : 0)},
                          {1, SlowPacket()},
                          {2, MorePacket(1)}}));
    ASSERT_EQ(video->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    if (still) {
      ASSERT_EQ(target->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    }
    ASSERT_TRUE(Eventually([&] { return Layer().inSlowPacket.load(); }));
    bool cancelled = false;
    EXPECT_FALSE(ReturnedWhileHeld([&] { cancelled = target->CancelRead(tag); },
                                   [] { return Layer().inSlowPacket.load(); },
                                   [] { Layer().holdSlowPacket = false; }))
        << "the cancel returned while the walk fills the read";
    EXPECT_TRUE(cancelled);
    stream::ReadCompletion r;
    ASSERT_TRUE(target->WaitRead(&r, kWait));
    EXPECT_EQ(r.tag, tag);
    EXPECT_EQ(r.status, STATUS_CANCELLED);
    EXPECT_EQ(r.dataUsed, 0u);
    // The next frame goes to the video read, whole from its start.
    device.Play(Transfer({{0, SofPacket(2)}, {1, MorePacket(2)}, {2, SofPacket(3)}}));
    ASSERT_TRUE(video->WaitRead(&r, kWait));
    EXPECT_EQ(r.tag, still ? 1u : 2u);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.dataUsed, 200u);
    EXPECT_EQ(static_cast<uint8_t*>(r.data)[2], 2);
    pins_.clear();
    Detach();
  }
}

std::atomic<bool> g_finishing{false}, g_holdFinish{false};
std::atomic<int> g_peakInFlight{0};

// Holds every DevFinishFrame for a fifth of a second and notes how many frames of stream 0
// were in completion meanwhile.
void SlowFinish(PVOID deviceData) {
  g_finishing = true;
  PCamStreamExtension s = CamDeviceOf(deviceData)->Streams[0];
  kernel::Clock::SleepFor(kSecond / 5);
  if (s != nullptr) {
    const int n = __atomic_load_n(&s->FramesInFlight, __ATOMIC_SEQ_CST);
    for (int seen = g_peakInFlight; n > seen && !g_peakInFlight.compare_exchange_weak(seen, n);) {
    }
  }
  g_finishing = false;
}

// Frames finished together wait their turn: DevFinishFrame is never entered twice for a stream,
// and the reads complete in the order of their frames.
TEST_F(TeardownTest, FrameCompletionsOfAStreamNeverOverlap) {
  g_peakInFlight = 0;
  Layer().onFinish = SlowFinish;
  ScriptedDevice* device = nullptr;
  stream::Pin* pin = Ready(&device, 4);
  ASSERT_NE(pin, nullptr);
  device->Play(Transfer({{0, SofPacket(1)},
                         {1, SofPacket(2)},
                         {2, SofPacket(3)},
                         {3, SofPacket(4)},
                         {4, SofPacket(5)}}));
  ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  for (uint64_t tag = 1; tag <= 4; ++tag) {
    stream::ReadCompletion r;
    ASSERT_TRUE(pin->WaitRead(&r, kWait));
    EXPECT_EQ(r.tag, tag);
    EXPECT_EQ(static_cast<uint8_t*>(r.data)[2], tag);
  }
  EXPECT_GE(g_peakInFlight, 2) << "the frames were not in completion together";
  EXPECT_EQ(Layer().finishMostInside, 1);
}

void HeldFinish(PVOID) {
  g_finishing = true;
  while (g_holdFinish) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  g_finishing = false;
}

// A close (or a surprise removal and then the close) while a frame is being finished waits for
// that frame: its read completes before the close does, and nothing is left for later.
TEST_F(TeardownTest, CloseOrRemovalWhileAFrameIsBeingFinished) {
  for (bool remove : {false, true}) {
    SCOPED_TRACE(remove ? "surprise removal, then close" : "close");
    g_finishing = false;
    g_holdFinish = true;
    Layer().onFinish = HeldFinish;
    ScriptedDevice* device = nullptr;
    stream::Pin* pin = Ready(&device, 2);
    ASSERT_NE(pin, nullptr);
    device->Play(Transfer({{0, SofPacket(1)}, {1, MorePacket(1)}, {2, SofPacket(2)}}));
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_TRUE(Eventually([&] { return g_finishing.load(); }));
    NTSTATUS removal = STATUS_SUCCESS, close = STATUS_PENDING;
    EXPECT_FALSE(ReturnedWhileHeld(
        [&] {
          if (remove) removal = device_->SurpriseRemoval();
          close = pin->Close();
        },
        [] { return g_finishing.load(); }, [] { g_holdFinish = false; }))
        << "the close returned while the frame was being finished";
    EXPECT_EQ(removal, STATUS_SUCCESS);
    EXPECT_EQ(close, STATUS_SUCCESS);
    // The frame being finished completes; the read waiting behind it is cancelled.
    NTSTATUS statuses[3] = {STATUS_PENDING, STATUS_PENDING, STATUS_PENDING};
    stream::ReadCompletion r;
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(pin->WaitRead(&r, 0));
      ASSERT_LE(r.tag, 2u);
      statuses[r.tag] = r.status;
    }
    EXPECT_EQ(statuses[1], STATUS_SUCCESS);
    EXPECT_EQ(statuses[2], STATUS_CANCELLED);
    EXPECT_FALSE(pin->WaitRead(&r, 0));
    pins_.clear();
    Detach();
  }
}

// The format-change service swaps the stream's format while the data handler, the reads and
// the stream properties read it: every reader sees one whole format, old or new.
TEST_F(TeardownTest, FormatChangeWhileReadersUseTheFormat) {
  ScriptedDevice* device = nullptr;
  stream::Pin* pin = Ready(&device, 0);
  ASSERT_NE(pin, nullptr);
  const std::vector<uint8_t> formats[2] = {TestFormat(kImageBytes), TestFormat(2 * kImageBytes)};
  std::atomic<int> changes{0};
  std::atomic<bool> done{false};
  std::atomic<int> overlapped{0};
  std::thread changer([&] {
    // Until the readers have met enough changes (or a bound, on a machine that never lets them).
    for (int i = 0; overlapped < 200 && i < 1000000; ++i) {
      HW_STREAM_REQUEST_BLOCK srb{};
      srb.StreamObject = pin->Object();
      srb.HwDeviceExtension = device_->Extension();
      srb.CommandData.OpenFormat =
          reinterpret_cast<PKSDATAFORMAT>(const_cast<uint8_t*>(formats[i & 1].data()));
      EXPECT_TRUE(CamSvcChangeFormat(DeviceData(), &srb));
      ++changes;
    }
    done = true;
  });
  std::thread reader([&] {
    std::vector<uint8_t> buffer(2 * kImageBytes);
    for (uint64_t tag = 1; !done; ++tag) {
      pin->QueueRead(buffer.data(), 2 * kImageBytes, tag);
      pin->CancelRead(tag);
      stream::ReadCompletion r;
      pin->WaitRead(&r, kWait);
    }
  });
  int wrong = 0;
  while (!done) {
    const int before = changes;
    KSALLOCATOR_FRAMING framing{};
    ULONG returned = 0;
    const NTSTATUS status =
        pin->GetProperty(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_ALLOCATORFRAMING, &framing,
                         sizeof(framing), &returned);
    if (status != STATUS_SUCCESS ||
        (framing.FrameSize != kImageBytes && framing.FrameSize != 2 * kImageBytes))
      ++wrong;
    if (changes != before) ++overlapped;
  }
  changer.join();
  reader.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(overlapped, 0) << "no property read overlapped a format change";
}

}  // namespace
}  // namespace qx::framework::test
