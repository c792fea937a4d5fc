// The runtime's life cycle (start, quiesce, shutdown and its report) and its worker loops: the
// timer thread, the DPC threads and the two work queues' threads. What they run is queued by
// deferred.cpp; the thread state, the clock and the waits below come from thread.cpp, clock.cpp
// and sync.cpp.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "platform/kernel/runtime_impl.h"

namespace qx::kernel {

using detail::ThreadState;

namespace {
std::atomic<Runtime*> g_runtime{nullptr};
}  // namespace

void Runtime::Impl::TimerLoop() {
  SetThreadName("timer");
  race::Hidden hidden;  // only bookkeeping: waiters and DPCs see the arming thread's work
  std::unique_lock lk(detail::DispatcherLock());
  Clock::Waiter w;
  w.cv = &timerCv;
  while (!timerStop) {
    if (IsListEmpty(&timers)) {
      w.deadline = Clock::kForever;
      Clock::WaitOnce(&w, lk);
      continue;
    }
    PKTIMER t = CONTAINING_RECORD(timers.Flink, KTIMER, TimerListEntry);
    LONGLONG due = static_cast<LONGLONG>(t->DueTime.QuadPart);
    if (Clock::InterruptTime() < due) {
      w.deadline = due;
      Clock::WaitOnce(&w, lk);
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
  race::Hidden hidden;
  std::unique_lock lk(dpcMu);
  Clock::Waiter w;
  w.cv = &dpcCv;
  for (;;) {
    if (IsListEmpty(&dpcs)) {
      if (dpcStop) return;
      Clock::WaitOnce(&w, lk);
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
    {
      race::Seen seen;
      race::Receive(dpc);  // what the thread that queued it did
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
      race::Publish(&dpcs);  // seen by a flush or a drain that waited for it
    }
    lk.lock();
    dpcRunning[index] = 0;
    Clock::Notify(dpcCv);
  }
}

void Runtime::Impl::WorkerLoop(WorkQueue& q, std::string name) {
  ThreadState& self = detail::Self();
  self.name = std::move(name);
  race::Hidden hidden;
  std::unique_lock lk(q.mu);
  Clock::Waiter w;
  w.cv = &q.cv;
  for (;;) {
    if (IsListEmpty(&q.head)) {
      if (q.stop) return;
      Clock::WaitOnce(&w, lk);
      continue;
    }
    PLIST_ENTRY e = RemoveHeadList(&q.head);
    PWORK_QUEUE_ITEM item = CONTAINING_RECORD(e, WORK_QUEUE_ITEM, List);
    item->List.Flink = nullptr;
    PWORKER_THREAD_ROUTINE routine = item->WorkerRoutine;
    PVOID parameter = item->Parameter;
    q.running++;
    lk.unlock();
    {
      race::Seen seen;
      race::Receive(item);  // what the thread that queued it did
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
      race::Publish(&q);  // seen by a drain that waited for it
    }
    lk.lock();
    q.running--;
    Clock::Notify(q.cv);
  }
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
  detail::StartClock(m.options.clockScale, m.options.virtualTime);
  PoolConfigure(m.options);
  detail::SetCurrentImpl(&m);
  int dpcs = m.options.dpcThreads > 0 ? m.options.dpcThreads : 1;
  m.dpcRunning.assign(static_cast<size_t>(dpcs), 0);
  Clock::ExpectThread();
  m.timerThread = std::thread([&m] { m.TimerLoop(); });
  for (int i = 0; i < dpcs; ++i) Clock::ExpectThread();
  for (int i = 0; i < dpcs; ++i) m.dpcThreads.emplace_back([&m, i] { m.DpcLoop(i); });
  int counts[2] = {m.options.criticalWorkers > 0 ? m.options.criticalWorkers : 1,
                   m.options.delayedWorkers > 0 ? m.options.delayedWorkers : 1};
  const char* names[2] = {"critical-", "delayed-"};
  for (int i = 0; i < counts[0] + counts[1]; ++i) Clock::ExpectThread();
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
    race::Hidden hidden;
    {
      std::unique_lock lk(m.dpcMu);
      Clock::WaitUntil(m.dpcCv, lk, Clock::kForever, [&] {
        if (!IsListEmpty(&m.dpcs)) return false;
        for (uint64_t r : m.dpcRunning)
          if (r != 0) return false;
        return true;
      });
    }
    for (auto& q : m.queues) {
      std::unique_lock lk(q.mu);
      Clock::WaitUntil(q.cv, lk, Clock::kForever,
                       [&] { return IsListEmpty(&q.head) && q.running == 0; });
    }
  }
  // What every DPC and work item that ran did is seen by the caller.
  race::Receive(&m.dpcs);
  for (auto& q : m.queues) race::Receive(&q);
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
    qx::kernel::race::HiddenLock lk(detail::DispatcherLock());
    m.timerStop = true;
    Clock::Notify(m.timerCv);
  }
  m.timerThread.join();
  {
    qx::kernel::race::HiddenLock lk(m.dpcMu);
    m.dpcStop = true;
    Clock::Notify(m.dpcCv);
  }
  for (auto& t : m.dpcThreads) t.join();
  for (auto& q : m.queues) {
    {
      qx::kernel::race::HiddenLock lk(q.mu);
      q.stop = true;
      Clock::Notify(q.cv);
    }
    for (auto& t : q.threads) t.join();
  }
  detail::StopClock();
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
  detail::SetCurrentImpl(nullptr);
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
