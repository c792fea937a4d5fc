// A small USB device for the bus tests: one configuration with one interface in two alternate
// settings (an isochronous IN endpoint with packet size 0, then 1023, a bulk IN and an interrupt
// IN endpoint in both), vendor requests that answer, stall, answer late or never, and
// isochronous packets stamped with their bus frame.
#pragma once

#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "platform/usb/device_model.h"
#include "platform/usb/usb.h"

namespace qx::usb::test {

// Plays the device side of the bus: the bus calls in for control requests, packets, port state and
// frame starts, and the fake answers from plain public fields. Tests steer it by setting those
// fields (packets to damage, bulk bytes, a stall, the port) and afterwards read back what it
// recorded. The overrides hold one mutex for their whole length, since the bus may call from its
// own thread. Packet numbering and bulk progress run on across transfers, so a test that needs a
// given packet counts from the current value.
inline constexpr uint8_t kIsoIn = 0x81, kBulkIn = 0x82, kIntIn = 0x83;
inline constexpr uint8_t kVendorRead = 0x10, kVendorWrite = 0x11, kVendorNever = 0x55,
                         kVendorLate = 0x56, kVendorStall = 0x57;

// Builds 69 bytes: a 9-byte header, then 30 bytes per alternate setting (a 9-byte interface and
// three 7-byte endpoints). Alternate 0 therefore starts at byte 9 and alternate 1 at byte 39,
// offsets the descriptor tests rely on.
inline std::vector<uint8_t> CameraConfiguration() {
  std::vector<uint8_t> d = {9, 2, 0, 0, 1, 1, 0, 0x80, 50};
  for (uint8_t alt = 0; alt < 2; ++alt) {
    // Stored low byte first: 1023 is 0x03FF and goes out as 0xFF, 0x03.
    const uint16_t iso = alt == 0 ? 0 : 1023;
    const std::vector<uint8_t> setting = {9,
                                          4,
                                          0,
                                          alt,
                                          3,
                                          0xFF,
                                          0,
                                          0,
                                          0,
                                          7,
                                          5,
                                          kIsoIn,
                                          1,
                                          uint8_t(iso & 0xFF),
                                          uint8_t(iso >> 8),
                                          1,
                                          7,
                                          5,
                                          kBulkIn,
                                          2,
                                          64,
                                          0,
                                          0,
                                          7,
                                          5,
                                          kIntIn,
                                          3,
                                          8,
                                          0,
                                          2};
    d.insert(d.end(), setting.begin(), setting.end());
  }
  // The total length is known once both settings are in, so it is patched over the zeros in the
  // header: 69 gives bytes 69 and 0.
  d[2] = uint8_t(d.size());
  d[3] = uint8_t(d.size() >> 8);
  return d;
}

struct FakeCamera : DeviceModel {
  std::mutex mutex;
  std::vector<uint8_t> configuration = CameraConfiguration();
  std::vector<SetupPacket> controls;  // every control request, in order
  std::vector<uint8_t> written;       // data of the last vendor write
  uint8_t configurationValue = 0;
  uint8_t alternate = 0;
  // Isochronous packets, numbered from 0 in the order the bus asks for them.
  uint32_t isoCalls = 0;
  std::vector<uint32_t> isoFrames;
  // Holds packet numbers as counted by isoCalls, not bus frames. A listed packet still delivers
  // its bytes and length; just its result changes.
  std::set<uint32_t> crcPackets;
  // Packet numbers start at 0, so -1 matches none.
  int64_t failTransferAt = -1;
  // Bulk IN: bytes still to send; a stall instead when set.
  std::vector<uint8_t> bulkData;
  size_t bulkSent = 0;
  bool bulkStall = false;
  PortState port;
  int portResets = 0;
  uint32_t sofCount = 0;

  ControlReply Control(const SetupPacket& s, std::span<uint8_t> data) override {
    std::lock_guard<std::mutex> lock(mutex);
    controls.push_back(s);
    ControlReply r;
    if (s.Type() == 0) {
      switch (s.bRequest) {
        case kReqGetDescriptor: {
          const uint8_t type = s.wValue >> 8;
          std::vector<uint8_t> src;
          if (type == USB_DEVICE_DESCRIPTOR_TYPE) {
            src = {18, 1, 0x10, 1, 0xFF, 0, 0, 8, 0x34, 0x12, 0x78, 0x56, 1, 0, 0, 0, 0, 1};
          } else if (type == USB_CONFIGURATION_DESCRIPTOR_TYPE) {
            src = configuration;
          } else {
            return {WireResult::kStall, 0};
          }
          // Answers with the shorter of descriptor and buffer, as a device does when the host asks
          // for less: the 69-byte configuration read into 64 bytes returns 64.
          r.length = uint32_t(std::min(src.size(), data.size()));
          std::memcpy(data.data(), src.data(), r.length);
          return r;
        }
        case kReqSetConfiguration:
          configurationValue = uint8_t(s.wValue);
          // A new configuration puts the interface back to alternate 0, so a chosen alternate has
          // to be selected again afterwards.
          alternate = 0;
          return r;
        case kReqSetInterface:
          alternate = uint8_t(s.wValue);
          return r;
        case kReqClearFeature:
          bulkStall = false;
          return r;
        default:
          return {WireResult::kStall, 0};
      }
    }
    switch (s.bRequest) {
      case kVendorRead:
        data[0] = 0xAB;
        data[1] = 0xCD;
        r.length = 2;
        return r;
      case kVendorWrite:
        written.assign(data.begin(), data.end());
        r.length = uint32_t(data.size());
        return r;
      case kVendorNever:
        r.never = true;
        return r;
      case kVendorLate:
        r.delayMs = 5;
        return r;
      default:
        return {WireResult::kStall, 0};
    }
  }

  PacketReply IsoIn(uint8_t endpoint, uint32_t frame, std::span<uint8_t> buffer) override {
    std::lock_guard<std::mutex> lock(mutex);
    const uint32_t index = isoCalls++;
    isoFrames.push_back(frame);
    PacketReply r;
    // Lengths cycle from 100 to 149, so packet 53 gives 103 bytes and a mixed-up packet order
    // shows in the lengths. An empty buffer, as in alternate 0, gives 0.
    r.length = uint32_t(std::min<size_t>(buffer.size(), 100 + index % 50));
    std::memset(buffer.data(), int(frame & 0xFF), r.length);
    if (crcPackets.count(index)) r.result = WireResult::kCrc;
    if (int64_t(index) == failTransferAt) r.failTransfer = true;
    return r;
  }

  PacketReply BulkOrInterrupt(uint8_t endpoint, std::span<uint8_t> buffer) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (endpoint == kIntIn) {
      buffer[0] = 0x42;
      return {WireResult::kOk, 1, false};
    }
    if (bulkStall) return {WireResult::kStall, 0, false};
    // The remainder is unsigned, so bulkSent must not exceed bulkData.size(): a test that loads
    // new data sets bulkSent back to 0. With everything sent, the reply is an empty packet.
    const size_t n = std::min(buffer.size(), bulkData.size() - bulkSent);
    std::memcpy(buffer.data(), bulkData.data() + bulkSent, n);
    bulkSent += n;
    return {WireResult::kOk, uint32_t(n), false};
  }

  PortState Port() override {
    std::lock_guard<std::mutex> lock(mutex);
    return port;
  }
  void ResetPort() override {
    std::lock_guard<std::mutex> lock(mutex);
    ++portResets;
    // A reset enables the port just when a device is attached, and it forgets configuration and
    // alternate, so the host has to set both again.
    port.enabled = port.connected;
    configurationValue = 0;
    alternate = 0;
  }
  void StartOfFrame(uint32_t) override {
    std::lock_guard<std::mutex> lock(mutex);
    ++sofCount;
  }
};

}  // namespace qx::usb::test
