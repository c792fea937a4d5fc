// The simulated camera: a device model for the virtual USB bus that behaves like the real
// camera. It answers the standard requests (descriptors, configuration, alternate settings,
// endpoint halt), the bridge's vendor register requests with read-back, the sensor's serial
// interface with its busy bit, and the statistics blocks computed from what the sensor sees; and
// while capture is on it sends one packet per 1-ms bus frame on endpoint 0x81: frames of the
// programmed size and compression, each the picture of the moment it starts (made ahead on a
// worker, see below), 255-packets in between.
//
// Time for the camera is the bus frame number (1 ms each): frame pacing (at most 30 frames a
// second, fewer when a frame needs more packets than that leaves room for), busy-bit counts and
// control delays are counted in bus frames, so the camera runs in real time under the real bus
// clock and faster under its speed-up.
//
// Streaming condition: configured, an alternate setting with packets (1..7), capture enabled
// (group 2 register 1 bit 1) and powered (group 2 register 5: bit 0 set, which GPIO_ON sets and
// GPIO_ON XOR 7 clears). The decode size comes from group 2 register 7 (0x2000: 160 x 120,
// 0x1000: 320 x 240, else 640 x 480); a frame is uncompressed when bits 14..15 of register 1 are
// clear, else compressed with the QuantWord of registers 6 (bits 0..9) and 7 (bits 10..21) and
// the configured knee code.
//
// A port reset re-enables the port and clears halts and the frame in progress; the device keeps
// its configuration and alternate setting (the host stack restores them after a reset) and its
// registers. Unplugging and plugging in again powers the chip up anew.
//
// Frames are made on a worker thread of the camera, never on the bus thread: when a frame starts,
// the next one is handed to the worker with the state it depends on (its start time, size,
// packet size, quantisation word, snapshot bit, the scene and the picture model's transfer as
// the registers and the light stand), so that it is ready when its time comes. The state is
// checked again at that time; a frame made for another state is never sent. A frame whose state
// and scene picture equal those of the last one made is not encoded again (same input, same
// bytes). What happens when the frame is not ready (see CameraConfig::skipLateFrames): the bus
// thread waits for it (the default; bus frames then come no faster than the frames are made,
// and the wire is the same however slow the machine), or the camera skips that frame as a real
// camera would and counts it (CameraCounters::framesSkipped).
//
// Threading: the bus calls the DeviceModel methods one at a time; every other method may be
// called from any thread at any time (one mutex guards the model; the worker takes only the
// scene's mutex and the hand-over mutex, never the model's).
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "encoder/encoder.h"
#include "platform/usb/device_model.h"
#include "sim/faults.h"
#include "sim/picture.h"
#include "sim/registers.h"
#include "sim/scene.h"

namespace qx::sim {

struct CameraConfig {
  Calibration calibration;
  uint32_t busyReads = 2;  // status reads that show the serial interface busy
  uint32_t maxFps = 30;    // frame-rate limit
  uint32_t kneeCode = qx::kCameraKneeCode;
  // true: compressed frames are held to the packets one frame period leaves (33 at 30 a second)
  // as far as the encoder can get there by dropping fine detail (at 640 x 480 the picture suffers
  // badly); false: frames take the packets they need and the rate drops to what the bandwidth
  // allows (about 17 a second at 640 x 480 in 1023-byte packets).
  bool fitFrameRate = false;
  size_t controlLogLimit = size_t(1) << 20;  // records kept (later requests are counted only)
  // false: a frame the worker has not finished when its time comes is waited for (the bus
  // thread stands still meanwhile); true: it is skipped as a real camera skips a frame, and the
  // next one is aimed at a time the worker can make. Only for a bus that runs on a real clock:
  // under a clock that moves only when its threads wait, or frame by frame, waiting keeps the
  // wire independent of the machine's speed.
  bool skipLateFrames = false;
};

// One control request as the camera received it.
struct ControlRecord {
  uint64_t order = 0;       // 1, 2, ... over the camera's life
  uint32_t atMs = 0;        // bus time
  uint8_t requestType = 0;  // bmRequestType
  uint8_t request = 0;      // bRequest (the register group of a vendor request)
  uint16_t value = 0;
  uint16_t index = 0;
  uint16_t length = 0;  // wLength
  usb::WireResult result = usb::WireResult::kOk;
  uint32_t actual = 0;   // bytes moved
  uint16_t data = 0;     // first two bytes returned by an IN request (little-endian)
  bool delayed = false;  // answered late by a fault
  bool never = false;    // never answered by a fault

  bool In() const { return (requestType & 0x80) != 0; }
  bool Vendor() const { return ((requestType >> 5) & 3) == 2; }
};

// One line for a record, e.g. "#12 @40ms OUT 2:0007 = 1234" for a vendor write of group 2
// register 7, "#13 @40ms IN 5:0003 -> 0001 (2 bytes)" for a read, and the setup bytes for
// standard requests; faults and failures are named at the end.
std::string DescribeRecord(const ControlRecord& record);

// A sensor register write as it took effect (when its busy period ended).
struct SensorWriteRecord {
  uint64_t order = 0;  // the control request that completed it
  uint32_t atMs = 0;
  uint8_t address = 0, value = 0;
};

struct CameraCounters {
  uint32_t busFrame = 0;        // the latest bus frame number the camera has seen
  uint64_t framesStarted = 0;   // frames encoded and begun on the wire
  uint64_t framesSkipped = 0;   // frames not ready in time (skipLateFrames)
  uint64_t framesEncoded = 0;   // frames the worker encoded (the rest reused the last one made)
  uint64_t dataPackets = 0;     // packets of frames sent
  uint64_t idlePackets = 0;     // 255-packets sent
  uint64_t faultedPackets = 0;  // packets changed by a fault
  uint64_t controlRequests = 0;
  uint64_t encodeFailures = 0;
  uint64_t serialCollisions = 0;  // sensor accesses that overlapped (the host must not do that)
  uint32_t lastFramePackets = 0;
  uint32_t lastFrameWidth = 0, lastFrameHeight = 0;
  uint32_t lastQuantWord = 0;
  uint64_t portRequestsHeld = 0;  // port requests the port-hold fault held
};

class SimCamera final : public usb::DeviceModel {
 public:
  explicit SimCamera(const CameraConfig& config = {});
  ~SimCamera() override;

  // --- What it looks at ---
  void SetScene(std::unique_ptr<SceneSource> scene, SceneLight light = {});
  void SetLight(SceneLight light);

  // --- Faults and controls (any thread) ---
  void ApplyFaults(const FaultPlan& plan);  // replaces the plan in force
  void ClearFaults();
  void SetPacketFaults(const PacketFaults& faults);
  void AddControlRule(const ControlRule& rule);
  void RefuseAlternateSetting(uint8_t alt, bool refuse = true);
  void PressButton();
  void Unplug();
  void Replug();
  void DisablePort();
  // The video engine stops filling packets (they go out empty, status OK) until capture is
  // switched off and on, a SET_INTERFACE or a port reset: the stall=ep81 fault.
  void StallVideoEndpoint();
  void StallNextControl();
  void HoldPortRequest(const PortHold& hold);  // as the port-hold fault
  void SetBusyReads(uint32_t reads);
  void SetCalibration(const Calibration& calibration);

  // --- Inspection (any thread) ---
  std::vector<ControlRecord> ControlLog() const;
  std::vector<ControlRecord> VendorLog() const;
  std::vector<SensorWriteRecord> SensorLog() const;  // cleared with the control log
  void ClearControlLog();
  uint16_t BridgeRegister(uint8_t group, uint16_t index) const;
  uint8_t SensorRegister(uint8_t address) const;
  RegisterFile Registers() const;
  CameraCounters Counters() const;
  uint8_t Configuration() const;
  uint8_t AlternateSetting() const;
  bool VideoHalted() const;   // the endpoint's halt feature (SET_FEATURE by the host)
  bool VideoStalled() const;  // the video engine stopped by the stall=ep81 fault
  bool Streaming() const;
  // The picture of the most recent frame before encoding (planar 4:2:0), and its size.
  bool LastPicture(std::vector<uint8_t>* picture, uint32_t* width, uint32_t* height) const;
  // Keeps the last `count` frames as they went on the wire (whole packets, faults applied), for
  // tests that hold what the host made of them against the frames themselves; 0 stops it.
  void KeepFrames(size_t count);
  std::vector<std::vector<uint8_t>> KeptFrames() const;
  // The statistics blocks as a read would return them now.
  std::array<uint8_t, 8> ExposureStats();
  std::array<uint8_t, 8> ColourStats();

  // --- DeviceModel ---
  usb::ControlReply Control(const usb::SetupPacket& setup, std::span<uint8_t> data) override;
  usb::PacketReply IsoIn(uint8_t endpointAddress, uint32_t frameNumber,
                         std::span<uint8_t> buffer) override;
  usb::PacketReply BulkOrInterrupt(uint8_t endpointAddress, std::span<uint8_t> buffer) override;
  usb::PortState Port() override;
  void ResetPort() override;
  usb::PortReply PortRequest() override;
  void StartOfFrame(uint32_t frameNumber) override;

 private:
  void AdvanceLocked(uint32_t frameNumber);
  void FireEventsLocked(uint32_t frameNumber);
  bool StreamConditionLocked() const;
  // The state a frame starting at `due` depends on, as it stands now.
  struct FrameState {
    uint32_t due = 0;
    uint32_t width = 0, height = 0, packetSize = 0, quant = 0;
    bool snapshot = false;
    uint64_t sceneGeneration = 0;
    PictureModel model;
    bool operator==(const FrameState&) const = default;
    bool SameExceptTime(const FrameState& o) const;
  };
  FrameState StateLocked(uint32_t due);
  // Hands the frame due at nextDue_ to the worker (the latest request replaces a waiting one).
  void SpeculateLocked(uint32_t frameNumber);
  // Takes the frame made for `state` into frame_; false when it is not ready (and, unless late
  // frames are skipped, after waiting for it).
  bool TakeFrameLocked(const FrameState& state, size_t* bytes);
  void SkipFrameLocked(uint32_t frameNumber);
  uint32_t NextPeriodLocked();
  void WorkerMain();
  // Makes the frame of `job` in the worker's buffers; false when the job is stale.
  bool ProduceFrame(const FrameState& job, size_t* bytes, bool* reused);
  void StartFrameLocked(uint32_t frameNumber);
  void StopStreamLocked();
  void PowerCycleLocked();
  bool Chance(double p);
  usb::ControlReply StandardLocked(const usb::SetupPacket& setup, std::span<uint8_t> data,
                                   ControlRecord* record);
  usb::ControlReply VendorLocked(const usb::SetupPacket& setup, std::span<uint8_t> data,
                                 ControlRecord* record);
  void RenderStatsLocked();

  mutable std::mutex mu_;
  CameraConfig config_;
  RegisterFile regs_;
  PictureModel model_;
  std::unique_ptr<SceneSource> scene_;
  SceneLight light_;

  // USB state.
  bool connected_ = true, enabled_ = true;
  uint8_t address_ = 0, configuration_ = 0, alt_ = 0;
  bool videoHalted_ = false, stallNextControl_ = false;
  bool videoStopped_ = false;  // the video engine fills no packets
  bool buttonPending_ = false, buttonInterrupt_ = false;

  // Time and streaming.
  uint32_t nowMs_ = 0;
  bool timeStarted_ = false;
  bool streaming_ = false;
  bool frameActive_ = false;
  uint32_t frameStart_ = 0, framePackets_ = 0, skipped_ = 0;
  int64_t swapSlot_ = -1;  // slot that serves the packet postponed by a reorder
  uint32_t nextDue_ = 0, fpsAccumulator_ = 0;
  std::vector<uint8_t> frame_;  // the packets of the frame on the wire
  size_t keepFrames_ = 0;
  std::deque<std::vector<uint8_t>> keptFrames_;
  std::vector<uint8_t> picture_;  // the picture of the frame last started
  uint32_t pictureWidth_ = 0, pictureHeight_ = 0;
  uint64_t pictureSerial_ = 0;  // resultPictureSerial_ of picture_
  bool stateDirty_ = false;  // a request, the light or the scene changed since the last hand-over
  FrameState submitted_;     // the last state handed to the worker
  bool haveSubmitted_ = false;
  uint32_t submittedAt_ = 0;  // bus frame of that hand-over
  uint32_t leadMs_ = 0;       // how far ahead frames are aimed (skipLateFrames)

  // The scene: rendered by the worker and for the statistics (sceneMu_ after mu_).
  mutable std::mutex sceneMu_;
  uint64_t sceneGeneration_ = 0;  // counts SetScene (read under either mutex, written under both)

  // Hand-over between the bus side and the worker (workMu_ after mu_ and sceneMu_).
  std::mutex workMu_;
  std::condition_variable workCv_;
  bool stopWorker_ = false, havePending_ = false;
  FrameState pending_;
  FrameState result_;  // the frame in result*_ was made for this state
  bool haveResult_ = false;
  size_t resultBytes_ = 0;  // 0: the frame could not be made
  uint64_t resultPictureSerial_ = 0;
  std::vector<uint8_t> resultFrame_, resultPicture_;
  uint64_t encoded_ = 0;
  // The worker's own (touched only by it).
  qx::FrameEncoder encoder_;
  std::vector<uint8_t> workFrame_, workPicture_, workScene_, spareScene_;
  uint64_t workSceneKey_ = ~uint64_t(0), workSceneGeneration_ = ~uint64_t(0);
  uint64_t sceneSerial_ = 0, resultSceneSerial_ = ~uint64_t(0);
  uint32_t workSceneWidth_ = 0, workSceneHeight_ = 0;
  std::thread worker_;
  std::vector<uint8_t> statsScene_, statsPicture_;
  uint64_t statsSceneKey_ = ~uint64_t(0);

  // Faults.
  FaultPlan plan_;
  size_t nextEvent_ = 0;
  uint32_t failPacketsLeft_ = 0;
  bool failTransferPending_ = false;
  std::mt19937_64 rng_{1};

  // Record.
  std::vector<ControlRecord> log_;
  std::vector<SensorWriteRecord> sensorLog_;
  CameraCounters counters_;
};

}  // namespace qx::sim
