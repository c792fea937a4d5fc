// Register access to the camera's bridge chip and, through the bridge's serial interface, to its
// image sensor: vendor requests on the default pipe (bRequest = group, wValue = value, wIndex =
// register), the per-device shadow table the register programs work from, and the driver-wide
// table of default values.
//
// Every request goes through the framework's CamControlRequestAsync. Below DISPATCH_LEVEL it is
// sent and waited for; at DISPATCH_LEVEL a write is queued and reported as done at once. The
// register programs of this driver run at PASSIVE_LEVEL. All operations return true when the
// request was carried out (or queued), false when it failed.
#pragma once

#include <array>
#include <cstdint>

#include "driver/chip/chip_types.h"
#include "platform/kernel/nt_types.h"

struct CamDeviceData;

// ---- Layout of the register tables ----
//
// Both tables hold the registers in this order: group 0 (0x00-0x12, 0x20-0x27, 0x46-0x4A,
// 0xB0-0xCE), group 1 (0x00-0x5A), group 2 (0x00-0x0E), group 5 (0x00-0x04), then the 256 sensor
// registers (group 95). Entries are addressed by their position in that order.

constexpr uint8_t CAM_GROUP_BRIDGE = 0;
constexpr uint8_t CAM_GROUP_IMAGE = 1;
constexpr uint8_t CAM_GROUP_COMPRESSION = 2;
constexpr uint8_t CAM_GROUP_IDENT = 3;  // read-only identification and calibration words
constexpr uint8_t CAM_GROUP_SERIAL = 5;
constexpr uint8_t CAM_GROUP_SENSOR = 95;

// Position of group g register r in the tables, or -1 when the tables do not hold it.
constexpr int CamRegisterPosition(uint32_t group, uint32_t index) {
  switch (group) {
    case CAM_GROUP_BRIDGE:
      if (index <= 0x12) return int(index);
      if (index >= 0x20 && index <= 0x27) return int(19 + index - 0x20);
      if (index >= 0x46 && index <= 0x4A) return int(27 + index - 0x46);
      if (index >= 0xB0 && index <= 0xCE) return int(32 + index - 0xB0);
      return -1;
    case CAM_GROUP_IMAGE:
      return index <= 0x5A ? int(63 + index) : -1;
    case CAM_GROUP_COMPRESSION:
      return index <= 0x0E ? int(154 + index) : -1;
    case CAM_GROUP_SERIAL:
      return index <= 0x04 ? int(169 + index) : -1;
    case CAM_GROUP_SENSOR:
      return index <= 0xFF ? int(174 + index) : -1;
    default:
      return -1;
  }
}

// The same for a register the code names as a constant: not a register is a compile error (the
// constant evaluation reaches a function that is not constexpr; needs no exceptions).
void CamRegIsNotARegisterOfTheShadowTable();
consteval int CamReg(uint32_t group, uint32_t index) {
  const int position = CamRegisterPosition(group, index);
  if (position < 0) CamRegIsNotARegisterOfTheShadowTable();
  return position;
}

// The group and register of the entry at a position (0 to 429).
void CamRegisterAt(int position, uint16_t* group, uint16_t* index);

// ---- The default table ----
//
// Driver-wide, shared by every device; calibration, the ColorMatrix setting and the register
// overrides change its values at run time and every later user sees the change. Values are read
// and written with the accessors below (single atomic 16-bit accesses, no lock).
extern std::array<ChipRegister, CAM_SHADOW_REGISTER_COUNT> CAM_DEFAULT_REGISTERS;

uint16_t CamDefaultValue(int position);
void CamSetDefaultValue(int position, uint16_t value);
// Puts the built-in values back (driver load; tests).
void CamResetDefaultRegisters();

// ---- The shadow table of a device ----
//
// Gives every entry of the device's ShadowRegisters its group, register and flag from the
// layout, value 0. The device layer calls it when the device record is set up (DevConfigure),
// before any register program runs, so that an entry written before its defaults were copied
// still goes to its own register.
void CamInitShadowRegisters(CamDeviceData* deviceData);

// The device's shadow entry of group g register r, or null when the table does not hold it.
ChipRegister* CamShadowRegister(CamDeviceData* deviceData, uint32_t group, uint32_t index);

// Shadow values, read and stored atomically: programs of one device may run at once (a property
// request beside the frame processing's steps), and each store ends whole.
uint16_t CamShadowValue(const ChipRegister* entry);
void CamStoreShadowValue(ChipRegister* entry, uint16_t value);
// Copies the default entry at the position into the device's shadow (group, register, value and
// flag).
void CamCopyDefaultToShadow(CamDeviceData* deviceData, int position);

// ---- Requests ----

// Host to device, no data stage.
bool CamWriteRegister(CamDeviceData* deviceData, uint8_t request, uint16_t index, uint16_t value);

// Device to host, wValue 0, with a data stage of *length bytes (2 for a register word, 8 for a
// statistics block); *length receives the bytes moved. Synchronous: below DISPATCH_LEVEL only
// (at DISPATCH_LEVEL it fails without sending, since the buffer could not be filled before the
// caller goes on).
bool CamReadRegister(CamDeviceData* deviceData, uint8_t request, uint16_t index, void* buffer,
                     uint32_t* length);

// As CamReadRegister, then completion (deviceData, context, status) once the request has
// finished. At DISPATCH_LEVEL the request is queued and true returned at once: buffer and
// *length must then stay valid until the completion runs.
using CamRegisterCompletion = void(NTAPI*)(void* deviceData, void* context, int32_t status);
bool CamReadRegisterAsync(CamDeviceData* deviceData, uint8_t request, uint16_t index, void* buffer,
                          uint32_t* length, CamRegisterCompletion completion, void* context);

// Stores value into the entry (kept whether or not the write succeeds) and writes it to the
// entry's group and register with CamWriteRegister. For a bridge register; a sensor register is
// set with CamSetSensor.
bool CamSetRegister(CamDeviceData* deviceData, ChipRegister* entry, uint16_t value);
// Writes the shadow entry at a position as it stands (a sensor entry through the serial
// interface).
bool CamWriteShadow(CamDeviceData* deviceData, int position);

// ---- The sensor, through the serial interface (group 5) ----
//
// A sensor access is a sequence of three to 1003 control transfers through the shared serial
// registers; the sequences of one device never interleave (a per-device lock is held for each).
// The busy bit (bit 0 of register 3) is polled at most 1001 times. PASSIVE_LEVEL only: at
// DISPATCH_LEVEL they fail without sending.

// Status reads after which a sensor access that is still busy fails.
constexpr uint32_t CAM_SENSOR_POLL_LIMIT = 1001;

// Reads sensor register `address`: its value (0 to 255) into *value, *done = 1 (done may be null).
bool CamReadSensor(CamDeviceData* deviceData, uint8_t address, uint8_t* value, uint8_t* done);
// Writes value to sensor register `address`. Callers keep the sensor's shadow entry in step
// (CamSetSensor does both).
bool CamWriteSensor(CamDeviceData* deviceData, uint8_t address, uint8_t value);
// Stores value into the shadow entry of sensor register `address` and writes it.
bool CamSetSensor(CamDeviceData* deviceData, uint8_t address, uint8_t value);
