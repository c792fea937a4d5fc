/*
 * Takes a USB camera from configuration through streaming to release, programming its chip and
 * sensor from a shadow copy of their registers. DevConfigure has to come first, since it prepares
 * the shadow entries and the interface copy the later callbacks use. DevReserveBandwidth does the
 * main work: it checks the format, fills the shadow, sends it to the device, picks a USB alternate
 * setting and sizes the frame processing from the resulting packet size. Starting and stopping
 * then only switch one control bit, besides saving settings at the stop. DevReceivePacket sits
 * above this and either answers a stream request itself or passes it on together with the callback
 * table.
 */
#include "driver/device/callbacks.h"

#include <cstring>

#include "driver/chip/exposure.h"
#include "driver/chip/programs.h"
#include "driver/chip/registers.h"
#include "driver/device/formats.h"
#include "driver/device/frame_processing.h"
#include "driver/device/packet.h"
#include "driver/device/properties.h"
#include "driver/device/settings.h"
#include "driver/device/snapshot.h"
#include "platform/kernel/ex.h"
#include "platform/kernel/ke.h"

namespace {

constexpr uint32_t G0 = CAM_GROUP_BRIDGE, G1 = CAM_GROUP_IMAGE, G2 = CAM_GROUP_COMPRESSION,
                   G3 = CAM_GROUP_IDENT, G5 = CAM_GROUP_SERIAL, SENSOR = CAM_GROUP_SENSOR;

int Position(uint32_t group, uint32_t index) {
  return CamRegisterPosition(group, index);
}
uint16_t ShadowOf(CamDeviceData* d, uint32_t group, uint32_t index) {
  return CamShadowValue(CamShadowRegister(d, group, index));
}
// Changes the shadow only; the device sees the value when WriteFromShadow later sends that
// register, as CamRunStreamSetup does for values stored before it.
void StoreShadow(CamDeviceData* d, uint32_t group, uint32_t index, uint16_t value) {
  CamStoreShadowValue(CamShadowRegister(d, group, index), value);
}
// Writes a register as its shadow entry holds it (a sensor register through the serial
// interface).
bool WriteFromShadow(CamDeviceData* d, uint32_t group, uint32_t index) {
  // Sensor registers take 8 bits, so the upper byte of the shadow value is dropped on that path;
  // the other groups get the whole 16-bit word.
  const uint16_t value = ShadowOf(d, group, index);
  if (group == SENSOR) return CamWriteSensor(d, uint8_t(index), uint8_t(value));
  return CamWriteRegister(d, uint8_t(group), uint16_t(index), value);
}
// Stores a value into the shadow entry and writes it.
bool Set(CamDeviceData* d, uint32_t group, uint32_t index, uint16_t value) {
  if (group == SENSOR) return CamSetSensor(d, uint8_t(index), uint8_t(value));
  return CamSetRegister(d, CamShadowRegister(d, group, index), value);
}
// Copies the default of a register into the shadow and writes it.
bool CopyAndWrite(CamDeviceData* d, uint32_t group, uint32_t index) {
  // The copy must come first, because the write takes its value from the shadow entry.
  CamCopyDefaultToShadow(d, Position(group, index));
  return WriteFromShadow(d, group, index);
}
void CopyDefault(CamDeviceData* d, uint32_t group, uint32_t index) {
  CamCopyDefaultToShadow(d, Position(group, index));
}
// Reads a register word; false when the read failed or came back short.
bool ReadWord(CamDeviceData* d, uint32_t group, uint32_t index, uint16_t* word) {
  // The low byte comes first: bytes 0x34, 0x12 give the word 0x1234.
  uint8_t bytes[2] = {0, 0};
  uint32_t length = 2;
  // length goes in as the room in bytes and is compared afterwards as the count received. On
  // failure *word keeps its old value, so callers start it at 0 or use it only after a true
  // result.
  if (!CamReadRegister(d, uint8_t(group), uint16_t(index), bytes, &length) || length != 2)
    return false;
  *word = uint16_t(bytes[0] | bytes[1] << 8);
  return true;
}

CamDeviceData* Data(PVOID deviceData) {
  return static_cast<CamDeviceData*>(deviceData);
}
PUSBD_INTERFACE_INFORMATION InterfaceOf(CamDeviceData* d) {
  return static_cast<PUSBD_INTERFACE_INFORMATION>(d->InterfaceCopy);
}

// Registers the sequences leave alone when the defaults are loaded: the start-up sequence
// programs them, and a held exposure or colour balance keeps them across streams.
bool KeptAcrossStreams(uint16_t group, uint16_t index) {
  // Only the general copy in CamLoadRegisterDefaults asks this. That function later copies G1
  // 0x11..0x13 and 0x51..0x53 explicitly, so the registers its copies really leave alone are G1
  // 0x14, 0x54, 0x55 and sensor 0x25..0x27.
  if (group == G1) return (index >= 0x11 && index <= 0x14) || (index >= 0x51 && index <= 0x55);
  if (group == SENSOR) return index >= 0x25 && index <= 0x27;
  return false;
}

}  // namespace

// ---- Register sequences ----

void CamRunStartupSequence(CamDeviceData* d) {
  // Write results are not collected here, so a failed write does not stop the registers after it
  // from being programmed.
  CopyAndWrite(d, G2, 0x05);
  CopyAndWrite(d, G2, 0x00);
  CopyAndWrite(d, G5, 0x04);
  for (uint32_t r = 0x11; r <= 0x13; ++r) CopyAndWrite(d, G1, r);
  for (uint32_t r = 0x51; r <= 0x54; ++r) CopyAndWrite(d, G1, r);
  for (uint32_t r = 0x25; r <= 0x27; ++r) CopyAndWrite(d, SENSOR, r);
}

void CamLoadRegisterDefaults(CamDeviceData* d) {
  // Walks table positions, but the exclusion is by group and index, so each position is translated
  // back to its register first.
  for (int p = 0; p < int(CAM_SHADOW_REGISTER_COUNT); ++p) {
    uint16_t group = 0, index = 0;
    CamRegisterAt(p, &group, &index);
    if (!KeptAcrossStreams(group, index)) CamCopyDefaultToShadow(d, p);
  }

  // The white-balance preset of the Whitebalance default into the default table. A default the
  // registry set outside the table's rows leaves the defaults as they are.
  const int32_t k = CamLoadValue(CamDriver.ProcAmpLimits[CAM_PROP_WHITEBALANCE - 1].Default);
  if (k >= 0 && k < int32_t(CAM_WB_PRESET_COUNT)) {
    // The column order of a CAM_WB_PRESETS row: columns 0..2 go to 0x51..0x53 and columns 3..5 to
    // 0x11..0x13. Reordering this list without the table would swap values between registers.
    static constexpr uint32_t kPresetRegisters[6] = {0x51, 0x52, 0x53, 0x11, 0x12, 0x13};
    for (int i = 0; i < 6; ++i)
      CamSetDefaultValue(Position(G1, kPresetRegisters[i]), CAM_WB_PRESETS[k][i]);
  }

  // Calibration values the chip carries (the identification word's high byte says so).
  uint16_t id = 0;
  // A failed read leaves id at 0 and skips the block. A word of 0x0100 enters it, 0x00FF does not.
  // Running after the preset matters: both write the same six defaults, and the value read from
  // the chip has to win.
  if (ReadWord(d, G3, 0x1F, &id) && (id >> 8) != 0) {
    // Source and target pair up by index, for example 0x0C feeds 0x11 and 0x10 feeds 0x51. This
    // order differs from that of kPresetRegisters, so the lists are not interchangeable.
    static constexpr uint32_t kFrom[6] = {0x0C, 0x0D, 0x0E, 0x10, 0x11, 0x12};
    static constexpr uint32_t kTo[6] = {0x11, 0x12, 0x13, 0x51, 0x52, 0x53};
    for (int i = 0; i < 6; ++i) {
      uint16_t word = 0;
      // Each word stands alone: if one read fails, that register keeps its preset or earlier
      // default while the others are still taken over.
      if (ReadWord(d, G3, kFrom[i], &word)) CamSetDefaultValue(Position(G1, kTo[i]), word);
    }
    uint16_t word = 0;
    // 0 and 0xFFFF count as no value and leave the default alone. The read is tested first, so a
    // word left from the previous register is never stored after a failure.
    if (ReadWord(d, G3, 0x19, &word) && word != 0 && word != 0xFFFF)
      CamSetDefaultValue(Position(SENSOR, 0x30), word);
    // The check looks at the whole word, but only the low byte is stored: 0x1234 becomes 0x34.
    if (ReadWord(d, G3, 0x1A, &word) && word != 0 && word != 0xFFFF)
      CamSetDefaultValue(Position(G0, 0x25), word & 0xFF);
    if (ReadWord(d, G3, 0x1B, &word) && word != 0 && word != 0xFFFF)
      CamSetDefaultValue(Position(G0, 0x27), word & 0xFF);
  }
  // The loop at the top copied defaults before the preset and the chip's values changed them, so
  // the affected registers are copied again. Without this the shadow, and later the device, would
  // hold the earlier values.
  CopyDefault(d, SENSOR, 0x30);
  CopyDefault(d, G0, 0x25);
  CopyDefault(d, G0, 0x27);
  for (uint32_t r = 0x51; r <= 0x53; ++r) CopyDefault(d, G1, r);
  for (uint32_t r = 0x11; r <= 0x13; ++r) CopyDefault(d, G1, r);

  // Bridge timing of the "74xx74" setting, in the shadow only.
  static constexpr uint16_t kTiming[4][2] = {{1, 6}, {1, 1}, {0, 9}, {0, 12}};
  const uint32_t timing = CamLoadValue(CamDriver.Setting74xx74);
  // Setting 3, for example, stores 0 in register 0x12 and 9 in 0x03; 0 or anything above 4 keeps
  // the defaults. Both registers lie in the first range of CamRunStreamSetup, which sends them.
  if (timing >= 1 && timing <= 4) {
    StoreShadow(d, G0, 0x12, kTiming[timing - 1][0]);
    StoreShadow(d, G0, 0x03, kTiming[timing - 1][1]);
  }
  // Kept last so that it runs on a shadow that already holds the defaults, the chip's values and
  // the timing.
  CamApplyRegisterOverrides(d);
}

NTSTATUS CamRunStreamSetup(CamDeviceData* d) {
  const uint16_t gpio = uint16_t(CamLoadValue(CamDriver.GPIO_ON));
  // &= does not short-circuit, so every step below is still attempted after a failure and the
  // result only tells whether all the counted writes succeeded.
  bool ok = true;
  ok &= Set(d, G2, 0x05, gpio);
  ok &= Set(d, G2, 0x00, 0x2000);
  ok &= Set(d, G5, 0x04, 0x22);

  ok &= Set(d, SENSOR, 0x15, 0xEA);
  ok &= WriteFromShadow(d, SENSOR, 0x21);
  ok &= Set(d, SENSOR, 0x23, 3);
  // Sends what CamLoadRegisterDefaults left in the shadow, which is the chip's own calibration
  // value when it carried a usable one.
  ok &= WriteFromShadow(d, SENSOR, 0x30);
  for (uint32_t r = 0x31; r <= 0x33; ++r) ok &= Set(d, SENSOR, r, 0x23);
  ok &= Set(d, SENSOR, 0x34, 2);
  for (uint32_t r = 0x50; r <= 0x52; ++r) ok &= Set(d, SENSOR, r, 0);
  ok &= Set(d, SENSOR, 0x54, 1);

  struct Range {
    uint32_t group, first, last;
  };
  // Both ends are included. The gaps at G1 0x11..0x14 and 0x51..0x55 are the registers
  // KeptAcrossStreams names, so this pass does not rewrite a held exposure or colour balance.
  // Widening a range across a gap would.
  static constexpr Range kRanges[] = {
      {G0, 0x00, 0x12}, {G0, 0x20, 0x27}, {G0, 0x46, 0x4A}, {G1, 0x00, 0x04},
      {G1, 0x07, 0x10}, {G1, 0x15, 0x20}, {G1, 0x3E, 0x50}, {G1, 0x56, 0x5A},
  };
  for (const Range& range : kRanges)
    for (uint32_t r = range.first; r <= range.last; ++r) ok &= WriteFromShadow(d, range.group, r);

  ok &= Set(d, G2, 0x05, gpio);
  ok &= Set(d, G2, 0x00, 0xA048);
  // Registers 0x01, 0x06 and 0x07 carry the compression values DevReserveBandwidth put in the
  // shadow just before this call; 0x05 and 0x00 repeat the two values set above.
  for (uint32_t r : {0x05u, 0x06u, 0x07u, 0x00u, 0x01u}) ok &= WriteFromShadow(d, G2, r);

  // This copies the defaults of G2 0x05, G2 0x00 and G5 0x04 into the shadow and writes them,
  // replacing the values set for them above. Its status does not enter ok.
  CamApplyAeMethod(d);
  // With EXPOSURE at 1 the kept registers are sent too. It follows CamApplyAeMethod so that sensor
  // 0x01, 0x20 and 0x21 go out with the values that method chose. These writes do not count
  // towards ok.
  if (CamLoadValue(CamDriver.EXPOSURE) == 1) {
    for (uint32_t r : {0x01u, 0x20u, 0x21u, 0x22u, 0x23u, 0x25u, 0x26u, 0x27u})
      WriteFromShadow(d, SENSOR, r);
    for (uint32_t r = 0x11; r <= 0x14; ++r) WriteFromShadow(d, G1, r);
    for (uint32_t r = 0x51; r <= 0x54; ++r) WriteFromShadow(d, G1, r);
  }
  // Has to be the last write, as the steps above also write register 0x05 and would replace the
  // power-down value.
  if (d->NotInitialize == 0 && CamLoadValue(CamDriver.AUTOPOWER_PROGRAM) == 1)
    CamWriteRegister(d, G2, 0x05, CamLoadValue(CamDriver.PowerDownValue));
  return ok ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS CamRestartSensor(CamDeviceData* d) {
  CamRestartSensorRegisters(d);
  return STATUS_SUCCESS;
}

NTSTATUS CamApplyAeMethod(CamDeviceData* d) {
  const uint32_t method = CamLoadValue(CamDriver.AEMETHOD);
  CamSetAeMethodInputs(d, method, CamLoadValue(CamDriver.MaxShutterValue));
  CopyAndWrite(d, G2, 0x05);
  CopyAndWrite(d, G2, 0x00);
  CopyAndWrite(d, G5, 0x04);
  // Methods 0 and 1 both set sensor register 0x01 to 1, yet method 1 takes the else branch below
  // for the other registers. Methods from 2 up take that branch as well, but with 0x01 set to 0.
  if (method <= 1) Set(d, SENSOR, 0x01, 1);
  // Overwrites the held exposure registers with 0, 1, 0, and only when a restart is pending and
  // AEiSetting is not 0; otherwise the sensor goes on from its present values.
  if (CamAeRestartPending(d) && CamLoadValue(CamDriver.AEiSetting) != 0) {
    Set(d, SENSOR, 0x25, 0);
    Set(d, SENSOR, 0x26, 1);
    Set(d, SENSOR, 0x27, 0);
  }
  if (method == 0) {
    Set(d, G0, 0x05, 0x96);
    Set(d, SENSOR, 0x21, 0x50);
    Set(d, SENSOR, 0x20, 1);
    Set(d, G1, 0x00, 0x28);
  } else {
    if (method >= 2) Set(d, SENSOR, 0x01, 0);
    Set(d, SENSOR, 0x21, 0xD2);
    Set(d, SENSOR, 0x20, 0);
    Set(d, G0, 0x05, 0x90);
    Set(d, G1, 0x00, 0xA6);
  }
  return STATUS_SUCCESS;
}

// ---- The callbacks ----

NTSTATUS CAMAPI DevConfigure(PDEVICE_OBJECT busDevice, PVOID deviceData,
                             PUSBD_INTERFACE_INFORMATION i,
                             PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor,
                             ULONG numberOfPipes, PUSHORT pipeConfig,
                             PUSB_DEVICE_DESCRIPTOR deviceDescriptor) {
  CamDeviceData* d = Data(deviceData);
  d->Signature = CAM_DEVICE_SIGNATURE;
  // Every shadow entry knows its register from now on, so a register written before its
  // default was copied still goes to its own address.
  CamInitShadowRegisters(d);
  // The new block is obtained before the old one is released, so a failed allocation leaves the
  // previous copy in place. The device data owns the block until DevUninitialize or the next
  // configuration frees it.
  void* copy = ExAllocatePoolWithTag(NonPagedPool, i->Length, CAM_POOL_TAG);
  if (copy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  if (d->InterfaceCopy != nullptr) ExFreePoolWithTag(d->InterfaceCopy, CAM_POOL_TAG);
  d->InterfaceCopy = copy;
  i->AlternateSetting = 0;
  // The length check proves that the structure really has a first pipe entry before it is written.
  // Both changes are made ahead of the memcpy so that the caller's structure and the kept copy
  // agree.
  if (i->Length >= GET_USBD_INTERFACE_SIZE(1)) i->Pipes[0].MaximumTransferSize = 0x8000;
  std::memcpy(copy, i, i->Length);
  // Pipe 0 is marked as the video pipe of a single stream and every other pipe gets 0; with no
  // pipes nothing is written.
  for (ULONG j = 0; j < numberOfPipes; ++j)
    pipeConfig[j] = j == 0 ? PIPECFG_ONE_STREAM | PIPECFG_VIDEO : 0;
  return STATUS_SUCCESS;
}

NTSTATUS CAMAPI DevInitialize(PDEVICE_OBJECT busDevice, PVOID deviceData) {
  CamDeviceData* d = Data(deviceData);
  CamClearNotInitialize();
  d->HasMmx = CamCpuHasMmx();
  CamStoreButtonPressed(d, 0);
  CamRunStartupSequence(d);
  CamInitAeState(d);  // also AwbStarted 0 and AeRestart 1
  // Comes after the start-up sequence because that sequence writes the default to the same
  // register and would undo the power-down value.
  if (CamLoadValue(CamDriver.AUTOPOWER_INITIALIZE) == 1)
    CamWriteRegister(d, G2, 0x05, CamLoadValue(CamDriver.PowerDownValue));
  CamBuildAeStepTables();
  // The state value follows the life cycle here: 1 when initialized or stopped, 2 from an accepted
  // bandwidth request, 0 when uninitialized.
  CamSetHwState(1);
  return STATUS_SUCCESS;
}

NTSTATUS CAMAPI DevUninitialize(PDEVICE_OBJECT busDevice, PVOID deviceData) {
  CamDeviceData* d = Data(deviceData);
  CamSetHwState(0);
  if (d->InterfaceCopy != nullptr) ExFreePoolWithTag(d->InterfaceCopy, CAM_POOL_TAG);
  // Clearing the pointer prevents a second free and makes the bandwidth callbacks return
  // STATUS_INVALID_DEVICE_STATE instead of using released memory.
  d->InterfaceCopy = nullptr;
  DevReleaseFrameBuffers(d);
  return STATUS_SUCCESS;
}

NTSTATUS CAMAPI DevReserveBandwidth(PDEVICE_OBJECT busDevice, PVOID deviceData, PULONG rawFrameSize,
                                    PKSDATAFORMAT dataFormat, ULONG streamNumber) {
  CamDeviceData* d = Data(deviceData);
  *rawFrameSize = 0;
  // Other streams get a fixed raw frame size and cause no register or alternate-setting change.
  if (streamNumber != 0) {
    *rawFrameSize = CAM_OTHER_STREAM_RAW_FRAME_SIZE;
    return STATUS_SUCCESS;
  }
  // The open check let only formats with a whole video information header through; the size
  // must still be one the decoder can produce.
  if (dataFormat == nullptr || dataFormat->FormatSize < sizeof(KS_DATAFORMAT_VIDEOINFOHEADER))
    return STATUS_INVALID_PARAMETER;
  // The cast relies on the FormatSize check just above; with a shorter format these fields would
  // lie outside the caller's data.
  const KS_BITMAPINFOHEADER& bmi =
      reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(dataFormat)->VideoInfoHeader.bmiHeader;
  const CamVideoFormat format{bmi.biWidth,    bmi.biHeight,      bmi.biPlanes,
                              bmi.biBitCount, bmi.biCompression, bmi.biSizeImage};
  CamStreamGeometry geometry{};
  if (CamComputeStreamGeometry(format.biWidth, format.biHeight, format.biPlanes, format.biBitCount,
                               format.biCompression, format.biSizeImage,
                               &geometry) != CAM_GEOMETRY_OK)
    return STATUS_INVALID_PARAMETER;

  // Nothing in the device data has changed up to here, so a rejected format leaves the previous
  // state intact.
  CamSetHwState(2);
  d->FrameDecodeState.OutputCompression = bmi.biCompression;
  CamLoadSettings(d);
  // The geometry, for the register programs below; the decode state follows it once the packet
  // size is known.
  d->OutputWidth = geometry.OutputWidth;
  d->OutputHeight = geometry.OutputHeight;
  d->OutputImageSize = geometry.OutputImageSize;
  d->UpscaleOutput = geometry.UpscaleOutput;

  if (d->NotInitialize == 0) {
    // The order is essential: loading the defaults first would otherwise overwrite the three
    // compression values stored next, and CamRunStreamSetup must come last to send them all.
    CamLoadRegisterDefaults(d);
    StoreShadow(d, G2, 0x01, uint16_t(d->CompressionControl));
    StoreShadow(d, G2, 0x06, uint16_t(d->CompressionParam6));
    uint16_t param7 = uint16_t(d->CompressionParam7);
    // The decode width adds one bit to the configured value: with 0x0010, a width of 160 gives
    // 0x2010 and 320 gives 0x1010. Other widths send it unchanged.
    if (geometry.DecodeWidth == 160) param7 |= 0x2000;
    if (geometry.DecodeWidth == 320) param7 |= 0x1000;
    StoreShadow(d, G2, 0x07, param7);
    CamRunStreamSetup(d);
  }

  PUSBD_INTERFACE_INFORMATION copy = InterfaceOf(d);
  if (copy == nullptr) return STATUS_INVALID_DEVICE_STATE;
  const uint32_t bandwidth = CamLoadValue(CamDriver.BandWidthSetting);
  // Limits the starting point to alternate setting 7, so a configured 9 starts at 7. A configured
  // 0 skips the search below.
  const uint8_t first = bandwidth <= 7 ? uint8_t(bandwidth) : 7;
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  // Steps down to less demanding settings until one is accepted: starting at 5 it tries 5, 4, 3,
  // 2, 1. The loop ends at 0 before the unsigned counter could wrap.
  for (uint8_t a = first; a >= 1; --a) {
    copy->AlternateSetting = a;
    status = CamSelectAlternateSetting(d, copy);
    if (NT_SUCCESS(status)) break;
  }
  // Setting 0 is the last resort, and also the direct choice when it is configured. If even that
  // is refused the call ends with *rawFrameSize still 0.
  if (first == 0 || !NT_SUCCESS(status)) {
    copy->AlternateSetting = 0;
    status = CamSelectAlternateSetting(d, copy);
    if (!NT_SUCCESS(status)) return status;
  }
  // Read only now because the packet size depends on the alternate setting that was finally
  // accepted, and the frame buffers are sized from it.
  const uint32_t packetSize = CamCurrentPacketSize(d);
  status = CamApplyStoredPictureSettings(d);
  const NTSTATUS buffers = DevConfigureFrameProcessing(d, &format, packetSize, rawFrameSize);
  // A buffer failure takes precedence over the picture settings' status; otherwise that earlier
  // status is returned, even if it is an error and the frame size has been filled in.
  if (!NT_SUCCESS(buffers)) status = STATUS_NO_MEMORY;
  return status;
}

NTSTATUS CAMAPI DevStartCapture(PDEVICE_OBJECT busDevice, PVOID deviceData, ULONG streamNumber) {
  if (streamNumber != 0) return STATUS_SUCCESS;
  CamDeviceData* d = Data(deviceData);
  ChipRegister* control = CamShadowRegister(d, G2, 0x01);
  // Sets bit 1 and keeps the other control bits from the shadow: 0x0001 becomes 0x0003. The second
  // write is made even if this one fails, and success needs both.
  const bool first = CamSetRegister(d, control, uint16_t(CamShadowValue(control) | 2));
  const bool second = Set(d, G2, 0x05, uint16_t(CamLoadValue(CamDriver.GPIO_ON)));
  return first && second ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS CAMAPI DevStopCapture(PDEVICE_OBJECT busDevice, PVOID deviceData, ULONG streamNumber) {
  if (streamNumber != 0) return STATUS_SUCCESS;
  CamDeviceData* d = Data(deviceData);
  uint16_t word = 0;
  ReadWord(d, G2, 0x05, &word);
  ChipRegister* control = CamShadowRegister(d, G2, 0x01);
  // Clears the bit DevStartCapture set, for example 0x0003 to 0x0001. The outcome is not reported;
  // the returned status is that of saving the picture settings.
  CamSetRegister(d, control, uint16_t(CamShadowValue(control) & ~2u));
  CamSaveControlValues(d);
  const NTSTATUS status = CamSavePictureSettings(d);
  CamSetHwState(1);
  return status;
}

NTSTATUS CAMAPI DevReleaseBandwidth(PDEVICE_OBJECT busDevice, PVOID deviceData,
                                    ULONG streamNumber) {
  if (streamNumber != 0) return STATUS_SUCCESS;
  CamDeviceData* d = Data(deviceData);
  PUSBD_INTERFACE_INFORMATION copy = InterfaceOf(d);
  if (copy == nullptr) return STATUS_INVALID_DEVICE_STATE;
  copy->AlternateSetting = 0;
  CamLoadSettings(d);
  const NTSTATUS status = CamSelectAlternateSetting(d, copy);
  // The power-down write is made whether or not the alternate setting was accepted, and the status
  // returned is still that of the selection.
  if (d->NotInitialize == 0 && CamLoadValue(CamDriver.AUTOPOWER_FREEBANDWIDTH) == 1)
    CamWriteRegister(d, G2, 0x05, CamLoadValue(CamDriver.PowerDownValue));
  return status;
}

NTSTATUS CAMAPI DevSaveState(PDEVICE_OBJECT busDevice, PVOID deviceData) {
  return STATUS_SUCCESS;
}

NTSTATUS CAMAPI DevRestoreState(PDEVICE_OBJECT busDevice, PVOID deviceData) {
  return STATUS_SUCCESS;
}

// The entries are positional, so their order must match the members of CamCallbacks. The table has
// static lifetime because its address is handed out at registration and with adapter requests.
const CamCallbacks CamDeviceCallbacks = {
    0,
    DevInitialize,
    DevUninitialize,
    DevParsePacket,
    DevBeginFrame,
    DevFinishFrame,
    DevStartCapture,
    DevStopCapture,
    DevConfigure,
    DevSaveState,
    DevRestoreState,
    DevReserveBandwidth,
    DevReleaseBandwidth,
};

// ---- Adapter requests ----

namespace {

// The stream handlers the device layer installs before the framework opens a stream: they
// leave every request to the framework.
VOID CAMAPI LeaveToFramework(PHW_STREAM_REQUEST_BLOCK srb, PVOID deviceData, PBOOLEAN handled) {}

// Status and byte count must be final before this call, since the notification gives the request
// block back to the stream class driver.
void Complete(PHW_STREAM_REQUEST_BLOCK srb) {
  StreamClassDeviceNotification(DeviceRequestComplete, srb->HwDeviceExtension, srb);
}

// TRUE hands the request over for handling, so a caller must not complete it as well. The calls
// with FALSE only fetch the device data, and the request is still to be finished by the caller.
void PassOn(PHW_STREAM_REQUEST_BLOCK srb) {
  CamAdapterRequest(srb, &CamDeviceCallbacks, nullptr, TRUE);
}

}  // namespace

// Asks the driver below for its service table with a PnP query. A missing table is not an error:
// Version is set to 0 to mark it absent and the call still succeeds. Only a failed allocation
// makes it fail.
NTSTATUS CamQueryServiceTable(CamDeviceData* d) {
  auto* table = static_cast<CamServiceTable*>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(CamServiceTable), CAM_POOL_TAG));
  if (table == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // Zeroed so that the later test of SetIsoState also catches a driver that reports success
  // without filling the table.
  std::memset(table, 0, sizeof *table);
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK io{};
  auto* target = static_cast<PDEVICE_OBJECT>(d->ClassDeviceObject);
  PIRP irp =
      target ? IoBuildSynchronousFsdRequest(IRP_MJ_PNP, target, nullptr, 0, nullptr, &event, &io)
             : nullptr;
  NTSTATUS status = STATUS_NOT_SUPPORTED;
  if (irp != nullptr) {
    // PnP requests must start with this status: a driver that does not know the interface passes
    // the request on unchanged, and the caller then sees it as unsupported.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MinorFunction = IRP_MN_QUERY_INTERFACE;
    stack->Parameters.QueryInterface.InterfaceType = &CAM_SERVICE_TABLE_GUID;
    stack->Parameters.QueryInterface.Size = CAM_SERVICE_TABLE_SIZE;
    stack->Parameters.QueryInterface.Version = CAM_SERVICE_TABLE_VERSION;
    stack->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(table);
    stack->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
    status = IoCallDriver(target, irp);
    // event and io live on this stack frame, so the function must not return while the request is
    // pending. The final status is in io only after the event is signalled.
    if (status == STATUS_PENDING) {
      KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
      status = io.Status;
    }
  }
  if (NT_SUCCESS(status) && table->SetIsoState != nullptr) {
    std::memcpy(d->ServiceTable, table, sizeof(CamServiceTable));
  } else {
    reinterpret_cast<CamServiceTable*>(d->ServiceTable)->Version = 0;
  }
  ExFreePoolWithTag(table, CAM_POOL_TAG);
  return STATUS_SUCCESS;
}

// Every path either completes the request or passes it on, exactly once. A new case has to keep to
// this, as doing neither leaves the request hanging and doing both finishes it twice.
VOID NTAPI DevReceivePacket(PHW_STREAM_REQUEST_BLOCK srb) {
  switch (srb->Command) {
    case SRB_GET_STREAM_INFO: {
      PHW_STREAM_DESCRIPTOR descriptor = srb->CommandData.StreamBuffer;
      descriptor->StreamHeader.NumberOfStreams = 1;
      CamFillStreamInformation(&descriptor->StreamInfo);
      descriptor->StreamHeader.NumDevPropArrayEntries = CAM_DEVICE_PROPERTY_SETS;
      descriptor->StreamHeader.DevicePropertiesArray = CamDevicePropertySets();
      PassOn(srb);
      return;
    }
    case SRB_OPEN_STREAM:
      // A format that is not offered is refused here and never reaches the framework. For an
      // accepted one the handlers are installed before the request is passed on, so they are in
      // place when the framework opens the stream.
      if (CamOpenFormatOffered(srb->StreamObject->StreamNumber, srb->CommandData.OpenFormat)) {
        CamSetDeviceStreamHandlers(srb->StreamObject, LeaveToFramework, LeaveToFramework);
        PassOn(srb);
      } else {
        srb->Status = STATUS_INVALID_PARAMETER;
        Complete(srb);
      }
      return;
    case SRB_GET_DEVICE_PROPERTY:
    case SRB_SET_DEVICE_PROPERTY: {
      PDEVICE_OBJECT bus = nullptr;
      auto* d = Data(CamAdapterRequest(srb, &CamDeviceCallbacks, &bus, FALSE));
      CamDevicePropertyRequest(d, srb, srb->Command == SRB_SET_DEVICE_PROPERTY);
      Complete(srb);
      return;
    }
    case SRB_INITIALIZE_DEVICE: {
      auto* d = Data(CamAdapterRequest(srb, &CamDeviceCallbacks, nullptr, FALSE));
      // Saved for CamQueryServiceTable, which sends its query to this object when initialization
      // completes; without it no query is made and the table is marked absent.
      d->ClassDeviceObject = srb->CommandData.ConfigInfo->ClassDeviceObject;
      CamRegisterCallbacks(d, &CamDeviceCallbacks, CAM_INTERFACE_VERSION, CAM_DEVICE_CONTROL_FLAGS);
      PassOn(srb);
      return;
    }
    case SRB_GET_DATA_INTERSECTION: {
      PDEVICE_OBJECT bus = nullptr;
      CamAdapterRequest(srb, &CamDeviceCallbacks, &bus, FALSE);
      ULONG actual = 0;
      // actual starts at 0, so the byte count reported is defined even if the intersection fails
      // without setting it.
      srb->Status = CamDataIntersection(srb->CommandData.IntersectInfo, &actual);
      srb->ActualBytesTransferred = actual;
      Complete(srb);
      return;
    }
    case SRB_INITIALIZATION_COMPLETE: {
      auto* d = Data(CamAdapterRequest(srb, &CamDeviceCallbacks, nullptr, FALSE));
      srb->Status = CamQueryServiceTable(d);
      Complete(srb);
      return;
    }
    default:
      PassOn(srb);
      return;
  }
}

// ---- Frame-processing steps ----

void CamInstallFrameSteps() {
  // CamFrameSteps is shared by the whole driver and not kept per device, so these four assignments
  // apply to every camera it serves.
  CamFrameSteps.SignalSnapshotEvent = CamSignalSnapshotEvent;
  CamFrameSteps.DumpSnapshot = CamDumpSnapshot;
  CamFrameSteps.ExposureStep = CamRunAutoExposureStep;
  CamFrameSteps.WhiteBalanceStep = CamRunAutoWhiteBalance;
}
