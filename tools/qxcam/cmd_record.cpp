// qxcam record --format QXV0..QXV7 OUT.avi: records the simulated camera's frames in one of the
// camera's stored forms. The camera is programmed with that format's compression setting (or
// uncompressed for "QXV0"), its frames are assembled from the bus and turned into the stored form
// by the driver's own frame processing, and the stored frames go into an AVI file whose video
// stream has that FourCC and biBitCount 12 (qxcam play plays it back through the codec). Each
// QXV1..QXV7 chunk holds the stored frame's real length, and the headers carry the rate the camera
// delivered the frames at (bus time).
#include <CLI/CLI.hpp>
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "encoder/encoder.h"
#include "libqxcam/src/device_frame.h"
#include "sim/camera.h"
#include "sim/descriptors.h"
#include "sim/host.h"
#include "sim/scene.h"
#include "support/file_io.h"
#include "support/interrupt.h"
#include "support/media_io.h"
#include "support/options.h"
#include "support/output_file.h"
#include "support/progress.h"
#include "support/vfw_codec.h"

namespace {

using qxtool::FailCommand;

struct RecordArgs {
  std::string format, size = "320x240", scene = "test", out;
  uint32_t frames = 0, alt = 7, contrast = 64, aeMethod = 2;
  double seconds = 0;
  bool mirror = false;
};

// The bytes a stored QXV1..QXV7 frame of k packets of S bytes really holds: its 10-byte header,
// the start packet's payload and the payload of every further packet. The driver reports the
// whole output buffer as the frame's length; the chunk takes only these bytes.
size_t StoredQxvLength(uint32_t packets, uint32_t packetSize) {
  if (packets == 0) return 10;
  return 10 + size_t(packetSize - 8) + size_t(packets - 1) * (packetSize - 1);
}

// Assembles frames from the bus with the host's packet rule (0 starts a frame, 1..254 continue it
// in order, 255 carries nothing, a frame with a gap is dropped). Unlike one SimHost::CollectFrames
// call per frame, it keeps the frame whose start packet ended the previous one.
class FrameAssembler {
 public:
  FrameAssembler(qx::sim::SimHost& host, uint32_t packetSize) : host_(host), size_(packetSize) {}

  // Runs bus frames until a frame is complete (true) or budgetMs passed (false).
  bool Next(qx::sim::SimHost::Frame& out, uint32_t budgetMs) {
    for (uint32_t t = 0; t < budgetMs; ++t) {
      const qx::usb::PacketReply r = host_.Tick(size_);
      if (r.result != qx::usb::WireResult::kOk || r.length == 0) continue;
      const std::span<const uint8_t> p = host_.LastPacket();
      if (p.empty() || p[0] == 255) continue;
      if (p[0] == 0) {
        const bool done = inFrame_ && valid_;
        if (inFrame_ && !valid_) ++dropped_;
        if (done) {
          out.bytes.swap(current_.bytes);
          out.packets = current_.packets;
          out.startMs = current_.startMs;
        }
        current_.bytes.clear();
        current_.packets = 0;
        current_.startMs = host_.Now() - 1;
        inFrame_ = valid_ = true;
        expected_ = 1;
        Append(p);
        if (done) return true;
        continue;
      }
      if (!inFrame_ || p[0] != expected_) {
        valid_ = false;
        continue;
      }
      expected_ = qx::NextSequence(p[0]);
      if (valid_) Append(p);
    }
    return false;
  }
  uint32_t Dropped() const { return dropped_; }

 private:
  void Append(std::span<const uint8_t> p) {
    const size_t at = current_.bytes.size();
    current_.bytes.resize(at + size_, 0);
    std::copy_n(p.begin(), std::min<size_t>(p.size(), size_), current_.bytes.begin() + long(at));
    ++current_.packets;
  }

  qx::sim::SimHost& host_;
  uint32_t size_;
  qx::sim::SimHost::Frame current_;
  bool inFrame_ = false, valid_ = false;
  uint8_t expected_ = 0;
  uint32_t dropped_ = 0;
};

void RunRecord(const RecordArgs& a) {
  const std::string formatName = qxtool::Upper(a.format);
  uint32_t fourcc = 0;
  if (!qxtool::ParseFourCC(formatName, fourcc) || qxtool::VfwCodec::LibraryFor(fourcc).empty())
    FailCommand("--format must be one of QXV0 to QXV7 (got \"" + a.format + "\")");
  uint32_t width = 0, height = 0;
  if (!qxtool::ParseSize(a.size, width, height) || !qxcam::IsOutputSize(width, height))
    FailCommand("--size must be 160x120, 176x144, 320x240, 352x288 or 640x480 (got \"" + a.size +
                "\")");
  if (a.frames > 100000) FailCommand("--frames must be 1 to 100000");
  if (a.seconds < 0 || a.seconds > 3600) FailCommand("--seconds must be above 0 and at most 3600");
  // Without a limit: 30 frames.
  const uint32_t maxFrames = a.frames ? a.frames : a.seconds > 0 ? 100000 : 30;
  const uint32_t maxMs = a.seconds > 0 ? uint32_t(a.seconds * 1000 + 0.5) : UINT32_MAX;
  if (a.alt < 1 || a.alt >= qx::sim::kAlternateSettings)
    FailCommand("--alt must be 1 to " + std::to_string(qx::sim::kAlternateSettings - 1));

  CamVideoFormat format;
  if (!qxcam::LookupOutputFormat(formatName, width, height, format))
    FailCommand("no catalogue entry for " + formatName + " at " + a.size);
  const uint32_t packetSize = qx::sim::kVideoPacketSizes[a.alt];

  // The output first: a name that cannot take an AVI file is refused before the camera runs.
  // The file is an AVI whatever its name: a name that promises another container is refused.
  if (const size_t dot = a.out.find_last_of('.');
      dot != std::string::npos && a.out.find('/', dot) == std::string::npos) {
    const std::string ext = qxtool::Upper(a.out.substr(dot + 1));
    for (const char* other : {"MP4", "M4V", "MKV", "MOV", "WEBM", "OGV", "Y4M", "MPG", "TS"})
      if (ext == other)
        FailCommand("record writes an AVI file; " + a.out + " names a ." + a.out.substr(dot + 1) +
                    " file (give it the .avi extension)");
  }
  qxtool::OutputFile out;
  if (!out.Open(a.out, /*needsSeek=*/true)) FailCommand(out.Error(), out.ErrorCode());
  out.CloseDescriptor();

  // The camera, programmed as the driver programs it for this format.
  qx::sim::SceneChoice scene;
  std::string error;
  if (!qx::sim::MakeNamedScene(a.scene, &scene, &error)) FailCommand(error);
  qx::sim::SimCamera camera;
  camera.SetScene(std::move(scene.source), scene.light);
  qx::sim::SimHost host(camera);
  const int digit = formatName[3] - '0';
  const uint32_t word = digit == 0 ? qx::kUncompressedQuantWord : qx::QxvQuantWord(digit);
  qx::sim::SimHost::Stream stream;
  stream.width = width == 176 ? 160 : width == 352 ? 320 : width;
  stream.reg1 = digit == 0 ? 0 : 0xC000;
  stream.reg6 = static_cast<uint16_t>(word & 0x3FF);
  stream.reg7 = static_cast<uint16_t>((word >> 10) & 0xFFF);
  stream.alt = static_cast<uint8_t>(a.alt);
  if (!host.StartStream(stream))
    FailCommand("the simulated camera did not start streaming", qxtool::kExitIo);

  // The driver's frame processing for the stored form.
  qxcam::FrameDevice device;
  qxcam::DeviceSettings settings;
  settings.mirror = a.mirror;
  settings.contrast = a.contrast;
  settings.aeMethod = a.aeMethod;
  if (!device.Configure(format, packetSize, settings, error)) FailCommand(error);

  qxtool::AviWriter writer;
  if (!writer.Open(out.WritePath(), qxtool::AviVideoFormat{fourcc, static_cast<int>(width),
                                                           static_cast<int>(height), 12, 30, 1}))
    FailCommand(writer.Error(), qxtool::kExitIo);

  qxtool::CleanStop cleanStop;
  qxtool::ProgressLine progress("qxcam record", "dropped");
  uint32_t written = 0, rejected = 0;
  uint64_t bytes = 0;
  uint32_t firstStart = 0, lastEnd = 0;
  FrameAssembler assembler(host, packetSize);
  qx::sim::SimHost::Frame raw;
  const bool trims = digit != 0;
  // A frame of 640x480 takes at most a few hundred bus frames; allow for many more.
  const uint32_t budgetMs = 2000;
  while (written < maxFrames && host.Now() < maxMs && !qxtool::StopRequested()) {
    if (!assembler.Next(raw, budgetMs))
      FailCommand("the simulated camera sent no frame for 2 s of bus time", qxtool::kExitIo);
    // A frame that ends after the time ran out is not taken.
    if (host.Now() > maxMs) break;
    const qxcam::ProcessedFrame r = device.Process(raw.bytes);
    if (r.bytes.empty()) {
      ++rejected;
      if (rejected > maxFrames + 100 && written == 0)
        FailCommand("the frame processing rejects every frame: " + r.reason, qxtool::kExitInput);
      continue;
    }
    const std::span<const uint8_t> stored =
        trims ? r.bytes.first(std::min(r.bytes.size(), StoredQxvLength(raw.packets, packetSize)))
              : r.bytes;
    if (written == 0) firstStart = raw.startMs;
    if (!writer.WriteFrame(stored)) FailCommand(writer.Error(), qxtool::kExitIo);
    ++written;
    bytes += stored.size();
    lastEnd = host.Now();  // the next frame's start packet ended this one
    progress.Update(host.Now() / 1000.0, written, assembler.Dropped());
  }
  const uint32_t dropped = assembler.Dropped();
  progress.Finish(host.Now() / 1000.0, written, dropped);
  host.StopStream();
  const bool interrupted = qxtool::StopRequested();
  if (written == 0)
    FailCommand(interrupted
                    ? "stopped before the first frame; nothing was written"
                    : "no frame was recorded in " + std::to_string(maxMs) + " ms of bus time",
                interrupted ? qxtool::kExitInterrupted : qxtool::kExitInput);
  // The rate the frames came at: from the first frame's start to the end of the last one (the
  // next start packet, where the collection stopped).
  const uint32_t spanMs = std::max<uint32_t>(1, lastEnd - firstStart);
  writer.SetMeasuredRate(written * 1000, spanMs);
  if (!writer.Close()) FailCommand(writer.Error(), qxtool::kExitIo);
  if (!out.Commit()) FailCommand(out.Error(), out.ErrorCode());
  std::fprintf(stderr,
               "qxcam record: %s: %u frames of %s %ux%u at %.2f frames/s (%.2f s of bus time), "
               "%llu bytes; %u rejected, %u dropped%s\n",
               a.out.c_str(), written, formatName.c_str(), width, height, written * 1000.0 / spanMs,
               spanMs / 1000.0, static_cast<unsigned long long>(bytes), rejected, dropped,
               interrupted ? "; stopped by a signal" : "");
  if (interrupted) qxtool::EndCommand(qxtool::kExitInterrupted);
}

}  // namespace

void RegisterCommand_record(CLI::App& app) {
  auto args = std::make_shared<RecordArgs>();
  CLI::App* r = app.add_subcommand(
      "record",
      "Record the simulated camera in a stored form (QXV0..QXV7) into an AVI file (Ctrl-C stops "
      "at a frame boundary with a finished file, exit 130)");
  r->add_option("--format", args->format,
                "Stored form: QXV0 (uncompressed) or QXV1..QXV7 (any case)")
      ->required();
  r->add_option("--size", args->size, "Frame size: 160x120, 176x144, 320x240, 352x288, 640x480")
      ->capture_default_str();
  r->add_option("--frames", args->frames, "Frames to record (default 30 without --seconds)")
      ->check(CLI::Range(1u, 100000u));
  r->add_option("--seconds", args->seconds,
                "Bus time to record (with --frames: whichever ends first)")
      ->check(CLI::Range(0.001, 3600.0));
  r->add_option("--scene", args->scene, "Scene: test, grey, dark, blue, test-dark, ...")
      ->capture_default_str();
  r->add_option("--alt", args->alt, "Alternate setting 1..7 (packet size)")
      ->check(CLI::Range(1u, 7u))
      ->capture_default_str();
  qxtool::AddContrastOption(r, args->contrast);
  qxtool::AddAeMethodOption(r, args->aeMethod);
  r->add_flag("--mirror", args->mirror, "Mirrored orientation");
  r->add_option("OUT", args->out, "AVI file to write (a file: AVI needs seeking)")->required();
  r->callback([args] { RunRecord(*args); });
}
