// The simulated camera behind the bus device object: its real descriptors pass the checks, and
// video arrives through URBs in IRPs the way the driver will ask for it.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/usb/bus_device.h"
#include "platform/usb/virtual_bus.h"
#include "sim/camera.h"
#include "sim/descriptors.h"
#include "sim/faults.h"
#include "tests/kernel/fixture.h"

namespace qx::usb::test {
namespace {

// Drives the simulated camera as a client driver would: each test allocates an IRP, points it at a
// URB or port request, sends it to the bus device and steps bus frames by hand. The completion
// routine copies the result into this record and keeps the IRP for the test to free. No bus thread
// runs here, so bus time moves just when a test asks for frames, and the fixture's Quiesce lets
// deferred completions finish before a result is read.
struct Done {
  std::atomic<bool> finished{false};
  NTSTATUS status = STATUS_PENDING;
};

// Returning STATUS_MORE_PROCESSING_REQUIRED stops the I/O manager's completion work on the IRP, so
// it stays allocated and the sender frees it.
NTSTATUS NTAPI Signal(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* done = static_cast<Done*>(context);
  done->status = irp->IoStatus.Status;
  // Set after status: a thread that sees finished as true can then read the final status.
  done->finished = true;
  return STATUS_MORE_PROCESSING_REQUIRED;
}

class SimCameraTest : public kernel::test::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    ASSERT_EQ(BusDevice::Create(&bus_, &dev_), STATUS_SUCCESS);
  }
  void TearDown() override {
    // The device object was created on the fixture's runtime, so it goes before that runtime is
    // torn down.
    dev_.reset();
    KernelTest::TearDown();
  }
  // Sends one URB and runs bus frames until it completes.
  NTSTATUS Call(void* urb, uint32_t maxFrames = 200) {
    PIRP irp = IoAllocateIrp(dev_->DeviceObject()->StackSize, FALSE);
    Done done;
    // A sender fills the next stack location, because IoCallDriver makes it the current one for
    // the bus device.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.Others.Argument1 = urb;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    IoSetCompletionRoutine(irp, Signal, &done, TRUE, TRUE, TRUE);
    IoCallDriver(dev_->DeviceObject(), irp);
    for (uint32_t f = 0; f < maxFrames && !done.finished; ++f) {
      bus_.RunFrames(1);
      rt_->Quiesce();
    }
    rt_->Quiesce();  // the completing DPC is done with the request
    const NTSTATUS status = done.finished ? done.status : STATUS_PENDING;
    // A request still pending belongs to the bus, so its IRP must not be freed here.
    if (status != STATUS_PENDING) IoFreeIrp(irp);
    return status;
  }
  // Sends a vendor request without a data stage: buffer, length and flags stay zero, and the value
  // travels in the setup packet alone.
  NTSTATUS Vendor(uint8_t group, uint16_t index, uint16_t value) {
    _URB_CONTROL_VENDOR_OR_CLASS_REQUEST u{};
    u.Hdr.Length = sizeof(u);
    u.Hdr.Function = URB_FUNCTION_VENDOR_DEVICE;
    u.Request = group;
    u.Value = value;
    u.Index = index;
    return Call(&u);
  }

  sim::SimCamera cam_;
  VirtualBus bus_{&cam_};
  std::unique_ptr<BusDevice> dev_;
};

TEST_F(SimCameraTest, VideoArrivesThroughUrbs) {
  std::vector<uint8_t> config(64);
  _URB_CONTROL_DESCRIPTOR_REQUEST d{};
  d.Hdr.Length = sizeof(d);
  d.Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
  d.DescriptorType = USB_CONFIGURATION_DESCRIPTOR_TYPE;
  d.TransferBuffer = config.data();
  d.TransferBufferLength = 64;
  ASSERT_EQ(Call(&d), STATUS_SUCCESS);
  // wTotalLength is little-endian: bytes 0x2C and 0x01 give 300, which calls for a second read of
  // the full size.
  const uint16_t total = uint16_t(config[2] | config[3] << 8);
  if (total > 64) {
    config.assign(total, 0);
    // Growing the vector may move its storage, so the URB needs the new address.
    d.TransferBuffer = config.data();
    d.TransferBufferLength = total;
    ASSERT_EQ(Call(&d), STATUS_SUCCESS);
  }
  config.resize(total);
  Configuration parsed;
  std::string why;
  ASSERT_TRUE(ParseConfiguration(config.data(), config.size(), &parsed, &why)) << why;
  EXPECT_EQ(parsed.settings.size(), size_t(sim::kAlternateSettings));

  auto* cfg = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
  USBD_INTERFACE_LIST_ENTRY list[2] = {
      {USBD_ParseConfigurationDescriptorEx(cfg, cfg, 0, -1, -1, -1, -1), nullptr},
      {nullptr, nullptr}};
  PURB select = USBD_CreateConfigurationRequestEx(cfg, list);
  ASSERT_NE(select, nullptr);
  ASSERT_EQ(Call(select), STATUS_SUCCESS);
  // The handle is copied out because the URB that carries it is freed on the next line.
  const USBD_CONFIGURATION_HANDLE handle = select->UrbSelectConfiguration.ConfigurationHandle;
  ExFreePool(select);

  ASSERT_EQ(Vendor(2, 7, 0x0A | 0x2000), STATUS_SUCCESS);  // 160 x 120
  ASSERT_EQ(Vendor(2, 6, 0x015), STATUS_SUCCESS);
  // The structure ends in a variable number of pipe records, so the buffer is sized for two pipes,
  // and Interface.Length has to say the same.
  std::vector<uint8_t> si(offsetof(_URB_SELECT_INTERFACE, Interface) + GET_USBD_INTERFACE_SIZE(2));
  auto* s = reinterpret_cast<_URB_SELECT_INTERFACE*>(si.data());
  s->Hdr.Length = USHORT(si.size());
  s->Hdr.Function = URB_FUNCTION_SELECT_INTERFACE;
  s->ConfigurationHandle = handle;
  s->Interface.Length = USHORT(GET_USBD_INTERFACE_SIZE(2));
  s->Interface.AlternateSetting = 7;
  ASSERT_EQ(Call(s), STATUS_SUCCESS);
  const USBD_PIPE_INFORMATION video = s->Interface.Pipes[0];
  ASSERT_EQ(video.EndpointAddress, sim::kVideoEndpoint);
  ASSERT_EQ(video.MaximumPacketSize, 1023);
  ASSERT_EQ(Vendor(2, 5, 7), STATUS_SUCCESS);       // power on
  ASSERT_EQ(Vendor(2, 1, 0xC002), STATUS_SUCCESS);  // capture on

  // 32-packet transfers back to back: frame starts (0) and sequence bytes arrive in order.
  std::vector<uint8_t> buffer(32 * 1023);
  std::vector<uint8_t> urbBytes(GET_ISO_URB_SIZE(32));
  int starts = 0, dataPackets = 0;
  for (int transfer = 0; transfer < 8; ++transfer) {
    auto* u = reinterpret_cast<_URB_ISOCH_TRANSFER*>(urbBytes.data());
    // The same URB storage serves all eight transfers, so results of the previous one are wiped
    // first.
    std::fill(urbBytes.begin(), urbBytes.end(), 0);
    u->Hdr.Length = USHORT(urbBytes.size());
    u->Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    u->PipeHandle = video.PipeHandle;
    u->TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP;
    u->TransferBuffer = buffer.data();
    u->TransferBufferLength = ULONG(buffer.size());
    u->NumberOfPackets = 32;
    for (ULONG i = 0; i < 32; ++i) u->IsoPacket[i].Offset = i * 1023;
    ASSERT_EQ(Call(u), STATUS_SUCCESS) << transfer;
    for (ULONG i = 0; i < 32; ++i) {
      if (u->IsoPacket[i].Status != USBD_STATUS_SUCCESS || u->IsoPacket[i].Length == 0) continue;
      const uint8_t tag = buffer[i * 1023];
      // A packet with tag 0 counts in both totals, so the final comparison demands packets with
      // some tag other than 0 and 255 as well.
      starts += tag == 0;
      dataPackets += tag != 255;
    }
  }
  // Eight transfers of 32 packets take 256 frames, about seven video frames at 30 per second;
  // asking for 2 leaves room for the start-up.
  EXPECT_GE(starts, 2);  // 256 ms of a 30-frame-per-second camera
  EXPECT_GT(dataPackets, starts);
}

// Port status and port reset pend in the bus like any request: the port-hold fault keeps them
// from being answered, for a number of frames or until the host gives up and cancels.
TEST_F(SimCameraTest, HeldPortRequestsPendUntilAnsweredOrCancelled) {
  // Unlike Call, this returns without waiting, so the caller's Done record and argument must
  // outlive the request.
  auto send = [&](ULONG code, PVOID argument, Done* done) {
    PIRP irp = IoAllocateIrp(dev_->DeviceObject()->StackSize, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.Others.Argument1 = argument;
    next->Parameters.DeviceIoControl.IoControlCode = code;
    IoSetCompletionRoutine(irp, Signal, done, TRUE, TRUE, TRUE);
    IoCallDriver(dev_->DeviceObject(), irp);
    return irp;
  };
  auto frames = [&](uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
      bus_.RunFrames(1);
      rt_->Quiesce();
    }
  };
  std::string error;
  // The two holds are used up in order: the status request below meets the first, the reset the
  // second.
  const auto plan = sim::ParseFaults("port-hold=never,port-hold=30", &error);
  ASSERT_TRUE(plan) << error;
  cam_.ApplyFaults(*plan);

  // Never answered: still pending long after a 30-ms limit, then cancelled.
  ULONG status = 0xFFFF;
  Done never;
  PIRP irp1 = send(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &status, &never);
  frames(40);
  EXPECT_FALSE(never.finished);
  EXPECT_EQ(dev_->PendingRequests(), 1u);
  EXPECT_TRUE(IoCancelIrp(irp1));
  rt_->Quiesce();
  ASSERT_TRUE(never.finished);
  EXPECT_EQ(never.status, STATUS_CANCELLED);
  // The marker value survives, so a cancelled status request leaves the caller's variable
  // untouched.
  EXPECT_EQ(status, 0xFFFFu);

  // Held 30 frames: a reset answered late.
  Done late;
  PIRP irp2 = send(IOCTL_INTERNAL_USB_ENABLE_PORT, nullptr, &late);
  // Frames 29 and 32 bracket the 30-frame hold: still pending at the first, answered by the
  // second.
  frames(29);
  EXPECT_FALSE(late.finished);
  frames(3);
  ASSERT_TRUE(late.finished);
  EXPECT_EQ(late.status, STATUS_SUCCESS);

  // The holds are used up: the next status is answered without a frame.
  Done now;
  PIRP irp3 = send(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &status, &now);
  rt_->Quiesce();
  ASSERT_TRUE(now.finished);
  EXPECT_EQ(now.status, STATUS_SUCCESS);
  EXPECT_EQ(status, ULONG(USBD_PORT_ENABLED | USBD_PORT_CONNECTED));
  EXPECT_EQ(cam_.Counters().portRequestsHeld, 2u);
  // All three have completed and Signal kept their IRPs, so the test may free them now.
  for (PIRP irp : {irp1, irp2, irp3}) IoFreeIrp(irp);
}

}  // namespace
}  // namespace qx::usb::test
