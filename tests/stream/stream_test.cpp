// The stream class and its client API end to end with a toy minidriver, and the exactly-once
// check catching requests completed twice or never.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "platform/stream/client.h"
#include "tests/kernel/fixture.h"
#include "tests/stream/toy_driver.h"

namespace qx::stream::test {
namespace {

constexpr LONGLONG kSecond = 10000000;

class StreamTest : public kernel::test::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::Start({}, 50.0);  // a simulated second passes in 20 ms
    ResetToy();
    SetContractHandler([this](const std::string& m) {
      std::lock_guard<std::mutex> lock(mutex_);
      violations_.push_back(m);
    });
    ASSERT_EQ(IoCreateDevice(&busDriver_, 0, nullptr, FILE_DEVICE_USB, 0, FALSE, &bus_),
              STATUS_SUCCESS);
    ASSERT_EQ(ToyDriverEntry(&driver_, nullptr), STATUS_SUCCESS);
  }
  void TearDown() override {
    pin_.reset();
    device_.reset();
    IoDeleteDevice(bus_);
    SetContractHandler({});
    KernelTest::TearDown();
  }
  std::vector<std::string> Violations() {
    std::lock_guard<std::mutex> lock(mutex_);
    return violations_;
  }
  void CreateAndOpen() {
    ASSERT_EQ(Device::Create(&driver_, bus_, &device_), STATUS_SUCCESS);
    std::vector<uint8_t> format;
    const KS_DATARANGE_VIDEO range = ToyRange();
    ASSERT_EQ(device_->Intersect(0, &range.DataRange, &format), STATUS_SUCCESS);
    ASSERT_EQ(device_->Open(0, reinterpret_cast<PKSDATAFORMAT>(format.data()), &pin_),
              STATUS_SUCCESS);
  }

  DRIVER_OBJECT driver_{};
  DRIVER_OBJECT busDriver_{};
  PDEVICE_OBJECT bus_ = nullptr;
  std::unique_ptr<Device> device_;
  std::unique_ptr<Pin> pin_;
  std::mutex mutex_;
  std::vector<std::string> violations_;
};

TEST_F(StreamTest, CaptureEndToEnd) {
  ASSERT_EQ(Device::Create(&driver_, bus_, &device_), STATUS_SUCCESS);
  ToyState& toy = Toy();
  EXPECT_EQ(toy.bus, bus_);  // the port configuration named the bus device object
  EXPECT_EQ(toy.classDevice, device_->ClassDevice());
  ASSERT_EQ(device_->StreamCount(), 1u);
  EXPECT_EQ(device_->StreamInfo(0)->NumberOfFormatArrayEntries, 1u);
  EXPECT_EQ(device_->StreamInfo(1), nullptr);

  // Intersection: a size query, then the format.
  const KS_DATARANGE_VIDEO range = ToyRange();
  std::vector<uint8_t> format;
  ASSERT_EQ(device_->Intersect(0, &range.DataRange, &format), STATUS_SUCCESS);
  ASSERT_EQ(format.size(), sizeof(KS_DATAFORMAT_VIDEOINFOHEADER));
  uint8_t small[100];
  ULONG returned = 0;
  EXPECT_EQ(device_->IntersectRaw(0, &range.DataRange, small, sizeof(small), &returned),
            STATUS_BUFFER_TOO_SMALL);

  ASSERT_EQ(device_->Open(0, reinterpret_cast<PKSDATAFORMAT>(format.data()), &pin_),
            STATUS_SUCCESS);
  ASSERT_EQ(pin_->SetMasterClock(true), STATUS_SUCCESS);
  ASSERT_EQ(pin_->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  ASSERT_EQ(pin_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  KSSTATE state = KSSTATE_STOP;
  EXPECT_EQ(pin_->GetState(&state), STATUS_SUCCESS);
  EXPECT_EQ(state, KSSTATE_RUN);

  std::vector<std::vector<uint8_t>> buffers(4, std::vector<uint8_t>(28800));
  for (size_t i = 0; i < buffers.size(); ++i) {
    EXPECT_EQ(pin_->QueueRead(buffers[i].data(), ULONG(buffers[i].size()), 100 + i),
              STATUS_PENDING);
  }
  LONGLONG lastTime = -1, lastPicture = 0;
  for (size_t i = 0; i < buffers.size(); ++i) {
    ReadCompletion c;
    ASSERT_TRUE(pin_->WaitRead(&c, 5 * kSecond)) << i;
    EXPECT_EQ(c.tag, 100 + i);  // in queue order
    EXPECT_EQ(c.status, STATUS_SUCCESS);
    EXPECT_EQ(c.data, buffers[i].data());
    EXPECT_EQ(c.dataUsed, 1000u);
    EXPECT_EQ(buffers[i][999], uint8_t(c.frameInfo.PictureNumber));
    EXPECT_EQ(buffers[i][1000], 0);
    EXPECT_GT(c.frameInfo.PictureNumber, lastPicture);
    EXPECT_GE(c.presentationTime.Time, lastTime);
    EXPECT_EQ(c.duration, 333333);
    lastTime = c.presentationTime.Time;
    lastPicture = c.frameInfo.PictureNumber;
  }
  EXPECT_GT(lastTime, 0);  // the master clock ran while the pin ran

  // Device properties go to the driver only for what it publishes.
  KSPROPERTY_VIDEOPROCAMP_S p{};
  p.Value = 42;
  EXPECT_EQ(device_->SetProperty(kToyPropertySet, 0, &p, sizeof(p), &returned), STATUS_SUCCESS);
  p.Value = 0;
  EXPECT_EQ(device_->GetProperty(kToyPropertySet, 0, &p, sizeof(p), &returned), STATUS_SUCCESS);
  EXPECT_EQ(p.Value, 42);
  EXPECT_EQ(returned, sizeof(p));
  EXPECT_EQ(device_->GetProperty(kToyPropertySet, 1, &p, sizeof(p), &returned), STATUS_NOT_FOUND);
  EXPECT_EQ(device_->GetProperty(KSPROPSETID_Connection, 0, &p, sizeof(p), &returned),
            STATUS_NOT_FOUND);
  EXPECT_EQ(device_->GetProperty(kToyPropertySet, 0, &p, 30, &returned), STATUS_BUFFER_TOO_SMALL);

  // Device events: enabled through the event routine, counted when signalled.
  EXPECT_EQ(device_->EnableEvent(KSEVENTSETID_VIDCAPTOSTI, 0, true), STATUS_SUCCESS);
  EXPECT_EQ(toy.eventEnables, 1);
  StreamClassDeviceNotification(SignalMultipleDeviceEvents, device_->Extension(),
                                &KSEVENTSETID_VIDCAPTOSTI, ULONG(0));
  EXPECT_EQ(device_->EventsSignalled(KSEVENTSETID_VIDCAPTOSTI, 0), 1u);
  EXPECT_EQ(device_->EnableEvent(KSEVENTSETID_VIDCAPTOSTI, 0, false), STATUS_SUCCESS);
  EXPECT_EQ(toy.eventEnables, 0);

  // A plug-and-play query-interface request to the class device object reaches the driver.
  INTERFACE iface{};
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, device_->ClassDevice(), nullptr, 0, nullptr,
                                          &done, &iosb);
  ASSERT_NE(irp, nullptr);
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION s = IoGetNextIrpStackLocation(irp);
  s->MinorFunction = IRP_MN_QUERY_INTERFACE;
  s->Parameters.QueryInterface.InterfaceType = &kToyInterface;
  s->Parameters.QueryInterface.Size = 36;
  s->Parameters.QueryInterface.Version = 0x200;
  s->Parameters.QueryInterface.Interface = &iface;
  if (IoCallDriver(device_->ClassDevice(), irp) == STATUS_PENDING) {
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  }
  EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
  EXPECT_EQ(iface.Version, 0x200);
  EXPECT_EQ(toy.unknownCommands, 1);

  EXPECT_EQ(device_->SetPowerState(PowerDeviceD3), STATUS_SUCCESS);
  EXPECT_EQ(toy.power, PowerDeviceD3);
  EXPECT_EQ(device_->SurpriseRemoval(), STATUS_SUCCESS);
  EXPECT_TRUE(toy.removed);
  EXPECT_EQ(pin_->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(pin_->Close(), STATUS_SUCCESS);
  EXPECT_EQ(device_->Uninitialize(), STATUS_SUCCESS);
  pin_.reset();
  device_.reset();
  EXPECT_TRUE(Violations().empty()) << Violations().front();
}

// Frames that take longer than the driver's 10-ms timer (a loaded machine) still complete the
// reads in the order they were queued.
TEST_F(StreamTest, ReadsCompleteInQueueOrderWhenFramesOverrun) {
  Toy().slowFrames = true;
  CreateAndOpen();
  ASSERT_EQ(pin_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  std::vector<std::vector<uint8_t>> buffers(12, std::vector<uint8_t>(28800));
  for (size_t i = 0; i < buffers.size(); ++i)
    ASSERT_EQ(pin_->QueueRead(buffers[i].data(), ULONG(buffers[i].size()), i), STATUS_PENDING);
  LONGLONG lastPicture = 0;
  for (size_t i = 0; i < buffers.size(); ++i) {
    ReadCompletion c;
    ASSERT_TRUE(pin_->WaitRead(&c, 5 * kSecond)) << i;
    EXPECT_EQ(c.tag, i);
    EXPECT_GT(c.frameInfo.PictureNumber, lastPicture);
    lastPicture = c.frameInfo.PictureNumber;
  }
  ASSERT_EQ(pin_->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_TRUE(Violations().empty());
}

TEST_F(StreamTest, TimeoutsTickAndCancelReachesTheDriver) {
  Toy().readTimeout = 2;
  CreateAndOpen();
  // Stopped: the toy keeps the reads without completing them.
  std::vector<uint8_t> a(28800), b(28800);
  ASSERT_EQ(pin_->QueueRead(a.data(), ULONG(a.size()), 1), STATUS_PENDING);
  ASSERT_EQ(pin_->QueueRead(b.data(), ULONG(b.size()), 2), STATUS_PENDING);
  EXPECT_EQ(pin_->PendingReads(), 2u);
  // Each read's 2-s counter runs out and the driver reloads it: the handler keeps being called.
  ASSERT_TRUE(Eventually([] { return Toy().timeouts >= 4; }));

  EXPECT_TRUE(pin_->CancelRead(1));
  ReadCompletion c;
  ASSERT_TRUE(pin_->WaitRead(&c, 5 * kSecond));
  EXPECT_EQ(c.tag, 1u);
  EXPECT_EQ(c.status, STATUS_CANCELLED);
  EXPECT_EQ(c.dataUsed, 0u);
  EXPECT_EQ(Toy().cancels, 1);
  EXPECT_FALSE(pin_->CancelRead(1));  // completed: nothing left to cancel
  EXPECT_FALSE(pin_->WaitRead(&c, kSecond / 10));
  // Close completes the other read.
  EXPECT_EQ(pin_->Close(), STATUS_SUCCESS);
  ASSERT_TRUE(pin_->WaitRead(&c, 5 * kSecond));
  EXPECT_EQ(c.tag, 2u);
  EXPECT_EQ(c.status, STATUS_CANCELLED);
  EXPECT_TRUE(Violations().empty());
}

TEST_F(StreamTest, ReadsFromSeveralThreadsCompleteOnceEach) {
  CreateAndOpen();
  constexpr int kThreads = 3, kReads = 20;
  std::vector<std::vector<uint8_t>> buffers(kThreads * kReads, std::vector<uint8_t>(28800));
  std::mutex m;
  std::multiset<uint64_t> seen;
  pin_->SetReadCallback([&](const ReadCompletion& c) {
    std::lock_guard<std::mutex> lock(m);
    seen.insert(c.tag);
  });
  ASSERT_EQ(pin_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kReads; ++i) {
        const int n = t * kReads + i;
        pin_->QueueRead(buffers[n].data(), ULONG(buffers[n].size()), uint64_t(n));
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(m);
    return seen.size() == size_t(kThreads * kReads);
  }));
  for (int n = 0; n < kThreads * kReads; ++n) EXPECT_EQ(seen.count(uint64_t(n)), 1u) << n;
  EXPECT_EQ(pin_->PendingReads(), 0u);
  EXPECT_TRUE(Violations().empty());
}

TEST_F(StreamTest, RequestCompletedElsewhereWhileTheDriverCallRuns) {
  // Other senders' waits drop finished records; one whose driver call has not returned yet is
  // still in use and must stay.
  CreateAndOpen();
  Toy().completeControlElsewhere = true;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        KSSTATE state;
        if (pin_->GetState(&state) != STATUS_SUCCESS) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  Toy().completeControlElsewhere = false;
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(Violations().empty());
}

TEST_F(StreamTest, DriverThatKeepsSynchronisationGetsOneCallAtATime) {
  Toy().synchronized = true;
  ASSERT_EQ(ToyDriverEntry(&driver_, nullptr), STATUS_SUCCESS);
  ASSERT_EQ(Device::Create(&driver_, bus_, &device_), STATUS_SUCCESS);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        KSPROPERTY_VIDEOPROCAMP_S p{};
        ULONG returned = 0;
        EXPECT_EQ(device_->GetProperty(kToyPropertySet, 0, &p, sizeof(p), &returned),
                  STATUS_SUCCESS);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(Toy().mostInProperty, 1);
  EXPECT_TRUE(Violations().empty());
}

TEST_F(StreamTest, SecondCompletionIsReportedWithCommandAndStream) {
  Toy().completeReadsTwice = true;
  CreateAndOpen();
  std::vector<uint8_t> a(28800);
  ASSERT_EQ(pin_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_EQ(pin_->QueueRead(a.data(), ULONG(a.size()), 1), STATUS_PENDING);
  ReadCompletion c;
  ASSERT_TRUE(pin_->WaitRead(&c, 5 * kSecond));
  ASSERT_TRUE(Eventually([&] { return !Violations().empty(); }));
  EXPECT_EQ(Violations()[0], "SRB_READ_DATA (stream 0) completed twice");
  EXPECT_FALSE(pin_->WaitRead(&c, kSecond / 10));  // delivered once

  // A completion of something the class never sent is caught too.
  HW_STREAM_REQUEST_BLOCK stray{};
  StreamClassDeviceNotification(DeviceRequestComplete, device_->Extension(), &stray);
  EXPECT_EQ(Violations().size(), 2u);
  EXPECT_NE(Violations()[1].find("did not send"), std::string::npos);
}

// A late second completion of a read arrives after the client queued its next read. It is
// reported, and the next read is not taken as completed by it: it completes with its own data.
TEST_F(StreamTest, LateSecondCompletionIsNotTakenForTheNextRead) {
  CreateAndOpen();
  std::vector<uint8_t> a(28800), b(28800);
  ASSERT_EQ(pin_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_EQ(pin_->QueueRead(a.data(), ULONG(a.size()), 1), STATUS_PENDING);
  ReadCompletion c;
  ASSERT_TRUE(pin_->WaitRead(&c, 5 * kSecond));
  EXPECT_EQ(c.tag, 1u);
  Toy().repeatLastCompletion = true;
  ASSERT_EQ(pin_->QueueRead(b.data(), ULONG(b.size()), 2), STATUS_PENDING);
  ASSERT_TRUE(pin_->WaitRead(&c, 5 * kSecond));
  EXPECT_EQ(c.tag, 2u);
  EXPECT_EQ(c.data, b.data());
  EXPECT_EQ(c.dataUsed, 1000u) << "completed by the stale completion, not by its own";
  ASSERT_EQ(pin_->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  ASSERT_EQ(Violations().size(), 1u);
  EXPECT_EQ(Violations()[0], "SRB_READ_DATA (stream 0) completed twice");
  EXPECT_FALSE(pin_->WaitRead(&c, kSecond / 10));
}

TEST_F(StreamTest, RequestLeftPendingIsReportedAtCloseAndTeardown) {
  Toy().keepReadsAtClose = true;
  CreateAndOpen();
  std::vector<uint8_t> a(28800);
  ASSERT_EQ(pin_->QueueRead(a.data(), ULONG(a.size()), 1), STATUS_PENDING);
  EXPECT_EQ(pin_->Close(), STATUS_SUCCESS);
  ASSERT_EQ(Violations().size(), 1u);
  EXPECT_EQ(Violations()[0], "SRB_READ_DATA (stream 0) still pending after SRB_CLOSE_STREAM");
  device_.reset();
  ASSERT_EQ(Violations().size(), 2u);
  EXPECT_EQ(Violations()[1], "SRB_READ_DATA (stream 0) never completed");
}

// Extensions are zeroed pool blocks, and freeing one checks what the driver left in it: a timer
// still armed inside, or a write past its end, is a fatal error (recorded, as the free happens
// in a destructor) and the block is kept.
TEST_F(StreamTest, ExtensionsAreZeroedPoolBlocksCheckedWhenFreed) {
  CreateAndOpen();
  EXPECT_TRUE(Toy().extensionsZeroed);
  size_t extensions = 0;
  for (const auto& b : rt_->LiveBlocks()) extensions += kernel::TagName(b.tag) == "QxSx" ? 1 : 0;
  EXPECT_GE(extensions, 2u);  // the device's and the stream's, at least
  pin_.reset();
  device_.reset();
  EXPECT_TRUE(rt_->FatalErrors().empty());

  const struct {
    bool ToyState::*misuse;
    const char* report;
  } cases[] = {
      {&ToyState::timerInStreamExtension, "armed timer"},
      {&ToyState::writePastStreamExtension, "red zone was written 1 byte(s) past its end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    Toy().*c.misuse = true;
    const size_t before = rt_->FatalErrors().size();
    CreateAndOpen();
    pin_.reset();
    device_.reset();
    Toy().*c.misuse = false;
    const auto fatals = rt_->FatalErrors();
    ASSERT_EQ(fatals.size(), before + 1);
    EXPECT_NE(fatals.back().find(c.report), std::string::npos) << fatals.back();
  }
  expectedFatals_ = 2;
  expectCleanTeardown_ = false;  // the blocks were kept, one with its timer armed
}

// Data and control requests reach the driver at the level the client is told to use; adapter
// requests stay at PASSIVE_LEVEL (the toy's close flushes DPCs, which is passive-only).
TEST_F(StreamTest, StreamRequestsArriveAtTheChosenLevel) {
  using Level = Device::Options::Level;
  const struct {
    Level level;
    bool passive, dispatch;  // levels that must be seen
  } cases[] = {{Level::kPassive, true, false},
               {Level::kDispatch, false, true},
               {Level::kRandom, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.level));
    ResetToy();
    Device::Options options;
    options.streamRequestLevel = c.level;
    ASSERT_EQ(Device::Create(&driver_, bus_, options, &device_), STATUS_SUCCESS);
    std::vector<uint8_t> format;
    const KS_DATARANGE_VIDEO range = ToyRange();
    ASSERT_EQ(device_->Intersect(0, &range.DataRange, &format), STATUS_SUCCESS);
    ASSERT_EQ(device_->Open(0, reinterpret_cast<PKSDATAFORMAT>(format.data()), &pin_),
              STATUS_SUCCESS);
    ASSERT_EQ(pin_->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    std::vector<uint8_t> buffer(28800);
    for (int i = 0; i < 24; ++i) {
      KSSTATE state;
      ASSERT_EQ(pin_->GetState(&state), STATUS_SUCCESS);
      pin_->QueueRead(buffer.data(), ULONG(buffer.size()), uint64_t(i));
      ReadCompletion done;
      ASSERT_TRUE(pin_->WaitRead(&done, 5 * kSecond));
    }
    ASSERT_EQ(pin_->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    pin_.reset();
    device_.reset();
    EXPECT_EQ(Toy().dataAtPassive > 0, c.passive);
    EXPECT_EQ(Toy().dataAtDispatch > 0, c.dispatch);
    EXPECT_EQ(Toy().controlAtPassive > 0, c.passive);
    EXPECT_EQ(Toy().controlAtDispatch > 0, c.dispatch);
  }
  EXPECT_TRUE(Violations().empty());
}

TEST_F(StreamTest, RegistrationAndInitialisationFailures) {
  HW_INITIALIZATION_DATA bad{};
  bad.HwInitializationDataSize = sizeof(bad);
  DRIVER_OBJECT other{};
  EXPECT_EQ(StreamClassRegisterAdapter(&other, nullptr, &bad),
            STATUS_INVALID_PARAMETER);  // no HwReceivePacket
  EXPECT_EQ(Device::Create(&other, bus_, &device_), STATUS_NO_SUCH_DEVICE);
  Toy().failInitialize = true;
  EXPECT_EQ(Device::Create(&driver_, bus_, &device_), STATUS_NO_SUCH_DEVICE);
  EXPECT_EQ(device_, nullptr);
  EXPECT_TRUE(Violations().empty());
}

}  // namespace
}  // namespace qx::stream::test
