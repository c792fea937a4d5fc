// qxcam sim usb -- COMMAND [ARGS...]: runs COMMAND with the simulated camera plugged in as an
// emulated USB device, so any libusb program sees it (lsusb, qxcam capture --usb, ...).
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sim/setup.h"
#include "support/camera_session.h"

#if QXCAM_HAVE_EMULATED_USB
#include "hosts/libusb/emulated_device.h"
#endif

namespace {

struct SimUsbArgs {
  std::string scene = "test", y4m, faults;
  int bus = 1, address = 2;
  std::vector<std::string> command;
};

[[noreturn]] void Fail(const std::string& what, int code) {
  std::fprintf(stderr, "qxcam sim usb: %s\n", what.c_str());
  std::exit(code);
}

void RunSimUsb(const SimUsbArgs& a) {
#if QXCAM_HAVE_EMULATED_USB
  if (a.command.empty()) Fail("give the command to run after --", qxtool::kExitUsage);
  if (a.bus < 1 || a.bus > 255 || a.address < 1 || a.address > 127)
    Fail("--bus must be 1 to 255 and --address 1 to 127", qxtool::kExitUsage);
  qx::sim::SimOptions o;
  o.scene = a.scene;
  o.y4m = a.y4m;
  o.faults = a.faults;
  std::string why;
  std::unique_ptr<qx::sim::SimCamera> camera = qx::sim::MakeCamera(o, &why);
  if (!camera) Fail(why, qxtool::kExitUsage);
  qx::libusb::EmulatedDevice::Options d;
  d.bus = static_cast<uint8_t>(a.bus);
  d.address = static_cast<uint8_t>(a.address);
  std::unique_ptr<qx::libusb::EmulatedDevice> device =
      qx::libusb::EmulatedDevice::Create(camera.get(), d, &why);
  if (!device) Fail(why, qxtool::kExitIo);

  // The command's environment and arguments are made before the fork: the child of a process
  // with threads may only exec.
  std::vector<std::string> env;
  std::string preload = "libumockdev-preload.so.0", asan = "verify_asan_link_order=0";
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string v = *e;
    if (v.rfind("LD_PRELOAD=", 0) == 0) {
      if (v.size() > 11) preload += ":" + v.substr(11);
    } else if (v.rfind("ASAN_OPTIONS=", 0) == 0) {
      // A sanitizer runtime in the command would refuse to start behind the preloaded library.
      if (v.size() > 13) asan = v.substr(13) + ":" + asan;
    } else {
      env.push_back(v);
    }
  }
  env.push_back("LD_PRELOAD=" + preload);
  env.push_back("ASAN_OPTIONS=" + asan);
  std::vector<char*> envp, argv;
  for (std::string& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  for (const std::string& v : a.command) argv.push_back(const_cast<char*>(v.c_str()));
  argv.push_back(nullptr);
  const std::string cannot = "qxcam sim usb: cannot run " + a.command[0] + "\n";

  const pid_t child = fork();
  if (child < 0) Fail(std::string("cannot start the command: ") + std::strerror(errno), 1);
  if (child == 0) {
    // qxcam ignores SIGPIPE (a closed pipe is a write error there); the command gets the default.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, nullptr);
    execvpe(argv[0], argv.data(), envp.data());
    (void)!write(2, cannot.data(), cannot.size());
    _exit(127);
  }
  // Ctrl-C reaches the command (same process group); this process waits for it.
  std::signal(SIGINT, SIG_IGN);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  device.reset();
  if (WIFEXITED(status)) std::exit(WEXITSTATUS(status));
  std::exit(128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0));
#else
  (void)a;
  Fail("this qxcam was built without the emulated USB device (umockdev)", qxtool::kExitIo);
#endif
}

}  // namespace

void RegisterCommand_sim_usb(CLI::App& app) {
  CLI::App* sim = app.get_subcommand("sim");
  auto args = std::make_shared<SimUsbArgs>();
  CLI::App* u = sim->add_subcommand(
      "usb",
      "Run a command with the simulated camera plugged in as a USB device (emulated through "
      "umockdev): qxcam sim usb -- lsusb -v -d f0c7:0710, or -- qxcam capture --usb ...");
  u->add_option("--scene", args->scene, qx::sim::kSceneHelp)->capture_default_str();
  u->add_option("--y4m", args->y4m, qx::sim::kY4mHelp);
  u->add_option("--sim-faults", args->faults, qx::sim::kFaultsHelp);
  u->add_option("--bus", args->bus, "Bus number of the device")->capture_default_str();
  u->add_option("--address", args->address, "Address of the device")->capture_default_str();
  u->add_option("command", args->command, "The command and its arguments (after --)")->expected(-1);
  u->callback([args] { RunSimUsb(*args); });
}
