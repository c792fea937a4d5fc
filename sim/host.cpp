/*
 * Plays the host's side of the bus against a device model, one request or one bus frame at a time.
 * Register, sensor, configuration and stream calls all go through Control, which hands a setup
 * packet to the device. Tick and Idle share one frame counter, so bus time moves on only through
 * them. CollectFrames calls Tick in a loop and rebuilds camera frames from the buffer that Tick
 * fills.
 */
#include "sim/host.h"

#include <cstring>

namespace qx::sim {

usb::ControlReply SimHost::Control(uint8_t requestType, uint8_t request, uint16_t value,
                                   uint16_t index, std::span<uint8_t> data) {
  usb::SetupPacket setup;
  setup.bmRequestType = requestType;
  setup.bRequest = request;
  setup.wValue = value;
  setup.wIndex = index;
  setup.wLength = uint16_t(data.size());
  return device_.Control(setup, data);
}

bool SimHost::WriteRegister(uint8_t group, uint16_t index, uint16_t value) {
  return Control(0x40, group, value, index, {}).result == usb::WireResult::kOk;
}

// The reply is little-endian: bytes 0x48, 0xA0 give 0xA048. A one-byte reply leaves the high byte
// zero; an empty one counts as a failure.
std::optional<uint16_t> SimHost::ReadRegister(uint8_t group, uint16_t index) {
  uint8_t b[2] = {0, 0};
  const usb::ControlReply r = Control(0xC0, group, 0, index, b);
  if (r.result != usb::WireResult::kOk || r.length == 0) return std::nullopt;
  return uint16_t(b[0] | (r.length > 1 ? b[1] << 8 : 0));
}

bool SimHost::ReadBlock(uint8_t group, uint16_t index, std::span<uint8_t> out) {
  const usb::ControlReply r = Control(0xC0, group, 0, index, out);
  return r.result == usb::WireResult::kOk && r.length == out.size();
}

// The address must be set first, because writing register 0 starts the transfer. A failed status
// read uses up a poll without ending the loop. If the device reports busy twice, the third poll
// succeeds.
bool SimHost::WriteSensor(uint8_t address, uint8_t value, uint32_t maxPolls) {
  if (!WriteRegister(5, 1, address) || !WriteRegister(5, 0, value)) return false;
  for (uint32_t i = 0; i < maxPolls; ++i) {
    const std::optional<uint16_t> status = ReadRegister(5, 3);
    if (status && (*status & 1) == 0) return true;
  }
  return false;
}

std::optional<uint8_t> SimHost::ReadSensor(uint8_t address, uint32_t maxPolls) {
  if (!WriteRegister(5, 1, address) || !WriteRegister(5, 2, 1)) return std::nullopt;
  for (uint32_t i = 0; i < maxPolls; ++i) {
    const std::optional<uint16_t> status = ReadRegister(5, 3);
    if (status && (*status & 1) == 0) {
      // Register 0 is read only once the busy bit is clear, since until then it does not hold this
      // read's result.
      const std::optional<uint16_t> v = ReadRegister(5, 0);
      if (!v) return std::nullopt;
      return uint8_t(*v);
    }
  }
  return std::nullopt;
}

bool SimHost::SetConfiguration(uint8_t value) {
  return Control(0x00, usb::kReqSetConfiguration, value, 0, {}).result == usb::WireResult::kOk;
}

bool SimHost::SetInterface(uint8_t alt) {
  return Control(0x01, usb::kReqSetInterface, alt, 0, {}).result == usb::WireResult::kOk;
}

bool SimHost::StartStream(const Stream& s) {
  uint16_t reg7 = s.reg7;
  if (s.width == 160)
    reg7 |= 0x2000;
  else if (s.width == 320)
    reg7 |= 0x1000;
  // Later steps run even after a failure, and ok gathers the results. Bit 1 of register 1 turns
  // capture on and goes last, when size, compression and alternate setting are in place: 0xC000 is
  // sent as 0xC002.
  bool ok = SetConfiguration(1);
  ok &= WriteRegister(2, 6, s.reg6);
  ok &= WriteRegister(2, 7, reg7);
  ok &= WriteRegister(2, 0, 0xA048);
  ok &= SetInterface(s.alt);
  ok &= WriteRegister(2, 5, s.gpioOn);
  ok &= WriteRegister(2, 1, s.reg1 | 2);
  return ok;
}

bool SimHost::StopStream() {
  const std::optional<uint16_t> reg1 = ReadRegister(2, 1);
  // Only bit 1 is cleared, so 0xC002 becomes 0xC000. If the read failed nothing is written, but
  // alternate setting 0 is still selected.
  bool ok = reg1.has_value() && WriteRegister(2, 1, *reg1 & ~2u);
  ok &= SetInterface(0);
  return ok;
}

usb::PacketReply SimHost::Tick(uint32_t packetSize) {
  if (packet_.size() < packetSize) packet_.resize(packetSize);
  const uint32_t now = frame_++;
  device_.StartOfFrame(now);
  const usb::PacketReply r = device_.IsoIn(0x81, now, std::span(packet_).first(packetSize));
  lastLength_ = r.length;
  return r;
}

void SimHost::Idle(uint32_t frames) {
  for (uint32_t i = 0; i < frames; ++i) device_.StartOfFrame(frame_++);
}

std::vector<SimHost::Frame> SimHost::CollectFrames(size_t count, uint32_t packetSize,
                                                   uint32_t maxMs, uint32_t* droppedFrames) {
  std::vector<Frame> frames;
  Frame current;
  bool inFrame = false, valid = false;
  uint8_t expected = 0;
  uint32_t dropped = 0;
  for (uint32_t t = 0; t < maxMs && frames.size() < count; ++t) {
    const usb::PacketReply r = Tick(packetSize);
    if (r.result != usb::WireResult::kOk || r.length == 0) continue;
    const uint8_t b = packet_[0];
    if (b == 255) continue;
    if (b == 0) {
      if (inFrame) {
        if (valid)
          frames.push_back(std::move(current));
        else
          ++dropped;
      }
      current = Frame{};
      // Tick has already advanced frame_, so the packet's own bus frame is one less.
      current.startMs = frame_ - 1;
      inFrame = true;
      valid = true;
      expected = 1;
    } else if (!inFrame || b != expected) {
      // A wrong number spoils the frame until the next 0 packet, which counts it as dropped.
      // Packets before the first start land here too but are not counted.
      valid = false;
      continue;
    } else {
      // Numbers 0 and 255 are reserved, so 254 is followed by 1.
      expected = b >= 254 ? 1 : uint8_t(b + 1);
    }
    if (!valid) continue;
    current.bytes.insert(current.bytes.end(), packet_.begin(), packet_.begin() + packetSize);
    ++current.packets;
  }
  if (droppedFrames) *droppedFrames = dropped;
  return frames;
}

}  // namespace qx::sim
