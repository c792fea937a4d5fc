// The machinery behind the kernel services: one process-wide runtime (a process is a machine),
// its threads, its scaled clock, pool accounting and fault injection, fatal-error reporting and
// the registry store's direct API for tools and tests.
//
// Threads of a running runtime:
//   "timer"        fires due timers: signals them and queues their DPCs;
//   "dpc-N"        (two by default) run queued DPCs at DISPATCH_LEVEL, so two completions can
//                  run at once;
//   "critical-N"   (four by default) the critical work queue, at PASSIVE_LEVEL;
//   "delayed-N"    (two by default) the delayed work queue, at PASSIVE_LEVEL.
// Any other thread (a test, a tool, the bus or stream-class threads) starts at PASSIVE_LEVEL.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/kernel/nt_types.h"

namespace qx::kernel {

// What a fatal platform error does.
enum class FatalMode {
  kAbort,  // print what and who, with a backtrace, and abort (the default)
  kThrow,  // throw FatalError on the calling thread; on a runtime thread it is caught, recorded
           // (Runtime::FatalErrors) and the thread goes on with its next item
};

struct FatalError : std::runtime_error {
  FatalError(const std::string& message, std::string caller)
      : std::runtime_error(message), caller(std::move(caller)) {}
  std::string caller;  // who made the faulty call: symbol or return address, and thread name
};

struct Options {
  // Simulated time runs this many times faster than real time. Scales every due time, wait
  // time-out, delay, the bus's 1-ms frame and the stream class's 1-s tick.
  double clockScale = 1.0;
  // Virtual time: when every thread taking part waits through the clock, time jumps to the
  // earliest deadline (no limit costs real time, no load makes ordinary work time out). A
  // clockScale of 0 then stops real time from moving the clock at all.
  bool virtualTime = false;
  // Directory of the registry store; empty: $XDG_STATE_HOME/qxcam/registry or
  // ~/.local/state/qxcam/registry.
  std::string registryDir;
  // Directory that \SystemRoot\ maps to; empty: $XDG_STATE_HOME/qxcam/systemroot or
  // ~/.local/state/qxcam/systemroot.
  std::string systemRootDir;
  int dpcThreads = 2;
  int criticalWorkers = 4;
  int delayedWorkers = 2;
  FatalMode fatalMode = FatalMode::kAbort;
  // Fill new pool blocks with 0xA5 so that code relying on zeroed memory shows.
  bool poisonPool = true;
  // Fault injection: fail the Nth pool allocation from now on (1 = the next), 0 = off.
  uint64_t failNthAllocation = 0;
  // Fault injection: fail allocations of this tag (0 = off) after skipping the first
  // failTagSkip of them, failTagCount times (0 = for ever).
  ULONG failTag = 0;
  uint64_t failTagSkip = 0;
  uint64_t failTagCount = 0;
  // A teardown that finds leaks or pending requests is a fatal error (otherwise it is only
  // printed and returned by Shutdown).
  bool teardownProblemsFatal = true;
  // Print DbgPrint output on stderr.
  bool debugPrint = false;
  // RtlWriteRegistryValue creates a missing key (as an installed system would have it). Off: a
  // write to a key that does not exist fails with STATUS_OBJECT_NAME_NOT_FOUND.
  bool registryCreatesKeys = true;
};

struct PoolBlock {
  ULONG tag = 0;
  int poolType = 0;
  size_t size = 0;
  uint64_t sequence = 0;  // allocation number, counting from 1
  std::string caller;
};

struct PoolStats {
  uint64_t allocations = 0;  // successful
  uint64_t frees = 0;
  uint64_t failures = 0;  // injected or real
  size_t bytesInUse = 0;
  size_t peakBytes = 0;
  size_t blocksInUse = 0;
};

// What teardown found.
struct TeardownReport {
  std::vector<PoolBlock> leaks;
  size_t armedTimers = 0;
  size_t outstandingIrps = 0;  // sent to a driver and never completed
  size_t openFiles = 0;
  size_t fatalErrors = 0;  // recorded in kThrow mode on runtime threads
  bool clean() const {
    return leaks.empty() && armedTimers == 0 && outstandingIrps == 0 && openFiles == 0;
  }
  std::string text;  // human-readable, one line per problem
};

std::string TagName(ULONG tag);  // "Wdm " from 0x206D6457

// RAII guard of the process-wide runtime. One at a time.
class Runtime {
 public:
  explicit Runtime(Options options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  static Runtime* Current();
  const Options& options() const;

  // Drains the DPC and work queues, stops the threads and reports what is left. Called by the
  // destructor if not called before.
  TeardownReport Shutdown();

  PoolStats Pool() const;
  std::vector<PoolBlock> LiveBlocks() const;
  void FailNthAllocation(uint64_t n);  // 1 = the next allocation; 0 = off
  void FailTag(ULONG tag, uint64_t skip = 0, uint64_t count = 0);
  void ClearFaults();

  std::vector<std::string> FatalErrors() const;  // kThrow mode, from runtime threads

  // Wait until the DPC queue and both work queues are empty and idle (PASSIVE_LEVEL).
  void Quiesce();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The one clock. Interrupt time is simulated 100-ns units since the runtime started; without a
// runtime the scale is 1 and time counts from the first use.
class Clock {
 public:
  static double Scale();
  static LONGLONG InterruptTime();
  static LONGLONG SystemTime();  // 100-ns units since 1601-01-01
  // A kernel due time (negative: relative; positive: absolute system time) as interrupt time.
  static LONGLONG DueToInterruptTime(LONGLONG dueTime);
  // The real moment the simulated clock reaches an interrupt time.
  static std::chrono::steady_clock::time_point RealTimeAt(LONGLONG interruptTime);
  // The real length of a simulated interval of 100-ns units.
  static std::chrono::nanoseconds RealDuration(LONGLONG hundredNs);
  static void SleepUntil(LONGLONG interruptTime);
  static void SleepFor(LONGLONG hundredNs);

  // Virtual time (Options::virtualTime): when every thread taking part waits through the clock,
  // time jumps to the earliest deadline (see clock.cpp).
  static bool Virtual();
  static constexpr LONGLONG kForever = INT64_MAX;
  // One wait on `cv` (its mutex held in `lk`) until the clock reaches `deadline` (kForever: no
  // limit); in virtual time the wait counts as idle.
  struct Waiter {
    LONGLONG deadline = kForever;
    std::condition_variable* cv = nullptr;
    bool woken = false;  // by a jump (guarded by the clock)
    bool registered = false;
  };
  // Waits until pred() holds (true) or the deadline passes (pred()'s value then).
  template <typename Pred>
  static bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
                        LONGLONG deadline, Pred pred) {
    Waiter w;
    w.deadline = deadline;
    w.cv = &cv;
    while (!pred()) {
      if (deadline != kForever && InterruptTime() >= deadline) return pred();
      WaitOnce(&w, lk);
    }
    return true;
  }
  // The steps of a wait written out: Idle before blocking, Busy after.
  static void Idle(Waiter* w);
  static void Busy(Waiter* w);
  // One wait on w->cv: until a notification, the deadline or a jump that reaches it.
  static void WaitOnce(Waiter* w, std::unique_lock<std::mutex>& lk);
  // notify_all on a condition variable that clock waits use: in virtual time its waiters count
  // as running from here on, so time does not jump before they have run.
  static void Notify(std::condition_variable& cv);
  // Called before starting a thread that will take part: it counts as running from now on,
  // not only from its first clock call (time must not jump while it starts).
  static void ExpectThread();
  // While one lives, the calling thread counts as waiting: for a wait outside the clock that
  // others must end (joining a thread that runs on the clock).
  class OutsideWait {
   public:
    OutsideWait() { Idle(&w_); }
    ~OutsideWait() { Busy(&w_); }
    OutsideWait(const OutsideWait&) = delete;
    OutsideWait& operator=(const OutsideWait&) = delete;

   private:
    Waiter w_;  // no deadline, no condition variable: only its end wakes it
  };
};

// Report a fatal platform error: `what` went wrong, `caller` is the return address of the
// faulty call (nullptr: unknown). Never returns normally (aborts or throws).
[[noreturn]] void Fatal(const std::string& what, const void* caller = nullptr);
// For code that cannot let an exception out (destructors, callbacks of other libraries): runs
// `fn`; a FatalError it throws in kThrow mode is recorded (Runtime::FatalErrors) as on a runtime
// thread. Returns false when it caught one.
bool RecordingFatal(const std::function<void()>& fn) noexcept;
// Name of the calling thread as the runtime knows it ("dpc-0", "critical-2", "thread-7").
std::string ThreadName();
void SetThreadName(const std::string& name);

// Direct access to the registry store (for tools, the companion application and tests). Paths
// are absolute registry paths ("\\Registry\\MACHINE\\SOFTWARE\\QX710B\\SNAP"). Work without a
// runtime when a directory is given.
namespace registry {
std::string DefaultDir();
std::optional<uint32_t> ReadDword(const std::string& dir, const std::string& keyPath,
                                  const std::string& name);
bool WriteDword(const std::string& dir, const std::string& keyPath, const std::string& name,
                uint32_t value);
bool DeleteValue(const std::string& dir, const std::string& keyPath, const std::string& name);
bool CreateKey(const std::string& dir, const std::string& keyPath);
bool KeyExists(const std::string& dir, const std::string& keyPath);
// Values of one key as (name, value) in stored order.
std::vector<std::pair<std::string, uint32_t>> ListValues(const std::string& dir,
                                                         const std::string& keyPath);
// Directory the runtime uses (its option, or the default).
std::string ActiveDir();
}  // namespace registry

std::string DefaultSystemRootDir();
std::string ActiveSystemRootDir();

}  // namespace qx::kernel
