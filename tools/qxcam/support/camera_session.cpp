#include "support/camera_session.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/kernel/runtime.h"
#if QXCAM_HAVE_LIBUSB
#include "hosts/libusb/libusb_backend.h"
#endif
#include "sim/faults.h"
#include "sim/scene.h"
#include "sim/setup.h"
#include "support/file_io.h"
#include "support/settings_store.h"

namespace qxtool {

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
}

std::string RegistryDirOf(const SessionArgs& a) {
  return SettingsDir(a.registry);
}

std::string StateDirOf(const SessionArgs& a) {
  return a.state.empty() ? qx::kernel::DefaultSystemRootDir() : a.state;
}

std::unique_ptr<DriverHost> StartSession(const SessionArgs& a, std::FILE* usbLog) {
  if (!(a.speed >= 1 && a.speed <= 1000)) FailCommand("--speed must be 1 to 1000", kExitUsage);
  std::string why;
  // The simulated camera's options mean nothing to a camera on USB (for the emulated one they
  // go to qxcam sim usb), and --usb-detach nothing without --usb.
  if (a.usb) {
    const std::string emulated = " (for the emulated USB camera give it to qxcam sim usb)";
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
#if QXCAM_HAVE_LIBUSB
    qx::libusb::Selector selector;
    if (!qx::libusb::ParseSelector(a.usbDevice, &selector, &why)) FailCommand(why, kExitUsage);
#endif
  } else if (a.usbDetach) {
    FailCommand("--usb-detach goes with --usb", kExitUsage);
  }
  if (!a.y4m.empty()) CheckInputFile(a.y4m, "--y4m: ");
  {
    qx::sim::SceneChoice scene;
    if (!qx::sim::MakeNamedScene(a.scene, &scene, &why)) FailCommand(why, kExitUsage);
    if (!qx::sim::ParseFaults(a.faults, &why)) FailCommand("--sim-faults: " + why, kExitUsage);
    if (!a.y4m.empty() && !qx::sim::LoadY4mScene(a.y4m, &why))
      FailCommand("--y4m: " + why, kExitInput);
  }

  const std::string registry = RegistryDirOf(a), state = StateDirOf(a);
  if (!SettingsWritable(registry, &why))
    FailCommand("the settings store cannot be written: " + why, kExitIo);
  std::error_code ec;
  std::filesystem::create_directories(state, ec);
  struct stat st {};
  if (::stat(state.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    FailCommand("--state " + state + " is not a directory" + (ec ? ": " + ec.message() : ""),
                kExitIo);
  if (!HaveDriver())
    FailCommand("this qxcam was built without the camera driver (the qxcam710 library)", kExitIo);

  if (a.noInstall) {
    if (!qx::kernel::registry::KeyExists(registry, SettingsKey("QX710BCONTROL")))
      std::fprintf(stderr,
                   "qxcam: warning: the settings store %s has no keys: the driver runs on its "
                   "built-in values and its settings writes fail (qxcam settings reset installs "
                   "the keys)\n",
                   registry.c_str());
  } else {
    switch (InstallSettingsIfMissing(registry, &why)) {
      case InstallResult::kFailed:
        FailCommand("the settings store cannot be written: " + why, kExitIo);
      case InstallResult::kInstalled:
        std::fprintf(stderr, "qxcam: installed the camera's settings in %s/registry.txt\n",
                     registry.c_str());
        break;
      case InstallResult::kAlreadyInstalled:
        break;
    }
  }

  HostOptions o;
  o.registryDir = registry;
  o.systemRootDir = state;
  // Keys the driver writes into (picture settings, state and snapshot values) come and go as
  // on an installed system; without an installation it may not create any.
  o.registryCreatesKeys = !a.noInstall;
  o.clockScale = a.speed;
  o.scene = a.scene;
  o.y4m = a.y4m;
  o.faults = a.faults;
  o.usbLog = usbLog;
  o.usb = a.usb;
  o.usbDevice = a.usbDevice;
  o.usbDetach = a.usbDetach;
  std::unique_ptr<DriverHost> host = DriverHost::Start(o, &why);
  if (!host) FailCommand(why, kExitIo);
  return host;
}

std::unique_ptr<qx::stream::Pin> OpenPinOrFail(DriverHost& host, const OfferedFormat& format,
                                               const SessionArgs& a) {
  std::unique_ptr<qx::stream::Pin> pin;
  std::string why;
  if (NT_SUCCESS(host.OpenPin(format, &pin, &why))) return pin;
  const std::string stored = StoredValuesOutOfRange(RegistryDirOf(a), a.registry);
  if (!stored.empty()) why += "; " + stored;
  FailCommand(why, kExitIo);
}

}  // namespace qxtool
