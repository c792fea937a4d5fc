// A USB device model behind an emulated usbdevfs node, so that any libusb program in a process
// running under the umockdev preload library sees it as a device plugged into the machine.
//
// The testbed (a sysfs tree and a udev database under a temporary directory, UMOCKDEV_DIR in
// the environment) holds one full-speed device with the model's descriptors; its node
// /dev/bus/usb/BBB/DDD is a FIFO whose ioctls come to a handler in this process. The handler
// turns usbdevfs requests into bus requests on a virtual bus over the model, so the timing, the
// packets and the faults are those of the platform's simulated bus:
//   - SUBMITURB (control, iso with its packet descriptors, bulk, interrupt), reaped later with
//     REAPURB / REAPURBNDELAY; DISCARDURB ends a URB with -ENOENT;
//   - SETCONFIGURATION, SETINTERFACE, CLEAR_HALT, RESET, CLAIM/RELEASE/DISCONNECT_CLAIM, and the
//     few queries libusb makes (capabilities, speed, driver).
// libusb waits for completions by polling the node: the FIFO is kept ready only while a URB
// waits to be reaped, so an idle stream costs no CPU.
//
// A device the model reports as not connected (an unplug) ends the URBs in flight with
// -ESHUTDOWN and answers every later request with ENODEV, as the kernel does for a device that
// has gone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/usb/device_model.h"

namespace qx::libusb {

class EmulatedDevice {
 public:
  struct Options {
    uint8_t bus = 1;
    uint8_t address = 2;
  };
  struct Stats {
    uint64_t submitted = 0;  // URBs taken
    uint64_t reaped = 0;     // URBs handed back
    uint64_t discarded = 0;  // DISCARDURB requests that found their URB
    uint64_t resets = 0;     // RESET requests
    uint64_t clearHalts = 0;
    uint64_t setInterfaces = 0;
  };

  // Builds the testbed (sets UMOCKDEV_DIR for this process and its children) and starts the
  // bus. The model must outlive the device. Null with a one-line reason on failure.
  static std::unique_ptr<EmulatedDevice> Create(usb::DeviceModel* model, const Options& options,
                                                std::string* why);
  ~EmulatedDevice();
  EmulatedDevice(const EmulatedDevice&) = delete;
  EmulatedDevice& operator=(const EmulatedDevice&) = delete;

  // The testbed's root (the value of UMOCKDEV_DIR) and the device node's name as programs
  // open it ("/dev/bus/usb/001/002").
  std::string RootDir() const;
  std::string DevNode() const;

  // The device leaves the bus now (as if its cable were pulled).
  void Unplug();
  Stats GetStats() const;

  struct Impl;

 private:
  EmulatedDevice() = default;
  std::unique_ptr<Impl> impl_;
};

// True when this process runs under the umockdev preload library (it can open emulated nodes).
bool InMockEnvironment();

// For test programs: when this process does not run under the preload library, runs it again
// (same arguments) with the library preloaded, and returns only if that is impossible (then
// false). Returns true at once when the library is already loaded.
bool ReexecUnderPreload(int argc, char** argv);

}  // namespace qx::libusb
