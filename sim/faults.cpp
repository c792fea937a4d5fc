/*
 * Turns a comma-separated fault list into a FaultPlan and prints a plan back as text. ParseFaults
 * runs FaultPlan::Parse on a fresh plan; Parse cuts the text into items, splits each into name,
 * argument and time, and lets the branch for that name check them and store the result. The small
 * parsers for numbers, probabilities, times and targets report failure by returning false, and
 * Parse turns that into a message naming the item. The plan is plain data, and DescribePlan reads
 * it without changing it.
 */
#include "sim/faults.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace qx::sim {
namespace {

// Accepts decimal or 0x hex and requires the whole text to be used, so '12a' fails, as do a sign,
// a space and a value beyond 64 bits. A bare '0x' stays in base 10 and fails at the x. *out may
// already be written when false is returned, as with the 12 of '12a'.
bool ParseNumber(std::string_view s, uint64_t* out) {
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    base = 16;
  }
  if (s.empty()) return false;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), *out, base);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool ParseProbability(std::string_view s, double* out) {
  if (s.empty() || s.size() > 32) return false;
  // strtod needs a terminating NUL, which a view into the middle of the fault list lacks, hence
  // the bounded copy.
  const std::string text(s);
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // The end check rejects trailing text such as '0.5x'. isfinite is needed because strtod accepts
  // 'nan', which would slip through both range comparisons.
  if (end != text.c_str() + text.size() || !std::isfinite(v) || v < 0 || v > 1) return false;
  *out = v;
  return true;
}

// Strips the unit, then works in integers: '1.5s' gives 1 * 1000 + 5 * 1000 / 10 = 1500 ms. The
// division truncates, so '1.5' without a unit is 1 ms.
bool ParseTime(std::string_view s, uint32_t* ms) {
  uint64_t scale = 1;
  // 'ms' has to be tested before 's', since '500ms' ends in both.
  if (s.size() > 2 && s.substr(s.size() - 2) == "ms") {
    s.remove_suffix(2);
  } else if (s.size() > 1 && s.back() == 's') {
    s.remove_suffix(1);
    scale = 1000;
  }
  // Fractional seconds ("1.5s") are allowed.
  const size_t dot = s.find('.');
  uint64_t whole = 0, frac = 0, fracScale = 1;
  if (!ParseNumber(s.substr(0, dot), &whole)) return false;
  if (dot != std::string_view::npos) {
    const std::string_view f = s.substr(dot + 1);
    if (f.empty() || f.size() > 6 || !ParseNumber(f, &frac) || f[0] == 'x') return false;
    // One factor of ten per digit keeps leading zeros significant: '1.05s' has frac 5 and
    // fracScale 100, giving 1050 ms.
    for (size_t i = 0; i < f.size(); ++i) fracScale *= 10;
  }
  const uint64_t v = whole * scale + frac * scale / fracScale;
  if (v > 0xFFFFFFFFull) return false;
  *ms = uint32_t(v);
  return true;
}

// G:IDX with '*' wildcards, or #N.
bool ParseTarget(std::string_view s, ControlRule* rule) {
  // Zero is refused because nth == 0 means that the rule has no request number. vendorOnly stays
  // false on this path, so a #N rule is not limited to vendor requests.
  if (!s.empty() && s[0] == '#') {
    return ParseNumber(s.substr(1), &rule->nth) && rule->nth > 0;
  }
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view g = s.substr(0, colon), i = s.substr(colon + 1);
  uint64_t v = 0;
  // -1 stands for the wildcard; the limits below are the widths of bRequest (8 bits) and wIndex
  // (16 bits).
  if (g == "*")
    rule->group = -1;
  else if (ParseNumber(g, &v) && v <= 255)
    rule->group = int(v);
  else
    return false;
  if (i == "*")
    rule->index = -1;
  else if (ParseNumber(i, &v) && v <= 0xFFFF)
    rule->index = int(v);
  else
    return false;
  rule->vendorOnly = true;
  return true;
}

}  // namespace

// Items are applied as they are read, so after a failure the plan keeps those before the bad one.
// A second call adds to the same plan: events, rules and holds are appended, while single values
// such as a probability or the seed are overwritten by the later item.
bool FaultPlan::Parse(std::string_view text, std::string* error) {
  while (!text.empty()) {
    // Without a comma find returns npos, and min turns that into the rest of the text. The min in
    // remove_prefix keeps it within bounds for that last item.
    const size_t comma = std::min(text.find(','), text.size());
    std::string_view item = text.substr(0, comma);
    text.remove_prefix(std::min(comma + 1, text.size()));
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    // Lets doubled or trailing commas pass, as in 'nocal,,seed=2,'.
    if (item.empty()) continue;
    // Returns false so that a branch can report and leave in one statement; error may be null.
    auto bad = [&](const char* why) {
      if (error) *error = "bad fault '" + std::string(item) + "': " + why;
      return false;
    };
    std::string_view name = item, arg, when;
    bool hasArg = false, hasWhen = false;
    // The time is cut off first so that it does not end up in the argument: 'fail-packets=32@500'
    // gives when '500', then arg '32' and name 'fail-packets'.
    if (const size_t at = name.find('@'); at != std::string_view::npos) {
      when = name.substr(at + 1);
      name = name.substr(0, at);
      hasWhen = true;
    }
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      arg = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasArg = true;
    }
    // Stays 0, the start of the bus, for items that may omit @TIME.
    uint32_t at = 0;
    if (hasWhen && !ParseTime(when, &at)) return bad("time must be N, Nms or Ns");

    // This helper and the next return false only through bad(), so the message is already set and
    // the branches below just pass the false on.
    auto probability = [&](double* field) {
      if (!hasArg || !ParseProbability(arg, field)) return bad("needs a probability 0..1");
      if (hasWhen) return bad("takes no time");
      return true;
    };
    auto event = [&](EventKind kind, uint32_t count = 1) {
      if (!hasWhen) return bad("needs @TIME");
      // fail-packets is the one timed event with a value, and its branch has checked that value
      // before calling here.
      if (hasArg && kind != EventKind::kFailPackets) return bad("takes no value");
      events.push_back({at, kind, count});
      return true;
    };

    if (name == "drop") {
      if (!probability(&packets.drop)) return false;
    } else if (name == "miss") {
      if (!probability(&packets.miss)) return false;
    } else if (name == "crc") {
      if (!probability(&packets.crc)) return false;
    } else if (name == "reorder") {
      if (!probability(&packets.reorder)) return false;
    } else if (name == "corrupt") {
      if (!probability(&packets.corrupt)) return false;
    } else if (name == "fail-transfer") {
      // The name has two forms: with an argument it is a chance per packet, without one it is a
      // single event that needs a time.
      if (hasArg) {
        if (!probability(&packets.failTransfer)) return false;
      } else if (!event(EventKind::kFailTransfer)) {
        return false;
      }
    } else if (name == "fail-packets") {
      uint64_t n = 0;
      if (!hasArg || !ParseNumber(arg, &n) || n == 0 || n > 1000000) return bad("needs a count");
      if (!event(EventKind::kFailPackets, uint32_t(n))) return false;
    } else if (name == "stall") {
      // kButton serves here as the marker for an argument that matches neither pipe; this branch
      // does not store it.
      const EventKind kind = arg == "ep81" || arg == "0x81" ? EventKind::kStallVideo
                             : arg == "ep0" || arg == "0"   ? EventKind::kStallControl
                                                            : EventKind::kButton;
      if (kind == EventKind::kButton) return bad("names ep81 or ep0");
      events.push_back({at, kind, 1});
    } else if (name == "unplug" || name == "replug" || name == "disable" || name == "button") {
      const EventKind kind = name == "unplug"    ? EventKind::kUnplug
                             : name == "replug"  ? EventKind::kReplug
                             : name == "disable" ? EventKind::kDisablePort
                                                 : EventKind::kButton;
      if (!event(kind)) return false;
    } else if (name == "port-hold") {
      PortHold hold;
      hold.fromMs = at;
      uint64_t ms = 0;
      if (arg == "never")
        hold.never = true;
      else if (hasArg && ParseNumber(arg, &ms) && ms > 0 && ms <= 600000)
        hold.delayMs = uint32_t(ms);
      else
        return bad("needs a hold in ms (1..600000) or 'never'");
      portHolds.push_back(hold);
    } else if (name == "ctl-delay" || name == "ctl-never" || name == "ctl-stall") {
      // A new rule has nth 0, both wildcards and vendorOnly false, which is what makes ctl-delay
      // without a target cover every control request.
      ControlRule rule;
      rule.fromMs = at;
      if (name == "ctl-delay") {
        rule.action = ControlAction::kDelay;
        // Only the first colon separates the delay: '50:5:0x03' is 50 ms for group 5, index 3.
        // With no colon, substr takes the whole argument as the delay.
        const size_t colon = arg.find(':');
        uint64_t ms = 0;
        if (!hasArg || !ParseNumber(arg.substr(0, colon), &ms) || ms > 600000)
          return bad("needs a delay in ms (at most 600000)");
        rule.delayMs = uint32_t(ms);
        if (colon != std::string_view::npos && !ParseTarget(arg.substr(colon + 1), &rule))
          return bad("target must be G:IDX or #N");
      } else {
        rule.action = name == "ctl-never" ? ControlAction::kNever : ControlAction::kStall;
        if (!hasArg || !ParseTarget(arg, &rule)) return bad("needs G:IDX or #N");
      }
      control.push_back(rule);
    } else if (name == "refuse-alt") {
      uint64_t n = 0;
      if (!hasArg || !ParseNumber(arg, &n) || n > 255) return bad("needs an alternate setting");
      refusedAlternates.push_back(uint8_t(n));
    } else if (name == "busy") {
      uint64_t n = 0;
      // 0xFFFFFFFF is reserved for 'never', so the largest count accepted is one less.
      if (arg == "never")
        busyReads = 0xFFFFFFFF;
      else if (hasArg && ParseNumber(arg, &n) && n < 0xFFFFFFFF)
        busyReads = uint32_t(n);
      else
        return bad("needs a number of status reads or 'never'");
    } else if (name == "nocal") {
      noCalibration = true;
    } else if (name == "seed") {
      // The seed may use the full 64 bits, so there is no range check.
      if (!hasArg || !ParseNumber(arg, &seed)) return bad("needs a number");
    } else {
      return bad(
          "unknown fault (drop, miss, crc, reorder, corrupt, fail-transfer, fail-packets, stall, "
          "unplug, replug, disable, button, port-hold, ctl-delay, ctl-never, ctl-stall, "
          "refuse-alt, busy, "
          "nocal, seed)");
    }
  }
  return true;
}

// Returns a string literal, so the pointer stays valid for the whole run. A fault added to Parse
// needs an entry here, in the unknown-fault message and in the header's description.
const char* FaultLanguageHelp() {
  return R"(LIST is a comma-separated list of ITEM = NAME[=ARG][@TIME]; TIME is bus time since the
bus started, in ms (N or Nms) or seconds (Ns, 1.5s). G:IDX names a vendor request by group
(bRequest) and register (wIndex), decimal or 0x hex, '*' for any; #N is the N-th control request.

packets of the video endpoint (P a probability 0..1):
  drop=P             the camera loses a packet: the slot carries the next one (a sequence gap)
  miss=P             no answer on the wire
  crc=P              damaged on the wire (CRC error, a flipped bit)
  reorder=P          a packet swaps places with the next one
  corrupt=P          per frame: a few payload bytes garbled (the sequence stays intact)
  fail-transfer=P    a packet fails the whole request it belongs to
  fail-transfer@T    ... the packet at time T
  fail-packets=N@T   N packets from T on answer with a CRC error (32: a whole slot)
pipes and port:
  stall=ep81[@T]     the video engine stops: empty packets with status OK until capture is
                     switched off and on, a SET_INTERFACE or a port reset
  stall=ep0[@T]      the next control request stalls
  unplug@T, replug@T the device leaves the port / comes back powered up anew
  disable@T          the port is disabled until the host resets it
  button@T           press the snapshot button
  port-hold=MS|never[@T]  the hub holds the next port request (status or reset) from T on
                     MS bus frames, or until the host cancels it (repeatable)
control requests (from T on with @T):
  ctl-delay=MS[:G:IDX]  answer MS bus frames late (without G:IDX: every request)
  ctl-never=G:IDX|#N    never answer
  ctl-stall=G:IDX|#N    answer STALL
device:
  refuse-alt=N       SET_INTERFACE to alternate setting N stalls (repeatable)
  busy=N|never       the sensor interface stays busy for N status reads, or forever
  nocal              no calibration values in the chip
  seed=N             seed of the random choices (default 1)

example: drop=0.01,stall=ep81@500,unplug@2s,replug@3s,ctl-never=5:0x03
)";
}

// Events, rules and holds are printed in the order they were given, not sorted by time. The seed
// is not printed, so a plan that sets nothing else reads 'no faults'.
std::string DescribePlan(const FaultPlan& plan) {
  std::string out;
  char line[128];
  auto add = [&](const char* name, double p) {
    if (p <= 0) return;
    // The name is compared through string_view because == on two char pointers would compare
    // addresses, not text.
    std::snprintf(line, sizeof line, "%s: probability %g per %s\n", name, p,
                  std::string_view(name) == "corrupt" ? "frame" : "packet");
    out += line;
  };
  add("drop", plan.packets.drop);
  add("miss", plan.packets.miss);
  add("crc", plan.packets.crc);
  add("reorder", plan.packets.reorder);
  add("corrupt", plan.packets.corrupt);
  add("fail-transfer", plan.packets.failTransfer);
  // Indexed by the value of EventKind, so the order must follow the enum. The last entry belongs
  // to kFailPackets, which the loop prints separately because its line includes the count.
  static const char* kEvents[] = {"unplug",
                                  "replug",
                                  "disable the port",
                                  "button",
                                  "stall the video engine",
                                  "stall the next control request",
                                  "fail the request of one packet",
                                  "fail packets"};
  for (const TimedEvent& e : plan.events) {
    if (e.kind == EventKind::kFailPackets)
      std::snprintf(line, sizeof line, "at %u ms: fail %u packets\n", e.atMs, e.count);
    else
      std::snprintf(line, sizeof line, "at %u ms: %s\n", e.atMs, kEvents[int(e.kind)]);
    out += line;
  }
  for (const ControlRule& r : plan.control) {
    std::string target = "every control request";
    // With neither nth nor vendorOnly set, the default text stands, as for ctl-delay=50.
    if (r.nth) {
      target = "control request #" + std::to_string(r.nth);
    } else if (r.vendorOnly) {
      char reg[16];
      // The 0 used for a wildcard index only gives snprintf something to format; the text below
      // then shows '*' instead of reg.
      std::snprintf(reg, sizeof reg, "0x%02X", r.index < 0 ? 0 : r.index);
      target = "vendor requests to group " +
               (r.group < 0 ? std::string("*") : std::to_string(r.group)) + " register " +
               (r.index < 0 ? std::string("*") : std::string(reg));
    }
    const char* what = r.action == ControlAction::kNever   ? "never answered"
                       : r.action == ControlAction::kStall ? "stalled"
                                                           : "answered late";
    std::snprintf(line, sizeof line, "%s: %s", target.c_str(), what);
    out += line;
    // Completes the line piece by piece: ctl-delay=50@500 reads 'every control request: answered
    // late by 50 ms from 500 ms on'.
    if (r.action == ControlAction::kDelay) out += " by " + std::to_string(r.delayMs) + " ms";
    if (r.fromMs) out += " from " + std::to_string(r.fromMs) + " ms on";
    out += "\n";
  }
  for (const PortHold& h : plan.portHolds) {
    out += "the next port request from " + std::to_string(h.fromMs) + " ms on: " +
           (h.never ? std::string("never answered") : "held " + std::to_string(h.delayMs) + " ms") +
           "\n";
  }
  for (uint8_t alt : plan.refusedAlternates)
    out += "alternate setting " + std::to_string(alt) + " refused\n";
  // Tests whether a count is present, not whether it is non-zero, so busy=0 still gets a line.
  if (plan.busyReads)
    out += *plan.busyReads == 0xFFFFFFFF
               ? std::string("sensor interface busy forever\n")
               : "sensor interface busy for " + std::to_string(*plan.busyReads) + " status reads\n";
  if (plan.noCalibration) out += "no calibration values\n";
  if (out.empty()) out = "no faults\n";
  return out;
}

// Parsing into a local plan means that a bad list yields nullopt and its partly filled plan is
// dropped.
std::optional<FaultPlan> ParseFaults(std::string_view text, std::string* error) {
  FaultPlan plan;
  if (!plan.Parse(text, error)) return std::nullopt;
  return plan;
}

}  // namespace qx::sim
