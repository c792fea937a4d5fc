// Faults the simulated camera can be told to show, and the small language that names them
// (`qxcam ... --sim-faults LIST`).
//
//   LIST := ITEM { ',' ITEM }          ITEM := NAME [ '=' ARG ] [ '@' TIME ]
//   TIME := NUMBER [ 'ms' | 's' ]      bus time since the bus started (default unit: ms)
//   G:IDX                              a vendor request: group (bRequest) and register (wIndex),
//                                      numbers in decimal or 0x hex, '*' for any
//
// Packets of the video endpoint (P a probability 0..1, per packet unless said otherwise):
//   drop=P            the camera loses the packet: the slot carries the next one (a sequence gap)
//   miss=P            no answer on the wire (the host sees no response, nothing is written)
//   crc=P             damaged on the wire (CRC error; the bytes arrive with a flipped bit)
//   reorder=P         the packet swaps places with the one after it
//   corrupt=P         per frame: a few payload bytes of the frame are garbled (status OK)
//   fail-transfer=P   the packet fails the whole request it belongs to (request status)
//   fail-transfer@T   ... the packet at time T
//   fail-packets=N@T  N packets from time T on answer with a CRC error (32: a whole slot)
// Pipes and port:
//   stall=ep81[@T]    the video engine stops filling packets: they go out empty with status OK
//                     until capture is switched off and on (group 2 register 1 bit 1), a
//                     SET_INTERFACE or a port reset
//   stall=ep0[@T]     the next control request stalls
//   unplug@T, replug@T   the device leaves the port / comes back (powered up anew)
//   disable@T         the port is disabled until the host resets it
//   button@T          press the snapshot button (the next frame reports it)
//   port-hold=MS|never[@T]  the hub holds the next port request (status or reset) from T on
//                     for MS bus frames, or until the host cancels it (repeatable)
// Control requests (vendor requests matching G:IDX, or #N for the N-th control request of any
// kind, counted from 1; from time T on when @T is given):
//   ctl-delay=MS[:G:IDX]   answer MS bus frames late (without G:IDX: every request)
//   ctl-never=G:IDX|#N     never answer (the host has to cancel)
//   ctl-stall=G:IDX|#N     answer STALL
// Device:
//   refuse-alt=N      SET_INTERFACE to alternate setting N stalls (repeatable)
//   busy=N|never      the sensor interface stays busy for N status reads (or forever)
//   nocal             the chip carries no calibration values
//   seed=N            seed of the random choices (default 1)
//
// Example: drop=0.01,stall=ep81@500,unplug@2s,replug@3s,ctl-never=5:0x03
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qx::sim {

struct PacketFaults {
  double drop = 0, miss = 0, crc = 0, reorder = 0, corrupt = 0, failTransfer = 0;
  bool Any() const {
    return drop > 0 || miss > 0 || crc > 0 || reorder > 0 || corrupt > 0 || failTransfer > 0;
  }
};

enum class EventKind : uint8_t {
  kUnplug,
  kReplug,
  kDisablePort,
  kButton,
  kStallVideo,
  kStallControl,
  kFailTransfer,
  kFailPackets,
};

struct TimedEvent {
  uint32_t atMs = 0;
  EventKind kind = EventKind::kButton;
  uint32_t count = 1;  // kFailPackets: packets
};

enum class ControlAction : uint8_t { kDelay, kNever, kStall };

struct ControlRule {
  ControlAction action = ControlAction::kDelay;
  int group = -1;           // -1: any (then index is ignored too unless set)
  int index = -1;           // -1: any
  uint64_t nth = 0;         // non-zero: only the nth control request (1-based), any kind
  uint32_t delayMs = 0;     // kDelay
  uint32_t fromMs = 0;      // from this bus time on
  bool vendorOnly = false;  // G:IDX rules match vendor requests only
};

struct PortHold {
  uint32_t fromMs = 0;   // the first port request at or after this bus time
  uint32_t delayMs = 0;  // answered this many bus frames late
  bool never = false;    // never answered: the host has to cancel
};

struct FaultPlan {
  PacketFaults packets;
  std::vector<TimedEvent> events;
  std::vector<ControlRule> control;
  std::vector<uint8_t> refusedAlternates;
  std::vector<PortHold> portHolds;
  std::optional<uint32_t> busyReads;
  bool noCalibration = false;
  uint64_t seed = 1;

  // Adds the items of a fault list to this plan. False with a message naming the bad item.
  bool Parse(std::string_view text, std::string* error);
};

// The language above as text for a command line's help, and a plan in words (one item a line).
const char* FaultLanguageHelp();
std::string DescribePlan(const FaultPlan& plan);

// Parses a whole fault list into a new plan.
std::optional<FaultPlan> ParseFaults(std::string_view text, std::string* error);

}  // namespace qx::sim
