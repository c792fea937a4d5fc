// The options every command that runs the driver takes (settings store, system root, the
// simulated camera or a USB one, the clock), and opening the camera through the capture library
// with them: the settings store is installed on first use (said on stderr), and failures end the
// command with the shared exit codes. Also the --set NAME=VALUE settings of the camera's
// controls.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "qxcam/qxcam.h"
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
  std::string
      driverImage;  // --driver-image FILE.sys: the kernel image instead of the linked driver
};

void AddSessionOptions(CLI::App* app, SessionArgs& args);

// Resolved directories (defaults filled in).
std::string RegistryDirOf(const SessionArgs& args);
std::string StateDirOf(const SessionArgs& args);

// An open camera of the library, closed (and the library's context freed) on destruction.
class Session {
 public:
  Session() = default;
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  qxcam_device_handle* Handle() const { return handle_; }
  // Closes the camera now; returns what the driver left behind at teardown ("" when clean).
  std::string Close();

 private:
  friend std::unique_ptr<Session> StartSession(const SessionArgs&, qxcam_control_log_fn, void*);
  qxcam_context* context_ = nullptr;
  qxcam_device_handle* handle_ = nullptr;
};

// Checks the options, installs the settings store when it is missing (unless --no-install),
// and opens the camera. Ends the command on failure.
std::unique_ptr<Session> StartSession(const SessionArgs& args, qxcam_control_log_fn log = nullptr,
                                      void* logUser = nullptr);

// "qxcam_error detail" of the library's last failure on this thread.
std::string LibraryError(int code);

// For the message of a stream the driver refuses: "; the settings store holds NAME = V (range
// A..B): qxcam settings set ... mends it" when a stored value is out of its range, else "".
std::string StoredValueHint(const SessionArgs& args);

// One --set NAME=VALUE, checked for its form (the value's range is checked against what the
// driver publishes when it is applied).
struct PropertySetting {
  uint32_t control = 0;
  std::string name;
  bool automatic = false;  // WhiteBalance=auto
  int64_t value = 0;
  std::string text;  // as given
};
// False with a message for an unknown name or a value that is not a number (or "auto" for
// WhiteBalance).
bool ParsePropertySetting(const std::string& text, PropertySetting* out, std::string* why);
// Applies one setting. False with a message; *usage is true when the value itself was at fault
// (out of range, refused).
bool ApplyPropertySetting(qxcam_device_handle* handle, const PropertySetting& setting,
                          std::string* why, bool* usage);

}  // namespace qxtool
