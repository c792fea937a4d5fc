/*
 * Routes control requests to the ChipBus registered for their device and answers them from a
 * device model, or from registers and scripted statistics. Construction and destruction keep the
 * process-wide map current. Requests below DISPATCH_LEVEL are carried out within the call; the
 * others wait until RunQueued, and both ways end in Carry and then the completion callback.
 */
#include "tests/chip/chip_bus.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "driver/framework/framework.h"
#include "platform/kernel/ke.h"

namespace qx::chip::test {
namespace {

std::mutex gBusesMu;
std::map<void*, ChipBus*>& Buses() {
  static std::map<void*, ChipBus*> buses;
  return buses;
}

// The lock covers the lookup only, so the bus must outlive any request still using the returned
// pointer.
ChipBus* BusOf(void* device) {
  std::lock_guard<std::mutex> lock(gBusesMu);
  auto it = Buses().find(device);
  return it == Buses().end() ? nullptr : it->second;
}

}  // namespace

ChipBus::ChipBus(CamDeviceData* device) : device_(device) {
  std::lock_guard<std::mutex> lock(gBusesMu);
  Buses()[device] = this;
}

ChipBus::~ChipBus() {
  std::lock_guard<std::mutex> lock(gBusesMu);
  Buses().erase(device_);
}

std::vector<Request> ChipBus::Log() {
  std::lock_guard<std::mutex> lock(mu_);
  return log_;
}

void ChipBus::ClearLog() {
  std::lock_guard<std::mutex> lock(mu_);
  log_.clear();
}

std::vector<Request> ChipBus::Writes() {
  std::vector<Request> out;
  // Log() takes mu_ itself and returns a copy, so this method must not hold the lock.
  for (const Request& r : Log())
    if (!r.in) out.push_back(r);
  return out;
}

size_t ChipBus::Queued() {
  std::lock_guard<std::mutex> lock(mu_);
  return queued_.size();
}

void ChipBus::RunQueued() {
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (queued_.empty()) return;
      work = std::move(queued_.front());
      queued_.pop_front();
    }
    // Runs with mu_ released, because Carry locks it and a callback may queue further work, which
    // this loop then picks up.
    work();
  }
}

void ChipBus::Queue(std::function<void()> work) {
  std::lock_guard<std::mutex> lock(mu_);
  queued_.push_back(std::move(work));
}

int32_t ChipBus::Carry(const Request& r, void* buffer, uint32_t* length) {
  std::lock_guard<std::mutex> lock(mu_);
  log_.push_back(r);
  // The request is already logged, so failed ones show up too. The hook runs under mu_ and must
  // not call Log or Queue.
  if (fail && fail(r)) return STATUS_UNSUCCESSFUL;
  if (model) {
    usb::SetupPacket setup;
    setup.bmRequestType = r.in ? 0xC0 : 0x40;
    setup.bRequest = r.request;
    setup.wValue = r.value;
    setup.wIndex = r.index;
    setup.wLength = uint16_t(r.length);
    std::vector<uint8_t> data(r.in ? r.length : 0);
    const usb::ControlReply reply = model->Control(setup, data);
    if (reply.result != usb::WireResult::kOk) return STATUS_UNSUCCESSFUL;
    if (r.in) {
      std::memcpy(buffer, data.data(), reply.length);
      *length = reply.length;
    }
    return STATUS_SUCCESS;
  }
  if (!r.in) return regs.Write(r.request, r.index, r.value) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
  uint8_t data[8] = {};
  uint32_t n = 2;
  if (r.request == sim::kGroupImage && r.index == sim::kStatsExposureIndex) {
    std::memcpy(data, exposureStats.data(), 8);
    n = 8;
  } else if (r.request == sim::kGroupImage && r.index == sim::kStatsColourIndex) {
    std::memcpy(data, colourStats.data(), 8);
    n = 8;
  } else {
    const std::optional<uint16_t> v = regs.Read(r.request, r.index);
    if (!v) return STATUS_UNSUCCESSFUL;
    // Low byte first: 0x1234 is returned as 34 12, and a one-byte read gets just 34.
    data[0] = uint8_t(*v);
    data[1] = uint8_t(*v >> 8);
  }
  n = std::min(n, r.length);
  std::memcpy(buffer, data, n);
  *length = n;
  return STATUS_SUCCESS;
}

}  // namespace qx::chip::test

using qx::chip::test::ChipBus;
using qx::chip::test::Request;

NTSTATUS CamControlRequestAsync(PVOID DeviceData, UCHAR RequestCode, USHORT Value, USHORT Index,
                                PVOID Buffer, PULONG Length, BOOLEAN DirectionIn,
                                PCAM_COMPLETION_ROUTINE Callback, PVOID Context) {
  ChipBus* bus = qx::chip::test::BusOf(DeviceData);
  if (!bus) return STATUS_DEVICE_DATA_ERROR;
  const Request r{DirectionIn != 0, RequestCode, Value, Index, Length ? *Length : 0};
  // Copies the pointers, not what they point to: Buffer and Length must stay valid until queued
  // work has run. The callback comes after Carry has released mu_, so it can issue another
  // request.
  auto carry = [=] {
    const NTSTATUS status = bus->Carry(r, Buffer, Length);
    if (Callback) Callback(DeviceData, Context, status);
    return status;
  };
  if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
    bus->Queue(carry);
    return STATUS_PENDING;
  }
  return carry();
}
