// The scaled clock: interrupt time counts from the runtime's start at Options::clockScale times
// real time; system time is the wall clock at start plus interrupt time.
#include <chrono>
#include <thread>

#include "platform/kernel/internal.h"

namespace qx::kernel {

namespace {
struct ClockState {
  std::atomic<int64_t> startNs{0};  // steady_clock nanoseconds at start
  std::atomic<double> scale{1.0};
  std::atomic<int64_t> systemBase{0};  // 100-ns since 1601 at start
  std::once_flag once;
};
ClockState& ClockData() {
  static ClockState c;
  return c;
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
}  // namespace

void detail::StartClock(double scale) {
  ClockState& c = ClockData();
  c.scale.store(scale > 0 ? scale : 1.0);
  c.systemBase.store(WallSystemTime());
  c.startNs.store(SteadyNs());
}
namespace {
ClockState& Clk() {
  ClockState& c = ClockData();
  std::call_once(c.once, [&] {
    if (c.startNs.load() == 0) detail::StartClock(1.0);
  });
  return c;
}
}  // namespace

double Clock::Scale() {
  return Clk().scale.load();
}

LONGLONG Clock::InterruptTime() {
  ClockState& c = Clk();
  double elapsedNs = static_cast<double>(SteadyNs() - c.startNs.load());
  return static_cast<LONGLONG>(elapsedNs * c.scale.load() / 100.0);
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
  double ns = static_cast<double>(interruptTime) * 100.0 / c.scale.load();
  constexpr double kMax = 9.0e18;
  double at = static_cast<double>(c.startNs.load()) + ns;
  if (at > kMax) at = kMax;
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(static_cast<int64_t>(at)));
}

std::chrono::nanoseconds Clock::RealDuration(LONGLONG hundredNs) {
  double ns = static_cast<double>(hundredNs) * 100.0 / Clk().scale.load();
  if (ns > 9.0e18) ns = 9.0e18;
  return std::chrono::nanoseconds(static_cast<int64_t>(ns));
}

void Clock::SleepUntil(LONGLONG interruptTime) {
  std::this_thread::sleep_until(RealTimeAt(interruptTime));
}
void Clock::SleepFor(LONGLONG hundredNs) {
  std::this_thread::sleep_for(RealDuration(hundredNs));
}

}  // namespace qx::kernel
