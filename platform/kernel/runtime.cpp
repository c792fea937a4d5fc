// The process-wide runtime: its threads (timer, DPC, work queues), the scaled clock, fatal-error
// reporting and the per-thread state behind the IRQL and waits.
#include "platform/kernel/runtime.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/kernel/internal.h"

namespace qx::kernel {

using detail::ThreadState;

namespace detail {

// ---- Threads ----

std::mutex& DispatcherLock() {
  static std::mutex m;
  return m;
}

namespace {
std::atomic<uint64_t> g_nextThreadId{1};

struct ThreadHolder {
  ThreadState* state = nullptr;
  ThreadState& Get() {
    if (state == nullptr) {
      state = new ThreadState;
      state->id = g_nextThreadId.fetch_add(1);
      state->name = "thread-" + std::to_string(state->id);
    }
    return *state;
  }
  ~ThreadHolder() {
    if (state == nullptr) return;
    // Requests this thread built may still complete: their final steps then run where they
    // complete. Run what is already queued now.
    DeliverApcs();
    bool destroy;
    {
      std::lock_guard lk(DispatcherLock());
      state->alive = false;
      destroy = state->references == 0;
    }
    if (destroy) delete state;
  }
};
thread_local ThreadHolder t_holder;
}  // namespace

ThreadState& Self() {
  return t_holder.Get();
}

void ReferenceThread(ThreadState* t) {
  std::lock_guard lk(DispatcherLock());
  t->references++;
}

void DereferenceThread(ThreadState* t) {
  bool destroy;
  {
    std::lock_guard lk(DispatcherLock());
    destroy = --t->references == 0 && !t->alive;
  }
  if (destroy) delete t;
}

void DeliverApcs() {
  ThreadState& self = Self();
  if (self.irql >= APC_LEVEL) return;
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lk(DispatcherLock());
      if (self.apcs.empty()) return;
      fn = std::move(self.apcs.front());
      self.apcs.pop_front();
    }
    self.irql = APC_LEVEL;
    fn();
    self.irql = PASSIVE_LEVEL;
  }
}

void QueueApc(ThreadState* t, std::function<void()> fn) {
  {
    std::lock_guard lk(DispatcherLock());
    if (t->alive) {
      t->apcs.push_back(std::move(fn));
      t->cv.notify_all();
      return;
    }
  }
  fn();
}

// ---- Callers ----

std::string DescribeCaller(const void* caller) {
  std::ostringstream out;
  if (caller != nullptr) {
    Dl_info info{};
    if (dladdr(caller, &info) != 0 && info.dli_sname != nullptr) {
      int status = 0;
      char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
      out << (status == 0 && demangled ? demangled : info.dli_sname);
      std::free(demangled);
      out << "+0x" << std::hex
          << (reinterpret_cast<uintptr_t>(caller) - reinterpret_cast<uintptr_t>(info.dli_saddr));
    } else {
      out << caller;
      if (info.dli_fname != nullptr)
        out << " in " << info.dli_fname << "+0x" << std::hex
            << (reinterpret_cast<uintptr_t>(caller) - reinterpret_cast<uintptr_t>(info.dli_fbase));
    }
  } else {
    out << "unknown caller";
  }
  out << " on thread " << Self().name;
  return out.str();
}

std::string Utf8(PCWSTR s, size_t chars) {
  std::string out;
  for (size_t i = 0; i < chars; ++i) {
    uint32_t c = static_cast<uint32_t>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | ((c >> 18) & 0x07));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string Utf8(PCUNICODE_STRING s) {
  if (s == nullptr || s->Buffer == nullptr) return {};
  return Utf8(s->Buffer, s->Length / sizeof(WCHAR));
}

}  // namespace detail

// ---- The clock ----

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
void StartClock(double scale) {
  ClockState& c = ClockData();
  c.scale.store(scale > 0 ? scale : 1.0);
  c.systemBase.store(WallSystemTime());
  c.startNs.store(SteadyNs());
}
ClockState& Clk() {
  ClockState& c = ClockData();
  std::call_once(c.once, [&] {
    if (c.startNs.load() == 0) StartClock(1.0);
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

// ---- The runtime ----

struct WorkQueue {
  std::mutex mu;
  std::condition_variable cv;
  LIST_ENTRY head;
  int running = 0;
  bool stop = false;
  std::vector<std::thread> threads;
};

struct Runtime::Impl {
  Options options;
  std::string registryDir;
  std::string systemRootDir;
  bool shutDown = false;

  // Timers: a list sorted by due time, guarded by the dispatcher lock.
  LIST_ENTRY timers;
  std::condition_variable timerCv;
  bool timerStop = false;
  std::thread timerThread;

  // DPCs.
  std::mutex dpcMu;
  std::condition_variable dpcCv;
  LIST_ENTRY dpcs;
  std::unordered_map<PKDPC, uint64_t> dpcSeq;
  uint64_t dpcInserted = 0;
  std::vector<uint64_t> dpcRunning;  // per DPC thread: sequence of the running DPC, 0 idle
  bool dpcStop = false;
  std::vector<std::thread> dpcThreads;

  WorkQueue queues[2];  // critical, delayed

  mutable std::mutex fatalMu;
  std::vector<std::string> fatals;

  void TimerLoop();
  // Queues a DPC (dpcMu taken inside; may be called with the dispatcher lock held). FALSE when
  // it is already queued.
  BOOLEAN InsertDpc(PKDPC dpc, PVOID a1, PVOID a2);
  void DpcLoop(int index);
  void WorkerLoop(WorkQueue& q, std::string name);
  void RecordFatal(const FatalError& e) {
    std::lock_guard lk(fatalMu);
    fatals.push_back(std::string(e.what()) + " (" + e.caller + ")");
  }
};

namespace {
std::atomic<Runtime*> g_runtime{nullptr};
std::atomic<Runtime::Impl*> g_impl{nullptr};
}  // namespace

namespace detail {
Runtime::Impl* CurrentImpl() {
  return g_impl.load();
}
Runtime::Impl& RequireRuntime(const char* api, const void* caller) {
  Runtime::Impl* impl = g_impl.load();
  if (impl == nullptr) Fatal(std::string(api) + " called with no kernel runtime running", caller);
  return *impl;
}
}  // namespace detail

[[noreturn]] void Fatal(const std::string& what, const void* caller) {
  std::string who = detail::DescribeCaller(caller);
  Runtime::Impl* impl = g_impl.load();
  if (impl != nullptr && impl->options.fatalMode == FatalMode::kThrow) throw FatalError(what, who);
  std::fprintf(stderr, "qxcam kernel: fatal: %s\n  caller: %s\n", what.c_str(), who.c_str());
  void* frames[48];
  int n = backtrace(frames, 48);
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
  std::fflush(stderr);
  std::abort();
}

bool RecordingFatal(const std::function<void()>& fn) noexcept {
  try {
    fn();
    return true;
  } catch (const FatalError& e) {
    if (Runtime::Impl* impl = g_impl.load()) impl->RecordFatal(e);
    return false;
  }
}

std::string ThreadName() {
  return detail::Self().name;
}
void SetThreadName(const std::string& name) {
  detail::Self().name = name;
}

std::string TagName(ULONG tag) {
  std::string s;
  for (int i = 0; i < 4; ++i) {
    char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
    s += (c >= 32 && c < 127) ? c : '?';
  }
  return s;
}

void Runtime::Impl::TimerLoop() {
  SetThreadName("timer");
  std::unique_lock lk(detail::DispatcherLock());
  while (!timerStop) {
    if (IsListEmpty(&timers)) {
      timerCv.wait(lk);
      continue;
    }
    PKTIMER t = CONTAINING_RECORD(timers.Flink, KTIMER, TimerListEntry);
    LONGLONG due = static_cast<LONGLONG>(t->DueTime.QuadPart);
    if (Clock::InterruptTime() < due) {
      timerCv.wait_until(lk, Clock::RealTimeAt(due));
      continue;
    }
    RemoveEntryList(&t->TimerListEntry);
    t->Header.Inserted = FALSE;
    t->Header.SignalState = 1;
    detail::WakeWaiters(&t->Header);
    PKDPC dpc = t->Dpc;
    if (t->Period > 0) {
      // Re-arm from the previous due time so the period does not drift.
      LONGLONG next = due + static_cast<LONGLONG>(t->Period) * 10000;
      t->DueTime.QuadPart = static_cast<ULONGLONG>(next);
      PLIST_ENTRY e = timers.Flink;
      while (e != &timers &&
             static_cast<LONGLONG>(
                 CONTAINING_RECORD(e, KTIMER, TimerListEntry)->DueTime.QuadPart) <= next)
        e = e->Flink;
      InsertTailList(e, &t->TimerListEntry);
      t->Header.Inserted = TRUE;
    }
    // The DPC is queued before the dispatcher lock is dropped: a KeCancelTimer that finds the
    // timer no longer armed is then followed by a KeFlushQueuedDpcs that waits for this DPC.
    if (dpc != nullptr) InsertDpc(dpc, nullptr, nullptr);
  }
}

void Runtime::Impl::DpcLoop(int index) {
  ThreadState& self = detail::Self();
  self.name = "dpc-" + std::to_string(index);
  self.dpcThread = true;
  self.processor = index;
  self.irql = DISPATCH_LEVEL;
  std::unique_lock lk(dpcMu);
  for (;;) {
    if (IsListEmpty(&dpcs)) {
      if (dpcStop) return;
      dpcCv.wait(lk);
      continue;
    }
    PLIST_ENTRY e = RemoveHeadList(&dpcs);
    PKDPC dpc = CONTAINING_RECORD(e, KDPC, DpcListEntry);
    dpc->DpcData = nullptr;
    dpcRunning[index] = dpcSeq[dpc];
    dpcSeq.erase(dpc);
    PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
    PVOID ctx = dpc->DeferredContext, a1 = dpc->SystemArgument1, a2 = dpc->SystemArgument2;
    lk.unlock();
    try {
      routine(dpc, ctx, a1, a2);
      if (self.irql != DISPATCH_LEVEL || self.spinLocksHeld != 0)
        Fatal("a DPC returned at IRQL " + std::to_string(self.irql) + " with " +
                  std::to_string(self.spinLocksHeld) + " spin lock(s) held",
              reinterpret_cast<const void*>(routine));
    } catch (const FatalError& err) {
      RecordFatal(err);
      self.irql = DISPATCH_LEVEL;
      self.spinLocksHeld = 0;
      self.heldLocks.clear();
    }
    lk.lock();
    dpcRunning[index] = 0;
    dpcCv.notify_all();
  }
}

void Runtime::Impl::WorkerLoop(WorkQueue& q, std::string name) {
  ThreadState& self = detail::Self();
  self.name = std::move(name);
  std::unique_lock lk(q.mu);
  for (;;) {
    if (IsListEmpty(&q.head)) {
      if (q.stop) return;
      q.cv.wait(lk);
      continue;
    }
    PLIST_ENTRY e = RemoveHeadList(&q.head);
    PWORK_QUEUE_ITEM item = CONTAINING_RECORD(e, WORK_QUEUE_ITEM, List);
    item->List.Flink = nullptr;
    PWORKER_THREAD_ROUTINE routine = item->WorkerRoutine;
    PVOID parameter = item->Parameter;
    q.running++;
    lk.unlock();
    try {
      routine(parameter);
      if (self.irql != PASSIVE_LEVEL || self.spinLocksHeld != 0)
        Fatal("a work item returned at IRQL " + std::to_string(self.irql) + " with " +
                  std::to_string(self.spinLocksHeld) + " spin lock(s) held",
              reinterpret_cast<const void*>(routine));
    } catch (const FatalError& err) {
      RecordFatal(err);
      self.irql = PASSIVE_LEVEL;
      self.spinLocksHeld = 0;
      self.heldLocks.clear();
    }
    detail::DeliverApcs();
    lk.lock();
    q.running--;
    q.cv.notify_all();
  }
}

namespace {
std::string StateHome() {
  const char* xdg = std::getenv("XDG_STATE_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/qxcam";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/state/qxcam";
  return "/tmp/qxcam-" + std::to_string(static_cast<unsigned>(getuid()));
}
}  // namespace

std::string registry::DefaultDir() {
  return StateHome() + "/registry";
}
std::string DefaultSystemRootDir() {
  return StateHome() + "/systemroot";
}
std::string registry::ActiveDir() {
  Runtime::Impl* impl = g_impl.load();
  return impl != nullptr ? impl->registryDir : DefaultDir();
}
std::string ActiveSystemRootDir() {
  Runtime::Impl* impl = g_impl.load();
  return impl != nullptr ? impl->systemRootDir : DefaultSystemRootDir();
}

void PoolConfigure(const Options& options);  // pool.cpp
void PoolReset();
std::vector<PoolBlock> PoolLive();
PoolStats PoolStatistics();
void PoolFailNth(uint64_t n);
void PoolFailTag(ULONG tag, uint64_t skip, uint64_t count);

Runtime::Runtime(Options options) : impl_(std::make_unique<Impl>()) {
  Runtime* expected = nullptr;
  if (!g_runtime.compare_exchange_strong(expected, this))
    Fatal("a second kernel runtime was started", nullptr);
  Impl& m = *impl_;
  m.options = std::move(options);
  m.registryDir = m.options.registryDir.empty() ? registry::DefaultDir() : m.options.registryDir;
  m.systemRootDir =
      m.options.systemRootDir.empty() ? DefaultSystemRootDir() : m.options.systemRootDir;
  InitializeListHead(&m.timers);
  InitializeListHead(&m.dpcs);
  for (auto& q : m.queues) InitializeListHead(&q.head);
  StartClock(m.options.clockScale);
  PoolConfigure(m.options);
  g_impl.store(&m);
  int dpcs = m.options.dpcThreads > 0 ? m.options.dpcThreads : 1;
  m.dpcRunning.assign(static_cast<size_t>(dpcs), 0);
  m.timerThread = std::thread([&m] { m.TimerLoop(); });
  for (int i = 0; i < dpcs; ++i) m.dpcThreads.emplace_back([&m, i] { m.DpcLoop(i); });
  int counts[2] = {m.options.criticalWorkers > 0 ? m.options.criticalWorkers : 1,
                   m.options.delayedWorkers > 0 ? m.options.delayedWorkers : 1};
  const char* names[2] = {"critical-", "delayed-"};
  for (int k = 0; k < 2; ++k)
    for (int i = 0; i < counts[k]; ++i)
      m.queues[k].threads.emplace_back(
          [&m, k, i, names] { m.WorkerLoop(m.queues[k], names[k] + std::to_string(i)); });
}

Runtime* Runtime::Current() {
  return g_runtime.load();
}
const Options& Runtime::options() const {
  return impl_->options;
}

void Runtime::Quiesce() {
  KxPagedCode("Runtime::Quiesce");
  Impl& m = *impl_;
  for (int round = 0; round < 3; ++round) {
    {
      std::unique_lock lk(m.dpcMu);
      m.dpcCv.wait(lk, [&] {
        if (!IsListEmpty(&m.dpcs)) return false;
        for (uint64_t r : m.dpcRunning)
          if (r != 0) return false;
        return true;
      });
    }
    for (auto& q : m.queues) {
      std::unique_lock lk(q.mu);
      q.cv.wait(lk, [&] { return IsListEmpty(&q.head) && q.running == 0; });
    }
  }
}

TeardownReport Runtime::Shutdown() {
  TeardownReport report;
  Impl& m = *impl_;
  if (m.shutDown) return report;
  m.shutDown = true;
  std::ostringstream text;
  // Armed timers are pending work nobody will see: report and drop them first, then let what
  // is already queued run to its end.
  report.armedTimers = detail::DisarmAllTimers();
  if (report.armedTimers != 0) text << report.armedTimers << " timer(s) still armed\n";
  // A work item or DPC that never returns would hang the teardown: say what is stuck.
  std::atomic<bool> quiet{false};
  std::thread watcher([&] {
    for (int seconds = 5; !quiet.load(); seconds += 5) {
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!quiet.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (!quiet.load())
        std::fprintf(
            stderr,
            "qxcam kernel: teardown has waited %d s for DPCs or work items that do not return\n",
            seconds);
    }
  });
  Quiesce();
  quiet = true;
  watcher.join();
  // What ran during the drain may have armed timers again.
  size_t rearmed = detail::DisarmAllTimers();
  if (rearmed != 0) text << rearmed << " timer(s) armed again while the queues drained\n";
  report.armedTimers += rearmed;
  {
    std::lock_guard lk(detail::DispatcherLock());
    m.timerStop = true;
    m.timerCv.notify_all();
  }
  m.timerThread.join();
  {
    std::lock_guard lk(m.dpcMu);
    m.dpcStop = true;
    m.dpcCv.notify_all();
  }
  for (auto& t : m.dpcThreads) t.join();
  for (auto& q : m.queues) {
    {
      std::lock_guard lk(q.mu);
      q.stop = true;
      q.cv.notify_all();
    }
    for (auto& t : q.threads) t.join();
  }
  detail::DeliverApcs();
  std::string irpText;
  report.outstandingIrps = detail::OutstandingIrps(&irpText);
  text << irpText;
  std::string fileText;
  report.openFiles = detail::CloseAllFiles(&fileText);
  text << fileText;
  report.leaks = PoolLive();
  for (const PoolBlock& b : report.leaks)
    text << "leak: " << b.size << " bytes, tag '" << TagName(b.tag) << "', pool type " << b.poolType
         << ", allocation #" << b.sequence << " by " << b.caller << "\n";
  {
    std::lock_guard lk(m.fatalMu);
    report.fatalErrors = m.fatals.size();
  }
  report.text = text.str();
  detail::ResetIrps();
  detail::LockOrderReset();
  PoolReset();
  g_impl.store(nullptr);
  g_runtime.store(nullptr);
  return report;
}

Runtime::~Runtime() {
  bool fatal = impl_->options.teardownProblemsFatal;
  TeardownReport report = Shutdown();
  if (!report.clean()) {
    std::fprintf(stderr, "qxcam kernel: teardown found problems:\n%s", report.text.c_str());
    std::fflush(stderr);
    if (fatal) std::abort();
  }
}

PoolStats Runtime::Pool() const {
  return PoolStatistics();
}
std::vector<PoolBlock> Runtime::LiveBlocks() const {
  return PoolLive();
}
void Runtime::FailNthAllocation(uint64_t n) {
  PoolFailNth(n);
}
void Runtime::FailTag(ULONG tag, uint64_t skip, uint64_t count) {
  PoolFailTag(tag, skip, count);
}
void Runtime::ClearFaults() {
  PoolFailNth(0);
  PoolFailTag(0, 0, 0);
}
std::vector<std::string> Runtime::FatalErrors() const {
  std::lock_guard lk(impl_->fatalMu);
  return impl_->fatals;
}

}  // namespace qx::kernel

// ---- Timers and DPCs (need the runtime's queues) ----

using qx::kernel::Fatal;
using qx::kernel::Runtime;
namespace detail = qx::kernel::detail;

VOID KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) {
  if (Dpc->Magic == detail::kDpcMagic && Dpc->DpcData != nullptr)
    Fatal("initialising a DPC that is still queued", __builtin_return_address(0));
  std::memset(Dpc, 0, sizeof *Dpc);
  Dpc->Type = 0x13;
  Dpc->Importance = MediumImportance;
  Dpc->Magic = detail::kDpcMagic;
  Dpc->DeferredRoutine = DeferredRoutine;
  Dpc->DeferredContext = DeferredContext;
}

VOID KeSetImportanceDpc(PRKDPC Dpc, KDPC_IMPORTANCE Importance) {
  Dpc->Importance = static_cast<UCHAR>(Importance);
}

BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
  const void* caller = __builtin_return_address(0);
  Runtime::Impl& m = detail::RequireRuntime("KeInsertQueueDpc", caller);
  if (Dpc->Magic != detail::kDpcMagic) Fatal("queueing a DPC that was never initialised", caller);
  {
    std::lock_guard lk(m.dpcMu);
    if (Dpc->DpcData == nullptr && m.dpcStop)
      Fatal("queueing a DPC after the runtime stopped", caller);
  }
  return m.InsertDpc(Dpc, SystemArgument1, SystemArgument2);
}

BOOLEAN Runtime::Impl::InsertDpc(PKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
  std::lock_guard lk(dpcMu);
  if (Dpc->DpcData != nullptr) return FALSE;
  Dpc->SystemArgument1 = SystemArgument1;
  Dpc->SystemArgument2 = SystemArgument2;
  Dpc->DpcData = &dpcs;
  dpcSeq[Dpc] = ++dpcInserted;
  if (Dpc->Importance == HighImportance)
    InsertHeadList(&dpcs, &Dpc->DpcListEntry);
  else
    InsertTailList(&dpcs, &Dpc->DpcListEntry);
  dpcCv.notify_one();
  return TRUE;
}

BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc) {
  Runtime::Impl& m = detail::RequireRuntime("KeRemoveQueueDpc", __builtin_return_address(0));
  std::lock_guard lk(m.dpcMu);
  if (Dpc->DpcData == nullptr) return FALSE;
  RemoveEntryList(&Dpc->DpcListEntry);
  Dpc->DpcData = nullptr;
  m.dpcSeq.erase(Dpc);
  m.dpcCv.notify_all();
  return TRUE;
}

VOID KeFlushQueuedDpcs() {
  const void* caller = __builtin_return_address(0);
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) Fatal("KeFlushQueuedDpcs above PASSIVE_LEVEL", caller);
  Runtime::Impl& m = detail::RequireRuntime("KeFlushQueuedDpcs", caller);
  std::unique_lock lk(m.dpcMu);
  uint64_t target = m.dpcInserted;
  m.dpcCv.wait(lk, [&] {
    for (auto& [dpc, seq] : m.dpcSeq)
      if (seq <= target) return false;
    for (uint64_t r : m.dpcRunning)
      if (r != 0 && r <= target) return false;
    return true;
  });
}

namespace qx::kernel::detail {

void CheckDpcsInRange(const char* begin, const char* end, const void* caller) {
  Runtime::Impl* m = CurrentImpl();
  if (m == nullptr) return;
  std::lock_guard lk(m->dpcMu);
  for (auto& [dpc, seq] : m->dpcSeq) {
    const char* p = reinterpret_cast<const char*>(dpc);
    if (p >= begin && p < end) Fatal("freeing pool memory that holds a queued DPC", caller);
  }
}

void CheckTimersInRange(const char* begin, const char* end, const void* caller) {
  Runtime::Impl* m = CurrentImpl();
  if (m == nullptr) return;
  std::lock_guard lk(DispatcherLock());
  for (PLIST_ENTRY e = m->timers.Flink; e != &m->timers; e = e->Flink) {
    const char* p = reinterpret_cast<const char*>(CONTAINING_RECORD(e, KTIMER, TimerListEntry));
    if (p >= begin && p < end) Fatal("freeing pool memory that holds an armed timer", caller);
  }
}

void CheckWorkItemsInRange(const char* begin, const char* end, const void* caller) {
  Runtime::Impl* m = CurrentImpl();
  if (m == nullptr) return;
  for (auto& q : m->queues) {
    std::lock_guard lk(q.mu);
    for (PLIST_ENTRY e = q.head.Flink; e != &q.head; e = e->Flink) {
      const char* p = reinterpret_cast<const char*>(e);
      if (p >= begin && p < end) Fatal("freeing pool memory that holds a queued work item", caller);
    }
  }
}

size_t DisarmAllTimers() {
  Runtime::Impl* m = CurrentImpl();
  if (m == nullptr) return 0;
  std::lock_guard lk(DispatcherLock());
  size_t n = 0;
  while (!IsListEmpty(&m->timers)) {
    PKTIMER t = CONTAINING_RECORD(RemoveHeadList(&m->timers), KTIMER, TimerListEntry);
    t->Header.Inserted = FALSE;
    ++n;
  }
  return n;
}

}  // namespace qx::kernel::detail

VOID KeInitializeTimer(PKTIMER Timer) {
  KeInitializeTimerEx(Timer, NotificationTimer);
}

VOID KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type) {
  const void* caller = __builtin_return_address(0);
  {
    std::lock_guard lk(detail::DispatcherLock());
    if (Timer->Header.Magic == detail::kObjectMagic && Timer->Header.Inserted)
      Fatal("initialising a timer that is armed", caller);
  }
  std::memset(Timer, 0, sizeof *Timer);
  Timer->Header.Type =
      Type == NotificationTimer ? TimerNotificationObject : TimerSynchronizationObject;
  Timer->Header.Magic = detail::kObjectMagic;
  InitializeListHead(&Timer->Header.WaitListHead);
}

BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc) {
  const void* caller = __builtin_return_address(0);
  Runtime::Impl& m = detail::RequireRuntime("KeSetTimer", caller);
  if (Timer->Header.Magic != detail::kObjectMagic)
    Fatal("arming a timer that was never initialised", caller);
  if (Dpc != nullptr && Dpc->Magic != detail::kDpcMagic)
    Fatal("arming a timer with an uninitialised DPC", caller);
  if (Period < 0) Fatal("arming a timer with a negative period", caller);
  LONGLONG due = qx::kernel::Clock::DueToInterruptTime(DueTime.QuadPart);
  std::lock_guard lk(detail::DispatcherLock());
  BOOLEAN wasArmed = Timer->Header.Inserted;
  if (wasArmed) RemoveEntryList(&Timer->TimerListEntry);
  Timer->Header.SignalState = 0;
  Timer->DueTime.QuadPart = static_cast<ULONGLONG>(due);
  Timer->Period = Period;
  Timer->Dpc = Dpc;
  PLIST_ENTRY e = m.timers.Flink;
  while (e != &m.timers &&
         static_cast<LONGLONG>(CONTAINING_RECORD(e, KTIMER, TimerListEntry)->DueTime.QuadPart) <=
             due)
    e = e->Flink;
  InsertTailList(e, &Timer->TimerListEntry);  // before e
  Timer->Header.Inserted = TRUE;
  m.timerCv.notify_all();
  return wasArmed;
}

BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) {
  return KeSetTimerEx(Timer, DueTime, 0, Dpc);
}

BOOLEAN KeCancelTimer(PKTIMER Timer) {
  const void* caller = __builtin_return_address(0);
  if (Timer->Header.Magic != detail::kObjectMagic)
    Fatal("cancelling a timer that was never initialised", caller);
  std::lock_guard lk(detail::DispatcherLock());
  if (!Timer->Header.Inserted) return FALSE;
  RemoveEntryList(&Timer->TimerListEntry);
  Timer->Header.Inserted = FALSE;
  return TRUE;
}

BOOLEAN KeReadStateTimer(PKTIMER Timer) {
  std::lock_guard lk(detail::DispatcherLock());
  return Timer->Header.SignalState != 0;
}

// ---- Work queues ----

VOID ExQueueWorkItem(PWORK_QUEUE_ITEM WorkItem, WORK_QUEUE_TYPE QueueType) {
  const void* caller = __builtin_return_address(0);
  Runtime::Impl& m = detail::RequireRuntime("ExQueueWorkItem", caller);
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) Fatal("ExQueueWorkItem above DISPATCH_LEVEL", caller);
  if (WorkItem->WorkerRoutine == nullptr) Fatal("queueing a work item without a routine", caller);
  qx::kernel::WorkQueue& q = m.queues[QueueType == DelayedWorkQueue ? 1 : 0];
  std::scoped_lock lk(m.queues[0].mu, m.queues[1].mu);
  if (q.stop) Fatal("queueing a work item after the runtime stopped", caller);
  for (auto& other : m.queues)
    for (PLIST_ENTRY e = other.head.Flink; e != &other.head; e = e->Flink)
      if (e == &WorkItem->List) Fatal("queueing a work item that is still queued", caller);
  InsertTailList(&q.head, &WorkItem->List);
  q.cv.notify_one();
}

// ---- Debug output ----

ULONG DbgPrint(PCSTR Format, ...) {
  Runtime::Impl* m = detail::CurrentImpl();
  if (m == nullptr || !m->options.debugPrint) return 0;
  va_list ap;
  va_start(ap, Format);
  std::vfprintf(stderr, Format, ap);
  va_end(ap);
  return 0;
}

VOID KxAssertFailed(const char* expression, const char* file, int line) {
  Fatal(std::string("assertion failed: ") + expression + " at " + file + ":" + std::to_string(line),
        __builtin_return_address(0));
}

[[noreturn]] VOID KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3,
                               ULONG_PTR P4) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "bug check 0x%08X (0x%llx, 0x%llx, 0x%llx, 0x%llx)", BugCheckCode,
                static_cast<unsigned long long>(P1), static_cast<unsigned long long>(P2),
                static_cast<unsigned long long>(P3), static_cast<unsigned long long>(P4));
  Fatal(buf, __builtin_return_address(0));
}
