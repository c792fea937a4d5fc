// The framework under the stream-class client, over a device model on the virtual bus: a kernel
// runtime per test, the test device layer registered, the bus running on its own thread.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/stream/client.h"
#include "platform/usb/bus_device.h"
#include "platform/usb/virtual_bus.h"
#include "tests/framework/scripted_device.h"
#include "tests/framework/test_layer.h"
#include "tests/kernel/fixture.h"

namespace qx::framework::test {

inline constexpr LONGLONG kSecond = 10000000;

class FrameworkTest : public kernel::test::KernelTest {
 protected:
  // Simulated time runs this much faster than real time.
  virtual double Scale() const { return 20.0; }
  // Virtual time: the clock also jumps when every thread waits (with a scale of 0, only then).
  virtual bool VirtualTime() const { return false; }

  void SetUp() override {
    kernel::Options options;
    options.virtualTime = VirtualTime();
    KernelTest::Start(options, Scale());
    ResetLayer();
    stream::SetContractHandler([this](const std::string& m) {
      std::lock_guard<std::mutex> lock(mutex_);
      violations_.push_back(m);
    });
    ASSERT_EQ(TestDriverEntry(&driver_), STATUS_SUCCESS);
  }

  void TearDown() override {
    pins_.clear();
    device_.reset();
    if (bus_) {
      bus_->Stop();
      bus_->CancelAll();
      rt_->Quiesce();
    }
    busDevice_.reset();
    bus_.reset();
    stream::SetContractHandler({});
    EXPECT_TRUE(Violations().empty()) << Violations().front();
    for (const std::string& e : rt_->FatalErrors()) ADD_FAILURE() << "fatal: " << e;
    KernelTest::TearDown();
  }

  // Makes the device model (kept by the fixture, so it outlives the bus) and attaches it.
  template <typename T, typename... A>
  T& Make(A&&... args) {
    auto model = std::make_unique<T>(std::forward<A>(args)...);
    T& ref = *model;
    models_.push_back(std::move(model));
    Attach(&ref);
    return ref;
  }

  // Takes the device and the bus down (between the cases of a table).
  void Detach() {
    device_.reset();
    if (bus_) bus_->Stop();
    busDevice_.reset();
    bus_.reset();
    ResetLayer();
  }

  void Attach(usb::DeviceModel* model) {
    bus_ = std::make_unique<usb::VirtualBus>(model);
    ASSERT_EQ(usb::BusDevice::Create(bus_.get(), &busDevice_), STATUS_SUCCESS);
    bus_->Start();
  }

  NTSTATUS CreateDevice() {
    return stream::Device::Create(&driver_, busDevice_->DeviceObject(), &device_);
  }

  PVOID DeviceData() const { return CamDeviceDataFromExtension(device_->Extension()); }

  // Opens stream n with the test format; the pin is kept by the fixture.
  NTSTATUS Open(ULONG n, stream::Pin** out, ULONG imageBytes = kImageBytes) {
    std::vector<uint8_t> format = TestFormat(imageBytes);
    std::unique_ptr<stream::Pin> pin;
    const NTSTATUS status = device_->Open(n, reinterpret_cast<PKSDATAFORMAT>(format.data()), &pin);
    if (NT_SUCCESS(status)) {
      *out = pin.get();
      pins_.push_back(std::move(pin));
    }
    return status;
  }

  // Client buffers for reads, kept until the test ends.
  PVOID Buffer(ULONG size) {
    buffers_.emplace_back(size, 0);
    return buffers_.back().data();
  }

  // Opens stream 0 on a scripted device, pauses it and queues `reads` reads (tags 1..reads).
  stream::Pin* Ready(ScriptedDevice** out, int reads, ULONG image = kImageBytes) {
    ScriptedDevice& device = Make<ScriptedDevice>();
    *out = &device;
    EXPECT_EQ(CreateDevice(), STATUS_SUCCESS);
    stream::Pin* pin = nullptr;
    EXPECT_EQ(Open(0, &pin, image), STATUS_SUCCESS);
    if (pin == nullptr) return nullptr;
    EXPECT_EQ(pin->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    for (int i = 0; i < reads; ++i) Queue(pin, i + 1, image);
    return pin;
  }
  void Queue(stream::Pin* pin, uint64_t tag, ULONG size = kImageBytes) {
    EXPECT_EQ(pin->QueueRead(Buffer(size), size, tag), STATUS_PENDING);
  }
  std::vector<FinishedFrame> Frames() {
    std::lock_guard<std::mutex> lock(Layer().mutex);
    return Layer().frames;
  }

  std::vector<std::string> Violations() {
    std::lock_guard<std::mutex> lock(mutex_);
    return violations_.empty() ? std::vector<std::string>{} : violations_;
  }

  DRIVER_OBJECT driver_{};
  std::vector<std::unique_ptr<usb::DeviceModel>> models_;
  std::unique_ptr<usb::VirtualBus> bus_;
  std::unique_ptr<usb::BusDevice> busDevice_;
  std::unique_ptr<stream::Device> device_;
  std::vector<std::unique_ptr<stream::Pin>> pins_;
  std::deque<std::vector<uint8_t>> buffers_;
  std::mutex mutex_;
  std::vector<std::string> violations_;
};

}  // namespace qx::framework::test
