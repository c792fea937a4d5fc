/*
 * Simulates a USB host controller one frame at a time. Submitted requests wait in a queue per
 * endpoint, in one control queue or in the list of held port requests; each frame, driven by the
 * bus thread or by RunFrames, asks the device model for replies and moves ended requests to a
 * caller's `done` list. mutex_ guards the queues, the transfer state and the calls into the model,
 * and functions named ...Locked expect it to be held. Completion callbacks run after the lock is
 * released, so a callback may submit or cancel again.
 */
#include "platform/usb/virtual_bus.h"

#include <algorithm>

#include "platform/kernel/runtime.h"

namespace qx::usb {

namespace {

constexpr LONGLONG kFrame = 10000;  // 1 ms in 100-ns units
// A bus that has fallen this far behind its clock (a stalled host thread) picks up from now
// instead of running the missed frames back to back.
constexpr LONGLONG kMaxLag = 100 * kFrame;

// Builds a request with no data stage. wLength is 0, so ControlLocked accepts a null data pointer
// with it.
SetupPacket StandardSetup(uint8_t recipient, uint8_t request, uint16_t value, uint16_t index) {
  SetupPacket s;
  s.bmRequestType = recipient;
  s.bRequest = request;
  s.wValue = value;
  s.wIndex = index;
  s.wLength = 0;
  return s;
}

// Marks packets from `first` on as never sent and counts them as errors.
void NotAccessed(BusRequest* r, uint32_t first) {
  // Adds to errorCount instead of setting it, so callers that start at packet 0 clear the count
  // first. With 8 packets, one error so far and `first` = 3, the count becomes 1 + 5 = 6.
  for (uint32_t i = first; i < r->numberOfPackets; ++i) {
    r->packets[i].Length = 0;
    r->packets[i].Status = USBD_STATUS_ISO_NOT_ACCESSED_BY_HW;
    ++r->errorCount;
  }
}

}  // namespace

USBD_STATUS WireStatus(WireResult result) {
  switch (result) {
    case WireResult::kOk:
      return USBD_STATUS_SUCCESS;
    case WireResult::kStall:
      return USBD_STATUS_STALL_PID;
    case WireResult::kCrc:
      return USBD_STATUS_CRC;
    case WireResult::kNoResponse:
      return USBD_STATUS_DEV_NOT_RESPONDING;
    case WireResult::kOverrun:
      return USBD_STATUS_DATA_OVERRUN;
  }
  return USBD_STATUS_DEV_NOT_RESPONDING;
}

VirtualBus::VirtualBus(DeviceModel* model, Options options) : model_(model), options_(options) {}

VirtualBus::~VirtualBus() {
  // A std::thread that is still joinable when destroyed ends the process, so the thread has to be
  // joined before the members go away.
  Stop();
}

void VirtualBus::Start() {
  // The exchange makes a second Start a no-op while the thread runs.
  if (running_.exchange(true)) return;
  kernel::Clock::ExpectThread();
  thread_ = std::thread([this] { ThreadMain(); });
}

void VirtualBus::Stop() {
  // Only the caller that flips the flag goes on to join. A completion callback on the bus thread
  // must not call this, as the thread would join itself.
  if (!running_.exchange(false)) return;
  {
    // Wakes the thread from its frame's sleep (in virtual time nothing else would).
    std::lock_guard<std::mutex> lock(sleepMutex_);
    // The flag changes outside sleepMutex_, so notifying under it closes the gap between the
    // thread's check of the flag and its sleep; otherwise the wake-up could fall in between and be
    // lost.
    kernel::Clock::Notify(sleepCv_);
  }
  if (thread_.joinable()) thread_.join();
}

void VirtualBus::ThreadMain() {
  kernel::SetThreadName("usb-bus");
  // Deadlines advance from this start by whole frames, not from the time a frame finished, so the
  // time spent serving frames does not add up to drift.
  LONGLONG next = kernel::Clock::InterruptTime() + kFrame;
  std::vector<BusRequest*> done;
  while (running_.load(std::memory_order_acquire)) {
    {
      std::unique_lock<std::mutex> lock(sleepMutex_);
      if (kernel::Clock::WaitUntil(sleepCv_, lock, next,
                                   [&] { return !running_.load(std::memory_order_acquire); }))
        break;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      RunFrameLocked(frame_.load(std::memory_order_relaxed), &done);
      // The counter moves under mutex_ together with the frame it numbers. Relaxed order is enough
      // because FrameNumber() reads just the number and no other data through it.
      frame_.fetch_add(1, std::memory_order_relaxed);
    }
    Finish(done);
    next += kFrame;
    const LONGLONG now = kernel::Clock::InterruptTime();
    // A lag of 50 ms is made up by running the missed frames without sleeping. Beyond 100 ms the
    // deadline jumps to now, but frame_ is not advanced for the dropped time, so requests see
    // consecutive frame numbers.
    if (now - next > kMaxLag) next = now;
  }
}

void VirtualBus::RunFrames(uint32_t frames) {
  std::vector<BusRequest*> done;
  for (uint32_t i = 0; i < frames; ++i) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      RunFrameLocked(frame_.load(std::memory_order_relaxed), &done);
      frame_.fetch_add(1, std::memory_order_relaxed);
    }
    // Callbacks run between frames, so a request submitted from one can take part in the next
    // frame of this same call.
    Finish(done);
  }
}

// Must be called without mutex_, which is not recursive and which Submit and Cancel take. The list
// belongs to the calling function, so a nested call does not change the vector being walked.
void VirtualBus::Finish(std::vector<BusRequest*>& done) {
  for (BusRequest* r : done) r->done(r);  // the request may be reused from here on
  done.clear();
}

// The order matters. Port requests come before control, so a reset released here can be served in
// this frame, and control comes before the endpoints, so a cleared halt or a port reset already
// applies to this frame's data.
void VirtualBus::RunFrameLocked(uint32_t frame, std::vector<BusRequest*>* done) {
  model_->StartOfFrame(frame);
  for (size_t i = 0; i < heldPort_.size();) {
    if (!heldPort_[i].never && frame >= heldPort_[i].dueFrame) {
      BusRequest* r = heldPort_[i].request;
      // Erasing shifts the next entry into slot i, so i advances only in the other branch.
      heldPort_.erase(heldPort_.begin() + long(i));
      AnswerPortLocked(r, done);
    } else {
      ++i;
    }
  }
  ServeControlLocked(frame, done);
  for (Endpoint& ep : endpoints_) {
    if (ep.queue.empty()) continue;
    // The head's pipe type picks the server, which may go on to the requests behind it. Requests
    // queued on one endpoint therefore need to share a pipe type.
    if (ep.queue.front()->pipeType == UsbdPipeTypeIsochronous) {
      ServeIsoLocked(ep, frame, done);
    } else {
      ServeBulkLocked(ep, frame, done);
    }
  }
}

// Cuts a reply to what the host asked for: with wLength 18 and a reply length of 64, the length
// becomes 18 and kOk becomes kOverrun. A reply that already failed keeps its own result.
ControlReply VirtualBus::ControlLocked(const SetupPacket& setup, uint8_t* data) {
  ControlReply reply = model_->Control(setup, std::span<uint8_t>(data, data ? setup.wLength : 0));
  if (reply.length > setup.wLength) {
    reply.length = setup.wLength;
    if (reply.result == WireResult::kOk) reply.result = WireResult::kOverrun;
  }
  return reply;
}

void VirtualBus::ServeControlLocked(uint32_t frame, std::vector<BusRequest*>* done) {
  // Records the configuration and alternate settings only on success, since ResetPortLocked
  // replays them to the device later. A new configuration puts the interfaces back to alternate 0,
  // hence the fill.
  auto finish = [&](BusRequest* r, const ControlReply& reply) {
    r->status = WireStatus(reply.result);
    r->actualLength =
        reply.result == WireResult::kOk || reply.result == WireResult::kOverrun ? reply.length : 0;
    if (r->status == USBD_STATUS_SUCCESS) {
      if (r->op == BusOp::kSetConfiguration) {
        configuration_ = r->configurationValue;
        alternate_.fill(0);
      } else if (r->op == BusOp::kSetInterface) {
        alternate_[r->interfaceNumber & 31] = r->alternateSetting;
      }
    }
    done->push_back(r);
  };

  if (controlActive_ != nullptr) {
    // While a delayed reply is pending, the rest of the control queue waits, port resets included.
    // A request that is never answered blocks it until Cancel or CancelAll removes it.
    if (controlNever_ || frame < controlDueFrame_) return;
    BusRequest* r = controlActive_;
    controlActive_ = nullptr;
    finish(r, controlReply_);
    return;  // one control transaction per frame
  }
  if (control_.empty()) return;
  BusRequest* r = control_.front();
  control_.pop_front();

  SetupPacket setup;
  uint8_t* data = nullptr;
  switch (r->op) {
    case BusOp::kControl:
      setup = r->setup;
      data = r->buffer;
      break;
    case BusOp::kSetConfiguration:
      setup = StandardSetup(0x00, kReqSetConfiguration, r->configurationValue, 0);
      break;
    case BusOp::kSetInterface:
      setup = StandardSetup(0x01, kReqSetInterface, r->alternateSetting, r->interfaceNumber);
      break;
    case BusOp::kResetEndpoint: {
      Endpoint& ep = endpoints_[Index(r->endpoint)];
      // The host-side halt is lifted before the device has answered, whatever that answer will be.
      // Isochronous pipes do not halt, so for them the request ends here without a transfer.
      ep.halted = false;
      if (r->pipeType == UsbdPipeTypeIsochronous) {
        r->status = USBD_STATUS_SUCCESS;
        done->push_back(r);
        return;
      }
      setup = StandardSetup(0x02, kReqClearFeature, kFeatureEndpointHalt, r->endpoint);
      break;
    }
    case BusOp::kResetPort:
      // Requests failed by the reset enter `done` before the reset itself, so their callbacks run
      // first. The connection state is read after the reset.
      ResetPortLocked(done);
      r->status = (model_->Port().connected) ? USBD_STATUS_SUCCESS : USBD_STATUS_DEVICE_GONE;
      done->push_back(r);
      return;
    default:
      r->status = USBD_STATUS_INVALID_PARAMETER;
      done->push_back(r);
      return;
  }
  ControlReply reply = ControlLocked(setup, data);
  // The model has already handled the request at this point; just its completion is held back. One
  // frame is 1 ms, so a delay of 3 taken in frame 100 completes in frame 103.
  if (reply.never) {
    controlActive_ = r;
    controlNever_ = true;
  } else if (reply.delayMs > 0) {
    controlActive_ = r;
    controlNever_ = false;
    controlDueFrame_ = frame + reply.delayMs;
    controlReply_ = reply;
  } else {
    finish(r, reply);
  }
}

// Moves at most one packet per call; `started` and `nextPacket` carry the head request from frame
// to frame. The loop repeats only after dropping a request whose start frame is unusable, so the
// one behind it can still use this frame.
void VirtualBus::ServeIsoLocked(Endpoint& ep, uint32_t frame, std::vector<BusRequest*>* done) {
  while (!ep.queue.empty()) {
    BusRequest* r = ep.queue.front();
    if (!ep.started) {
      if (!r->asap && r->startFrame != frame) {
        // In frame 100 a start frame of 110 waits and one of 1123 is the last accepted. 1124, or
        // anything before 100, fails with a bad start frame.
        if (r->startFrame > frame && r->startFrame - frame < 1024) return;  // not yet
        ep.queue.pop_front();
        r->errorCount = 0;
        NotAccessed(r, 0);
        r->status = USBD_STATUS_BAD_START_FRAME;
        done->push_back(r);
        continue;
      }
      ep.started = true;
      ep.nextPacket = 0;
      // Tells the submitter of an ASAP request which frame it really began in.
      r->startFrame = frame;
      r->errorCount = 0;
      r->actualLength = 0;
    }
    const uint32_t i = ep.nextPacket;
    const ULONG offset = r->packets[i].Offset;
    // A packet's room is the gap to the next offset, capped by the packet size: offsets 0 and 192
    // with a maximum of 100 give 100 bytes. Submit has checked that offsets do not decrease, so
    // the subtraction cannot wrap.
    const ULONG end = i + 1 < r->numberOfPackets ? r->packets[i + 1].Offset : r->length;
    const uint32_t capacity = std::min<uint32_t>(end - offset, r->maxPacketSize);
    PacketReply reply =
        model_->IsoIn(r->endpoint, frame, std::span<uint8_t>(r->buffer + offset, capacity));
    USBD_STATUS status = WireStatus(reply.result);
    uint32_t length = reply.length;
    if (length > capacity) {
      length = capacity;
      if (status == USBD_STATUS_SUCCESS) status = USBD_STATUS_DATA_OVERRUN;
    }
    r->packets[i].Length = length;
    r->packets[i].Status = status;
    if (status != USBD_STATUS_SUCCESS) ++r->errorCount;
    // Sums the packet lengths. Data stays at each packet's own offset, so short packets leave gaps
    // and this is not the end of the data in the buffer.
    r->actualLength += length;
    ep.nextPacket = i + 1;
    bool finished = false;
    // The current packet keeps its own result; the ones after it are marked as not accessed.
    if (reply.failTransfer) {
      NotAccessed(r, i + 1);
      r->status = USBD_STATUS_ISOCH_REQUEST_FAILED;
      finished = true;
    } else if (ep.nextPacket == r->numberOfPackets) {
      // The request fails as a whole only if every packet failed. With 7 errors in 8 packets it
      // still succeeds, and the caller has to look at the packet statuses.
      r->status = r->errorCount == r->numberOfPackets ? USBD_STATUS_ISOCH_REQUEST_FAILED
                                                      : USBD_STATUS_SUCCESS;
      finished = true;
    }
    if (finished) {
      ep.queue.pop_front();
      ep.started = false;
      ep.nextPacket = 0;
      done->push_back(r);
    }
    return;  // one packet per frame
  }
}

// The budget is per endpoint and frame and is shared by its queued requests: with 19 packets, a
// request that takes 3 leaves 16 for the next. Here ep.nextPacket counts bytes, not packets.
void VirtualBus::ServeBulkLocked(Endpoint& ep, uint32_t frame, std::vector<BusRequest*>* done) {
  uint32_t budget = options_.bulkPacketsPerFrame;
  while (!ep.queue.empty() && budget > 0) {
    BusRequest* r = ep.queue.front();
    auto finish = [&](USBD_STATUS status) {
      r->status = status;
      r->actualLength = ep.nextPacket;
      ep.queue.pop_front();
      ep.started = false;
      ep.nextPacket = 0;
      done->push_back(r);
    };
    // A halted endpoint fails its queued requests without asking the device and without using
    // budget. The halt lasts until kResetEndpoint or a port reset.
    if (ep.halted) {
      finish(USBD_STATUS_ENDPOINT_HALTED);
      continue;
    }
    if (!ep.started) {
      ep.started = true;
      ep.nextPacket = 0;
      r->startFrame = frame;
    }
    const bool interrupt = r->pipeType == UsbdPipeTypeInterrupt;
    if (interrupt) {
      // Polls are counted from the request's first frame: started in frame 100 with interval 8, it
      // is polled in 100, 108 and 116. An interval of 0 counts as 1, which also avoids a division
      // by zero.
      const uint32_t interval = std::max<uint32_t>(1, r->interval);
      if ((frame - r->startFrame) % interval != 0) return;
      budget = 1;
    }
    const bool in = (r->endpoint & 0x80) != 0;
    bool ended = false;
    while (budget > 0) {
      --budget;
      const uint32_t moved = ep.nextPacket;
      // A request of length 0 still makes one call with an empty span and then completes, because
      // 0 bytes moved equals its length.
      const uint32_t chunk = std::min<uint32_t>(r->maxPacketSize, r->length - moved);
      PacketReply reply =
          model_->BulkOrInterrupt(r->endpoint, std::span<uint8_t>(r->buffer + moved, chunk));
      USBD_STATUS status = WireStatus(reply.result);
      uint32_t length = reply.length;
      if (length > chunk) {
        length = chunk;
        if (status == USBD_STATUS_SUCCESS) status = USBD_STATUS_DATA_OVERRUN;
      }
      // Leaves before nextPacket is advanced, so bytes of the failing packet are not in
      // actualLength. A stall also halts the endpoint, which fails the requests behind it.
      if (status != USBD_STATUS_SUCCESS) {
        if (status == USBD_STATUS_STALL_PID) ep.halted = true;
        finish(status);
        ended = true;
        break;
      }
      ep.nextPacket = moved + length;
      if (reply.failTransfer) {
        finish(USBD_STATUS_DEV_NOT_RESPONDING);
        ended = true;
        break;
      }
      // Tested before the short-packet rule: 100 bytes in packets of 64 end with one of 36, which
      // completes the request and is no short transfer even without shortOk.
      if (ep.nextPacket == r->length) {
        finish(USBD_STATUS_SUCCESS);
        ended = true;
        break;
      }
      if (in && length < r->maxPacketSize) {  // a short packet ends an IN transfer
        finish(r->shortOk ? USBD_STATUS_SUCCESS : USBD_STATUS_ERROR_SHORT_TRANSFER);
        ended = true;
        break;
      }
      if (!in && length < chunk) break;  // the device took less; the rest goes next frame
    }
    // `ended` is false when the budget ran out or the device took less, and the request resumes in
    // a later frame. An interrupt endpoint stops here even after a completion, so its next request
    // begins no earlier than the next frame.
    if (!ended || interrupt) return;
  }
}

// Ends all requests of an endpoint but leaves `halted` to the caller. Just a started head has
// progress to keep: its finished packets, or its byte count for bulk. The other isochronous
// requests have all their packets marked as not accessed.
void VirtualBus::FailEndpointLocked(Endpoint& ep, USBD_STATUS status,
                                    std::vector<BusRequest*>* done) {
  bool head = true;
  for (BusRequest* r : ep.queue) {
    if (r->op == BusOp::kIsochronous) {
      if (!(head && ep.started)) {
        r->errorCount = 0;
        NotAccessed(r, 0);
      } else {
        NotAccessed(r, ep.nextPacket);
      }
    } else if (head && ep.started) {
      r->actualLength = ep.nextPacket;
    }
    r->status = status;
    done->push_back(r);
    head = false;
  }
  ep.queue.clear();
  ep.started = false;
  ep.nextPacket = 0;
}

void VirtualBus::ResetPortLocked(std::vector<BusRequest*>* done) {
  model_->ResetPort();
  for (Endpoint& ep : endpoints_) {
    FailEndpointLocked(ep, USBD_STATUS_DEV_NOT_RESPONDING, done);
    ep.halted = false;
  }
  // The hub driver puts the device back into the configuration it had.
  if (configuration_ != 0) {
    // The configuration goes first because selecting it returns the interfaces to alternate 0,
    // which is also why zero entries need no request. The replies are not looked at, and control
    // requests still queued survive the reset.
    ControlLocked(StandardSetup(0x00, kReqSetConfiguration, configuration_, 0), nullptr);
    for (size_t i = 0; i < alternate_.size(); ++i) {
      if (alternate_[i] != 0) {
        ControlLocked(
            StandardSetup(0x01, kReqSetInterface, alternate_[i], static_cast<uint16_t>(i)),
            nullptr);
      }
    }
  }
}

// The frame code relies on these checks and does not repeat them. A refused request completes
// right here on the caller's thread, before Submit returns.
void VirtualBus::Submit(BusRequest* request) {
  request->status = USBD_STATUS_PENDING;
  request->actualLength = 0;
  request->errorCount = 0;
  USBD_STATUS refuse = USBD_STATUS_SUCCESS;
  switch (request->op) {
    case BusOp::kIsochronous:
      if ((request->endpoint & 0x80) == 0) refuse = USBD_STATUS_NOT_SUPPORTED;  // IN only
      if (request->numberOfPackets == 0 || request->packets == nullptr ||
          request->maxPacketSize == 0 || request->buffer == nullptr) {
        refuse = USBD_STATUS_INVALID_PARAMETER;
        break;
      }
      // Packets lie in the buffer, in order (packet i may fill up to the next offset).
      for (uint32_t i = 0; i < request->numberOfPackets; ++i) {
        const ULONG end =
            i + 1 < request->numberOfPackets ? request->packets[i + 1].Offset : request->length;
        if (request->packets[i].Offset > end || end > request->length) {
          refuse = USBD_STATUS_INVALID_PARAMETER;
        }
      }
      break;
    case BusOp::kBulkOrInterrupt:
      if (request->maxPacketSize == 0 || (request->length > 0 && request->buffer == nullptr)) {
        refuse = USBD_STATUS_INVALID_PARAMETER;
      }
      break;
    case BusOp::kControl:
      // ControlLocked sizes its span by wLength, not by the request's length, so the buffer has to
      // cover wLength.
      if (request->setup.wLength > 0 &&
          (request->buffer == nullptr || request->length < request->setup.wLength)) {
        refuse = USBD_STATUS_INVALID_PARAMETER;
      }
      break;
    default:
      break;
  }
  if (refuse != USBD_STATUS_SUCCESS) {
    request->status = refuse;
    if (request->op == BusOp::kIsochronous && request->packets) {
      request->errorCount = 0;
      NotAccessed(request, 0);
    }
    request->done(request);
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (request->op == BusOp::kIsochronous || request->op == BusOp::kBulkOrInterrupt) {
    endpoints_[Index(request->endpoint)].queue.push_back(request);
  } else {
    control_.push_back(request);
  }
}

// Looks in each place a request can wait. One that is not found has already been taken out to
// complete, so nothing is done and its callback does not run twice.
void VirtualBus::Cancel(BusRequest* request) {
  std::vector<BusRequest*> done;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    bool found = false;
    if (auto held = std::find_if(heldPort_.begin(), heldPort_.end(),
                                 [&](const HeldPort& h) { return h.request == request; });
        held != heldPort_.end()) {
      heldPort_.erase(held);
      found = true;
    } else if (controlActive_ == request) {
      controlActive_ = nullptr;
      controlNever_ = false;
      found = true;
    } else if (auto it = std::find(control_.begin(), control_.end(), request);
               it != control_.end()) {
      control_.erase(it);
      found = true;
    } else if (request->op == BusOp::kIsochronous || request->op == BusOp::kBulkOrInterrupt) {
      Endpoint& ep = endpoints_[Index(request->endpoint)];
      auto it = std::find(ep.queue.begin(), ep.queue.end(), request);
      if (it != ep.queue.end()) {
        const bool head = it == ep.queue.begin() && ep.started;
        if (request->op == BusOp::kIsochronous) {
          if (!head) request->errorCount = 0;
          NotAccessed(request, head ? ep.nextPacket : 0);
        } else if (head) {
          request->actualLength = ep.nextPacket;
        }
        if (head) {
          // Without this reset the next request in the queue would take over the cancelled one's
          // position and skip its own start.
          ep.started = false;
          ep.nextPacket = 0;
        }
        ep.queue.erase(it);
        found = true;
      }
    }
    if (!found) return;
    request->status = USBD_STATUS_CANCELED;
    done.push_back(request);
  }
  Finish(done);
}

void VirtualBus::AbortEndpoint(uint8_t endpoint) {
  std::vector<BusRequest*> done;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Requests for endpoint 0 wait in control_, so there is no endpoint queue to abort.
    if ((endpoint & 0x0F) == 0) return;
    FailEndpointLocked(endpoints_[Index(endpoint)], USBD_STATUS_CANCELED, &done);
  }
  Finish(done);
}

void VirtualBus::SubmitPort(BusRequest* request) {
  std::vector<BusRequest*> done;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const PortReply reply = model_->PortRequest();
    if (reply.never || reply.delayMs > 0) {
      // frame_ is the number of the next frame to run: at 50, a delay of 5 answers in frame 55.
      // The port state is read then, not now.
      heldPort_.push_back(
          {request, frame_.load(std::memory_order_relaxed) + reply.delayMs, reply.never});
      return;
    }
    AnswerPortLocked(request, &done);
  }
  Finish(done);
}

// A status is answered at once; a reset goes to endpoint 0's queue, served in a frame.
void VirtualBus::AnswerPortLocked(BusRequest* request, std::vector<BusRequest*>* done) {
  if (request->op == BusOp::kGetPortStatus) {
    const PortState port = model_->Port();
    request->portStatus =
        (port.enabled ? USBD_PORT_ENABLED : 0) | (port.connected ? USBD_PORT_CONNECTED : 0);
    request->status = USBD_STATUS_SUCCESS;
    done->push_back(request);
  } else {
    control_.push_back(request);
  }
}

// Reads the model's port directly, without PortRequest, so a hub that holds back its answers does
// not delay this call.
uint32_t VirtualBus::PortStatus() {
  std::lock_guard<std::mutex> lock(mutex_);
  const PortState port = model_->Port();
  return (port.enabled ? USBD_PORT_ENABLED : 0) | (port.connected ? USBD_PORT_CONNECTED : 0);
}

// Requests are collected under the lock and called back afterwards. A callback may submit again,
// so the bus need not be empty on return.
void VirtualBus::CancelAll() {
  std::vector<BusRequest*> done;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (BusRequest* r : control_) {
      r->status = USBD_STATUS_CANCELED;
      done.push_back(r);
    }
    control_.clear();
    for (const HeldPort& h : heldPort_) {
      h.request->status = USBD_STATUS_CANCELED;
      done.push_back(h.request);
    }
    heldPort_.clear();
    if (controlActive_ != nullptr) {
      controlActive_->status = USBD_STATUS_CANCELED;
      done.push_back(controlActive_);
      controlActive_ = nullptr;
      controlNever_ = false;
    }
    for (Endpoint& ep : endpoints_) FailEndpointLocked(ep, USBD_STATUS_CANCELED, &done);
  }
  Finish(done);
}

// A request whose callback is still about to run has left the queues and is not counted.
size_t VirtualBus::Outstanding() {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = control_.size() + (controlActive_ ? 1 : 0) + heldPort_.size();
  for (const Endpoint& ep : endpoints_) n += ep.queue.size();
  return n;
}

}  // namespace qx::usb
