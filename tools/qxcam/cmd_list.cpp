// qxcam list: the cameras qxcam can use: the simulated one, and every camera on this machine's
// USB with the camera's vendor and product id, with its bus and address.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>
#include <vector>

#if QXCAM_HAVE_LIBUSB
#include "hosts/libusb/libusb_backend.h"
#endif

namespace {

void RunList() {
  std::printf("sim      f0c7:0710  the simulated camera         qxcam capture\n");
#if QXCAM_HAVE_LIBUSB
  std::vector<qx::libusb::DeviceInfo> found;
  std::string why;
  if (!qx::libusb::ListDevices(qx::libusb::kCameraVendorId, qx::libusb::kCameraProductId, &found,
                               &why)) {
    std::fprintf(stderr, "qxcam list: no USB cameras: %s\n", why.c_str());
    return;
  }
  for (const auto& d : found) {
    std::printf("usb      %04x:%04x  bus %03u address %03u      qxcam capture --usb %u:%u\n",
                d.vendorId, d.productId, d.bus, d.address, d.bus, d.address);
  }
#else
  std::fprintf(stderr, "qxcam list: this qxcam was built without USB support (libusb-1.0)\n");
#endif
}

}  // namespace

void RegisterCommand_list(CLI::App& app) {
  app.add_subcommand("list", "List the cameras: the simulated one and those on USB")
      ->callback(RunList);
}
