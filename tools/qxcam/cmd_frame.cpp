// qxcam frame encode | decode | info: camera frames as files.
//
//   encode: a planar I420 picture at a decode size -> one camera frame (its packets, one after
//           another), compressed with a quantisation word or uncompressed;
//   decode: a raw frame as the framework collects it -> exactly the bytes the driver delivers for
//           an output format (exit 2 and an empty file for an empty frame);
//   info:   what a raw frame holds.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "encoder/encoder.h"
#include "support/device_frame.h"
#include "support/file_io.h"

namespace {

using qxtool::FailCommand;

struct SizeArg {
  uint32_t width = 0, height = 0;
};

SizeArg ParseSizeOrFail(const std::string& text) {
  SizeArg s;
  if (!qxtool::ParseSize(text, s.width, s.height))
    FailCommand("--size must be WxH, for example 320x240 (got \"" + text + "\")");
  return s;
}

void CheckPacketSize(uint32_t s) {
  if (s < qx::kMinPacketSize || s > qx::kMaxPacketSize)
    FailCommand("--packet-size must be " + std::to_string(qx::kMinPacketSize) + " to " +
                std::to_string(qx::kMaxPacketSize) + " bytes (got " + std::to_string(s) + ")");
}

std::string Hex6(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%06X", v & 0xFFFFFF);
  return buf;
}

// "QXV<d>" whose camera setting is this word, or "".
std::string CameraSettingName(uint32_t word) {
  for (int d = 1; d <= 7; ++d)
    if (qx::QxvQuantWord(d) == word)
      return "QXV" + std::to_string(d) + (d == 4 ? " (also I420, IYUV and RGB)" : "");
  return "";
}

// --- encode --------------------------------------------------------------------------------

struct EncodeArgs {
  std::string size, quant, format, in, out;
  uint32_t packetSize = 0;
  bool uncompressed = false, button = false;
};

void RunEncode(const EncodeArgs& a) {
  const SizeArg size = ParseSizeOrFail(a.size);
  if (!qx::IsDecodeSize(size.width, size.height))
    FailCommand("the camera sends 160x120, 320x240 or 640x480 pictures; --size " + a.size +
                " is not one of them");
  CheckPacketSize(a.packetSize);
  const int chosen = int(!a.quant.empty()) + int(!a.format.empty()) + int(a.uncompressed);
  if (chosen != 1) FailCommand("give exactly one of --quant, --format and --uncompressed");
  uint32_t word = qx::kUncompressedQuantWord;
  if (!a.quant.empty()) {
    const char* text = a.quant.c_str();
    char* end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 16);
    if (*text == '\0' || *text == '-' || *end != '\0' || v > 0xFFFFFF)
      FailCommand("--quant must be a 24-bit hexadecimal word such as C0A54B (got \"" + a.quant +
                  "\")");
    word = uint32_t(v);
  } else if (!a.format.empty()) {
    const std::string& f = a.format;
    if (f.size() != 4 || f.compare(0, 3, "QXV") != 0 || f[3] < '1' || f[3] > '7')
      FailCommand("--format must be one of QXV1 to QXV7 (got \"" + f + "\")");
    word = qx::QxvQuantWord(f[3] - '0');
  }

  const std::vector<uint8_t> picture = qxtool::ReadWholeFile(a.in);
  const size_t need = size_t(size.width) * size.height * 3 / 2;
  if (picture.size() != need)
    FailCommand(a.in + " holds " + std::to_string(picture.size()) + " bytes; a " + a.size +
                " I420 picture is " + std::to_string(need) + " bytes");

  qx::FrameEncoder encoder;
  if (!encoder.Configure(size.width, size.height, a.packetSize)) FailCommand(encoder.LastError());
  std::vector<uint8_t> frame(encoder.MaxFrameBytes());
  const size_t n = encoder.Encode(picture, word, a.button, frame);
  if (n == 0) FailCommand(std::string("cannot encode the picture: ") + encoder.LastError());
  qxtool::WriteFileOrFail(a.out, std::span(frame).first(n));

  const auto& st = encoder.LastStats();
  std::string what = (word & 1) ? "compressed" : "uncompressed";
  const std::string setting = CameraSettingName(word);
  if (!setting.empty()) what += ", camera setting of " + setting;
  std::printf("%s: %u packets of %u bytes (%zu bytes), QuantWord %s (%s), %s %u bytes%s%s\n",
              a.out.c_str(), st.packets, a.packetSize, n, Hex6(word).c_str(), what.c_str(),
              (word & 1) ? "stream" : "samples", st.payloadBytes, a.button ? ", snapshot bit" : "",
              st.deadZone ? (", small detail values dropped to fit (dead zone " +
                             std::to_string(st.deadZone) + ")")
                                .c_str()
                          : "");
}

// --- decode --------------------------------------------------------------------------------

struct DecodeArgs {
  std::string size, format, in, out;
  uint32_t packetSize = 0, contrast = 64, aeMethod = 2, snapshotCount = 0, bufferLength = 0;
  bool mirror = false, scalar = false, bufferLengthGiven = false;
};

void RunDecode(const DecodeArgs& a) {
  const SizeArg size = ParseSizeOrFail(a.size);
  if (!qxtool::IsOutputSize(size.width, size.height))
    FailCommand("--size " + a.size +
                " is not an output size (160x120, 176x144, 320x240, 352x288, 640x480)");
  CheckPacketSize(a.packetSize);
  CamVideoFormat format;
  if (!qxtool::LookupOutputFormat(a.format, size.width, size.height, format))
    FailCommand("--format must be I420, IYUV, RGB24, RGB565 or QXV0 to QXV7 (got \"" + a.format +
                "\")");
  if (a.snapshotCount > 255) FailCommand("--snapshot-count must be 0 to 255");
  if (a.bufferLengthGiven && (a.bufferLength == 0 || a.bufferLength > (64u << 20)))
    FailCommand("--buffer-length must be 1 byte to 64 MiB");
  if (a.scalar) setenv("QXCAM_NO_VECTOR", "1", 1);

  const std::vector<uint8_t> raw = qxtool::ReadWholeFile(a.in);
  if (raw.size() < a.packetSize)
    FailCommand(a.in + " holds " + std::to_string(raw.size()) + " bytes, less than one packet of " +
                std::to_string(a.packetSize));
  if (raw.size() % a.packetSize != 0)
    FailCommand(a.in + " is not a whole number of " + std::to_string(a.packetSize) +
                "-byte packets (" + std::to_string(raw.size()) + " bytes)");

  qxtool::DeviceSettings settings;
  settings.mirror = a.mirror;
  settings.contrast = a.contrast;
  settings.aeMethod = a.aeMethod;
  settings.snapshotCount = uint8_t(a.snapshotCount);
  settings.bufferLength = a.bufferLength;
  qxtool::FrameDevice device;
  std::string error;
  if (!device.Configure(format, a.packetSize, settings, error)) FailCommand(error);
  const qxtool::ProcessedFrame frame = device.Process(raw);
  qxtool::WriteFileOrFail(a.out, frame.bytes);
  if (frame.bytes.empty()) FailCommand("empty frame: " + frame.reason, 2);
  std::printf("%s: %s %ux%u, %zu bytes from %zu packets\n", a.out.c_str(), a.format.c_str(),
              size.width, size.height, frame.bytes.size(), raw.size() / a.packetSize);
}

// --- info ----------------------------------------------------------------------------------

struct InfoArgs {
  std::string in, size;
  uint32_t packetSize = 0;
};

void RunInfo(const InfoArgs& a) {
  CheckPacketSize(a.packetSize);
  std::vector<SizeArg> sizes;
  if (!a.size.empty()) {
    const SizeArg s = ParseSizeOrFail(a.size);
    if (!qxtool::IsOutputSize(s.width, s.height))
      FailCommand("--size " + a.size + " is not an output size");
    sizes.push_back(s);
  } else {
    sizes = {{160, 120}, {320, 240}, {640, 480}};
  }
  const std::vector<uint8_t> raw = qxtool::ReadWholeFile(a.in);
  const uint32_t s = a.packetSize;
  if (raw.size() < s)
    FailCommand(a.in + " holds " + std::to_string(raw.size()) + " bytes, less than one packet of " +
                std::to_string(s));
  const uint32_t packets = uint32_t(raw.size() / s);
  const size_t extra = raw.size() % s;
  std::printf("file:        %s, %zu bytes: %u packets of %u bytes", a.in.c_str(), raw.size(),
              packets, s);
  if (extra) std::printf(" and %zu bytes left over (not a whole packet, ignored)", extra);
  std::printf("\n");

  const uint8_t* h = raw.data();
  if (h[0] != 0)
    std::printf("start:       NOT a start packet (sequence byte %u): no decoder takes this frame\n",
                h[0]);
  else
    std::printf("start:       start packet\n");
  // Sequence check over the continuation packets (1..254 cyclically).
  uint8_t expect = 1;
  int64_t firstBad = -1;
  uint32_t empties = 0;
  for (uint32_t p = 1; p < packets; ++p) {
    const uint8_t b = raw[size_t(p) * s];
    if (b == 255) ++empties;
    if (firstBad < 0 && b != expect) firstBad = p;
    expect = qx::NextSequence(expect);
  }
  if (firstBad < 0) {
    std::printf("sequence:    in order (1..254 cyclically)\n");
  } else {
    const uint8_t b = raw[size_t(firstBad) * s];
    std::printf(
        "sequence:    packet %lld carries %u where %u was expected%s\n", (long long)firstBad, b,
        [&] {
          uint8_t e = 1;
          for (int64_t p = 1; p < firstBad; ++p) e = qx::NextSequence(e);
          return unsigned(e);
        }(),
        firstBad == int64_t(packets) - 1
            ? " (the last packet: an uncompressed frame still takes it)"
            : "");
    if (empties) std::printf("             %u packets carry 255 (no picture data)\n", empties);
  }
  std::printf("snapshot:    button %s\n", (h[2] & qx::kSnapshotBit) ? "pressed" : "not pressed");

  const uint32_t word = qx::ReadQuantWord(h);
  const qx::QuantParams q = qx::DecodeQuantWord(word);
  std::printf("QuantWord:   %s, %s\n", Hex6(word).c_str(),
              q.compressed ? "compressed" : "uncompressed");
  if (q.compressed) {
    std::printf(
        "             band 0 step %d, knee %d; band 1 step %d offset %d; band 2 step %d offset %d; "
        "band 3 step %d offset %d\n",
        q.band0Step, q.knee, q.band1Step, q.band1Offset, q.band2Step, q.band2Offset, q.band3Step,
        q.band3Offset);
    const std::string setting = CameraSettingName(word);
    if (!setting.empty())
      std::printf("             the camera's setting for %s\n", setting.c_str());
  }
  const uint64_t payload = qx::PayloadCapacity(packets, s);
  std::printf("payload:     %llu bytes\n", (unsigned long long)payload);

  const std::span<const uint8_t> whole(raw.data(), size_t(packets) * s);
  for (const SizeArg& sz : sizes) {
    std::printf("at %ux%u:  ", sz.width, sz.height);
    CamVideoFormat f;
    qxtool::LookupOutputFormat("I420", sz.width, sz.height, f);
    qxtool::FrameDevice device;
    std::string error;
    if (!device.Configure(f, s, {}, error)) {
      std::printf("cannot configure: %s\n", error.c_str());
      continue;
    }
    const FrameDecodeState& st = device.Data().FrameDecodeState;
    if (!q.compressed && h[0] == 0) {
      const uint32_t need = qx::UncompressedPacketCount(st.FrameSize, s);
      if (packets < need)
        std::printf("short: %u of the %u packets of a %ux%u frame (the rest would be grey)\n",
                    packets, need, st.DecodeWidth, st.DecodeHeight);
      else if (packets > need)
        std::printf("no: %u packets, a %ux%u frame has %u\n", packets, st.DecodeWidth,
                    st.DecodeHeight, need);
      else
        std::printf("decodes (uncompressed, %u samples)\n", st.FrameSize);
      continue;
    }
    const qxtool::ProcessedFrame r = device.Process(whole);
    if (!r.bytes.empty())
      std::printf("decodes (%u values at %ux%u)\n", st.FrameSize, st.DecodeWidth, st.DecodeHeight);
    else
      std::printf("does not decode: %s\n", r.reason.c_str());
  }
}

}  // namespace

void RegisterCommand_frame(CLI::App& app) {
  CLI::App* frame = app.add_subcommand("frame", "Encode, decode and inspect single camera frames");
  frame->require_subcommand(1);

  auto enc = std::make_shared<EncodeArgs>();
  CLI::App* e = frame->add_subcommand(
      "encode", "Encode a planar I420 picture as one camera frame (its packets, back to back)");
  e->add_option("--size", enc->size, "Picture size WxH: 160x120, 320x240 or 640x480")->required();
  e->add_option("--packet-size", enc->packetSize, "Packet size S in bytes")->required();
  auto* quant = e->add_option("--quant", enc->quant, "Quantisation word, 24-bit hexadecimal");
  auto* fmt = e->add_option("--format", enc->format, "The camera's setting for QXV1..QXV7");
  auto* unc = e->add_flag("--uncompressed", enc->uncompressed, "Send uncompressed samples");
  quant->excludes(fmt)->excludes(unc);
  fmt->excludes(unc);
  e->add_flag("--button", enc->button, "Set the snapshot button bit in the header");
  e->add_option("IN", enc->in, "Planar I420 picture (W x H x 3/2 bytes)")->required();
  e->add_option("OUT", enc->out, "Raw frame to write")->required();
  e->callback([enc] { RunEncode(*enc); });

  auto dec = std::make_shared<DecodeArgs>();
  CLI::App* d = frame->add_subcommand(
      "decode", "Run a raw frame through the driver's frame processing into an output format");
  d->add_option("--size", dec->size, "Output size WxH: 160x120, 176x144, 320x240, 352x288, 640x480")
      ->required();
  d->add_option("--packet-size", dec->packetSize, "Packet size S in bytes")->required();
  d->add_option("--format", dec->format, "I420, IYUV, RGB24, RGB565 or QXV0..QXV7")->required();
  d->add_flag("--mirror", dec->mirror, "Mirrored orientation (VideoSetting bit 0 clear)");
  d->add_option("--contrast", dec->contrast, "Contrast c (64 = neutral)")->capture_default_str();
  d->add_option("--aemethod", dec->aeMethod, "AEMETHOD (0 repairs the first chroma rows)")
      ->capture_default_str();
  d->add_option("--snapshot-count", dec->snapshotCount,
                "Pending snapshot count (0..255) when the frame is processed")
      ->capture_default_str();
  d->add_flag("--scalar", dec->scalar, "Use the plain code paths (sets QXCAM_NO_VECTOR)");
  CLI::Option* bufferLength =
      d->add_option("--buffer-length", dec->bufferLength,
                    "Output buffer length in bytes (default: the format's image size)");
  d->add_option("IN", dec->in, "Raw frame: whole S-byte packets, the start packet first")
      ->required();
  d->add_option("OUT", dec->out, "Output file (the bytes the driver delivers)")->required();
  d->callback([dec, bufferLength] {
    dec->bufferLengthGiven = bufferLength->count() > 0;
    RunDecode(*dec);
  });

  auto info = std::make_shared<InfoArgs>();
  CLI::App* i = frame->add_subcommand("info", "Describe a raw frame");
  i->add_option("--packet-size", info->packetSize, "Packet size S in bytes")->required();
  i->add_option("--size", info->size, "Check decoding at this output size only");
  i->add_option("IN", info->in, "Raw frame")->required();
  i->callback([info] { RunInfo(*info); });
}
