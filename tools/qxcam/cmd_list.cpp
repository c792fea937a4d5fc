// qxcam list: the cameras qxcam can use, as the capture library lists them: the simulated one,
// and every camera on this machine's USB with the camera's vendor and product id, with its bus
// and address.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>
#include <string>

#include "qxcam/qxcam.h"

namespace {

// Opens a library context, walks its device list once, and in that one loop prints a table row per
// camera or adds a JSON object to a string that goes out after the loop. Messages go to stderr,
// which leaves stdout to the list. The list is freed before the context it came from is closed.
void RunList(bool json) {
  qxcam_context* context = nullptr;
  if (qxcam_init(&context, nullptr) != QXCAM_SUCCESS) {
    std::fprintf(stderr, "qxcam list: %s\n", qxcam_error_detail());
    return;
  }
  qxcam_device** list = nullptr;
  const int count = qxcam_get_device_list(context, &list);
  // The text is copied here, before the loop calls the library again, and is printed after the
  // cameras.
  const std::string note = qxcam_error_detail();
  std::string out;
  for (int i = 0; i < count; ++i) {
    qxcam_device_info d{};
    qxcam_get_device_info(list[i], &d);
    char id[16];
    std::snprintf(id, sizeof id, "%04x:%04x", d.vendor_id, d.product_id);
    if (json)
      out += std::string(out.empty() ? "[" : ",\n ") + "{\"kind\":\"" +
             (d.kind == QXCAM_DEVICE_SIM ? "sim" : "usb") + "\",\"id\":\"" + id +
             "\",\"bus\":" + std::to_string(d.bus) + ",\"address\":" + std::to_string(d.address) +
             "}";
    else if (d.kind == QXCAM_DEVICE_SIM)
      std::printf("sim      %04x:%04x  the simulated camera         qxcam capture\n", d.vendor_id,
                  d.product_id);
    else
      std::printf("usb      %04x:%04x  bus %03u address %03u      qxcam capture --usb %u:%u\n",
                  d.vendor_id, d.product_id, d.bus, d.address, d.bus, d.address);
  }
  // With no cameras the string is empty, so this prints []; otherwise the string already starts
  // with the bracket.
  if (json) std::printf("%s]\n", out.empty() ? "[" : out.c_str());
  if (!note.empty()) std::fprintf(stderr, "qxcam list: %s\n", note.c_str());
  qxcam_free_device_list(list, 1);
  qxcam_exit(context);
}

}  // namespace

void RegisterCommand_list(CLI::App& app) {
  // Shared ownership, because the parser writes the flag and runs the callback after this function
  // has returned.
  auto json = std::make_shared<bool>(false);
  CLI::App* l = app.add_subcommand("list", "List the cameras: the simulated one and those on USB");
  l->add_flag("--json", *json, "Print them as JSON (kind, id, bus, address)");
  l->callback([json] { RunList(*json); });
}
