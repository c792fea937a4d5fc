// qxcam play IN.avi: plays an AVI file of stored camera frames ("QXV0".."QXV7", biBitCount 12)
// through the codec's DriverProc, the way a Video for Windows manager would, into a y4m file,
// PNG pictures, BMP pictures or raw bitmap bytes.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "support/file_io.h"
#include "support/media_io.h"
#include "support/vfw_codec.h"
#include "support/y4m.h"

namespace {

using qxtool::FailCommand;

struct PlayArgs {
  std::string in, y4m, png, bmp, rgb;
  int bits = 24;
  bool scalar = false;
  uint32_t maxFrames = 0;
};

std::string FrameName(const std::string& dir, uint32_t index, const char* ext) {
  char name[32];
  std::snprintf(name, sizeof name, "frame_%05u.%s", index, ext);
  return qxtool::JoinPath(dir, name);
}

void MakeDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) FailCommand("cannot create " + dir + ": " + ec.message());
}

void RunPlay(const PlayArgs& a) {
  const int outputs =
      int(!a.y4m.empty()) + int(!a.png.empty()) + int(!a.bmp.empty()) + int(!a.rgb.empty());
  if (outputs != 1) FailCommand("give exactly one of --y4m, --png, --bmp and --rgb");
  if (a.bits != 24 && a.bits != 16) FailCommand("--bits must be 24 or 16");
  if ((!a.y4m.empty() || !a.png.empty()) && a.bits != 24)
    FailCommand("--bits 16 goes with --bmp or --rgb; y4m and PNG are made from 24-bit bitmaps");
  if (a.scalar) setenv("QXCAM_NO_VECTOR", "1", 1);

  qxtool::AviReader reader;
  if (!reader.Open(a.in)) FailCommand(reader.Error());
  const qxtool::AviVideoFormat& f = reader.Format();
  const std::string fcc = qxtool::FourCCText(f.fourcc);
  if (qxtool::VfwCodec::LibraryFor(f.fourcc).empty())
    FailCommand(a.in + ": the video stream is \"" + fcc +
                "\"; qxcam plays the camera's stored forms QXV0..QXV7");
  if (f.bitCount != 12)
    FailCommand(a.in + ": the " + fcc + " stream has biBitCount " + std::to_string(f.bitCount) +
                ", not 12");

  qxtool::VfwCodec codec;
  if (!codec.Open(f.fourcc)) FailCommand(codec.Error());
  if (LRESULT r = codec.Begin(f.fourcc, f.width, f.height, a.bits); r != ICERR_OK)
    FailCommand(a.in + ": the codec refuses " + fcc + " " + std::to_string(f.width) + "x" +
                    std::to_string(f.height) + " (error " + std::to_string(r) + ")",
                2);

  const int w = f.width, h = f.height;
  const int stride = ((a.bits * w / 8) + 3) & ~3;
  qxtool::Y4mWriter y4m;
  std::FILE* rgb = nullptr;
  if (!a.y4m.empty() && !y4m.Open(a.y4m, w, h, f.fpsNum, f.fpsDen))
    FailCommand("cannot create " + a.y4m);
  if (!a.png.empty()) MakeDir(a.png);
  if (!a.bmp.empty()) MakeDir(a.bmp);
  if (!a.rgb.empty()) {
    rgb = a.rgb == "-" ? stdout : std::fopen(a.rgb.c_str(), "wb");
    if (rgb == nullptr) FailCommand("cannot create " + a.rgb);
  }

  const bool tty = isatty(STDERR_FILENO) != 0;
  std::vector<uint8_t> frame, bitmap, previous;
  std::vector<uint8_t> picture(static_cast<size_t>(w) * h * 3 / 2);
  uint32_t played = 0, damaged = 0;
  std::string error;
  while ((a.maxFrames == 0 || played < a.maxFrames) && reader.ReadFrame(frame)) {
    const LRESULT r = codec.Decode(frame, bitmap);
    if (r != ICERR_OK) {
      ++damaged;
      // The bitmap keeps the last good picture, so a y4m keeps its timing.
      if (previous.empty()) previous.assign(bitmap.size(), 0);
      bitmap = previous;
    }
    if (!a.y4m.empty()) {
      qxtool::BitmapToI420(bitmap, w, h, a.bits, picture);
      if (!y4m.WriteFrame(picture)) FailCommand("writing " + a.y4m + " failed");
    } else if (!a.png.empty()) {
      if (r == ICERR_OK && !qxtool::WritePngFromBitmap24(FrameName(a.png, played, "png"), bitmap, w,
                                                         h, stride, &error))
        FailCommand(error);
    } else if (!a.bmp.empty()) {
      if (r == ICERR_OK &&
          !qxtool::WriteBmp(FrameName(a.bmp, played, "bmp"), bitmap, w, h, a.bits, &error))
        FailCommand(error);
    } else if (std::fwrite(bitmap.data(), 1, bitmap.size(), rgb) != bitmap.size()) {
      FailCommand("writing " + a.rgb + " failed");
    }
    if (r == ICERR_OK) previous = bitmap;
    ++played;
    if (tty) std::fprintf(stderr, "\rqxcam play: %u frames, %u damaged", played, damaged);
  }
  if (!reader.Error().empty()) FailCommand(a.in + ": " + reader.Error());
  codec.Close();
  if (!a.y4m.empty() && !y4m.Close()) FailCommand("writing " + a.y4m + " failed");
  if (rgb && rgb != stdout && std::fclose(rgb) != 0) FailCommand("writing " + a.rgb + " failed");
  std::fprintf(stderr, "%sqxcam play: %s: %u frames of %s %dx%d decoded, %u damaged%s\n",
               tty ? "\r" : "", a.in.c_str(), played, fcc.c_str(), w, h, damaged,
               damaged ? (!a.png.empty() || !a.bmp.empty() ? " (no picture written for them)"
                                                           : " (shown as the previous picture)")
                       : "");
  if (played == 0) FailCommand(a.in + " holds no video frames");
}

}  // namespace

void RegisterCommand_play(CLI::App& app) {
  auto args = std::make_shared<PlayArgs>();
  CLI::App* p = app.add_subcommand(
      "play", "Play an AVI file of QXV0..QXV7 frames through the codec into y4m, PNG or BMP");
  p->add_option("IN", args->in, "AVI file recorded in one of the camera's stored forms")
      ->required();
  p->add_option("--y4m", args->y4m, "Write a y4m file (\"-\": standard output)");
  p->add_option("--png", args->png, "Write PNG pictures frame_NNNNN.png into this folder");
  p->add_option("--bmp", args->bmp, "Write BMP pictures frame_NNNNN.bmp into this folder");
  p->add_option("--rgb", args->rgb, "Write the output bitmaps' bytes, one after another");
  p->add_option("--bits", args->bits, "Bitmap depth for --bmp and --rgb: 24 or 16")
      ->capture_default_str();
  p->add_flag("--scalar", args->scalar, "Use the codec's plain forms (no vector code)");
  p->add_option("--frames", args->maxFrames, "Stop after this many frames (0: all)");
  p->callback([args] { RunPlay(*args); });
}
