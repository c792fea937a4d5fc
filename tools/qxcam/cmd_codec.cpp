// qxcam codec decode: one stored frame through a decompressor library's DriverProc.
//
//   qxcam codec decode --fourcc QXVn --size WxH --bits 24|16 [--scalar] IN.frame OUT
//
// OUT receives the output bitmap's bytes (bottom-up rows); "-" is standard input or output. Exit 2
// with a one-line reason, and OUT left as it was, when the codec refuses the format or answers
// ICERR_ABORT (a damaged frame).
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "support/file_io.h"
#include "support/options.h"
#include "support/output_file.h"
#include "support/vfw_codec.h"

namespace {

using qxtool::FailCommand;

struct CodecDecodeArgs {
  std::string fourcc, size, in, out;
  int bits = 24;
  bool scalar = false;
};

std::string CodecAnswer(LRESULT r) {
  switch (r) {
    case ICERR_BADFORMAT:
      return "ICERR_BADFORMAT";
    case ICERR_BADPARAM:
      return "ICERR_BADPARAM";
    case ICERR_ABORT:
      return "ICERR_ABORT";
    case ICERR_MEMORY:
      return "ICERR_MEMORY";
    case ICERR_ERROR:
      return "ICERR_ERROR";
    case ICERR_UNSUPPORTED:
      return "ICERR_UNSUPPORTED";
    default:
      return std::to_string(r);
  }
}

void RunCodecDecode(const CodecDecodeArgs& a) {
  uint32_t fourcc = 0;
  if (!qxtool::ParseFourCC(qxtool::Upper(a.fourcc), fourcc) ||
      qxtool::VfwCodec::LibraryFor(fourcc).empty())
    FailCommand("--fourcc must be one of QXV0 to QXV7 (got \"" + a.fourcc + "\")");
  uint32_t width = 0, height = 0;
  if (!qxtool::ParseSize(a.size, width, height))
    FailCommand("--size must be WxH, for example 320x240 (got \"" + a.size + "\")");
  if (a.bits != 24 && a.bits != 16) FailCommand("--bits must be 24 or 16");
  // The codec chooses its vector or plain forms when it is opened.
  if (a.scalar) setenv("QXCAM_NO_VECTOR", "1", 1);

  const std::vector<uint8_t> frame = qxtool::ReadWholeFile(a.in, 64u << 20);
  qxtool::VfwCodec codec;
  if (!codec.Open(fourcc)) FailCommand(codec.Error(), qxtool::kExitIo);
  if (LRESULT r = codec.Begin(fourcc, static_cast<int>(width), static_cast<int>(height), a.bits);
      r != ICERR_OK)
    FailCommand("the codec refuses " + qxtool::FourCCText(fourcc) + " " + a.size + " to " +
                    std::to_string(a.bits) + "-bit RGB (" + CodecAnswer(r) + ")",
                qxtool::kExitInput);
  std::vector<uint8_t> bitmap;
  const LRESULT r = codec.Decode(frame, bitmap);
  codec.Close();
  const std::string in = qxtool::InputName(a.in);
  if (r == ICERR_ABORT)
    FailCommand(in + ": the codec found the frame damaged or truncated (ICERR_ABORT)",
                qxtool::kExitInput);
  if (r != ICERR_OK) FailCommand(in + ": the codec answered " + CodecAnswer(r), qxtool::kExitInput);
  qxtool::WriteFileOrFail(a.out, bitmap);
}

}  // namespace

void RegisterCommand_codec(CLI::App& app) {
  CLI::App* codec =
      app.add_subcommand("codec", "Run stored frames through the decompressor libraries");
  codec->require_subcommand(1);
  auto args = std::make_shared<CodecDecodeArgs>();
  CLI::App* d = codec->add_subcommand(
      "decode", "Decode one stored QXV0..QXV7 frame through DriverProc into an RGB bitmap");
  d->add_option("--fourcc", args->fourcc, "The frame's FourCC: QXV0..QXV7 (any case)")->required();
  d->add_option("--size", args->size, "Frame size WxH: 160x120, 176x144, 320x240, 352x288, 640x480")
      ->required();
  d->add_option("--bits", args->bits, "Output bitmap depth: 24 or 16")->capture_default_str();
  d->add_flag("--scalar", args->scalar, qxtool::kScalarHelp);
  d->add_option("IN", args->in, "Stored frame (- : stdin)")->required();
  d->add_option("OUT", args->out, "Output bitmap bytes, bottom-up rows (- : stdout)")->required();
  d->callback([args] { RunCodecDecode(*args); });
}
