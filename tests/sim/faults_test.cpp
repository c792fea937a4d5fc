/*
 * Checks that fault lists written as text become the right plan, and that a camera given such a
 * plan misbehaves as planned. The first tests look only at parsing and wording. The others share a
 * fixture: Apply hands a parsed plan to the camera, Start opens a stream, and Sequence ticks the
 * bus one frame at a time, gathering results and sequence bytes that Gaps then judges. Timed
 * faults count in bus milliseconds, so the tests set them relative to host.Now() and compare them
 * with the number of ticks.
 */
#include "sim/faults.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "sim/camera.h"
#include "sim/descriptors.h"
#include "sim/host.h"
#include "tests/sim/decode_support.h"

namespace qx::sim {
namespace {

// The packet size of alternate setting 7. DecodeFrame must get the same size the stream was
// collected with, as it splits the frame by it.
constexpr uint32_t kSize = kVideoPacketSizes[7];

TEST(FaultList, ParsesTheDocumentedItems) {
  std::string error;
  const auto plan = ParseFaults(
      "drop=0.01, crc=0.5,stall=ep81@500,unplug@2s,replug@2.5s,ctl-never=5:0x03,"
      "ctl-delay=100:1:*@1s,ctl-stall=#7,refuse-alt=7,refuse-alt=6,busy=never,nocal,seed=9,"
      "fail-packets=32@10,fail-transfer@20,button@3s,port-hold=30@1s,port-hold=never",
      &error);
  ASSERT_TRUE(plan) << error;
  EXPECT_DOUBLE_EQ(plan->packets.drop, 0.01);
  EXPECT_DOUBLE_EQ(plan->packets.crc, 0.5);
  // The stall, unplug, replug, fail-packets, fail-transfer and button items, in the order of the
  // text. Control faults and port holds go into lists of their own.
  ASSERT_EQ(plan->events.size(), 6u);
  EXPECT_EQ(plan->events[0].kind, EventKind::kStallVideo);
  EXPECT_EQ(plan->events[0].atMs, 500u);
  // A time with "s" is in seconds and may have a fraction, so 2.5s gives 2500; a bare number such
  // as 500 is already milliseconds.
  EXPECT_EQ(plan->events[1].atMs, 2000u);
  EXPECT_EQ(plan->events[2].atMs, 2500u);
  EXPECT_EQ(plan->events[3].kind, EventKind::kFailPackets);
  EXPECT_EQ(plan->events[3].count, 32u);
  ASSERT_EQ(plan->control.size(), 3u);
  EXPECT_EQ(plan->control[0].action, ControlAction::kNever);
  EXPECT_EQ(plan->control[0].group, 5);
  EXPECT_EQ(plan->control[0].index, 3);
  EXPECT_EQ(plan->control[1].delayMs, 100u);
  EXPECT_EQ(plan->control[1].group, 1);
  // The "*" in 100:1:* stands for every register of the group and is kept as -1.
  EXPECT_EQ(plan->control[1].index, -1);
  EXPECT_EQ(plan->control[1].fromMs, 1000u);
  EXPECT_EQ(plan->control[2].nth, 7u);
  EXPECT_EQ(plan->refusedAlternates, (std::vector<uint8_t>{7, 6}));
  EXPECT_EQ(plan->busyReads, kBusyForever);
  EXPECT_TRUE(plan->noCalibration);
  EXPECT_EQ(plan->seed, 9u);
  ASSERT_EQ(plan->portHolds.size(), 2u);
  EXPECT_EQ(plan->portHolds[0].fromMs, 1000u);
  EXPECT_EQ(plan->portHolds[0].delayMs, 30u);
  EXPECT_TRUE(plan->portHolds[1].never);
  // A hold needs either a length above zero or the word never.
  EXPECT_FALSE(ParseFaults("port-hold", &error));
  EXPECT_FALSE(ParseFaults("port-hold=0", &error));
}

TEST(FaultList, DescribesAPlanInWords) {
  std::string error;
  const auto plan =
      ParseFaults("drop=0.5,unplug@2s,ctl-never=5:3,ctl-delay=9,refuse-alt=4", &error);
  ASSERT_TRUE(plan) << error;
  // The ctl-delay item names no group or register, so it applies to every control request.
  EXPECT_EQ(DescribePlan(*plan),
            "drop: probability 0.5 per packet\n"
            "at 2000 ms: unplug\n"
            "vendor requests to group 5 register 0x03: never answered\n"
            "every control request: answered late by 9 ms\n"
            "alternate setting 4 refused\n");
  EXPECT_EQ(DescribePlan(FaultPlan{}), "no faults\n");
}

TEST(FaultList, RejectsBadItemsNamingThem) {
  // Each text breaks one rule, such as a probability above 1, a missing time or value, a request
  // number of 0, or a time on an item that takes none.
  for (const char* text : {"drop=2", "drop", "frobnicate", "unplug", "unplug@soon", "stall=ep3",
                           "ctl-never=5", "ctl-never=#0", "ctl-delay=x", "busy=-1",
                           "refuse-alt=300", "crc=0.1@5", "fail-packets=0@1", "button=1@1"}) {
    std::string error;
    EXPECT_FALSE(ParseFaults(text, &error)) << text;
    // The message has to quote at least the first four characters of the item, such as "frob".
    EXPECT_NE(error.find(std::string(text).substr(0, 4)), std::string::npos) << error;
  }
}

class FaultTest : public ::testing::Test {
 protected:
  void Start(uint32_t width = 160) {
    SimHost::Stream s;
    s.width = width;
    // A failed ASSERT leaves only this helper, not the test that called it; the test runs on and
    // is reported as failed.
    ASSERT_TRUE(host.StartStream(s));
  }
  void Apply(const char* text) {
    std::string error;
    const auto plan = ParseFaults(text, &error);
    ASSERT_TRUE(plan) << error;
    cam.ApplyFaults(*plan);
  }
  // Sequence bytes of the data packets seen over `ms` bus frames (255 left out).
  std::vector<int> Sequence(uint32_t ms, std::vector<usb::WireResult>* results = nullptr) {
    // results gets one entry for each tick, failed and empty packets included, so its index is the
    // tick number. seq can be shorter and says nothing about time.
    std::vector<int> seq;
    for (uint32_t t = 0; t < ms; ++t) {
      const usb::PacketReply r = host.Tick(kSize);
      if (results) results->push_back(r.result);
      if (r.length > 0 && host.LastPacket()[0] != 255) seq.push_back(host.LastPacket()[0]);
    }
    return seq;
  }
  static int Gaps(const std::vector<int>& seq) {
    int gaps = 0;
    // A 0 starts a new frame and is accepted after any value, so 5, 7 counts as a gap but 5, 0
    // does not: the loss of a frame's last packets goes unseen. A sequence with fewer than two
    // entries gives 0, so a test that needs data must check the size as well.
    for (size_t i = 1; i < seq.size(); ++i)
      if (seq[i] != 0 && seq[i] != seq[i - 1] + 1) ++gaps;
    return gaps;
  }
  // Must stay above host, which is built from it; members are initialized in the order they are
  // declared.
  SimCamera cam;
  SimHost host{cam};
};

TEST_F(FaultTest, CleanStreamHasNoGaps) {
  Start(320);
  EXPECT_EQ(Gaps(Sequence(300)), 0);
}

TEST_F(FaultTest, DroppedAndReorderedPacketsBreakTheSequence) {
  for (const char* text : {"drop=0.05", "reorder=0.05"}) {
    Apply(text);
    Start(320);
    // At 5 percent, 300 packets meet about 15 faults, so more than 3 gaps leaves room for chance.
    EXPECT_GT(Gaps(Sequence(300)), 3) << text;
  }
  // Frames with a gap are left out by the host; the others still decode, except those that lost
  // their last packet (nothing in the sequence shows that; the decoder finds the frame short).
  Apply("drop=0.01,seed=3");
  uint32_t dropped = 0;
  const auto frames = host.CollectFrames(12, kSize, 5000, &dropped);
  EXPECT_GT(dropped, 0u);
  size_t decoded = 0;
  // Adds 1 for each frame that decodes to a picture.
  for (const auto& f : frames) decoded += !qxsimtest::DecodeFrame(f.bytes, kSize, 320, 240).empty();
  EXPECT_GT(decoded, frames.size() / 2);
}

TEST_F(FaultTest, WireErrorsShowInThePacketResult) {
  struct Case {
    const char* text;
    usb::WireResult result;
  };
  for (const Case& c :
       {Case{"miss=0.2", usb::WireResult::kNoResponse}, Case{"crc=0.2", usb::WireResult::kCrc}}) {
    Apply(c.text);
    Start();
    std::vector<usb::WireResult> results;
    Sequence(300, &results);
    const auto bad = std::count(results.begin(), results.end(), c.result);
    // One packet in five of 300 is about 60; the wide limits on both sides allow for chance.
    EXPECT_GT(bad, 20) << c.text;
    EXPECT_LT(bad, 120) << c.text;
  }
  // A burst: a whole slot of 32 packets fails from 10 ms after now.
  Apply(("fail-packets=32@" + std::to_string(host.Now() + 10)).c_str());
  // The burst was set for 10 ms from now and results[i] belongs to the tick i ms from now. Entries
  // 10 to 41 are therefore the 32 failing packets, with good ones on either side.
  std::vector<usb::WireResult> results;
  Sequence(100, &results);
  // Exactly 32 also shows that the new plan replaced crc=0.2, which would have added errors of the
  // same kind.
  EXPECT_EQ(std::count(results.begin(), results.end(), usb::WireResult::kCrc), 32);
  EXPECT_EQ(results[9], usb::WireResult::kOk);
  EXPECT_EQ(results[10], usb::WireResult::kCrc);
  EXPECT_EQ(results[41], usb::WireResult::kCrc);
  EXPECT_EQ(results[42], usb::WireResult::kOk);
}

TEST_F(FaultTest, FailTransferMarksOnePacket) {
  Start();
  Apply(("fail-transfer@" + std::to_string(host.Now() + 5)).c_str());
  int marked = 0, at = -1;
  // The first tick runs at the current time, so a fault set 5 ms ahead shows at t = 5. Both parts
  // of the comma expression depend on the if.
  for (int t = 0; t < 50; ++t)
    if (host.Tick(kSize).failTransfer) ++marked, at = t;
  EXPECT_EQ(marked, 1);
  EXPECT_EQ(at, 5);
}

TEST_F(FaultTest, CorruptFramesKeepTheirSequenceButNotTheirContent) {
  Apply("corrupt=1");
  Start(320);
  uint32_t dropped = 0;
  const auto frames = host.CollectFrames(4, kSize, 3000, &dropped);
  ASSERT_EQ(frames.size(), 4u);
  // The host drops frames with a gap, so a count of zero shows that the sequence bytes were left
  // intact.
  EXPECT_EQ(dropped, 0u);
  // A second camera without faults, started with the same settings, supplies the frames to compare
  // with.
  SimCamera clean;
  SimHost cleanHost(clean);
  SimHost::Stream s;
  s.width = 320;
  ASSERT_TRUE(cleanHost.StartStream(s));
  const auto reference = cleanHost.CollectFrames(4, kSize, 3000);
  // The loop below indexes both lists with the same i, so their sizes are asserted first.
  ASSERT_EQ(reference.size(), 4u);
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_NE(frames[i].bytes, reference[i].bytes);
}

// A stalled video engine shows as a real camera shows it: packets keep coming, empty and with
// status OK, so no error marks the stream. Clearing an endpoint halt (what a pipe reset would
// send) does not help; switching capture off and on, SET_INTERFACE or a port reset does, and
// the stream then resumes with whole frames.
TEST_F(FaultTest, StalledVideoEngineSendsEmptyPacketsUntilRestarted) {
  const struct {
    const char* name;
    std::function<void(SimHost&, SimCamera&)> restart;
  } cases[] = {
      {"capture off and on",
       [](SimHost& h, SimCamera&) {
         // Clears only bit 1, the capture switch, then writes the old value back: 0xC002 would go
         // out as 0xC000 and then as 0xC002.
         const uint16_t reg = h.ReadRegister(2, 1).value_or(0);
         ASSERT_TRUE(h.WriteRegister(2, 1, uint16_t(reg & ~2)));
         ASSERT_TRUE(h.WriteRegister(2, 1, reg));
       }},
      {"SET_INTERFACE", [](SimHost& h, SimCamera&) { ASSERT_TRUE(h.SetInterface(7)); }},
      {"port reset", [](SimHost&, SimCamera& c) { c.ResetPort(); }},
  };
  // The stream is started only once; each case relies on the restart of the case before it to have
  // packets flowing again.
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Apply(("stall=ep81@" + std::to_string(host.Now() + 3)).c_str());
    // The stall is set 3 ms ahead, so these three ticks still carry bytes and the next one is the
    // first empty one.
    for (int t = 0; t < 3; ++t) EXPECT_GT(host.Tick(kSize).length, 0u);
    // Longer than the 33 or 34 bus frames of one camera frame, so the silence cannot be a pause
    // within a picture.
    for (int t = 0; t < 40; ++t) {
      const usb::PacketReply r = host.Tick(kSize);
      EXPECT_EQ(r.result, usb::WireResult::kOk);
      EXPECT_EQ(r.length, 0u);
    }
    EXPECT_TRUE(cam.VideoStalled());
    // Starts as ones so that a reply that writes nothing cannot pass for "not halted".
    uint8_t status[2] = {1, 1};
    ASSERT_EQ(host.Control(0x82, usb::kReqGetStatus, 0, kVideoEndpoint, status).result,
              usb::WireResult::kOk);
    EXPECT_EQ(status[0], 0) << "the endpoint is not halted";
    ASSERT_EQ(
        host.Control(0x02, usb::kReqClearFeature, usb::kFeatureEndpointHalt, kVideoEndpoint, {})
            .result,
        usb::WireResult::kOk);
    EXPECT_EQ(host.Tick(kSize).length, 0u) << "clearing a halt does not restart the engine";
    c.restart(host, cam);
    EXPECT_FALSE(cam.VideoStalled());
    EXPECT_EQ(Gaps(Sequence(300)), 0) << "the stream resumes with whole frames";
    // Needed beside the gap check, which an empty sequence would pass too.
    EXPECT_GT(Sequence(100).size(), 10u) << "data packets come again";
  }
  // The endpoint's own halt feature, set by the host, still stalls until it is cleared.
  ASSERT_EQ(
      host.Control(0x02, usb::kReqSetFeature, usb::kFeatureEndpointHalt, kVideoEndpoint, {}).result,
      usb::WireResult::kOk);
  EXPECT_EQ(host.Tick(kSize).result, usb::WireResult::kStall);
  ASSERT_EQ(host.Control(0x02, usb::kReqClearFeature, usb::kFeatureEndpointHalt, kVideoEndpoint, {})
                .result,
            usb::WireResult::kOk);
  EXPECT_EQ(host.Tick(kSize).result, usb::WireResult::kOk);
}

TEST_F(FaultTest, ControlFaultsStallDelayOrNeverAnswer) {
  // The stall goes by request number, so the order of the calls below matters. Start is left out
  // because its own requests would be counted as well.
  Apply("ctl-stall=#2,ctl-delay=40:2:7,ctl-never=5:3");
  EXPECT_TRUE(host.WriteRegister(1, 0x51, 1));
  EXPECT_FALSE(host.WriteRegister(1, 0x52, 1)) << "the second request stalls";
  const usb::ControlReply delayed = host.Control(0x40, 2, 0x1234, 7, {});
  EXPECT_EQ(delayed.result, usb::WireResult::kOk);
  EXPECT_EQ(delayed.delayMs, 40u);
  EXPECT_EQ(cam.BridgeRegister(2, 7), 0x1234) << "a late answer still carries out the request";
  uint8_t b[2];
  const usb::ControlReply never = host.Control(0xC0, 5, 0, 3, b);
  EXPECT_TRUE(never.never);
  EXPECT_EQ(host.ReadRegister(5, 4), 0x22) << "other requests are answered";
  // Works once: the next read fails and the one after it succeeds.
  cam.StallNextControl();
  EXPECT_FALSE(host.ReadRegister(5, 4));
  EXPECT_TRUE(host.ReadRegister(5, 4));
  const auto log = cam.ControlLog();
  // Two register writes, the late request, the unanswered one and three reads. Requests that stall
  // or get no answer are logged too, and log[n] is request n + 1.
  ASSERT_EQ(log.size(), 7u);
  EXPECT_EQ(log[1].result, usb::WireResult::kStall);
  EXPECT_TRUE(log[2].delayed);
  EXPECT_TRUE(log[3].never);
}

TEST_F(FaultTest, UnplugDisableAndReset) {
  Start();
  Sequence(50);
  cam.DisablePort();
  EXPECT_TRUE(cam.Port().connected);
  EXPECT_FALSE(cam.Port().enabled);
  EXPECT_EQ(host.Tick(kSize).result, usb::WireResult::kNoResponse);
  // A disabled port silences control requests as well as video, though the device still counts as
  // connected.
  EXPECT_FALSE(host.ReadRegister(3, 0x21));
  cam.ResetPort();
  EXPECT_TRUE(cam.Port().enabled);
  EXPECT_EQ(Gaps(Sequence(200)), 0);
  EXPECT_TRUE(cam.Streaming()) << "configuration and registers survive a port reset";

  // Both times are taken before any tick, so they share one base: unplugged 2 ms from now, plugged
  // in again 50 ms from now.
  Apply(("unplug@" + std::to_string(host.Now() + 2) + ",replug@" + std::to_string(host.Now() + 50))
            .c_str());
  Sequence(10);
  EXPECT_FALSE(cam.Port().connected);
  EXPECT_EQ(host.Tick(kSize).result, usb::WireResult::kNoResponse);
  cam.ResetPort();
  EXPECT_FALSE(cam.Port().enabled) << "a reset cannot bring back an unplugged device";
  // With the 11 ticks since the faults were set this makes 61, well past the replug at 50.
  Sequence(50);
  EXPECT_TRUE(cam.Port().connected);
  EXPECT_EQ(cam.Configuration(), 0) << "plugged in anew";
  EXPECT_EQ(cam.BridgeRegister(2, 1) & 2, 0) << "powered up anew, capture off";
}

TEST_F(FaultTest, RefusedAlternateSettingStalls) {
  Apply("refuse-alt=7,refuse-alt=6");
  // Without a configuration SetInterface fails anyway, and the refusals below would prove nothing.
  ASSERT_TRUE(host.SetConfiguration(1));
  EXPECT_FALSE(host.SetInterface(7));
  EXPECT_FALSE(host.SetInterface(6));
  EXPECT_TRUE(host.SetInterface(5));
  EXPECT_EQ(cam.AlternateSetting(), 5);
}

TEST_F(FaultTest, SensorNeverReadyAndNoCalibrationUntilCleared) {
  Apply("busy=never,nocal");
  EXPECT_FALSE(host.ReadSensor(0x30, 20));
  EXPECT_EQ(host.ReadRegister(3, 0x1F), 0x00FF);
  cam.ClearFaults();
  // Clearing the faults is enough; the camera needs no reset or replug before it answers normally.
  EXPECT_EQ(host.ReadSensor(0x30), 0x2B);
  EXPECT_EQ(host.ReadRegister(3, 0x1F), 0x0100);
}

// Test controls from other threads while the bus runs (clean under the thread sanitizer).
TEST_F(FaultTest, ControlsFromOtherThreadsWhileStreaming) {
  Start();
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> rounds{0};
  std::thread poker([&] {
    for (int i = 0; !stop.load(); ++i) {
      cam.PressButton();
      // Switches the first probability between 0.01 and 0, so the fault settings change while
      // packets are being made.
      cam.SetPacketFaults({i % 2 ? 0.01 : 0.0, 0, 0, 0, 0, 0});
      (void)cam.Counters();
      (void)cam.ControlLog().size();
      rounds.fetch_add(1);
      std::this_thread::yield();
    }
  });
  uint32_t snapshots = 0;
  for (int t = 0; t < 600; ++t) {
    // Happens 20 times in 600 ticks and waits until at least one more round has finished, so the
    // two threads interleave even on a single core. The wait ends only while the other thread
    // runs, so stop must not be set before this loop is done.
    if (t % 30 == 0) {
      // Let the other thread run between bus frames now and then.
      const uint64_t seen = rounds.load();
      while (rounds.load() == seen) std::this_thread::yield();
    }
    host.Tick(kSize);
    // Counts first packets of a frame, sequence byte 0, whose third byte has its top bit set. The
    // size test comes first because a packet may be empty.
    if (host.LastPacket().size() > 2 && host.LastPacket()[0] == 0 && (host.LastPacket()[2] & 0x80))
      ++snapshots;
    if (t % 50 == 0) (void)host.ReadRegister(2, 1);
  }
  stop = true;
  // No ASSERT may return between the thread's start and this join: destroying a std::thread that
  // is still joinable ends the process.
  poker.join();
  // 600 bus frames hold about 18 camera frames, so more than 5 does not ask for a snapshot in
  // each.
  EXPECT_GT(snapshots, 5u);
}

}  // namespace
}  // namespace qx::sim
