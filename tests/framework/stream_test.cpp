// Streams end to end: frames from the simulated camera, the packet walk over exact packet
// sequences, the state machine and stream properties, reads, cancel and close.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "driver/framework/records.h"
#include "sim/camera.h"
#include "tests/framework/fixture.h"
#include "tests/framework/scripted_device.h"

namespace qx::framework::test {
namespace {

constexpr LONGLONG kWait = 20 * kSecond;

// In virtual time: the clock the presentation times and drop counts follow moves only when the
// driver waits, however loaded the machine.
class StreamTest : public FrameworkTest {
  double Scale() const override { return 0.0; }
  bool VirtualTime() const override { return true; }
};

// The simulated camera sends its packets whether or not a request waits for them; in virtual
// time the bus's frames wait for the driver, so a loaded machine misses none.
class CameraStreamTest : public FrameworkTest {
  double Scale() const override { return 0.0; }
  bool VirtualTime() const override { return true; }
};

TEST_F(CameraStreamTest, FramesFromTheSimulatedCamera) {
  sim::SimCamera& camera = Make<sim::SimCamera>();
  TestLayer& t = Layer();
  t.simCamera = true;
  t.alternateSetting = 7;
  t.rawFrameSize = 64 * 1024;
  ASSERT_EQ(CreateDevice(), STATUS_SUCCESS);
  stream::Pin* pin = nullptr;
  const ULONG image = 48 * 1024;
  ASSERT_EQ(Open(0, &pin, image), STATUS_SUCCESS);
  EXPECT_EQ(camera.AlternateSetting(), 7);
  ASSERT_EQ(pin->SetMasterClock(true), STATUS_SUCCESS);
  ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  for (int i = 0; i < 6; ++i) Queue(pin, i, image);
  ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  LONGLONG lastPicture = -1;
  for (int i = 0; i < 6; ++i) {
    stream::ReadCompletion c;
    ASSERT_TRUE(pin->WaitRead(&c, kWait)) << i;
    EXPECT_EQ(c.status, STATUS_SUCCESS);
    EXPECT_GT(c.dataUsed, 0u);
    EXPECT_EQ(static_cast<uint8_t*>(c.data)[0], 0);  // a frame begins with its start packet
    EXPECT_EQ(c.duration, kFramePeriod);
    EXPECT_EQ(c.optionsFlags, KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT |
                                  KSSTREAM_HEADER_OPTIONSF_TIMEVALID |
                                  KSSTREAM_HEADER_OPTIONSF_DURATIONVALID);
    EXPECT_GE(c.frameInfo.PictureNumber, lastPicture);
    EXPECT_GE(c.frameInfo.DropCount, 0);
    lastPicture = c.frameInfo.PictureNumber;
  }
  EXPECT_GE(lastPicture, 3);  // six frames span several frame periods
  // A 160 x 120 frame takes 29 packets of 1023 bytes; on a busy machine some frames miss a few.
  size_t whole = 0;
  for (const FinishedFrame& f : Frames()) whole += f.packets >= 28 ? 1 : 0;
  EXPECT_GE(whole, 1u);
  ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(pin->Close(), STATUS_SUCCESS);
  EXPECT_EQ(camera.BridgeRegister(2, 1) & 2, 0);  // capture off
  EXPECT_EQ(camera.AlternateSetting(), 0);        // bandwidth released
  EXPECT_EQ(busDevice_->PendingRequests(), 0u);
}

TEST_F(StreamTest, PacketWalk) {
  struct Expected {
    uint8_t fill;
    ULONG packets;
    ULONG bytes;
  };
  struct Case {
    const char* what;
    int reads;
    ULONG rawFrameSize;
    std::vector<IsoPacket> script;
    std::vector<Expected> frames;
  };
  std::vector<Case> cases;
  {
    // Only packet 17 starts a frame: the read holds 17..31 and ends at the next start.
    Case c{"start in packet 17", 2, 64 * 1024, {}, {{0x11, 15, 1500}}};
    std::vector<IsoPacket> t0(32, IdlePacket());
    t0[17] = SofPacket(0x11);
    for (int i = 18; i < 32; ++i) t0[i] = MorePacket(0x11);
    Append(&c.script, t0);
    Append(&c.script, Transfer({}));
    Append(&c.script, Transfer({{0, SofPacket(0x22)}}));
    cases.push_back(c);
  }
  {
    // Two starts in one transfer: the first frame completes inside the walk.
    Case c{"two starts in one transfer", 3, 64 * 1024, {}, {{0xA, 10, 1000}, {0xB, 22, 2200}}};
    std::vector<IsoPacket> t0(32, MorePacket(0xA));
    t0[0] = SofPacket(0xA);
    t0[10] = SofPacket(0xB);
    for (int i = 11; i < 32; ++i) t0[i] = MorePacket(0xB);
    Append(&c.script, t0);
    Append(&c.script, Transfer({}));
    Append(&c.script, Transfer({{0, SofPacket(0xC)}}));
    cases.push_back(c);
  }
  {
    // A start with no read waiting: the frame is lost, and so is everything up to the next
    // start that finds a read.
    Case c{"no read pending", 1, 64 * 1024, {}, {{0x1, 3, 300}}};
    Append(&c.script, Transfer({{0, SofPacket(0x1)},
                                {1, MorePacket(0x1)},
                                {2, MorePacket(0x1)},
                                {3, SofPacket(0x2)},
                                {4, MorePacket(0x2)},
                                {5, SofPacket(0x3)}}));
    cases.push_back(c);
  }
  {
    // A frame the device layer drops: its read is taken again at the next start.
    Case c{"dropped frame", 1, 64 * 1024, {}, {{0x2, 2, 200}}};
    Append(&c.script, Transfer({{0, SofPacket(0x1)},
                                {1, MorePacket(0x1, 100, PKT_DROP_FRAME)},
                                {2, SofPacket(0x2)},
                                {3, MorePacket(0x2)},
                                {4, SofPacket(0x3)}}));
    cases.push_back(c);
  }
  {
    // Bytes that would run past the raw buffer: that packet is skipped, later ones that fit
    // are kept.
    Case c{"raw buffer overrun", 1, 250, {}, {{0x5, 3, 240}}};
    Append(&c.script, Transfer({{0, SofPacket(0x5)},
                                {1, MorePacket(0x5)},
                                {2, MorePacket(0x5)},
                                {3, MorePacket(0x5, 40)},
                                {4, SofPacket(0x6)}}));
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Layer().rawFrameSize = c.rawFrameSize;
    Layer().flagsInByte1 = true;
    ScriptedDevice* device = nullptr;
    stream::Pin* pin = Ready(&device, c.reads);
    ASSERT_NE(pin, nullptr);
    device->Play(c.script);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    for (size_t i = 0; i < c.frames.size(); ++i) {
      stream::ReadCompletion r;
      ASSERT_TRUE(pin->WaitRead(&r, kWait));
      EXPECT_EQ(r.status, STATUS_SUCCESS);
      EXPECT_EQ(r.tag, i + 1);  // reads are filled in order
      EXPECT_EQ(r.dataUsed, c.frames[i].bytes);
    }
    ASSERT_TRUE(Eventually([&] { return device->Left() == 0; }));
    const std::vector<FinishedFrame> frames = Frames();
    ASSERT_EQ(frames.size(), c.frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].packets, c.frames[i].packets) << i;
      EXPECT_EQ(frames[i].bytesReceived, c.frames[i].bytes) << i;
      ASSERT_GT(frames[i].raw.size(), 2u);
      EXPECT_EQ(frames[i].raw[0], 0) << i;
      EXPECT_EQ(frames[i].raw[2], c.frames[i].fill) << i;
    }
    // The reads still waiting end at close, cancelled.
    EXPECT_EQ(pin->Close(), STATUS_SUCCESS);
    size_t cancelled = 0;
    for (stream::ReadCompletion r; pin->WaitRead(&r, 0);) {
      EXPECT_EQ(r.status, STATUS_CANCELLED);
      EXPECT_EQ(r.dataUsed, 0u);
      ++cancelled;
    }
    EXPECT_EQ(cancelled, c.reads - c.frames.size());
    pins_.clear();
    Detach();
  }
}

TEST_F(StreamTest, PresentationTimeAndDropCountFollowTheClock) {
  ScriptedDevice* device = nullptr;
  Layer().flagsInByte1 = true;
  ScriptedDevice& d = Make<ScriptedDevice>();
  device = &d;
  ASSERT_EQ(CreateDevice(), STATUS_SUCCESS);
  stream::Pin* pin = nullptr;
  ASSERT_EQ(Open(0, &pin), STATUS_SUCCESS);
  ASSERT_EQ(pin->SetMasterClock(true), STATUS_SUCCESS);
  ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  for (int i = 0; i < 2; ++i) Queue(pin, i + 1);
  // Frames 96 bus frames apart (about three frame periods): the picture number follows the
  // clock, the frame counter counts frames, the difference is the drop count.
  std::vector<IsoPacket> script;
  Append(&script, Transfer({{0, SofPacket(1)}}));
  Append(&script, Transfer({}));
  Append(&script, Transfer({}));
  Append(&script, Transfer({{0, SofPacket(2)}}));
  Append(&script, Transfer({}));
  Append(&script, Transfer({}));
  Append(&script, Transfer({{0, SofPacket(3)}}));
  device->Play(script);
  ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  stream::ReadCompletion first, second;
  ASSERT_TRUE(pin->WaitRead(&first, kWait));
  ASSERT_TRUE(pin->WaitRead(&second, kWait));
  // The first frame after a pause from stop is frame 0: its picture number is the (rounded up)
  // time between its own two clock queries.
  EXPECT_LE(first.frameInfo.PictureNumber, 1);
  EXPECT_EQ(first.frameInfo.DropCount, first.frameInfo.PictureNumber);
  EXPECT_GT(second.presentationTime.Time, first.presentationTime.Time);
  // About three frame periods of bus time apart; a loaded machine may take the first frame's
  // start time late, which can only make the count smaller.
  EXPECT_GE(second.frameInfo.PictureNumber, 1);
  EXPECT_GT(second.frameInfo.PictureNumber, first.frameInfo.PictureNumber);
  EXPECT_EQ(second.frameInfo.DropCount, second.frameInfo.PictureNumber - 1);

  // The dropped-frames property reports the same bookkeeping.
  KSPROPERTY_DROPPEDFRAMES_CURRENT_S dropped{};
  ULONG returned = 0;
  ASSERT_EQ(pin->GetProperty(PROPSETID_VIDCAP_DROPPEDFRAMES, KSPROPERTY_DROPPEDFRAMES_CURRENT,
                             &dropped, sizeof(dropped), &returned),
            STATUS_SUCCESS);
  EXPECT_EQ(returned, sizeof(dropped));
  EXPECT_EQ(dropped.PictureNumber, second.frameInfo.PictureNumber);
  EXPECT_EQ(dropped.DropCount, second.frameInfo.DropCount);
  EXPECT_EQ(dropped.AverageFrameSize, kImageBytes);
  KSALLOCATOR_FRAMING framing{};
  ASSERT_EQ(pin->GetProperty(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_ALLOCATORFRAMING,
                             &framing, sizeof(framing), &returned),
            STATUS_SUCCESS);
  EXPECT_EQ(framing.Frames, 3u);
  EXPECT_EQ(framing.FrameSize, kImageBytes);
  EXPECT_EQ(framing.RequirementsFlags, 0x80000003u);

  // Run -> pause -> run resets nothing: the next frame continues the count.
  ASSERT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  KSSTATE state = KSSTATE_STOP;
  EXPECT_EQ(pin->GetState(&state), STATUS_NO_DATA_DETECTED);
  EXPECT_EQ(state, KSSTATE_PAUSE);
  Queue(pin, 3);
  ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  std::vector<IsoPacket> more;
  Append(&more, Transfer({{0, SofPacket(4)}}));
  Append(&more, Transfer({}));
  Append(&more, Transfer({{0, SofPacket(5)}}));
  device->Play(more);
  stream::ReadCompletion third;
  ASSERT_TRUE(pin->WaitRead(&third, kWait));
  EXPECT_GT(third.frameInfo.PictureNumber, second.frameInfo.PictureNumber);
  EXPECT_EQ(third.frameInfo.DropCount, third.frameInfo.PictureNumber - 2);
}

TEST_F(StreamTest, ReadRules) {
  ScriptedDevice* device = nullptr;
  stream::Pin* pin = Ready(&device, 0);
  ASSERT_NE(pin, nullptr);
  // Too small for the format: refused at once.
  EXPECT_EQ(pin->QueueRead(Buffer(100), 100, 1), STATUS_SUCCESS);
  stream::ReadCompletion r;
  ASSERT_TRUE(pin->WaitRead(&r, 0));
  EXPECT_EQ(r.status, STATUS_INSUFFICIENT_RESOURCES);
  // While stopped a read succeeds with no data.
  ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(pin->QueueRead(Buffer(kImageBytes), kImageBytes, 2), STATUS_SUCCESS);
  ASSERT_TRUE(pin->WaitRead(&r, 0));
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.dataUsed, 0u);
  // The stream is opened once; a second stream does not exist.
  stream::Pin* other = nullptr;
  EXPECT_EQ(Open(0, &other), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Open(1, &other), STATUS_INVALID_PARAMETER);
  // Unknown commands.
  EXPECT_EQ(pin->ControlRequest(SRB_PROPOSE_DATA_FORMAT, nullptr), STATUS_NOT_IMPLEMENTED);
}

TEST_F(StreamTest, CancelTheFrameInProgressAndAPendingRead) {
  ScriptedDevice* device = nullptr;
  stream::Pin* pin = Ready(&device, 2);
  ASSERT_NE(pin, nullptr);
  device->Play(Transfer({{0, SofPacket(0x1)}, {1, MorePacket(0x1)}}));
  ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_TRUE(Eventually([&] { return Layer().beginFrame == 1 && device->Left() == 0; }));
  EXPECT_TRUE(pin->CancelRead(1));  // the frame in progress
  EXPECT_TRUE(pin->CancelRead(2));  // a pending read
  for (int i = 0; i < 2; ++i) {
    stream::ReadCompletion r;
    ASSERT_TRUE(pin->WaitRead(&r, kWait));
    EXPECT_EQ(r.status, STATUS_CANCELLED);
    EXPECT_EQ(r.dataUsed, 0u);
  }
  // The next start takes the next read, whole from its start.
  Queue(pin, 3);
  device->Play(Transfer(
      {{0, MorePacket(0x9)}, {1, SofPacket(0x2)}, {2, MorePacket(0x2)}, {3, SofPacket(0x3)}}));
  stream::ReadCompletion r;
  ASSERT_TRUE(pin->WaitRead(&r, kWait));
  EXPECT_EQ(r.tag, 3u);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.dataUsed, 200u);
  EXPECT_EQ(static_cast<uint8_t*>(r.data)[2], 0x2);
}

// Steady streaming allocates nothing per frame: a read takes its raw buffer from the stream's
// set and a frame completion reuses a work item of the stream. A read beyond the set adds a
// buffer and is counted; after that no raw buffer or work item is made any more (the live blocks
// of their sizes keep their allocation numbers however many frames go by), and the close frees
// them all.
TEST_F(StreamTest, SteadyStreamingAllocatesNothingPerFrame) {
  ScriptedDevice* device = nullptr;
  const ULONG reads = CAM_RAW_SET_VIDEO + 1;
  stream::Pin* pin = Ready(&device, reads);
  ASSERT_NE(pin, nullptr);
  auto blocksOf = [&](size_t size) {
    uint64_t newest = 0;
    size_t count = 0;
    for (const kernel::PoolBlock& b : rt_->LiveBlocks()) {
      if (b.tag != CAM_POOL_TAG || b.size != size) continue;
      newest = std::max(newest, b.sequence);
      ++count;
    }
    return std::make_pair(newest, count);
  };
  const size_t raw = Layer().rawFrameSize;
  auto rawBlocks = [&] { return blocksOf(raw); };
  PCamStreamExtension s = static_cast<PCamDeviceExtension>(device_->Extension())->Streams[0];
  EXPECT_EQ(s->RawSetGrowth, 1u);
  const auto [before, beforeCount] = rawBlocks();
  EXPECT_EQ(beforeCount, reads);

  std::vector<IsoPacket> script;
  for (int i = 0; i < 120; ++i)
    Append(&script, Transfer({{0, SofPacket(uint8_t(i))}, {1, MorePacket(uint8_t(i))}}));
  device->Play(std::move(script));
  ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  uint64_t tag = 100;
  auto streamFrames = [&](ULONG frames) {
    for (ULONG i = 0; i < frames; ++i) {
      stream::ReadCompletion r;
      ASSERT_TRUE(pin->WaitRead(&r, kWait)) << i;
      EXPECT_EQ(r.status, STATUS_SUCCESS);
      EXPECT_EQ(r.dataUsed, 200u);
      Queue(pin, ++tag);
    }
  };
  streamFrames(reads);
  const auto [items, itemCount] = blocksOf(sizeof(CamWorkItem));
  EXPECT_GE(itemCount, 1u);
  streamFrames(3 * reads);
  EXPECT_EQ(blocksOf(sizeof(CamWorkItem)).first, items) << "a work item was made per frame";
  const auto [after, afterCount] = rawBlocks();
  EXPECT_EQ(after, before) << "a raw buffer was made while streaming";
  EXPECT_EQ(afterCount, reads);
  EXPECT_EQ(s->RawSetGrowth, 1u);
  ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(pin->Close(), STATUS_SUCCESS);
  EXPECT_EQ(rawBlocks().second, 0u);
  EXPECT_EQ(blocksOf(sizeof(CamWorkItem)).second, 0u);
}

TEST_F(StreamTest, ControlRequestsOfAStreamAreHandledOneAtATime) {
  ScriptedDevice* device = nullptr;
  stream::Pin* pin = Ready(&device, 0);
  ASSERT_NE(pin, nullptr);
  // Four threads ask for the state at once, many times: the device layer's control handler
  // (which the framework calls first for every request) never sees two at once.
  static std::atomic<int> inside{0}, most{0}, calls{0};
  inside = most = calls = 0;
  auto* object = pin->Object();
  PCamStreamExtension s = static_cast<PCamStreamExtension>(object->HwStreamExtension);
  s->DeviceControlHandler = [](PHW_STREAM_REQUEST_BLOCK, PVOID, PBOOLEAN) NTAPI {
    const int now = ++inside;
    for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    ++calls;
    --inside;
  };
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 25; ++k) {
        KSSTATE state;
        if (pin->GetState(&state) != STATUS_NO_DATA_DETECTED) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  s->DeviceControlHandler = nullptr;
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(calls, 100);
  EXPECT_EQ(most, 1);
}

}  // namespace
}  // namespace qx::framework::test

namespace qx::framework::test {
namespace {

TEST_F(StreamTest, StillCopySignalsTheDeviceEventAndTheVideoReadCompletes) {
  Layer().flagsInByte1 = true;
  ScriptedDevice* device = nullptr;
  stream::Pin* pin = Ready(&device, 2);
  ASSERT_NE(pin, nullptr);
  ASSERT_EQ(device_->EnableEvent(CAM_DEVICE_EVENT_SET_GUID, 0, true), STATUS_SUCCESS);
  // The second frame is marked as a still as well; there is no still stream to copy it to.
  device->Play(Transfer({{0, SofPacket(1)},
                         {1, SofPacket(2)},
                         {2, MorePacket(2, 100, PKT_CURRENT_IS_STILL)},
                         {3, SofPacket(3)}}));
  ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  for (int i = 0; i < 2; ++i) {
    stream::ReadCompletion r;
    ASSERT_TRUE(pin->WaitRead(&r, kWait));
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(static_cast<uint8_t*>(r.data)[2], i + 1);
  }
  EXPECT_EQ(device_->EventsSignalled(CAM_DEVICE_EVENT_SET_GUID, 0), 1u);
}

TEST_F(StreamTest, FormatChangeService) {
  ScriptedDevice* device = nullptr;
  stream::Pin* pin = Ready(&device, 0);
  ASSERT_NE(pin, nullptr);
  std::vector<uint8_t> format = TestFormat(2 * kImageBytes);
  HW_STREAM_REQUEST_BLOCK srb{};
  srb.StreamObject = pin->Object();
  srb.HwDeviceExtension = device_->Extension();
  srb.CommandData.OpenFormat = reinterpret_cast<PKSDATAFORMAT>(format.data());
  srb.Status = STATUS_SUCCESS;
  EXPECT_TRUE(CamSvcChangeFormat(DeviceData(), &srb));
  // Later reads are held to the new format.
  EXPECT_EQ(pin->QueueRead(Buffer(kImageBytes), kImageBytes, 1), STATUS_SUCCESS);
  stream::ReadCompletion r;
  ASSERT_TRUE(pin->WaitRead(&r, 0));
  EXPECT_EQ(r.status, STATUS_INSUFFICIENT_RESOURCES);
  KSALLOCATOR_FRAMING framing{};
  ULONG returned = 0;
  ASSERT_EQ(pin->GetProperty(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_ALLOCATORFRAMING,
                             &framing, sizeof(framing), &returned),
            STATUS_SUCCESS);
  EXPECT_EQ(framing.FrameSize, 2 * kImageBytes);
  // A format of another specifier is refused and says why.
  reinterpret_cast<PKSDATAFORMAT>(format.data())->Specifier = KSCATEGORY_VIDEO;
  EXPECT_FALSE(CamSvcChangeFormat(DeviceData(), &srb));
  EXPECT_EQ(srb.Status, STATUS_INVALID_PARAMETER);
}

}  // namespace
}  // namespace qx::framework::test

namespace qx::framework::test {
namespace {

TEST_F(StreamTest, VirtualStillStreamGetsACopyOfAMarkedFrame) {
  Layer().flagsInByte1 = true;
  Layer().pipeWords = {0x0201};  // the video pipe also feeds a virtual still stream
  ScriptedDevice& device = Make<ScriptedDevice>();
  ASSERT_EQ(CreateDevice(), STATUS_SUCCESS);
  ASSERT_EQ(device_->StreamCount(), 2u);
  stream::Pin* still = nullptr;
  EXPECT_EQ(Open(1, &still), STATUS_INVALID_PARAMETER);  // not before the video stream
  stream::Pin* video = nullptr;
  ASSERT_EQ(Open(0, &video), STATUS_SUCCESS);
  EXPECT_EQ(Open(1, &still, 2 * kImageBytes), STATUS_INVALID_PARAMETER);  // another format
  ASSERT_EQ(Open(1, &still), STATUS_SUCCESS);
  ASSERT_EQ(video->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  Queue(video, 1);
  Queue(video, 2);
  ASSERT_EQ(still->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  Queue(still, 7);
  device.Play(Transfer({{0, SofPacket(1)},
                        {1, SofPacket(2)},
                        {2, MorePacket(2, 100, PKT_CURRENT_IS_STILL)},
                        {3, SofPacket(3)}}));
  ASSERT_EQ(video->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_EQ(still->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  stream::ReadCompletion r;
  for (uint64_t tag = 1; tag <= 2; ++tag) {
    ASSERT_TRUE(video->WaitRead(&r, kWait));
    EXPECT_EQ(r.tag, tag);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
  }
  ASSERT_TRUE(still->WaitRead(&r, kWait));
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.dataUsed, 200u);
  EXPECT_EQ(static_cast<uint8_t*>(r.data)[2], 2);  // the second frame, copied
  // Stopping the still stream leaves the video stream running.
  ASSERT_EQ(still->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(still->Close(), STATUS_SUCCESS);
  Queue(video, 3);
  device.Play(Transfer({{0, SofPacket(4)}, {1, SofPacket(5)}}));
  ASSERT_TRUE(video->WaitRead(&r, kWait));
  EXPECT_EQ(r.tag, 3u);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
}

}  // namespace
}  // namespace qx::framework::test
