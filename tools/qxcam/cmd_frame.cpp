// qxcam frame encode | decode | info: camera frames as files.
//
//   encode: a planar I420 picture at a decode size -> one camera frame (its packets, one after
//           another), compressed with a quantisation word or uncompressed;
//   decode: a raw frame as the framework collects it -> exactly the bytes the driver delivers for
//           an output format (exit 2, and OUT left as it was, for an empty frame);
//   info:   what a raw frame holds, or the frames of a file of many (as sim record writes).
// "-" stands for standard input and standard output; the report then goes to stderr.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "encoder/encoder.h"
#include "libqxcam/src/device_frame.h"
#include "support/file_io.h"
#include "support/options.h"
#include "support/output_file.h"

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

// RunDecode and RunInfo call this before they divide a file size by the packet size.
void CheckPacketSize(uint32_t s) {
  if (s < qx::kMinPacketSize || s > qx::kMaxPacketSize)
    FailCommand("--packet-size must be " + std::to_string(qx::kMinPacketSize) + " to " +
                std::to_string(qx::kMaxPacketSize) + " bytes (got " + std::to_string(s) + ")");
}

// Reports go to stdout, or to stderr when stdout carries the output.
std::FILE* ReportStream(const std::string& out) {
  // Without this, the report line would end up inside the picture or frame bytes being piped out.
  // RunInfo has no output file and prints straight to stdout.
  return out == "-" ? stderr : stdout;
}

std::string Hex6(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%06X", v & 0xFFFFFF);
  return buf;
}

// "QXV<d>" whose camera setting is this word, or "".
std::string CameraSettingName(uint32_t word) {
  // The word is compared with each of the seven settings in turn and the first match wins, so a
  // word typed with --quant is recognised as well.
  for (int d = 1; d <= 7; ++d)
    if (qx::QxvQuantWord(d) == word)
      return "QXV" + std::to_string(d) + (d == 4 ? " (also I420, IYUV and RGB)" : "");
  return "";
}

// --- encode --------------------------------------------------------------------------------

struct EncodeArgs {
  // quant, format and uncompressed are three ways to choose the one quantisation word; RunEncode
  // insists on exactly one of them.
  std::string size, quant, format, in, out;
  uint32_t packetSize = 0;
  bool uncompressed = false, button = false;
};

void RunEncode(const EncodeArgs& a) {
  const SizeArg size = ParseSizeOrFail(a.size);
  // Only sizes the camera itself sends can be encoded. The upscaled sizes 176x144 and 352x288
  // exist on the decode side alone.
  if (!qx::IsDecodeSize(size.width, size.height))
    FailCommand("the camera sends 160x120, 320x240 or 640x480 pictures; --size " + a.size +
                " is not one of them");
  CheckPacketSize(a.packetSize);
  // The option parser already rejects two of these together; the count also catches none at all,
  // and an empty --quant or --format value, which counts as not given.
  const int chosen = int(!a.quant.empty()) + int(!a.format.empty()) + int(a.uncompressed);
  if (chosen != 1) FailCommand("give exactly one of --quant, --format and --uncompressed");
  // Stays as it is for --uncompressed; the branches below replace it for the other two choices.
  uint32_t word = qx::kUncompressedQuantWord;
  if (!a.quant.empty()) {
    const char* text = a.quant.c_str();
    char* end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 16);
    // strtoul accepts a minus sign and wraps the value, so the sign is refused by hand. Trailing
    // characters show up at *end, and an overflowing number comes back as ULONG_MAX and fails the
    // range test. A 0x prefix is allowed, and fewer digits are fine: C0A54 means 0x0C0A54.
    if (*text == '\0' || *text == '-' || *end != '\0' || v > 0xFFFFFF)
      FailCommand("--quant must be a 24-bit hexadecimal word such as C0A54B (got \"" + a.quant +
                  "\")");
    word = uint32_t(v);
  } else if (!a.format.empty()) {
    const std::string f = qxtool::Upper(a.format);
    // The name is upper-cased first, so qxv4 yields digit 4. QXV0 is refused here although decode
    // accepts it as an output format.
    if (f.size() != 4 || f.compare(0, 3, "QXV") != 0 || f[3] < '1' || f[3] > '7')
      FailCommand("--format must be one of QXV1 to QXV7 (got \"" + a.format + "\")");
    word = qx::QxvQuantWord(f[3] - '0');
  }

  const std::vector<uint8_t> picture = qxtool::ReadWholeFile(a.in);
  const size_t need = size_t(size.width) * size.height * 3 / 2;
  // A longer file is refused as well as a shorter one, since either suggests that --size does not
  // match the picture: 160x120 needs exactly 28800 bytes.
  if (picture.size() != need)
    FailCommand(qxtool::InputName(a.in) + " holds " + std::to_string(picture.size()) +
                    " bytes; a " + a.size + " I420 picture is " + std::to_string(need) + " bytes",
                qxtool::kExitInput);

  qx::FrameEncoder encoder;
  if (!encoder.Configure(size.width, size.height, a.packetSize)) FailCommand(encoder.LastError());
  // Sized for the largest frame this configuration can produce; Encode returns how much of it was
  // used, and only that part is written.
  std::vector<uint8_t> frame(encoder.MaxFrameBytes());
  const size_t n = encoder.Encode(picture, word, a.button, frame);
  if (n == 0)
    FailCommand(std::string("cannot encode the picture: ") + encoder.LastError(),
                qxtool::kExitInput);
  // OUT is first touched here, after every check and the encoding have succeeded.
  qxtool::WriteFileOrFail(a.out, std::span(frame).first(n));

  const auto& st = encoder.LastStats();
  // Bit 0 of the word picks the wording: C0A54B ends in B, so the bit is set and the report says
  // compressed. A --quant word with that bit clear is reported as uncompressed.
  std::string what = (word & 1) ? "compressed" : "uncompressed";
  const std::string setting = CameraSettingName(word);
  if (!setting.empty()) what += ", camera setting of " + setting;
  // The strings built inside the argument list live until the call ends, so their c_str() pointers
  // are valid for the whole fprintf.
  std::fprintf(ReportStream(a.out),
               "%s: %u packets of %u bytes (%zu bytes), QuantWord %s (%s), %s %u bytes%s%s\n",
               qxtool::OutputName(a.out).c_str(), st.packets, a.packetSize, n, Hex6(word).c_str(),
               what.c_str(), (word & 1) ? "stream" : "samples", st.payloadBytes,
               a.button ? ", snapshot bit" : "",
               st.deadZone ? (", small detail values dropped to fit (dead zone " +
                              std::to_string(st.deadZone) + ")")
                                 .c_str()
                           : "");
}

// --- decode --------------------------------------------------------------------------------

struct DecodeArgs {
  std::string size, format, in, out;
  uint32_t packetSize = 0, contrast = 64, aeMethod = 2, snapshotCount = 0, bufferLength = 0;
  // bufferLengthGiven tells an explicit --buffer-length 0, which is refused, from an absent
  // option, which leaves bufferLength at 0.
  bool mirror = false, scalar = false, bufferLengthGiven = false;
};

void RunDecode(const DecodeArgs& a) {
  const SizeArg size = ParseSizeOrFail(a.size);
  // The output size may differ from the size the frame was sent at: a 160x120 frame can be
  // delivered as 176x144.
  if (!qxcam::IsOutputSize(size.width, size.height))
    FailCommand("--size " + a.size +
                " is not an output size (160x120, 176x144, 320x240, 352x288, 640x480)");
  CheckPacketSize(a.packetSize);
  CamVideoFormat format;
  const std::string formatName = qxtool::Upper(a.format);
  // Both the name and the size go into the lookup, which fills format for Configure.
  if (!qxcam::LookupOutputFormat(formatName, size.width, size.height, format))
    FailCommand("--format must be I420, IYUV, RGB24, RGB565 or QXV0 to QXV7 (got \"" + a.format +
                "\")");
  if (a.bufferLengthGiven && (a.bufferLength == 0 || a.bufferLength > (64u << 20)))
    FailCommand("--buffer-length must be 1 byte to 64 MiB");
  // Set before the device is created, so the choice is in place when the device is set up. The
  // last argument replaces a value already in the environment; leaving out --scalar does not clear
  // an inherited one.
  if (a.scalar) setenv("QXCAM_NO_VECTOR", "1", 1);

  const std::vector<uint8_t> raw = qxtool::ReadWholeFile(a.in);
  const std::string in = qxtool::InputName(a.in);
  // At least one packet must be present before raw[0] and the header are read below.
  if (raw.size() < a.packetSize)
    FailCommand(in + " holds " + std::to_string(raw.size()) + " bytes, less than one packet of " +
                    std::to_string(a.packetSize),
                qxtool::kExitInput);
  // Unlike info, which ignores leftover bytes, decode refuses them, because a partial packet means
  // the file was cut or --packet-size is wrong.
  if (raw.size() % a.packetSize != 0)
    FailCommand(in + " is not a whole number of " + std::to_string(a.packetSize) +
                    "-byte packets (" + std::to_string(raw.size()) + " bytes)",
                qxtool::kExitInput);
  // The driver takes a lone packet without looking at its sequence byte, and fills what an
  // uncompressed frame lacks with grey; neither is a frame the camera sent.
  if (raw[0] != 0)
    FailCommand(in +
                    ": empty frame: the first packet is not a start packet (its sequence byte is " +
                    std::to_string(raw[0]) + ")",
                qxtool::kExitInput);

  qxcam::DeviceSettings settings;
  settings.mirror = a.mirror;
  settings.contrast = a.contrast;
  settings.aeMethod = a.aeMethod;
  // The cast loses nothing, because the option's range check holds the value to 0..255.
  settings.snapshotCount = uint8_t(a.snapshotCount);
  settings.bufferLength = a.bufferLength;
  qxcam::FrameDevice device;
  std::string error;
  // Configure has to succeed before the decode state is read below, since the expected packet
  // count is worked out from its FrameSize.
  if (!device.Configure(format, a.packetSize, settings, error)) FailCommand(error);
  const uint32_t packets = uint32_t(raw.size() / a.packetSize);
  // Process would pad a short uncompressed frame with grey and return a full picture, so the
  // packet count is tested first. The state describes the size being decoded, not the output:
  // asking for 176x144 checks against a 160x120 frame. Extra packets are left for Process to
  // judge.
  if ((qx::ReadQuantWord(raw.data()) & qx::kQuantCompressed) == 0) {
    const FrameDecodeState& st = device.Data().FrameDecodeState;
    const uint32_t need = qx::UncompressedPacketCount(st.FrameSize, a.packetSize);
    if (packets < need)
      FailCommand(in + ": empty frame: an uncompressed " + std::to_string(st.DecodeWidth) + "x" +
                      std::to_string(st.DecodeHeight) + " frame has " + std::to_string(need) +
                      " packets of " + std::to_string(a.packetSize) + " bytes, this one " +
                      std::to_string(packets) + " (cut short)",
                  qxtool::kExitInput);
  }
  const qxcam::ProcessedFrame frame = device.Process(raw);
  // Empty output is how the device signals failure, with the cause in reason. Leaving here keeps
  // OUT unchanged.
  if (frame.bytes.empty()) FailCommand(in + ": empty frame: " + frame.reason, qxtool::kExitInput);
  qxtool::WriteFileOrFail(a.out, frame.bytes);
  std::fprintf(ReportStream(a.out), "%s: %s %ux%u, %zu bytes from %u packets\n",
               qxtool::OutputName(a.out).c_str(), formatName.c_str(), size.width, size.height,
               frame.bytes.size(), packets);
}

// --- info ----------------------------------------------------------------------------------

struct InfoArgs {
  // An empty size makes RunInfo try the three camera sizes.
  std::string in, size;
  uint32_t packetSize = 0;
};

// One line for each frame of a file of frames one after another (each begins at a start packet).
void DescribeFrames(std::span<const uint8_t> whole, uint32_t s, const std::vector<uint32_t>& starts,
                    const std::vector<SizeArg>& sizes) {
  const uint32_t packets = uint32_t(whole.size() / s);
  std::printf("frames:      %zu, one after another (each begins at a start packet)\n",
              starts.size());
  // One device per entry of sizes, in the same order, so index k serves both lists. The devices
  // are set up once and reused for every frame; unique_ptr keeps each at a fixed address while the
  // vector grows.
  std::vector<std::unique_ptr<qxcam::FrameDevice>> devices;
  for (const SizeArg& sz : sizes) {
    CamVideoFormat f;
    qxcam::LookupOutputFormat("I420", sz.width, sz.height, f);
    auto device = std::make_unique<qxcam::FrameDevice>();
    std::string error;
    if (!device->Configure(f, s, {}, error)) FailCommand(error);
    devices.push_back(std::move(device));
  }
  uint32_t decoded = 0;
  for (size_t i = 0; i < starts.size(); ++i) {
    const uint32_t first = starts[i];
    // A frame runs up to the next start packet, the last one to the end of the file. With starts
    // 0, 12, 25 and 40 packets, the frames are 0..11, 12..24 and 25..39.
    const uint32_t end = i + 1 < starts.size() ? starts[i + 1] : packets;
    const std::span<const uint8_t> frame =
        whole.subspan(size_t(first) * s, size_t(end - first) * s);
    const uint32_t word = qx::ReadQuantWord(frame.data());
    const bool compressed = (word & qx::kQuantCompressed) != 0;
    // sizesOk gathers every size that works. firstReason keeps only the earliest failure and is
    // printed when no size works.
    std::string sizesOk, firstReason;
    for (size_t k = 0; k < sizes.size(); ++k) {
      bool ok = false;
      const FrameDecodeState& st = devices[k]->Data().FrameDecodeState;
      if (!compressed) {
        // The count must match exactly. An uncompressed frame is recognised by its length alone,
        // and running a short one through Process would give a grey-filled picture instead of an
        // error.
        ok = end - first == qx::UncompressedPacketCount(st.FrameSize, s);
        if (!ok && firstReason.empty())
          firstReason = std::to_string(end - first) + " packets, not the " +
                        std::to_string(qx::UncompressedPacketCount(st.FrameSize, s)) +
                        " of an uncompressed " + std::to_string(st.DecodeWidth) + "x" +
                        std::to_string(st.DecodeHeight) + " frame";
      } else {
        // A compressed frame's packet count does not tell its size, so the frame is actually
        // decoded and counts as good when bytes come back.
        const qxcam::ProcessedFrame r = devices[k]->Process(frame);
        ok = !r.bytes.empty();
        if (!ok && firstReason.empty()) firstReason = r.reason;
      }
      if (ok)
        sizesOk += (sizesOk.empty() ? "" : ", ") + std::to_string(sizes[k].width) + "x" +
                   std::to_string(sizes[k].height);
    }
    // Adds 0 or 1, so a frame that decodes at several sizes is counted once.
    decoded += !sizesOk.empty();
    // Each extra digit in the index takes one space less (1+5, 2+4, 3+3), which keeps the columns
    // aligned up to frame 999. The packet range is printed inclusive, hence end - 1.
    std::printf("frame %zu:%*s packets %u..%u (%u), QuantWord %s%s, %s\n", i,
                int(i < 10     ? 5
                    : i < 100  ? 4
                    : i < 1000 ? 3
                               : 1),
                "", first, end - 1, end - first, Hex6(word).c_str(),
                (frame[2] & qx::kSnapshotBit) ? ", snapshot" : "",
                !sizesOk.empty() ? ("decodes at " + sizesOk).c_str()
                                 : ("does not decode: " + firstReason).c_str());
  }
  std::printf(
      "summary:     %u of %zu frames decode; qxcam sim record --split writes one file per "
      "frame for a closer look\n",
      decoded, starts.size());
}

void RunInfo(const InfoArgs& a) {
  CheckPacketSize(a.packetSize);
  std::vector<SizeArg> sizes;
  if (!a.size.empty()) {
    const SizeArg s = ParseSizeOrFail(a.size);
    if (!qxcam::IsOutputSize(s.width, s.height))
      FailCommand("--size " + a.size + " is not an output size");
    sizes.push_back(s);
  } else {
    // These are the sizes the camera sends. The other two output sizes are scaled from them and
    // would add no information about the frame.
    sizes = {{160, 120}, {320, 240}, {640, 480}};
  }
  const std::vector<uint8_t> raw = qxtool::ReadWholeFile(a.in);
  const std::string in = qxtool::InputName(a.in);
  const uint32_t s = a.packetSize;
  if (raw.size() < s)
    FailCommand(in + " holds " + std::to_string(raw.size()) + " bytes, less than one packet of " +
                    std::to_string(s),
                qxtool::kExitInput);
  // Division drops a partial packet at the end: 10250 bytes in packets of 1023 are 10 packets with
  // 20 bytes left over. Everything below works on whole packets only.
  const uint32_t packets = uint32_t(raw.size() / s);
  const size_t extra = raw.size() % s;
  std::printf("file:        %s, %zu bytes: %u packets of %u bytes", in.c_str(), raw.size(), packets,
              s);
  if (extra) std::printf(" and %zu bytes left over (not a whole packet, ignored)", extra);
  std::printf("\n");
  // Sequence byte 0 marks a start packet; continuation packets count through 1..254, and 255 marks
  // one without picture data.
  std::vector<uint32_t> starts;
  for (uint32_t p = 0; p < packets; ++p)
    if (raw[size_t(p) * s] == 0) starts.push_back(p);
  // Several starts mean a file of many frames, but only if the first packet is one of them.
  // Otherwise the packets before the first start would belong to no frame, and the file gets the
  // single-frame report instead.
  if (raw[0] == 0 && starts.size() > 1) {
    DescribeFrames(std::span(raw.data(), size_t(packets) * s), s, starts, sizes);
    return;
  }

  const uint8_t* h = raw.data();
  if (h[0] != 0)
    std::printf("start:       NOT a start packet (sequence byte %u): no decoder takes this frame\n",
                h[0]);
  else
    std::printf("start:       start packet\n");
  // Sequence check over the continuation packets (1..254 cyclically).
  uint8_t expect = 1;
  // -1 means no mismatch yet. Only the first one is kept, since one lost packet puts every later
  // one out of step.
  int64_t firstBad = -1;
  uint32_t empties = 0;
  // The expected number advances for every packet, whatever it carries. With bytes 0, 1, 2, 4, 5,
  // packet 3 is reported as carrying 4 where 3 was expected. A 255 can never match, so the count
  // of empties matters only in the mismatch report.
  for (uint32_t p = 1; p < packets; ++p) {
    const uint8_t b = raw[size_t(p) * s];
    if (b == 255) ++empties;
    if (firstBad < 0 && b != expect) firstBad = p;
    expect = qx::NextSequence(expect);
  }
  if (firstBad < 0) {
    std::printf("sequence:    in order (1..254 cyclically)\n");
  } else {
    // expect has run on to the end of the file by now, so the lambda below replays the count from
    // 1 up to the bad packet. Packet 254 expects 254 and packet 255 expects 1 again.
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
  // The band steps and offsets are printed only for a compressed word.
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
  // The cast matches %llu on platforms where uint64_t is unsigned long.
  std::printf("payload:     %llu bytes\n", (unsigned long long)payload);

  // Ends at the last whole packet, leaving out the leftover bytes reported above.
  const std::span<const uint8_t> whole(raw.data(), size_t(packets) * s);
  for (const SizeArg& sz : sizes) {
    std::printf("at %ux%u:  ", sz.width, sz.height);
    CamVideoFormat f;
    qxcam::LookupOutputFormat("I420", sz.width, sz.height, f);
    // A fresh device for each size keeps the trials independent.
    qxcam::FrameDevice device;
    std::string error;
    // A size that cannot be configured is reported and skipped, so the remaining sizes still get
    // their line. DescribeFrames ends the command in the same case.
    if (!device.Configure(f, s, {}, error)) {
      std::printf("cannot configure: %s\n", error.c_str());
      continue;
    }
    const FrameDecodeState& st = device.Data().FrameDecodeState;
    // With a start packet in front, an uncompressed frame is judged by its packet count alone: too
    // few is short, too many is no, and only an exact match decodes.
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
    // Reached by compressed frames and by those without a start packet; the device's own reason is
    // printed when it returns no bytes.
    const qxcam::ProcessedFrame r = device.Process(whole);
    if (!r.bytes.empty())
      std::printf("decodes (%u values at %ux%u)\n", st.FrameSize, st.DecodeWidth, st.DecodeHeight);
    else
      std::printf("does not decode: %s\n", r.reason.c_str());
  }
}

}  // namespace

void RegisterCommand_frame(CLI::App& app) {
  CLI::App* frame = app.add_subcommand("frame", "Encode, decode and inspect single camera frames");
  // A bare "frame" is a usage error: one of encode, decode or info must follow.
  frame->require_subcommand(1);

  // Shared with the callback because parsing fills the fields after this function has returned;
  // dec and info below work the same way.
  auto enc = std::make_shared<EncodeArgs>();
  CLI::App* e = frame->add_subcommand(
      "encode", "Encode a planar I420 picture as one camera frame (its packets, back to back)");
  e->add_option("--size", enc->size, "Picture size WxH: 160x120, 320x240 or 640x480")->required();
  e->add_option("--packet-size", enc->packetSize, "Packet size S in bytes")->required();
  auto* quant = e->add_option("--quant", enc->quant, "Quantisation word, 24-bit hexadecimal");
  auto* fmt =
      e->add_option("--format", enc->format, "The camera's setting for QXV1..QXV7 (any case)");
  auto* unc = e->add_flag("--uncompressed", enc->uncompressed, "Send uncompressed samples");
  // Together with the next line this covers all three pairs, so parsing stops when two choices are
  // given. Giving none is caught later, in RunEncode.
  quant->excludes(fmt)->excludes(unc);
  fmt->excludes(unc);
  e->add_flag("--button", enc->button, "Set the snapshot button bit in the header");
  e->add_option("IN", enc->in, "Planar I420 picture, W x H x 3/2 bytes (- : stdin)")->required();
  e->add_option("OUT", enc->out, "Raw frame to write (- : stdout)")->required();
  e->callback([enc] { RunEncode(*enc); });

  auto dec = std::make_shared<DecodeArgs>();
  CLI::App* d = frame->add_subcommand(
      "decode", "Run a raw frame through the driver's frame processing into an output format");
  d->add_option("--size", dec->size, "Output size WxH: 160x120, 176x144, 320x240, 352x288, 640x480")
      ->required();
  d->add_option("--packet-size", dec->packetSize, "Packet size S in bytes")->required();
  d->add_option("--format", dec->format, "I420, IYUV, RGB24, RGB565 or QXV0..QXV7 (any case)")
      ->required();
  d->add_flag("--mirror", dec->mirror, "Mirrored orientation (VideoSetting bit 0 clear)");
  qxtool::AddContrastOption(d, dec->contrast);
  qxtool::AddAeMethodOption(d, dec->aeMethod);
  d->add_option("--snapshot-count", dec->snapshotCount,
                "Pending snapshot count (0..255) when the frame is processed")
      ->check(CLI::Range(0u, 255u))
      ->capture_default_str();
  d->add_flag("--scalar", dec->scalar, qxtool::kScalarHelp);
  // The option pointer is kept so that the callback can ask whether the option was used; the value
  // alone cannot tell 0 from absent.
  CLI::Option* bufferLength =
      d->add_option("--buffer-length", dec->bufferLength,
                    "Output buffer length in bytes (default: the format's image size)");
  d->add_option("IN", dec->in,
                "Raw frame: whole S-byte packets, the start packet first (- : stdin)")
      ->required();
  d->add_option("OUT", dec->out, "Output file, the bytes the driver delivers (- : stdout)")
      ->required();
  d->callback([dec, bufferLength] {
    // count() is meaningful only after parsing, so it is read here, just before RunDecode needs
    // the answer.
    dec->bufferLengthGiven = bufferLength->count() > 0;
    RunDecode(*dec);
  });

  auto info = std::make_shared<InfoArgs>();
  CLI::App* i =
      frame->add_subcommand("info", "Describe a raw frame, or each frame of a stream file");
  i->add_option("--packet-size", info->packetSize, "Packet size S in bytes")->required();
  i->add_option("--size", info->size, "Check decoding at this output size only");
  i->add_option("IN", info->in, "Raw frame, or frames one after another (- : stdin)")->required();
  i->callback([info] { RunInfo(*info); });
}
