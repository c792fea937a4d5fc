/*
 * Formats a status line and writes it to stderr at intervals measured on the caller's clock, not
 * on real time. Update decides whether a line is due, Print writes it, and Finish shows the
 * closing figures. g_lineOpen is shared by the whole program, so EndProgressLine works without
 * access to the ProgressLine object.
 */
#include "support/progress.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdio>

namespace qxtool {
namespace {
// A line drawn in place that a message must not run into.
bool g_lineOpen = false;
}  // namespace

void EndProgressLine() {
  if (g_lineOpen) std::fputc('\n', stderr);
  g_lineOpen = false;
}

ProgressLine::ProgressLine(std::string label, std::string lossWord)
    : label_(std::move(label)),
      lossWord_(std::move(lossWord)),
      tty_(::isatty(STDERR_FILENO) != 0) {}

ProgressLine::~ProgressLine() {
  if (drawn_ && tty_) EndProgressLine();
}

std::string ProgressLine::Text(double seconds, uint64_t frames, uint64_t losses) const {
  char buf[160];
  std::snprintf(buf, sizeof buf, "%s: %.2f s, %" PRIu64 " frames (%.1f/s), %" PRIu64 " %s",
                label_.c_str(), seconds, frames, seconds > 0 ? double(frames) / seconds : 0.0,
                losses, lossWord_.c_str());
  return buf;
}

void ProgressLine::Print(double seconds, uint64_t frames, uint64_t losses) {
  const std::string text = Text(seconds, frames, losses);
  // The carriage return goes back to the first column, and the escape sequence erases whatever a
  // longer earlier text left behind.
  if (tty_)
    std::fprintf(stderr, "\r%s\033[K", text.c_str()), g_lineOpen = true;
  else
    std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  drawn_ = true;
}

void ProgressLine::Update(double seconds, uint64_t frames, uint64_t losses) {
  const double interval = tty_ ? 0.25 : 1.0;
  // last_ is -1 until the first print. On a terminal, calls at 0.1, 0.3, 0.4 and 0.6 s print at
  // 0.3 and 0.6.
  if (last_ >= 0 && seconds - last_ < interval) return;
  if (last_ < 0 && seconds < interval) return;  // nothing to show for very short work
  last_ = seconds;
  Print(seconds, frames, losses);
}

void ProgressLine::Finish(double seconds, uint64_t frames, uint64_t losses) {
  // Work too short for Update to have drawn anything stays silent, and figures already shown for
  // this same time are not repeated.
  if (drawn_ && last_ != seconds) Print(seconds, frames, losses);
  if (drawn_ && tty_) EndProgressLine();
  drawn_ = false;
}

}  // namespace qxtool
