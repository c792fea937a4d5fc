// The chip control through the real framework, over the virtual bus, on the simulated camera: a
// minimal device layer whose record is CamDeviceData initialises the device, and the register
// programs are checked against the camera's own record of the requests it received.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "driver/chip/exposure.h"
#include "driver/chip/programs.h"
#include "driver/chip/registers.h"
#include "driver/device/device_data.h"
#include "driver/framework/framework.h"
#include "platform/stream/client.h"
#include "platform/usb/bus_device.h"
#include "platform/usb/virtual_bus.h"
#include "sim/camera.h"
#include "tests/kernel/fixture.h"

namespace {

// Registers a small device layer with the framework and creates a device on a simulated camera
// behind the virtual bus, then calls the register programs directly on that device's record.
// Receive answers the class driver's requests during creation, and the Initialize callback fills
// the record that the programs later use. The streaming callbacks do next to nothing, because no
// stream is opened. Results are judged from the camera's side, by its request log and register
// contents, and the log is cleared after set-up so that it holds just what the test caused.
CamDeviceData* Data(PVOID deviceData) {
  return static_cast<CamDeviceData*>(deviceData);
}

NTSTATUS CAMAPI Initialize(PDEVICE_OBJECT, PVOID deviceData) {
  CamInitShadowRegisters(Data(deviceData));
  CamInitAeState(Data(deviceData));
  return STATUS_SUCCESS;
}
NTSTATUS CAMAPI Success(PDEVICE_OBJECT, PVOID) {
  return STATUS_SUCCESS;
}
ULONG CAMAPI Parse(PDEVICE_OBJECT, PVOID, PVOID, PUSBD_ISO_PACKET_DESCRIPTOR, PUCHAR,
                   PUSBD_ISO_PACKET_DESCRIPTOR, PUCHAR, PUCHAR, PULONG, PULONG) {
  return 0;
}
VOID CAMAPI Begin(PVOID, PVOID, ULONG, PULONG) {}
// Reports zero bytes, so that a caller passing a count pointer does not read an unset value.
NTSTATUS CAMAPI Finish(PDEVICE_OBJECT, PVOID, PVOID, PVOID, ULONG, PVOID, ULONG, ULONG,
                       PULONG bytesReturned, ULONG, ULONG) {
  if (bytesReturned) *bytesReturned = 0;
  return STATUS_SUCCESS;
}
NTSTATUS CAMAPI StreamSuccess(PDEVICE_OBJECT, PVOID, ULONG) {
  return STATUS_SUCCESS;
}
NTSTATUS CAMAPI Configure(PDEVICE_OBJECT, PVOID, PUSBD_INTERFACE_INFORMATION itf,
                          PUSB_CONFIGURATION_DESCRIPTOR, ULONG pipes, PUSHORT words,
                          PUSB_DEVICE_DESCRIPTOR) {
  itf->AlternateSetting = 0;
  // Fills an entry for each pipe the caller has, so none is left unset; just the first gets a
  // nonzero word.
  for (ULONG j = 0; j < pipes; ++j) words[j] = j == 0 ? 0x0101 : 0;
  return STATUS_SUCCESS;
}
NTSTATUS CAMAPI Reserve(PDEVICE_OBJECT, PVOID, PULONG rawFrameSize, PKSDATAFORMAT, ULONG) {
  *rawFrameSize = 460800;
  return STATUS_SUCCESS;
}

// The initialiser is positional and several callbacks share a signature, so an entry in the wrong
// place can still compile.
const CamCallbacks kCallbacks = {
    0,         Initialize, Success, Parse,   Begin,         Finish, StreamSuccess, StreamSuccess,
    Configure, Success,    Success, Reserve, StreamSuccess,
};

// The one format the layer publishes (never opened here).
std::vector<uint8_t> MakeFormat() {
  // The buffer starts zeroed, so fields not set below are 0. The image size is 160 x 120 x 3 =
  // 57600 bytes and has to agree in SampleSize and biSizeImage.
  std::vector<uint8_t> bytes(sizeof(KS_DATAFORMAT_VIDEOINFOHEADER), 0);
  auto* f = reinterpret_cast<PKS_DATAFORMAT_VIDEOINFOHEADER>(bytes.data());
  f->DataFormat.FormatSize = sizeof(KS_DATAFORMAT_VIDEOINFOHEADER);
  f->DataFormat.SampleSize = 57600;
  f->DataFormat.MajorFormat = KSDATAFORMAT_TYPE_VIDEO;
  f->DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_RGB24;
  f->DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
  // In units of 100 ns, which makes about 30 frames per second.
  f->VideoInfoHeader.AvgTimePerFrame = 333333;
  f->VideoInfoHeader.bmiHeader.biSize = sizeof(KS_BITMAPINFOHEADER);
  f->VideoInfoHeader.bmiHeader.biWidth = 160;
  f->VideoInfoHeader.bmiHeader.biHeight = 120;
  f->VideoInfoHeader.bmiHeader.biPlanes = 1;
  f->VideoInfoHeader.bmiHeader.biBitCount = 24;
  f->VideoInfoHeader.bmiHeader.biSizeImage = 57600;
  return bytes;
}
// Created at the first stream information request and kept until the process ends, since the
// published array points into its data; devices of later tests use it again.
std::vector<uint8_t>* gFormat = nullptr;
const KSDATAFORMAT* gFormats[1];

VOID NTAPI Receive(PHW_STREAM_REQUEST_BLOCK srb) {
  switch (srb->Command) {
    case SRB_INITIALIZE_DEVICE:
      // The inner call yields what the registration needs, so the callbacks are registered before
      // the same request is passed on with TRUE.
      CamRegisterCallbacks(CamAdapterRequest(srb, nullptr, nullptr, FALSE), &kCallbacks,
                           CAM_INTERFACE_VERSION, CAMCTL_SAME_FORMAT | CAMCTL_DEVICE_EVENTS);
      CamAdapterRequest(srb, &kCallbacks, nullptr, TRUE);
      return;
    case SRB_GET_STREAM_INFO: {
      PHW_STREAM_DESCRIPTOR d = srb->CommandData.StreamBuffer;
      if (gFormat == nullptr) gFormat = new std::vector<uint8_t>(MakeFormat());
      gFormats[0] = reinterpret_cast<const KSDATAFORMAT*>(gFormat->data());
      d->StreamInfo.NumberOfFormatArrayEntries = 1;
      d->StreamInfo.StreamFormatsArray = gFormats;
      CamAdapterRequest(srb, nullptr, nullptr, TRUE);
      return;
    }
    case SRB_INITIALIZATION_COMPLETE:
    case SRB_GET_DATA_INTERSECTION:
    case SRB_GET_DEVICE_PROPERTY:
    case SRB_SET_DEVICE_PROPERTY:
      // The status has to be set before the notification, because completing the request gives the
      // block back to the class driver. Nothing touches it afterwards.
      srb->Status =
          srb->Command == SRB_INITIALIZATION_COMPLETE ? STATUS_SUCCESS : STATUS_NOT_IMPLEMENTED;
      StreamClassDeviceNotification(DeviceRequestComplete, srb->HwDeviceExtension, srb);
      return;
    default:
      CamAdapterRequest(srb, nullptr, nullptr, TRUE);
      return;
  }
}

struct Write {
  uint8_t group;
  uint16_t index, value;
  bool operator==(const Write&) const = default;
};

// The test library finds this by argument lookup and uses it when a comparison fails, printing for
// example 1:51=47. The stream is set back to decimal because std::hex would stick to later output.
void PrintTo(const Write& w, std::ostream* os) {
  *os << int(w.group) << ":" << std::hex << w.index << "=" << w.value << std::dec;
}

class ChipOverFramework : public qx::kernel::test::KernelTest {
 protected:
  void SetUp() override {
    Start({}, 20.0);
    CamResetDefaultRegisters();
    // The size passed here makes the framework's device record large enough for CamDeviceData,
    // which the cast in Data relies on.
    ASSERT_EQ(CamRegisterAdapter(&driver_, nullptr, Receive, sizeof(CamDeviceData),
                                 CAM_FRAME_CONTEXT_SIZE),
              STATUS_SUCCESS);
    camera_ = std::make_unique<qx::sim::SimCamera>();
    bus_ = std::make_unique<qx::usb::VirtualBus>(camera_.get());
    ASSERT_EQ(qx::usb::BusDevice::Create(bus_.get(), &busDevice_), STATUS_SUCCESS);
    bus_->Start();
    ASSERT_EQ(qx::stream::Device::Create(&driver_, busDevice_->DeviceObject(), &device_),
              STATUS_SUCCESS);
    // Creating the device already sends requests to the camera; without this they would stand at
    // the front of each compared list.
    camera_->ClearControlLog();
  }
  // The device goes first, while the bus still runs. Outstanding transfers are then cancelled and
  // the runtime comes to rest before the bus device and the bus are freed. The driver-wide
  // settings are put back last, as they would otherwise reach the next test.
  void TearDown() override {
    device_.reset();
    bus_->Stop();
    bus_->CancelAll();
    rt_->Quiesce();
    busDevice_.reset();
    bus_.reset();
    CamResetDefaultRegisters();
    CamDriver = {};
    KernelTest::TearDown();
  }

  CamDeviceData* device() { return Data(CamDeviceDataFromExtension(device_->Extension())); }

  // Vendor writes the camera received (the serial interface's left out unless asked for).
  std::vector<Write> Writes(bool serial = false) {
    std::vector<Write> out;
    for (const qx::sim::ControlRecord& r : camera_->VendorLog())
      if (!r.In() && (serial || r.request != CAM_GROUP_SERIAL))
        out.push_back({r.request, r.index, r.value});
    return out;
  }
  size_t StatusReads() {
    // Counts reads of serial register 3, the polls for the busy bit that precede a sensor data
    // read.
    size_t n = 0;
    for (const qx::sim::ControlRecord& r : camera_->VendorLog())
      if (r.In() && r.request == CAM_GROUP_SERIAL && r.index == 3) ++n;
    return n;
  }

  DRIVER_OBJECT driver_{};
  std::unique_ptr<qx::sim::SimCamera> camera_;
  std::unique_ptr<qx::usb::VirtualBus> bus_;
  std::unique_ptr<qx::usb::BusDevice> busDevice_;
  std::unique_ptr<qx::stream::Device> device_;
};

TEST_F(ChipOverFramework, ColourMatrixAsTheCameraRecordedIt) {
  CamApplyColorMatrixPreset(0);
  struct Case {
    uint32_t hue;
    std::vector<int> matrix;
  } cases[] = {{180, {15, 45, 5, 35, -32, -3, -12, -28, 40}},
               {90, {15, 45, 5, 12, 28, -40, 35, -32, -3}}};
  // Hue 90 is a quarter turn from 180: the first row stays, the second becomes the old third with
  // its signs changed, and the third becomes the old second. Negative coefficients travel as
  // 16-bit two's complement, -32 as 0xFFE0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hue);
    CamDriver.HueSetting = c.hue;
    CamDriver.SaturationSetting = 64;
    camera_->ClearControlLog();
    CamApplyColorMatrix(device());
    std::vector<Write> expected;
    for (uint16_t i = 0; i < 9; ++i)
      expected.push_back({1, uint16_t(0x08 + i), uint16_t(c.matrix[i])});
    EXPECT_EQ(Writes(), expected);
    for (uint16_t i = 0; i < 9; ++i)
      EXPECT_EQ(camera_->BridgeRegister(1, 0x08 + i), uint16_t(c.matrix[i]));
  }
}

TEST_F(ChipOverFramework, WhiteBalancePreset22AsTheCameraRecordedIt) {
  CamSelectWhiteBalancePreset(device(), 22);
  EXPECT_EQ(Writes(), (std::vector<Write>{{1, 0x51, 0x47},
                                          {1, 0x52, 0x40},
                                          {1, 0x53, 0x66},
                                          {1, 0x11, 0x00},
                                          {1, 0x12, 0x01},
                                          {1, 0x13, 0x2C}}));
}

TEST_F(ChipOverFramework, SensorBusyBitLimit) {
  camera_->SetBusyReads(1000);
  uint8_t value = 0;
  EXPECT_TRUE(CamReadSensor(device(), 0x15, &value, nullptr));
  EXPECT_EQ(value, 0xEA);
  // A thousand busy answers and then the free one make 1001 polls, the most the driver makes. With
  // one more busy answer, as below, it gives up after the same number.
  EXPECT_EQ(StatusReads(), 1001u);

  camera_->ClearControlLog();
  camera_->SetBusyReads(1001);
  EXPECT_FALSE(CamReadSensor(device(), 0x15, &value, nullptr));
  EXPECT_EQ(StatusReads(), 1001u);
  // The data register was not read.
  for (const qx::sim::ControlRecord& r : camera_->VendorLog())
    EXPECT_FALSE(r.In() && r.request == CAM_GROUP_SERIAL && r.index == 0);
}

TEST_F(ChipOverFramework, OffsetScanOnTheCamerasSensor) {
  camera_->SetBusyReads(1);
  // The camera's sensor reads zero from setting 0x27 (its dark-level target 0x24 plus 3) on.
  CamSetSensor(device(), 0x30, 0);
  CamScanSensorOffset(device());
  // The scan stops at the lowest setting whose reading is zero and leaves it in the register.
  EXPECT_EQ(camera_->SensorRegister(0x30), 0x27);
  EXPECT_EQ(camera_->Counters().serialCollisions, 0u);
}

// Exposure statistics and one step of the step-table loop on the camera's own statistics.
TEST_F(ChipOverFramework, ExposureStepReadsTheStatisticsBlock) {
  CamSetAeMethod(2);
  CamDriver.AETYPE = 3;
  device()->PropertyValues[0] = 128;
  camera_->SetBusyReads(1);
  CamRunAutoExposure(device());
  const std::vector<qx::sim::ControlRecord> log = camera_->VendorLog();
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(log[0].In());
  // 0xC0 is a vendor request to the device with data coming back to the host. The length is what
  // the driver asked for, and the actual count shows that the camera delivered it in full.
  EXPECT_EQ(log[0].requestType, 0xC0);
  EXPECT_EQ(log[0].request, 1);
  EXPECT_EQ(log[0].index, 0x7F);
  EXPECT_EQ(log[0].length, 8);
  EXPECT_EQ(log[0].actual, 8u);
  // TearDown does not reset the method, so the test does it here.
  CamSetAeMethod(0);
}

// At DISPATCH_LEVEL a write reports success at once and reaches the camera from the delayed
// work queue; a synchronous read is refused without a request.
TEST_F(ChipOverFramework, WriteAtDispatchLevelIsCarriedOutLater) {
  const KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
  // TRUE means that the write was accepted, not that the camera has it: waiting for a transfer is
  // not allowed at this level.
  EXPECT_TRUE(CamWriteRegister(device(), 2, 7, 0x1234));
  uint16_t word = 0;
  uint32_t length = 2;
  EXPECT_FALSE(CamReadRegister(device(), 2, 7, &word, &length));
  // The level has to drop before the test waits, since blocking is not permitted at
  // DISPATCH_LEVEL.
  KeLowerIrql(old);
  EXPECT_TRUE(Eventually([&] { return camera_->BridgeRegister(2, 7) == 0x1234; }));
  // The work item is still finishing its request when the camera has the value: let it end
  // before the device goes away.
  rt_->Quiesce();
  EXPECT_EQ(Writes(), (std::vector<Write>{{2, 7, 0x1234}}));
  // The refused read must leave no trace at the camera, not even a request that failed.
  for (const qx::sim::ControlRecord& r : camera_->VendorLog()) EXPECT_FALSE(r.In());
}

}  // namespace
