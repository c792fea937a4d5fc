// Bulk and interrupt transfers through the services of the query-interface table: chunks, short
// transfers, the bounce buffer, an interrupt read that loops and signals the device event, and
// its suspension around an alternate-setting change.
#include <gtest/gtest.h>

#include <atomic>

#include "driver/framework/records.h"
#include "tests/framework/fixture.h"

namespace qx::framework::test {
namespace {

constexpr ULONG kBulkPipe = 1, kInterruptPipe = 2;

struct Done {
  std::atomic<int> calls{0};
  std::atomic<int> failures{0};
  std::atomic<NTSTATUS> last{STATUS_PENDING};
};

VOID CAMAPI Record(PVOID, PVOID context, NTSTATUS status) {
  auto* done = static_cast<Done*>(context);
  done->last = status;
  if (!NT_SUCCESS(status)) ++done->failures;
  ++done->calls;
}

class BulkTest : public FrameworkTest {};

TEST_F(BulkTest, BulkReadsInChunksShortAndBounced) {
  ScriptedDevice& device = Make<ScriptedDevice>();
  ASSERT_EQ(CreateDevice(), STATUS_SUCCESS);
  struct Case {
    const char* what;
    ULONG length;
    size_t available, shortAt;
    ULONG expected;
  };
  const Case cases[] = {
      {"three requests of at most 4096 bytes", 10000, 10000, SIZE_MAX, 10000},
      {"a short packet ends the transfer", 1024, 1024, 100, 100},
      {"less than a packet goes through the bounce buffer", 10, 64, SIZE_MAX, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> source(c.available);
    for (size_t i = 0; i < source.size(); ++i) source[i] = uint8_t(i * 7 + 1);
    {
      std::lock_guard<std::mutex> lock(device.mutex);
      device.bulkIn = source;
      device.bulkSent = 0;
      device.bulkShortAt = c.shortAt;
    }
    std::vector<uint8_t> buffer(c.length + 16, 0xEE);
    Done done;
    const NTSTATUS status =
        CamSvcBulkTransfer(DeviceData(), kBulkPipe, buffer.data(), c.length, Record, &done);
    EXPECT_EQ(status, STATUS_PENDING);
    ASSERT_TRUE(Eventually([&] { return done.calls == 1; }));
    EXPECT_EQ(done.last, STATUS_SUCCESS);
    EXPECT_TRUE(std::equal(source.begin(), source.begin() + c.expected, buffer.begin()));
    // Nothing past what arrived, or past what was asked for, is written.
    EXPECT_EQ(buffer[c.expected], 0xEE);
    EXPECT_EQ(buffer[c.length], 0xEE);
    rt_->Quiesce();
    EXPECT_EQ(done.calls, 1);
  }
  // The checks of the services.
  UCHAR small[4];
  EXPECT_EQ(CamSvcBulkTransfer(DeviceData(), 9, small, 4, nullptr, nullptr),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(CamSvcBulkTransfer(DeviceData(), kInterruptPipe, small, 4, nullptr, nullptr),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(CamSvcWaitDeviceEvent(DeviceData(), kBulkPipe, small, 4, nullptr, nullptr, FALSE),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(CamSvcWaitDeviceEvent(DeviceData(), kInterruptPipe, small, 4, nullptr, nullptr, FALSE),
            STATUS_INVALID_PARAMETER);                                   // less than a packet
  EXPECT_EQ(CamSvcCancelBulk(DeviceData(), kBulkPipe), STATUS_SUCCESS);  // nothing in flight
}

TEST_F(BulkTest, InterruptReadLoopsAndSurvivesAnAlternateSettingChange) {
  Make<ScriptedDevice>();
  ASSERT_EQ(CreateDevice(), STATUS_SUCCESS);
  ASSERT_EQ(device_->EnableEvent(CAM_DEVICE_EVENT_SET_GUID, 0, true), STATUS_SUCCESS);
  UCHAR buffer[8] = {};
  Done done;
  EXPECT_EQ(CamSvcWaitDeviceEvent(DeviceData(), kInterruptPipe, buffer, sizeof(buffer), Record,
                                  &done, TRUE),
            STATUS_PENDING);
  ASSERT_TRUE(Eventually([&] { return done.calls >= 3; }));
  EXPECT_GE(device_->EventsSignalled(CAM_DEVICE_EVENT_SET_GUID, 0), 3u);
  // A second reader of a busy pipe is refused.
  EXPECT_EQ(CamSvcWaitDeviceEvent(DeviceData(), kInterruptPipe, buffer, sizeof(buffer), nullptr,
                                  nullptr, TRUE),
            STATUS_INVALID_PARAMETER);
  // The transfer is suspended over a change of alternate setting (new pipe handles) and
  // started again afterwards.
  auto* data = static_cast<TestDeviceData*>(DeviceData());
  data->InterfaceCopy->AlternateSetting = 1;
  ASSERT_EQ(CamSelectAlternateSetting(DeviceData(), data->InterfaceCopy), STATUS_SUCCESS);
  const int calls = done.calls;
  ASSERT_TRUE(Eventually([&] { return done.calls >= calls + 3; }));
  EXPECT_EQ(done.failures, 0);
  // Cancelled through the service, it ends with STATUS_CANCELLED and is not started again.
  EXPECT_EQ(CamSvcCancelBulk(DeviceData(), kInterruptPipe), STATUS_SUCCESS);
  EXPECT_EQ(done.last, STATUS_CANCELLED);
  rt_->Quiesce();
  const int final = done.calls;
  kernel::Clock::SleepFor(kSecond / 10);
  EXPECT_EQ(done.calls, final);
  EXPECT_EQ(busDevice_->PendingRequests(), 0u);
}

}  // namespace
}  // namespace qx::framework::test

namespace qx::framework::test {
namespace {

TEST_F(BulkTest, StillFrameOverABulkPipe) {
  // Stream 0 on the isochronous pipe, stream 1 on the bulk IN pipe: the service reads a still
  // frame into the head read of stream 1, and a work item finishes and completes it.
  Layer().pipeWords = {0x0101, 0x0102};
  ScriptedDevice& device = Make<ScriptedDevice>();
  ASSERT_EQ(CreateDevice(), STATUS_SUCCESS);
  ASSERT_EQ(device_->StreamCount(), 2u);
  stream::Pin* video = nullptr;
  stream::Pin* still = nullptr;
  ASSERT_EQ(Open(0, &video), STATUS_SUCCESS);
  ASSERT_EQ(Open(1, &still), STATUS_SUCCESS);
  EXPECT_EQ(CamSvcBulkTransfer(DeviceData(), kBulkPipe, nullptr, 0, nullptr, nullptr),
            STATUS_INVALID_PARAMETER);  // no read waiting
  ASSERT_EQ(still->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  Queue(still, 5);
  ASSERT_EQ(still->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  std::vector<uint8_t> frame(300);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i);
  {
    std::lock_guard<std::mutex> lock(device.mutex);
    device.bulkIn = frame;
    device.bulkSent = 0;
  }
  EXPECT_EQ(CamSvcBulkTransfer(DeviceData(), kBulkPipe, nullptr, 0, nullptr, nullptr),
            STATUS_PENDING);
  stream::ReadCompletion r;
  ASSERT_TRUE(still->WaitRead(&r, 20 * kSecond));
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.dataUsed, 300u);
  EXPECT_TRUE(std::equal(frame.begin(), frame.end(), static_cast<uint8_t*>(r.data)));
  const std::vector<FinishedFrame> frames = Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].stream, 1u);
  EXPECT_EQ(frames[0].packets, 0u);
  EXPECT_EQ(Layer().beginFrame, 1);
  ASSERT_EQ(still->SetState(KSSTATE_STOP), STATUS_SUCCESS);
}

}  // namespace
}  // namespace qx::framework::test
