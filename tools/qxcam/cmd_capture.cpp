// qxcam capture: live capture through the whole driver, through the capture library: it loads
// the driver in the process with the simulated camera (or a USB one) below it and drives the
// video pin the way a capture application does; the tool picks a format, sets controls, starts
// the stream and writes the frames that come back.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libqxcam/src/settings_store.h"
#include "platform/kernel/runtime.h"
#include "qxcam/qxcam.h"
#include "support/camera_session.h"
#include "support/capture_output.h"
#include "support/file_io.h"
#include "support/interrupt.h"
#include "support/output_file.h"

namespace {

using qxtool::FailCommand;
using qxtool::kExitInterrupted;
using qxtool::kExitIo;
using qxtool::kExitUsage;

constexpr int64_t kSecond = 10000000;  // 100-ns units
constexpr uint32_t kReadsQueued = 4;
// How long the capture waits for a frame before it gives up on the camera. A stalled video
// engine sends empty packets without any error mark: the driver notices only when a read has
// waited its 9-s time-out (counted on the stream class's 1-s tick), and then resets the stream,
// which may wait up to 8 s for its transfers. The capture outlasts both.
constexpr int64_t kNoFrameLimit = 20 * kSecond;

struct CaptureArgs {
  qxtool::SessionArgs session;
  std::string format = "I420", size = "320x240";
  std::optional<uint64_t> frames;
  std::optional<double> seconds;
  std::string out, png, raw, usbLog, stats, controlFifo;
  std::vector<std::string> sets;
  std::optional<uint64_t> snapshotAt;
  bool listFormats = false, json = false;
};

bool KnownFormatName(const std::string& name) {
  static const char* kNames[] = {"RGB24", "RGB565", "I420", "IYUV", "QXV0", "QXV1",
                                 "QXV2",  "QXV3",   "QXV4", "QXV5", "QXV6", "QXV7"};
  for (const char* n : kNames)
    if (name == n) return true;
  return false;
}

std::string Upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::vector<qxcam_format> Formats(qxcam_device_handle* h) {
  std::vector<qxcam_format> formats(size_t(std::max(0, qxcam_get_formats(h, nullptr, 0))));
  qxcam_get_formats(h, formats.data(), formats.size());
  return formats;
}

std::string Label(const qxcam_format& f) {
  return std::string(f.name) + " " + std::to_string(f.width) + "x" + std::to_string(f.height);
}

// The formats the driver offers: a table, or JSON objects for programs. The rate is the one
// the driver announces; the camera may send fewer frames (see -o).
void ListFormats(const std::vector<qxcam_format>& formats, bool json) {
  if (json) {
    std::string out = "[";
    for (const auto& f : formats)
      out += std::string(out.size() > 1 ? ",\n " : "") + "{\"index\":" + std::to_string(f.index) +
             ",\"format\":\"" + f.name + "\",\"width\":" + std::to_string(f.width) +
             ",\"height\":" + std::to_string(f.height) +
             ",\"bits\":" + std::to_string(f.bits_per_pixel) +
             ",\"bytes\":" + std::to_string(f.image_size) +
             ",\"bit_rate\":" + std::to_string(f.bit_rate) +
             ",\"fps_numerator\":" + std::to_string(f.fps_numerator) +
             ",\"fps_denominator\":" + std::to_string(f.fps_denominator) + "}";
    std::printf("%s]\n", out.c_str());
    return;
  }
  std::printf("%-5s %-6s %-8s %5s %10s %11s\n", "index", "format", "size", "bits", "bytes",
              "bit rate");
  for (const auto& f : formats)
    std::printf("%-5u %-6s %-8s %5u %10u %11u\n", f.index, f.name,
                (std::to_string(f.width) + "x" + std::to_string(f.height)).c_str(),
                f.bits_per_pixel, f.image_size, f.bit_rate);
}

// The usb log: one JSON line per control request the camera received, written from the bus
// thread.
void LogControl(const qxcam_control_record* r, void* user) {
  const std::string line =
      qxtool::UsbLogLine(r->request_type, r->request, r->value, r->index, r->length,
                         {r->data, r->data_length}, r->failure ? r->failure : "") +
      "\n";
  std::fwrite(line.data(), 1, line.size(), static_cast<std::FILE*>(user));
}

// The driver's clock in 100-ns units.
int64_t ClockNow(qxcam_device_handle* h) {
  int64_t ns = 0;
  qxcam_get_clock_ns(h, &ns);
  return ns / 100;
}

// The companion application's part: it clears the snapshot values once it has seen them.
void ClearSnapshotValues(const std::string& registry) {
  namespace reg = qx::kernel::registry;
  const std::string snap = qxcam::SettingsKey("SNAP"), buffer = qxcam::SettingsKey("BUFFER");
  if (reg::ReadDword(registry, snap, "HEVENT").value_or(0) != 0)
    reg::WriteDword(registry, snap, "HEVENT", 0);
  if (reg::ReadDword(registry, buffer, "Buffer").value_or(0) != 0)
    reg::WriteDword(registry, buffer, "Buffer", 0);
}

struct Progress {
  bool tty = ::isatty(STDERR_FILENO) != 0;
  std::chrono::steady_clock::time_point last{};
  bool printed = false;

  void Show(uint64_t delivered, uint64_t empty, int64_t dropped, double simSeconds, uint64_t resets,
            bool force) {
    const auto now = std::chrono::steady_clock::now();
    const auto every = tty ? std::chrono::milliseconds(250) : std::chrono::milliseconds(2000);
    if (!force && printed && now - last < every) return;
    last = now;
    printed = true;
    const double rate = simSeconds > 0 ? double(delivered) / simSeconds : 0;
    std::fprintf(stderr,
                 "%s%" PRIu64 " frames, %" PRIu64 " empty, %" PRId64 " dropped, %.1f fps, %" PRIu64
                 " resets (%.1f s)%s",
                 tty ? "\r" : "", delivered, empty, dropped, rate, resets, simSeconds,
                 tty ? "   " : "\n");
  }
  void End() {
    if (tty && printed) std::fprintf(stderr, "\n");
  }
};

// Lines of NAME=VALUE from a FIFO, read without waiting between frames; each is applied to the
// running stream, and a bad one is reported and skipped. Writers may come and go.
class ControlFifo {
 public:
  ~ControlFifo() {
    if (fd_ >= 0) ::close(fd_);
  }
  void Open(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode))
      FailCommand("--control-fifo " + path + " is not a FIFO (make one with mkfifo)", kExitUsage);
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0)
      FailCommand("cannot open --control-fifo " + path + ": " + std::strerror(errno), kExitIo);
  }
  void Poll(qxcam_device_handle* h) {
    if (fd_ < 0) return;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(fd_, buffer, sizeof buffer)) > 0) pending_.append(buffer, size_t(n));
    for (size_t end; (end = pending_.find('\n')) != std::string::npos;) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
      if (line.empty()) continue;
      qxtool::PropertySetting setting;
      std::string why;
      bool usage = false;
      if (qxtool::ParsePropertySetting(line, &setting, &why) &&
          qxtool::ApplyPropertySetting(h, setting, &why, &usage))
        std::fprintf(stderr, "qxcam capture: set %s\n", line.c_str());
      else
        std::fprintf(stderr, "qxcam: warning: --control-fifo: %s\n", why.c_str());
    }
    if (pending_.size() > 4096) pending_.clear();  // no line is that long
  }

 private:
  int fd_ = -1;
  std::string pending_;
};

// The values the driver writes back when its stream stops. Another program (qxcam props --set)
// may change them in the store while this capture runs; the stop would then write this
// driver's values over the newer ones. So they are read when the stream has started and again
// before it stops, and a value only the other program changed is put back after the stop.
class StoreWatch {
 public:
  explicit StoreWatch(std::string dir) : dir_(std::move(dir)) {}
  void AtStart() { start_ = Read(); }
  void BeforeStop() { before_ = Read(); }
  // After the driver has stopped and saved its own values.
  void AfterStop() {
    namespace reg = qx::kernel::registry;
    for (const auto& [where, value] : before_) {
      const auto started = start_.find(where);
      if (started == start_.end() || started->second == value) continue;  // not changed by others
      const auto now = Read();
      const auto saved = now.find(where);
      // This capture's own driver left the value alone: the other program's stands.
      if (saved != now.end() && saved->second == started->second && saved->second != value) {
        reg::WriteDword(dir_, where.first, where.second, value);
        std::fprintf(stderr, "qxcam: kept %s = %u, set by another program during the capture\n",
                     where.second.c_str(), value);
      }
    }
  }

 private:
  using Values = std::map<std::pair<std::string, std::string>, uint32_t>;
  Values Read() const {
    Values v;
    for (const char* key : {"VIDEOPROCAMP", "QX710BCONTROL", "OPTION\\AESETTING"})
      for (const auto& [name, value] :
           qx::kernel::registry::ListValues(dir_, qxcam::SettingsKey(key)))
        v[{qxcam::SettingsKey(key), name}] = value;
    return v;
  }
  std::string dir_;
  Values start_, before_;
};

std::string SpeedText(double speed) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", speed);
  return text;
}

void RunCapture(const CaptureArgs& a) {
  // --- Options ---
  const std::string name = Upper(a.format);
  if (!KnownFormatName(name))
    FailCommand("--format must be RGB24, I420 or IYUV (got \"" + a.format + "\")", kExitUsage);
  uint32_t width = 0, height = 0;
  if (!qxtool::ParseSize(a.size, width, height))
    FailCommand("--size must be WxH, e.g. 320x240 (got \"" + a.size + "\")", kExitUsage);
  if (a.frames && a.seconds) FailCommand("give --frames or --seconds, not both", kExitUsage);
  const uint64_t wantFrames = a.frames.value_or(a.seconds ? 0 : 30);
  if (a.frames && (*a.frames == 0 || *a.frames > 10000000))
    FailCommand("--frames must be 1 to 10000000", kExitUsage);
  if (a.seconds && !(*a.seconds > 0 && *a.seconds <= 86400))
    FailCommand("--seconds must be above 0 and at most 86400", kExitUsage);
  if (a.snapshotAt && *a.snapshotAt == 0)
    FailCommand("--snapshot-at counts frames from 1", kExitUsage);
  if (a.snapshotAt && a.frames && *a.snapshotAt > *a.frames)
    std::fprintf(stderr,
                 "qxcam: warning: --snapshot-at %llu comes after the last of --frames %llu: the "
                 "button will not be pressed\n",
                 static_cast<unsigned long long>(*a.snapshotAt),
                 static_cast<unsigned long long>(*a.frames));
  std::vector<qxtool::PropertySetting> sets;
  for (const std::string& s : a.sets) {
    qxtool::PropertySetting p;
    std::string why;
    if (!qxtool::ParsePropertySetting(s, &p, &why)) FailCommand(why, kExitUsage);
    sets.push_back(p);
  }
  int toStdout = 0;
  for (const std::string* path : {&a.out, &a.raw, &a.usbLog, &a.stats}) toStdout += *path == "-";
  if (toStdout > 1) FailCommand("only one output can go to standard output (-)", kExitUsage);
  if (!a.listFormats && a.out.empty() && a.png.empty() && a.raw.empty())
    std::fprintf(stderr, "qxcam: note: no -o, --png or --raw given: frames are counted only\n");

  // The outputs are opened before the driver starts, so that a name that cannot be written is
  // found at once; each replaces its target only when the capture is done.
  const qxtool::PixelLayout layout =
      name == "RGB24" ? qxtool::PixelLayout::kRgb24 : qxtool::PixelLayout::kPlanar420;
  qxtool::Y4mVideo video;
  qxtool::FrameFile raw;
  qxtool::OutputFile usbLogFile, statsFile;
  qxtool::PngFrames pngs;
  std::string why;
  if (!a.listFormats) {
    if (!a.out.empty() && !video.Open(a.out, layout, width, height))
      FailCommand(video.Error(), video.ErrorCode());
    if (!a.raw.empty() && !raw.Open(a.raw)) FailCommand(raw.Error(), raw.ErrorCode());
    if (!a.stats.empty() && !statsFile.Open(a.stats))
      FailCommand(statsFile.Error(), statsFile.ErrorCode());
    if (!a.png.empty() && !pngs.Open(a.png, layout, width, height, &why)) FailCommand(why, kExitIo);
  }
  std::FILE* usbLog = nullptr;
  if (!a.usbLog.empty()) {
    if (!usbLogFile.Open(a.usbLog)) FailCommand(usbLogFile.Error(), usbLogFile.ErrorCode());
    // The lines are written through stdio from the bus thread, then the file is committed like
    // every other output.
    usbLog = a.usbLog == "-" ? stdout : ::fdopen(::dup(usbLogFile.Fd()), "w");
    if (usbLog == nullptr) FailCommand("cannot write " + a.usbLog, kExitIo);
  }

  // --- The driver ---
  std::unique_ptr<qxtool::Session> session =
      qxtool::StartSession(a.session, usbLog ? LogControl : nullptr, usbLog);
  qxcam_device_handle* h = session->Handle();
  const std::vector<qxcam_format> formats = Formats(h);
  if (a.listFormats) {
    ListFormats(formats, a.json);
    return;
  }
  const qxcam_format* format = nullptr;
  for (const auto& f : formats)
    if (f.name == name && f.width == width && f.height == height) format = &f;
  if (format == nullptr) {
    std::string sizes;
    for (const auto& f : formats)
      if (f.name == name) sizes += (sizes.empty() ? "" : ", ") + Label(f).substr(name.size() + 1);
    FailCommand(name + " " + a.size + " is not offered by the driver" +
                    (sizes.empty() ? std::string(" (no size of ") + name + ")"
                                   : " (" + name + " comes in " + sizes + ")") +
                    "; qxcam capture --list-formats lists the formats",
                kExitUsage);
  }
  const size_t frameBytes = format->image_size;

  for (const auto& s : sets) {
    bool usage = false;
    if (!qxtool::ApplyPropertySetting(h, s, &why, &usage))
      FailCommand(why + (usage ? "" : qxtool::StoredValueHint(a.session)),
                  usage ? kExitUsage : kExitIo);
  }

  const std::string registry = qxtool::RegistryDirOf(a.session);
  const std::string state = qxtool::StateDirOf(a.session);
  ClearSnapshotValues(registry);

  // --- Run ---
  // Ctrl-C and SIGTERM end the capture at the next frame boundary; the outputs are finished.
  // --control-fifo: NAME=VALUE lines, as --set takes them, applied while the stream runs.
  ControlFifo controls;
  if (!a.controlFifo.empty()) controls.Open(a.controlFifo);

  qxtool::CleanStop cleanStop;
  ::signal(SIGPIPE, SIG_IGN);  // a reader that went away shows as a failed write

  qxcam_stream_params params{};
  params.size = sizeof params;
  params.pixel = format->pixel;
  params.width = width;
  params.height = height;
  params.buffers = kReadsQueued;
  int r = qxcam_start(h, &params, nullptr);
  if (r != QXCAM_SUCCESS) {
    const std::string d = qxtool::LibraryError(r);
    FailCommand((d.find("the driver") == 0 ? d : "the driver did not start streaming: " + d) +
                    qxtool::StoredValueHint(a.session),
                kExitIo);
  }
  StoreWatch store(qxtool::RegistryDirOf(a.session));
  store.AtStart();

  uint64_t delivered = 0, shortFrames = 0;
  // The driver numbers each frame by its 1/30-s slot of camera time. A slot that got no frame (the
  // camera sends fewer than 30 a second at 640x480, or a frame was lost) is a drop: the count only
  // rises, and the video repeats the frame for it, so that its time stays right at 30 frames/s.
  // Frames of the camera that fall into the same slot (their times jitter around the slots'
  // edges) make up for the slot skipped next to them.
  uint64_t dropped = 0, slotsWritten = 0;
  std::optional<int64_t> firstPicture;
  constexpr int64_t kMaxRepeat = 300;  // a jump of the picture number this large is a restart
  const int64_t begin = ClockNow(h);
  const int64_t deadline = a.seconds ? begin + int64_t(*a.seconds * kSecond) : 0;
  int64_t lastFrameAt = begin;
  bool removed = false, pressed = false, failing = false, timedOut = false;
  std::string outputError, failure;
  auto pressIfDue = [&] {
    if (a.snapshotAt && !pressed && delivered + 1 >= *a.snapshotAt) {
      qxcam_sim(h, QXCAM_SIM_PRESS_BUTTON);
      pressed = true;
    }
  };
  pressIfDue();

  Progress progress;
  auto show = [&](double seconds, bool force) {
    qxcam_stats st{};
    qxcam_get_stats(h, &st);
    progress.Show(delivered, st.frames_empty, int64_t(dropped), seconds,
                  st.pipe_resets + st.port_resets, force);
  };
  for (;;) {
    qxcam_frame* f = nullptr;
    r = qxcam_get_frame(h, 100, &f);
    const int64_t now = ClockNow(h);
    if (r == QXCAM_SUCCESS) {
      ++delivered;
      lastFrameAt = now;
      const std::span<const uint8_t> frame(f->data, f->bytes_used);
      if (f->bytes_used < frameBytes) ++shortFrames;
      if (!firstPicture) firstPicture = f->picture_number;
      const int64_t due = f->picture_number - *firstPicture + 1 - int64_t(slotsWritten);
      if (due > kMaxRepeat) firstPicture = f->picture_number - int64_t(slotsWritten);
      const int64_t slots = due > 1 && due <= kMaxRepeat ? due : 1;
      slotsWritten += uint64_t(slots);
      dropped += uint64_t(slots - 1);
      if (!a.raw.empty() && !raw.Write(frame)) outputError = raw.Error();
      for (int64_t i = 0; i < slots && !a.out.empty() && f->bytes_used >= frameBytes; ++i)
        if (!video.WriteFrame(frame)) {
          outputError = video.Error();
          break;
        }
      if (!a.png.empty() && f->bytes_used >= frameBytes && !pngs.WriteFrame(frame, &why))
        outputError = why;
      qxcam_release_frame(h, f);
      pressIfDue();
    } else if (r == QXCAM_ERROR_NO_DEVICE) {
      removed = true;
    } else if (r != QXCAM_ERROR_TIMEOUT) {
      failing = true;
      failure = qxtool::LibraryError(r);
    }
    controls.Poll(h);
    show(double(now - begin) / kSecond, false);
    if (removed || failing) break;
    if (!outputError.empty()) break;
    if (qxtool::StopRequested()) break;
    if (wantFrames && delivered >= wantFrames) break;
    if (deadline && now >= deadline) break;
    if (now - lastFrameAt > kNoFrameLimit) {
      timedOut = true;
      break;
    }
  }
  const double simSeconds = double(ClockNow(h) - begin) / kSecond;
  show(simSeconds, true);
  progress.End();

  // --- Stop ---
  store.BeforeStop();
  qxcam_stop(h);
  qxcam_stats counters{};
  qxcam_get_stats(h, &counters);
  const std::string findings = session->Close();
  store.AfterStop();
  if (usbLog != nullptr && usbLog != stdout) std::fclose(usbLog);
  if (usbLog == stdout) std::fflush(stdout);
  if (!findings.empty()) std::fprintf(stderr, "qxcam: warning: %s", findings.c_str());

  // --- Finish the outputs (whole frames only) ---
  // A capture that ends as asked, or by Ctrl-C, replaces its outputs. One the camera or a write
  // cut short keeps what it got only where that harms nothing: in a stream, under a name that
  // was new, or beside a file that existed (NAME.partial, said below), which stays as it was.
  // With no frame at all there is nothing to keep.
  const bool failed = !qxtool::StopRequested() &&
                      (!outputError.empty() || removed || failing || timedOut || delivered == 0);
  std::string finishError;
  std::vector<std::pair<std::string, std::string>> keptAside;
  auto finish = [&](auto& out, const std::string& path, bool frames) {
    if (path.empty()) return;
    if (failed && frames && delivered == 0) return out.Abandon();
    std::string kept;
    if (!(failed ? out.CommitWithoutReplacing(&kept) : out.Commit())) finishError = out.Error();
    if (!kept.empty()) keptAside.emplace_back(path, kept);
  };
  finish(video, a.out, true);
  finish(raw, a.raw, true);
  finish(usbLogFile, a.usbLog, false);

  namespace reg = qx::kernel::registry;
  const bool hevent = reg::ReadDword(registry, qxcam::SettingsKey("SNAP"), "HEVENT").value_or(0);
  const bool dumped = reg::ReadDword(registry, qxcam::SettingsKey("BUFFER"), "Buffer").value_or(0);
  ClearSnapshotValues(registry);

  const uint64_t resets = counters.pipe_resets + counters.port_resets;
  const int64_t dropCount = counters.drop_count;
  if (!a.stats.empty()) {
    const std::string json =
        qxtool::JsonObject({{"reads_queued", double(counters.reads_queued)},
                            {"reads_completed", double(counters.reads_completed)},
                            {"frames_delivered", double(delivered)},
                            {"frames_empty", double(counters.frames_empty)},
                            {"frames_failed", double(counters.frames_failed)},
                            {"drop_count", double(dropCount)},
                            {"frames_dropped", double(dropped)},
                            {"resets", double(resets)},
                            {"pipe_resets", double(counters.pipe_resets)},
                            {"port_resets", double(counters.port_resets)},
                            {"control_requests", double(counters.control_requests)},
                            {"iso_transfers", double(counters.iso_transfers)},
                            {"seconds", std::round(simSeconds * 1000) / 1000},
                            {"snapshot_event", double(hevent)},
                            {"snapshot_written", double(dumped)}}) +
        "\n";
    if (!statsFile.Write({reinterpret_cast<const uint8_t*>(json.data()), json.size()}))
      finishError = statsFile.Error();
    else
      finish(statsFile, a.stats, false);
  }

  // --- Summary ---
  std::fprintf(stderr,
               "qxcam capture: %" PRIu64 " frames of %s in %.1f s (%.1f fps), %" PRIu64
               " empty, %" PRId64 " dropped, %" PRIu64 " resets\n",
               delivered, Label(*format).c_str(), simSeconds,
               simSeconds > 0 ? delivered / simSeconds : 0.0, counters.frames_empty,
               int64_t(dropped), resets);
  if (!a.out.empty())
    std::fprintf(stderr, "  video:    %s (y4m, %s)\n",
                 a.out == "-" ? "standard output" : a.out.c_str(),
                 layout == qxtool::PixelLayout::kRgb24 ? "4:4:4" : "4:2:0");
  if (!a.png.empty())
    std::fprintf(stderr, "  pictures: %s/frame-000000.png ... (%" PRIu64 ")\n", a.png.c_str(),
                 pngs.Frames());
  if (!a.raw.empty()) std::fprintf(stderr, "  raw:      %s\n", a.raw.c_str());
  if (dumped)
    std::fprintf(stderr, "  snapshot: %s/snap.dat (%ux%u planar 4:2:0, no header)\n", state.c_str(),
                 width, height);
  else if (hevent)
    std::fprintf(stderr,
                 "  snapshot: the button was seen; only I420 and IYUV streams write "
                 "snap.dat\n");
  // More than a tenth of the slots without a frame on a sped-up clock: the machine fell behind.
  if (a.session.speed > 1 && dropped * 10 > delivered + dropped)
    std::fprintf(stderr,
                 "qxcam: warning: %" PRIu64 " of %" PRIu64
                 " frame slots had no frame at --speed %s: this machine does not keep up with the "
                 "simulated camera there (a lower --speed does)\n",
                 dropped, delivered + dropped, SpeedText(a.session.speed).c_str());
  if (shortFrames)
    std::fprintf(stderr, "qxcam: warning: %" PRIu64 " frames were shorter than %zu bytes\n",
                 shortFrames, frameBytes);
  for (const auto& [path, kept] : keptAside)
    std::fprintf(stderr, "  kept:     %s (the capture failed, so %s was left as it was)\n",
                 kept.c_str(), path.c_str());
  if (failed && delivered == 0 && (!a.out.empty() || !a.raw.empty()))
    std::fprintf(stderr, "  outputs:  no frame arrived; the files were left as they were\n");

  if (!outputError.empty())
    FailCommand(outputError + " (the whole frames written were kept as said above)", kExitIo);
  if (!finishError.empty()) FailCommand(finishError, kExitIo);
  if (removed)
    FailCommand("the camera was removed after " + std::to_string(delivered) +
                    " frames; the whole frames received were kept as said above",
                kExitIo);
  if (qxtool::StopRequested()) {
    std::fprintf(stderr, "qxcam: interrupted after %" PRIu64 " frames\n", delivered);
    throw CLI::RuntimeError(kExitInterrupted);
  }
  if (failing) FailCommand(failure, kExitIo);
  const std::string speedHint =
      a.session.speed > 1 ? "; at --speed " + SpeedText(a.session.speed) +
                                " this machine may not keep up with the simulated camera: try a "
                                "lower --speed"
                          : "";
  if (timedOut)
    FailCommand("no frame arrived from the camera for " + std::to_string(kNoFrameLimit / kSecond) +
                    " s (" + std::to_string(delivered) + " delivered)" + speedHint,
                kExitIo);
  if (delivered == 0) FailCommand("no frame was delivered", kExitIo);
}

}  // namespace

void RegisterCommand_capture(CLI::App& app) {
  auto args = std::make_shared<CaptureArgs>();
  CLI::App* c = app.add_subcommand(
      "capture",
      "Capture from the camera through the whole driver (the simulated camera by default)");
  c->add_option("--format", args->format, "Format: RGB24, I420 or IYUV (see --list-formats)")
      ->capture_default_str();
  c->add_option("--size", args->size, "Frame size WxH (see --list-formats)")->capture_default_str();
  c->add_flag("--list-formats", args->listFormats, "Print the formats the driver offers and exit");
  c->add_flag("--json", args->json, "With --list-formats: print them as JSON");
  c->add_option("--frames", args->frames, "Frames to capture (default 30)");
  c->add_option("--seconds", args->seconds, "Capture for this long instead (camera time)");
  c->add_option("-o,--output", args->out,
                "y4m video, '-' for standard output. I420 and IYUV frames go in as they are "
                "(4:2:0); RGB24 frames are converted to planar 4:4:4 (C444). Full range. The "
                "video runs at 30 frames/s of camera time: a 1/30-s slot the camera sent no "
                "frame for (a drop: at 640x480 it sends about 16 a second) repeats the next "
                "frame, so that the video lasts as long as the capture (--raw and --png get each "
                "frame once)");
  c->add_option("--png", args->png, "Directory for one PNG per frame (frame-000000.png, ...)");
  c->add_option("--raw", args->raw, "File for the frame bytes exactly as delivered");
  c->add_option("--set", args->sets,
                "NAME=VALUE, repeatable: Brightness=150, Contrast=96, WhiteBalance=auto or a "
                "preset 0..48, ... (qxcam props lists them)");
  c->add_option("--snapshot-at", args->snapshotAt,
                "Press the camera's snapshot button before frame N (snap.dat lands in --state)");
  c->add_option("--usb-log", args->usbLog,
                "Every control request the camera received, one JSON object a line");
  c->add_option("--stats", args->stats, "Counters of the capture as a JSON object");
  c->add_option("--control-fifo", args->controlFifo,
                "A FIFO (mkfifo) whose NAME=VALUE lines, as --set takes them, are applied while "
                "the capture runs: echo Brightness=180 >FIFO");
  qxtool::AddSessionOptions(c, args->session);
  c->callback([args] { RunCapture(*args); });
}
