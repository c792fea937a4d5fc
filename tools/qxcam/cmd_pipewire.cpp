// qxcam pipewire: publishes the camera as a PipeWire Video/Source node (media.role Camera) until
// Ctrl-C or SIGTERM, so that PipeWire consumers (pipewiresrc, the camera portal, recorders) find
// it among the cameras.
#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/exit_codes.h"
#include "support/interrupt.h"

#if QXCAM_HAVE_PIPEWIRE
#include "media/camera/camera.h"
#include "media/pipewire/camera_node.h"
#endif

namespace {

// Opens a camera, wraps it in a PipeWire node and serves it from a second thread while the first
// one polls for a signal, the time limit or an early end of the service. Three atomics join the
// two threads: one asks the node to stop, the others report its result and that it has ended. The
// teardown has a fixed order: stop, join, read the counters, destroy the node, then the camera.
// Built without PipeWire, the command still exists but just reports that and fails.
struct PipewireArgs {
  std::string device = "sim", scene, y4m, faults;
  std::string name = "qxcam-camera", description = "qxcam camera", remote;
  double seconds = 0;
};

// std::exit does not run the destructors of the caller's local objects, so whatever must be shut
// down in order has to be released before this is called.
[[noreturn]] void Fail(const std::string& what, int code) {
  std::fprintf(stderr, "qxcam pipewire: %s\n", what.c_str());
  std::exit(code);
}

void RunPipewire(const PipewireArgs& a) {
#if QXCAM_HAVE_PIPEWIRE
  if (a.seconds < 0) Fail("--seconds must not be negative", qxtool::kExitUsage);
  qx::media::OpenOptions o;
  o.device = a.device;
  o.scene = a.scene;
  o.y4m = a.y4m;
  o.faults = a.faults;
  std::string why;
  std::unique_ptr<qx::media::Camera> camera = qx::media::Camera::Open(o, &why);
  if (!camera) Fail("cannot open camera '" + a.device + "': " + why, qxtool::kExitIo);
  qx::media::NodeOptions n;
  n.nodeName = a.name;
  n.description = a.description;
  n.remote = a.remote;
  std::unique_ptr<qx::media::CameraNode> node =
      qx::media::CameraNode::Create(camera.get(), n, &why);
  if (!node) Fail(why, qxtool::kExitIo);
  std::fprintf(stderr, "qxcam pipewire: camera %s published as node %s (id %u); Ctrl-C stops\n",
               camera->Name().c_str(), a.name.c_str(), node->NodeId());

  // The node serves on its own thread; this one watches for a signal or the time limit.
  qxtool::CleanStop cleanStop;
  std::atomic<bool> stop{false};
  std::atomic<bool> ok{true}, served{false};
  std::thread serve([&] {
    // The result is stored before the served flag. The error text is a plain string shared with
    // the main thread, which must not touch it until the join.
    ok.store(node->Run(stop, &why));
    served.store(true);
  });
  // Zero seconds becomes 1e9 seconds, about 31 years, which serves as no limit.
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::duration<double>(a.seconds > 0 ? a.seconds : 1e9);
  while (!qxtool::StopRequested() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Run can return by itself, for instance on an error; without this check the command would
    // wait on for a signal or the deadline.
    if (served.load()) break;
  }
  stop.store(true);
  // Run holds references to locals of this function, so the thread must end before they do. After
  // the join the error text and the counters can be read without a race.
  serve.join();
  const qx::media::NodeStats s = node->Stats();
  std::fprintf(stderr, "qxcam pipewire: %llu frames sent, %llu skipped (no free buffer)\n",
               static_cast<unsigned long long>(s.framesSent),
               static_cast<unsigned long long>(s.framesSkipped));
  // The node was created on a raw pointer to the camera, so it goes first. Both are released by
  // hand because the exits below would skip their destructors.
  node.reset();
  camera.reset();
  // A failed service takes precedence over an interrupt in the exit code; reaching the time limit
  // returns normally.
  if (!ok.load()) Fail(why, qxtool::kExitIo);
  if (qxtool::StopRequested()) std::exit(qxtool::kExitInterrupted);
#else
  (void)a;
  Fail("this qxcam was built without PipeWire (libpipewire-0.3) or the capture library",
       qxtool::kExitIo);
#endif
}

}  // namespace

void RegisterCommand_pipewire(CLI::App& app) {
  auto a = std::make_shared<PipewireArgs>();
  CLI::App* cmd = app.add_subcommand(
      "pipewire", "Publish the camera as a PipeWire Video/Source node until Ctrl-C");
  cmd->add_option("--device", a->device, "sim, usb, usb:VID:PID or usb:BUS:ADDR")
      ->capture_default_str();
  cmd->add_option("--scene", a->scene,
                  "the simulated camera's scene (test, grey, ...-dark, ...-blue)");
  cmd->add_option("--y4m", a->y4m, "the simulated camera shows this 4:2:0 y4m file");
  cmd->add_option("--sim-faults", a->faults, "faults of the simulated camera (drop=0.01,...)");
  cmd->add_option("--name", a->name, "node.name of the node")->capture_default_str();
  cmd->add_option("--description", a->description, "node.description of the node")
      ->capture_default_str();
  cmd->add_option("--remote", a->remote, "the PipeWire daemon (default: the session's)");
  cmd->add_option("--seconds", a->seconds, "stop after this many seconds (0: at Ctrl-C)");
  cmd->callback([a] { RunPipewire(*a); });
}
