// The scaled clock: interrupt time counts from the runtime's start at Options::clockScale times
// real time; system time is the wall clock at start plus interrupt time.
//
// Virtual time (Options::virtualTime): on top of that, when every thread that takes part is
// waiting through the clock (a kernel wait or delay, a timer thread with nothing due, a DPC or
// worker thread with nothing queued, a clock sleep, a client's wait), the clock jumps to the
// earliest deadline among them and wakes its waiter. A thread takes part from its first call
// into the clock until it exits, and runs unless it waits through the clock. So a 9-s limit
// costs no real time, and a thread slowed down by a loaded machine holds time back instead of
// letting it run past it. With a scale of 0 the clock moves by jumps only.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/kernel/internal.h"

namespace qx::kernel {

namespace {
struct ClockState {
  std::atomic<int64_t> startNs{0};  // steady_clock nanoseconds at start
  std::atomic<double> scale{1.0};
  std::atomic<int64_t> systemBase{0};  // 100-ns since 1601 at start
  std::atomic<int64_t> jumped{0};      // 100-ns added by virtual time
  std::once_flag once;

  // Virtual time, guarded by mu.
  std::atomic<bool> virtualTime{false};
  std::mutex mu;
  std::condition_variable cv;  // the jumper's
  int members = 0;             // threads taking part
  int expected = 0;            // of them, started and not yet in the clock
  int idle = 0;                // of them, waiting through the clock and not yet woken
  std::vector<Clock::Waiter*> waiters;
  bool stop = false;
  bool warned = false;
  std::thread jumper;
};
ClockState& ClockData() {
  static ClockState* c = new ClockState;  // outlives every thread's last clock call
  return *c;
}
int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
int64_t WallSystemTime() {
  // 100-ns units between 1601-01-01 and 1970-01-01.
  constexpr int64_t kEpochDelta = 116444736000000000LL;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return kEpochDelta + std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100;
}

// A thread takes part in virtual time from its first clock call until it exits.
struct Member {
  Member() {
    ClockState& c = ClockData();
    race::HiddenLock lk(c.mu);
    if (c.expected > 0)
      c.expected--;  // counted when it was started
    else
      c.members++;
  }
  ~Member() {
    ClockState& c = ClockData();
    race::HiddenLock lk(c.mu);
    c.members--;
    c.cv.notify_all();
  }
};
void Join() {
  static thread_local Member member;
  (void)member;
}

// Interrupt time without taking part (the jumper's own reading).
LONGLONG Now(ClockState& c) {
  double elapsedNs = static_cast<double>(SteadyNs() - c.startNs.load());
  return static_cast<LONGLONG>(elapsedNs * c.scale.load() / 100.0) + c.jumped.load();
}

// The jumper: when every member waits, time moves to the earliest deadline and its waiters
// wake (they count as running from then on, so nothing jumps again before they have run). A
// waiter may be between its registration and its wait when woken: the wake is repeated until
// it has left.
void JumperMain() {
  ClockState& c = ClockData();
  race::Hidden hidden;
  std::unique_lock lk(c.mu);
  while (!c.stop) {
    bool woken = false;
    for (Clock::Waiter* w : c.waiters) {
      if (w->woken) {
        w->cv->notify_all();
        woken = true;
      }
    }
    if (woken) {
      c.cv.wait_for(lk, std::chrono::microseconds(200));
      continue;
    }
    if (c.idle == 0 || c.idle < c.members) {
      // A thread blocked outside the clock (a join, a plain condition variable) holds time
      // back for good: say so once, it shows as a hang otherwise.
      const int idle = c.idle, members = c.members;
      const size_t waiting = c.waiters.size();
      if (c.cv.wait_for(lk, std::chrono::seconds(10)) == std::cv_status::timeout && idle > 0 &&
          idle == c.idle && members == c.members && waiting == c.waiters.size() && !c.stop &&
          !c.warned) {
        c.warned = true;
        std::fprintf(stderr,
                     "qxcam kernel: virtual time has stood still for 10 s: %d of %d threads "
                     "taking part do not wait through the clock\n",
                     c.members - c.idle, c.members);
      }
      continue;
    }
    LONGLONG next = Clock::kForever;
    for (Clock::Waiter* w : c.waiters) next = std::min(next, w->deadline);
    if (next == Clock::kForever) {  // all wait for each other or for the outside
      c.cv.wait(lk);
      continue;
    }
    const LONGLONG now = Now(c);
    if (next > now) c.jumped.fetch_add(next - now);
    const LONGLONG at = Now(c);
    for (Clock::Waiter* w : c.waiters) {
      if (!w->woken && w->deadline <= at) {
        w->woken = true;
        c.idle--;
      }
    }
  }
}
}  // namespace

void detail::StartClock(double scale, bool virtualTime) {
  ClockState& c = ClockData();
  StopClock();
  c.scale.store(scale > 0 || (virtualTime && scale == 0) ? scale : 1.0);
  c.jumped.store(0);
  c.systemBase.store(WallSystemTime());
  c.startNs.store(SteadyNs());
  if (virtualTime) {
    Join();  // the thread that starts the runtime takes part from the start
    {
      race::HiddenLock lk(c.mu);
      c.stop = false;
      c.warned = false;
      c.members -= c.expected;  // threads expected by the last runtime that never came
      c.expected = 0;
    }
    c.virtualTime.store(true);
    c.jumper = std::thread(JumperMain);
  }
}

void detail::StopClock() {
  ClockState& c = ClockData();
  if (!c.jumper.joinable()) return;
  {
    race::HiddenLock lk(c.mu);
    c.stop = true;
    c.cv.notify_all();
  }
  c.jumper.join();
  c.virtualTime.store(false);
  // Waiters still registered fall back to their real deadlines.
}

namespace {
ClockState& Clk() {
  ClockState& c = ClockData();
  std::call_once(c.once, [&] {
    if (c.startNs.load() == 0) detail::StartClock(1.0, false);
  });
  return c;
}
}  // namespace

double Clock::Scale() {
  return Clk().scale.load();
}

bool Clock::Virtual() {
  return Clk().virtualTime.load(std::memory_order_relaxed);
}

LONGLONG Clock::InterruptTime() {
  ClockState& c = Clk();
  if (c.virtualTime.load(std::memory_order_relaxed)) Join();
  return Now(c);
}

LONGLONG Clock::SystemTime() {
  return Clk().systemBase.load() + InterruptTime();
}

LONGLONG Clock::DueToInterruptTime(LONGLONG dueTime) {
  if (dueTime < 0) return InterruptTime() - dueTime;
  if (dueTime == 0) return InterruptTime();
  return dueTime - Clk().systemBase.load();
}

std::chrono::steady_clock::time_point Clock::RealTimeAt(LONGLONG interruptTime) {
  ClockState& c = Clk();
  const double scale = c.scale.load();
  constexpr double kMax = 9.0e18;
  if (scale <= 0 || interruptTime == kForever) return std::chrono::steady_clock::time_point::max();
  double ns = static_cast<double>(interruptTime - c.jumped.load()) * 100.0 / scale;
  double at = static_cast<double>(c.startNs.load()) + ns;
  if (at > kMax) at = kMax;
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(static_cast<int64_t>(at)));
}

std::chrono::nanoseconds Clock::RealDuration(LONGLONG hundredNs) {
  const double scale = Clk().scale.load();
  double ns = scale > 0 ? static_cast<double>(hundredNs) * 100.0 / scale : 9.0e18;
  if (ns > 9.0e18) ns = 9.0e18;
  return std::chrono::nanoseconds(static_cast<int64_t>(ns));
}

void Clock::Idle(Waiter* w) {
  ClockState& c = Clk();
  if (!c.virtualTime.load(std::memory_order_relaxed)) return;
  Join();
  race::HiddenLock lk(c.mu);
  w->woken = false;
  w->registered = true;
  c.waiters.push_back(w);
  if (++c.idle == c.members) c.cv.notify_all();
}

void Clock::Busy(Waiter* w) {
  if (!w->registered) return;
  ClockState& c = Clk();
  race::HiddenLock lk(c.mu);
  w->registered = false;
  c.waiters.erase(std::find(c.waiters.begin(), c.waiters.end(), w));
  if (!w->woken) c.idle--;
}

void Clock::ExpectThread() {
  ClockState& c = Clk();
  if (!c.virtualTime.load(std::memory_order_relaxed)) return;
  race::HiddenLock lk(c.mu);
  c.members++;
  c.expected++;
}

void Clock::Notify(std::condition_variable& cv) {
  ClockState& c = Clk();
  if (c.virtualTime.load(std::memory_order_relaxed)) {
    race::HiddenLock lk(c.mu);
    for (Waiter* w : c.waiters) {
      if (w->cv == &cv && !w->woken) {
        w->woken = true;
        c.idle--;
      }
    }
  }
  cv.notify_all();
}

void Clock::WaitOnce(Waiter* w, std::unique_lock<std::mutex>& lk) {
  Idle(w);
  const auto real = RealTimeAt(w->deadline);
  if (real == std::chrono::steady_clock::time_point::max())
    w->cv->wait(lk);
  else
    w->cv->wait_until(lk, real);
  Busy(w);
}

void Clock::SleepUntil(LONGLONG interruptTime) {
  if (!Virtual()) {
    std::this_thread::sleep_until(RealTimeAt(interruptTime));
    return;
  }
  static thread_local std::mutex mu;
  static thread_local std::condition_variable cv;
  std::unique_lock lk(mu);
  WaitUntil(cv, lk, interruptTime, [] { return false; });
}
void Clock::SleepFor(LONGLONG hundredNs) {
  SleepUntil(InterruptTime() + hundredNs);
}

}  // namespace qx::kernel
