/*
 * Turns the shared command-line options into an open camera, and sends property settings to it. A
 * command registers the options with AddSessionOptions, lets CLI11 fill a SessionArgs and hands
 * that to StartSession, which checks it, prepares the directories and the settings keys, and then
 * puts the library's context and device handle into a Session. Property text takes a path of its
 * own: ParsePropertySetting needs no open camera, so a bad name or number can be reported before
 * one is started, and ApplyPropertySetting later sends the parsed value through the session's
 * handle.
 */
#include "support/camera_session.h"

#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "libqxcam/src/driver_host.h"
#include "libqxcam/src/settings_store.h"
#include "platform/kernel/runtime.h"
#include "sim/faults.h"
#include "sim/scene.h"
#include "sim/setup.h"
#include "support/file_io.h"

namespace qxtool {

// CLI11 keeps references to the fields of a and fills them while parsing, so a must outlive the
// app's parse.
void AddSessionOptions(CLI::App* app, SessionArgs& a) {
  app->add_option("--registry", a.registry,
                  "Settings store directory (default $XDG_STATE_HOME/qxcam/registry)");
  app->add_option("--state", a.state,
                  "System-root directory, where snap.dat lands (default "
                  "$XDG_STATE_HOME/qxcam/systemroot)");
  app->add_flag("--no-install", a.noInstall,
                "Do not write the installation's settings keys on first use: the driver then "
                "runs on its built-in values and cannot save settings");
  app->add_option("--scene", a.scene, qx::sim::kSceneHelp)->capture_default_str();
  app->add_option("--y4m", a.y4m, qx::sim::kY4mHelp);
  app->add_option("--sim-faults", a.faults, qx::sim::kFaultsHelp);
  app->add_option("--speed", a.speed,
                  "Run the simulated camera and the driver's clock this many times faster than "
                  "real time (1 to 1000)")
      ->capture_default_str();
  // A callback rather than a bound string, since the option's presence matters as well as its
  // value: a bare --usb sets usb and leaves usbDevice empty.
  app->add_option_function<std::string>(
         "--usb",
         [&a](const std::string& v) {
           a.usb = true;
           a.usbDevice = v;
         },
         "Use a camera on USB (libusb) instead of the simulated one: the first with the camera's "
         "ids, or the one given as VID:PID (f0c7:0710) or BUS:ADDR (1:7); qxcam list shows them")
      ->expected(0, 1);
  app->add_flag("--usb-detach", a.usbDetach,
                "Detach a kernel driver that holds the USB camera's interface (with --usb)");
  app->add_option("--driver-image", a.driverImage,
                  "Run the driver's 32-bit x86 kernel image (qxcam710.sys) instead of the linked "
                  "driver (the 32-bit x86 build of qxcam only)");
}

std::string RegistryDirOf(const SessionArgs& a) {
  return qxcam::SettingsDir(a.registry);
}

std::string StateDirOf(const SessionArgs& a) {
  return a.state.empty() ? qx::kernel::DefaultSystemRootDir() : a.state;
}

// The detail belongs to the thread's latest failure, so call this straight after the failing call,
// before another library call can replace it. The general text for the code stands in when there
// is no detail.
std::string LibraryError(int code) {
  const std::string d = qxcam_error_detail();
  return d.empty() ? qxcam_strerror(code) : d;
}

// Teardown findings are dropped here; a command that wants to report them calls Close itself
// first.
Session::~Session() {
  Close();
}

// Both pointers are nulled, so a second call, such as the destructor's after an explicit Close,
// does nothing and returns "".
std::string Session::Close() {
  std::string findings;
  if (handle_ != nullptr) {
    const int r = qxcam_close(handle_);
    // Read the detail before qxcam_exit below, while it still describes this close. Other close
    // errors are not returned.
    if (r == QXCAM_ERROR_TEARDOWN) findings = qxcam_error_detail();
    handle_ = nullptr;
  }
  // The context goes last because the handle was opened from it. It may exist without a handle
  // when the open failed.
  if (context_ != nullptr) qxcam_exit(context_);
  context_ = nullptr;
  return findings;
}

// The order matters: option checks come first, so a mistyped option ends the command before
// directories are made or settings keys are written, and the camera is opened last.
std::unique_ptr<Session> StartSession(const SessionArgs& a, qxcam_control_log_fn log,
                                      void* logUser) {
  // Written as a negated range so that NaN fails too: each comparison with NaN is false, while
  // "speed < 1 || speed > 1000" would let it through.
  if (!(a.speed >= 1 && a.speed <= 1000)) FailCommand("--speed must be 1 to 1000", kExitUsage);
  std::string why;
  // The simulated camera's options mean nothing to a camera on USB (for the emulated one they
  // go to qxcam sim usb), and --usb-detach nothing without --usb.
  if (a.usb) {
    const std::string emulated = " (for the emulated USB camera give it to qxcam sim usb)";
    // An option counts as given when it differs from its default in SessionArgs, so "--scene test"
    // together with --usb passes.
    const struct {
      bool given;
      const char* name;
      std::string hint;
    } simOnly[] = {{a.scene != "test", "--scene", emulated},
                   {!a.y4m.empty(), "--y4m", emulated},
                   {!a.faults.empty(), "--sim-faults", emulated},
                   {a.speed != 1, "--speed", ": a USB camera runs at its own pace"}};
    for (const auto& o : simOnly)
      if (o.given)
        FailCommand(std::string(o.name) + " is for the simulated camera, not one on USB" + o.hint,
                    kExitUsage);
  } else if (a.usbDetach) {
    FailCommand("--usb-detach goes with --usb", kExitUsage);
  }
  if (!a.y4m.empty()) CheckInputFile(a.y4m, "--y4m: ");
  {
    // A trial run of the parsers for the sake of their messages and exit codes. The scene built
    // here is thrown away; the library gets the same strings again in the open options below.
    qx::sim::SceneChoice scene;
    if (!qx::sim::MakeNamedScene(a.scene, &scene, &why)) FailCommand(why, kExitUsage);
    if (!qx::sim::ParseFaults(a.faults, &why)) FailCommand("--sim-faults: " + why, kExitUsage);
    if (!a.y4m.empty() && !qx::sim::LoadY4mScene(a.y4m, &why))
      FailCommand("--y4m: " + why, kExitInput);
  }

  const std::string registry = RegistryDirOf(a), state = StateDirOf(a);
  // A home that cannot be written (a service account, a read-only system) needs other places.
  const std::string elsewhere =
      a.registry.empty() ? " (give --registry DIR, and --state DIR, for a place that can be)" : "";
  if (!qxcam::SettingsWritable(registry, &why))
    FailCommand("the settings store cannot be written: " + why + elsewhere, kExitIo);
  std::error_code ec;
  // The error code alone does not decide: the stat below does, and ec just adds the reason to the
  // message. A directory that already exists passes.
  std::filesystem::create_directories(state, ec);
  struct stat st {};
  if (::stat(state.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    FailCommand("--state " + state + " is not a directory" + (ec ? ": " + ec.message() : "") +
                    (a.state.empty() ? " (give --state DIR for a place that can be written)" : ""),
                kExitIo);
  if (!a.driverImage.empty() && !qxcam_has_capability(QXCAM_CAP_DRIVER_IMAGE))
    FailCommand(
        "--driver-image: this qxcam cannot load a driver image (only its 32-bit x86 build "
        "can)",
        kExitUsage);
  // A driver image takes the place of the linked driver, so a build without one is refused only
  // when no image was named.
  if (!qxcam::HaveDriver() && a.driverImage.empty())
    FailCommand("this qxcam was built without the camera driver (the qxcam710 library)", kExitIo);

  if (a.noInstall) {
    if (!qx::kernel::registry::KeyExists(registry, qxcam::SettingsKey("QX710BCONTROL")))
      std::fprintf(stderr,
                   "qxcam: warning: the settings store %s has no keys: the driver runs on its "
                   "built-in values and its settings writes fail (qxcam settings reset installs "
                   "the keys)\n",
                   registry.c_str());
  } else {
    // The kFailed case has no break because FailCommand ends the command.
    switch (qxcam::InstallSettingsIfMissing(registry, &why)) {
      case qxcam::InstallResult::kFailed:
        FailCommand("the settings store cannot be written: " + why, kExitIo);
      case qxcam::InstallResult::kInstalled:
        std::fprintf(stderr, "qxcam: installed the camera's settings in %s/registry.txt\n",
                     registry.c_str());
        break;
      case qxcam::InstallResult::kAlreadyInstalled:
        break;
    }
  }

  // Created before the library calls, which write their pointers straight into it, so the context
  // and the handle have an owner from the moment they exist.
  auto session = std::make_unique<Session>();
  qxcam_init_options init{};
  init.size = sizeof init;
  init.settings_dir = registry.c_str();
  init.state_dir = state.c_str();
  init.no_install = a.noInstall;
  int r = qxcam_init(&session->context_, &init);
  if (r != QXCAM_SUCCESS) FailCommand(LibraryError(r), kExitIo);
  qxcam_open_options o{};
  o.size = sizeof o;
  o.scene = a.scene.c_str();
  o.y4m = a.y4m.empty() ? nullptr : a.y4m.c_str();
  o.faults = a.faults.empty() ? nullptr : a.faults.c_str();
  o.speed = a.speed;
  o.detach_kernel_driver = a.usbDetach;
  o.control_log = log;
  o.control_log_user = logUser;
  o.driver_image = a.driverImage.empty() ? nullptr : a.driverImage.c_str();
  // The library picks the camera by name: "sim", "usb" for the first match, or for example
  // "usb:1:7" when --usb 1:7 was given.
  const std::string name = !a.usb ? "sim" : a.usbDevice.empty() ? "usb" : "usb:" + a.usbDevice;
  r = qxcam_open_by_name(session->context_, name.c_str(), &o, &session->handle_);
  if (r != QXCAM_SUCCESS)
    FailCommand(LibraryError(r), r == QXCAM_ERROR_INVALID_ARG ? kExitUsage : kExitIo);
  return session;
}

// The leading "; " lets callers append the result to a message as it stands, whether or not there
// is a hint.
std::string StoredValueHint(const SessionArgs& a) {
  const std::string stored = qxcam::StoredValuesOutOfRange(RegistryDirOf(a), a.registry);
  return stored.empty() ? "" : "; " + stored;
}

namespace {

// Base 0 accepts decimal, hex and octal: "16" and "0x10" both give 16, while "010" gives 8. Twelve
// characters at most keep the value far inside int64_t. *out is left alone on failure.
bool ParseNumber(const std::string& s, int64_t* out) {
  if (s.empty() || s.size() > 12) return false;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(s.c_str(), &end, 0);
  // Trailing text is refused: for "7x" the end pointer stops at the x.
  if (errno != 0 || end == nullptr || *end != '\0') return false;
  *out = v;
  return true;
}

// Asks for the count first, then fills a list of that size. A negative count, an error, becomes an
// empty list. No handle is passed, so this works before a camera is open.
std::vector<qxcam_control_info> Controls() {
  std::vector<uint32_t> ids(size_t(std::max(0, qxcam_list_controls(nullptr, nullptr, 0))));
  qxcam_list_controls(nullptr, ids.data(), ids.size());
  std::vector<qxcam_control_info> out;
  for (uint32_t id : ids) {
    qxcam_control_info info{};
    if (qxcam_describe_control(nullptr, id, &info) == QXCAM_SUCCESS) out.push_back(info);
  }
  return out;
}

// Lists just the writable controls, since these are the names an error message can offer for
// --set.
std::string Names() {
  std::string all;
  for (const qxcam_control_info& c : Controls())
    if (c.flags & QXCAM_CONTROL_WRITABLE) all += (all.empty() ? "" : ", ") + std::string(c.name);
  return all;
}

}  // namespace

// *out is written only on success, so a failed parse leaves the caller's setting as it was.
bool ParsePropertySetting(const std::string& text, PropertySetting* out, std::string* why) {
  // Splits at the first '=', so a later one belongs to the value. An empty name or an empty value
  // is refused.
  const size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0 || eq + 1 == text.size()) {
    *why = "--set takes NAME=VALUE (got \"" + text + "\")";
    return false;
  }
  const std::string name = text.substr(0, eq), value = text.substr(eq + 1);
  uint32_t id = 0;
  qxcam_control_info info{};
  // The order counts: the description needs the id that the lookup fills in. Unknown and read-only
  // controls get the same message.
  if (qxcam_find_control(name.c_str(), &id) != QXCAM_SUCCESS ||
      qxcam_describe_control(nullptr, id, &info) != QXCAM_SUCCESS ||
      !(info.flags & QXCAM_CONTROL_WRITABLE)) {
    *why = "--set: no settable property \"" + name + "\" (one of " + Names() + ")";
    return false;
  }
  PropertySetting s;
  s.control = id;
  // Takes the library's spelling of the name, which the comparisons with "RegistryRequest" below
  // rely on, rather than the text typed.
  s.name = info.name;
  s.text = text;
  // For a control without the auto flag, "auto" falls through to ParseNumber and fails there as
  // not a number.
  const bool autoable = (info.flags & QXCAM_CONTROL_AUTO) != 0;
  if (autoable && ::strcasecmp(value.c_str(), "auto") == 0) {
    s.automatic = true;
  } else if (!ParseNumber(value, &s.value)) {
    *why = "--set " + s.name + ": \"" + value + "\" is not a number" + (autoable ? " or auto" : "");
    return false;
  }
  // Controls without the camera flag are not range-checked here; theirs is left to the call that
  // applies the setting.
  if ((info.flags & QXCAM_CONTROL_CAMERA) && (s.value < info.minimum || s.value > info.maximum)) {
    *why = "--set " + s.name + ": " + value + " is out of range " + std::to_string(info.minimum) +
           ".." + std::to_string(info.maximum) +
           (s.name == "RegistryRequest" ? " (code 1..21 x 65536 + value 0..65535)" : "");
    return false;
  }
  // A request that writes VideoSetting or AEMETHOD is undone by the stream's close, which saves
  // the values the driver holds over it: say so, and what lasts.
  if (s.name == "RegistryRequest") {
    // The code sits above the low 16 bits: 327683 is 5 x 65536 + 3, so the shift gives 5 and the
    // warning names VideoSetting; 131073 gives 2, AEMETHOD. The setting is still accepted.
    const int64_t code = s.value >> 16;
    const char* held = code == 1 || code == 5 ? "VideoSetting" : code == 2 ? "AEMETHOD" : nullptr;
    if (held != nullptr)
      std::fprintf(stderr,
                   "qxcam: warning: RegistryRequest code %lld writes %s, which the driver saves "
                   "over it when the stream closes; qxcam settings set %s=VALUE (or --set %s) "
                   "lasts\n",
                   static_cast<long long>(code), held, held, held);
  }
  *out = s;
  return true;
}

// *usage lets the caller tell a bad value from a failing device or driver when it chooses how to
// end.
bool ApplyPropertySetting(qxcam_device_handle* handle, const PropertySetting& setting,
                          std::string* why, bool* usage) {
  *usage = false;
  // For an automatic setting the value is still the default 0 and the flag carries the meaning.
  const int r = qxcam_set_control(handle, setting.control, setting.value,
                                  setting.automatic ? QXCAM_CONTROL_VALUE_AUTO : 0);
  if (r == QXCAM_SUCCESS) return true;
  const std::string d = LibraryError(r);
  // Out of range and not supported count as usage errors. A driver error shares the "refused"
  // wording but leaves *usage false.
  if (r == QXCAM_ERROR_OUT_OF_RANGE) {
    *usage = true;
    *why = "--set " + setting.text + ": " + d;
  } else if (r == QXCAM_ERROR_NOT_SUPPORTED || r == QXCAM_ERROR_DRIVER) {
    *usage = r == QXCAM_ERROR_NOT_SUPPORTED;
    *why = "the driver refused --set " + setting.text + ": " + d;
  } else {
    *why = d;
  }
  return false;
}

}  // namespace qxtool
