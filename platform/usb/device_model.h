// A USB device as the virtual full-speed bus sees it: the contract between the bus (which owns
// timing, URBs and IRPs) and a device model such as the simulated camera. The model answers
// control transfers on endpoint 0 (standard and vendor requests alike) and fills one packet per
// 1-ms bus frame for each isochronous IN endpoint the host is polling.
//
// Threading: the bus calls a model's methods one at a time, never concurrently, from its own
// threads. Anything else that touches a model (a test pressing the button, injecting a fault)
// must be made safe by the model itself.
#pragma once

#include <cstdint>
#include <span>

namespace qx::usb {

// The eight bytes of a setup packet, as the device receives them.
struct SetupPacket {
  uint8_t bmRequestType = 0;  // bit 7 set: device to host (IN); bits 5..6: 0 standard, 2 vendor
  uint8_t bRequest = 0;
  uint16_t wValue = 0;
  uint16_t wIndex = 0;
  uint16_t wLength = 0;

  bool In() const { return (bmRequestType & 0x80) != 0; }
  uint8_t Type() const { return (bmRequestType >> 5) & 3; }
};

// Standard requests a model must answer (the bus issues them for descriptor reads,
// configuration and interface selection, and pipe resets).
inline constexpr uint8_t kReqGetStatus = 0;
inline constexpr uint8_t kReqClearFeature = 1;
inline constexpr uint8_t kReqSetFeature = 3;
inline constexpr uint8_t kReqSetAddress = 5;
inline constexpr uint8_t kReqGetDescriptor = 6;
inline constexpr uint8_t kReqGetConfiguration = 8;
inline constexpr uint8_t kReqSetConfiguration = 9;
inline constexpr uint8_t kReqGetInterface = 10;
inline constexpr uint8_t kReqSetInterface = 11;
inline constexpr uint16_t kFeatureEndpointHalt = 0;

// How a transaction ended on the wire.
enum class WireResult : uint8_t {
  kOk,          // data moved (possibly fewer bytes than asked: a short packet)
  kStall,       // the device answered STALL (request refused, endpoint halted)
  kCrc,         // damaged on the wire (CRC or bit-stuff error)
  kNoResponse,  // no answer (device gone, or timed out on the wire)
  kOverrun,     // the device sent more than the host asked for
};

struct ControlReply {
  WireResult result = WireResult::kOk;
  uint32_t length = 0;   // bytes written to `data` (IN) or accepted from it (OUT)
  uint32_t delayMs = 0;  // bus frames before the answer arrives (0: in the same frame)
  bool never = false;    // the device never answers; the request ends only when cancelled
};

struct PacketReply {
  WireResult result = WireResult::kOk;
  uint32_t length = 0;        // bytes written to the buffer
  bool failTransfer = false;  // fail the whole request this packet belongs to (request status)
};

// How the hub answers a port request (status or reset) while this device hangs on it.
struct PortReply {
  uint32_t delayMs = 0;  // bus frames before the hub answers (0: in the next frame at once)
  bool never = false;    // held until the host cancels it
};

struct PortState {
  bool connected = true;
  bool enabled = true;
};

class DeviceModel {
 public:
  virtual ~DeviceModel() = default;

  // Endpoint 0. For IN requests `data` is wLength bytes for the model to fill; for OUT requests
  // it holds the bytes the host sends. Standard requests arrive here too.
  virtual ControlReply Control(const SetupPacket& setup, std::span<uint8_t> data) = 0;

  // One bus frame's IN transaction on an isochronous endpoint (address with bit 7 set). `buffer`
  // has the endpoint's maximum packet size in the current alternate setting. `frameNumber` counts
  // 1-ms bus frames since the bus started.
  virtual PacketReply IsoIn(uint8_t endpointAddress, uint32_t frameNumber,
                            std::span<uint8_t> buffer) = 0;

  // A bulk or interrupt transaction. IN endpoints fill `buffer`, OUT endpoints consume it.
  virtual PacketReply BulkOrInterrupt(uint8_t endpointAddress, std::span<uint8_t> buffer) {
    return {WireResult::kStall, 0, false};
  }

  // The hub port the device hangs on.
  virtual PortState Port() = 0;
  virtual void ResetPort() = 0;
  // Called as a port request arrives (a model may make the hub slow to answer).
  virtual PortReply PortRequest() { return {}; }

  // Called once per bus frame, before that frame's transactions, whether or not the host polls.
  virtual void StartOfFrame(uint32_t frameNumber) {}
};

}  // namespace qx::usb
