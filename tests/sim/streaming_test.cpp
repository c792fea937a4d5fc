/*
 * Runs a simulated camera against a simulated host, one millisecond tick per call, and checks what
 * arrives on the video pipe. A test starts a stream, then ticks with the packet size of the chosen
 * alternate setting, since the two have to agree. NextFrame gathers the packets between two start
 * packets together with the picture the camera encoded, so that a decoded frame can be compared
 * with its source. The other tests read the camera's counters instead, to judge frame rate, power
 * and capture gating, and recovery after the host is replaced.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "encoder/encoder.h"
#include "encoder/test_picture.h"
#include "sim/camera.h"
#include "sim/descriptors.h"
#include "sim/host.h"
#include "tests/sim/decode_support.h"

namespace qx::sim {
namespace {

// One frame as it came off the wire, with the picture the camera encoded for it.
struct SentFrame {
  std::vector<uint8_t> packets;
  std::vector<uint8_t> picture;
  uint32_t width = 0, height = 0;
};

// Ticks until a frame has been sent whole (it ends at the next start packet).
SentFrame NextFrame(SimCamera& cam, SimHost& host, uint32_t packetSize, uint32_t maxMs = 20000) {
  SentFrame f;
  bool started = false;
  for (uint32_t t = 0; t < maxMs; ++t) {
    const usb::PacketReply r = host.Tick(packetSize);
    // A failed or zero-length reply has no first byte to look at, so it must be skipped before
    // p[0] is read.
    if (r.result != usb::WireResult::kOk || r.length == 0) continue;
    const std::span<const uint8_t> p = host.LastPacket();
    if (p[0] == 255) continue;
    if (p[0] == 0) {
      // The start packet that ends this frame belongs to the next one and is dropped here. The
      // next call therefore passes over the rest of that frame, so calls in a row return every
      // second frame.
      if (started) return f;
      started = true;
      // The picture is fetched at the start packet, while it is still the one being sent; fetched
      // later it could belong to a following frame.
      EXPECT_TRUE(cam.LastPicture(&f.picture, &f.width, &f.height));
    }
    // Whole packets are stored, headers included, so packet i starts at i * packetSize.
    if (started) f.packets.insert(f.packets.end(), p.begin(), p.begin() + packetSize);
  }
  ADD_FAILURE() << "no complete frame within " << maxMs << " ms";
  return {};
}

TEST(Streaming, SequenceBytesRunZeroThenOneTo254Cyclically) {
  SimCamera cam;
  SimHost host(cam);
  SimHost::Stream s;
  s.width = 640;
  s.reg1 = 0;  // uncompressed: 460800 bytes in 128-byte packets, 3629 of them
  s.reg6 = s.reg7 = 0;
  s.alt = 1;
  ASSERT_TRUE(host.StartStream(s));
  const uint32_t size = kVideoPacketSizes[1];
  const SentFrame f = NextFrame(cam, host, size);
  const size_t packets = f.packets.size() / size;
  ASSERT_EQ(packets, qx::UncompressedPacketCount(640 * 480 * 3 / 2, size));
  // More than 508 packets means that packets 1 to 508 exist, which is two full runs of the
  // sequence.
  ASSERT_GT(packets, 2 * 254u);
  // Packet 1 carries 1, packet 254 carries 254 and packet 255 carries 1 again. The run leaves out
  // 0, which marks a start, and 255, which marks an empty packet.
  for (size_t i = 0; i < packets; ++i)
    ASSERT_EQ(f.packets[i * size], i == 0 ? 0 : (i - 1) % 254 + 1) << "packet " << i;
  // The uncompressed samples come through exactly.
  EXPECT_EQ(qxsimtest::DecodeFrame(f.packets, size, 640, 480), f.picture);
}

TEST(Streaming, CompressedFramesDecodeAndLookLikeThePicture) {
  struct Case {
    uint32_t width;
    uint16_t reg6, reg7;
    double minPsnr;
  };
  // The stream setting of the planar and RGB outputs, and the coarsest stored setting.
  const Case cases[] = {{160, 0x015, 0x0A, 30},
                        {320, 0x015, 0x0A, 30},
                        {640, 0x015, 0x0A, 30},
                        {320, 0x125, 0x92, 25}};
  for (const Case& c : cases) {
    SimCamera cam;
    SimHost host(cam);
    SimHost::Stream s;
    s.width = c.width;
    s.reg6 = c.reg6;
    s.reg7 = c.reg7;
    ASSERT_TRUE(host.StartStream(s));
    const uint32_t size = kVideoPacketSizes[7];
    NextFrame(cam, host, size);  // the first frame may have begun mid-way through a tick
    const SentFrame f = NextFrame(cam, host, size);
    ASSERT_EQ(f.width, c.width);
    ASSERT_EQ(f.height, c.width * 3 / 4);
    const uint32_t word = qx::ReadQuantWord(f.packets.data());
    // reg6 fills the word from bit 0, reg7 from bit 10 and the knee code from bit 22. For 0x015
    // and 0x0A the part below the knee code is 0x015 | 0x2800 = 0x2815.
    EXPECT_EQ(word, 1u | c.reg6 | uint32_t(c.reg7) << 10 | qx::kCameraKneeCode << 22);
    const std::vector<uint8_t> decoded = qxsimtest::DecodeFrame(f.packets, size, f.width, f.height);
    ASSERT_FALSE(decoded.empty()) << c.width;
    const qx::PicturePsnr psnr = qx::PicturePsnrI420(decoded, f.picture, f.width, f.height);
    std::printf("[ sim ] %ux%u quant %06X: %zu packets, PSNR %.1f dB (luma %.1f dB)\n", f.width,
                f.height, word, f.packets.size() / size, psnr.all, psnr.luma);
    EXPECT_GT(psnr.all, c.minPsnr) << c.width;
  }
}

TEST(Streaming, FrameRateIsAtMost30AndWithinTheBandwidth) {
  struct Case {
    uint32_t width;
    uint16_t reg1;
    uint8_t alt;
    bool fit;
    uint32_t minFrames, maxFrames;  // in 1 s
  };
  // One packet goes out per tick, so the bandwidth limit is 1000 divided by the packets per frame:
  // 1000 / 451 gives 2.2 frames, 1000 / 227 gives 4.4 and 1000 / 48 gives about 20.
  const Case cases[] = {
      {160, 0xC000, 7, false, 29, 31},  // small frames: the 30 per second limit
      {320, 0xC000, 2, false, 15, 25},  // about 48 packets of 384 bytes each
      {320, 0xC000, 2, true, 29, 31},   // held to 33 packets each
      {640, 0x0000, 7, false, 2, 3},    // 451 packets each: the bandwidth limit
      {160, 0x0000, 1, false, 4, 5},    // 227 packets of 128 bytes
  };
  for (const Case& c : cases) {
    CameraConfig config;
    config.fitFrameRate = c.fit;
    SimCamera cam(config);
    SimHost host(cam);
    SimHost::Stream s;
    s.width = c.width;
    s.reg1 = c.reg1;
    s.alt = c.alt;
    ASSERT_TRUE(host.StartStream(s));
    uint32_t longest = 0;
    for (int t = 0; t < 1000; ++t) {
      host.Tick(kVideoPacketSizes[c.alt]);
      // The counter holds just the latest frame's length, so it is sampled on each tick to find
      // the longest.
      longest = std::max(longest, cam.Counters().lastFramePackets);
    }
    const CameraCounters k = cam.Counters();
    EXPECT_GE(k.framesStarted, c.minFrames) << c.width << " alt " << int(c.alt) << " " << c.fit;
    EXPECT_LE(k.framesStarted, c.maxFrames) << c.width << " alt " << int(c.alt) << " " << c.fit;
    // At 30 frames per second a frame has 1000 / 30 = 33 whole ticks, hence 33 packets.
    if (c.fit) {
      EXPECT_LE(longest, 33u);
    }
    EXPECT_EQ(k.encodeFailures, 0u);
  }
}

TEST(Streaming, SnapshotBitMarksOneFrameAfterThePress) {
  SimCamera cam;
  SimHost host(cam);
  SimHost::Stream s;
  s.width = 160;
  ASSERT_TRUE(host.StartStream(s));
  const uint32_t size = kVideoPacketSizes[7];
  EXPECT_EQ(NextFrame(cam, host, size).packets[2] & 0x80, 0);
  // The call above returned on the start packet of the next frame, so the press falls within a
  // frame that the loop below does not return.
  cam.PressButton();
  int marked = 0;
  for (int i = 0; i < 4; ++i) marked += (NextFrame(cam, host, size).packets[2] & 0x80) != 0;
  EXPECT_EQ(marked, 1);
}

TEST(Streaming, SendsNothingButEmptyPacketsUnlessCapturingAndPowered) {
  SimCamera cam;
  SimHost host(cam);
  const uint32_t size = kVideoPacketSizes[7];
  ASSERT_TRUE(host.SetConfiguration(1));
  EXPECT_EQ(host.Tick(0).length, 0u) << "alternate setting 0 has no packets";
  ASSERT_TRUE(host.SetInterface(7));
  ASSERT_TRUE(host.WriteRegister(2, 5, 7));
  for (int t = 0; t < 100; ++t) {
    const usb::PacketReply r = host.Tick(size);
    // An empty packet is the single byte 255, not a zero-length reply.
    ASSERT_EQ(r.length, 1u);
    ASSERT_EQ(host.LastPacket()[0], 255) << "capture is off";
  }
  ASSERT_TRUE(host.WriteRegister(2, 1, 0xC002));
  ASSERT_TRUE(host.WriteRegister(2, 5, 0));  // GPIO_ON XOR 7: powered down
  for (int t = 0; t < 100; ++t) host.Tick(size);
  // No tick ran between switching capture on and powering down, so not even one frame can have
  // started.
  EXPECT_EQ(cam.Counters().framesStarted, 0u);
  // Capture was left on, so restoring power alone has to bring the frames back.
  ASSERT_TRUE(host.WriteRegister(2, 5, 7));
  for (int t = 0; t < 100; ++t) host.Tick(size);
  EXPECT_GT(cam.Counters().framesStarted, 0u);
  EXPECT_TRUE(cam.Streaming());
}

TEST(Streaming, ABusThatStartsCountingAgainGetsFramesAgain) {
  SimCamera cam;
  {
    SimHost host(cam);
    SimHost::Stream s;
    s.width = 160;
    ASSERT_TRUE(host.StartStream(s));
    for (int t = 0; t < 500; ++t) host.Tick(kVideoPacketSizes[7]);
  }
  const uint64_t before = cam.Counters().framesStarted;
  // The camera keeps its registers and the new host does not start the stream again; what changes
  // is the frame number, which falls from about 500 back to 0.
  SimHost again(cam);  // frame numbers from 0 again
  for (int t = 0; t < 200; ++t) again.Tick(kVideoPacketSizes[7]);
  // At 30 frames per second 200 ticks hold about 6 frames, so 5 leaves room for one lost in the
  // changeover.
  EXPECT_GE(cam.Counters().framesStarted, before + 5);
}

}  // namespace
}  // namespace qx::sim
