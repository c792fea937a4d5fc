// The bus backend on real USB: the camera plugged into this machine, reached through libusb-1.0.
// The bus device object hands it the same BusRequests the virtual bus gets; each ends exactly
// once through its `done` callback, from the backend's event thread (which runs libusb's event
// handling and sleeps while nothing happens) or, for the configuration, interface, pipe-reset
// and port-reset requests that libusb only offers as blocking calls, from its request thread.
//
// What the driver relies on and how it is met:
//   - control transfers: any request type, both directions, the bytes moved returned;
//   - set configuration: selects the configuration when it is not already the active one and
//     claims its interfaces (a kernel driver holding one is detached only when asked);
//   - set interface: libusb_set_interface_alt_setting;
//   - isochronous IN: one libusb transfer per request, packet i of up to min(next offset -
//     offset, maximum packet size) bytes at its offset, per-packet length and status, the error
//     count, started as soon as possible (libusb gives no way to name a start frame);
//   - bulk and interrupt transfers, a short IN transfer an error when the request says so;
//   - Cancel ends a transfer through libusb_cancel_transfer (it still completes, CANCELED unless
//     it had already finished); AbortEndpoint cancels every transfer of the endpoint and returns
//     once each has come back;
//   - reset endpoint: clears the halt of a bulk or interrupt endpoint (an isochronous endpoint
//     has none, nothing is sent); reset port: libusb_reset_device;
//   - port status: connected and enabled while the device answers, neither once it has gone.
// A device that has gone ends every request with USBD_STATUS_DEVICE_GONE; nothing waits forever.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/usb/backend.h"

namespace qx::libusb {

// The camera's vendor and product id, the default the backend looks for.
inline constexpr uint16_t kCameraVendorId = 0xF0C7;
inline constexpr uint16_t kCameraProductId = 0x0710;

// Which device to open: by vendor/product id ("f0c7:0710", four hex digits each) or by bus and
// address ("1:7", "001:007", decimal). Empty: the first device with the camera's ids.
struct Selector {
  bool byAddress = false;
  uint16_t vendorId = kCameraVendorId, productId = kCameraProductId;
  uint8_t bus = 0, address = 0;
};
bool ParseSelector(const std::string& text, Selector* out, std::string* why);

struct DeviceInfo {
  uint8_t bus = 0, address = 0;
  uint16_t vendorId = 0, productId = 0;
};
// Devices with the given ids on this machine's buses, in libusb's order. False with a reason
// when libusb cannot be started (no USB at all is an empty list, not an error).
bool ListDevices(uint16_t vendorId, uint16_t productId, std::vector<DeviceInfo>* out,
                 std::string* why);

class LibusbBackend final : public usb::BusBackend {
 public:
  struct Options {
    Selector selector;
    bool detachKernelDriver = false;  // detach a kernel driver bound to the camera's interfaces
  };
  // Finds and opens the device and starts the event thread. Null with a one-line reason (what
  // failed and what to do) on failure.
  static std::unique_ptr<LibusbBackend> Open(const Options& options, std::string* why);
  // Cancels what is still in flight, waits for it, releases the interfaces and closes.
  ~LibusbBackend() override;
  LibusbBackend(const LibusbBackend&) = delete;
  LibusbBackend& operator=(const LibusbBackend&) = delete;

  const DeviceInfo& Info() const;

  // BusBackend
  void Submit(usb::BusRequest* request) override;
  void Cancel(usb::BusRequest* request) override;
  void AbortEndpoint(uint8_t endpoint) override;
  uint32_t PortStatus() override;
  uint32_t FrameNumber() override;

  // Requests the backend holds, for tests and teardown checks.
  size_t Outstanding();
  // The reason the last set-configuration failed ("" when none did), for messages.
  std::string LastError();

  struct Impl;

 private:
  LibusbBackend() = default;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qx::libusb
