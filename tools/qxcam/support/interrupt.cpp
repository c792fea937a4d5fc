/*
 * Handles SIGINT and SIGTERM with state that the handler shares with normal code: a count of live
 * CleanStop objects, a stop flag and a table of temporary file paths. While the count is above
 * zero, the first signal only sets the flag. Otherwise the handler unlinks the registered paths
 * and leaves through _exit, so no destructors run.
 */
#include "support/interrupt.h"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>

#include "support/exit_codes.h"

namespace qxtool {
namespace {

constexpr int kSlots = 16;
std::atomic<const char*> g_temps[kSlots];
std::atomic<int> g_cleanStops{0};
volatile std::sig_atomic_t g_stop = 0;

void Say(const char* text) {
  // write() may be called in a signal handler; stdio may not.
  const ssize_t n = ::write(STDERR_FILENO, text, std::strlen(text));
  (void)n;
}

void OnSignal(int) {
  if (g_cleanStops.load() > 0 && g_stop == 0) {
    g_stop = 1;
    Say("\nqxcam: stopping at the end of this frame (press Ctrl-C again to abort)\n");
    return;
  }
  for (auto& slot : g_temps)
    if (const char* path = slot.load()) ::unlink(path);
  Say("\nqxcam: interrupted\n");
  ::_exit(kExitInterrupted);
}

}  // namespace

void InstallInterruptHandlers() {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  // A signal the caller set to be ignored (a background job of a script, nohup) stays ignored.
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &sa, nullptr);
  }
}

CleanStop::CleanStop() {
  g_cleanStops.fetch_add(1);
}

CleanStop::~CleanStop() {
  g_cleanStops.fetch_sub(1);
}

bool StopRequested() {
  return g_stop != 0;
}

void ClearStopRequest() {
  g_stop = 0;
}

void RequestStop() {
  g_stop = 1;
}

int RegisterTempFile(const char* path) {
  for (int i = 0; i < kSlots; ++i) {
    // Reset for each slot, because a failed exchange overwrites expected with the path found
    // there.
    const char* expected = nullptr;
    if (g_temps[i].compare_exchange_strong(expected, path)) return i;
  }
  return -1;
}

void UnregisterTempFile(int slot) {
  if (slot >= 0 && slot < kSlots) g_temps[slot].store(nullptr);
}

}  // namespace qxtool
