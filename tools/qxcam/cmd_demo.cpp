// qxcam demo --out DIR: the built-in test scene through the camera's frame format and the
// driver's frame processing, at the three sizes the camera sends, with the camera's compressed
// settings and uncompressed; writes the frames and pictures and prints the quality figures.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "encoder/encoder.h"
#include "encoder/test_picture.h"
#include "libqxcam/src/device_frame.h"
#include "support/file_io.h"
#include "support/y4m.h"

namespace {

using qxtool::FailCommand;

struct DemoArgs {
  std::string out;
  uint32_t packetSize = 1023;
};

// One row of the run: the word goes to FrameEncoder::Encode, and the name labels the printed line
// and the file names.
struct Mode {
  std::string name;  // "QXV1".."QXV7" or "raw"
  uint32_t word;
  bool files;  // write its files (the others only print figures)
};

// "43.21 dB", or "exact" for identical pictures.
std::string Db(double psnr) {
  // Anything from 99 dB up counts as identical, the same limit RunDemo applies to the uncompressed
  // round trip, so change both together. A value of 98.996 still prints as "99.00 dB".
  if (psnr >= 99.0) return "exact";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f dB", psnr);
  return buf;
}

std::string SizeName(uint32_t w, uint32_t h) {
  return std::to_string(w) + "x" + std::to_string(h);
}

// Runs one frame through a freshly configured device; fails the command on an empty frame.
std::vector<uint8_t> Deliver(const std::string& format, uint32_t w, uint32_t h, uint32_t s,
                             std::span<const uint8_t> raw, const std::string& what) {
  // Callers pass I420 or RGB24 at sizes fixed in RunDemo. The lookup's answer is not tested here,
  // so a new caller must use a name and size that it knows.
  CamVideoFormat f;
  qxcam::LookupOutputFormat(format, w, h, f);
  // Each call gets its own device with default settings, so no picture depends on a frame
  // processed before it.
  qxcam::FrameDevice device;
  std::string error;
  if (!device.Configure(f, s, {}, error)) FailCommand(what + ": " + error);
  const qxcam::ProcessedFrame r = device.Process(raw);
  if (r.bytes.empty()) FailCommand(what + " as " + format + ": empty frame: " + r.reason);
  // The bytes are copied into a vector of their own, so the result outlives the local device.
  return {r.bytes.begin(), r.bytes.end()};
}

void RunDemo(const DemoArgs& a) {
  if (a.packetSize < qx::kMinPacketSize || a.packetSize > qx::kMaxPacketSize)
    FailCommand("--packet-size must be " + std::to_string(qx::kMinPacketSize) + " to " +
                std::to_string(qx::kMaxPacketSize));
  if (a.out == "-")
    FailCommand("--out names a folder for the demo's files; \"-\" cannot stand for one");
  std::error_code ec;
  // A folder that already exists is no error. The error_code overload reports failure through ec
  // instead of throwing, which lets the command exit with its own message.
  std::filesystem::create_directories(a.out, ec);
  if (ec) FailCommand("cannot create " + a.out + ": " + ec.message(), qxtool::kExitIo);
  const uint32_t s = a.packetSize;
  auto path = [&](const std::string& name) { return qxtool::JoinPath(a.out, name); };

  // Eight modes run at each size. QXV1, QXV4, QXV7 and raw leave files; the other four are still
  // encoded, decoded and measured.
  std::vector<Mode> modes;
  for (int d = 1; d <= 7; ++d)
    modes.push_back({"QXV" + std::to_string(d), qx::QxvQuantWord(d), d == 1 || d == 4 || d == 7});
  modes.push_back({"raw", qx::kUncompressedQuantWord, true});

  std::printf(
      "qxcam demo: the built-in test scene as camera frames of %u-byte packets, through "
      "the driver's frame processing; files in %s\n",
      s, a.out.c_str());
  std::printf(
      "PSNR of I420 against the scene, of RGB24 and of the upscaled outputs against the "
      "same outputs of the uncompressed frame\n");
  // Cleared by a failed uncompressed row but tested only after the last size, so all figures and
  // files are out before the command fails.
  bool exact = true;
  for (uint32_t w : {160u, 320u, 640u}) {
    const uint32_t h = w * 3 / 4;
    const std::string size = SizeName(w, h);
    // I420 takes one byte of luma per pixel and half as much chroma: 320x240 gives 115200 bytes.
    std::vector<uint8_t> scene(size_t(w) * h * 3 / 2);
    qx::GenerateTestPicture(w, h, scene);
    qxtool::WriteFileOrFail(path("scene_" + size + ".yuv"), scene);
    qxtool::WriteFileOrFail(path("scene_" + size + ".y4m"), qxtool::Y4mStill(w, h, scene));

    qx::FrameEncoder encoder;
    if (!encoder.Configure(w, h, s)) FailCommand(encoder.LastError());
    std::vector<uint8_t> frame(encoder.MaxFrameBytes());
    // The outputs of the uncompressed frame: the reference for RGB and the upscaled sizes.
    const size_t rawBytes = encoder.Encode(scene, qx::kUncompressedQuantWord, false, frame);
    if (rawBytes == 0) FailCommand(encoder.LastError());
    // This is a view into frame, which the mode loop overwrites with every Encode. The reference
    // pictures below must therefore be taken before that loop starts.
    const std::span<const uint8_t> rawFrame(frame.data(), rawBytes);
    // 160 maps to 176x144 and 320 to 352x288 (352 * 9 / 11 = 288). For 640 both values are 0,
    // which switches off the upscaled outputs.
    const uint32_t uw = w == 160 ? 176 : w == 320 ? 352 : 0, uh = uw * 9 / 11;
    const std::string usize = uw ? SizeName(uw, uh) : "";
    const auto refRgb = Deliver("RGB24", w, h, s, rawFrame, size + " raw");
    std::vector<uint8_t> refUp, refUpRgb;
    if (uw) {
      refUp = Deliver("I420", uw, uh, s, rawFrame, usize + " raw");
      refUpRgb = Deliver("RGB24", uw, uh, s, rawFrame, usize + " raw");
    }

    for (const Mode& m : modes) {
      const size_t n = encoder.Encode(scene, m.word, false, frame);
      if (n == 0) FailCommand(size + " " + m.name + ": " + encoder.LastError());
      const std::span<const uint8_t> raw(frame.data(), n);
      const std::string stem = size + "_" + m.name;
      const std::string what = size + " " + m.name;
      const auto i420 = Deliver("I420", w, h, s, raw, what);
      const auto rgb = Deliver("RGB24", w, h, s, raw, what);
      // I420 is measured against the scene itself. RGB24 has no such original, so it is measured
      // against the uncompressed frame's RGB24, which leaves the colour conversion out of the
      // figure.
      const qx::PicturePsnr p = qx::PicturePsnrI420(scene, i420, w, h);
      const double rgbPsnr = qx::PlanePsnr(refRgb, rgb);
      // The ratio sets the I420 size against whole packets, sequence bytes included: 115200 bytes
      // in 11 packets of 1023 (11253 bytes) prints 10.2:1. The line stays open for the upscaled
      // figures.
      std::printf("%-7s %-4s %3zu packets %7zu bytes (%4.1f:1)  I420 %-8s (Y %-8s)  RGB24 %-8s",
                  size.c_str(), m.name.c_str(), n / s, n, double(scene.size()) / double(n),
                  Db(p.all).c_str(), Db(p.luma).c_str(), Db(rgbPsnr).c_str());
      if (m.word == qx::kUncompressedQuantWord && (p.all < 99.0 || rgbPsnr < 99.0)) exact = false;
      if (m.files) {
        qxtool::WriteFileOrFail(path(stem + ".raw"), raw);
        qxtool::WriteFileOrFail(path(stem + ".yuv"), i420);
        qxtool::WriteFileOrFail(path(stem + ".y4m"), qxtool::Y4mStill(w, h, i420));
        qxtool::WriteFileOrFail(path(stem + ".rgb"), rgb);
      }
      if (uw) {
        const auto up = Deliver("I420", uw, uh, s, raw, usize + " from " + what);
        const auto upRgb = Deliver("RGB24", uw, uh, s, raw, usize + " from " + what);
        std::printf("  %s I420 %-8s RGB24 %s", usize.c_str(), Db(qx::PlanePsnr(refUp, up)).c_str(),
                    Db(qx::PlanePsnr(refUpRgb, upRgb)).c_str());
        if (m.files) {
          // Names both sizes, for example 176x144_from_160x120_QXV4.
          const std::string ustem = usize + "_from_" + stem;
          qxtool::WriteFileOrFail(path(ustem + ".yuv"), up);
          qxtool::WriteFileOrFail(path(ustem + ".y4m"), qxtool::Y4mStill(uw, uh, up));
          qxtool::WriteFileOrFail(path(ustem + ".rgb"), upRgb);
        }
      }
      std::printf("\n");
    }
  }
  if (!exact) FailCommand("an uncompressed frame did not come back exactly");
  std::printf(
      "done: .raw camera frames, .yuv/.y4m I420 pictures, .rgb bottom-up B,G,R pixels "
      "(view with: ffplay -f rawvideo -pixel_format bgr24 -video_size WxH -vf vflip F.rgb)\n");
}

}  // namespace

void RegisterCommand_demo(CLI::App& app) {
  // CLI11 stores the parsed values through references into args after this function has returned.
  // The callback's copy of the shared_ptr keeps them alive until then.
  auto args = std::make_shared<DemoArgs>();
  CLI::App* demo = app.add_subcommand(
      "demo", "Encode the built-in test scene into camera frames and decode them back, with PSNR");
  demo->add_option("--out", args->out, "Directory for the files")->required();
  demo->add_option("--packet-size", args->packetSize, "Packet size S in bytes")
      ->capture_default_str();
  demo->callback([args] { RunDemo(*args); });
}
