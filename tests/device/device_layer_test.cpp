// The device layer's callbacks, register sequences, settings, properties and snapshot on a
// stand-in framework that records every control request.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "driver/chip/exposure.h"
#include "driver/chip/registers.h"
#include "driver/device/callbacks.h"
#include "driver/device/formats.h"
#include "driver/device/properties.h"
#include "driver/device/settings.h"
#include "driver/device/snapshot.h"
#include "tests/device/fake_framework.h"
#include "tests/kernel/fixture.h"

namespace {

using qx::device::test::ControlRequest;
using qx::device::test::Describe;
using qx::device::test::Fake;
namespace registry = qx::kernel::registry;

// Full registry paths; the tests reach further keys such as HWSTATE, HWSNAP, BUFFER and STANDARD
// by appending to kRoot.
const std::string kRoot = "\\Registry\\MACHINE\\SOFTWARE\\QX710B\\";
const std::string kControl = kRoot + "QX710BCONTROL";
const std::string kAe = kRoot + "OPTION\\AESETTING";
const std::string kManual = kRoot + "OPTION\\MANUAL";
const std::string kDefault = kRoot + "DEFAULT";
const std::string kPicture = kRoot + "VIDEOPROCAMP";

// Turns a catalogue range into the concrete format a client would ask for. FormatSize is replaced
// after the copy, because the copied header brings along the size stored for the catalogue entry,
// not that of this structure.
KS_DATAFORMAT_VIDEOINFOHEADER FormatOf(ULONG family, ULONG size) {
  const KS_DATARANGE_VIDEO& e = CamCatalogueEntry(family, size);
  KS_DATAFORMAT_VIDEOINFOHEADER f{};
  f.DataFormat = e.DataRange;
  f.DataFormat.FormatSize = sizeof f;
  f.VideoInfoHeader = e.VideoInfoHeader;
  return f;
}
// Size indices into the catalogue of one format family, named by picture width. They are not
// consecutive: 3 is not used by these tests.
constexpr ULONG k160 = 0, k176 = 1, k320 = 2, k640 = 4;

// Fixture for the device callbacks. Much of the driver's state is global (CamDriver, the default
// registers, the AE method), so a new device alone does not isolate one case from the next;
// Prepare resets the globals and the fake together with the device. Table-driven tests call
// Prepare again inside their loops for that reason. Prepare leaves the registry store alone: keys
// written earlier in a test survive it, which StopSavesAndTheNextStartLoads depends on.
class DeviceLayer : public qx::kernel::test::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    Prepare();
  }
  // Fresh driver-wide values, a fresh device, and its interface (two pipes) configured.
  void Prepare() {
    // Several tests uninitialise the device themselves and then call Prepare, so DevUninitialize
    // has to tolerate a second call on the same device.
    if (dev_) DevUninitialize(nullptr, dev_.get());
    qx::device::test::ResetFake();
    // These values live outside the device object, so without the resets a setting such as a
    // changed MaxShutterValue would leak into the next case.
    CamResetDriverValues();
    CamResetDefaultRegisters();
    CamBuildLumaCurve(64);
    CamSetAeMethod(2);
    dev_ = std::make_unique<CamDeviceData>();
    // Has to be renewed for each device, because the assignment above has just freed the previous
    // one.
    Fake().deviceData = dev_.get();
    // The structure ends in an array of pipes, so it is laid over a byte buffer sized for two of
    // them instead of being declared as an object.
    iface_.assign(GET_USBD_INTERFACE_SIZE(2), 0);
    auto* i = Interface();
    i->Length = USHORT(iface_.size());
    i->NumberOfPipes = 2;
    // A value other than 0, so that the check for 0 below proves DevConfigure set the field
    // itself.
    i->AlternateSetting = 5;
    // Both words start as 0xFFFF so that the expected 0x0101 and 0x0000 can only come from the
    // call.
    USHORT words[2] = {0xFFFF, 0xFFFF};
    // An ASSERT ends only the function it stands in. When this one fails, Prepare returns early
    // and the calling test still runs on, with the failure recorded.
    ASSERT_EQ(DevConfigure(nullptr, dev_.get(), i, nullptr, 2, words, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(words[0], 0x0101);
    EXPECT_EQ(words[1], 0x0000);
    EXPECT_EQ(i->AlternateSetting, 0);
    EXPECT_EQ(i->Pipes[0].MaximumTransferSize, 0x8000u);
  }
  void TearDown() override {
    if (dev_) DevUninitialize(nullptr, dev_.get());
    KernelTest::TearDown();
  }
  // A runtime whose registry creates no keys (no installation at all).
  void RestartWithoutKeyCreation() {
    // The device is taken down while the runtime it was set up under is still in place; Start then
    // brings up the new one and Prepare builds a device on it.
    DevUninitialize(nullptr, dev_.get());
    qx::kernel::Options o;
    o.registryCreatesKeys = false;
    Start(o);
    Prepare();
  }
  USBD_INTERFACE_INFORMATION* Interface() {
    return reinterpret_cast<USBD_INTERFACE_INFORMATION*>(iface_.data());
  }
  std::string Registry() const { return dir_ + "/registry"; }
  // Reads the store directly, without going through the driver. The result is optional, so
  // comparing with 0u fails for an absent value and tells "stored as 0" from "not there".
  std::optional<uint32_t> Read(const std::string& key, const std::string& name) const {
    return registry::ReadDword(Registry(), key, name);
  }
  void Write(const std::string& key, const std::string& name, uint32_t value) {
    ASSERT_TRUE(registry::WriteDword(Registry(), key, name, value));
  }
  // The key tree an installation writes.
  void Install() {
    // Leaves the VIDEOPROCAMP key out, so a device started after Install alone finds no saved
    // picture settings and its ApplyRegistryValues stays -1 until a stop saves them.
    Write(kControl, "ApplyRegistryValues", 1);
    Write(kManual, "EXPOSURE", 0);
    Write(kManual, "WHITEBALANCE", 0);
    const std::pair<const char*, uint32_t> ae[] = {{"MaxShutterValue", 3846},
                                                   {"MinShutterValue", 10},
                                                   {"AETYPE", 2},
                                                   {"AEMETHOD", 2},
                                                   {"MaxPixelRate", 15}};
    for (auto [name, value] : ae) Write(kAe, name, value);
    const std::pair<const char*, uint32_t> defaults[] = {
        {"Brightness", 128}, {"Hue", 180},         {"Contrast", 64},       {"Saturation", 64},
        {"Sharpness", 3},    {"Whitebalance", 39}, {"MaxWhitebalance", 48}};
    for (auto [name, value] : defaults) Write(kDefault, name, value);
  }
  // Runs the whole stream set-up for stream 0, the last argument. The size the callback reports
  // goes to raw when the caller wants it, otherwise to a local that is dropped.
  NTSTATUS Reserve(ULONG family, ULONG size, ULONG* raw = nullptr) {
    KS_DATAFORMAT_VIDEOINFOHEADER f = FormatOf(family, size);
    ULONG local = 0;
    return DevReserveBandwidth(nullptr, dev_.get(), raw ? raw : &local, &f.DataFormat, 0);
  }
  // The value the driver holds in memory for a register, as opposed to what reached the fake.
  // Group 95 (0x5F) addresses the sensor's registers.
  uint16_t Shadow(uint32_t group, uint32_t index) {
    return CamShadowValue(CamShadowRegister(dev_.get(), group, index));
  }
  // Writes of one register group after the log was cleared, as (index, value).
  std::vector<std::pair<uint16_t, uint16_t>> WritesOf(uint8_t request) const {
    // Keeps the order of the log, so comparing the result with a list also checks the sequence. It
    // covers everything logged since the log was last emptied.
    std::vector<std::pair<uint16_t, uint16_t>> out;
    for (const auto& r : Fake().log)
      if (!r.in && r.request == request) out.push_back({r.index, r.value});
    return out;
  }

  std::unique_ptr<CamDeviceData> dev_;
  std::vector<uint8_t> iface_;
};

// Argument order is request, value, index, as in the control request itself, while WritesOf yields
// (index, value). The request number is the register group: W(2, 0x000F, 0x05) writes 0x000F to
// register 5 of group 2.
ControlRequest W(uint8_t request, uint16_t value, uint16_t index) {
  return {false, request, value, index, 0};
}
ControlRequest R(uint8_t request, uint16_t index, uint32_t length = 2) {
  return {true, request, 0, index, length};
}
void ExpectLog(const std::vector<ControlRequest>& got, const std::vector<ControlRequest>& want) {
  // Stops here on a length mismatch, so the loop cannot index past the end of the shorter list.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i)
    EXPECT_EQ(got[i], want[i]) << i << ": got " << Describe(got[i]) << ", want "
                               << Describe(want[i]);
}

// ---- Start-up, stream set-up, start and stop ----

TEST_F(DeviceLayer, StartupSequenceProgramsTheDefaults) {
  ASSERT_EQ(DevInitialize(nullptr, dev_.get()), STATUS_SUCCESS);
  // The log is not cleared after Prepare, so the exact match also shows that DevConfigure sent no
  // control request. The group 5 triples are sensor accesses: the address goes to index 1, the
  // value to index 0, then index 3 is read. Here sensor register 0x25 gets 0x00, 0x26 gets 0x01
  // and 0x27 gets 0x8A.
  ExpectLog(Fake().log,
            {
                W(2, 0x000F, 0x05), W(2, 0xA048, 0x00), W(5, 0x22, 0x04), W(1, 0x16, 0x11),
                W(1, 0x00, 0x12),   W(1, 0x06, 0x13),   W(1, 0x78, 0x51), W(1, 0x40, 0x52),
                W(1, 0x46, 0x53),   W(1, 0x40, 0x54),   W(5, 0x25, 0x01), W(5, 0x00, 0x00),
                R(5, 0x03),         W(5, 0x26, 0x01),   W(5, 0x01, 0x00), R(5, 0x03),
                W(5, 0x27, 0x01),   W(5, 0x8A, 0x00),   R(5, 0x03),
            });
  EXPECT_EQ(Read(kControl, "NotInitialize"), 0u);
  EXPECT_EQ(Read(kRoot + "HWSTATE", "HwState"), 1u);
  EXPECT_EQ(dev_->Signature, CAM_DEVICE_SIGNATURE);
  // After a load of the settings AUTOPOWER_INITIALIZE is 1: initialisation powers down.
  CamLoadSettings(dev_.get());
  // Drops the first start-up, so that the last write checked below belongs to the second one.
  Fake().ClearLog();
  DevInitialize(nullptr, dev_.get());
  EXPECT_EQ(Fake().Writes().back(), W(2, 0x0000, 0x05));
}

TEST_F(DeviceLayer, StreamSetupForI420At320) {
  Install();
  DevInitialize(nullptr, dev_.get());
  Fake().ClearLog();
  ULONG raw = 0;
  ASSERT_EQ(Reserve(CAM_FAMILY_I420, k320, &raw), STATUS_SUCCESS);
  // The reported size is the packet size times the number of packets, rounded up past the frame:
  // 115200 / 1023 is 112, plus 1 is 113, times 1023 gives 115599 bytes.
  EXPECT_EQ(raw, 1023u * (115200 / 1023 + 1));
  const auto& log = Fake().log;
  // Makes sure the range of seven entries taken below exists.
  ASSERT_GT(log.size(), 8u);
  // The calibration word first, then the set-up sequence's first steps.
  ExpectLog({log.begin(), log.begin() + 7},
            {R(3, 0x1F), W(2, 7, 0x05), W(2, 0x2000, 0x00), W(5, 0x22, 0x04), W(5, 0x15, 0x01),
             W(5, 0xEA, 0x00), R(5, 0x03)});
  // Group 0 from the shadow in ascending order (the defaults), then the AE method's 0x05.
  std::vector<std::pair<uint16_t, uint16_t>> want;
  // The position in the array is the register number, 0x00 to 0x12: register 0x03 gets 0x08 and
  // register 0x05 gets 0x90.
  const uint16_t g0[0x13] = {0, 0, 0, 0x08, 0, 0x90, 0, 0x40, 0xC0, 0x4A,
                             0, 0, 1, 1,    0, 2,    1, 0,    0};
  for (uint16_t r = 0; r <= 0x12; ++r) want.push_back({r, g0[r]});
  // Here the position counts from register 0x20, so 0xD3 belongs to 0x25 and 0x0D to 0x27, the two
  // values CalibrationValuesFromTheChip looks at again.
  const uint16_t g0b[8] = {2, 0x80, 1, 0xE0, 0, 0xD3, 0, 0x0D};
  for (uint16_t r = 0; r < 8; ++r) want.push_back({uint16_t(0x20 + r), g0b[r]});
  for (uint16_t r = 0x46; r <= 0x4A; ++r) want.push_back({r, r == 0x4A ? 8 : 0});
  want.push_back({0x05, 0x90});
  EXPECT_EQ(WritesOf(0), want);
  // Group 2: power, engine, then 5, 6, 7, 0, 1 with the per-format values, power-down at the
  // end (AUTOPOWER_PROGRAM).
  const std::vector<std::pair<uint16_t, uint16_t>> g2 = {
      {5, 7},      {0, 0x2000}, {5, 7},      {0, 0xA048}, {5, 7},      {6, 0x15},
      {7, 0x100A}, {0, 0xA048}, {1, 0xC000}, {5, 0x000F}, {0, 0xA048}, {5, 0}};
  EXPECT_EQ(WritesOf(2), g2);
  // Start sets bit 1 of the control register and powers up; stop reads register 5 first.
  Fake().ClearLog();
  ASSERT_EQ(DevStartCapture(nullptr, dev_.get(), 0), STATUS_SUCCESS);
  // 0xC002 is the 0xC000 that set-up left in register 1 with bit 1 added; the start has to keep
  // the other bits.
  ExpectLog(Fake().log, {W(2, 0xC002, 0x01), W(2, 7, 0x05)});
  Fake().ClearLog();
  DevStopCapture(nullptr, dev_.get(), 0);
  // Stopping takes bit 1 away again and sends no power-down; that follows with the release of the
  // bandwidth.
  ExpectLog(Fake().log, {R(2, 0x05), W(2, 0xC000, 0x01)});
  Fake().ClearLog();
  ASSERT_EQ(DevReleaseBandwidth(nullptr, dev_.get(), 0), STATUS_SUCCESS);
  // Releasing goes back to alternate setting 0.
  EXPECT_EQ(Fake().selected.back(), 0);
  ExpectLog(Fake().log, {W(2, 0, 0x05)});  // AUTOPOWER_FREEBANDWIDTH
  // Other streams: nothing at all.
  Fake().ClearLog();
  ULONG raw1 = 0;
  KS_DATAFORMAT_VIDEOINFOHEADER f = FormatOf(CAM_FAMILY_I420, k320);
  EXPECT_EQ(DevReserveBandwidth(nullptr, dev_.get(), &raw1, &f.DataFormat, 1), STATUS_SUCCESS);
  // For stream 1 the result is 640 * 480 * 12 / 8 = 460800 although a 320 x 240 format was passed,
  // whose own frame would be 115200.
  EXPECT_EQ(raw1, 460800u);
  EXPECT_EQ(DevStartCapture(nullptr, dev_.get(), 1), STATUS_SUCCESS);
  EXPECT_TRUE(Fake().log.empty());
}

TEST_F(DeviceLayer, CompressionRegisterCarriesTheDecodeWidth) {
  Install();
  DevInitialize(nullptr, dev_.get());
  // The widths 160 and 176 give 0x200A in register 7, 320 gives 0x100A and 640 gives 0x000A, so
  // only the upper digit changes. A conversion buffer of 36 bits per pixel appears for RGB24
  // alone, for example 176 * 144 * 36 / 8 = 114048 bytes; the two other families expect 0.
  const struct {
    ULONG family, size;
    int reg7;
    uint32_t conversion;
  } cases[] = {
      {CAM_FAMILY_RGB24, k176, 0x200A, 176u * 144 * 36 / 8},
      {CAM_FAMILY_IYUV, k160, 0x200A, 0},
      {CAM_FAMILY_I420, k640, 0x000A, 0},
      {CAM_FAMILY_RGB24, k320, 0x100A, 320u * 240 * 36 / 8},
  };
  for (const auto& c : cases) {
    Fake().ClearLog();
    DevUninitialize(nullptr, dev_.get());  // drop the buffers so each case shows its own
    Prepare();
    Install();
    ASSERT_EQ(Reserve(c.family, c.size), STATUS_SUCCESS);
    EXPECT_EQ(Fake().LastWrite(2, 7), c.reg7) << c.family << " " << c.size;
    EXPECT_EQ(dev_->ConversionBufferSize, c.conversion);
  }
}

TEST_F(DeviceLayer, BandwidthSearch) {
  // The search starts at the stored setting and steps down until a selection succeeds. A setting
  // of 9 starts at 7. With 3 failing, 2 is taken, whose packets hold 256 bytes: 115200 / 256 is
  // exactly 450, yet one packet is still added, giving 451 * 256 = 115456. Ending at setting 0
  // counts as success with a size of 0.
  const struct {
    uint32_t setting;
    std::set<uint8_t> failing;
    std::vector<uint8_t> selected;
    ULONG raw;  // I420 320 x 240: FrameSize 115200
  } cases[] = {
      {3, {3}, {3, 2}, 256u * (115200 / 256 + 1)},
      {9, {}, {7}, 1023u * (115200 / 1023 + 1)},
      {0, {}, {0}, 0},
      {7, {1, 2, 3, 4, 5, 6, 7}, {7, 6, 5, 4, 3, 2, 1, 0}, 0},
  };
  for (const auto& c : cases) {
    Prepare();
    Install();
    Write(kControl, "BandWidthSetting", c.setting);
    // Has to follow Prepare, which resets the fake and would drop the failures set here.
    Fake().failingSettings = c.failing;
    // Starts at 1 so that an expected 0 proves the callback wrote the result.
    ULONG raw = 1;
    ASSERT_EQ(Reserve(CAM_FAMILY_I420, k320, &raw), STATUS_SUCCESS) << c.setting;
    EXPECT_EQ(Fake().selected, c.selected) << c.setting;
    EXPECT_EQ(raw, c.raw) << c.setting;
    DevUninitialize(nullptr, dev_.get());
  }
  Prepare();
  // Only when setting 0 fails as well does the reservation itself fail.
  Fake().failingSettings = {0, 1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(Reserve(CAM_FAMILY_I420, k320), STATUS_UNSUCCESSFUL);
  Prepare();
  ULONG raw = 0;
  ASSERT_EQ(Reserve(CAM_FAMILY_I420, k640, &raw), STATUS_SUCCESS);
  // The 640 x 480 frame has 460800 bytes; 460800 / 1023 is 450, plus 1 is 451, times 1023 is
  // 461373.
  EXPECT_EQ(raw, 461373u);
}

TEST_F(DeviceLayer, CalibrationValuesFromTheChip) {
  Install();
  // No calibration: only the identification word is read from group 3.
  Fake().words[{3, 0x1F}] = 0x00FF;
  ASSERT_EQ(Reserve(CAM_FAMILY_I420, k320), STATUS_SUCCESS);
  int group3Reads = 0;
  for (const auto& r : Fake().log) group3Reads += r.in && r.request == 3;
  EXPECT_EQ(group3Reads, 1);
  EXPECT_EQ(Shadow(95, 0x30), 0x2B);
  EXPECT_EQ(CamDefaultValue(CamRegisterPosition(1, 0x11)), 0x21);  // white-balance row 39
  // Calibration present: words into the defaults of the colour registers; 0xFFFF and 0 leave
  // their registers alone.
  DevUninitialize(nullptr, dev_.get());
  Prepare();
  Install();
  auto& w = Fake().words;
  w[{3, 0x1F}] = 0x0100;
  // The words 0x0C to 0x0E feed registers 0x11 to 0x13 and the words 0x10 to 0x12 feed 0x51 to
  // 0x53. Each word holds the number of its target register, so a mix-up of two targets would
  // show.
  w[{3, 0x0C}] = 0x11;
  w[{3, 0x0D}] = 0x12;
  w[{3, 0x0E}] = 0x13;
  w[{3, 0x10}] = 0x51;
  w[{3, 0x11}] = 0x52;
  w[{3, 0x12}] = 0x53;
  w[{3, 0x19}] = 0xFFFF;
  w[{3, 0x1A}] = 0x1234;
  w[{3, 0x1B}] = 0;
  ASSERT_EQ(Reserve(CAM_FAMILY_I420, k320), STATUS_SUCCESS);
  EXPECT_EQ(CamDefaultValue(CamRegisterPosition(1, 0x11)), 0x11);
  EXPECT_EQ(CamDefaultValue(CamRegisterPosition(1, 0x13)), 0x13);
  EXPECT_EQ(CamDefaultValue(CamRegisterPosition(1, 0x52)), 0x52);
  EXPECT_EQ(Shadow(95, 0x30), 0x2B);
  // Only the low byte of 0x1234 is used, replacing the default 0xD3, while register 0x27 keeps its
  // default 0x0D.
  EXPECT_EQ(Fake().LastWrite(0, 0x25), 0x34);
  EXPECT_EQ(Fake().LastWrite(0, 0x27), 0x0D);
  EXPECT_EQ(CamDefaultValue(CamRegisterPosition(1, 0x51)), 0x51);
}

TEST_F(DeviceLayer, BridgeTimingOf74xx74) {
  // The settings 0 to 4 each give their own pair of values for registers 0x12 and 0x03; 5 lies
  // past them and gives the same pair as 0.
  const struct {
    uint32_t setting;
    int r12, r03;
  } cases[] = {{0, 0, 8}, {1, 1, 6}, {2, 1, 1}, {3, 0, 9}, {4, 0, 12}, {5, 0, 8}};
  for (const auto& c : cases) {
    Prepare();
    Install();
    Write(kControl, "74xx74", c.setting);
    ASSERT_EQ(Reserve(CAM_FAMILY_I420, k320), STATUS_SUCCESS);
    EXPECT_EQ(Fake().LastWrite(0, 0x12), c.r12) << c.setting;
    EXPECT_EQ(Fake().LastWrite(0, 0x03), c.r03) << c.setting;
    DevUninitialize(nullptr, dev_.get());
  }
}

TEST_F(DeviceLayer, StandardOverridesReachShadowAndDefaults) {
  Install();
  Write(kRoot + "STANDARD", "Num", 3);
  // An override packs group, register and value into one number: 67669 is 0x010855, that is group
  // 0x01, register 0x08, value 0x55. In the same way 0x5F3077 names the sensor group 0x5F.
  Write(kRoot + "STANDARD", "Ini0", 67669);     // group 1 register 0x08 = 0x55
  Write(kRoot + "STANDARD", "Ini1", 0x5F3077);  // sensor register 0x30 = 0x77
  Write(kRoot + "STANDARD", "Ini2", 0x031F99);  // group 3: ignored
  ASSERT_EQ(Reserve(CAM_FAMILY_I420, k320), STATUS_SUCCESS);
  EXPECT_EQ(CamDefaultValue(CamRegisterPosition(1, 0x08)), 0x55);
  EXPECT_EQ(Shadow(1, 0x08), 0x55);
  EXPECT_EQ(Fake().LastWrite(1, 0x08), 0x55);
  int sensor30 = -1;  // the value written after address 0x30 went to the serial interface
  const auto writes = Fake().Writes();
  // A sensor write takes two requests, address then value, so the value is found in the write that
  // follows. The bound i + 1 keeps that look-ahead inside the list.
  for (size_t i = 0; i + 1 < writes.size(); ++i)
    if (writes[i] == W(5, 0x30, 0x01)) sensor30 = writes[i + 1].value;
  EXPECT_EQ(sensor30, 0x77);
}

TEST_F(DeviceLayer, HeldExposureRestoresRegistersOfTheirOwnAddress) {
  Install();
  Write(kManual, "EXPOSURE", 1);
  DevInitialize(nullptr, dev_.get());
  Fake().ClearLog();
  ASSERT_EQ(Reserve(CAM_FAMILY_I420, k320), STATUS_SUCCESS);
  // Registers 0x14 and 0x55 of group 1 are never copied from the defaults; their entries still
  // name their own register.
  EXPECT_EQ(Fake().LastWrite(1, 0x14), 0);
  // A shadow entry without an address of its own would go out as a write to register 0 of group 0.
  // The set-up writes 0 there, so a non-zero value in that place would give such an entry away.
  for (const auto& r : Fake().Writes())
    EXPECT_FALSE(r.request == 0 && r.index == 0 && r.value != 0) << Describe(r);
}

// ---- Settings ----

TEST_F(DeviceLayer, NoKeysAtAllGiveEveryDefaultAndFailedWritesAreSurvived) {
  // With key creation off, every read of a setting finds nothing and every save is refused, so the
  // values below come from the driver itself.
  RestartWithoutKeyCreation();
  ASSERT_EQ(DevInitialize(nullptr, dev_.get()), STATUS_SUCCESS);
  ASSERT_EQ(Reserve(CAM_FAMILY_I420, k320), STATUS_SUCCESS);
  EXPECT_EQ(CamDriver.MaxShutterValue, 3846u);
  EXPECT_EQ(CamDriver.MinShutterValue, 10u);
  EXPECT_EQ(CamDriver.AETYPE, 2u);
  EXPECT_EQ(CamGetAeMethod(), 2u);
  EXPECT_EQ(CamDriver.AEiSetting, 2u);
  EXPECT_EQ(CamDriver.GPIO_ON, 7u);
  EXPECT_EQ(dev_->ApplyRegistryValues, -1);
  // Indexed by property number less one: Brightness, Contrast, Hue, Saturation, Sharpness, Gamma,
  // ColorEnable, WhiteBalance, backlight.
  const int32_t defaults[9] = {128, 64, 180, 64, 3, 0, 0, 39, 0};
  for (int id = 0; id < 9; ++id) EXPECT_EQ(dev_->PropertyValues[id], defaults[id]) << id;
  EXPECT_EQ(CamDriver.AutoWhiteBalanceSetting, 1u);
  EXPECT_EQ(CamGetContrast(), 64u);
  // Both saves are attempted; the store refuses the writes.
  EXPECT_EQ(DevStopCapture(nullptr, dev_.get(), 0), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_FALSE(registry::KeyExists(Registry(), kControl));
}

TEST_F(DeviceLayer, StopSavesAndTheNextStartLoads) {
  Install();
  DevInitialize(nullptr, dev_.get());
  ASSERT_EQ(Reserve(CAM_FAMILY_I420, k320), STATUS_SUCCESS);
  EXPECT_EQ(dev_->ApplyRegistryValues, -1);  // no picture settings yet
  uint32_t flags = 0;
  ASSERT_EQ(CamProcAmpSet(dev_.get(), CAM_PROP_BRIGHTNESS, 150, &flags), STATUS_SUCCESS);
  ASSERT_EQ(CamProcAmpSet(dev_.get(), CAM_PROP_CONTRAST, 96, &flags), STATUS_SUCCESS);
  DevStartCapture(nullptr, dev_.get(), 0);
  ASSERT_EQ(DevStopCapture(nullptr, dev_.get(), 0), STATUS_SUCCESS);
  EXPECT_EQ(Read(kPicture, "Brightness"), 150u);
  EXPECT_EQ(Read(kPicture, "Contrast"), 96u);
  // Saved although this test did not set it: the stop writes the values in use, not just the
  // changed ones.
  EXPECT_EQ(Read(kPicture, "Whitebalance"), 39u);
  EXPECT_EQ(Read(kPicture, "ApplyRegistryValues"), 1u);
  EXPECT_EQ(Read(kControl, "ControlStatus1"), 0xC000u);
  EXPECT_EQ(Read(kControl, "ControlStatus6"), 0x15u);
  EXPECT_EQ(Read(kControl, "ControlStatus7"), 0x00Au);  // 0x100A AND 0xFFF
  EXPECT_EQ(Read(kControl, "BandWidthSetting"), 7u);
  EXPECT_EQ(Read(kAe, "AEMETHOD"), 2u);
  EXPECT_EQ(Read(kRoot + "HWSTATE", "HwState"), 1u);
  DevReleaseBandwidth(nullptr, dev_.get(), 0);
  // A second device of the same driver starts with what was saved.
  DevUninitialize(nullptr, dev_.get());
  // Prepare puts the driver-wide values back to their start, so the 150 and 96 expected below can
  // only come from the registry.
  Prepare();
  ASSERT_EQ(Reserve(CAM_FAMILY_I420, k320), STATUS_SUCCESS);
  EXPECT_EQ(dev_->PropertyValues[0], 150);
  EXPECT_EQ(dev_->PropertyValues[1], 96);
  EXPECT_EQ(CamGetContrast(), 96u);
  EXPECT_EQ(dev_->ApplyRegistryValues, 1);
}

TEST_F(DeviceLayer, PictureKeyWithApplyZeroWritesBackOnlyAeMethod) {
  Install();
  Write(kPicture, "ApplyRegistryValues", 0);
  Write(kPicture, "Brightness", 200);
  ASSERT_EQ(Reserve(CAM_FAMILY_I420, k320), STATUS_SUCCESS);
  EXPECT_EQ(dev_->PropertyValues[0], 128);  // stored values are not applied
  // Removed first, so that the value read at the end must have been written by the stop. The two
  // listings are taken before the stop as well, to show that nothing in those keys was added,
  // dropped or altered.
  registry::DeleteValue(Registry(), kAe, "AEMETHOD");
  const auto control = registry::ListValues(Registry(), kControl);
  const auto picture = registry::ListValues(Registry(), kPicture);
  EXPECT_EQ(DevStopCapture(nullptr, dev_.get(), 0), STATUS_SUCCESS);
  EXPECT_EQ(registry::ListValues(Registry(), kControl), control);
  EXPECT_EQ(registry::ListValues(Registry(), kPicture), picture);
  EXPECT_EQ(Read(kAe, "AEMETHOD"), 2u);
}

TEST_F(DeviceLayer, ControlKeyWithoutAeSettingsTakesThePresets) {
  // Creates the control key alone. Its presence with ApplyRegistryValues 1 is enough to leave the
  // driver's normal defaults: MaxShutterValue becomes 0 here, where a store without keys gives
  // 3846.
  Write(kControl, "ApplyRegistryValues", 1);
  CamLoadSettings(dev_.get());
  EXPECT_EQ(CamDriver.MaxShutterValue, 0u);
  EXPECT_EQ(CamDriver.MinShutterValue, 0u);
  EXPECT_EQ(CamDriver.AETYPE, 3u);
  EXPECT_EQ(CamGetAeMethod(), 0u);
  EXPECT_EQ(CamDriver.ProcAmpLimits[0].Default, 0);  // DEFAULT absent: its presets
  // ApplyRegistryValues 0: defaults everywhere, whatever the keys hold.
  Install();
  // Has to come after Install, which sets this value to 1. The 99 and 9 stored next differ from
  // the defaults 3846 and 2, so applying them by mistake would be noticed.
  Write(kControl, "ApplyRegistryValues", 0);
  Write(kAe, "MaxShutterValue", 99);
  Write(kControl, "AEiSetting", 9);
  CamLoadSettings(dev_.get());
  EXPECT_EQ(CamDriver.MaxShutterValue, 3846u);
  EXPECT_EQ(CamGetAeMethod(), 2u);
  EXPECT_EQ(CamDriver.AEiSetting, 2u);
  EXPECT_EQ(CamDriver.ExposureInterval, 2u);
}

TEST_F(DeviceLayer, RegistryRequestsOfCustomSetSix) {
  // The upper 16 bits of the word choose the value to store and the lower 16 carry the data.
  // Selector 1 splits its data again: for 0x0F0A the 0x0F moves to bit 28 and 0x0A stays at the
  // bottom, giving 0xF000000A, while selector 5 stores its 3 as it is.
  const struct {
    uint32_t word;
    std::string key, name;
    uint32_t value;
  } cases[] = {
      {5u * 65536 + 3, kControl, "VideoSetting", 3},
      {65536 + 0x0F0A, kControl, "VideoSetting", (15u << 28) + 10},
      {2u * 65536 + 1, kAe, "AEMETHOD", 1},
      {16u * 65536 + 4, kControl, "Compressc", 4},
      {17u * 65536 + 1, kRoot + "HWSNAP", "HWSNAP", 1},
      {20u * 65536 + 2, kRoot + "HWSTATE", "STATESignal", 2},
      {21u * 65536, kRoot + "BUFFER", "Buffer", 0},
  };
  for (const auto& c : cases) {
    CamCustomSet(dev_.get(), 6, c.word);
    EXPECT_EQ(Read(c.key, c.name), c.value) << c.word;
  }
  // Selectors 22 and 0 are outside the table above; the calls have to return without harm.
  CamCustomSet(dev_.get(), 6, 22u * 65536 + 1);
  CamCustomSet(dev_.get(), 6, 1);
  EXPECT_FALSE(registry::KeyExists(Registry(), kRoot + "HWSTATE\\X"));
}

// ---- Properties ----

TEST_F(DeviceLayer, ProcAmpSetHandler) {
  Install();
  DevInitialize(nullptr, dev_.get());
  ASSERT_EQ(Reserve(CAM_FAMILY_I420, k320), STATUS_SUCCESS);
  uint32_t flags = 0;
  // Mostly one step past the end of a range, plus -1 below it. The WhiteBalance limit of 48 is the
  // MaxWhitebalance that Install stores. A refused value must leave the previous one in place.
  const struct {
    uint32_t t;
    int32_t v;
    NTSTATUS status;
  } refused[] = {{CAM_PROP_BRIGHTNESS, 256, STATUS_NOT_SUPPORTED},
                 {CAM_PROP_BRIGHTNESS, -1, STATUS_NOT_SUPPORTED},
                 {CAM_PROP_HUE, 361, STATUS_NOT_SUPPORTED},
                 {CAM_PROP_SHARPNESS, 5, STATUS_NOT_SUPPORTED},
                 {CAM_PROP_WHITEBALANCE, 49, STATUS_NOT_SUPPORTED}};
  for (const auto& c : refused) {
    const int32_t before = dev_->PropertyValues[c.t - 1];
    EXPECT_EQ(CamProcAmpSet(dev_.get(), c.t, c.v, &flags), c.status) << c.t;
    EXPECT_EQ(dev_->PropertyValues[c.t - 1], before);
  }
  // Sharpness on register 0x01 holding 0xE5.
  CamStoreShadowValue(CamShadowRegister(dev_.get(), 1, 0x01), 0xE5);
  ASSERT_EQ(CamProcAmpSet(dev_.get(), CAM_PROP_SHARPNESS, 0, &flags), STATUS_SUCCESS);
  // The level sits in the upper three bits and the lower five are preserved: 0xE5 becomes 0x05 for
  // level 0. Level 3 is coded as 0xA0, not as 3 shifted up, so the same register then reads 0xA5.
  EXPECT_EQ(Fake().LastWrite(1, 0x01), 0x05);
  ASSERT_EQ(CamProcAmpSet(dev_.get(), CAM_PROP_SHARPNESS, 3, &flags), STATUS_SUCCESS);
  EXPECT_EQ(Fake().LastWrite(1, 0x01), 0xA5);
  // A failed register write: NOT_SUPPORTED, the value kept.
  Fake().failing.insert({1, 0x03});
  EXPECT_EQ(CamProcAmpSet(dev_.get(), CAM_PROP_BACKLIGHT, 1, &flags), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(dev_->PropertyValues[8], 1);
  // The shadow is not rolled back after the failed write: bit 0x40 stays set in memory although
  // the chip refused it.
  EXPECT_EQ(Shadow(1, 0x03) & 0x40, 0x40);
  // Gamma: bit 0 of register 0x07.
  ASSERT_EQ(CamProcAmpSet(dev_.get(), CAM_PROP_GAMMA, 1, &flags), STATUS_SUCCESS);
  EXPECT_EQ(Fake().LastWrite(1, 0x07), 0x67);
  // Hue: the matrix is written only when the value changes. The driver starts with Hue and
  // Saturation settings 0, so a first Hue 180 writes it, and a second one does not.
  CamResetDriverValues();
  EXPECT_EQ(CamDriver.HueSetting, 0u);
  EXPECT_EQ(CamDriver.SaturationSetting, 0u);
  // Nine writes make up one pass over the matrix. The first Hue 180 differs from the stored 0 and
  // sends them, the second finds 180 already stored and sends none.
  for (size_t writes : {9u, 0u}) {
    Fake().ClearLog();
    ASSERT_EQ(CamProcAmpSet(dev_.get(), CAM_PROP_HUE, 180, &flags), STATUS_SUCCESS);
    EXPECT_EQ(WritesOf(1).size(), writes);
  }
  Fake().ClearLog();
  ASSERT_EQ(CamProcAmpSet(dev_.get(), CAM_PROP_HUE, 90, &flags), STATUS_SUCCESS);
  EXPECT_EQ(WritesOf(1).size(), 9u);
  Fake().ClearLog();
  ASSERT_EQ(CamProcAmpSet(dev_.get(), CAM_PROP_HUE, 90, &flags), STATUS_SUCCESS);
  EXPECT_TRUE(WritesOf(1).empty());
  // ColorEnable: stored, refused.
  EXPECT_EQ(CamProcAmpSet(dev_.get(), CAM_PROP_COLORENABLE, 0, &flags), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(dev_->PropertyValues[6], 0);
  // A registry maximum of WhiteBalance narrows the range.
  CamDriver.ProcAmpLimits[7].Max = 20;
  EXPECT_EQ(CamProcAmpSet(dev_.get(), CAM_PROP_WHITEBALANCE, 30, &flags), STATUS_NOT_SUPPORTED);
}

// A white-balance step reads the colour statistics, or on its first run places the windows.
bool WhiteBalanceStepRan() {
  // Searches the whole log, so callers clear it just before the set they want to judge.
  for (const auto& r : Fake().log)
    if ((r.in && r.request == 1 && r.index == 0x7E) || (!r.in && r.request == 1 && r.index == 0x15))
      return true;
  return false;
}

TEST_F(DeviceLayer, WhiteBalanceFollowsFlagsOnceAStreamWasConfigured) {
  Install();
  DevInitialize(nullptr, dev_.get());
  // Before any configuration the Flags do not count: automatic white balance stays on.
  ASSERT_EQ(CamDriver.WhiteBalanceFollowsFlags, 0u);
  CamDriver.AutoWhiteBalanceSetting = 1;
  // The flags are both input and output: the caller asks for manual and, as they do not count yet,
  // gets automatic back.
  uint32_t flags = KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL;
  Fake().ClearLog();
  ASSERT_EQ(CamProcAmpSet(dev_.get(), CAM_PROP_WHITEBALANCE, 20, &flags), STATUS_SUCCESS);
  EXPECT_EQ(flags, KSPROPERTY_VIDEOPROCAMP_FLAGS_AUTO);
  EXPECT_EQ(CamDriver.AutoWhiteBalanceSetting, 1u);
  EXPECT_TRUE(WhiteBalanceStepRan());

  ASSERT_EQ(Reserve(CAM_FAMILY_I420, k320), STATUS_SUCCESS);
  // Reserving the stream is what switches this on; from here the flags decide between manual and
  // automatic.
  EXPECT_EQ(CamDriver.WhiteBalanceFollowsFlags, 1u);
  Fake().ClearLog();
  // Set again because the earlier call replaced it with the automatic flag.
  flags = KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL;
  ASSERT_EQ(CamProcAmpSet(dev_.get(), CAM_PROP_WHITEBALANCE, 20, &flags), STATUS_SUCCESS);
  EXPECT_EQ(flags, KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL);
  EXPECT_EQ(CamDriver.AutoWhiteBalanceSetting, 0u);
  // The row goes out in this order, 0x51 to 0x53 and then 0x11 to 0x13.
  const std::vector<std::pair<uint16_t, uint16_t>> row20 = {
      {0x51, 0x44}, {0x52, 0x40}, {0x53, 0x66}, {0x11, 0xFA}, {0x12, 0x01}, {0x13, 0x2C}};
  EXPECT_EQ(WritesOf(1), row20);
  // The manual setting is in the registry at once, without waiting for a stop.
  EXPECT_EQ(Read(kPicture, "Whitebalance"), 20u);
  // A stored maximum above 48 allows a setting past the preset table: nothing is written, the
  // preset in use stays and the value is kept.
  CamDriver.ProcAmpLimits[7].Max = 60;
  Fake().ClearLog();
  ASSERT_EQ(CamProcAmpSet(dev_.get(), CAM_PROP_WHITEBALANCE, 55, &flags), STATUS_SUCCESS);
  EXPECT_TRUE(WritesOf(1).empty());
  EXPECT_EQ(dev_->Exposure.WhiteBalancePreset, 20u);
  EXPECT_EQ(dev_->PropertyValues[7], 55);
  flags = KSPROPERTY_VIDEOPROCAMP_FLAGS_AUTO;
  Fake().ClearLog();
  ASSERT_EQ(CamProcAmpSet(dev_.get(), CAM_PROP_WHITEBALANCE, 20, &flags), STATUS_SUCCESS);
  EXPECT_EQ(CamDriver.AutoWhiteBalanceSetting, 1u);
  EXPECT_EQ(flags, KSPROPERTY_VIDEOPROCAMP_FLAGS_AUTO);
  EXPECT_TRUE(WhiteBalanceStepRan());
}

TEST_F(DeviceLayer, StoredPictureSettingsRules) {
  Install();
  DevInitialize(nullptr, dev_.get());
  Write(kPicture, "ApplyRegistryValues", 1);
  Write(kPicture, "Brightness", 300);  // out of range: the default
  Write(kPicture, "Hue", 0xFFFFFFFF);  // negative: too large, the default
  Write(kPicture, "Gamma", 2);         // passes the q check, refused by the handler
  Write(kPicture, "Saturation", 32);
  Write(kPicture, "Whitebalance", 22);
  Write(kPicture, "Colorenable", 7);  // out of range: the default 2, which the handler refuses
  Write(kControl, "AutoWhiteBalanceSetting", 0);
  // A value no default or stored setting here would produce, so finding it afterwards proves the
  // refused property was left untouched.
  dev_->PropertyValues[6] = 5;  // ColorEnable's default (2) is refused: it keeps this
  Fake().ClearLog();
  ASSERT_EQ(CamApplyStoredPictureSettings(dev_.get()), STATUS_SUCCESS);
  EXPECT_EQ(dev_->PropertyValues[0], 128);
  EXPECT_EQ(dev_->PropertyValues[2], 180);
  EXPECT_EQ(dev_->PropertyValues[5], 0);
  EXPECT_EQ(dev_->PropertyValues[3], 32);
  EXPECT_EQ(dev_->PropertyValues[6], 5);
  EXPECT_EQ(CamDriver.SaturationSetting, 32u);
  int matrixWrites = 0;
  // Register 0x08 belongs to the matrix, so counting its writes counts the passes. Hue and
  // Saturation both feed the matrix, yet they must share a single pass.
  for (const auto& r : Fake().Writes()) matrixWrites += r.request == 1 && r.index == 0x08;
  EXPECT_EQ(matrixWrites, 1);  // once, after Saturation
  // AutoWhiteBalanceSetting was not loaded here (0 only after a load): the stored value is a
  // preset row then.
  CamLoadSettings(dev_.get());
  Fake().ClearLog();
  CamApplyStoredPictureSettings(dev_.get());
  EXPECT_EQ(Fake().LastWrite(1, 0x51), 0x47);  // row 22
  EXPECT_EQ(dev_->PropertyValues[7], 22);
}

TEST_F(DeviceLayer, CustomGetsAndSets) {
  Install();
  DevInitialize(nullptr, dev_.get());
  ASSERT_EQ(Reserve(CAM_FAMILY_I420, k320), STATUS_SUCCESS);
  Fake().words[{3, 0x21}] = 0x0710;
  Fake().words[{3, 0x22}] = 0x00C7;
  // Two 16-bit reads are joined into one result: word 0x21 supplies the lower half 0x0710 and word
  // 0x22 the upper half 0x00C7.
  EXPECT_EQ(CamCustomGet(dev_.get(), 0), 0x00C70710u);
  CamCustomSet(dev_.get(), 3, 255);
  EXPECT_EQ(CamDriver.AEiSetting, 0u);
  EXPECT_EQ(CamDriver.ExposureInterval, 0u);
  EXPECT_EQ(Read(kControl, "AEiSetting"), 0u);
  // Set before the AE method, because choosing method 2 takes the exposure limit from this value.
  // Method 3 then ignores it and uses 855.
  CamDriver.MaxShutterValue = 2000;
  CamCustomSet(dev_.get(), 4, 2);
  EXPECT_EQ(CamGetAeMethod(), 2u);
  EXPECT_EQ(CamCustomGet(dev_.get(), 4), 2u);
  EXPECT_EQ(dev_->Exposure.ExposureLimit, 2000);
  EXPECT_TRUE(CamAeRestartPending(dev_.get()));
  CamCustomSet(dev_.get(), 4, 3);
  EXPECT_EQ(dev_->Exposure.ExposureLimit, 855);
  EXPECT_EQ(CamCustomGet(dev_.get(), 7), 6u);
  CamCustomSet(dev_.get(), 7, 0x103);  // low byte counts
  EXPECT_EQ(CamDriver.SnapshotCount, 3);
  CamCustomSet(dev_.get(), 2, 5);
  EXPECT_EQ(CamCustomGet(dev_.get(), 2), 5u);
  // 5: the read of group 2 register 5; bit 8 raises the hardware snapshot signal.
  Fake().words[{2, 5}] = 0x0107;
  CamCustomSet(dev_.get(), 5, 0);
  EXPECT_EQ(CamCustomGet(dev_.get(), 5), 0x0107u);
  EXPECT_EQ(Read(kRoot + "HWSNAP", "HWHEVENT"), 1u);
  EXPECT_EQ(Read(kRoot + "HWSNAP", "HWSNAP"), 1u);
}

TEST_F(DeviceLayer, PropertyRequestsThroughTheAdapterDispatch) {
  Install();
  ASSERT_EQ(Reserve(CAM_FAMILY_I420, k320), STATUS_SUCCESS);
  // Sends one property request the way the class driver does. The descriptor's Property and
  // PropertyInfo both point into data, so the answer arrives in the same structure; status and a
  // copy of the data are returned together.
  auto request = [&](const GUID& set, ULONG id, bool isSet, LONG value, ULONG flags) {
    KSPROPERTY_VIDEOPROCAMP_S data{};
    data.Property = {set, id, isSet ? KSPROPERTY_TYPE_SET : KSPROPERTY_TYPE_GET};
    data.Value = value;
    data.Flags = flags;
    STREAM_PROPERTY_DESCRIPTOR desc{};
    desc.Property = &data.Property;
    desc.PropertyInfo = &data;
    desc.PropertyOutputSize = sizeof data;
    HW_STREAM_REQUEST_BLOCK srb{};
    srb.CommandData.PropertyInfo = &desc;
    CamDevicePropertyRequest(dev_.get(), &srb, isSet);
    return std::make_pair(srb.Status, data);
  };
  // The ids here are those of the system property set and start at 0, one less than the CAM_PROP
  // numbers: 2 is Hue and 7 is WhiteBalance.
  auto [status, hue] = request(PROPSETID_VIDCAP_VIDEOPROCAMP, 2, false, 0, 0);
  EXPECT_EQ(status, STATUS_SUCCESS);
  EXPECT_EQ(hue.Value, 180);
  // 1 stands for automatic and 2 for manual, so Hue is manual only, while WhiteBalance reports 3,
  // both modes, and is currently automatic.
  EXPECT_EQ(hue.Flags, 2u);
  EXPECT_EQ(hue.Capabilities, 2u);
  auto [wbStatus, wb] = request(PROPSETID_VIDCAP_VIDEOPROCAMP, 7, false, 0, 0);
  EXPECT_EQ(wb.Flags, 1u);
  EXPECT_EQ(wb.Capabilities, 3u);
  EXPECT_EQ(request(PROPSETID_VIDCAP_VIDEOPROCAMP, 0, true, 256, 0).first, STATUS_NOT_SUPPORTED);
  EXPECT_EQ(request(PROPSETID_VIDCAP_VIDEOCOMPRESSION, 3, true, 50, 0).first, STATUS_NOT_SUPPORTED);
  auto [customStatus, custom] = request(CamCustomPropertySet, 3, false, 0, 0);
  EXPECT_EQ(customStatus, STATUS_SUCCESS);
  EXPECT_EQ(custom.Flags, 2u);  // AEiSetting, in the word at offset 28
  // For the custom set the input also travels in Flags: the 4 is passed there, with Value left at
  // 0.
  EXPECT_EQ(request(CamCustomPropertySet, 7, true, 0, 4).first, STATUS_SUCCESS);
  EXPECT_EQ(CamDriver.SnapshotCount, 4);
  // The published tables.
  const KSPROPERTY_SET* sets = CamDevicePropertySets();
  EXPECT_EQ(sets[0].PropertiesCount, 8u);
  // The seventh item carries id 7, so the table skips one of the lower ids and positions must not
  // be taken for ids.
  EXPECT_EQ(sets[0].PropertyItem[6].PropertyId, 7u);
  const KSPROPERTY_MEMBERSLIST& range = sets[0].PropertyItem[2].Values->MembersList[0];
  EXPECT_EQ(static_cast<const KSPROPERTY_STEPPING_LONG*>(range.Members)->Bounds.SignedMaximum, 360);
  EXPECT_EQ(sets[1].PropertiesCount, 9u);
  EXPECT_FALSE(KsItemSetSupported(sets[1].PropertyItem[0]));
  EXPECT_EQ(sets[2].PropertyItem[0].MinData, 48u);
}

// ---- Registration ----

TEST_F(DeviceLayer, InitializeRegistersTheCallbacksFirst) {
  PORT_CONFIGURATION_INFORMATION config{};
  DEVICE_OBJECT classDevice{};
  config.ClassDeviceObject = &classDevice;
  HW_STREAM_REQUEST_BLOCK srb{};
  srb.Command = SRB_INITIALIZE_DEVICE;
  srb.CommandData.ConfigInfo = &config;
  DevReceivePacket(&srb);
  EXPECT_EQ(Fake().registeredVersion, 0x200u);
  EXPECT_EQ(Fake().registeredFlags, 0xCu);
  ASSERT_EQ(Fake().registeredTable, &CamDeviceCallbacks);
  EXPECT_EQ(CamDeviceCallbacks.Signature, 0u);
  EXPECT_NE(CamDeviceCallbacks.DevReleaseBandwidth, nullptr);
  EXPECT_EQ(dev_->ClassDeviceObject, &classDevice);
  // Besides handling the request itself, the driver hands it on to the framework, exactly once.
  EXPECT_EQ(Fake().passedOn, std::vector<uint32_t>{SRB_INITIALIZE_DEVICE});
}

// ---- Snapshot ----

TEST_F(DeviceLayer, SnapshotDumpAndEvents) {
  std::vector<uint8_t> frame(115200);
  // The pattern repeats only after 256 bytes, as 7 is odd, so a small shift or a lost piece in the
  // file would show up in the comparison.
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i * 7);
  CamStoreSnapshotCount(2);
  ASSERT_EQ(CamDumpSnapshot(dev_.get(), frame.data(), uint32_t(frame.size())), STATUS_SUCCESS);
  std::ifstream in(dir_ + "/systemroot/snap.dat", std::ios::binary);
  const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(file, frame);
  // One dump clears the count of 2 entirely instead of lowering it to 1.
  EXPECT_EQ(CamDriver.SnapshotCount, 0);
  EXPECT_EQ(Read(kRoot + "BUFFER", "Buffer"), 1u);
  CamSignalSnapshotEvent(dev_.get());
  EXPECT_EQ(Read(kRoot + "SNAP", "HEVENT"), 1u);
  // A file that cannot be written keeps the count for the next frame.
  std::filesystem::remove(dir_ + "/systemroot/snap.dat");
  // A directory of the same name makes the file impossible to open for writing. The file from the
  // first dump has to be removed first, or the directory could not be created.
  std::filesystem::create_directories(dir_ + "/systemroot/snap.dat");
  CamStoreSnapshotCount(1);
  EXPECT_FALSE(NT_SUCCESS(CamDumpSnapshot(dev_.get(), frame.data(), 100)));
  EXPECT_EQ(CamDriver.SnapshotCount, 1);
}

}  // namespace
