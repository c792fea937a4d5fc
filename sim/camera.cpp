/*
 * Plays the device end of a USB bus, with bus frame numbers as its only clock. StartOfFrame and
 * IsoIn both move time through AdvanceLocked, which fires planned events, paces frames and hands
 * the next FrameState to a worker thread; when that frame is due, the worker's result is taken
 * only if its state still matches. Control requests change the registers and mark the state dirty,
 * so a frame made too early is ordered again. Locks are taken in the order mu_, sceneMu_, workMu_,
 * and methods ending in Locked expect mu_ to be held.
 */
#include "sim/camera.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "sim/descriptors.h"

namespace qx::sim {
namespace {

using usb::ControlReply;
using usb::PacketReply;
using usb::SetupPacket;
using usb::WireResult;

// A luma byte per pixel plus two quarter-size chroma planes: 640 * 480 * 3 / 2 = 460800 bytes.
// StateLocked picks no larger size, so buffers of this length fit every frame.
constexpr size_t kMaxPictureBytes = 640 * 480 * 3 / 2;
constexpr size_t kStatsPictureBytes = kStatsWidth * kStatsHeight * 3 / 2;

ControlReply Stall() {
  return {WireResult::kStall, 0, 0, false};
}

// Copies as much as the shorter span holds and returns that count, so a host asking for 8 bytes of
// an 18-byte descriptor gets the first 8. The zero check keeps memcpy from being called with the
// null pointer an empty span may carry.
uint32_t CopyOut(std::span<const uint8_t> from, std::span<uint8_t> to) {
  const size_t n = std::min(from.size(), to.size());
  if (n) std::memcpy(to.data(), from.data(), n);
  return uint32_t(n);
}

}  // namespace

std::string DescribeRecord(const ControlRecord& r) {
  char line[160];
  int n = std::snprintf(line, sizeof line, "#%llu @%ums ", (unsigned long long)r.order, r.atMs);
  if (r.Vendor() && !r.In()) {
    n +=
        std::snprintf(line + n, sizeof line - n, "OUT %u:%04X = %04X", r.request, r.index, r.value);
  } else if (r.Vendor()) {
    n += std::snprintf(line + n, sizeof line - n, "IN %u:%04X -> %04X (%u bytes)", r.request,
                       r.index, r.data, r.actual);
  } else {
    n += std::snprintf(line + n, sizeof line - n, "setup %02X %02X %04X %04X %04X", r.requestType,
                       r.request, r.value, r.index, r.length);
  }
  // The order matters: a request that is never answered also carries kNoResponse as its result, so
  // never has to be tested first to get its own text.
  const char* end = r.never                               ? " never answered"
                    : r.result == WireResult::kStall      ? " STALL"
                    : r.result == WireResult::kNoResponse ? " no response"
                    : r.delayed                           ? " late"
                                                          : "";
  std::snprintf(line + n, sizeof line - n, "%s", end);
  return line;
}

SimCamera::SimCamera(const CameraConfig& config)
    : config_(config),
      scene_(MakeTestScene()),
      picture_(kMaxPictureBytes),
      statsScene_(kStatsPictureBytes),
      statsPicture_(kStatsPictureBytes) {
  // These buffers are exchanged in pairs by std::swap (result with work, work scene with spare
  // scene), so both of a pair need the full size from the start.
  for (std::vector<uint8_t>* b : {&resultPicture_, &workPicture_, &workScene_, &spareScene_})
    b->resize(kMaxPictureBytes);
  // maxFps is a divisor in NextPeriodLocked and in the packet budget of ProduceFrame, so zero must
  // not get past here.
  if (config_.maxFps == 0) config_.maxFps = 1;
  regs_.SetCalibration(config_.calibration);
  regs_.SetBusyReads(config_.busyReads);
  // The reservation is capped, since the default limit of about a million records would otherwise
  // be allocated up front.
  log_.reserve(std::min<size_t>(config_.controlLogLimit, 4096));
  // Started last: the thread uses the configuration and the buffers at once, so they must be in
  // their final form before it runs.
  worker_ = std::thread([this] { WorkerMain(); });
}

SimCamera::~SimCamera() {
  {
    // The flag is set under workMu_ so that the worker cannot test its wait condition, miss the
    // change and then sleep through the notification. A job in progress is finished before join
    // returns; one still waiting is dropped.
    std::lock_guard lock(workMu_);
    stopWorker_ = true;
  }
  workCv_.notify_all();
  worker_.join();
}

// --- Scene ------------------------------------------------------------------------------------

void SimCamera::SetScene(std::unique_ptr<SceneSource> scene, SceneLight light) {
  std::lock_guard lock(mu_);
  {
    // Waits for a render in progress, because the worker uses scene_ under this mutex and the old
    // scene is destroyed here. A null scene selects the test scene. The new generation makes
    // ProduceFrame turn down jobs ordered for the old one.
    std::lock_guard sceneLock(sceneMu_);
    scene_ = scene ? std::move(scene) : MakeTestScene();
    ++sceneGeneration_;
  }
  light_ = light;
  // An impossible key forces the next statistics read to render, even when the new scene yields
  // the same time key as the old one.
  statsSceneKey_ = ~uint64_t(0);
  stateDirty_ = true;
}

void SimCamera::SetLight(SceneLight light) {
  std::lock_guard lock(mu_);
  light_ = light;
  stateDirty_ = true;
}

// --- Faults and controls ----------------------------------------------------------------------

void SimCamera::ApplyFaults(const FaultPlan& plan) {
  std::lock_guard lock(mu_);
  plan_ = plan;
  // FireEventsLocked walks the list with a single index and stops at the first event still to
  // come, so the list must be in time order. The stable sort lets events of the same millisecond
  // fire in the order the plan gives them.
  std::stable_sort(plan_.events.begin(), plan_.events.end(),
                   [](const TimedEvent& a, const TimedEvent& b) { return a.atMs < b.atMs; });
  // Starting from the first event means that those whose time has already passed fire together at
  // the next bus frame.
  nextEvent_ = 0;
  failPacketsLeft_ = 0;
  failTransferPending_ = false;
  // Reseeding makes the random faults repeatable: the same plan over the same traffic draws the
  // same numbers.
  rng_.seed(plan_.seed);
  if (plan_.busyReads) regs_.SetBusyReads(*plan_.busyReads);
  if (plan_.noCalibration) regs_.SetCalibration(Calibration::None());
}

void SimCamera::ClearFaults() {
  std::lock_guard lock(mu_);
  plan_ = FaultPlan{};
  nextEvent_ = 0;
  failPacketsLeft_ = 0;
  failTransferPending_ = false;
  regs_.SetBusyReads(config_.busyReads);
  regs_.SetCalibration(config_.calibration);
}

void SimCamera::SetPacketFaults(const PacketFaults& faults) {
  std::lock_guard lock(mu_);
  // Only the probabilities change; timed events, control rules and the position in the random
  // sequence carry on.
  plan_.packets = faults;
}

void SimCamera::AddControlRule(const ControlRule& rule) {
  std::lock_guard lock(mu_);
  plan_.control.push_back(rule);
}

void SimCamera::RefuseAlternateSetting(uint8_t alt, bool refuse) {
  std::lock_guard lock(mu_);
  auto& list = plan_.refusedAlternates;
  // Removing first keeps a setting in the list at most once, so a single call with refuse false is
  // enough to allow it again. The list is consulted only by SET_INTERFACE; a setting already in
  // use stays.
  list.erase(std::remove(list.begin(), list.end(), alt), list.end());
  if (refuse) list.push_back(alt);
}

// One press is reported along two independent paths: buttonPending_ sets the snapshot bit and
// lasts until a frame starts, buttonInterrupt_ lasts until the interrupt endpoint is read. Marking
// the state dirty has the frame already ordered made again with the bit set.
void SimCamera::PressButton() {
  std::lock_guard lock(mu_);
  stateDirty_ = true;
  buttonPending_ = true;
  buttonInterrupt_ = true;
}

void SimCamera::Unplug() {
  std::lock_guard lock(mu_);
  connected_ = false;
  enabled_ = false;
  StopStreamLocked();
}

void SimCamera::Replug() {
  std::lock_guard lock(mu_);
  // Without this check, a replug of a camera that is still plugged in would power-cycle it and
  // lose its configuration and registers.
  if (connected_) return;
  connected_ = true;
  enabled_ = true;
  PowerCycleLocked();
}

// The device stays connected and keeps its configuration, so ResetPort is enough to bring it back,
// while Unplug needs Replug.
void SimCamera::DisablePort() {
  std::lock_guard lock(mu_);
  enabled_ = false;
  StopStreamLocked();
}

void SimCamera::StallVideoEndpoint() {
  std::lock_guard lock(mu_);
  videoStopped_ = true;
}

void SimCamera::StallNextControl() {
  std::lock_guard lock(mu_);
  stallNextControl_ = true;
}

void SimCamera::HoldPortRequest(const PortHold& hold) {
  std::lock_guard lock(mu_);
  plan_.portHolds.push_back(hold);
}

// Uses up the first hold in list order whose time has come, one per request; with two holds due,
// two successive requests are held. The reply is built before the erase because the erase
// invalidates the iterator.
usb::PortReply SimCamera::PortRequest() {
  std::lock_guard lock(mu_);
  auto& holds = plan_.portHolds;
  for (auto it = holds.begin(); it != holds.end(); ++it) {
    if (it->fromMs <= nowMs_) {
      const usb::PortReply reply{it->delayMs, it->never};
      holds.erase(it);
      ++counters_.portRequestsHeld;
      return reply;
    }
  }
  return {};
}

void SimCamera::SetBusyReads(uint32_t reads) {
  std::lock_guard lock(mu_);
  regs_.SetBusyReads(reads);
}

void SimCamera::SetCalibration(const Calibration& calibration) {
  std::lock_guard lock(mu_);
  regs_.SetCalibration(calibration);
}

// --- Inspection -------------------------------------------------------------------------------

std::vector<ControlRecord> SimCamera::ControlLog() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::vector<ControlRecord> SimCamera::VendorLog() const {
  std::lock_guard lock(mu_);
  std::vector<ControlRecord> out;
  for (const ControlRecord& r : log_)
    if (r.Vendor()) out.push_back(r);
  return out;
}

std::vector<SensorWriteRecord> SimCamera::SensorLog() const {
  std::lock_guard lock(mu_);
  return sensorLog_;
}

void SimCamera::ClearControlLog() {
  std::lock_guard lock(mu_);
  log_.clear();
  sensorLog_.clear();
}

uint16_t SimCamera::BridgeRegister(uint8_t group, uint16_t index) const {
  std::lock_guard lock(mu_);
  return regs_.Bridge(group, index);
}

uint8_t SimCamera::SensorRegister(uint8_t address) const {
  std::lock_guard lock(mu_);
  return regs_.Sensor(address);
}

RegisterFile SimCamera::Registers() const {
  std::lock_guard lock(mu_);
  return regs_;
}

// Two fields are not kept up to date in counters_ itself: the collision count lives in the
// register file and the bus frame in nowMs_, so both are filled into the copy.
CameraCounters SimCamera::Counters() const {
  std::lock_guard lock(mu_);
  CameraCounters c = counters_;
  c.serialCollisions = regs_.SerialCollisions();
  c.busFrame = nowMs_;
  return c;
}

uint8_t SimCamera::Configuration() const {
  std::lock_guard lock(mu_);
  return configuration_;
}

uint8_t SimCamera::AlternateSetting() const {
  std::lock_guard lock(mu_);
  return alt_;
}

bool SimCamera::VideoHalted() const {
  std::lock_guard lock(mu_);
  return videoHalted_;
}

bool SimCamera::VideoStalled() const {
  std::lock_guard lock(mu_);
  return videoStopped_;
}

// Tells whether the conditions for streaming hold, not whether a frame is on the wire. It stays
// true between frames and while the video engine is stalled.
bool SimCamera::Streaming() const {
  std::lock_guard lock(mu_);
  return StreamConditionLocked();
}

bool SimCamera::LastPicture(std::vector<uint8_t>* picture, uint32_t* width,
                            uint32_t* height) const {
  std::lock_guard lock(mu_);
  // The width is zero until a first frame has started, and the outputs are then left untouched.
  // Afterwards the size and the contents of picture_ belong together, as both are updated within
  // one hold of mu_.
  if (pictureWidth_ == 0) return false;
  const size_t bytes = size_t(pictureWidth_) * pictureHeight_ * 3 / 2;
  picture->assign(picture_.begin(), picture_.begin() + bytes);
  *width = pictureWidth_;
  *height = pictureHeight_;
  return true;
}

void SimCamera::KeepFrames(size_t count) {
  std::lock_guard lock(mu_);
  keepFrames_ = count;
  while (keptFrames_.size() > keepFrames_) keptFrames_.pop_front();
}

std::vector<std::vector<uint8_t>> SimCamera::KeptFrames() const {
  std::lock_guard lock(mu_);
  return {keptFrames_.begin(), keptFrames_.end()};
}

std::array<uint8_t, 8> SimCamera::ExposureStats() {
  std::lock_guard lock(mu_);
  RenderStatsLocked();
  return PictureModel::ExposureStats(statsPicture_, kStatsWidth, kStatsHeight, regs_);
}

std::array<uint8_t, 8> SimCamera::ColourStats() {
  std::lock_guard lock(mu_);
  RenderStatsLocked();
  return PictureModel::ColourStats(statsPicture_, kStatsWidth, kStatsHeight, regs_);
}

void SimCamera::RenderStatsLocked() {
  {
    std::lock_guard sceneLock(sceneMu_);
    // The scene is taken to change once per period: with a period of 40 ms, times 40 to 79 share
    // key 1 and 80 begins key 2. Only a new key costs a render; a period of zero counts as 1 ms.
    const uint64_t key = nowMs_ / std::max<uint32_t>(1, scene_->PeriodMs());
    if (key != statsSceneKey_) {
      scene_->Render(kStatsWidth, kStatsHeight, nowMs_, statsScene_);
      statsSceneKey_ = key;
    }
  }
  // Done on each call, even when the scene picture is reused, because the registers or the light
  // may have changed since.
  model_.Update(regs_, light_);
  model_.Render(statsScene_, kStatsWidth, kStatsHeight, statsPicture_);
}

// --- Time and streaming -----------------------------------------------------------------------

bool SimCamera::Chance(double p) {
  // A disabled fault draws no random number, so it does not shift the sequence that the enabled
  // ones see.
  if (p <= 0) return false;
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < p;
}

bool SimCamera::StreamConditionLocked() const {
  return connected_ && enabled_ && configuration_ != 0 && kVideoPacketSizes[alt_] != 0 &&
         (regs_.Bridge(kGroupCompress, 1) & 0x0002) != 0 &&
         (regs_.Bridge(kGroupCompress, 5) & 0x0001) != 0;
}

// With streaming_ cleared, the next AdvanceLocked that finds the stream condition true makes a
// frame due at once. The worker's result is left alone, since the comparison of states decides
// whether it can still be used.
void SimCamera::StopStreamLocked() {
  streaming_ = false;
  frameActive_ = false;
}

// Restores what the device loses with its power. Bus time, logs, counters and the fault plan
// belong to the simulation and are kept.
void SimCamera::PowerCycleLocked() {
  regs_.PowerOn();
  address_ = 0;
  configuration_ = 0;
  alt_ = 0;
  videoHalted_ = false;
  videoStopped_ = false;
  stallNextControl_ = false;
  buttonPending_ = buttonInterrupt_ = false;
  StopStreamLocked();
}

void SimCamera::FireEventsLocked(uint32_t frameNumber) {
  // Catches up when bus frames are missed: with events at 10, 12 and 20, a step from 9 to 15 fires
  // the first two in order. nextEvent_ does not go back with the bus count, so an event fires once
  // per ApplyFaults.
  while (nextEvent_ < plan_.events.size() && plan_.events[nextEvent_].atMs <= frameNumber) {
    const TimedEvent& e = plan_.events[nextEvent_++];
    switch (e.kind) {
      case EventKind::kUnplug:
        connected_ = enabled_ = false;
        StopStreamLocked();
        break;
      case EventKind::kReplug:
        if (!connected_) {
          connected_ = enabled_ = true;
          PowerCycleLocked();
        }
        break;
      case EventKind::kDisablePort:
        enabled_ = false;
        StopStreamLocked();
        break;
      case EventKind::kButton:
        buttonPending_ = buttonInterrupt_ = true;
        stateDirty_ = true;
        break;
      case EventKind::kStallVideo:
        videoStopped_ = true;
        break;
      case EventKind::kStallControl:
        stallNextControl_ = true;
        break;
      case EventKind::kFailTransfer:
        failTransferPending_ = true;
        break;
      case EventKind::kFailPackets:
        // Overlapping events do not add up: 5 packets left to fail and a new count of 3 stay at 5.
        failPacketsLeft_ = std::max(failPacketsLeft_, e.count);
        break;
    }
  }
}

void SimCamera::AdvanceLocked(uint32_t frameNumber) {
  // StartOfFrame and IsoIn may both report the same bus frame; the second call must not fire
  // events or start frames again. timeStarted_ lets frame number 0 count as the first one seen.
  if (timeStarted_ && frameNumber == nowMs_) return;
  // A count that goes back means the bus started over: the camera starts its frames anew.
  if (timeStarted_ && frameNumber < nowMs_) StopStreamLocked();
  timeStarted_ = true;
  nowMs_ = frameNumber;
  // Events go first so that an unplug or a disabled port takes effect in this very bus frame,
  // before the stream condition is tested.
  FireEventsLocked(frameNumber);
  if (!StreamConditionLocked()) {
    StopStreamLocked();
    return;
  }
  // The first frame is due immediately, and clearing the accumulator gives each stream the same
  // pattern of periods from its start.
  if (!streaming_) {
    streaming_ = true;
    nextDue_ = frameNumber;
    fpsAccumulator_ = 0;
  }
  // A frame is over once its slot reaches the packet count: 33 packets started at 100 are done at
  // 133, or at 132 after one dropped packet. The 64-bit sum cannot wrap.
  if (frameActive_ && uint64_t(frameNumber - frameStart_) + skipped_ >= framePackets_)
    frameActive_ = false;
  if (!frameActive_ && frameNumber >= nextDue_) {
    StartFrameLocked(frameNumber);
  } else if (stateDirty_ || !haveSubmitted_ || submitted_.due != nextDue_) {
    // Reached only when the frame ordered is no longer the one wanted: the state changed, nothing
    // was ordered yet, or the due time moved.
    SpeculateLocked(frameNumber);
  }
}

SimCamera::FrameState SimCamera::StateLocked(uint32_t due) {
  FrameState st;
  st.due = due;
  const uint16_t reg1 = regs_.Bridge(kGroupCompress, 1);
  const uint16_t reg6 = regs_.Bridge(kGroupCompress, 6);
  const uint16_t reg7 = regs_.Bridge(kGroupCompress, 7);
  st.width = 640, st.height = 480;
  // When both size bits are set, the smaller size wins.
  if (reg7 & 0x2000)
    st.width = 160, st.height = 120;
  else if (reg7 & 0x1000)
    st.width = 320, st.height = 240;
  st.packetSize = kVideoPacketSizes[alt_];
  const bool compressed = (reg1 & 0xC000) != 0;
  // Register 7 is shared: its low 12 bits go into the word while the size bits above them are
  // masked off. With register 6 at 0x0005 and register 7 at 0x1003, the two parts give 0x005 |
  // 0x003 << 10 = 0xC05, to which the compressed flag and the knee code are added.
  st.quant = compressed ? (qx::kQuantCompressed | (reg6 & 0x3FFu) |
                           (uint32_t(reg7) & 0xFFFu) << 10 | (config_.kneeCode & 3u) << 22)
                        : qx::kUncompressedQuantWord;
  st.snapshot = buttonPending_;
  st.sceneGeneration = sceneGeneration_;
  model_.Update(regs_, light_);
  // The model travels as a copy, so the worker can render without reading the registers, which mu_
  // guards.
  st.model = model_;
  return st;
}

// Leaves out the due time, so that ProduceFrame can recognise a frame that would come out the same
// at a later moment. It also has to compare the scene picture, which does depend on time.
bool SimCamera::FrameState::SameExceptTime(const FrameState& o) const {
  return width == o.width && height == o.height && packetSize == o.packetSize && quant == o.quant &&
         snapshot == o.snapshot && sceneGeneration == o.sceneGeneration && model == o.model;
}

void SimCamera::SpeculateLocked(uint32_t frameNumber) {
  stateDirty_ = false;
  if (config_.skipLateFrames) {
    // Aim at a frame time the worker can reach; the ones before it are skipped.
    while (nextDue_ < frameNumber + leadMs_) SkipFrameLocked(nextDue_);
  }
  FrameState st = StateLocked(nextDue_);
  // A dirty mark does not prove a difference: a register rewritten with its old value leads to an
  // equal state, and the job already handed over stands.
  if (haveSubmitted_ && st == submitted_) return;
  {
    std::lock_guard lock(workMu_);
    pending_ = st;
    havePending_ = true;
  }
  workCv_.notify_all();
  submitted_ = std::move(st);
  haveSubmitted_ = true;
  // StartFrameLocked measures from here how long the worker had if the frame turns out late.
  submittedAt_ = frameNumber;
}

// Carries the remainder along so that whole milliseconds average to the exact rate. At 30 frames a
// second the periods are 33, 33 and 34 ms (remainders 10, 20, 0), which makes 100 ms for three
// frames.
uint32_t SimCamera::NextPeriodLocked() {
  fpsAccumulator_ += 1000;
  const uint32_t period = fpsAccumulator_ / config_.maxFps;
  fpsAccumulator_ %= config_.maxFps;
  return period;
}

void SimCamera::SkipFrameLocked(uint32_t frameNumber) {
  ++counters_.framesSkipped;
  // At least 1 ms is added, because above 1000 frames a second a period can be 0 and the loop in
  // SpeculateLocked would never move on.
  nextDue_ = frameNumber + std::max<uint32_t>(1, NextPeriodLocked());
}

bool SimCamera::TakeFrameLocked(const FrameState& state, size_t* bytes) {
  std::unique_lock lock(workMu_);
  // Full equality, due time included: a result left from an earlier time or an older register
  // state does not count.
  auto ready = [&] { return haveResult_ && result_ == state; };
  if (!ready()) {
    if (config_.skipLateFrames) return false;
    // A job the worker is already busy with is queued a second time here. That is harmless: the
    // first result satisfies the wait, and the repeat is recognised by ProduceFrame as a reuse.
    if (!(havePending_ && pending_ == state)) {
      pending_ = state;
      havePending_ = true;
      workCv_.notify_all();
    }
    // mu_ stays held during the wait, so SetScene cannot make the job stale and no newer job can
    // replace it. The worker never takes mu_, so it can finish.
    workCv_.wait(lock, ready);
  }
  *bytes = resultBytes_;
  if (resultBytes_ != 0) {
    if (frame_.size() < resultBytes_) frame_.resize(resultFrame_.size());
    // Copied even when the worker reused its result, because the corrupt fault changes frame_ in
    // place and must not touch the original.
    std::memcpy(frame_.data(), resultFrame_.data(), resultBytes_);
    // A reused result keeps its serial number, which saves copying up to 460800 bytes of the same
    // picture.
    if (pictureSerial_ != resultPictureSerial_) {
      std::memcpy(picture_.data(), resultPicture_.data(),
                  size_t(state.width) * state.height * 3 / 2);
      pictureSerial_ = resultPictureSerial_;
    }
  }
  counters_.framesEncoded = encoded_;
  return true;
}

void SimCamera::StartFrameLocked(uint32_t frameNumber) {
  const FrameState state = StateLocked(frameNumber);
  size_t n = 0;
  // The state is worked out afresh, so changes since the hand-over count. On a miss the lead at
  // least doubles, up to 1000 ms: a job handed over at 100 for 103 raises a lead of 0 to 4, and a
  // further miss gives at least 8.
  if (!TakeFrameLocked(state, &n)) {
    // Not made in time: the camera skips this frame; the next ones are aimed further ahead.
    if (haveSubmitted_ && submitted_.due == frameNumber)
      leadMs_ = std::min<uint32_t>(1000, std::max(2 * leadMs_, frameNumber - submittedAt_ + 1));
    SkipFrameLocked(frameNumber);
    SpeculateLocked(frameNumber);
    return;
  }
  // Each frame made in time takes a quarter off the lead, rounding down: 4, 3, 2, 1, 0. A single
  // slow frame thus does not keep later ones aimed far ahead.
  leadMs_ = leadMs_ * 3 / 4;
  const uint32_t width = state.width, height = state.height, packetSize = state.packetSize;
  const uint32_t quant = state.quant;
  const uint32_t period = NextPeriodLocked();
  // No bytes means the encoder failed. The time slot is still used up, while the last picture and
  // a pending button press are kept for the next frame.
  if (n == 0) {
    ++counters_.encodeFailures;
    nextDue_ = frameNumber + period;
    SpeculateLocked(frameNumber);
    return;
  }
  pictureWidth_ = width;
  pictureHeight_ = height;
  // The snapshot bit is in this frame now. It has to be cleared before the hand-over at the end,
  // or the next frame would carry it as well.
  buttonPending_ = false;
  framePackets_ = uint32_t(n / packetSize);
  if (Chance(plan_.packets.corrupt)) {
    // Garble a few payload bytes; sequence bytes stay as they are.
    for (int k = 0; k < 8; ++k) {
      const size_t at = size_t(rng_() % n);
      // Positions that hold the frame header in the first packet, or the leading byte of a later
      // one, are passed over without a new draw, so fewer than eight bytes may change.
      if (at % packetSize < (at < packetSize ? qx::kFrameHeaderBytes : 1)) continue;
      // The mask is 1 to 255, never 0, so a chosen byte is sure to differ afterwards.
      frame_[at] ^= uint8_t(1 + rng_() % 255);
    }
    ++counters_.faultedPackets;
  }
  // Taken after the garbling above, so that the kept copy shows the bytes the host is sent.
  if (keepFrames_ != 0) {
    keptFrames_.emplace_back(frame_.begin(), frame_.begin() + ptrdiff_t(n));
    while (keptFrames_.size() > keepFrames_) keptFrames_.pop_front();
  }
  frameStart_ = frameNumber;
  skipped_ = 0;
  // A reorder left unfinished by the previous frame must not swap packets in this one.
  swapSlot_ = -1;
  frameActive_ = true;
  // The next frame can start only when the wire is free: 60 packets take 60 ms and push it beyond
  // the 33 ms period, while 20 packets leave the period in charge. The worker needs this true
  // start time to make the right picture.
  nextDue_ = frameNumber + std::max(period, framePackets_);
  ++counters_.framesStarted;
  counters_.lastFramePackets = framePackets_;
  counters_.lastFrameWidth = width;
  counters_.lastFrameHeight = height;
  counters_.lastQuantWord = quant;
  SpeculateLocked(frameNumber);
}

// --- The worker -------------------------------------------------------------------------------

void SimCamera::WorkerMain() {
  std::unique_lock lock(workMu_);
  for (;;) {
    workCv_.wait(lock, [&] { return stopWorker_ || havePending_; });
    if (stopWorker_) return;
    // A copy, because pending_ may be replaced while the lock is released for the slow work.
    const FrameState job = pending_;
    havePending_ = false;
    lock.unlock();
    size_t bytes = 0;
    bool reused = false;
    const bool made = ProduceFrame(job, &bytes, &reused);
    lock.lock();
    // A stale job leaves the previous result in place and wakes nobody.
    if (!made) continue;
    // Swapping hands over the new buffers without copying and gives the worker the old ones to
    // write into. For a reused frame the result buffers already hold the right bytes.
    if (!reused) {
      std::swap(workFrame_, resultFrame_);
      std::swap(workPicture_, resultPicture_);
      ++resultPictureSerial_;
      resultBytes_ = bytes;
      ++encoded_;
    }
    // Also set for a reused frame, so that the old bytes now answer for the new due time, which
    // TakeFrameLocked insists on.
    result_ = job;
    haveResult_ = true;
    workCv_.notify_all();
  }
}

// Works in three stages, each skipped when possible: the scene picture, the comparison with the
// last result, then model and encoder. Returning true with zero bytes reports a failed encode;
// false is kept for a replaced scene.
bool SimCamera::ProduceFrame(const FrameState& job, size_t* bytes, bool* reused) {
  const size_t pictureBytes = size_t(job.width) * job.height * 3 / 2;
  {
    std::lock_guard sceneLock(sceneMu_);
    // A job made before the scene was replaced is for a state that no longer stands.
    if (job.sceneGeneration != sceneGeneration_) return false;
    const uint64_t key = job.due / std::max<uint32_t>(1, scene_->PeriodMs());
    if (key != workSceneKey_ || job.sceneGeneration != workSceneGeneration_ ||
        job.width != workSceneWidth_ || job.height != workSceneHeight_) {
      // Rendered beside the previous picture so the two can be compared: sceneSerial_ rises only
      // if the bytes differ, and a still scene allows reuse across periods. Size and generation
      // are tested first, since bytes of different layouts say nothing.
      scene_->Render(job.width, job.height, job.due, std::span(spareScene_).first(pictureBytes));
      if (job.sceneGeneration != workSceneGeneration_ || job.width != workSceneWidth_ ||
          job.height != workSceneHeight_ ||
          std::memcmp(spareScene_.data(), workScene_.data(), pictureBytes) != 0)
        ++sceneSerial_;
      std::swap(spareScene_, workScene_);
      workSceneKey_ = key;
      workSceneGeneration_ = job.sceneGeneration;
      workSceneWidth_ = job.width;
      workSceneHeight_ = job.height;
    }
  }
  // The same scene picture in the same state makes the same bytes as the frame made last.
  // (result_ and resultBytes_ are written only by this thread.)
  if (haveResult_ && resultSceneSerial_ == sceneSerial_ && job.SameExceptTime(result_)) {
    *reused = true;
    *bytes = resultBytes_;
    return true;
  }
  *reused = false;
  *bytes = 0;
  // Recorded even if encoding fails below. The zero length then becomes the result, and the same
  // state with the same scene is not tried again.
  resultSceneSerial_ = sceneSerial_;
  // Buffers follow the stream's configuration (size and packet size), not the frame.
  if (!encoder_.Configured() || encoder_.Width() != job.width ||
      encoder_.PacketSize() != job.packetSize) {
    // The budget is the packets that fit in one period, 1000 / 30 = 33 by default and never below
    // 1; 0 stands for no limit. If the encoder cannot be set up within the budget, it is set up
    // without one.
    const uint32_t budget = config_.fitFrameRate ? std::max<uint32_t>(1000 / config_.maxFps, 1) : 0;
    if ((budget == 0 || !encoder_.Configure(job.width, job.height, job.packetSize, budget)) &&
        !encoder_.Configure(job.width, job.height, job.packetSize))
      return true;
  }
  // Checked for each frame because WorkerMain swaps this buffer with the result's, which may still
  // have the size of an earlier configuration.
  if (workFrame_.size() < encoder_.MaxFrameBytes()) workFrame_.resize(encoder_.MaxFrameBytes());
  job.model.Render(std::span(workScene_).first(pictureBytes), job.width, job.height,
                   std::span(workPicture_).first(pictureBytes));
  *bytes = encoder_.Encode(std::span(workPicture_).first(pictureBytes), job.quant, job.snapshot,
                           workFrame_);
  return true;
}

// Keeps time, events and frame pacing going when the host does not poll the video endpoint.
void SimCamera::StartOfFrame(uint32_t frameNumber) {
  std::lock_guard lock(mu_);
  AdvanceLocked(frameNumber);
}

PacketReply SimCamera::IsoIn(uint8_t endpointAddress, uint32_t frameNumber,
                             std::span<uint8_t> buffer) {
  std::lock_guard lock(mu_);
  AdvanceLocked(frameNumber);
  if (!connected_ || !enabled_ || configuration_ == 0 || endpointAddress != kVideoEndpoint)
    return {WireResult::kNoResponse, 0, false};
  if (videoHalted_) return {WireResult::kStall, 0, false};
  const uint32_t packetSize = kVideoPacketSizes[alt_];
  if (packetSize == 0) return {WireResult::kOk, 0, false};
  // A stalled video engine fills no packets: every one goes out empty, without an error.
  if (videoStopped_) return {WireResult::kOk, 0, false};

  PacketReply reply{WireResult::kOk, 0, false};
  const PacketFaults& pf = plan_.packets;
  const uint8_t* packet = nullptr;
  if (frameActive_) {
    // The packet is chosen by elapsed bus frames, not by calls, so a bus frame in which the host
    // does not read loses its packet.
    int64_t slot = int64_t(frameNumber - frameStart_) + skipped_;
    // With packet 5 dropped, packet 6 goes out in its place and 7 follows in the next bus frame,
    // so the frame ends one slot earlier.
    if (slot < framePackets_ && Chance(pf.drop)) {
      ++skipped_;
      ++slot;
      ++counters_.faultedPackets;
    }
    int64_t serve = slot;
    // Second half of a reorder: slot 5 sent packet 6 and noted slot 6 here, which now sends packet
    // 5.
    if (swapSlot_ >= 0 && slot == swapSlot_) {
      serve = slot - 1;
      swapSlot_ = -1;
    } else if (slot + 1 < framePackets_ && Chance(pf.reorder)) {
      serve = slot + 1;
      swapSlot_ = slot + 1;
      ++counters_.faultedPackets;
    }
    if (serve >= 0 && serve < framePackets_) packet = &frame_[size_t(serve) * packetSize];
  }

  // Tested after the slot is worked out, so the missed packet's turn has passed and it is not sent
  // later.
  if (Chance(pf.miss)) {
    ++counters_.faultedPackets;
    return {WireResult::kNoResponse, 0, false};
  }
  if (packet) {
    // A buffer shorter than the packet gets the part that fits, and the transfer is reported as an
    // overrun.
    reply.length = CopyOut({packet, packetSize}, buffer);
    if (reply.length < packetSize) reply.result = WireResult::kOverrun;
    ++counters_.dataPackets;
  } else if (!buffer.empty()) {
    // Between frames a single 0xFF byte is sent. With an empty buffer the reply stays OK with
    // length 0 and no packet is counted.
    buffer[0] = 0xFF;
    reply.length = 1;
    ++counters_.idlePackets;
  }
  // Planned failures come before the random ones and use up their count on idle packets too. The
  // data is left as it was and only the result changes.
  if (failPacketsLeft_ > 0) {
    --failPacketsLeft_;
    reply.result = WireResult::kCrc;
    ++counters_.faultedPackets;
  } else if (reply.length > 0 && Chance(pf.crc)) {
    // Flips one bit in the caller's buffer, so the frame itself stays intact.
    buffer[rng_() % reply.length] ^= uint8_t(1u << (rng_() % 8));
    reply.result = WireResult::kCrc;
    ++counters_.faultedPackets;
  }
  // A planned failure is spent on the first packet that gets this far, and it draws no random
  // number.
  if (failTransferPending_ || Chance(pf.failTransfer)) {
    failTransferPending_ = false;
    reply.failTransfer = true;
    ++counters_.faultedPackets;
  }
  return reply;
}

PacketReply SimCamera::BulkOrInterrupt(uint8_t endpointAddress, std::span<uint8_t> buffer) {
  std::lock_guard lock(mu_);
  if (!connected_ || !enabled_ || configuration_ == 0 || endpointAddress != kButtonEndpoint)
    return {WireResult::kNoResponse, 0, false};
  // The button line: one byte, bit 0 set once per press.
  if (buffer.empty()) return {WireResult::kOverrun, 0, false};
  buffer[0] = buttonInterrupt_ ? 1 : 0;
  buttonInterrupt_ = false;
  return {WireResult::kOk, 1, false};
}

usb::PortState SimCamera::Port() {
  std::lock_guard lock(mu_);
  return {connected_, connected_ && enabled_};
}

void SimCamera::ResetPort() {
  std::lock_guard lock(mu_);
  // A reset cannot revive an unplugged camera; only Replug does that.
  if (!connected_) return;
  enabled_ = true;
  videoHalted_ = false;
  videoStopped_ = false;
  stallNextControl_ = false;
  StopStreamLocked();
}

// --- Control requests -------------------------------------------------------------------------

ControlReply SimCamera::Control(const SetupPacket& setup, std::span<uint8_t> data) {
  std::lock_guard lock(mu_);
  // Counted before anything can refuse the request, so one sent to an unplugged camera also gets a
  // number and a log entry.
  ++counters_.controlRequests;
  ControlRecord record;
  record.order = counters_.controlRequests;
  record.atMs = nowMs_;
  record.requestType = setup.bmRequestType;
  record.request = setup.bRequest;
  record.value = setup.wValue;
  record.index = setup.wIndex;
  record.length = setup.wLength;

  ControlReply reply;
  bool execute = true;
  if (!connected_ || !enabled_) {
    reply = {WireResult::kNoResponse, 0, 0, false};
    execute = false;
  }
  uint32_t delay = 0;
  // Rules are tried in order until one stalls or silences the request. Matching delays do not add
  // up: 50 ms and 20 ms give 50. Request numbers start at 1, so an nth of 0 is free to mean no
  // number, and a negative group or index matches any.
  for (const ControlRule& rule : plan_.control) {
    if (!execute || rule.fromMs > nowMs_) continue;
    bool match;
    if (rule.nth)
      match = rule.nth == record.order;
    else if (rule.vendorOnly)
      match = setup.Type() == 2 && (rule.group < 0 || rule.group == setup.bRequest) &&
              (rule.index < 0 || rule.index == setup.wIndex);
    else
      match = true;
    if (!match) continue;
    if (rule.action == ControlAction::kNever) {
      reply = {WireResult::kNoResponse, 0, 0, true};
      record.never = true;
      execute = false;
    } else if (rule.action == ControlAction::kStall) {
      reply = Stall();
      execute = false;
    } else {
      delay = std::max(delay, rule.delayMs);
    }
  }
  // Spent only on a request that would otherwise be carried out; one refused by a rule or an
  // absent device leaves it for the next.
  if (execute && stallNextControl_) {
    stallNextControl_ = false;
    reply = Stall();
    execute = false;
  }
  if (execute) {
    if (setup.Type() == 0)
      reply = StandardLocked(setup, data, &record);
    else if (setup.Type() == 2)
      reply = VendorLocked(setup, data, &record);
    else
      reply = Stall();
    // The request has already taken effect at this point; only its answer is late.
    reply.delayMs = delay;
    record.delayed = delay != 0;
  }
  record.result = reply.result;
  record.actual = reply.length;
  // The low byte comes first: bytes 34 12 are logged as 1234, and a one-byte answer leaves the
  // high half zero.
  if (setup.In() && reply.length > 0 && !data.empty()) {
    record.data = data[0];
    if (reply.length > 1) record.data |= uint16_t(data[1]) << 8;
  }
  if (log_.size() < config_.controlLogLimit) log_.push_back(record);
  RegisterFile::SensorWrite writes[4];
  // Collected after each request, whatever its outcome, so that a sensor write is logged under the
  // request after which it appeared.
  const size_t n = regs_.TakeSensorWrites(writes, 4);
  for (size_t i = 0; i < n && sensorLog_.size() < config_.controlLogLimit; ++i)
    sensorLog_.push_back({record.order, nowMs_, writes[i].address, writes[i].value});
  return reply;
}

ControlReply SimCamera::StandardLocked(const SetupPacket& setup, std::span<uint8_t> data,
                                       ControlRecord*) {
  const uint8_t recipient = setup.bmRequestType & 0x1F;
  auto knownEndpoint = [](uint16_t ep) {
    return ep == 0 || ep == 0x80 || ep == kVideoEndpoint || ep == kButtonEndpoint;
  };
  switch (setup.bRequest) {
    case usb::kReqGetDescriptor: {
      if (!setup.In()) return Stall();
      // The high byte of wValue selects the descriptor type and the low byte the index. CopyOut
      // shortens the answer, so a host can read just the start of a descriptor to learn its full
      // length.
      const uint8_t type = setup.wValue >> 8, index = setup.wValue & 0xFF;
      if (type == 1) return {WireResult::kOk, CopyOut(DeviceDescriptor(), data), 0, false};
      if (type == 2 && index == 0)
        return {WireResult::kOk, CopyOut(ConfigurationDescriptor(), data), 0, false};
      if (type == 3) {
        std::array<uint8_t, 256> s;
        const size_t n = StringDescriptor(index, s);
        if (n == 0) return Stall();
        return {WireResult::kOk, CopyOut(std::span(s).first(n), data), 0, false};
      }
      return Stall();
    }
    case usb::kReqSetAddress:
      if (setup.In() || setup.wValue > 127) return Stall();
      address_ = uint8_t(setup.wValue);
      return {};
    case usb::kReqGetConfiguration: {
      if (!setup.In()) return Stall();
      const uint8_t v[1] = {configuration_};
      return {WireResult::kOk, CopyOut(v, data), 0, false};
    }
    case usb::kReqSetConfiguration:
      if (setup.In() || setup.wValue > 1) return Stall();
      // Value 0 takes the configuration away again, which also ends streaming. Either value
      // returns the interface to alternate setting 0 and clears the endpoint's state.
      configuration_ = uint8_t(setup.wValue);
      alt_ = 0;
      videoHalted_ = false;
      videoStopped_ = false;
      StopStreamLocked();
      return {};
    case usb::kReqGetInterface: {
      if (!setup.In() || configuration_ == 0 || setup.wIndex != 0) return Stall();
      const uint8_t v[1] = {alt_};
      return {WireResult::kOk, CopyOut(v, data), 0, false};
    }
    case usb::kReqSetInterface: {
      if (setup.In() || configuration_ == 0 || setup.wIndex != 0 ||
          setup.wValue >= kAlternateSettings)
        return Stall();
      const auto& refused = plan_.refusedAlternates;
      if (std::find(refused.begin(), refused.end(), setup.wValue) != refused.end()) return Stall();
      // Selecting the setting already in use is not a no-op: it clears the halt and the stalled
      // engine and starts the frames anew.
      alt_ = uint8_t(setup.wValue);
      videoHalted_ = false;
      videoStopped_ = false;
      StopStreamLocked();
      return {};
    }
    case usb::kReqGetStatus: {
      if (!setup.In()) return Stall();
      uint8_t v[2] = {0, 0};
      if (recipient == 2) {
        if (!knownEndpoint(setup.wIndex)) return Stall();
        // Only the video endpoint can report a halt; the other known endpoints, the device and the
        // interface answer with zeros.
        v[0] = setup.wIndex == kVideoEndpoint && videoHalted_ ? 1 : 0;
      }
      return {WireResult::kOk, CopyOut(v, data), 0, false};
    }
    case usb::kReqClearFeature:
    case usb::kReqSetFeature:
      if (setup.In() || recipient != 2 || setup.wValue != usb::kFeatureEndpointHalt ||
          !knownEndpoint(setup.wIndex))
        return Stall();
      if (setup.wIndex == kVideoEndpoint) {
        // Both requests share this path, and the request code alone decides between setting and
        // clearing the halt.
        videoHalted_ = setup.bRequest == usb::kReqSetFeature;
        // A pipe reset restarts the frame on the wire from the next frame due.
        frameActive_ = false;
      }
      return {};
    default:
      return Stall();
  }
}

ControlReply SimCamera::VendorLocked(const SetupPacket& setup, std::span<uint8_t> data,
                                     ControlRecord*) {
  const uint8_t group = setup.bRequest;
  if (!setup.In()) {
    // The value of a write arrives in wValue, so the data stage is not looked at. A register the
    // file does not accept is answered with a stall.
    if (!regs_.Write(group, setup.wIndex, setup.wValue)) return Stall();
    // Makes the next bus frame compare states again, so a frame ordered before this write is
    // replaced if the write matters to it.
    stateDirty_ = true;
    // Switching capture off starts the video engine anew when it is switched on again.
    if (group == kGroupCompress && setup.wIndex == 1 &&
        (regs_.Bridge(kGroupCompress, 1) & 0x0002) == 0)
      videoStopped_ = false;
    return {WireResult::kOk, uint32_t(std::min<size_t>(setup.wLength, data.size())), 0, false};
  }
  if (group == kGroupImage &&
      (setup.wIndex == kStatsExposureIndex || setup.wIndex == kStatsColourIndex)) {
    // Handled before the plain register read, because these indexes return eight bytes computed
    // from the scene as it is now rather than a stored value.
    RenderStatsLocked();
    const std::array<uint8_t, 8> block =
        setup.wIndex == kStatsExposureIndex
            ? PictureModel::ExposureStats(statsPicture_, kStatsWidth, kStatsHeight, regs_)
            : PictureModel::ColourStats(statsPicture_, kStatsWidth, kStatsHeight, regs_);
    return {WireResult::kOk, CopyOut(block, data), 0, false};
  }
  const std::optional<uint16_t> value = regs_.Read(group, setup.wIndex);
  if (!value) return Stall();
  // Low byte first, so a host that asks for a single byte gets the low half of the register.
  const uint8_t bytes[2] = {uint8_t(*value), uint8_t(*value >> 8)};
  return {WireResult::kOk, CopyOut(bytes, data), 0, false};
}

}  // namespace qx::sim
