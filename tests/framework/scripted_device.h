// A scriptable USB device for the framework tests: descriptors the test can change (down to
// lying about their lengths), an isochronous IN endpoint that plays a list of packets in the
// order the bus asks for them (empty packets once the list runs out), a bulk IN endpoint with a
// byte source, an interrupt IN endpoint, a bulk OUT sink, vendor requests that answer, and a
// port whose state the test sets.
#pragma once

#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/usb/device_model.h"
#include "platform/usb/usb.h"

namespace qx::framework::test {

inline constexpr uint8_t kIsoIn = 0x81, kBulkIn = 0x82, kIntIn = 0x83, kBulkOut = 0x04;
inline constexpr uint16_t kIsoPacket = 256;

struct Endpoint {
  uint8_t address;
  uint8_t attributes;  // 1 iso, 2 bulk, 3 interrupt
  uint16_t maxPacket;  // in alternate setting 1 (the iso endpoint has 0 in setting 0)
  uint8_t interval;
};

// One configuration, one interface in two alternate settings with the given endpoints; `extra`
// bytes of a class-specific descriptor make the whole longer.
inline std::vector<uint8_t> MakeConfiguration(const std::vector<Endpoint>& endpoints,
                                              size_t extra = 0) {
  std::vector<uint8_t> d = {9, 2, 0, 0, 1, 1, 0, 0x80, 50};
  for (uint8_t alt = 0; alt < 2; ++alt) {
    const std::vector<uint8_t> itf = {9, 4, 0, alt, uint8_t(endpoints.size()), 0xFF, 0, 0, 0};
    d.insert(d.end(), itf.begin(), itf.end());
    for (const Endpoint& e : endpoints) {
      const uint16_t size = (alt == 0 && (e.attributes & 3) == 1) ? 0 : e.maxPacket;
      const std::vector<uint8_t> ep = {
          7, 5, e.address, e.attributes, uint8_t(size & 0xFF), uint8_t(size >> 8), e.interval};
      d.insert(d.end(), ep.begin(), ep.end());
    }
  }
  while (extra > 0) {
    const size_t n = extra > 255 ? 255 : (extra < 2 ? 2 : extra);
    d.push_back(uint8_t(n));
    d.push_back(0x24);
    d.insert(d.end(), n - 2, 0);
    extra -= n < extra ? n : extra;
  }
  d[2] = uint8_t(d.size());
  d[3] = uint8_t(d.size() >> 8);
  return d;
}

inline std::vector<Endpoint> DefaultEndpoints() {
  return {{kIsoIn, 1, kIsoPacket, 1}, {kBulkIn, 2, 64, 0}, {kIntIn, 3, 8, 1}, {kBulkOut, 2, 64, 0}};
}

struct IsoPacket {
  std::vector<uint8_t> bytes;
  usb::WireResult result = usb::WireResult::kOk;
  bool failTransfer = false;
};

struct ScriptedDevice : usb::DeviceModel {
  std::mutex mutex;
  std::vector<uint8_t> deviceDescriptor = {18,   1,    0x10, 1, 0xFF, 0, 0, 8, 0x34,
                                           0x12, 0x78, 0x56, 1, 0,    0, 0, 0, 1};
  std::vector<uint8_t> configuration = MakeConfiguration(DefaultEndpoints());
  // What the device claims wTotalLength is, when set (a device that lies).
  int claimedTotal = -1;
  uint32_t deviceDescriptorLength = 18;  // bytes it answers a device descriptor read with
  bool stallConfigurationRead = false;
  std::vector<usb::SetupPacket> controls;
  std::vector<uint16_t> descriptorReadLengths;  // wLength of each configuration read
  uint8_t configurationValue = 0, alternate = 0;
  std::deque<IsoPacket> script;
  uint64_t isoCalls = 0;
  std::vector<uint8_t> bulkIn;  // bytes to send; a short packet ends what is there
  size_t bulkSent = 0;
  size_t bulkShortAt = SIZE_MAX;  // a short packet once this many bytes went out
  std::vector<uint8_t> bulkOut;
  uint64_t interruptReads = 0;
  bool interruptFull = false;  // interrupt packets fill what is asked (a long read stays out)
  usb::PortState port;
  int portResets = 0;
  bool neverAnswerVendor = false;

  void Play(std::vector<IsoPacket> packets) {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& p : packets) script.push_back(std::move(p));
  }
  size_t Left() {
    std::lock_guard<std::mutex> lock(mutex);
    return script.size();
  }

  usb::ControlReply Control(const usb::SetupPacket& s, std::span<uint8_t> data) override {
    std::lock_guard<std::mutex> lock(mutex);
    controls.push_back(s);
    usb::ControlReply r;
    if (s.Type() == 0) {
      switch (s.bRequest) {
        case usb::kReqGetDescriptor: {
          const uint8_t type = s.wValue >> 8;
          std::vector<uint8_t> src;
          if (type == USB_DEVICE_DESCRIPTOR_TYPE) {
            src.assign(deviceDescriptor.begin(),
                       deviceDescriptor.begin() +
                           std::min<size_t>(deviceDescriptorLength, deviceDescriptor.size()));
          } else if (type == USB_CONFIGURATION_DESCRIPTOR_TYPE) {
            descriptorReadLengths.push_back(s.wLength);
            if (stallConfigurationRead) return {usb::WireResult::kStall, 0};
            src = configuration;
            if (claimedTotal >= 0) {
              src[2] = uint8_t(claimedTotal);
              src[3] = uint8_t(claimedTotal >> 8);
            }
          } else {
            return {usb::WireResult::kStall, 0};
          }
          r.length = uint32_t(std::min(src.size(), data.size()));
          std::memcpy(data.data(), src.data(), r.length);
          return r;
        }
        case usb::kReqSetConfiguration:
          configurationValue = uint8_t(s.wValue);
          alternate = 0;
          return r;
        case usb::kReqSetInterface:
          alternate = uint8_t(s.wValue);
          return r;
        case usb::kReqClearFeature:
          return r;
        default:
          return {usb::WireResult::kStall, 0};
      }
    }
    if (neverAnswerVendor) {
      r.never = true;
      return r;
    }
    if (s.In()) {
      for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(0xA0 + i);
      r.length = uint32_t(std::min<size_t>(2, data.size()));
    } else {
      r.length = uint32_t(data.size());
    }
    return r;
  }

  usb::PacketReply IsoIn(uint8_t, uint32_t, std::span<uint8_t> buffer) override {
    std::lock_guard<std::mutex> lock(mutex);
    ++isoCalls;
    usb::PacketReply r;
    if (script.empty()) return r;  // an empty packet
    IsoPacket p = std::move(script.front());
    script.pop_front();
    r.result = p.result;
    r.failTransfer = p.failTransfer;
    r.length = uint32_t(std::min(p.bytes.size(), buffer.size()));
    std::memcpy(buffer.data(), p.bytes.data(), r.length);
    return r;
  }

  usb::PacketReply BulkOrInterrupt(uint8_t endpoint, std::span<uint8_t> buffer) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (endpoint == kIntIn) {
      ++interruptReads;
      buffer[0] = uint8_t(interruptReads);
      return {usb::WireResult::kOk, interruptFull ? uint32_t(buffer.size()) : 1, false};
    }
    if (endpoint == kBulkOut) {
      bulkOut.insert(bulkOut.end(), buffer.begin(), buffer.end());
      return {usb::WireResult::kOk, uint32_t(buffer.size()), false};
    }
    size_t n = std::min(buffer.size(), bulkIn.size() - bulkSent);
    if (bulkSent < bulkShortAt && bulkSent + n > bulkShortAt) n = bulkShortAt - bulkSent;
    if (bulkSent == bulkShortAt) n = std::min<size_t>(n, buffer.size() - 1);
    std::memcpy(buffer.data(), bulkIn.data() + bulkSent, n);
    bulkSent += n;
    return {usb::WireResult::kOk, uint32_t(n), false};
  }

  usb::PortState Port() override {
    std::lock_guard<std::mutex> lock(mutex);
    return port;
  }
  void ResetPort() override {
    std::lock_guard<std::mutex> lock(mutex);
    ++portResets;
    port.enabled = port.connected;
  }
};

// Packet helpers: a start of frame, a continuation, a packet without data.
inline IsoPacket SofPacket(uint8_t fill, size_t length = 100, uint8_t flags = 0) {
  IsoPacket p;
  p.bytes.assign(length, fill);
  p.bytes[0] = 0;
  if (length > 1) p.bytes[1] = flags;
  return p;
}
inline IsoPacket MorePacket(uint8_t fill, size_t length = 100, uint8_t flags = 0) {
  IsoPacket p;
  p.bytes.assign(length, fill);
  p.bytes[0] = 1;
  if (length > 1) p.bytes[1] = flags;
  return p;
}
inline IsoPacket IdlePacket() {
  IsoPacket p;
  p.bytes.assign(4, 255);
  return p;
}

// A transfer of 32 packets: `at` maps packet indexes to packets, the rest carry nothing.
inline std::vector<IsoPacket> Transfer(std::initializer_list<std::pair<int, IsoPacket>> at) {
  std::vector<IsoPacket> t(32, IdlePacket());
  for (const auto& [i, p] : at) t[i] = p;
  return t;
}
inline void Append(std::vector<IsoPacket>* script, std::vector<IsoPacket> t) {
  script->insert(script->end(), t.begin(), t.end());
}

}  // namespace qx::framework::test
