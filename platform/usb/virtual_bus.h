// A virtual full-speed USB bus with one device on it. The bus owns timing: every 1-ms bus frame
// (on the runtime's scaled clock) it serves endpoint 0 and gives every isochronous endpoint that
// has a request queued one packet; requests of an endpoint are served one after another, an
// ASAP request starting in the frame after the one before it ends. The device model answers
// control transfers and fills packets.
//
// Frames run on the bus's own thread after Start(), or one at a time through RunFrames() for
// tests that want exact frame numbers (never both). Stop the bus before the kernel runtime goes
// away; requests it still holds then never complete (CancelAll ends them).
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/usb/backend.h"
#include "platform/usb/device_model.h"

namespace qx::usb {

class VirtualBus final : public BusBackend {
 public:
  struct Options {
    // Bulk packets one endpoint may move in one frame (19 x 64 bytes is a full-speed frame).
    uint32_t bulkPacketsPerFrame = 19;
  };

  explicit VirtualBus(DeviceModel* model) : VirtualBus(model, Options{}) {}
  VirtualBus(DeviceModel* model, Options options);
  ~VirtualBus() override;
  VirtualBus(const VirtualBus&) = delete;
  VirtualBus& operator=(const VirtualBus&) = delete;

  void Start();  // bus thread, one frame per simulated millisecond
  void Stop();   // joins the thread; requests still held stay queued
  // Runs `frames` frames at once on the calling thread (only while the thread is not running).
  void RunFrames(uint32_t frames);

  // BusBackend
  void Submit(BusRequest* request) override;
  void Cancel(BusRequest* request) override;
  void AbortEndpoint(uint8_t endpoint) override;
  uint32_t PortStatus() override;
  void SubmitPort(BusRequest* request) override;
  uint32_t FrameNumber() override { return frame_.load(std::memory_order_relaxed); }

  // Requests the bus holds (queued or in progress), for tests and teardown checks.
  size_t Outstanding();
  // Ends every request the bus holds with USBD_STATUS_CANCELED (a host shutting down).
  void CancelAll();

 private:
  struct Endpoint {
    std::deque<BusRequest*> queue;
    bool halted = false;
    uint32_t nextPacket = 0;  // of the head request (iso) / bytes moved (bulk)
    bool started = false;     // head request has begun
  };

  static size_t Index(uint8_t address) { return (address & 0x0F) | ((address & 0x80) ? 16 : 0); }
  void RunFrameLocked(uint32_t frame, std::vector<BusRequest*>* done);
  void ServeControlLocked(uint32_t frame, std::vector<BusRequest*>* done);
  void ServeIsoLocked(Endpoint& ep, uint32_t frame, std::vector<BusRequest*>* done);
  void ServeBulkLocked(Endpoint& ep, uint32_t frame, std::vector<BusRequest*>* done);
  ControlReply ControlLocked(const SetupPacket& setup, uint8_t* data);
  void ResetPortLocked(std::vector<BusRequest*>* done);
  void AnswerPortLocked(BusRequest* request, std::vector<BusRequest*>* done);
  void FailEndpointLocked(Endpoint& ep, USBD_STATUS status, std::vector<BusRequest*>* done);
  static void Finish(std::vector<BusRequest*>& done);
  void ThreadMain();

  DeviceModel* model_;
  Options options_;
  std::mutex mutex_;
  std::deque<BusRequest*> control_;
  BusRequest* controlActive_ = nullptr;  // answered by the device, waiting for its delay
  bool controlNever_ = false;            // the device will not answer the active request
  uint32_t controlDueFrame_ = 0;
  ControlReply controlReply_;
  std::array<Endpoint, 32> endpoints_;
  struct HeldPort {
    BusRequest* request;
    uint32_t dueFrame;
    bool never;
  };
  std::vector<HeldPort> heldPort_;  // port requests the hub has not answered yet
  uint8_t configuration_ = 0;
  std::array<uint8_t, 32> alternate_{};  // per interface number, as last set
  std::atomic<uint32_t> frame_{0};
  std::atomic<bool> running_{false};
  std::mutex sleepMutex_;  // the bus thread sleeps on sleepCv_ between frames
  std::condition_variable sleepCv_;
  std::thread thread_;
};

// Status of a wire result as a USBD_STATUS.
USBD_STATUS WireStatus(WireResult result);

}  // namespace qx::usb
