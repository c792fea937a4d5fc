// A minimal host for a device model, for tests, tools and benchmarks that drive the simulated
// camera without a driver: it sends control requests the way the bus would deliver them, runs
// bus frames (start of frame, then one isochronous IN transaction on endpoint 0x81), and
// assembles frames from the packets with the camera's packet rule (0 starts a frame, 1..254
// continue it in order, 255 carries nothing; a frame with a gap is dropped).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/usb/device_model.h"

namespace qx::sim {

class SimHost {
 public:
  explicit SimHost(usb::DeviceModel& device) : device_(device) {}

  // --- Control requests ---
  usb::ControlReply Control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                            std::span<uint8_t> data);
  bool WriteRegister(uint8_t group, uint16_t index, uint16_t value);
  std::optional<uint16_t> ReadRegister(uint8_t group, uint16_t index);
  // Reads a block (the statistics: 8 bytes); false unless all bytes came.
  bool ReadBlock(uint8_t group, uint16_t index, std::span<uint8_t> out);
  // The sensor's serial interface, polling the busy bit at most maxPolls times.
  bool WriteSensor(uint8_t address, uint8_t value, uint32_t maxPolls = 1001);
  std::optional<uint8_t> ReadSensor(uint8_t address, uint32_t maxPolls = 1001);
  bool SetConfiguration(uint8_t value);
  bool SetInterface(uint8_t alt);

  // Programs a stream as the driver does at its end: decode size, compression registers,
  // alternate setting, power and capture on.
  struct Stream {
    uint32_t width = 320;    // 160, 320 or 640
    uint16_t reg1 = 0xC000;  // 0: uncompressed
    uint16_t reg6 = 0x015, reg7 = 0x0A;
    uint8_t alt = 7;
    uint16_t gpioOn = 7;
  };
  bool StartStream(const Stream& stream);
  bool StopStream();

  // --- Bus frames ---
  uint32_t Now() const { return frame_; }
  // One bus frame: StartOfFrame, one IsoIn on 0x81 with a buffer of packetSize bytes.
  usb::PacketReply Tick(uint32_t packetSize);
  std::span<const uint8_t> LastPacket() const { return {packet_.data(), lastLength_}; }
  // Lets bus frames pass without polling the video endpoint.
  void Idle(uint32_t frames);

  struct Frame {
    std::vector<uint8_t> bytes;  // whole packets of packetSize bytes, the start packet first
    uint32_t packets = 0;
    uint32_t startMs = 0;
  };
  // Runs bus frames until `count` complete frames were assembled (each ends at the next start
  // packet) or maxMs bus frames passed. Packets that did not arrive intact are skipped.
  // Returns the frames completed.
  std::vector<Frame> CollectFrames(size_t count, uint32_t packetSize, uint32_t maxMs,
                                   uint32_t* droppedFrames = nullptr);

 private:
  usb::DeviceModel& device_;
  uint32_t frame_ = 0;
  std::vector<uint8_t> packet_;
  uint32_t lastLength_ = 0;
};

}  // namespace qx::sim
