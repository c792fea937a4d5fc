// qxcam sim record | descriptors | registers | stats: the simulated camera on its own.
//
//   record:      runs the camera for a while (set up as the driver sets it up for a stream) and
//                writes the packets of the frames it sent, as the host kept them, for
//                `qxcam frame info` and `qxcam frame decode` ("-": standard output); Ctrl-C stops
//                it at a frame boundary with the frames so far;
//   descriptors: its USB descriptors, decoded;
//   registers:   identification and calibration words and the power-on register values;
//   stats:       the statistics blocks over a range of exposures;
//   faults:      the --sim-faults language, or what a given list of faults does.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "encoder/encoder.h"
#include "sim/camera.h"
#include "sim/descriptors.h"
#include "sim/faults.h"
#include "sim/host.h"
#include "sim/scene.h"
#include "sim/setup.h"
#include "support/file_io.h"
#include "support/interrupt.h"
#include "support/output_file.h"
#include "support/progress.h"

namespace {

using qxtool::FailCommand;

// The options that record, stats and registers share. AddCommon binds all three for record and
// stats, while registers binds faults alone, so its scene and y4m keep their defaults there.
struct CommonArgs {
  std::string scene = "test", y4m, faults;
};

// CLI11 stores references to the fields of a and fills them during parsing, so a must outlive the
// registration. RegisterCommand_sim holds it in a shared_ptr that the callback captures.
void AddCommon(CLI::App* app, CommonArgs& a) {
  app->add_option("--scene", a.scene, qx::sim::kSceneHelp)->capture_default_str();
  app->add_option("--y4m", a.y4m, qx::sim::kY4mHelp);
  app->add_option("--sim-faults", a.faults, qx::sim::kFaultsHelp);
}

// Returns a camera that is never null: every failure goes through FailCommand, and the code after
// each check relies on that call not returning. The named scene and the fault list are tried on
// their own first, so that each gets its own message.
std::unique_ptr<qx::sim::SimCamera> MakeCameraOrFail(const CommonArgs& a,
                                                     qx::sim::CameraConfig config = {}) {
  qx::sim::SimOptions options;
  options.scene = a.scene;
  options.y4m = a.y4m == "-" ? "/dev/stdin" : a.y4m;  // read once, from the start to the end
  options.faults = a.faults;
  options.config = config;
  std::string error;
  // This scene only proves that the name is valid and is then dropped. MakeCamera builds the one
  // in use from options.scene.
  qx::sim::SceneChoice scene;
  if (!qx::sim::MakeNamedScene(a.scene, &scene, &error)) FailCommand(error);
  if (!qx::sim::ParseFaults(a.faults, &error)) FailCommand("--sim-faults: " + error);
  if (!a.y4m.empty()) qxtool::CheckInputFile(a.y4m, "--y4m: ");
  auto camera = qx::sim::MakeCamera(options, &error);
  if (!camera) FailCommand("--y4m: " + error, qxtool::kExitInput);  // the rest was checked above
  return camera;
}

// Gains from the chip's calibration words (or the daylight preset), no offsets, and the exposure:
// what the driver's set-up leaves before its loops start.
void SetPicture(qx::sim::SimHost& host, uint32_t exposure) {
  // The high byte of word 0x1F tells whether calibration words are present, the same test
  // RunRegisters prints. When it is zero or the read fails, the three preset gains stay. When it
  // is set, each gain comes from 0x10 to 0x12, and a single failed read falls back to the preset
  // of that channel alone.
  const auto cal = host.ReadRegister(3, 0x1F);
  uint16_t gains[3] = {0x5C, 0x40, 0x52};
  if (cal && (*cal >> 8) != 0)
    for (int c = 0; c < 3; ++c)
      gains[c] = host.ReadRegister(3, uint16_t(0x10 + c)).value_or(gains[c]);
  for (int c = 0; c < 3; ++c) {
    host.WriteRegister(1, uint16_t(0x51 + c), gains[c]);
    host.WriteRegister(1, uint16_t(0x11 + c), 0);
  }
  host.WriteSensor(0x01, 0);
  // The exposure is a 24-bit number spread over three 8-bit sensor registers, highest byte first.
  // For example, 3846 is 0x000F06 and is written as 00, 0F and 06.
  host.WriteSensor(0x25, uint8_t(exposure >> 16));
  host.WriteSensor(0x26, uint8_t(exposure >> 8));
  host.WriteSensor(0x27, uint8_t(exposure));
}

// --- record ---------------------------------------------------------------------------------

struct RecordArgs {
  CommonArgs common;
  double seconds = 0;   // 0: not given
  uint32_t frames = 0;  // 0: not given
  // An empty quant or format means the option was not given. RunRecord counts on this when it
  // refuses more than one choice of compression.
  std::string size = "320x240", quant, format, out;
  uint32_t alt = 7, exposure = qx::sim::kReferenceExposure;
  bool uncompressed = false, realtime = false, split = false, verbose = false, fitRate = false;
};

// Puts the frame number before the extension: "out.raw" with index 3 gives "out-0003.raw", and
// "out" gives the same name because .raw is added. Four digits are the minimum width, so frame
// 10000 becomes "-10000" and names stay distinct.
std::string SplitName(const std::string& out, uint64_t index) {
  char number[16];
  std::snprintf(number, sizeof number, "-%04" PRIu64, index);
  const size_t slash = out.find_last_of('/');
  const size_t dot = out.find_last_of('.');
  // A dot before the last slash belongs to a directory, not to an extension. "a.b/out" therefore
  // becomes "a.b/out-0003.raw" and the directory name is left whole.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return out + number + ".raw";
  return out.substr(0, dot) + number + out.substr(dot);
}

// Writes the frames into one output, or one file per frame (--split), through OutputFile: a file
// is replaced only when it is finished, so a failed command leaves the old one.
class FrameWriter {
 public:
  // With a single output the file is opened here, so an unusable name fails before any bus frame
  // is run. With split nothing is opened until the first whole frame arrives.
  FrameWriter(const std::string& out, bool split) : out_(out), split_(split) {
    if (!split_) Open(out_);
  }
  // In split mode each call opens, writes and commits one file, so frames already written stay
  // finished if a later one fails. The name uses frames_ before it is raised, which makes the
  // first file number 0.
  void Write(const std::vector<uint8_t>& frame) {
    if (split_) Open(SplitName(out_, frames_));
    if (!file_.Write(frame)) FailCommand(file_.Error(), file_.ErrorCode());
    ++frames_;
    bytes_ += frame.size();
    if (split_) Close();
  }
  // Must be called once after the last frame, because a single output is committed only here. In
  // split mode Write has already committed each file and nothing is left to do.
  void Finish() {
    if (!split_) Close();
  }
  uint64_t Frames() const { return frames_; }
  uint64_t Bytes() const { return bytes_; }

 private:
  void Open(const std::string& path) {
    if (!file_.Open(path)) FailCommand(file_.Error(), file_.ErrorCode());
  }
  void Close() {
    if (!file_.Commit()) FailCommand(file_.Error(), file_.ErrorCode());
  }
  std::string out_;
  bool split_;
  qxtool::OutputFile file_;
  uint64_t frames_ = 0, bytes_ = 0;
};

// Checks the options, derives the camera's settings from one QuantWord, then runs the bus one
// millisecond at a time and joins packets into frames. A frame is handed to the writer only when
// the next start packet arrives, since nothing else marks its end. The summary comes after the
// output is committed.
void RunRecord(const RecordArgs& a) {
  uint32_t width = 0, height = 0;
  if (!qxtool::ParseSize(a.size, width, height) || !qx::IsDecodeSize(width, height))
    FailCommand("--size must be a size the camera sends: 160x120, 320x240 or 640x480 (got \"" +
                a.size + "\")");
  if (a.alt < 1 || a.alt > 7)
    FailCommand("--alt must be 1 to 7 (alternate setting 0 sends nothing)");
  // Zero stands for "not given" and passes. The range is written as a negated condition so that a
  // NaN, for which every comparison is false, is refused too.
  if (a.seconds != 0 && !(a.seconds > 0 && a.seconds <= 3600))
    FailCommand("--seconds must be above 0 and at most 3600");
  if (a.frames > 1000000) FailCommand("--frames must be 1 to 1000000");
  if (a.split && a.out == "-")
    FailCommand("--split writes one file per frame; it cannot write them to standard output");
  // Without --seconds: 2 s, or with --frames as long as the frames take (at most an hour).
  const double seconds = a.seconds > 0 ? a.seconds : a.frames ? 3600 : 2;
  if (a.exposure == 0 || a.exposure > 0xFFFFFF) FailCommand("--exposure must be 1 to 16777215");
  const int choices = int(a.uncompressed) + int(!a.quant.empty()) + int(!a.format.empty());
  if (choices > 1) FailCommand("give at most one of --uncompressed, --quant and --format");

  // The one value that describes the compression. The default is the stream setting, and at most
  // one of the three options below replaces it, as the count above ensures.
  uint32_t word = qx::StreamQuantWord();
  if (a.uncompressed) word = qx::kUncompressedQuantWord;
  if (!a.quant.empty()) {
    char* end = nullptr;
    // Parsing stops at the first character that is not part of a hexadecimal number, so anything
    // left at end means the text was not wholly a number. Values too large for the type come back
    // as the largest one and fail the mask test.
    const unsigned long v = std::strtoul(a.quant.c_str(), &end, 16);
    if (a.quant.empty() || *end != '\0' || v > qx::kQuantWordMask)
      FailCommand("--quant must be a 24-bit hexadecimal QuantWord, e.g. C02815 (got \"" + a.quant +
                  "\")");
    word = uint32_t(v);
  }
  // QXV0 takes the uncompressed word and QXV1 to QXV7 take a word of their own. The other four
  // names share the stream word, so choosing one of them programs the camera just as giving no
  // option does.
  if (!a.format.empty()) {
    const std::string f = qxtool::Upper(a.format);
    if (f.size() == 4 && f.compare(0, 3, "QXV") == 0 && f[3] >= '0' && f[3] <= '7')
      word = f[3] == '0' ? qx::kUncompressedQuantWord : qx::QxvQuantWord(f[3] - '0');
    else if (f == "I420" || f == "IYUV" || f == "RGB24" || f == "RGB565")
      word = qx::StreamQuantWord();
    else
      FailCommand("--format must be QXV0..QXV7, I420, IYUV, RGB24 or RGB565 (got \"" + f + "\")");
  }
  // Taken from the word itself and not from the options, so a --quant value without the compressed
  // bit also sets up an uncompressed stream.
  const bool compressed = (word & qx::kQuantCompressed) != 0;

  qx::sim::CameraConfig config;
  // The word is split three ways: bits 0 to 9 go to reg6, bits 10 to 21 to reg7 and bits 22 and 23
  // to the knee code. C02815 gives reg6 0x015, reg7 0x00A and knee code 3. The knee code belongs
  // to the camera's configuration, so it must be known before the camera is made.
  config.kneeCode = (word >> 22) & 3;
  config.fitFrameRate = a.fitRate;
  auto camera = MakeCameraOrFail(a.common, config);
  qx::sim::SimHost host(*camera);
  qx::sim::SimHost::Stream stream;
  stream.width = width;
  stream.reg1 = compressed ? 0xC000 : 0x0000;
  stream.reg6 = uint16_t(word & 0x3FF);
  stream.reg7 = uint16_t((word >> 10) & 0xFFF);
  stream.alt = uint8_t(a.alt);
  // The gains and exposure are written before streaming starts. The recovery branch below repeats
  // this same pair of calls, so a change to the set-up has to be made in both places.
  SetPicture(host, a.exposure);
  if (!host.StartStream(stream))
    FailCommand("the camera refused the stream set-up (see --sim-faults)", qxtool::kExitIo);
  const uint32_t packetSize = qx::sim::kVideoPacketSizes[a.alt];

  // When the frames go to standard output, the text goes to standard error, so that it does not
  // mix with the packet bytes.
  std::FILE* report = a.out == "-" ? stderr : stdout;
  FrameWriter writer(a.out, a.split);
  qxtool::CleanStop cleanStop;
  qxtool::ProgressLine progress("qxcam sim record", "dropped");
  std::vector<uint8_t> frame;
  // The state of the frame being joined: inFrame is set once a first start packet has been seen,
  // valid stays true while no gap has occurred, and expected is the sequence number the next
  // packet must carry.
  bool inFrame = false, valid = false;
  uint8_t expected = 0;
  uint64_t gapFrames = 0, wireErrors = 0, snapshots = 0, recoveries = 0, beyondLimit = 0;
  uint32_t frameStart = 0;
  // Called on each start packet to settle the frame before it. Before the first start packet there
  // is none, and a frame with a gap is only counted; a whole one is reported and written.
  auto finishFrame = [&] {
    if (!inFrame) return;
    if (!valid) {
      ++gapFrames;
      return;
    }
    if (a.frames && writer.Frames() >= a.frames) {
      ++beyondLimit;
      return;
    }
    // The number printed is the count before this frame is written, so it equals the number in the
    // file name under --split. The packet count is a plain division because every packet occupies
    // packetSize bytes in the buffer.
    if (a.verbose)
      std::fprintf(report, "frame %" PRIu64 ": at %u ms, %zu packets%s\n", writer.Frames(),
                   frameStart, frame.size() / packetSize,
                   (frame[2] & qx::kSnapshotBit) ? ", snapshot" : "");
    snapshots += (frame[2] & qx::kSnapshotBit) != 0;
    writer.Write(frame);
  };

  // One step of the loop is one bus frame of 1 ms. Adding 0.5 rounds to the nearest millisecond:
  // 2.0006 s gives 2001 steps.
  const uint32_t limit = uint32_t(seconds * 1000 + 0.5);
  uint32_t total = 0;  // bus frames run
  const auto begin = std::chrono::steady_clock::now();
  const std::clock_t cpuBegin = std::clock();
  // total is set after t has been raised, so it counts the steps that were run, including those
  // that ended in continue. A break leaves it at the steps finished before.
  for (uint32_t t = 0; t < limit; ++t, total = t) {
    if (qxtool::StopRequested() || (a.frames && writer.Frames() >= a.frames)) break;
    // Sleeping until a point counted from begin, and not for 1 ms each time, keeps the time spent
    // in the loop body from adding up as drift.
    if (a.realtime) std::this_thread::sleep_until(begin + std::chrono::milliseconds(t));
    const qx::usb::PacketReply r = host.Tick(packetSize);
    if (r.result != qx::usb::WireResult::kOk) {
      ++wireErrors;
      // Recover as a driver would: reset a disabled port, clear a halted pipe, set a camera that
      // was plugged in again up anew.
      const qx::usb::PortState port = camera->Port();
      // The order matters: a disabled port is reset before the camera's configuration is looked
      // at, and a halted pipe is considered only when neither applies. One bus frame takes at most
      // one of these steps, so a camera plugged in again may need a port reset on one error and
      // its set-up on a later one.
      if (port.connected && !port.enabled) {
        camera->ResetPort();
        ++recoveries;
      } else if (port.connected && camera->Configuration() == 0) {
        SetPicture(host, a.exposure);
        if (host.StartStream(stream)) ++recoveries;
      } else if (r.result == qx::usb::WireResult::kStall) {
        // Request type 0x02 is a standard request addressed to an endpoint, here the video
        // endpoint whose halt is to be cleared.
        host.Control(0x02, qx::usb::kReqClearFeature, qx::usb::kFeatureEndpointHalt,
                     qx::sim::kVideoEndpoint, {});
        ++recoveries;
      }
      continue;
    }
    const std::span<const uint8_t> p = host.LastPacket();
    // An empty packet or number 255 is skipped without touching expected, so idle packets in the
    // middle of a frame do not count as a gap.
    if (p.empty() || p[0] == 255) continue;
    if (p[0] == 0) {
      // The finished frame must be dealt with before the buffer is cleared, because this packet
      // both ends the old frame and begins the new one.
      finishFrame();
      frame.clear();
      inFrame = valid = true;
      expected = 1;
      frameStart = host.Now() - 1;
    } else if (!inFrame || p[0] != expected) {
      // A gap spoils the frame until the next start packet. With numbers 0, 1, 3, 2 the 3 clears
      // valid; the 2 then matches expected and moves it on, but valid stays false and nothing more
      // is added.
      valid = false;
      continue;
    } else {
      expected = qx::NextSequence(p[0]);
    }
    // Each packet is stored at full packet size with its sequence byte. This fixed spacing is what
    // lets qxcam frame info split the file again with --packet-size.
    if (valid) frame.insert(frame.end(), p.begin(), p.begin() + packetSize);
    progress.Update((t + 1) / 1000.0, writer.Frames(), gapFrames);
  }
  // The frame still on the wire when the time ran out, the stop came or the frames were all
  // there is left out: it is not known to be whole.
  const bool cutOff = inFrame && valid && !frame.empty();
  progress.Finish(total / 1000.0, writer.Frames(), gapFrames);
  const bool interrupted = qxtool::StopRequested();
  // Failing here, before Finish, means a single output is not committed and an older file of that
  // name stays. It also ensures that the last file number in the split report, Frames() - 1,
  // cannot wrap below zero.
  if (writer.Frames() == 0) {
    if (interrupted)
      FailCommand("stopped before the first whole frame; nothing was written",
                  qxtool::kExitInterrupted);
    FailCommand("no complete frame was recorded in " + std::to_string(total) + " ms of bus time",
                qxtool::kExitInput);
  }
  writer.Finish();
  // std::clock measures processor time, so the waiting done for --realtime is not counted. The
  // final commit is included.
  const double cpuMs = double(std::clock() - cpuBegin) * 1000.0 / CLOCKS_PER_SEC;
  const qx::sim::CameraCounters k = camera->Counters();
  char quant[16];
  std::snprintf(quant, sizeof quant, "%06X", word);
  const std::string what = std::string(compressed ? "compressed" : "uncompressed") +
                           ", QuantWord " + quant + ", " + std::to_string(packetSize) +
                           "-byte packets, alternate setting " + std::to_string(a.alt);
  if (a.split)
    std::fprintf(report,
                 "%s .. %s: %" PRIu64 " files, one %ux%u frame each (its packets, %s); %" PRIu64
                 " bytes in all\n",
                 SplitName(a.out, 0).c_str(), SplitName(a.out, writer.Frames() - 1).c_str(),
                 writer.Frames(), width, height, what.c_str(), writer.Bytes());
  else
    std::fprintf(report,
                 "%s: %" PRIu64 " %ux%u frames, one after another (their packets, %s); %" PRIu64
                 " bytes\n",
                 qxtool::OutputName(a.out).c_str(), writer.Frames(), width, height, what.c_str(),
                 writer.Bytes());
  std::fprintf(report,
               "camera: %" PRIu64 " frames begun in %.2f s of bus time (%.1f per second), %" PRIu64
               " snapshots, %" PRIu64 " packets changed by faults\n",
               k.framesStarted, total / 1000.0, total ? k.framesStarted * 1000.0 / total : 0.0,
               snapshots, k.faultedPackets);
  std::fprintf(report,
               "host:   %" PRIu64 " frames with gaps dropped, %" PRIu64
               " packets with wire errors, %" PRIu64 " recoveries; %.0f ms of CPU\n",
               gapFrames, wireErrors, recoveries, cpuMs);
  // Why fewer frames were written than the camera began.
  if (k.framesStarted > writer.Frames()) {
    std::string why;
    // Appends one reason to the list, putting a comma before all but the first and leaving out
    // those with a count of zero.
    auto add = [&why](uint64_t n, const std::string& text) {
      if (n) why += (why.empty() ? "" : ", ") + std::to_string(n) + " " + text;
    };
    add(gapFrames, "dropped for gaps (a packet lost or out of order)");
    add(beyondLimit, "beyond --frames");
    // The stop signal is tested first, then the frame limit, and running out of time is what
    // remains, so the text names a signal even if the limit was reached as well.
    add(cutOff ? 1 : 0,
        std::string("cut off at the end (still on the wire when ") +
            (interrupted                               ? "the stop came"
             : a.frames && writer.Frames() >= a.frames ? "the last frame asked for was in"
                                                       : "the time ran out") +
            ")");
    // What these counts do not explain is reported as lost. With 62 frames begun, 58 written, 2
    // with gaps and 1 cut off, known is 3 and 1 is left over. The comparison comes before the
    // subtraction because the numbers are unsigned and would wrap.
    const uint64_t known = gapFrames + beyondLimit + (cutOff ? 1 : 0);
    if (k.framesStarted > writer.Frames() + known)
      add(k.framesStarted - writer.Frames() - known,
          "lost with their start packet or begun before the host listened");
    std::fprintf(report, "written: %" PRIu64 " of the %" PRIu64 " frames begun; not written: %s\n",
                 writer.Frames(), k.framesStarted, why.c_str());
  }
  if (a.split)
    std::fprintf(report, "inspect: qxcam frame info --packet-size %u %s\n", packetSize,
                 SplitName(a.out, 0).c_str());
  else
    std::fprintf(report,
                 "inspect: qxcam frame info --packet-size %u %s lists the frames; --split writes "
                 "one file per frame\n",
                 packetSize, qxtool::OutputName(a.out).c_str());
  // A stopped run still has its finished file and full summary by now. Only the exit code tells a
  // calling script that it was cut short.
  if (interrupted) {
    std::fprintf(stderr, "qxcam sim record: stopped by a signal\n");
    qxtool::EndCommand(qxtool::kExitInterrupted);
  }
}

// --- descriptors ----------------------------------------------------------------------------

void RunDescriptors() {
  // Two-byte descriptor fields are stored low byte first, so the bytes 34 12 print as 1234. The
  // USB and release versions are binary-coded decimal, which is why they are printed in
  // hexadecimal.
  const auto d = qx::sim::DeviceDescriptor();
  std::printf(
      "device: USB %x.%02x, class %02X, ep0 %u bytes, vendor %04X product %04X release %x.%02x, "
      "%u configuration\n",
      d[3], d[2], d[4], d[7], d[8] | d[9] << 8, d[10] | d[11] << 8, d[13], d[12], d[17]);
  std::printf("strings: \"%.*s\", \"%.*s\", serial \"%.*s\"\n", int(qx::sim::kManufacturer.size()),
              qx::sim::kManufacturer.data(), int(qx::sim::kProduct.size()),
              qx::sim::kProduct.data(), int(qx::sim::kSerial.size()), qx::sim::kSerial.data());
  const auto c = qx::sim::ConfigurationDescriptor();
  // The last value is stored in units of 2 mA: a byte of 50 means 100 mA.
  std::printf("configuration %u: %u bytes (wTotalLength), %u interface, attributes %02X, %u mA\n",
              c[5], c[2] | c[3] << 8, c[4], c[7], c[8] * 2);
  // Each descriptor starts with its own length and type, so the walk begins after the
  // configuration header and steps by length, passing over types it does not print. A length of
  // zero would never advance, so it ends the loop.
  for (size_t at = c[0]; at + 2 <= c.size() && c[at] > 0; at += c[at]) {
    if (c[at + 1] == 4) {
      std::printf("  interface %u alternate setting %u: %u endpoints\n", c[at + 2], c[at + 3],
                  c[at + 4]);
    } else if (c[at + 1] == 5) {
      // The order of the names follows the low two bits of the endpoint's attributes, so 1 selects
      // "isochronous".
      static const char* kTypes[] = {"control", "isochronous", "bulk", "interrupt"};
      std::printf("    endpoint %02X %s IN, max packet %u, interval %u\n", c[at + 2],
                  kTypes[c[at + 3] & 3], c[at + 4] | c[at + 5] << 8, c[at + 6]);
    }
  }
}

// --- registers ------------------------------------------------------------------------------

void RunRegisters(const CommonArgs& a) {
  auto camera = MakeCameraOrFail(a);
  qx::sim::SimHost host(*camera);
  std::printf("identification: 0x21 = %04X, 0x22 = %04X\n", host.ReadRegister(3, 0x21).value_or(0),
              host.ReadRegister(3, 0x22).value_or(0));
  const uint16_t present = host.ReadRegister(3, 0x1F).value_or(0);
  std::printf("calibration:    0x1F = %04X (%s)\n", present,
              (present >> 8) ? "calibration values present" : "no calibration values");
  for (uint16_t r : {0x0C, 0x0D, 0x0E, 0x10, 0x11, 0x12, 0x19, 0x1A, 0x1B})
    std::printf("                0x%02X = %04X\n", r, host.ReadRegister(3, r).value_or(0));
  // SetPicture is not called in this command, so the gains, offsets and exposure shown are still
  // the power-on ones.
  const qx::sim::RegisterFile regs = camera->Registers();
  for (uint8_t g : {0, 1, 2, 5}) {
    std::printf("group %u (power-on, non-zero):", g);
    int n = 0;
    // The counter is wider than a byte on purpose: an 8-bit one would wrap from 255 to 0 and never
    // reach 256.
    for (uint16_t r = 0; r < 256; ++r) {
      if (!qx::sim::RegisterFile::IsBridgeRegister(g, r) || regs.Bridge(g, r) == 0) continue;
      // A line break goes before entries 0, 10, 20 and so on, giving ten registers to a line.
      std::printf("%s %02X=%X", n++ % 10 == 0 ? "\n  " : "", r, regs.Bridge(g, r));
    }
    std::printf("\n");
  }
  std::printf("sensor (power-on, non-zero):");
  int n = 0;
  for (int r = 0; r < 256; ++r)
    if (regs.Sensor(uint8_t(r)))
      std::printf("%s %02X=%02X", n++ % 10 == 0 ? "\n  " : "", r, regs.Sensor(uint8_t(r)));
  std::printf("\nserial interface: busy for %u status reads per operation\n", regs.BusyReads());
}

// --- stats ----------------------------------------------------------------------------------

void RunStats(const CommonArgs& a) {
  auto camera = MakeCameraOrFail(a);
  qx::sim::SimHost host(*camera);
  // Sets the gains and zero offsets once, so only the exposure differs between rows. No stream is
  // started for reading the blocks.
  SetPicture(host, qx::sim::kReferenceExposure);
  std::printf("exposure  windows 0..3        all centre   colour pairs (V-128, U-128)\n");
  for (uint32_t e : {50u, 100u, 200u, 300u, 450u, 600u, 800u, 1200u, 1800u, 2400u, 3846u}) {
    // The exposures listed fit in 16 bits, so only the two lower bytes change and register 0x25
    // keeps what SetPicture wrote.
    host.WriteSensor(0x26, uint8_t(e >> 8));
    host.WriteSensor(0x27, uint8_t(e));
    // Declared inside the loop so that each row starts from zeros and cannot show numbers left
    // from the previous exposure.
    uint8_t s[8] = {}, c[8] = {};
    host.ReadBlock(1, 0x7F, s);
    host.ReadBlock(1, 0x7E, c);
    std::printf("%8u  %3u %3u %3u %3u   %3u  %3u     ", e, s[0], s[1], s[2], s[3], s[4], s[5]);
    // The colour bytes are signed differences: 0xFE prints as -2, not 254.
    for (int i = 0; i < 4; ++i) std::printf(" (%d, %d)", int8_t(c[2 * i]), int8_t(c[2 * i + 1]));
    std::printf("\n");
  }
}

// --- faults -------------------------------------------------------------------------------

void RunFaults(const std::string& text) {
  // An empty text is what a missing LIST leaves, and it selects the help. Otherwise the list is
  // parsed and described without making a camera.
  if (text.empty()) {
    std::fputs(qx::sim::FaultLanguageHelp(), stdout);
    return;
  }
  std::string error;
  const auto plan = qx::sim::ParseFaults(text, &error);
  if (!plan) FailCommand(error);
  std::fputs(qx::sim::DescribePlan(*plan).c_str(), stdout);
}

}  // namespace

// Each argument struct lives in a shared_ptr captured by its callback, because parsing and the
// callbacks run after this function has returned. Capturing a local by reference would leave them
// with a dead object.
void RegisterCommand_sim(CLI::App& app) {
  CLI::App* sim = app.add_subcommand("sim", "The simulated camera on its own");
  sim->require_subcommand(1);

  auto rec = std::make_shared<RecordArgs>();
  CLI::App* r = sim->add_subcommand(
      "record",
      "Run the camera and write the packets of the frames it sends, for frame info (Ctrl-C stops "
      "at a frame boundary with the frames so far, exit 130)");
  // The seconds, size, alternate setting and exposure have no range check here; RunRecord tests
  // them itself before it makes the camera.
  r->add_option("--seconds", rec->seconds,
                "Bus time to run (default 2; with --frames: at most this long)");
  r->add_option("--frames", rec->frames, "Stop after this many whole frames")
      ->check(CLI::Range(1u, 1000000u));
  r->add_option("--size", rec->size, "Frame size: 160x120, 320x240 or 640x480")
      ->capture_default_str();
  r->add_option("--alt", rec->alt, "Alternate setting 1..7 (packet size)")->capture_default_str();
  r->add_flag("--uncompressed", rec->uncompressed, "Uncompressed frames");
  r->add_option("--quant", rec->quant, "Compressed with this QuantWord (hex, e.g. C02815)");
  r->add_option("--format", rec->format,
                "The camera's setting for QXV0..QXV7, I420, IYUV, RGB24 or RGB565 (any case)");
  r->add_option("--exposure", rec->exposure, "Exposure value of the sensor")->capture_default_str();
  r->add_flag("--realtime", rec->realtime, "Pace the bus at 1 ms per frame");
  r->add_flag("--fit-rate", rec->fitRate,
              "Hold compressed frames to one frame period's packets (full rate, coarser picture)");
  r->add_flag("--split", rec->split, "One file per frame: OUT-0000.raw, OUT-0001.raw, ...");
  r->add_flag("-v,--verbose", rec->verbose, "List every frame");
  AddCommon(r, rec->common);
  r->add_option("OUT", rec->out,
                "Output file: the frames' packets, one after another (\"-\": standard output)")
      ->required();
  r->callback([rec] { RunRecord(*rec); });

  sim->add_subcommand("descriptors", "Print the camera's USB descriptors")
      ->callback(RunDescriptors);

  auto regs = std::make_shared<CommonArgs>();
  CLI::App* g =
      sim->add_subcommand("registers", "Print identification, calibration and power-on registers");
  g->add_option("--sim-faults", regs->faults, qx::sim::kFaultsHelp);
  g->callback([regs] { RunRegisters(*regs); });

  auto faults = std::make_shared<std::string>();
  CLI::App* f = sim->add_subcommand(
      "faults", "Explain the --sim-faults language, or check a LIST and say what it does");
  f->add_option("LIST", *faults, "A list of faults to check");
  f->callback([faults] { RunFaults(*faults); });

  auto stats = std::make_shared<CommonArgs>();
  CLI::App* s =
      sim->add_subcommand("stats", "Print the statistics blocks over a range of exposures");
  AddCommon(s, *stats);
  s->callback([stats] { RunStats(*stats); });
}
