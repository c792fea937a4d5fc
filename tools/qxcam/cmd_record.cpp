// qxcam record --format QXV0..QXV7 OUT.avi: records the simulated camera's frames in one of the
// camera's stored forms. The camera is programmed with that format's compression setting (or
// uncompressed for "QXV0"), its frames are assembled from the bus and turned into the stored form
// by the driver's own frame processing, and the stored frames go into an AVI file whose video
// stream has that FourCC and biBitCount 12 (qxcam play plays it back through the codec).
#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "encoder/encoder.h"
#include "sim/camera.h"
#include "sim/descriptors.h"
#include "sim/host.h"
#include "sim/scene.h"
#include "support/device_frame.h"
#include "support/file_io.h"
#include "support/media_io.h"
#include "support/vfw_codec.h"

namespace {

using qxtool::FailCommand;

struct RecordArgs {
  std::string format, size = "320x240", scene = "test", out;
  uint32_t frames = 30, alt = 7, contrast = 64, aeMethod = 2;
  bool mirror = false;
};

void RunRecord(const RecordArgs& a) {
  uint32_t fourcc = 0;
  if (!qxtool::ParseFourCC(a.format, fourcc) || qxtool::VfwCodec::LibraryFor(fourcc).empty())
    FailCommand("--format must be one of QXV0 to QXV7 (got \"" + a.format + "\")");
  uint32_t width = 0, height = 0;
  if (!qxtool::ParseSize(a.size, width, height) || !qxtool::IsOutputSize(width, height))
    FailCommand("--size must be 160x120, 176x144, 320x240, 352x288 or 640x480 (got \"" + a.size +
                "\")");
  if (a.frames == 0 || a.frames > 100000) FailCommand("--frames must be 1 to 100000");
  if (a.alt < 1 || a.alt >= qx::sim::kAlternateSettings)
    FailCommand("--alt must be 1 to " + std::to_string(qx::sim::kAlternateSettings - 1));
  if (a.contrast > 255) FailCommand("--contrast must be 0 to 255");

  CamVideoFormat format;
  if (!qxtool::LookupOutputFormat(a.format, width, height, format))
    FailCommand("no catalogue entry for " + a.format + " at " + a.size);
  const uint32_t packetSize = qx::sim::kVideoPacketSizes[a.alt];

  // The camera, programmed as the driver programs it for this format.
  qx::sim::SceneChoice scene;
  std::string error;
  if (!qx::sim::MakeNamedScene(a.scene, &scene, &error)) FailCommand(error);
  qx::sim::SimCamera camera;
  camera.SetScene(std::move(scene.source), scene.light);
  qx::sim::SimHost host(camera);
  const int digit = a.format[3] - '0';
  const uint32_t word = digit == 0 ? qx::kUncompressedQuantWord : qx::QxvQuantWord(digit);
  qx::sim::SimHost::Stream stream;
  stream.width = width == 176 ? 160 : width == 352 ? 320 : width;
  stream.reg1 = digit == 0 ? 0 : 0xC000;
  stream.reg6 = static_cast<uint16_t>(word & 0x3FF);
  stream.reg7 = static_cast<uint16_t>((word >> 10) & 0xFFF);
  stream.alt = static_cast<uint8_t>(a.alt);
  if (!host.StartStream(stream)) FailCommand("the simulated camera did not start streaming");

  // The driver's frame processing for the stored form.
  qxtool::FrameDevice device;
  qxtool::DeviceSettings settings;
  settings.mirror = a.mirror;
  settings.contrast = a.contrast;
  settings.aeMethod = a.aeMethod;
  if (!device.Configure(format, packetSize, settings, error)) FailCommand(error);

  qxtool::AviWriter writer;
  if (!writer.Open(a.out, qxtool::AviVideoFormat{fourcc, static_cast<int>(width),
                                                 static_cast<int>(height), 12, 30, 1}))
    FailCommand(writer.Error());

  uint32_t written = 0, rejected = 0, dropped = 0;
  // A frame of 640x480 takes at most a few hundred bus frames; allow for many more.
  const uint32_t budgetMs = 2000;
  while (written < a.frames) {
    uint32_t lost = 0;
    const auto frames = host.CollectFrames(1, packetSize, budgetMs, &lost);
    dropped += lost;
    if (frames.empty()) FailCommand("the simulated camera sent no frame for 2 s of bus time");
    const qxtool::ProcessedFrame r = device.Process(frames.front().bytes);
    if (r.bytes.empty()) {
      ++rejected;
      if (rejected > a.frames + 100)
        FailCommand("the frame processing rejects every frame: " + r.reason);
      continue;
    }
    if (!writer.WriteFrame(r.bytes)) FailCommand(writer.Error());
    ++written;
  }
  host.StopStream();
  if (!writer.Close()) FailCommand(writer.Error());
  std::fprintf(stderr, "qxcam record: %s: %u frames of %s %ux%u (%u rejected, %u dropped)\n",
               a.out.c_str(), written, a.format.c_str(), width, height, rejected, dropped);
}

}  // namespace

void RegisterCommand_record(CLI::App& app) {
  auto args = std::make_shared<RecordArgs>();
  CLI::App* r = app.add_subcommand(
      "record", "Record the simulated camera in a stored form (QXV0..QXV7) into an AVI file");
  r->add_option("--format", args->format, "Stored form: QXV0 (uncompressed) or QXV1..QXV7")
      ->required();
  r->add_option("--size", args->size, "Frame size: 160x120, 176x144, 320x240, 352x288, 640x480")
      ->capture_default_str();
  r->add_option("--frames", args->frames, "Frames to record")->capture_default_str();
  r->add_option("--scene", args->scene, "Scene: test, grey, dark, blue, test-dark, ...")
      ->capture_default_str();
  r->add_option("--alt", args->alt, "Alternate setting 1..7 (packet size)")->capture_default_str();
  r->add_option("--contrast", args->contrast, "Contrast (64 = neutral), stored in every frame")
      ->capture_default_str();
  r->add_option("--aemethod", args->aeMethod, "AEMETHOD (0 repairs the top chroma rows)")
      ->capture_default_str();
  r->add_flag("--mirror", args->mirror, "Mirrored orientation");
  r->add_option("OUT", args->out, "AVI file to write")->required();
  r->callback([args] { RunRecord(*args); });
}
