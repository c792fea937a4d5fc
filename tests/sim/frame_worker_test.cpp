// The frames the camera's worker makes ahead of time: what goes on the wire is the frame of the
// scene at its start time with the registers and light as they stood then, whatever was handed
// to the worker before; a still scene in an unchanged state is not encoded again; a camera that
// skips late frames counts them and still sends only exact frames.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "encoder/encoder.h"
#include "sim/camera.h"
#include "sim/descriptors.h"
#include "sim/host.h"
#include "sim/picture.h"
#include "sim/scene.h"

namespace qx::sim {
namespace {

constexpr uint8_t kAlt = 7;

// The frame the camera must send when it starts one at `startMs` in the state `regs`: the scene
// rendered at that time, the picture model of those registers, a fresh encoder.
std::vector<uint8_t> ReferenceFrame(SceneSource& scene, const RegisterFile& regs, SceneLight light,
                                    uint32_t width, uint32_t startMs, uint32_t quant) {
  const uint32_t height = width * 3 / 4;
  const size_t bytes = size_t(width) * height * 3 / 2;
  std::vector<uint8_t> sceneBuf(bytes), picture(bytes);
  scene.Render(width, height, startMs, sceneBuf);
  PictureModel model;
  model.Update(regs, light);
  model.Render(sceneBuf, width, height, picture);
  qx::FrameEncoder enc;
  EXPECT_TRUE(enc.Configure(width, height, kVideoPacketSizes[kAlt]));
  std::vector<uint8_t> out(enc.MaxFrameBytes());
  out.resize(enc.Encode(picture, quant, false, out));
  return out;
}

struct Rig {
  explicit Rig(std::unique_ptr<SceneSource> scene, CameraConfig config = {})
      : cam(config), host(cam) {
    cam.SetScene(std::move(scene));
    cam.KeepFrames(1);
    SimHost::Stream s;
    s.width = 320;
    s.alt = kAlt;
    EXPECT_TRUE(host.StartStream(s));
  }
  // Runs until the next frame has begun on the wire; its bytes and start time.
  bool NextStart(std::vector<uint8_t>* frame, uint32_t* startMs, uint32_t maxMs = 20000) {
    for (uint32_t t = 0; t < maxMs; ++t) {
      const usb::PacketReply r = host.Tick(kVideoPacketSizes[kAlt]);
      if (r.result == usb::WireResult::kOk && r.length > 0 && host.LastPacket()[0] == 0) {
        *startMs = host.Now() - 1;
        *frame = cam.KeptFrames().back();
        return true;
      }
    }
    return false;
  }
  SimCamera cam;
  SimHost host;
};

TEST(FrameWorker, EveryFrameIsTheSceneAtItsTimeInTheStateOfThatTime) {
  // A moving scene, with the red gain, the exposure or the light changed between frames (after
  // the worker was handed the next frame in the old state), some changes just before the
  // frame's time, and frames in between where only the scene moves.
  Rig rig(MakeTestScene());
  auto scene = MakeTestScene();
  SceneLight light;
  std::vector<uint8_t> frame;
  uint32_t start = 0;
  ASSERT_TRUE(rig.NextStart(&frame, &start));
  for (int i = 0; i < 16; ++i) {
    switch (i % 4) {
      case 0:
        ASSERT_TRUE(rig.host.WriteRegister(kGroupImage, 0x51, uint16_t(0x40 + 8 * i)));
        break;
      case 1:
        ASSERT_TRUE(rig.host.WriteSensor(0x26, uint8_t(0x10 + i)));
        break;
      case 2:
        light.blue = 200 + uint32_t(10 * i);
        rig.cam.SetLight(light);
        break;
    }
    // Half of the changes come just before the frame's time, after every speculative frame.
    if (i % 2) {
      while (rig.cam.Counters().busFrame + 1 < start + 10) rig.host.Idle(1);
    }
    ASSERT_TRUE(rig.NextStart(&frame, &start));
    const CameraCounters k = rig.cam.Counters();
    EXPECT_EQ(frame,
              ReferenceFrame(*scene, rig.cam.Registers(), light, 320, start, k.lastQuantWord))
        << "frame " << i << " at " << start << " ms";
  }
  EXPECT_EQ(rig.cam.Counters().framesSkipped, 0u) << "a camera that waits skips nothing";
}

TEST(FrameWorker, AStillSceneInAnUnchangedStateIsEncodedOnce) {
  Rig rig(MakeGreyScene());
  std::vector<uint8_t> first, frame;
  uint32_t start = 0;
  ASSERT_TRUE(rig.NextStart(&first, &start));
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(rig.NextStart(&frame, &start));
    EXPECT_EQ(frame, first);
  }
  const CameraCounters still = rig.cam.Counters();
  EXPECT_EQ(still.framesStarted, 6u);
  EXPECT_EQ(still.framesEncoded, 1u);

  // A new gain is a new frame (and the reused one is not sent again).
  ASSERT_TRUE(rig.host.WriteRegister(kGroupImage, 0x53, 0x70));
  ASSERT_TRUE(rig.NextStart(&frame, &start));
  auto grey = MakeGreyScene();
  EXPECT_NE(frame, first);
  EXPECT_EQ(frame, ReferenceFrame(*grey, rig.cam.Registers(), {}, 320, start,
                                  rig.cam.Counters().lastQuantWord));
  EXPECT_EQ(rig.cam.Counters().framesEncoded, 2u);

  // Writing the value a register already holds changes nothing.
  ASSERT_TRUE(rig.host.WriteRegister(kGroupImage, 0x53, 0x70));
  ASSERT_TRUE(rig.NextStart(&frame, &start));
  EXPECT_EQ(rig.cam.Counters().framesEncoded, 2u);
}

TEST(FrameWorker, ASkippingCameraCountsLateFramesAndSendsOnlyExactOnes) {
  // The first frame after capture starts was never handed over ahead of time, so it is late;
  // frames that do go out are exact. The host yields so that the worker gets to run.
  CameraConfig config;
  config.skipLateFrames = true;
  Rig rig(MakeTestScene(), config);
  auto scene = MakeTestScene();
  uint32_t sent = 0;
  for (uint32_t t = 0; t < 200000 && sent < 3; ++t) {
    const usb::PacketReply r = rig.host.Tick(kVideoPacketSizes[kAlt]);
    if (r.result == usb::WireResult::kOk && r.length > 0 && rig.host.LastPacket()[0] == 0) {
      const uint32_t start = rig.host.Now() - 1;
      EXPECT_EQ(rig.cam.KeptFrames().back(),
                ReferenceFrame(*scene, rig.cam.Registers(), {}, 320, start,
                               rig.cam.Counters().lastQuantWord));
      ++sent;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  EXPECT_EQ(sent, 3u);
  EXPECT_GE(rig.cam.Counters().framesSkipped, 1u);
}

}  // namespace
}  // namespace qx::sim
