#include "driver/chip/registers.h"

#include <array>
#include <atomic>
#include <type_traits>

#include "driver/chip/chip_lock.h"
#include "driver/device/device_data.h"
#include "driver/framework/framework.h"
#include "platform/kernel/ke.h"

static_assert(std::is_same_v<CamRegisterCompletion, PCAM_COMPLETION_ROUTINE>);

namespace {

// Group, first position and register ranges of the table layout.
struct Range {
  uint8_t group;
  uint16_t first, last;
};
constexpr Range kRanges[] = {
    {CAM_GROUP_BRIDGE, 0x00, 0x12}, {CAM_GROUP_BRIDGE, 0x20, 0x27},
    {CAM_GROUP_BRIDGE, 0x46, 0x4A}, {CAM_GROUP_BRIDGE, 0xB0, 0xCE},
    {CAM_GROUP_IMAGE, 0x00, 0x5A},  {CAM_GROUP_COMPRESSION, 0x00, 0x0E},
    {CAM_GROUP_SERIAL, 0x00, 0x04}, {CAM_GROUP_SENSOR, 0x00, 0xFF},
};

struct Default {
  uint8_t group;
  uint8_t index;
  uint16_t value;
};
// Every register not listed defaults to 0.
constexpr Default kDefaults[] = {
    // Group 0: bridge control.
    {0, 0x03, 0x08},
    {0, 0x05, 0x90},
    {0, 0x07, 0x40},
    {0, 0x08, 0xC0},
    {0, 0x09, 0x4A},
    {0, 0x0C, 0x01},
    {0, 0x0D, 0x01},
    {0, 0x0F, 0x02},
    {0, 0x10, 0x01},
    {0, 0x20, 0x02},
    {0, 0x21, 0x80},
    {0, 0x22, 0x01},
    {0, 0x23, 0xE0},
    {0, 0x25, 0xD3},
    {0, 0x27, 0x0D},
    {0, 0x4A, 0x08},
    {0, 0xC0, 0x01},
    {0, 0xCB, 0x10},
    {0, 0xCD, 0x80},
    {0, 0xCE, 0x01},
    // Group 1: image processing (0x08-0x10 the colour matrix, 0x40-0x50 the gamma curve).
    {1, 0x00, 0xA6},
    {1, 0x01, 0x28},
    {1, 0x03, 0x0A},
    {1, 0x04, 0x40},
    {1, 0x05, 0xF8},
    {1, 0x07, 0x66},
    {1, 0x08, 0x13},
    {1, 0x09, 0x26},
    {1, 0x0A, 0x07},
    {1, 0x0B, 0x20},
    {1, 0x0C, 0xE5},
    {1, 0x0D, 0xF6},
    {1, 0x0E, 0xF5},
    {1, 0x0F, 0xEB},
    {1, 0x10, 0x20},
    {1, 0x11, 0x16},
    {1, 0x13, 0x06},
    {1, 0x15, 0xFF},
    {1, 0x16, 0x01},
    {1, 0x17, 0x32},
    {1, 0x18, 0x23},
    {1, 0x19, 0xCE},
    {1, 0x1A, 0x23},
    {1, 0x1B, 0x32},
    {1, 0x1C, 0x8D},
    {1, 0x1D, 0xCE},
    {1, 0x1E, 0x8D},
    {1, 0x3E, 0xFF},
    {1, 0x3F, 0x02},
    {1, 0x41, 0x35},
    {1, 0x42, 0x53},
    {1, 0x43, 0x69},
    {1, 0x44, 0x7C},
    {1, 0x45, 0x8C},
    {1, 0x46, 0x9A},
    {1, 0x47, 0xA8},
    {1, 0x48, 0xB4},
    {1, 0x49, 0xBF},
    {1, 0x4A, 0xCA},
    {1, 0x4B, 0xD4},
    {1, 0x4C, 0xDD},
    {1, 0x4D, 0xE7},
    {1, 0x4E, 0xEF},
    {1, 0x4F, 0xF8},
    {1, 0x50, 0xFF},
    {1, 0x51, 0x78},
    {1, 0x52, 0x40},
    {1, 0x53, 0x46},
    {1, 0x54, 0x40},
    {1, 0x56, 0x03},
    {1, 0x57, 0x60},
    {1, 0x58, 0x40},
    {1, 0x59, 0x11},
    {1, 0x5A, 0x01},
    // Group 2: compression engine.
    {2, 0x00, 0xA048},
    {2, 0x01, 0x0002},
    {2, 0x05, 0x000F},
    // Group 5: serial interface.
    {5, 0x04, 0x22},
    // Sensor.
    {95, 0x15, 0xEA},
    {95, 0x21, 0xD2},
    {95, 0x23, 0x03},
    {95, 0x26, 0x01},
    {95, 0x27, 0x8A},
    {95, 0x30, 0x2B},
    {95, 0x31, 0x23},
    {95, 0x32, 0x23},
    {95, 0x33, 0x23},
    {95, 0x34, 0x02},
    {95, 0x54, 0x01},
};

constexpr std::array<ChipRegister, CAM_SHADOW_REGISTER_COUNT> BuildLayout(bool withValues) {
  std::array<ChipRegister, CAM_SHADOW_REGISTER_COUNT> t{};
  size_t n = 0;
  for (const Range& r : kRanges)
    for (uint32_t i = r.first; i <= r.last; ++i) t[n++] = {r.group, uint16_t(i), 0, 0};
  if (withValues) {
    for (const Default& d : kDefaults)
      t[size_t(CamRegisterPosition(d.group, d.index))].Value = d.value;
    t[size_t(CamRegisterPosition(CAM_GROUP_BRIDGE, 0xCE))].Flag = 1;
  }
  return t;
}

constexpr auto kLayout = BuildLayout(false);
constexpr auto kBuiltInDefaults = BuildLayout(true);

// The layout function and the ranges agree.
constexpr bool LayoutMatchesPositions() {
  for (size_t p = 0; p < kLayout.size(); ++p)
    if (CamRegisterPosition(kLayout[p].Request, kLayout[p].Index) != int(p)) return false;
  return true;
}
static_assert(LayoutMatchesPositions());
static_assert(kLayout[CAM_SHADOW_REGISTER_COUNT - 1].Request == CAM_GROUP_SENSOR &&
              kLayout[CAM_SHADOW_REGISTER_COUNT - 1].Index == 0xFF);

bool Raised() {
  return KeGetCurrentIrql() >= DISPATCH_LEVEL;
}

// A shadow entry of the device: its position, or -1.
int ShadowPosition(CamDeviceData* d, const ChipRegister* entry) {
  const ChipRegister* base = d->ShadowRegisters;
  if (entry < base || entry >= base + CAM_SHADOW_REGISTER_COUNT) return -1;
  return int(entry - base);
}

// The group and register a shadow entry writes. An entry of the device's table is always written
// to the register of its position, whatever its fields hold.
void Target(CamDeviceData* d, const ChipRegister* entry, uint16_t* group, uint16_t* index) {
  const int p = ShadowPosition(d, entry);
  if (p >= 0) {
    *group = kLayout[size_t(p)].Request;
    *index = kLayout[size_t(p)].Index;
  } else {
    *group = entry->Request;
    *index = entry->Index;
  }
}

ChipRegister* SerialRegister(CamDeviceData* d, uint32_t index) {
  return &d->ShadowRegisters[CamRegisterPosition(CAM_GROUP_SERIAL, index)];
}

// Polls the serial status until its busy bit is clear, at most CAM_SENSOR_POLL_LIMIT reads. A
// failed read leaves the last status in place (busy before the first), so it never counts as
// idle.
bool WaitSerialIdle(CamDeviceData* d) {
  uint8_t status[2] = {1, 0};
  for (uint32_t i = 0; i < CAM_SENSOR_POLL_LIMIT; ++i) {
    uint32_t length = sizeof status;
    CamReadRegister(d, CAM_GROUP_SERIAL, 3, status, &length);
    if ((status[0] & 1) == 0) return true;
  }
  return false;
}

}  // namespace

constinit std::array<ChipRegister, CAM_SHADOW_REGISTER_COUNT> CAM_DEFAULT_REGISTERS =
    kBuiltInDefaults;

void CamRegisterAt(int position, uint16_t* group, uint16_t* index) {
  const ChipRegister& r = kLayout[size_t(position)];
  *group = r.Request;
  *index = r.Index;
}

uint16_t CamDefaultValue(int position) {
  return std::atomic_ref<uint16_t>(CAM_DEFAULT_REGISTERS[position].Value)
      .load(std::memory_order_relaxed);
}

void CamSetDefaultValue(int position, uint16_t value) {
  std::atomic_ref<uint16_t>(CAM_DEFAULT_REGISTERS[position].Value)
      .store(value, std::memory_order_relaxed);
}

void CamResetDefaultRegisters() {
  for (size_t p = 0; p < CAM_SHADOW_REGISTER_COUNT; ++p) {
    ChipRegister& r = CAM_DEFAULT_REGISTERS[p];
    r.Request = kBuiltInDefaults[p].Request;
    r.Index = kBuiltInDefaults[p].Index;
    r.Flag = kBuiltInDefaults[p].Flag;
    CamSetDefaultValue(int(p), kBuiltInDefaults[p].Value);
  }
}

void CamInitShadowRegisters(CamDeviceData* d) {
  for (size_t p = 0; p < CAM_SHADOW_REGISTER_COUNT; ++p) {
    ChipRegister& r = d->ShadowRegisters[p];
    r.Request = kLayout[p].Request;
    r.Index = kLayout[p].Index;
    r.Flag = 0;
    CamStoreShadowValue(&r, 0);
  }
}

ChipRegister* CamShadowRegister(CamDeviceData* d, uint32_t group, uint32_t index) {
  const int p = CamRegisterPosition(group, index);
  return p < 0 ? nullptr : &d->ShadowRegisters[p];
}

uint16_t CamShadowValue(const ChipRegister* entry) {
  return std::atomic_ref<uint16_t>(const_cast<uint16_t&>(entry->Value))
      .load(std::memory_order_relaxed);
}

void CamStoreShadowValue(ChipRegister* entry, uint16_t value) {
  std::atomic_ref<uint16_t>(entry->Value).store(value, std::memory_order_relaxed);
}

void CamCopyDefaultToShadow(CamDeviceData* d, int position) {
  ChipRegister& r = d->ShadowRegisters[position];
  r.Request = kLayout[size_t(position)].Request;
  r.Index = kLayout[size_t(position)].Index;
  r.Flag = CAM_DEFAULT_REGISTERS[position].Flag;
  CamStoreShadowValue(&r, CamDefaultValue(position));
}

bool CamWriteRegister(CamDeviceData* d, uint8_t request, uint16_t index, uint16_t value) {
  return NT_SUCCESS(
      CamControlRequestAsync(d, request, value, index, nullptr, nullptr, FALSE, nullptr, nullptr));
}

bool CamReadRegister(CamDeviceData* d, uint8_t request, uint16_t index, void* buffer,
                     uint32_t* length) {
  if (Raised()) return false;
  return NT_SUCCESS(
      CamControlRequestAsync(d, request, 0, index, buffer, length, TRUE, nullptr, nullptr));
}

bool CamReadRegisterAsync(CamDeviceData* d, uint8_t request, uint16_t index, void* buffer,
                          uint32_t* length, CamRegisterCompletion completion, void* context) {
  return NT_SUCCESS(
      CamControlRequestAsync(d, request, 0, index, buffer, length, TRUE, completion, context));
}

bool CamSetRegister(CamDeviceData* d, ChipRegister* entry, uint16_t value) {
  CamStoreShadowValue(entry, value);
  uint16_t group, index;
  Target(d, entry, &group, &index);
  return CamWriteRegister(d, uint8_t(group), index, value);
}

bool CamWriteShadow(CamDeviceData* d, int position) {
  const ChipRegister& r = kLayout[size_t(position)];
  const uint16_t value = CamShadowValue(&d->ShadowRegisters[position]);
  if (r.Request == CAM_GROUP_SENSOR) return CamWriteSensor(d, uint8_t(r.Index), uint8_t(value));
  return CamWriteRegister(d, uint8_t(r.Request), r.Index, value);
}

bool CamReadSensor(CamDeviceData* d, uint8_t address, uint8_t* value, uint8_t* done) {
  if (Raised()) return false;
  CamChipLockGuard serial(&d->Exposure.SensorLock);
  if (!CamSetRegister(d, SerialRegister(d, 1), address)) return false;
  if (!CamSetRegister(d, SerialRegister(d, 2), 1)) return false;
  if (!WaitSerialIdle(d)) return false;
  uint8_t data[2] = {0, 0};
  uint32_t length = sizeof data;
  if (!CamReadRegister(d, CAM_GROUP_SERIAL, 0, data, &length) || length == 0) return false;
  *value = data[0];
  if (done) *done = 1;
  return true;
}

bool CamWriteSensor(CamDeviceData* d, uint8_t address, uint8_t value) {
  if (Raised()) return false;
  CamChipLockGuard serial(&d->Exposure.SensorLock);
  if (!CamSetRegister(d, SerialRegister(d, 1), address)) return false;
  if (!CamSetRegister(d, SerialRegister(d, 0), value)) return false;
  return WaitSerialIdle(d);
}

bool CamSetSensor(CamDeviceData* d, uint8_t address, uint8_t value) {
  CamStoreShadowValue(&d->ShadowRegisters[CamRegisterPosition(CAM_GROUP_SENSOR, address)], value);
  return CamWriteSensor(d, address, value);
}
