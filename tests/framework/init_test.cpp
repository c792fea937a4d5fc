// Device initialisation, USB configuration, control requests and the query interface.
#include <gtest/gtest.h>

#include <atomic>

#include "sim/camera.h"
#include "tests/framework/fixture.h"
#include "tests/framework/scripted_device.h"

namespace qx::framework::test {
namespace {

class InitTest : public FrameworkTest {};

TEST_F(InitTest, InitialisesOnTheSimulatedCamera) {
  sim::SimCamera& camera = Make<sim::SimCamera>();
  Layer().alternateSetting = 7;
  ASSERT_EQ(CreateDevice(), STATUS_SUCCESS);
  EXPECT_EQ(Layer().configure, 1);
  EXPECT_EQ(Layer().initialize, 1);
  EXPECT_EQ(Layer().deviceDescriptor.idVendor, 0xF0C7);
  EXPECT_EQ(camera.Configuration(), 1);
  ASSERT_EQ(device_->StreamCount(), 1u);
  const HW_STREAM_INFORMATION* info = device_->StreamInfo(0);
  EXPECT_EQ(*info->Name, PINNAME_VIDEO_CAPTURE);
  EXPECT_EQ(info->NumStreamPropArrayEntries, 2u);
  EXPECT_EQ(device_->Header().NumDevEventArrayEntries, 1u);  // CAMCTL_DEVICE_EVENTS
  ASSERT_NE(device_->Header().Topology, nullptr);
  EXPECT_EQ(device_->Header().Topology->CategoriesCount, 3u);

  // Register programs run through the framework's control path.
  ULONG length = 2;
  USHORT value = 0;
  EXPECT_EQ(CamControlRequest(DeviceData(), 2, 0x1234, 7, nullptr, nullptr, FALSE), STATUS_SUCCESS);
  EXPECT_EQ(camera.BridgeRegister(2, 7), 0x1234);
  EXPECT_EQ(CamControlRequest(DeviceData(), 2, 0, 7, &value, &length, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(length, 2u);
  EXPECT_EQ(value, 0x1234);
  EXPECT_EQ(device_->Uninitialize(), STATUS_SUCCESS);
  EXPECT_EQ(Layer().uninitialize, 1);
}

TEST_F(InitTest, ConfigurationDescriptorIsReadWhole) {
  struct Case {
    std::vector<Endpoint> endpoints;
    size_t extra;
    std::vector<uint16_t> reads;
  };
  const std::vector<Case> cases = {
      {{{kIsoIn, 1, kIsoPacket, 1}}, 0, {64}},  // 41 bytes: one read
      {DefaultEndpoints(), 300 - 83, {64, 300}},
  };
  for (const Case& c : cases) {
    ScriptedDevice& device = Make<ScriptedDevice>();
    {
      std::lock_guard<std::mutex> lock(device.mutex);
      device.configuration = MakeConfiguration(c.endpoints, c.extra);
    }
    ASSERT_EQ(CreateDevice(), STATUS_SUCCESS);
    EXPECT_EQ(device.descriptorReadLengths, c.reads);
    EXPECT_EQ(Layer().lastPipes, c.endpoints.size());
    Detach();
  }
}

TEST_F(InitTest, InitialisationFailures) {
  struct Case {
    const char* what;
    void (*setup)(ScriptedDevice&, TestLayer&);
    NTSTATUS expected;
    bool configured;  // DevConfigure ran (and DevUninitialize must undo it)
  };
  const Case cases[] = {
      {"device descriptor short",
       [](ScriptedDevice& d, TestLayer&) { d.deviceDescriptorLength = 8; },
       STATUS_DEVICE_DATA_ERROR, false},
      {"configuration read stalls",
       [](ScriptedDevice& d, TestLayer&) { d.stallConfigurationRead = true; }, STATUS_UNSUCCESSFUL,
       false},
      {"configuration claims more than it has",
       [](ScriptedDevice& d, TestLayer&) { d.claimedTotal = 50; }, STATUS_DEVICE_DATA_ERROR, false},
      {"no data pipe", [](ScriptedDevice&, TestLayer& t) { t.pipeWords = {0x0103}; },
       STATUS_INVALID_PARAMETER, true},
      {"DevConfigure fails",
       [](ScriptedDevice&, TestLayer& t) { t.configureStatus = STATUS_UNSUCCESSFUL; },
       STATUS_INSUFFICIENT_RESOURCES, false},
      {"DevInitialize fails",
       [](ScriptedDevice&, TestLayer& t) { t.initializeStatus = STATUS_DEVICE_NOT_READY; },
       STATUS_DEVICE_NOT_READY, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedDevice& device = Make<ScriptedDevice>();
    {
      std::lock_guard<std::mutex> lock(device.mutex);
      c.setup(device, Layer());
    }
    const NTSTATUS status = CreateDevice();
    if (c.expected == STATUS_UNSUCCESSFUL) {
      EXPECT_FALSE(NT_SUCCESS(status));
    } else {
      EXPECT_EQ(status, c.expected);
    }
    EXPECT_EQ(Layer().uninitialize, c.configured ? 1 : 0);
    Detach();
    // Nothing of the failed device is left in the pool.
    rt_->Quiesce();
    EXPECT_EQ(rt_->Pool().blocksInUse, 0u) << c.what;
  }
}

TEST_F(InitTest, PipeWordsDecideTheStreams) {
  struct Case {
    std::vector<USHORT> words;
    ULONG streams;
  };
  const Case cases[] = {
      {{0x0101, 0x0000}, 1},
      {{0x0201}, 2},                  // a virtual still stream on the video pipe
      {{0x0101, 0x0102}, 2},          // iso video, bulk still
      {{0x0101, 0x0000, 0x0800}, 1},  // unused
  };
  for (const Case& c : cases) {
    Make<ScriptedDevice>();
    Layer().pipeWords = c.words;
    ASSERT_EQ(CreateDevice(), STATUS_SUCCESS);
    EXPECT_EQ(device_->StreamCount(), c.streams);
    if (c.streams == 2) {
      EXPECT_EQ(*device_->StreamInfo(1)->Name, PINNAME_VIDEO_STILL);
    }
    Detach();
  }
}

TEST_F(InitTest, RegistrationVersionAndTableFallback) {
  // A registration with another version stores nothing; the table passed with the request is
  // used instead (and the control flags stay 0: no device event is published).
  Make<ScriptedDevice>();
  Layer().version = 0x100;
  ASSERT_EQ(CreateDevice(), STATUS_SUCCESS);
  EXPECT_EQ(Layer().initialize, 1);
  EXPECT_EQ(device_->Header().NumDevEventArrayEntries, 0u);
  EXPECT_EQ(CamRegisterCallbacks(DeviceData(), nullptr, 0x100, 0), CAM_INTERFACE_VERSION);
}

TEST_F(InitTest, ControlRequests) {
  ScriptedDevice& device = Make<ScriptedDevice>();
  ASSERT_EQ(CreateDevice(), STATUS_SUCCESS);
  // A read of 8 bytes that the device answers with 2.
  UCHAR buffer[8] = {};
  ULONG length = sizeof(buffer);
  EXPECT_EQ(CamControlRequest(DeviceData(), 0x10, 1, 2, buffer, &length, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(length, 2u);
  EXPECT_EQ(buffer[0], 0xA0);
  EXPECT_EQ(buffer[1], 0xA1);
  EXPECT_EQ(buffer[2], 0);
  // A write without data stage.
  EXPECT_EQ(CamControlRequest(DeviceData(), 0x11, 5, 6, nullptr, nullptr, FALSE), STATUS_SUCCESS);
  {
    std::lock_guard<std::mutex> lock(device.mutex);
    const usb::SetupPacket& s = device.controls.back();
    EXPECT_EQ(s.bmRequestType, 0x40);
    EXPECT_EQ(s.bRequest, 0x11);
    EXPECT_EQ(s.wValue, 5);
    EXPECT_EQ(s.wIndex, 6);
    EXPECT_EQ(s.wLength, 0);
  }
  // At dispatch level the request is deferred and its callback runs at passive level.
  struct Seen {
    std::atomic<int> calls{0};
    std::atomic<NTSTATUS> status{STATUS_PENDING};
    std::atomic<int> irql{-1};
  } seen;
  ULONG asyncLength = 2;
  UCHAR asyncBuffer[2] = {};
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  const NTSTATUS queued = CamControlRequestAsync(
      DeviceData(), 0x10, 0, 0, asyncBuffer, &asyncLength, TRUE,
      [](PVOID, PVOID context, NTSTATUS status) NTAPI {
        auto* s = static_cast<Seen*>(context);
        s->status = status;
        s->irql = KeGetCurrentIrql();
        ++s->calls;
      },
      &seen);
  KeLowerIrql(old);
  EXPECT_EQ(queued, STATUS_PENDING);
  ASSERT_TRUE(Eventually([&] { return seen.calls == 1; }));
  EXPECT_EQ(seen.status, STATUS_SUCCESS);
  EXPECT_EQ(seen.irql, PASSIVE_LEVEL);
  EXPECT_EQ(asyncLength, 2u);
  EXPECT_EQ(asyncBuffer[1], 0xA1);

  // Once the device is uninitialised nothing reaches the bus.
  ASSERT_EQ(device_->Uninitialize(), STATUS_SUCCESS);
  size_t before;
  {
    std::lock_guard<std::mutex> lock(device.mutex);
    before = device.controls.size();
  }
  EXPECT_EQ(CamControlRequest(DeviceData(), 0x11, 0, 0, nullptr, nullptr, FALSE),
            STATUS_DEVICE_DATA_ERROR);
  std::lock_guard<std::mutex> lock(device.mutex);
  EXPECT_EQ(device.controls.size(), before);
}

// A control request deferred at dispatch level whose callback is still running when the device
// goes. The callback ends by touching the device data, as a device layer's does: every way a
// device is torn down waits for it, and a request deferred once the device is uninitialised fails
// at once without reaching the bus.
struct SlowCallback {
  std::atomic<int> started{0}, finished{0};
  std::atomic<NTSTATUS> status{STATUS_PENDING};
  ULONG length = 2;
  UCHAR buffer[2] = {};
};
SlowCallback* g_slow = nullptr;

VOID CAMAPI SlowDone(PVOID deviceData, PVOID context, NTSTATUS status) {
  auto* s = static_cast<SlowCallback*>(context);
  ++s->started;
  LARGE_INTEGER delay;
  delay.QuadPart = -kSecond / 2;
  KeDelayExecutionThread(KernelMode, FALSE, &delay);
  volatile ULONG* field = &static_cast<TestDeviceData*>(deviceData)->Pipes;
  *field = *field + 0;
  s->status = status;
  ++s->finished;
}

NTSTATUS QueueSlow(PVOID deviceData, SlowCallback* s) {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  const NTSTATUS status =
      CamControlRequestAsync(deviceData, 0x10, 0, 0, s->buffer, &s->length, TRUE, SlowDone, s);
  KeLowerIrql(old);
  return status;
}

TEST_F(InitTest, TeardownWaitsForDeferredControlRequests) {
  enum class Way { kUninitialise, kLastClose, kFailedInitialisation };
  for (Way way : {Way::kUninitialise, Way::kLastClose, Way::kFailedInitialisation}) {
    SCOPED_TRACE(static_cast<int>(way));
    ScriptedDevice& device = Make<ScriptedDevice>();
    SlowCallback slow;
    if (way == Way::kFailedInitialisation) {
      g_slow = &slow;
      Layer().initializeStatus = STATUS_UNSUCCESSFUL;
      Layer().onInitialize = [](PVOID deviceData) {
        EXPECT_EQ(QueueSlow(deviceData, g_slow), STATUS_PENDING);
      };
      EXPECT_EQ(CreateDevice(), STATUS_UNSUCCESSFUL);
      EXPECT_EQ(slow.finished, 1);
      EXPECT_EQ(Layer().uninitialize, 1);
      g_slow = nullptr;
      Detach();
      continue;
    }
    ASSERT_EQ(CreateDevice(), STATUS_SUCCESS);
    stream::Pin* pin = nullptr;
    if (way == Way::kLastClose) {
      ASSERT_EQ(Open(0, &pin), STATUS_SUCCESS);
    }
    ASSERT_EQ(QueueSlow(DeviceData(), &slow), STATUS_PENDING);
    ASSERT_TRUE(Eventually([&] { return slow.started == 1; }));
    ASSERT_EQ(device_->Uninitialize(), STATUS_SUCCESS);
    if (way == Way::kLastClose) {
      pins_.clear();  // the last close tears the device down
    }
    EXPECT_EQ(slow.finished, 1);
    EXPECT_EQ(slow.status, STATUS_SUCCESS);

    SlowCallback late;
    size_t before;
    {
      std::lock_guard<std::mutex> lock(device.mutex);
      before = device.controls.size();
    }
    EXPECT_EQ(QueueSlow(DeviceData(), &late), STATUS_DEVICE_DATA_ERROR);
    {
      std::lock_guard<std::mutex> lock(device.mutex);
      EXPECT_EQ(device.controls.size(), before);
    }
    Detach();
    EXPECT_EQ(late.started, 0);
  }
}

// The 9-s limit of a synchronous request, in virtual time: the device's creation takes no
// clock time however slow the machine, and the limit none of real time.
class SyncLimitTest : public FrameworkTest {
  double Scale() const override { return 0.0; }
  bool VirtualTime() const override { return true; }
};

TEST_F(SyncLimitTest, UnansweredRequestIsCancelledAfterNineSeconds) {
  ScriptedDevice& device = Make<ScriptedDevice>();
  ASSERT_EQ(CreateDevice(), STATUS_SUCCESS);
  {
    std::lock_guard<std::mutex> lock(device.mutex);
    device.neverAnswerVendor = true;
  }
  const LONGLONG before = kernel::Clock::InterruptTime();
  EXPECT_EQ(CamControlRequest(DeviceData(), 0x10, 0, 0, nullptr, nullptr, FALSE),
            STATUS_IO_TIMEOUT);
  EXPECT_GE(kernel::Clock::InterruptTime() - before, 9 * kSecond);
  {
    std::lock_guard<std::mutex> lock(device.mutex);
    device.neverAnswerVendor = false;
  }
  // The cancelled request left the control pipe usable.
  EXPECT_EQ(CamControlRequest(DeviceData(), 0x10, 0, 0, nullptr, nullptr, FALSE), STATUS_SUCCESS);
}

// Query interface through a plug-and-play request to the class device object.
NTSTATUS QueryInterface(PDEVICE_OBJECT classDevice, const GUID& type, USHORT size, USHORT version,
                        UCHAR minor, CamServiceTable* table) {
  PIRP irp = IoAllocateIrp(classDevice->StackSize, FALSE);
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_PNP;
  next->MinorFunction = minor;
  next->Parameters.QueryInterface.InterfaceType = &type;
  next->Parameters.QueryInterface.Size = size;
  next->Parameters.QueryInterface.Version = version;
  next->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(table);
  next->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
  IoSetCompletionRoutine(
      irp,
      [](PDEVICE_OBJECT, PIRP, PVOID context) NTAPI -> NTSTATUS {
        KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
        return STATUS_MORE_PROCESSING_REQUIRED;
      },
      &event, TRUE, TRUE, TRUE);
  if (IoCallDriver(classDevice, irp) == STATUS_PENDING)
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  const NTSTATUS status = irp->IoStatus.Status;
  IoFreeIrp(irp);
  return status;
}

TEST_F(InitTest, QueryInterface) {
  Make<ScriptedDevice>();
  ASSERT_EQ(CreateDevice(), STATUS_SUCCESS);
  CamServiceTable table{};
  table.Context = &table;
  ASSERT_EQ(QueryInterface(device_->ClassDevice(), CAM_SERVICE_TABLE_GUID, 36, 0x200,
                           IRP_MN_QUERY_INTERFACE, &table),
            STATUS_SUCCESS);
  EXPECT_EQ(table.Size, 36);
  EXPECT_EQ(table.Version, 0x200);
  EXPECT_EQ(table.Context, &table);  // left as the requester gave it
  EXPECT_EQ(table.WaitDeviceEvent, &CamSvcWaitDeviceEvent);
  EXPECT_EQ(table.BulkTransfer, &CamSvcBulkTransfer);
  EXPECT_EQ(table.ChangeFormat, &CamSvcChangeFormat);
  EXPECT_EQ(table.SetIsoState, &CamSvcSetIsoState);
  EXPECT_EQ(table.CancelBulk, &CamSvcCancelBulk);

  struct Case {
    GUID type;
    USHORT size, version;
    UCHAR minor;
    NTSTATUS expected;
  };
  const Case cases[] = {
      {CAM_SERVICE_TABLE_GUID, 32, 0x200, IRP_MN_QUERY_INTERFACE, STATUS_NOT_SUPPORTED},
      {CAM_SERVICE_TABLE_GUID, 36, 0x100, IRP_MN_QUERY_INTERFACE, STATUS_NOT_SUPPORTED},
      {KSCATEGORY_VIDEO, 36, 0x200, IRP_MN_QUERY_INTERFACE, STATUS_NOT_SUPPORTED},
      // Another minor function is not the framework's: the request keeps its status.
      {CAM_SERVICE_TABLE_GUID, 36, 0x200, IRP_MN_QUERY_CAPABILITIES, STATUS_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    CamServiceTable other{};
    EXPECT_EQ(QueryInterface(device_->ClassDevice(), c.type, c.size, c.version, c.minor, &other),
              c.expected);
    EXPECT_EQ(other.SetIsoState, nullptr);
  }
}

TEST_F(InitTest, AdapterRequestWithoutProcessingOnlyFindsTheData) {
  Make<ScriptedDevice>();
  ASSERT_EQ(CreateDevice(), STATUS_SUCCESS);
  HW_STREAM_REQUEST_BLOCK srb{};
  srb.Command = SRB_PAGING_OUT_DRIVER;
  srb.Status = STATUS_PENDING;
  srb.HwDeviceExtension = device_->Extension();
  PDEVICE_OBJECT bus = nullptr;
  EXPECT_EQ(CamAdapterRequest(&srb, nullptr, &bus, FALSE), DeviceData());
  EXPECT_EQ(bus, busDevice_->DeviceObject());
  EXPECT_EQ(srb.Status, STATUS_PENDING);  // not completed
  EXPECT_EQ(CamExtensionFromDeviceData(DeviceData()), device_->Extension());
  EXPECT_EQ(CamBusDeviceFromDeviceData(DeviceData()), busDevice_->DeviceObject());
  // A request from a device with access ranges is refused before anything reaches the bus;
  // the stream class did not send this one, which it reports.
  PORT_CONFIGURATION_INFORMATION config{};
  config.NumberOfAccessRanges = 1;
  srb.Command = SRB_INITIALIZE_DEVICE;
  srb.CommandData.ConfigInfo = &config;
  CamAdapterRequest(&srb, nullptr, nullptr, TRUE);
  EXPECT_EQ(srb.Status, STATUS_NO_SUCH_DEVICE);
  std::lock_guard<std::mutex> lock(mutex_);
  ASSERT_EQ(violations_.size(), 1u);
  violations_.clear();
}

}  // namespace
}  // namespace qx::framework::test
