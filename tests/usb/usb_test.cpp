// The bus device object and the virtual full-speed bus, driven the way a USB driver drives them:
// URBs in IRPs, completion routines, cancel, and frames run one at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "platform/kernel/testing.h"
#include "platform/usb/bus_device.h"
#include "platform/usb/descriptors.h"
#include "platform/usb/virtual_bus.h"
#include "tests/kernel/fixture.h"
#include "tests/usb/fake_camera.h"

namespace qx::usb::test {
namespace {

// ---- Descriptors ----

struct HostileCase {
  const char* name;
  // Edits a fresh copy of the good descriptor in place. The lambdas below capture nothing, so they
  // convert to this plain function pointer.
  void (*damage)(std::vector<uint8_t>& d);
};

TEST(Descriptors, RejectsHostileConfigurations) {
  // The indexes refer to the 69-byte layout: header at 0, alternate 0 at 9 with endpoints at 18,
  // 25 and 32, alternate 1 at 39 with endpoints at 48, 55 and 62. Byte 13 is thus the first
  // endpoint count and byte 29 the low byte of the bulk packet size. Byte 53 is the high byte of
  // the second isochronous size, where 4 turns 1023 (0x03FF) into 1279 (0x04FF). A change to
  // CameraConfiguration shifts these indexes.
  const HostileCase cases[] = {
      {"wTotalLength past the buffer",
       [](std::vector<uint8_t>& d) { d[2] = uint8_t(d.size() + 1); }},
      {"wTotalLength below the header", [](std::vector<uint8_t>& d) { d[2] = 8, d[3] = 0; }},
      {"zero-length descriptor", [](std::vector<uint8_t>& d) { d[9] = 0; }},
      {"descriptor running past the end", [](std::vector<uint8_t>& d) { d[d.size() - 7] = 200; }},
      {"short interface descriptor", [](std::vector<uint8_t>& d) { d[9] = 5; }},
      {"short endpoint descriptor", [](std::vector<uint8_t>& d) { d[18] = 4; }},
      {"more endpoints announced than follow", [](std::vector<uint8_t>& d) { d[13] = 4; }},
      {"fewer endpoints announced than follow", [](std::vector<uint8_t>& d) { d[13] = 2; }},
      {"too many endpoints", [](std::vector<uint8_t>& d) { d[13] = 31; }},
      {"endpoint 0", [](std::vector<uint8_t>& d) { d[20] = 0x80; }},
      {"oversized bulk packet", [](std::vector<uint8_t>& d) { d[29] = 65; }},
      {"oversized iso packet", [](std::vector<uint8_t>& d) { d[53] = 0x04; }},
      {"endpoint before any interface",
       [](std::vector<uint8_t>& d) {
         // Swaps the first seven bytes of the interface at 9 with the endpoint at 18, so the walk
         // meets an endpoint while no interface is open.
         std::swap_ranges(d.begin() + 9, d.begin() + 16, d.begin() + 18), d[9] = 7, d[10] = 5;
       }},
      {"wrong header type", [](std::vector<uint8_t>& d) { d[1] = 4; }},
  };
  Configuration ok;
  std::string why;
  const std::vector<uint8_t> good = CameraConfiguration();
  // The undamaged descriptor has to parse first; otherwise the refusals below would prove nothing
  // about the single damaged field.
  ASSERT_TRUE(ParseConfiguration(good.data(), good.size(), &ok, &why)) << why;
  ASSERT_EQ(ok.settings.size(), 2u);
  EXPECT_EQ(ok.Find(0, 1)->endpoints[0].maxPacketSize, 1023);
  for (const auto& c : cases) {
    std::vector<uint8_t> d = good;
    c.damage(d);
    Configuration out;
    EXPECT_FALSE(ParseConfiguration(d.data(), d.size(), &out, &why)) << c.name;
  }
}

TEST(Descriptors, ParseFindsSettingsAndCreateRequestSizesTheUrb) {
  std::vector<uint8_t> d = CameraConfiguration();
  auto* cfg = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(d.data());
  PUSB_INTERFACE_DESCRIPTOR alt1 = USBD_ParseConfigurationDescriptorEx(cfg, cfg, 0, 1, -1, -1, -1);
  ASSERT_NE(alt1, nullptr);
  // Alternate 1 follows the 9-byte header and the 30 bytes of alternate 0: 9 + 30 = 39.
  EXPECT_EQ(reinterpret_cast<uint8_t*>(alt1) - d.data(), 39);
  EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(cfg, cfg, 1, -1, -1, -1, -1), nullptr);
  // A descriptor that cannot be walked ends the search.
  std::vector<uint8_t> bad = d;
  // Byte 18 is the length of the first endpoint in alternate 0. With 0 there the walk cannot step
  // on, so alternate 1 at byte 39 is not found although its own bytes are intact.
  bad[18] = 0;
  auto* badCfg = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bad.data());
  EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(badCfg, badCfg, 0, 1, -1, -1, -1), nullptr);

  // The request is released with ExFreePool, so it is pool memory, and a runtime has to be up
  // before one is built.
  kernel::Runtime rt;
  USBD_INTERFACE_LIST_ENTRY list[2] = {
      {USBD_ParseConfigurationDescriptorEx(cfg, cfg, 0, -1, -1, -1, -1), nullptr},
      {nullptr, nullptr}};
  PURB urb = USBD_CreateConfigurationRequestEx(cfg, list);
  ASSERT_NE(urb, nullptr);
  EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
  // An interface record is 16 bytes plus 20 for each pipe, so three pipes make 76, the same number
  // its own Length field must hold.
  EXPECT_EQ(urb->UrbHeader.Length, offsetof(_URB_SELECT_CONFIGURATION, Interface) + 16 + 3 * 20);
  // The call fills the list entry with a pointer into the URB itself, so that pointer dies with
  // ExFreePool.
  ASSERT_EQ(list[0].Interface, &urb->UrbSelectConfiguration.Interface);
  EXPECT_EQ(list[0].Interface->NumberOfPipes, 3u);
  EXPECT_EQ(list[0].Interface->Length, 76);
  EXPECT_EQ(list[0].Interface->Pipes[2].MaximumTransferSize, USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE);
  ExFreePool(urb);
  // An entry that is not one of the configuration's interface descriptors is refused.
  USBD_INTERFACE_LIST_ENTRY foreign[2] = {
      {reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(d.data() + 18), nullptr}, {nullptr, nullptr}};
  EXPECT_EQ(USBD_CreateConfigurationRequestEx(cfg, foreign), nullptr);
  EXPECT_TRUE(rt.Shutdown().clean());
}

// Random damage to a good descriptor, each copy in a heap block of exactly its size, so a read
// past the end shows under the address sanitizer.
TEST(Descriptors, RandomlyDamagedDescriptorsAreReadInBounds) {
  kernel::Runtime rt;
  const std::vector<uint8_t> good = CameraConfiguration();
  // The fixed seed repeats the same 3000 damaged descriptors on each run, so a failure can be
  // reproduced.
  std::mt19937 rng(1234);
  size_t accepted = 0;
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> d = good;
    // The modulus is size + 1, so lengths run from 0 to the full 69 bytes, both ends included.
    if (round % 3 == 0) d.resize(rng() % (good.size() + 1));  // truncated reads
    const int edits = 1 + int(rng() % 4);
    // An empty descriptor has no byte to edit, and the check also keeps the modulus from being 0.
    for (int e = 0; e < edits && !d.empty(); ++e) d[rng() % d.size()] = uint8_t(rng());
    // The extra byte goes in front: the copy starts at index 1 and its last byte is the block's
    // last, so the very next read leaves the block. The start also falls on an odd address, which
    // exercises unaligned reads.
    std::unique_ptr<uint8_t[]> block(new uint8_t[d.size() + 1]);
    uint8_t* bytes = block.get() + 1;  // exact end of the block
    std::memcpy(bytes, d.data(), d.size());
    Configuration cfg;
    if (ParseConfiguration(bytes, d.size(), &cfg, nullptr)) ++accepted;
    // The USBD helpers below get a pointer and no size, so they can go by nothing but
    // wTotalLength. A result of 0 means that length does not hold for this block, and the round
    // stops here.
    if (CheckedTotalLength(bytes, d.size()) == 0) continue;
    // The services read up to wTotalLength, which fits the block here.
    auto* c = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes);
    std::vector<USBD_INTERFACE_LIST_ENTRY> list;
    // The good descriptor has just interface 0, but random edits can change the number byte, so a
    // few more numbers are tried. -1 leaves the other criteria open.
    for (LONG i = 0; i < 4; ++i) {
      PUSB_INTERFACE_DESCRIPTOR found =
          USBD_ParseConfigurationDescriptorEx(c, c, i, -1, -1, -1, -1);
      if (found) list.push_back({found, nullptr});
    }
    list.push_back({nullptr, nullptr});
    if (PURB urb = USBD_CreateConfigurationRequestEx(c, list.data())) {
      // Building a request must be at least as strict as parsing: whenever a URB comes back, the
      // same bytes have to pass ParseConfiguration. Here the verdict alone matters, so both output
      // pointers are null.
      EXPECT_TRUE(ParseConfiguration(bytes, c->wTotalLength, nullptr, nullptr));
      ExFreePool(urb);
    }
  }
  EXPECT_GT(accepted, 0u);  // some damage is harmless (strings, class bytes)
  EXPECT_TRUE(rt.Shutdown().clean());
}

// ---- Bus device and virtual bus ----

_URB_PIPE_REQUEST PipeUrb(USHORT function, USBD_PIPE_HANDLE handle) {
  // Zeroed first, so the fields not set below, the status among them, start from 0.
  _URB_PIPE_REQUEST u{};
  u.Hdr.Length = sizeof(u);
  u.Hdr.Function = function;
  u.PipeHandle = handle;
  return u;
}

// Tracks one request from sending to completion. Its address is the context of the completion
// routine, so it must stay in place until the IRP has completed; the fixtures therefore keep it on
// the heap behind a unique_ptr. The atomic flag is what other threads may poll, and the remaining
// results count once it is true.
struct Sent {
  PIRP irp = nullptr;
  std::atomic<bool> finished{false};
  NTSTATUS status = STATUS_PENDING;
  KIRQL irql = 0;
  int order = 0;  // place among all completions
};

// Runs on through all tests and is not reset, so the order values can be compared with each other
// but mean nothing as absolute numbers.
std::atomic<int> g_completions{0};

NTSTATUS NTAPI OnComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* s = static_cast<Sent*>(context);
  s->order = ++g_completions;
  s->status = irp->IoStatus.Status;
  s->irql = KeGetCurrentIrql();
  // Stored last on purpose: order, status and irql are written before it, so whoever reads true
  // here also sees those three.
  s->finished = true;
  return STATUS_MORE_PROCESSING_REQUIRED;  // the test frees the request
}

// Puts the bus device on a virtual bus with the fake camera behind it. Send starts a request, Run
// steps frames until it ends, and Call does both. Configure has to come before SelectAlternate,
// which needs its handle, and before IsoUrb, which reads the pipes in iface_.
class BusTest : public kernel::test::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    bus_ = std::make_unique<VirtualBus>(&cam_);
    ASSERT_EQ(BusDevice::Create(bus_.get(), &dev_), STATUS_SUCCESS);
  }
  void TearDown() override {
    for (auto& s : sent_) {
      // An IRP that has not completed is still in the bus device's hands, so just the finished
      // ones are freed.
      if (s->finished) IoFreeIrp(s->irp);
    }
    // The device was created with a pointer to the bus, so it is destroyed first.
    dev_.reset();
    bus_.reset();
    KernelTest::TearDown();
  }

  // The request goes into sent_ before the call, because it can complete while IoCallDriver is
  // still running. Moving the unique_ptr leaves the Sent object where it is, so the context given
  // to the completion routine stays valid. A request refused at once is already finished when this
  // returns, and tests read its status directly.
  Sent* Send(ULONG code, PVOID argument) {
    auto s = std::make_unique<Sent>();
    s->irp = IoAllocateIrp(dev_->DeviceObject()->StackSize, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(s->irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.Others.Argument1 = argument;
    next->Parameters.DeviceIoControl.IoControlCode = code;
    IoSetCompletionRoutine(s->irp, OnComplete, s.get(), TRUE, TRUE, TRUE);
    sent_.push_back(std::move(s));
    IoCallDriver(dev_->DeviceObject(), sent_.back()->irp);
    return sent_.back().get();
  }
  Sent* Submit(void* urb) { return Send(IOCTL_INTERNAL_USB_SUBMIT_URB, urb); }

  // Runs frames one at a time until the request has completed; its status, or STATUS_PENDING.
  NTSTATUS Run(Sent* s, uint32_t maxFrames = 200) {
    for (uint32_t i = 0; i < maxFrames && !s->finished; ++i) {
      // Settles outstanding work before spending a frame, so a request that needs no bus time
      // completes without moving the frame counter.
      rt_->Quiesce();
      if (s->finished) break;
      bus_->RunFrames(1);
      rt_->Quiesce();
    }
    return s->finished ? s->status : STATUS_PENDING;
  }
  // Waits for the end, so a URB on the caller's stack is fine as long as the request completes
  // within the default 200 frames. STATUS_PENDING as the result means it did not.
  NTSTATUS Call(void* urb) { return Run(Submit(urb)); }

  _URB_CONTROL_DESCRIPTOR_REQUEST Descriptor(uint8_t type, void* buffer, ULONG length) {
    _URB_CONTROL_DESCRIPTOR_REQUEST u{};
    u.Hdr.Length = sizeof(u);
    u.Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    u.TransferBuffer = buffer;
    u.TransferBufferLength = length;
    u.DescriptorType = type;
    return u;
  }

  _URB_CONTROL_VENDOR_OR_CLASS_REQUEST Vendor(uint8_t request, bool in, void* buffer,
                                              ULONG length) {
    _URB_CONTROL_VENDOR_OR_CLASS_REQUEST u{};
    u.Hdr.Length = sizeof(u);
    u.Hdr.Function = URB_FUNCTION_VENDOR_DEVICE;
    u.TransferFlags = in ? USBD_TRANSFER_DIRECTION_IN : 0;
    u.TransferBuffer = buffer;
    u.TransferBufferLength = length;
    u.Request = request;
    // Fixed, distinct numbers, so a test can recognise value and index in the setup packet and
    // would notice if they were swapped.
    u.Value = 0x1234;
    u.Index = 0x0042;
    return u;
  }

  // Reads the configuration descriptor as a driver does and selects interface 0, alternate 0.
  void Configure() {
    // The first read is a guess at the size. The fake's descriptor has 69 bytes, so 64 are enough
    // for the header with its total length but not for the rest, and the second read asks for all
    // 69.
    config_.assign(64, 0);
    auto d = Descriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, config_.data(), 64);
    ASSERT_EQ(Call(&d), STATUS_SUCCESS);
    const uint16_t total = uint16_t(config_[2] | config_[3] << 8);
    config_.assign(total, 0);
    d = Descriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, config_.data(), total);
    ASSERT_EQ(Call(&d), STATUS_SUCCESS);
    ASSERT_EQ(d.TransferBufferLength, total);
    auto* cfg = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config_.data());
    USBD_INTERFACE_LIST_ENTRY list[2] = {
        {USBD_ParseConfigurationDescriptorEx(cfg, cfg, 0, -1, -1, -1, -1), nullptr},
        {nullptr, nullptr}};
    PURB urb = USBD_CreateConfigurationRequestEx(cfg, list);
    ASSERT_NE(urb, nullptr);
    ASSERT_EQ(Call(urb), STATUS_SUCCESS);
    ASSERT_EQ(urb->UrbHeader.Status, USBD_STATUS_SUCCESS);
    configHandle_ = urb->UrbSelectConfiguration.ConfigurationHandle;
    // list[0].Interface points into the URB, so the record is copied before the URB is freed. With
    // three pipes its Length is 76, which fits the union around iface_ but would overrun the
    // structure alone.
    std::memcpy(&iface_, list[0].Interface, list[0].Interface->Length);
    ExFreePool(urb);
  }

  // Selects an alternate setting of interface 0; the new pipe information lands in iface_.
  NTSTATUS SelectAlternate(uint8_t alternate) {
    std::vector<uint8_t> buf(offsetof(_URB_SELECT_INTERFACE, Interface) +
                             GET_USBD_INTERFACE_SIZE(3));
    auto* u = reinterpret_cast<_URB_SELECT_INTERFACE*>(buf.data());
    u->Hdr.Length = USHORT(buf.size());
    u->Hdr.Function = URB_FUNCTION_SELECT_INTERFACE;
    u->ConfigurationHandle = configHandle_;
    u->Interface.Length = USHORT(GET_USBD_INTERFACE_SIZE(3));
    u->Interface.InterfaceNumber = 0;
    u->Interface.AlternateSetting = alternate;
    // The transfer limit is an input the caller supplies for each pipe; handles, types and packet
    // sizes come back from the call.
    for (int i = 0; i < 3; ++i) u->Interface.Pipes[i].MaximumTransferSize = 4096;
    const NTSTATUS status = Call(u);
    // A refused selection leaves iface_ as it was, so tests can go on using the pipes of the
    // setting still in force.
    if (NT_SUCCESS(status)) std::memcpy(&iface_, &u->Interface, u->Interface.Length);
    return status;
  }

  // An isochronous URB of `packets` packets at offsets i x the pipe's packet size.
  std::vector<uint8_t> IsoUrb(uint32_t packets, std::vector<uint8_t>* data) {
    // Works from the setting selected last. In alternate 0 the packet size is 0, so the data
    // buffer would be empty and each offset 0; tests select alternate 1 first.
    const auto& pipe = iface_.Pipes[0];
    std::vector<uint8_t> buf(GET_ISO_URB_SIZE(packets));
    auto* u = reinterpret_cast<_URB_ISOCH_TRANSFER*>(buf.data());
    // The 0xEE filler marks bytes the bus has not written, so a test can check where a short
    // packet ended.
    data->assign(size_t(packets) * pipe.MaximumPacketSize, 0xEE);
    u->Hdr.Length = USHORT(buf.size());
    u->Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    u->PipeHandle = pipe.PipeHandle;
    u->TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP;
    u->TransferBufferLength = ULONG(data->size());
    // The URB keeps a raw pointer into the caller's vector, which must therefore neither be
    // resized nor go away while the transfer runs.
    u->TransferBuffer = data->data();
    u->NumberOfPackets = packets;
    for (uint32_t i = 0; i < packets; ++i) u->IsoPacket[i].Offset = i * pipe.MaximumPacketSize;
    return buf;
  }

  FakeCamera cam_;
  std::unique_ptr<VirtualBus> bus_;
  std::unique_ptr<BusDevice> dev_;
  std::vector<std::unique_ptr<Sent>> sent_;
  std::vector<uint8_t> config_;
  USBD_CONFIGURATION_HANDLE configHandle_ = 0;
  // USBD_INTERFACE_INFORMATION declares a single pipe record at its end. The byte array gives the
  // union the room for three, so iface_.Pipes[1] and Pipes[2] have storage behind them.
  union {
    USBD_INTERFACE_INFORMATION iface_;
    uint8_t ifaceBytes_[GET_USBD_INTERFACE_SIZE(3)];
  };
};

TEST_F(BusTest, DescriptorReadsAndConfigurationGivePipes) {
  uint8_t device[18] = {};
  auto d = Descriptor(USB_DEVICE_DESCRIPTOR_TYPE, device, sizeof(device));
  ASSERT_EQ(Call(&d), STATUS_SUCCESS);
  EXPECT_EQ(d.TransferBufferLength, 18u);
  EXPECT_EQ(reinterpret_cast<PUSB_DEVICE_DESCRIPTOR>(device)->idVendor, 0x1234);
  // The request reached the device as GET_DESCRIPTOR(device, 18 bytes).
  ASSERT_FALSE(cam_.controls.empty());
  EXPECT_EQ(cam_.controls.back().bmRequestType, 0x80);
  // GET_DESCRIPTOR carries the type in the high byte of wValue and the index in the low byte, so
  // the device descriptor, type 1 and index 0, reads 0x0100.
  EXPECT_EQ(cam_.controls.back().wValue, 0x0100);
  EXPECT_EQ(cam_.controls.back().wLength, 18);

  Configure();
  EXPECT_EQ(cam_.configurationValue, 1);
  ASSERT_EQ(iface_.NumberOfPipes, 3u);
  EXPECT_EQ(iface_.Pipes[0].PipeType, UsbdPipeTypeIsochronous);
  EXPECT_EQ(iface_.Pipes[0].EndpointAddress, kIsoIn);
  EXPECT_EQ(iface_.Pipes[0].MaximumPacketSize, 0);
  EXPECT_EQ(iface_.Pipes[1].PipeType, UsbdPipeTypeBulk);
  EXPECT_EQ(iface_.Pipes[2].PipeType, UsbdPipeTypeInterrupt);
  EXPECT_NE(iface_.Pipes[0].PipeHandle, 0u);
  EXPECT_NE(configHandle_, 0u);

  // Kept because SelectAlternate overwrites iface_, and the test needs the earlier handle to show
  // that it stops working.
  const USBD_PIPE_HANDLE old = iface_.Pipes[0].PipeHandle;
  ASSERT_EQ(SelectAlternate(1), STATUS_SUCCESS);
  EXPECT_EQ(cam_.alternate, 1);
  EXPECT_EQ(iface_.Pipes[0].MaximumPacketSize, 1023);
  EXPECT_NE(iface_.Pipes[0].PipeHandle, old);
  // The old handle is gone with its setting.
  _URB_PIPE_REQUEST reset = PipeUrb(URB_FUNCTION_RESET_PIPE, old);
  EXPECT_EQ(Call(&reset), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(reset.Hdr.Status, USBD_STATUS_INVALID_PIPE_HANDLE);
  // A setting the configuration does not have is refused; the current one stays.
  EXPECT_EQ(SelectAlternate(7), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(cam_.alternate, 1);
}

TEST_F(BusTest, SelectConfigurationChecksTheDescriptorItIsGiven) {
  std::vector<uint8_t> d = CameraConfiguration();
  auto* cfg = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(d.data());
  USBD_INTERFACE_LIST_ENTRY list[2] = {
      {USBD_ParseConfigurationDescriptorEx(cfg, cfg, 0, 0, -1, -1, -1), nullptr},
      {nullptr, nullptr}};
  PURB urb = USBD_CreateConfigurationRequestEx(cfg, list);
  ASSERT_NE(urb, nullptr);
  d[18] = 0;  // damaged after the request was built: a zero-length endpoint descriptor
  EXPECT_EQ(Call(urb), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR);
  EXPECT_EQ(cam_.configurationValue, 0);  // nothing reached the device
  EXPECT_TRUE(dev_->Pipes().empty());
  // An interface record with no room for its pipes is refused too.
  const std::vector<uint8_t> fresh = CameraConfiguration();
  // Restores the bytes in place rather than assigning a new vector, because the URB still points
  // at this storage.
  std::copy(fresh.begin(), fresh.end(), d.begin());
  // Cuts the record to its 16 fixed bytes while it still announces three pipes. The URB length
  // shrinks with it, so the two lengths agree and the missing room for pipes is what is left to
  // refuse.
  list[0].Interface->Length = 16;
  urb->UrbHeader.Length = USHORT(offsetof(_URB_SELECT_CONFIGURATION, Interface) + 16);
  EXPECT_EQ(Call(urb), STATUS_INVALID_PARAMETER);
  ExFreePool(urb);
}

TEST_F(BusTest, VendorRequestsReachTheDevice) {
  uint8_t in[8] = {};
  auto read = Vendor(kVendorRead, true, in, sizeof(in));
  ASSERT_EQ(Call(&read), STATUS_SUCCESS);
  EXPECT_EQ(read.TransferBufferLength, 2u);  // the device answered 2 of 8 bytes
  EXPECT_EQ(in[0], 0xAB);
  // Taken as a copy, since later requests append to controls and may move its elements.
  const SetupPacket s = cam_.controls.back();
  // 0xC0 combines device-to-host (0x80) with vendor type (0x40) and the device as recipient (0).
  // The write further down has 0x40, without the direction bit.
  EXPECT_EQ(s.bmRequestType, 0xC0);
  EXPECT_EQ(s.bRequest, kVendorRead);
  EXPECT_EQ(s.wValue, 0x1234);
  EXPECT_EQ(s.wIndex, 0x0042);
  EXPECT_EQ(s.wLength, 8);

  uint8_t out[3] = {1, 2, 3};
  auto write = Vendor(kVendorWrite, false, out, sizeof(out));
  ASSERT_EQ(Call(&write), STATUS_SUCCESS);
  EXPECT_EQ(cam_.controls.back().bmRequestType, 0x40);
  EXPECT_EQ(cam_.written, std::vector<uint8_t>({1, 2, 3}));

  auto nodata = Vendor(kVendorWrite, false, nullptr, 0);
  ASSERT_EQ(Call(&nodata), STATUS_SUCCESS);
  EXPECT_EQ(cam_.controls.back().wLength, 0);

  auto stall = Vendor(kVendorStall, true, in, 2);
  EXPECT_EQ(Call(&stall), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(stall.Hdr.Status, USBD_STATUS_STALL_PID);
  EXPECT_EQ(stall.TransferBufferLength, 0u);

  // A late answer comes 5 frames after the request.
  auto late = Vendor(kVendorLate, false, nullptr, 0);
  Sent* s5 = Submit(&late);
  // Five frames do not yet bring the answer, so the 5 ms delay counts from the frame that carried
  // the request, and Run supplies what is missing.
  bus_->RunFrames(5);
  rt_->Quiesce();
  EXPECT_FALSE(s5->finished);
  EXPECT_EQ(Run(s5), STATUS_SUCCESS);

  // Bad requests are refused before they reach the bus.
  auto nobuffer = Vendor(kVendorRead, true, nullptr, 8);
  EXPECT_EQ(Call(&nobuffer), STATUS_INVALID_PARAMETER);
  auto shortUrb = Vendor(kVendorRead, true, in, 8);
  // Shorter than the vendor request structure, so the URB does not hold all the fields its
  // function code promises.
  shortUrb.Hdr.Length = 40;
  EXPECT_EQ(Call(&shortUrb), STATUS_INVALID_PARAMETER);
  // No frame is run before the status is read: an unsupported control code has to be refused
  // inside the dispatch call. The argument is a good URB, so the code alone is at fault.
  EXPECT_EQ(Send(0x220007, &read)->status, STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(BusTest, NeverAnsweredControlRequestEndsOnlyOnCancel) {
  auto never = Vendor(kVendorNever, false, nullptr, 0);
  Sent* s = Submit(&never);
  // Fifty frames pass without a result: the bus sets no time limit of its own on a control
  // request, so ending it is up to the sender.
  EXPECT_EQ(Run(s, 50), STATUS_PENDING);
  uint8_t in[2];
  auto next = Vendor(kVendorRead, true, in, 2);
  Sent* queued = Submit(&next);  // waits behind it on endpoint 0
  // Endpoint 0 handles one request at a time, so this one, which the camera would answer at once,
  // stays pending until the first is cancelled below.
  EXPECT_EQ(Run(queued, 20), STATUS_PENDING);

  EXPECT_TRUE(IoCancelIrp(s->irp));
  rt_->Quiesce();
  ASSERT_TRUE(s->finished);
  EXPECT_EQ(s->status, STATUS_CANCELLED);
  EXPECT_EQ(never.Hdr.Status, USBD_STATUS_CANCELED);
  EXPECT_EQ(USBD_STATUS(never.Hdr.Status), 0x00010000u);
  EXPECT_EQ(s->irql, DISPATCH_LEVEL);  // completions run at DISPATCH_LEVEL, as from a DPC
  EXPECT_EQ(Run(queued), STATUS_SUCCESS);
  // Cancelling a request that has completed does nothing.
  EXPECT_FALSE(IoCancelIrp(queued->irp));

  // A request cancelled before it reaches the bus device never reaches the device.
  const size_t seen = cam_.controls.size();
  // The steps of Send are written out here because the Cancel flag has to be set after allocation
  // and before IoCallDriver. The count taken above then shows that the device saw no new control
  // request.
  auto early = Vendor(kVendorWrite, false, nullptr, 0);
  auto s2 = std::make_unique<Sent>();
  s2->irp = IoAllocateIrp(dev_->DeviceObject()->StackSize, FALSE);
  PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(s2->irp);
  stack->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  stack->Parameters.Others.Argument1 = &early;
  stack->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  IoSetCompletionRoutine(s2->irp, OnComplete, s2.get(), TRUE, TRUE, TRUE);
  s2->irp->Cancel = TRUE;
  IoCallDriver(dev_->DeviceObject(), s2->irp);
  sent_.push_back(std::move(s2));
  EXPECT_EQ(Run(sent_.back().get()), STATUS_CANCELLED);
  EXPECT_EQ(cam_.controls.size(), seen);
}

TEST_F(BusTest, IsochronousTransfersRunOnePacketPerFrameInOrder) {
  Configure();
  ASSERT_EQ(SelectAlternate(1), STATUS_SUCCESS);
  // Packet numbers start at 0 with the first transfer here, so 3 and 17 are also the indexes
  // within its 32 packets.
  cam_.crcPackets = {3, 17};
  std::vector<uint8_t> data1, data2;
  auto buf1 = IsoUrb(32, &data1);
  auto buf2 = IsoUrb(32, &data2);
  auto* u1 = reinterpret_cast<_URB_ISOCH_TRANSFER*>(buf1.data());
  auto* u2 = reinterpret_cast<_URB_ISOCH_TRANSFER*>(buf2.data());
  Sent* s1 = Submit(u1);
  Sent* s2 = Submit(u2);
  // Read before any frame runs, so it is the frame that will carry packet 0 of the first transfer.
  const uint32_t first = bus_->FrameNumber();
  // One frame short of the 32 packets: the request must still be open now and complete with the
  // next frame, while the second has not begun to finish.
  bus_->RunFrames(31);
  rt_->Quiesce();
  EXPECT_FALSE(s1->finished);
  bus_->RunFrames(1);
  rt_->Quiesce();
  ASSERT_TRUE(s1->finished);
  EXPECT_FALSE(s2->finished);
  EXPECT_EQ(s1->status, STATUS_SUCCESS);
  EXPECT_EQ(u1->Hdr.Status, USBD_STATUS_SUCCESS);
  // Two damaged packets raise the count but do not fail the transfer: URB and IRP both report
  // success, and the fault shows in the packet's own status.
  EXPECT_EQ(u1->ErrorCount, 2u);
  EXPECT_EQ(u1->StartFrame, first);
  for (uint32_t i = 0; i < 32; ++i) {
    const auto& p = u1->IsoPacket[i];
    // The camera's length pattern, 100 for packet 0 up to 131 for packet 31.
    EXPECT_EQ(p.Length, 100 + i % 50) << i;
    EXPECT_EQ(p.Status, (i == 3 || i == 17) ? USBD_STATUS_CRC : USBD_STATUS_SUCCESS) << i;
    EXPECT_EQ(data1[p.Offset], uint8_t(first + i)) << "packet " << i << " carries its bus frame";
    // Packets stay at their 1023-byte offsets and are not packed together, so the byte after a
    // short packet still holds the filler.
    EXPECT_EQ(data1[p.Offset + p.Length], 0xEE) << "nothing written past the packet";
  }
  // The second request starts in the frame after the first ended (ASAP, queued behind it).
  EXPECT_EQ(Run(s2), STATUS_SUCCESS);
  EXPECT_EQ(u2->StartFrame, first + 32);
  EXPECT_EQ(u2->ErrorCount, 0u);

  // A packet whose reply fails the transfer ends the whole request there.
  cam_.failTransferAt = cam_.isoCalls + 5;
  std::vector<uint8_t> data3;
  auto buf3 = IsoUrb(32, &data3);
  auto* u3 = reinterpret_cast<_URB_ISOCH_TRANSFER*>(buf3.data());
  EXPECT_EQ(Call(u3), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(u3->Hdr.Status, USBD_STATUS_ISOCH_REQUEST_FAILED);
  EXPECT_EQ(u3->IsoPacket[5].Status, USBD_STATUS_SUCCESS);
  EXPECT_EQ(u3->IsoPacket[6].Status, USBD_STATUS_ISO_NOT_ACCESSED_BY_HW);
  // Packet 5 itself arrived and counts as good. The packets after it, 6 to 31, were not reached,
  // which makes 32 - 6 = 26 errors.
  EXPECT_EQ(u3->ErrorCount, 26u);
}

TEST_F(BusTest, HostileIsochronousUrbsAreRefused) {
  Configure();
  ASSERT_EQ(SelectAlternate(1), STATUS_SUCCESS);
  // Each case spoils one property of a URB that would otherwise be accepted. IsoUrb gives packet i
  // the offset i x 1023, so setting packet 4 to 1 puts it before packet 3 at 3069, and the buffer
  // holds 32 packets, which 33 would exceed.
  struct Case {
    const char* name;
    void (*damage)(_URB_ISOCH_TRANSFER* u);
  } cases[] = {
      {"no packets", [](_URB_ISOCH_TRANSFER* u) { u->NumberOfPackets = 0; }},
      {"more packets than the URB holds", [](_URB_ISOCH_TRANSFER* u) { u->NumberOfPackets = 33; }},
      {"offsets going backwards", [](_URB_ISOCH_TRANSFER* u) { u->IsoPacket[4].Offset = 1; }},
      {"offset past the buffer",
       [](_URB_ISOCH_TRANSFER* u) { u->IsoPacket[31].Offset = u->TransferBufferLength + 1; }},
      {"no buffer", [](_URB_ISOCH_TRANSFER* u) { u->TransferBuffer = nullptr; }},
      {"OUT on an IN pipe",
       [](_URB_ISOCH_TRANSFER* u) { u->TransferFlags = USBD_START_ISO_TRANSFER_ASAP; }},
      {"bulk pipe handle", [](_URB_ISOCH_TRANSFER* u) { u->PipeHandle += 1; }},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> data;
    auto buf = IsoUrb(32, &data);
    auto* u = reinterpret_cast<_URB_ISOCH_TRANSFER*>(buf.data());
    c.damage(u);
    Sent* s = Submit(u);
    // Checked without running frames or waiting: a bad URB has to be turned down inside the
    // dispatch call, before the bus gets to see it.
    EXPECT_TRUE(s->finished) << c.name << ": refused before the dispatch returns";
    EXPECT_EQ(s->status, STATUS_INVALID_PARAMETER) << c.name;
  }
  EXPECT_EQ(bus_->Outstanding(), 0u);
}

TEST_F(BusTest, AbortEndsQueuedTransfersAndResetReopensThePipe) {
  Configure();
  ASSERT_EQ(SelectAlternate(1), STATUS_SUCCESS);
  std::vector<uint8_t> d1, d2;
  auto b1 = IsoUrb(32, &d1);
  auto b2 = IsoUrb(32, &d2);
  Sent* s1 = Submit(b1.data());
  Sent* s2 = Submit(b2.data());
  // Ten frames carry packets 0 to 9, so packet 10 is the first one the abort leaves untouched. The
  // second transfer has not started at all.
  bus_->RunFrames(10);
  _URB_PIPE_REQUEST abort = PipeUrb(URB_FUNCTION_ABORT_PIPE, iface_.Pipes[0].PipeHandle);
  Sent* a = Submit(&abort);
  EXPECT_EQ(Run(a), STATUS_SUCCESS);
  rt_->Quiesce();
  ASSERT_TRUE(s1->finished && s2->finished);
  // The abort completes after the transfers it ended, as a driver waiting for it expects.
  EXPECT_GT(a->order, s1->order);
  EXPECT_GT(a->order, s2->order);
  EXPECT_EQ(s1->status, STATUS_CANCELLED);
  auto* u1 = reinterpret_cast<_URB_ISOCH_TRANSFER*>(b1.data());
  EXPECT_EQ(u1->IsoPacket[9].Status, USBD_STATUS_SUCCESS);
  EXPECT_EQ(u1->IsoPacket[10].Status, USBD_STATUS_ISO_NOT_ACCESSED_BY_HW);
  EXPECT_EQ(s2->status, STATUS_CANCELLED);
  EXPECT_EQ(bus_->Outstanding(), 0u);

  // The abort left the pipe without requests; this reset comes before the next transfer, which
  // then has to run through normally.
  _URB_PIPE_REQUEST reset = PipeUrb(URB_FUNCTION_RESET_PIPE, iface_.Pipes[0].PipeHandle);
  EXPECT_EQ(Call(&reset), STATUS_SUCCESS);
  std::vector<uint8_t> d3;
  auto b3 = IsoUrb(32, &d3);
  EXPECT_EQ(Call(b3.data()), STATUS_SUCCESS);

  // Cancelling one queued transfer leaves the one before it running.
  auto b4 = IsoUrb(32, &d1);
  auto b5 = IsoUrb(32, &d2);
  Sent* s4 = Submit(b4.data());
  Sent* s5 = Submit(b5.data());
  bus_->RunFrames(3);
  EXPECT_TRUE(IoCancelIrp(s5->irp));
  rt_->Quiesce();
  EXPECT_EQ(s5->status, STATUS_CANCELLED);
  // None of its packets got onto the bus, so all 32 count as errors.
  EXPECT_EQ(reinterpret_cast<_URB_ISOCH_TRANSFER*>(b5.data())->ErrorCount, 32u);
  EXPECT_EQ(Run(s4), STATUS_SUCCESS);
}

TEST_F(BusTest, BulkTransfersEndOnShortPacketsAndStallHaltsThePipe) {
  Configure();
  const auto& pipe = iface_.Pipes[1];
  // More than two packets of 64 bytes and no multiple of 64, so the camera ends with a short
  // packet of 22 bytes.
  cam_.bulkData.assign(150, 0x5A);
  std::vector<uint8_t> data(512, 0);
  _URB_BULK_OR_INTERRUPT_TRANSFER u{};
  u.Hdr.Length = sizeof(u);
  u.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
  u.PipeHandle = pipe.PipeHandle;
  u.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
  u.TransferBuffer = data.data();
  u.TransferBufferLength = 512;
  EXPECT_EQ(Call(&u), STATUS_SUCCESS);
  EXPECT_EQ(u.TransferBufferLength, 150u);  // 64 + 64 + 22: the short packet ends it
  EXPECT_EQ(data[149], 0x5A);
  EXPECT_EQ(data[150], 0);

  // The length field is written back on completion and now reads 150, so it is set again before
  // each use of the same URB.
  u.TransferBufferLength = 8192;  // above the pipe's MaximumTransferSize
  EXPECT_EQ(Call(&u), STATUS_INVALID_PARAMETER);

  cam_.bulkStall = true;
  u.TransferBufferLength = 64;
  EXPECT_EQ(Call(&u), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(u.Hdr.Status, USBD_STATUS_STALL_PID);
  // The camera would answer again, yet the next transfer still fails: the halt is remembered on
  // the host side and lasts until the pipe is reset.
  cam_.bulkStall = false;
  u.TransferBufferLength = 64;
  EXPECT_EQ(Call(&u), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(u.Hdr.Status, USBD_STATUS_ENDPOINT_HALTED);
  _URB_PIPE_REQUEST reset = PipeUrb(URB_FUNCTION_RESET_PIPE, pipe.PipeHandle);
  EXPECT_EQ(Call(&reset), STATUS_SUCCESS);
  // Resetting a pipe also tells the device, with CLEAR_FEATURE and the endpoint address in wIndex,
  // here 0x82 for bulk IN.
  EXPECT_EQ(cam_.controls.back().bRequest, kReqClearFeature);
  EXPECT_EQ(cam_.controls.back().wIndex, kBulkIn);
  cam_.bulkData.assign(64, 1);
  // Starts the new data from its first byte; the old position of 150 lies beyond the 64 bytes
  // loaded here.
  cam_.bulkSent = 0;
  u.TransferBufferLength = 64;
  EXPECT_EQ(Call(&u), STATUS_SUCCESS);
  EXPECT_EQ(u.TransferBufferLength, 64u);
}

TEST_F(BusTest, PortStatusAndResetRestoreTheConfiguration) {
  Configure();
  ASSERT_EQ(SelectAlternate(1), STATUS_SUCCESS);
  ULONG status = 0xFFFF;
  EXPECT_EQ(Run(Send(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &status)), STATUS_SUCCESS);
  EXPECT_EQ(status, USBD_PORT_ENABLED | USBD_PORT_CONNECTED);
  cam_.port.enabled = false;
  EXPECT_EQ(Run(Send(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &status)), STATUS_SUCCESS);
  EXPECT_EQ(status, USBD_PORT_CONNECTED);
  // A status request needs somewhere to put its result, so a null argument is refused during
  // dispatch, and the status can be read without running a frame.
  EXPECT_EQ(Send(IOCTL_INTERNAL_USB_GET_PORT_STATUS, nullptr)->status, STATUS_INVALID_PARAMETER);

  std::vector<uint8_t> d;
  auto b = IsoUrb(32, &d);
  Sent* inFlight = Submit(b.data());
  bus_->RunFrames(2);
  EXPECT_EQ(Run(Send(IOCTL_INTERNAL_USB_ENABLE_PORT, nullptr)), STATUS_SUCCESS);
  EXPECT_EQ(cam_.portResets, 1);
  // The fake's ResetPort sets both values to 0, so finding 1 in each proves that the bus device
  // sent them again by itself.
  EXPECT_EQ(cam_.configurationValue, 1);  // SET_CONFIGURATION and SET_INTERFACE replayed
  EXPECT_EQ(cam_.alternate, 1);
  EXPECT_TRUE(inFlight->finished);
  // A transfer caught by the reset is ended with an error rather than carried over, so a driver
  // has to submit its transfers again afterwards.
  EXPECT_EQ(reinterpret_cast<_URB_ISOCH_TRANSFER*>(b.data())->Hdr.Status,
            USBD_STATUS_DEV_NOT_RESPONDING);
  EXPECT_EQ(Run(Send(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &status)), STATUS_SUCCESS);
  EXPECT_EQ(status, USBD_PORT_ENABLED | USBD_PORT_CONNECTED);

  // With nothing attached the reset cannot enable the port, and there is no device to replay the
  // configuration to.
  cam_.port = {false, false};
  EXPECT_EQ(Run(Send(IOCTL_INTERNAL_USB_ENABLE_PORT, nullptr)), STATUS_DEVICE_NOT_CONNECTED);
}

TEST_F(BusTest, BusThreadRunsOneFramePerSimulatedMillisecond) {
  // Takes down what SetUp built, device before bus, so both can be created again after Start has
  // set the faster clock.
  dev_.reset();
  bus_.reset();
  Start({}, 20.0);  // 1 ms of bus time every 50 us
  bus_ = std::make_unique<VirtualBus>(&cam_);
  ASSERT_EQ(BusDevice::Create(bus_.get(), &dev_), STATUS_SUCCESS);
  // Configuration steps frames by hand, so it is finished before bus_->Start() hands the frames to
  // the thread.
  Configure();  // descriptors through the frame-stepping helper
  ASSERT_EQ(SelectAlternate(1), STATUS_SUCCESS);
  std::vector<uint8_t> d1, d2;
  auto b1 = IsoUrb(32, &d1);
  auto b2 = IsoUrb(32, &d2);
  // Both requests wait before the bus thread starts, so the second follows the first whatever
  // the load on the machine.
  Sent* s1 = Submit(b1.data());
  Sent* s2 = Submit(b2.data());
  // Taken before the thread starts, so the measured time covers each of the 64 frames.
  const LONGLONG t0 = kernel::Clock::InterruptTime();
  bus_->Start();
  ASSERT_TRUE(Eventually([&] { return s2->finished.load(); }));
  const LONGLONG elapsed = kernel::Clock::InterruptTime() - t0;
  // The first request's completion runs on its own DPC thread: it may still be on its way.
  ASSERT_TRUE(Eventually([&] { return s1->finished.load(); }));
  bus_->Stop();
  EXPECT_EQ(s1->status, STATUS_SUCCESS);
  auto* u1 = reinterpret_cast<_URB_ISOCH_TRANSFER*>(b1.data());
  auto* u2 = reinterpret_cast<_URB_ISOCH_TRANSFER*>(b2.data());
  EXPECT_EQ(u2->StartFrame, u1->StartFrame + 32);
  // Interrupt time counts in units of 100 ns, so 10000 is one millisecond. From the first to the
  // last of 64 frames there are 63 intervals, hence 63 and not 64.
  EXPECT_GE(elapsed, 63 * 10000);  // 64 packets need 64 frames of simulated time
  EXPECT_GE(cam_.sofCount, 64u);
}

// ---- The bus device over another backend ----

// A backend that keeps what it is given; the test ends the requests itself.
struct RecordingBackend : BusBackend {
  std::mutex mutex;
  // Requests the test has yet to end, oldest first. They belong to the bus device and must not be
  // touched after their done call.
  std::vector<BusRequest*> held;
  // Copies, so a test can still inspect a request's fields after the original has been completed.
  std::vector<BusRequest> seen;  // copies as submitted
  void Submit(BusRequest* r) override {
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(*r);
    held.push_back(r);
  }
  void Cancel(BusRequest* r) override {
    // A unique_lock, because the mutex has to be released before done runs: completing a request
    // can lead straight to another Submit on the same thread, which takes this mutex and would
    // deadlock.
    std::unique_lock<std::mutex> lock(mutex);
    auto it = std::find(held.begin(), held.end(), r);
    // A request no longer held has been ended already, and calling done a second time would
    // complete its IRP twice.
    if (it == held.end()) return;
    held.erase(it);
    lock.unlock();
    r->status = USBD_STATUS_CANCELED;
    r->done(r);
  }
  void AbortEndpoint(uint8_t) override {}
  uint32_t PortStatus() override { return USBD_PORT_CONNECTED; }
  uint32_t FrameNumber() override { return 77; }
  // Ends the oldest held request after `fill` wrote its results.
  template <typename F>
  void FinishOldest(F fill) {
    BusRequest* r = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // With nothing held, the assertion fails the test and returns from this function before fill
      // or done run.
      ASSERT_FALSE(held.empty());
      r = held.front();
      held.erase(held.begin());
    }
    // Runs outside the lock for the same reason as in Cancel: done may submit the next request
    // before it returns.
    fill(r);
    r->done(r);
  }
};

// Places the bus device on the recording backend, where no frames exist: a request stays open
// until the test ends it through FinishOldest or cancels it. What the device passes down and what
// it makes of the results can thus be checked separately from the virtual bus.
class FakeBackendTest : public kernel::test::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    ASSERT_EQ(BusDevice::Create(&backend_, &dev_), STATUS_SUCCESS);
  }
  void TearDown() override {
    dev_.reset();
    KernelTest::TearDown();
  }
  Sent* Submit(void* urb) {
    auto s = std::make_unique<Sent>();
    s->irp = IoAllocateIrp(dev_->DeviceObject()->StackSize, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(s->irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.Others.Argument1 = urb;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    IoSetCompletionRoutine(s->irp, OnComplete, s.get(), TRUE, TRUE, TRUE);
    sent_.push_back(std::move(s));
    IoCallDriver(dev_->DeviceObject(), sent_.back()->irp);
    return sent_.back().get();
  }
  // Waits for the completion, then frees the IRP. Call it once for each request, since the
  // teardown here frees none and a second call would free the same IRP again.
  NTSTATUS Finish(Sent* s) {
    rt_->Quiesce();
    EXPECT_TRUE(s->finished);
    const NTSTATUS status = s->status;
    IoFreeIrp(s->irp);
    return status;
  }
  RecordingBackend backend_;
  std::unique_ptr<BusDevice> dev_;
  std::vector<std::unique_ptr<Sent>> sent_;
};

TEST_F(FakeBackendTest, UrbsBecomeBackendRequestsAndResultsComeBack) {
  // Select configuration: SET_CONFIGURATION, then SET_INTERFACE for the non-zero alternate.
  std::vector<uint8_t> d = CameraConfiguration();
  auto* cfg = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(d.data());
  USBD_INTERFACE_LIST_ENTRY list[2] = {
      {USBD_ParseConfigurationDescriptorEx(cfg, cfg, 0, 1, -1, -1, -1), nullptr},
      {nullptr, nullptr}};
  PURB select = USBD_CreateConfigurationRequestEx(cfg, list);
  ASSERT_NE(select, nullptr);
  Sent* s = Submit(select);
  auto ok = [](BusRequest* r) { r->status = USBD_STATUS_SUCCESS; };
  backend_.FinishOldest(ok);
  // Follows without any wait, so the interface request must already have been submitted from
  // within the first one's done call.
  backend_.FinishOldest(ok);
  ASSERT_EQ(Finish(s), STATUS_SUCCESS);
  ASSERT_EQ(backend_.seen.size(), 2u);
  EXPECT_EQ(backend_.seen[0].op, BusOp::kSetConfiguration);
  EXPECT_EQ(backend_.seen[0].configurationValue, 1);
  EXPECT_EQ(backend_.seen[1].op, BusOp::kSetInterface);
  EXPECT_EQ(backend_.seen[1].alternateSetting, 1);
  // Copied because the record lies inside the URB, which is freed shortly; the pipe handle is
  // needed for the isochronous request below.
  const USBD_PIPE_INFORMATION iso = list[0].Interface->Pipes[0];
  EXPECT_EQ(iso.MaximumPacketSize, 1023);
  ExFreePool(select);

  // A class request to an interface: the setup packet the backend gets.
  uint8_t in[4] = {};
  _URB_CONTROL_VENDOR_OR_CLASS_REQUEST c{};
  c.Hdr.Length = sizeof(c);
  c.Hdr.Function = URB_FUNCTION_CLASS_INTERFACE;
  c.TransferFlags = USBD_TRANSFER_DIRECTION_IN;
  c.TransferBuffer = in;
  c.TransferBufferLength = 4;
  c.Request = 0x81;
  c.Value = 0x0200;
  c.Index = 1;
  s = Submit(&c);
  backend_.FinishOldest([](BusRequest* r) {
    // The backend writes to the URB's own buffer, so the 9 turns up in `in`, and the actual length
    // of 1 replaces the 4 bytes asked for.
    r->buffer[0] = 9;
    r->actualLength = 1;
    r->status = USBD_STATUS_SUCCESS;
  });
  ASSERT_EQ(Finish(s), STATUS_SUCCESS);
  const SetupPacket& setup = backend_.seen.back().setup;
  // 0xA1 is device-to-host (0x80), class type (0x20) and an interface as recipient (0x01).
  EXPECT_EQ(setup.bmRequestType, 0xA1);
  EXPECT_EQ(setup.bRequest, 0x81);
  EXPECT_EQ(setup.wValue, 0x0200);
  EXPECT_EQ(setup.wIndex, 1);
  EXPECT_EQ(setup.wLength, 4);
  EXPECT_EQ(c.TransferBufferLength, 1u);
  EXPECT_EQ(in[0], 9);

  // An isochronous URB: packet layout in, per-packet results and ErrorCount out.
  std::vector<uint8_t> data(8 * 1023);
  std::vector<uint8_t> buf(GET_ISO_URB_SIZE(8));
  auto* u = reinterpret_cast<_URB_ISOCH_TRANSFER*>(buf.data());
  u->Hdr.Length = USHORT(buf.size());
  u->Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
  u->PipeHandle = iso.PipeHandle;
  u->TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP;
  u->TransferBuffer = data.data();
  u->TransferBufferLength = ULONG(data.size());
  u->NumberOfPackets = 8;
  for (ULONG i = 0; i < 8; ++i) u->IsoPacket[i].Offset = i * 1023;
  s = Submit(u);
  // Refers to an element of seen, which the next Submit may move, so it is used just up to that
  // point.
  const BusRequest& r = backend_.seen.back();
  EXPECT_EQ(r.op, BusOp::kIsochronous);
  EXPECT_EQ(r.endpoint, kIsoIn);
  EXPECT_EQ(r.maxPacketSize, 1023);
  EXPECT_EQ(r.numberOfPackets, 8u);
  EXPECT_TRUE(r.asap);
  backend_.FinishOldest([](BusRequest* q) {
    for (uint32_t i = 0; i < q->numberOfPackets; ++i) {
      q->packets[i].Length = 10 * i;
      q->packets[i].Status = i == 2 ? USBD_STATUS_CRC : USBD_STATUS_SUCCESS;
    }
    // Counting errors is the backend's task; the bus device hands the number on to the URB, as it
    // does with the start frame.
    q->errorCount = 1;
    q->startFrame = 1234;
    q->status = USBD_STATUS_SUCCESS;
  });
  ASSERT_EQ(Finish(s), STATUS_SUCCESS);
  EXPECT_EQ(u->ErrorCount, 1u);
  EXPECT_EQ(u->StartFrame, 1234u);
  EXPECT_EQ(u->IsoPacket[7].Length, 70u);
  EXPECT_EQ(u->IsoPacket[2].Status, USBD_STATUS_CRC);

  // Cancel reaches the backend; the request it held comes back cancelled.
  s = Submit(u);
  EXPECT_TRUE(IoCancelIrp(s->irp));
  EXPECT_EQ(Finish(s), STATUS_CANCELLED);
  EXPECT_EQ(u->Hdr.Status, USBD_STATUS_CANCELED);
  EXPECT_TRUE(backend_.held.empty());
}

// The cancel routine lets go of the cancel lock before it asks the backend to end the request.
// Right there the request completes and its owner sends the same IRP again: the cancel must not
// reach the new request.
TEST_F(FakeBackendTest, CancelRoutineLeavesARequestSentAgainAlone) {
  _URB_CONTROL_VENDOR_OR_CLASS_REQUEST urb{};
  urb.Hdr.Length = sizeof(urb);
  urb.Hdr.Function = URB_FUNCTION_VENDOR_DEVICE;
  Sent* s = Submit(&urb);
  ASSERT_EQ(backend_.held.size(), 1u);
  // Sends the same IRP with the same URB and the same Sent record, so nothing but the state kept
  // by the bus device can tell the second request from the first.
  auto resend = [&] {
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(s->irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.Others.Argument1 = &urb;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    IoSetCompletionRoutine(s->irp, OnComplete, s, TRUE, TRUE, TRUE);
    IoCallDriver(dev_->DeviceObject(), s->irp);
  };
  bool hooked = false;
  // The hook runs inside IoCancelIrp at the moment the cancel lock is let go, which fixes the
  // order of events without relying on thread timing.
  kernel::testing::SetCancelLockReleaseHook([&] {
    hooked = true;
    backend_.FinishOldest([](BusRequest* r) { r->status = USBD_STATUS_SUCCESS; });
    // The completion runs on another thread, so the hook waits for it: an IRP may be reused once
    // its completion routine has kept it.
    ASSERT_TRUE(Eventually([&] { return s->finished.load(); }));
    EXPECT_EQ(s->status, STATUS_SUCCESS);
    // Cleared before sending again, so that a true value later on can come from the second request
    // alone.
    s->finished = false;
    IoReuseIrp(s->irp, STATUS_SUCCESS);
    resend();
  });
  EXPECT_TRUE(IoCancelIrp(s->irp));
  // The hook holds references to locals of this test and would otherwise run again at a later
  // cancel.
  kernel::testing::SetCancelLockReleaseHook({});
  ASSERT_TRUE(hooked);
  rt_->Quiesce();
  EXPECT_FALSE(s->finished) << "the cancel reached the request sent again";
  // The second request is still with the backend, untouched by the cancel that was under way, and
  // can be completed normally.
  ASSERT_EQ(backend_.held.size(), 1u);
  backend_.FinishOldest([](BusRequest* r) { r->status = USBD_STATUS_SUCCESS; });
  EXPECT_EQ(Finish(s), STATUS_SUCCESS);
}

// A backend that holds every answer until the cancel of its request starts, then lets the answer
// and the cancel meet: the answer first, the cancel first, or both at once.
struct RacingBackend : BusBackend {
  // Picks who reaches the request first. The first two orders are fixed by joining the answer
  // thread, while kTogether leaves the winner to the scheduler.
  enum class Order { kAnswerFirst, kCancelFirst, kTogether };
  std::mutex mutex;
  std::vector<BusRequest*> held;
  Order order = Order::kTogether;
  // Takes the request if it is still held: the one that does ends it.
  bool Take(BusRequest* r) {
    // Finding and removing happen under one lock, so of two callers just one gets true. It
    // compares pointers without reading the request, so the loser may ask about one that has
    // already ended.
    std::lock_guard<std::mutex> lock(mutex);
    auto it = std::find(held.begin(), held.end(), r);
    if (it == held.end()) return false;
    held.erase(it);
    return true;
  }
  void Submit(BusRequest* r) override {
    std::lock_guard<std::mutex> lock(mutex);
    held.push_back(r);
  }
  void Cancel(BusRequest* r) override {
    // The answer and the cancel differ just in the status they set. Each returns without touching
    // the request when Take says the other side has it.
    auto answer = [this, r] {
      if (!Take(r)) return;
      r->status = USBD_STATUS_SUCCESS;
      r->done(r);
    };
    auto cancel = [this, r] {
      if (!Take(r)) return;
      r->status = USBD_STATUS_CANCELED;
      r->done(r);
    };
    if (order == Order::kAnswerFirst) {
      // Joining before the cancel makes sure the answer has won and has been delivered; the cancel
      // then finds nothing to take.
      std::thread(answer).join();
      cancel();
    } else if (order == Order::kCancelFirst) {
      cancel();
      std::thread(answer).join();
    } else {
      std::thread t(answer);
      cancel();
      // The answer thread must end before Cancel returns, so no completion from this round can
      // reach into the next one.
      t.join();
    }
  }
  void AbortEndpoint(uint8_t) override {}
  uint32_t PortStatus() override { return USBD_PORT_ENABLED | USBD_PORT_CONNECTED; }
  uint32_t FrameNumber() override { return 0; }
};

// Every cancel meets its request's answer inside the cancel routine: each request completes
// exactly once (a second completion is a fatal error), with one of the two results, and both
// results occur.
TEST(CancelRace, CancelMeetingTheAnswerCompletesOnce) {
  kernel::Options options;
  // A fatal error throws instead of ending the process, and teardown problems go into the report,
  // so the checks at the end can show what went wrong.
  options.fatalMode = kernel::FatalMode::kThrow;
  options.teardownProblemsFatal = false;
  kernel::Runtime rt(options);
  RacingBackend backend;
  std::unique_ptr<BusDevice> dev;
  ASSERT_EQ(BusDevice::Create(&backend, &dev), STATUS_SUCCESS);
  std::map<NTSTATUS, int> outcomes;
  for (int round = 0; round < 150; ++round) {
    // The rounds go through the three orders in turn, 50 of each. Answer-first gives 50 successes
    // and cancel-first 50 cancellations, so both results occur whichever side wins the other 50
    // races.
    backend.order = RacingBackend::Order(round % 3);
    _URB_CONTROL_VENDOR_OR_CLASS_REQUEST urb{};
    urb.Hdr.Length = sizeof(urb);
    urb.Hdr.Function = URB_FUNCTION_VENDOR_DEVICE;
    // May live on the stack, because the round goes on past the wait just when the request has
    // finished.
    Sent s;
    s.irp = IoAllocateIrp(dev->DeviceObject()->StackSize, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(s.irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.Others.Argument1 = &urb;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    IoSetCompletionRoutine(s.irp, OnComplete, &s, TRUE, TRUE, TRUE);
    // The backend holds the request, so the dispatch must report it as pending; otherwise the
    // cancel below would have nothing to meet.
    ASSERT_EQ(IoCallDriver(dev->DeviceObject(), s.irp), STATUS_PENDING);
    EXPECT_TRUE(IoCancelIrp(s.irp));
    rt.Quiesce();
    ASSERT_TRUE(s.finished) << round;
    EXPECT_TRUE(s.status == STATUS_SUCCESS || s.status == STATUS_CANCELLED) << s.status;
    // The URB and the IRP have to tell the same story, whichever side won.
    EXPECT_EQ(urb.Hdr.Status,
              s.status == STATUS_SUCCESS ? USBD_STATUS_SUCCESS : USBD_STATUS_CANCELED);
    ++outcomes[s.status];
    IoFreeIrp(s.irp);
  }
  EXPECT_GT(outcomes[STATUS_SUCCESS], 0);
  EXPECT_GT(outcomes[STATUS_CANCELLED], 0);
  EXPECT_EQ(outcomes[STATUS_SUCCESS] + outcomes[STATUS_CANCELLED], 150);
  EXPECT_EQ(dev->PendingRequests(), 0u);
  // The device goes before Shutdown, so the report does not count its objects as left behind.
  dev.reset();
  const kernel::TeardownReport report = rt.Shutdown();
  EXPECT_TRUE(report.clean()) << report.text;
  EXPECT_EQ(report.fatalErrors, 0u);
}

}  // namespace
}  // namespace qx::usb::test
