/*
 * Holds the simulated chip's registers and plays its serial link to the image sensor. Write and
 * Read map a group and index to a slot, and refuse the request when there is none. In the serial
 * group, a write can start an operation, which then stays pending while status reads count it
 * down; these reads are its only clock. When it finishes, it changes or fetches a sensor register,
 * and completed writes are queued until TakeSensorWrites drains them.
 */
#include "sim/registers.h"

#include <utility>

namespace qx::sim {
namespace {

// One power-on entry. Its group and index must pass IsBridgeRegister, because PowerOn uses the
// slot without checking for -1.
struct Default {
  uint8_t group;
  uint8_t index;
  uint16_t value;
};

// The chip's power-on values (the same values the driver's programs start from). Group 2
// register 1 powers up with capture off.
constexpr Default kPowerOn[] = {
    {0, 0x03, 0x08},   {0, 0x05, 0x90}, {0, 0x07, 0x40}, {0, 0x08, 0xC0}, {0, 0x09, 0x4A},
    {0, 0x0C, 0x01},   {0, 0x0D, 0x01}, {0, 0x0F, 0x02}, {0, 0x10, 0x01}, {0, 0x20, 0x02},
    {0, 0x21, 0x80},   {0, 0x22, 0x01}, {0, 0x23, 0xE0}, {0, 0x25, 0xD3}, {0, 0x27, 0x0D},
    {0, 0x4A, 0x08},   {0, 0xC0, 0x01}, {0, 0xCB, 0x10}, {0, 0xCD, 0x80}, {0, 0xCE, 0x01},
    {1, 0x00, 0xA6},   {1, 0x01, 0x28}, {1, 0x03, 0x0A}, {1, 0x04, 0x40}, {1, 0x05, 0xF8},
    {1, 0x07, 0x66},   {1, 0x08, 0x13}, {1, 0x09, 0x26}, {1, 0x0A, 0x07}, {1, 0x0B, 0x20},
    {1, 0x0C, 0xE5},   {1, 0x0D, 0xF6}, {1, 0x0E, 0xF5}, {1, 0x0F, 0xEB}, {1, 0x10, 0x20},
    {1, 0x11, 0x16},   {1, 0x13, 0x06}, {1, 0x15, 0xFF}, {1, 0x16, 0x01}, {1, 0x17, 0x32},
    {1, 0x18, 0x23},   {1, 0x19, 0xCE}, {1, 0x1A, 0x23}, {1, 0x1B, 0x32}, {1, 0x1C, 0x8D},
    {1, 0x1D, 0xCE},   {1, 0x1E, 0x8D}, {1, 0x3E, 0xFF}, {1, 0x3F, 0x02}, {1, 0x41, 0x35},
    {1, 0x42, 0x53},   {1, 0x43, 0x69}, {1, 0x44, 0x7C}, {1, 0x45, 0x8C}, {1, 0x46, 0x9A},
    {1, 0x47, 0xA8},   {1, 0x48, 0xB4}, {1, 0x49, 0xBF}, {1, 0x4A, 0xCA}, {1, 0x4B, 0xD4},
    {1, 0x4C, 0xDD},   {1, 0x4D, 0xE7}, {1, 0x4E, 0xEF}, {1, 0x4F, 0xF8}, {1, 0x50, 0xFF},
    {1, 0x51, 0x78},   {1, 0x52, 0x40}, {1, 0x53, 0x46}, {1, 0x54, 0x40}, {1, 0x56, 0x03},
    {1, 0x57, 0x60},   {1, 0x58, 0x40}, {1, 0x59, 0x11}, {1, 0x5A, 0x01}, {2, 0x00, 0xA048},
    {2, 0x05, 0x000F}, {5, 0x04, 0x22},
};

// Registers 0x25..0x27 start as 0x00, 0x01, 0x8A, an exposure value of 394.
constexpr std::pair<uint8_t, uint8_t> kSensorPowerOn[] = {
    {0x15, 0xEA}, {0x21, 0xD2}, {0x23, 0x03}, {0x26, 0x01}, {0x27, 0x8A}, {0x30, 0x2B},
    {0x31, 0x23}, {0x32, 0x23}, {0x33, 0x23}, {0x34, 0x02}, {0x54, 0x01},
};

}  // namespace

// The identification words id0 and id1 keep their defaults.
Calibration Calibration::None() {
  Calibration c;
  c.present = 0x00FF;
  c.offsetR = c.offsetG = c.offsetB = 0xFFFF;
  c.gainR = c.gainG = c.gainB = 0xFFFF;
  c.sensorOffset = c.bridge25 = c.bridge27 = 0xFFFF;
  return c;
}

// Decides which requests are refused, through Slot. The statistics indexes 0x7E and 0x7F lie
// outside group 1's range here, so Read does not serve them.
bool RegisterFile::IsBridgeRegister(uint8_t group, uint16_t index) {
  switch (group) {
    case kGroupBridge:
      return index <= 0x12 || (index >= 0x20 && index <= 0x27) ||
             (index >= 0x46 && index <= 0x4A) || (index >= 0xB0 && index <= 0xCE);
    case kGroupImage:
      return index <= 0x5A;
    case kGroupCompress:
      return index <= 0x0E;
    case kGroupSerial:
      return index <= 0x04;
    default:
      return false;
  }
}

// The serial group, number 5, takes the fourth bank because bridge_ has room for four: group 2
// register 6 is slot 518, group 5 register 1 is slot 769.
int RegisterFile::Slot(uint8_t group, uint16_t index) {
  if (!IsBridgeRegister(group, index)) return -1;
  const int bank = group == kGroupSerial ? 3 : group;
  return bank * 256 + index;
}

// A pending serial operation is discarded without taking effect. Calibration, the busy-read
// setting, the offset target, the counters and the queue of completed writes are kept.
void RegisterFile::PowerOn() {
  bridge_.fill(0);
  sensor_.fill(0);
  for (const Default& d : kPowerOn) bridge_[Slot(d.group, d.index)] = d.value;
  for (auto [address, value] : kSensorPowerOn) sensor_[address] = value;
  pending_.reset();
  busyLeft_ = 0;
  serialData_ = 0;
}

uint16_t RegisterFile::Bridge(uint8_t group, uint16_t index) const {
  const int slot = Slot(group, index);
  return slot < 0 ? 0 : bridge_[slot];
}

// With target 0x24 and 16 in register 0x30, addresses 0x57..0x5A read 20, 21, 22, 23. With 0x30 at
// its power-on value of 43 they all read 0.
uint8_t RegisterFile::ReadSensorRegister(uint8_t address) const {
  if (address >= 0x57 && address <= 0x5A) {
    // The offset scan's readings: how far register 0x30 still is below the dark level the
    // sensor wants, one channel per register (each a little different).
    const int target = offsetTarget_ + (address - 0x57);
    const int left = target - int(sensor_[0x30]);
    return uint8_t(left > 0 ? left : 0);
  }
  return sensor_[address];
}

void RegisterFile::StartSerial(SerialOp op) {
  if (pending_) ++collisions_;
  // An operation that would stay busy forever is replaced and never reaches the sensor; any other
  // is completed first, so its effect is not lost.
  if (pending_ && busyReads_ != kBusyForever) FinishSerial();
  pending_ = op;
  busyLeft_ = busyReads_;
  // With zero busy reads the operation completes within the request that started it.
  if (busyLeft_ == 0) FinishSerial();
}

void RegisterFile::FinishSerial() {
  if (!pending_) return;
  const SerialOp op = *pending_;
  pending_.reset();
  if (op.write) {
    // The offset readings are computed; writes to them do nothing.
    if (op.address < 0x57 || op.address > 0x5A) sensor_[op.address] = op.value;
    // Writes to the computed registers are counted and queued as well, although they change
    // nothing.
    ++sensorWrites_;
    // With four entries waiting, a further write still reaches the sensor and the counter but is
    // not queued.
    if (committedCount_ < committed_.size()) committed_[committedCount_++] = {op.address, op.value};
  } else {
    serialData_ = ReadSensorRegister(op.address);
    ++sensorReads_;
  }
}

// Entries beyond max move to the front and keep their order: with three queued and max 2, two are
// returned and the third becomes entry 0.
size_t RegisterFile::TakeSensorWrites(SensorWrite* out, size_t max) {
  const size_t n = committedCount_ < max ? committedCount_ : max;
  for (size_t i = 0; i < n; ++i) out[i] = committed_[i];
  for (size_t i = n; i < committedCount_; ++i) committed_[i - n] = committed_[i];
  committedCount_ -= n;
  return n;
}

bool RegisterFile::Write(uint8_t group, uint16_t index, uint16_t value) {
  const int slot = Slot(group, index);
  if (slot < 0) return false;
  if (group == kGroupSerial) {
    switch (index) {
      case 0:
        bridge_[slot] = value;
        // The operation carries its own copy of the address, so changing register 1 later does not
        // redirect it.
        StartSerial({true, uint8_t(bridge_[Slot(kGroupSerial, 1)]), uint8_t(value)});
        return true;
      case 2:
        bridge_[slot] = value;
        // Only the value 1 starts a read; other values are just stored.
        if (value == 1) StartSerial({false, uint8_t(bridge_[Slot(kGroupSerial, 1)]), 0});
        return true;
      case 1:
        // A new address during an operation counts as a collision but is still stored for the next
        // one.
        if (pending_) ++collisions_;
        break;
      case 3:
        return true;  // the status register is read-only; the write is accepted and ignored
      default:
        break;
    }
  }
  bridge_[slot] = value;
  return true;
}

std::optional<uint16_t> RegisterFile::Read(uint8_t group, uint16_t index) {
  if (group == kGroupIdent) {
    switch (index) {
      case 0x21:
        return cal_.id0;
      case 0x22:
        return cal_.id1;
      case 0x1F:
        return cal_.present;
      case 0x0C:
        return cal_.offsetR;
      case 0x0D:
        return cal_.offsetG;
      case 0x0E:
        return cal_.offsetB;
      case 0x10:
        return cal_.gainR;
      case 0x11:
        return cal_.gainG;
      case 0x12:
        return cal_.gainB;
      case 0x19:
        return cal_.sensorOffset;
      case 0x1A:
        return cal_.bridge25;
      case 0x1B:
        return cal_.bridge27;
      default:
        // Other words up to 0x3F read as zero; beyond that the request stalls.
        return index <= 0x3F ? std::optional<uint16_t>(0) : std::nullopt;
    }
  }
  const int slot = Slot(group, index);
  if (slot < 0) return std::nullopt;
  if (group == kGroupSerial) {
    if (index == 3) {
      if (!pending_) return uint16_t{0};
      if (busyLeft_ == kBusyForever) return uint16_t{1};
      // The read that ends the busy period still reports busy. With two busy reads the host sees
      // 1, 1, 0, and the operation takes effect during the second.
      if (busyLeft_ > 0 && --busyLeft_ == 0) FinishSerial();
      return uint16_t{1};
    }
    // Register 0 returns the last completed sensor read, not the value last written to it.
    if (index == 0) return serialData_;
  }
  return bridge_[slot];
}

}  // namespace qx::sim
