// The register file of the simulated camera: the bridge chip's register groups as the host
// reaches them with vendor requests (bRequest = group, wValue = value, wIndex = register), the
// read-only identification and calibration words of group 3, and the image sensor's 256
// registers behind the bridge's serial interface (group 5).
//
// Serial interface (group 5): register 1 holds the sensor address; writing register 0 starts a
// write of its value to that address; writing 1 to register 2 starts a read whose result appears
// in register 0; register 3 is the status (bit 0 busy); register 4 the interface setting. An
// operation keeps the busy bit set for `busyReads` status reads and takes effect when the busy
// period ends (so a write whose busy bit never clears never reaches the sensor). Starting an
// operation while another is still busy finishes the earlier one first.
//
// Not thread-safe: the camera model serialises access.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace qx::sim {

inline constexpr uint8_t kGroupBridge = 0;    // bridge control
inline constexpr uint8_t kGroupImage = 1;     // image processing: colour, gamma, white balance
inline constexpr uint8_t kGroupCompress = 2;  // compression engine, capture, power
inline constexpr uint8_t kGroupIdent = 3;     // identification and calibration (read-only)
inline constexpr uint8_t kGroupSerial = 5;    // serial interface to the sensor
inline constexpr uint8_t kGroupSensor = 95;   // the sensor's own registers (no vendor request)

inline constexpr uint16_t kStatsExposureIndex = 0x7F;  // group 1: 8 bytes of luminance
inline constexpr uint16_t kStatsColourIndex = 0x7E;    // group 1: 8 bytes of colour pairs

// Busy reads that never end.
inline constexpr uint32_t kBusyForever = 0xFFFFFFFF;

// Identification and calibration words of group 3.
struct Calibration {
  uint16_t id0 = 0x0710;  // register 0x21
  uint16_t id1 = 0x0001;  // register 0x22
  // Register 0x1F: a high byte of 0 means the chip carries no calibration values.
  uint16_t present = 0x0100;
  uint16_t offsetR = 0x0010, offsetG = 0x0000, offsetB = 0x0004;  // 0x0C, 0x0D, 0x0E
  uint16_t gainR = 0x005D, gainG = 0x0040, gainB = 0x0052;        // 0x10, 0x11, 0x12
  uint16_t sensorOffset = 0x0028;                                 // 0x19
  uint16_t bridge25 = 0x00D0, bridge27 = 0x000C;                  // 0x1A, 0x1B

  static Calibration None();  // 0x1F reads 0x00FF and every calibration word 0xFFFF
};

class RegisterFile {
 public:
  RegisterFile() { PowerOn(); }

  // The chip's state after power-on: the default register values, capture off, the serial
  // interface idle.
  void PowerOn();

  void SetCalibration(const Calibration& c) { cal_ = c; }
  const Calibration& GetCalibration() const { return cal_; }
  void SetBusyReads(uint32_t n) { busyReads_ = n; }
  uint32_t BusyReads() const { return busyReads_; }
  // Sensor registers 0x57..0x5A read max(0, target - register 0x30) (the offset scan's readings).
  void SetOffsetTarget(uint8_t target) { offsetTarget_ = target; }

  // Whether `index` is a register of a writable bridge group (0, 1, 2, 5).
  static bool IsBridgeRegister(uint8_t group, uint16_t index);

  // A vendor write. False (the request is stalled) for group 3, unknown groups and registers
  // outside a group's range.
  bool Write(uint8_t group, uint16_t index, uint16_t value);
  // A vendor read of a register word (not the statistics blocks). nullopt: stall. Reading the
  // serial status counts one status read.
  std::optional<uint16_t> Read(uint8_t group, uint16_t index);

  // Direct access for the picture model, the tests and the tools (no side effects).
  uint16_t Bridge(uint8_t group, uint16_t index) const;
  uint8_t Sensor(uint8_t address) const { return sensor_[address]; }
  void SetSensor(uint8_t address, uint8_t value) { sensor_[address] = value; }
  bool SerialBusy() const { return pending_.has_value(); }
  uint64_t SensorWrites() const { return sensorWrites_; }
  // Operations started while another was still busy, and address changes during one: a host
  // that interleaves two sensor accesses.
  uint64_t SerialCollisions() const { return collisions_; }
  // Sensor writes that took effect since the last call (address, value), oldest first.
  struct SensorWrite {
    uint8_t address, value;
  };
  size_t TakeSensorWrites(SensorWrite* out, size_t max);
  uint64_t SensorReads() const { return sensorReads_; }

  // The exposure value of sensor registers 0x25 (bits 16..23), 0x26 and 0x27.
  uint32_t ExposureValue() const {
    return uint32_t(sensor_[0x25]) << 16 | uint32_t(sensor_[0x26]) << 8 | sensor_[0x27];
  }

 private:
  struct SerialOp {
    bool write;
    uint8_t address;
    uint8_t value;
  };
  static int Slot(uint8_t group, uint16_t index);  // index into bridge_, or -1
  void StartSerial(SerialOp op);
  void FinishSerial();
  uint8_t ReadSensorRegister(uint8_t address) const;

  std::array<uint16_t, 256 * 4> bridge_{};  // groups 0, 1, 2, 5 (256 registers each)
  std::array<uint8_t, 256> sensor_{};
  Calibration cal_;
  uint32_t busyReads_ = 2;
  uint32_t busyLeft_ = 0;
  uint8_t offsetTarget_ = 0x24;
  uint8_t serialData_ = 0;
  std::optional<SerialOp> pending_;
  uint64_t sensorWrites_ = 0, sensorReads_ = 0, collisions_ = 0;
  // At most one write completes per request, so one slot is enough between two drains.
  std::array<SensorWrite, 4> committed_{};
  size_t committedCount_ = 0;
};

}  // namespace qx::sim
