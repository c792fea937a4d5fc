// qxcam play IN.avi: plays an AVI file of stored camera frames ("QXV0".."QXV7", biBitCount 12)
// through the codec's DriverProc, the way a Video for Windows manager would, into a y4m file,
// PNG pictures, BMP pictures or raw bitmap bytes ("-": standard output for y4m and raw bytes).
// A cut-short file, one whose frames are all damaged, and one without frames fail with exit 2 and
// leave a y4m or raw output file as it was; a few damaged frames among good ones give a warning.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "support/file_io.h"
#include "support/interrupt.h"
#include "support/media_io.h"
#include "support/options.h"
#include "support/output_file.h"
#include "support/progress.h"
#include "support/vfw_codec.h"
#include "support/y4m.h"

namespace {

using qxtool::FailCommand;

// Checks the options and the input, then runs a loop that reads a stored frame, decodes it to a
// bitmap and hands it to the one chosen output. Outputs are opened after the input and codec have
// been accepted, so a wrong file does not touch them. The loop just counts played and damaged
// frames; afterwards these counts and the reader's state decide whether the play failed, was
// salvaged or succeeded. That verdict comes before the output is abandoned or committed, and the
// messages and exit codes follow last.
struct PlayArgs {
  std::string in, y4m, png, bmp, rgb;
  int bits = 24;
  bool scalar = false, salvage = false;
  uint32_t maxFrames = 0;
};

void MakeDir(const std::string& dir) {
  // A folder that already exists is not an error here; its old pictures are handled by the warning
  // that follows each call.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) FailCommand("cannot create " + dir + ": " + ec.message(), qxtool::kExitIo);
}

void RunPlay(const PlayArgs& a) {
  // Each output option that was given adds 1, so both none (0) and a combination such as --y4m
  // with --png (2) are refused.
  const int outputs =
      int(!a.y4m.empty()) + int(!a.png.empty()) + int(!a.bmp.empty()) + int(!a.rgb.empty());
  if (outputs != 1) FailCommand("give exactly one of --y4m, --png, --bmp and --rgb");
  if (a.bits != 24 && a.bits != 16) FailCommand("--bits must be 24 or 16");
  if ((!a.y4m.empty() || !a.png.empty()) && a.bits != 24)
    FailCommand("--bits 16 goes with --bmp or --rgb; y4m and PNG are made from 24-bit bitmaps");
  if (a.png == "-" || a.bmp == "-")
    FailCommand(std::string(a.png == "-" ? "--png" : "--bmp") +
                " names a folder for one file per frame; for a stream to standard output use "
                "--y4m - or --rgb -");
  // The choice travels through the process environment, so it is set before the codec is opened;
  // the last argument replaces a value that is already there.
  if (a.scalar) setenv("QXCAM_NO_VECTOR", "1", 1);
  // Opening an output under the input's name could destroy the recording being played, so this is
  // checked before either is opened.
  for (const std::string* out : {&a.y4m, &a.rgb})
    if (qxtool::SameFile(a.in, *out))
      FailCommand(*out + " is the input file " + a.in + "; give the output another name");

  if (a.in == "-")
    FailCommand("an AVI file cannot be read from standard input: it needs a seekable file");
  qxtool::AviReader reader;
  if (!reader.Open(a.in))
    FailCommand(reader.Error(), reader.UsageError() ? qxtool::kExitUsage
                                : reader.IoError()  ? qxtool::kExitIo
                                                    : qxtool::kExitInput);
  const qxtool::AviVideoFormat& f = reader.Format();
  const std::string fcc = qxtool::FourCCText(f.fourcc);
  // An empty library name means that no codec handles this stream type, which is reported as bad
  // input and not as a codec failure.
  if (qxtool::VfwCodec::LibraryFor(f.fourcc).empty())
    FailCommand(a.in + ": the video stream is \"" + fcc +
                    "\"; qxcam plays the camera's stored forms QXV0..QXV7",
                qxtool::kExitInput);
  if (f.bitCount != 12)
    FailCommand(
        a.in + ": the " + fcc + " stream has biBitCount " + std::to_string(f.bitCount) + ", not 12",
        qxtool::kExitInput);

  qxtool::VfwCodec codec;
  if (!codec.Open(f.fourcc)) FailCommand(codec.Error(), qxtool::kExitIo);
  if (LRESULT r = codec.Begin(f.fourcc, f.width, f.height, a.bits); r != ICERR_OK)
    FailCommand(a.in + ": the codec refuses " + fcc + " " + std::to_string(f.width) + "x" +
                    std::to_string(f.height) + " (error " + std::to_string(r) + ")",
                qxtool::kExitInput);

  const int w = f.width, h = f.height;
  // Bitmap rows are padded to a multiple of 4 bytes. At 24 bits a width of 642 gives 1926 bytes,
  // rounded up to 1928; a width of 640 gives 1920 and stays so.
  const int stride = ((a.bits * w / 8) + 3) & ~3;
  qxtool::Y4mWriter y4m;
  qxtool::OutputFile rgb;
  if (!a.y4m.empty() && !y4m.Open(a.y4m, w, h, f.fpsNum, f.fpsDen))
    FailCommand(y4m.Error(), y4m.ErrorCode());
  // The comma makes both calls depend on the condition: the folder is created first, then searched
  // for pictures of an earlier run.
  if (!a.png.empty()) MakeDir(a.png), qxtool::WarnOfEarlierPictures(a.png, "png");
  if (!a.bmp.empty()) MakeDir(a.bmp), qxtool::WarnOfEarlierPictures(a.bmp, "bmp");
  if (!a.rgb.empty() && !rgb.Open(a.rgb)) FailCommand(rgb.Error(), rgb.ErrorCode());

  qxtool::CleanStop cleanStop;
  qxtool::ProgressLine progress("qxcam play", "damaged");
  const auto begin = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  };
  std::vector<uint8_t> frame, bitmap, previous, encoded;
  // I420 holds a full-size luma plane and two quarter-size chroma planes: 640x480 needs 460800
  // bytes. The cast comes first so that the product is computed in size_t and not in int.
  std::vector<uint8_t> picture(static_cast<size_t>(w) * h * 3 / 2);
  uint32_t played = 0, damaged = 0;
  bool more = true;
  // The order of these tests matters: ReadFrame runs last, so the flag turns false just when the
  // reader has no further frame. A stop by --frames or by a signal leaves it true, and such a play
  // is not taken for a cut file.
  while ((a.maxFrames == 0 || played < a.maxFrames) && !qxtool::StopRequested() &&
         (more = reader.ReadFrame(frame))) {
    const LRESULT r = codec.Decode(frame, bitmap);
    if (r != ICERR_OK) {
      ++damaged;
      // The bitmap keeps the last good picture, so a y4m keeps its timing.
      if (previous.empty()) previous.assign(bitmap.size(), 0);
      bitmap = previous;
    }
    if (!a.y4m.empty()) {
      qxtool::BitmapToI420(bitmap, w, h, a.bits, picture);
      if (!y4m.WriteFrame(picture)) FailCommand(y4m.Error(), qxtool::kExitIo);
    } else if (!a.png.empty()) {
      // A damaged frame gets no picture, but the counter in the file names still moves on. If
      // frame 2 is damaged, frame-000001 is followed by frame-000003, so the names keep the
      // position in the recording.
      if (r == ICERR_OK) {
        if (!qxtool::EncodePng(bitmap, w, h, stride, encoded)) FailCommand("cannot make a PNG");
        qxtool::WriteFileOrFail(qxtool::PictureName(a.png, played, "png"), encoded);
      }
    } else if (!a.bmp.empty()) {
      if (r == ICERR_OK)
        qxtool::WriteFileOrFail(qxtool::PictureName(a.bmp, played, "bmp"),
                                qxtool::BmpFile(bitmap, w, h, a.bits));
    } else if (!rgb.Write(bitmap)) {
      FailCommand(rgb.Error(), qxtool::kExitIo);
    }
    // Kept after good decodes alone, so that a run of damaged frames repeats the last good
    // picture.
    if (r == ICERR_OK) previous = bitmap;
    // Damaged frames count as played too; the comparisons of the two counters below rely on this.
    ++played;
    progress.Update(elapsed(), played, damaged);
  }
  progress.Finish(elapsed(), played, damaged);
  const bool interrupted = qxtool::StopRequested();
  // ReadFrame returns false both at the end and on an error; the error text tells them apart.
  const bool readError = !more && !reader.Error().empty();
  // If the headers announce 300 frames and the reader ends after 120, the file is cut. With
  // --frames 120 the same count is a normal end, because the reader never reported one.
  const bool cut =
      !interrupted && !readError && !more &&
      (reader.Truncated() || (reader.DeclaredFrames() > 0 && played < reader.DeclaredFrames()));
  codec.Close();
  // --salvage: a cut-short file (a recording that was killed) gives what it holds.
  const bool salvaged = cut && a.salvage && played > damaged;
  const bool failed = readError || (cut && !salvaged) || played == 0 || damaged == played;
  // Noted before the outputs are abandoned or closed, for the wording of the message about a cut
  // file.
  const bool streamed = y4m.IsStream() || rgb.IsStream();
  // A failed play leaves a file output as it was; a stream keeps what it was given.
  if (failed) {
    y4m.Abandon();
    rgb.Abandon();
  } else {
    // Finishing the output can fail as well, so its result is checked before success is reported.
    if (!a.y4m.empty() && !y4m.Close()) FailCommand(y4m.Error(), qxtool::kExitIo);
    if (!a.rgb.empty() && !rgb.Commit()) FailCommand(rgb.Error(), qxtool::kExitIo);
  }
  std::fprintf(stderr, "qxcam play: %s: %u frames of %s %dx%d played, %u damaged%s%s\n",
               a.in.c_str(), played, fcc.c_str(), w, h, damaged,
               damaged && damaged < played
                   ? (!a.png.empty() || !a.bmp.empty() ? " (no picture written for them)"
                                                       : " (shown as the previous picture)")
                   : "",
               interrupted ? ", stopped by a signal" : "");
  // From here the most specific cause is reported first: a read error, then a cut file, then no
  // frames, then damage throughout. A file cut before its first frame is thus called cut short,
  // not empty.
  if (readError) FailCommand(a.in + ": " + reader.Error(), qxtool::kExitInput);
  if (salvaged)
    std::fprintf(stderr,
                 "qxcam: warning: %s is cut short; the %u frames before the cut were kept\n",
                 a.in.c_str(), played);
  if (cut && !salvaged) {
    std::string what = a.in + " is cut short";
    if (reader.DeclaredFrames() > 0)
      what += ": its headers announce " + std::to_string(reader.DeclaredFrames()) + " frames";
    if (!a.png.empty() || !a.bmp.empty())
      what += "; the pictures of the frames before the cut were written";
    else if (streamed)
      what += "; the frames before the cut went out";
    else
      what += "; " + (a.y4m.empty() ? a.rgb : a.y4m) + " was left as it was";
    FailCommand(what + " (--salvage keeps what it holds)", qxtool::kExitInput);
  }
  if (played == 0) FailCommand(a.in + " holds no video frames", qxtool::kExitInput);
  if (damaged == played)
    FailCommand(a.in + ": all " + std::to_string(played) + " frames are damaged",
                qxtool::kExitInput);
  if (damaged)
    std::fprintf(stderr, "qxcam: warning: %u of the %u frames of %s are damaged\n", damaged, played,
                 a.in.c_str());
  // Comes last, when the output is already finished, so an interrupted play leaves a usable file
  // and still reports the interrupt through its exit code.
  if (interrupted) qxtool::EndCommand(qxtool::kExitInterrupted);
}

}  // namespace

void RegisterCommand_play(CLI::App& app) {
  // The callback's copy of the pointer keeps the arguments alive until the command line has been
  // parsed and the command runs.
  auto args = std::make_shared<PlayArgs>();
  CLI::App* p = app.add_subcommand(
      "play",
      "Play an AVI file of QXV0..QXV7 frames through the codec into y4m, PNG, BMP or raw RGB "
      "(Ctrl-C stops at a frame boundary with a finished output, exit 130)");
  p->add_option("IN", args->in,
                "AVI file recorded in one of the camera's stored forms (a file: AVI needs seeking)")
      ->required();
  p->add_option("--y4m", args->y4m, "Write a y4m file (\"-\": standard output)");
  p->add_option("--png", args->png, "Write PNG pictures frame-000000.png, ... into this folder");
  p->add_option("--bmp", args->bmp, "Write BMP pictures frame-000000.bmp, ... into this folder");
  p->add_option("--rgb", args->rgb,
                "Write the output bitmaps' bytes, one after another (\"-\": standard output)");
  p->add_option("--bits", args->bits, "Bitmap depth for --bmp and --rgb: 24 or 16")
      ->capture_default_str();
  p->add_flag("--scalar", args->scalar, qxtool::kScalarHelp);
  p->add_flag("--salvage", args->salvage,
              "Play a cut-short file (a recording that was killed, without its index) to its "
              "last whole frame and keep the output");
  p->add_option("--frames", args->maxFrames, "Stop after this many frames (0: all)")
      ->capture_default_str();
  p->callback([args] { RunPlay(*args); });
}
