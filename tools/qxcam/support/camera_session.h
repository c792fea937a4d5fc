// The options every command that runs the driver takes (settings store, system root, the
// simulated camera, the clock), and starting the hosted driver with them: the settings store
// is installed on first use, and failures end the command with the shared exit codes.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>
#include <string>

#include "support/driver_host.h"
#include "support/exit_codes.h"

namespace qxtool {

struct SessionArgs {
  std::string registry, state;
  std::string scene = "test", y4m, faults;
  double speed = 1;
  bool noInstall = false;
  // --usb [VID:PID|BUS:ADDR]: a camera on this machine's USB instead of the simulated one.
  bool usb = false;
  std::string usbDevice;
  bool usbDetach = false;
};

void AddSessionOptions(CLI::App* app, SessionArgs& args);

// Resolved directories (defaults filled in).
std::string RegistryDirOf(const SessionArgs& args);
std::string StateDirOf(const SessionArgs& args);

// Checks the options, installs the settings store when it is missing (unless --no-install),
// and starts the driver on the simulated camera. Ends the command on failure.
std::unique_ptr<DriverHost> StartSession(const SessionArgs& args, std::FILE* usbLog = nullptr);

// Opens the video pin with `format`. Ends the command on failure (exit 3), naming a stored value
// outside its range that may be the cause and the command that mends it.
std::unique_ptr<qx::stream::Pin> OpenPinOrFail(DriverHost& host, const OfferedFormat& format,
                                               const SessionArgs& args);

}  // namespace qxtool
