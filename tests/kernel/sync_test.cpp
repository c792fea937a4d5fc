// IRQL, spin locks, waits, timers, DPCs, work queues, interlocked lists and the scaled clock,
// each with real threads.
#include <atomic>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/kernel/fixture.h"

namespace qx::kernel::test {

// Outside the anonymous namespace, so that its name is exported and a fatal error can show it.
__attribute__((noinline)) NTSTATUS WaitFromNamedFunction(KEVENT* event, LARGE_INTEGER* timeout) {
  NTSTATUS status = KeWaitForSingleObject(event, Executive, KernelMode, FALSE, timeout);
  asm volatile("");  // keep the call from becoming a tail call
  return status;
}

// Places with names, so that a lock-order report can be checked for them.
__attribute__((noinline)) void TakeSpinLock(PKSPIN_LOCK lock) {
  KeAcquireSpinLockAtDpcLevel(lock);
  asm volatile("");
}
__attribute__((noinline)) void TakeSemaphore(PKSEMAPHORE s) {
  KeWaitForSingleObject(s, Executive, KernelMode, FALSE, nullptr);
  asm volatile("");
}

namespace {

using SyncTest = KernelTest;

TEST_F(SyncTest, SpinLockRaisesToDispatchAndRestores) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KIRQL old;
  KeAcquireSpinLock(&lock, &old);
  EXPECT_EQ(old, PASSIVE_LEVEL);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  EXPECT_FALSE(KeTestSpinLock(&lock));
  KeReleaseSpinLock(&lock, old);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  EXPECT_TRUE(KeTestSpinLock(&lock));
}

TEST_F(SyncTest, SpinLockMisuseIsFatal) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KIRQL old;
  EXPECT_THROW(KeReleaseSpinLock(&lock, PASSIVE_LEVEL), FatalError);  // not held
  KeAcquireSpinLock(&lock, &old);
  KIRQL again;
  EXPECT_THROW(KeAcquireSpinLock(&lock, &again), FatalError);  // held already by this thread
  bool threw = false;
  std::thread([&] {
    try {
      KeReleaseSpinLock(&lock, PASSIVE_LEVEL);  // held by another thread
    } catch (const FatalError&) {
      threw = true;
    }
  }).join();
  EXPECT_TRUE(threw);
  EXPECT_THROW(KeLowerIrql(PASSIVE_LEVEL), FatalError);  // below DISPATCH with the lock held
  KeReleaseSpinLock(&lock, old);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  EXPECT_THROW(KeAcquireSpinLockAtDpcLevel(&lock), FatalError);  // at PASSIVE_LEVEL
}

TEST_F(SyncTest, SpinLockExcludesOtherThreads) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  long counter = 0;  // plain: only the lock protects it (TSan checks)
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        ++counter;
        KeReleaseSpinLock(&lock, old);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 12000);
}

TEST_F(SyncTest, WaitingAtDispatchLevelIsFatalAndNamesTheCaller) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  LARGE_INTEGER zero{};
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero),
            STATUS_TIMEOUT);  // polling is fine
  LARGE_INTEGER timeout = Relative(10000);
  try {
    WaitFromNamedFunction(&event, &timeout);
    ADD_FAILURE() << "no fatal error";
  } catch (const FatalError& e) {
    EXPECT_NE(std::string(e.what()).find("DISPATCH_LEVEL"), std::string::npos) << e.what();
    EXPECT_NE(e.caller.find("WaitFromNamedFunction"), std::string::npos) << e.caller;
    EXPECT_NE(e.caller.find("on thread"), std::string::npos) << e.caller;
  }
  EXPECT_THROW(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), FatalError);
  EXPECT_THROW(KeDelayExecutionThread(KernelMode, FALSE, &timeout), FatalError);
  KeLowerIrql(old);
}

void NTAPI WaitingDpc(PKDPC, PVOID context, PVOID, PVOID) {
  KEVENT* event = static_cast<KEVENT*>(context);
  LARGE_INTEGER timeout;
  timeout.QuadPart = -10000;
  KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &timeout);
}

TEST_F(SyncTest, WaitInADpcIsCaughtOnTheDpcThread) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  KDPC dpc;
  KeInitializeDpc(&dpc, WaitingDpc, &event);
  KeInsertQueueDpc(&dpc, nullptr, nullptr);
  KeFlushQueuedDpcs();
  auto fatals = rt_->FatalErrors();
  ASSERT_EQ(fatals.size(), 1u);
  EXPECT_NE(fatals[0].find("dpc-"), std::string::npos) << fatals[0];
  expectedFatals_ = 1;
}

TEST_F(SyncTest, NotificationEventReleasesAllWaitersSynchronizationEventOne) {
  for (EVENT_TYPE type : {NotificationEvent, SynchronizationEvent}) {
    KEVENT event;
    KeInitializeEvent(&event, type, FALSE);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i)
      waiters.emplace_back([&] {
        EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr),
                  STATUS_SUCCESS);
        woken++;
      });
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    if (type == NotificationEvent) {
      EXPECT_TRUE(Eventually([&] { return woken == 4; }));
      EXPECT_EQ(KeReadStateEvent(&event), 1);
    } else {
      // Each set lets exactly one waiter through and resets the event.
      for (int n = 1; n <= 4; ++n) {
        EXPECT_TRUE(Eventually([&] { return woken == n; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(woken, n);
        if (n < 4) KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
      }
      EXPECT_EQ(KeReadStateEvent(&event), 0);
    }
    for (auto& t : waiters) t.join();
  }
}

TEST_F(SyncTest, SemaphoreCountsLimitAndTimeOut) {
  KSEMAPHORE sem;
  KeInitializeSemaphore(&sem, 1, 1);
  LARGE_INTEGER timeout = Relative(20 * 10000);  // 20 ms simulated
  EXPECT_EQ(KeWaitForSingleObject(&sem, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
  EXPECT_EQ(KeReadStateSemaphore(&sem), 0);
  EXPECT_EQ(KeWaitForSingleObject(&sem, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
  EXPECT_EQ(KeReleaseSemaphore(&sem, IO_NO_INCREMENT, 1, FALSE), 0);
  EXPECT_THROW(KeReleaseSemaphore(&sem, IO_NO_INCREMENT, 1, FALSE), FatalError);  // past the limit
  EXPECT_EQ(KeReadStateSemaphore(&sem), 1);
}

TEST_F(SyncTest, SemaphoreSerialisesThreads) {
  KSEMAPHORE sem;
  KeInitializeSemaphore(&sem, 1, 1);
  long inside = 0, maxInside = 0, total = 0;  // guarded by the semaphore
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        KeWaitForSingleObject(&sem, Executive, KernelMode, FALSE, nullptr);
        ++inside;
        maxInside = std::max(maxInside, inside);
        ++total;
        --inside;
        KeReleaseSemaphore(&sem, IO_NO_INCREMENT, 1, FALSE);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(total, 800);
  EXPECT_EQ(maxInside, 1);
}

TEST_F(SyncTest, UninitialisedObjectsAreFatal) {
  KEVENT event{};
  EXPECT_THROW(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), FatalError);
  KSEMAPHORE sem{};
  EXPECT_THROW(KeWaitForSingleObject(&sem, Executive, KernelMode, FALSE, nullptr), FatalError);
}

TEST_F(SyncTest, ScaledClockShortensLongTimeOuts) {
  // A 9-s wait at scale 1000 takes about 9 ms of real time and 9 s of simulated time.
  KEVENT event;
  KeInitializeEvent(&event, SynchronizationEvent, FALSE);
  LARGE_INTEGER nine = Relative(90000000);
  LARGE_INTEGER sys0, sys1, freq;
  KeQuerySystemTime(&sys0);
  LARGE_INTEGER pc0 = KeQueryPerformanceCounter(&freq);
  ULONGLONG t0 = KeQueryInterruptTime();
  auto real0 = std::chrono::steady_clock::now();
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &nine), STATUS_TIMEOUT);
  auto real = std::chrono::steady_clock::now() - real0;
  ULONGLONG t1 = KeQueryInterruptTime();
  LARGE_INTEGER pc1 = KeQueryPerformanceCounter(nullptr);
  KeQuerySystemTime(&sys1);
  EXPECT_GE(t1 - t0, 90000000u);
  EXPECT_LT(real, std::chrono::seconds(2));
  EXPECT_EQ(freq.QuadPart, 10000000);
  EXPECT_GE(pc1.QuadPart - pc0.QuadPart, 90000000);
  EXPECT_GE(sys1.QuadPart - sys0.QuadPart, 90000000);
  EXPECT_DOUBLE_EQ(Clock::Scale(), 1000.0);
  EXPECT_EQ(Clock::RealDuration(10000),
            std::chrono::nanoseconds(1000));  // 1 ms simulated = 1 us real

  LARGE_INTEGER delay = Relative(30000000);  // 3 s simulated
  t0 = KeQueryInterruptTime();
  KeDelayExecutionThread(KernelMode, FALSE, &delay);
  EXPECT_GE(KeQueryInterruptTime() - t0, 30000000u);
}

// Virtual time with no real-time part: the clock stands still while any thread taking part
// runs (however long a loaded machine makes its work), and jumps to the next deadline once all
// of them wait: a timer's DPC, a delay, a 9-s time-out.
TEST_F(SyncTest, VirtualTimeJumpsOnlyWhenEveryThreadWaits) {
  Options o;
  o.virtualTime = true;
  Start(o, 0.0);
  ASSERT_TRUE(Clock::Virtual());
  static KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  std::atomic<bool> joined{false};
  std::atomic<int> spins{0};
  std::thread worker([&] {
    KeQueryInterruptTime();  // takes part from here on
    joined = true;
    // Ordinary work that outlasts the waiter's limit in real time many times over.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    while (std::chrono::steady_clock::now() < until) spins++;
    KeSetEvent(&done, IO_NO_INCREMENT, FALSE);
  });
  while (!joined) std::this_thread::yield();
  const ULONGLONG t0 = KeQueryInterruptTime();
  LARGE_INTEGER oneMs = Relative(10000);
  EXPECT_EQ(KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &oneMs), STATUS_SUCCESS);
  EXPECT_GT(spins.load(), 0);
  EXPECT_LT(KeQueryInterruptTime() - t0, 10000u);
  worker.join();

  // Everyone waits: a timer 5 s out fires, a delay passes, a 9-s limit expires, in that order.
  static std::atomic<ULONGLONG> firedAt{0};
  KTIMER timer;
  KDPC dpc;
  KeInitializeTimer(&timer);
  KeInitializeDpc(
      &dpc, [](PKDPC, PVOID, PVOID, PVOID) NTAPI { firedAt = KeQueryInterruptTime(); }, nullptr);
  const ULONGLONG t1 = KeQueryInterruptTime();
  KeSetTimer(&timer, Relative(5 * 10000000LL), &dpc);
  LARGE_INTEGER sixS = Relative(6 * 10000000LL);
  KeDelayExecutionThread(KernelMode, FALSE, &sixS);
  EXPECT_GE(firedAt.load(), t1 + 5 * 10000000ULL);
  EXPECT_GE(KeQueryInterruptTime(), t1 + 6 * 10000000ULL);
  KEVENT never;
  KeInitializeEvent(&never, NotificationEvent, FALSE);
  LARGE_INTEGER nine = Relative(9 * 10000000LL);
  const ULONGLONG t2 = KeQueryInterruptTime();
  EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &nine), STATUS_TIMEOUT);
  EXPECT_GE(KeQueryInterruptTime() - t2, 9 * 10000000ULL);
}

TEST_F(SyncTest, AbsoluteDueTimeFollowsSystemTime) {
  KTIMER timer;
  KeInitializeTimer(&timer);
  LARGE_INTEGER due;
  KeQuerySystemTime(&due);
  due.QuadPart += 5000000;  // 500 ms simulated from now
  KeSetTimer(&timer, due, nullptr);
  EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  EXPECT_GE(now.QuadPart, due.QuadPart);
}

struct DpcRecord {
  std::atomic<int> runs{0};
  std::atomic<int> irql{-1};
  std::atomic<bool> onDpcThread{false};
  std::atomic<ULONGLONG> firedAt{0};
};

void NTAPI RecordingDpc(PKDPC, PVOID context, PVOID, PVOID) {
  auto* r = static_cast<DpcRecord*>(context);
  r->irql = KeGetCurrentIrql();
  r->onDpcThread = ThreadName().rfind("dpc-", 0) == 0;
  r->firedAt = KeQueryInterruptTime();
  r->runs++;
}

TEST_F(SyncTest, OneShotTimerRunsItsDpcOnceAtDispatchLevel) {
  DpcRecord rec;
  KDPC dpc;
  KeInitializeDpc(&dpc, RecordingDpc, &rec);
  KTIMER timer;
  KeInitializeTimer(&timer);
  ULONGLONG armed = KeQueryInterruptTime();
  EXPECT_FALSE(KeSetTimer(&timer, Relative(20000), &dpc));  // 2 ms
  ASSERT_TRUE(Eventually([&] { return rec.runs == 1; }));
  EXPECT_EQ(rec.irql, DISPATCH_LEVEL);
  EXPECT_TRUE(rec.onDpcThread);
  EXPECT_GE(rec.firedAt - armed, 20000u);
  EXPECT_TRUE(KeReadStateTimer(&timer));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // 20 s simulated
  EXPECT_EQ(rec.runs, 1);
  EXPECT_FALSE(KeCancelTimer(&timer));  // already fired
}

TEST_F(SyncTest, CancelledOrReArmedTimerDoesNotFireTwice) {
  DpcRecord rec;
  KDPC dpc;
  KeInitializeDpc(&dpc, RecordingDpc, &rec);
  KTIMER timer;
  KeInitializeTimer(&timer);
  KeSetTimer(&timer, Relative(600000000), &dpc);  // 60 s simulated
  EXPECT_TRUE(KeCancelTimer(&timer));
  EXPECT_FALSE(KeCancelTimer(&timer));
  KeSetTimer(&timer, Relative(600000000), &dpc);
  EXPECT_TRUE(KeSetTimer(&timer, Relative(10000), &dpc));  // re-armed sooner: still one run
  ASSERT_TRUE(Eventually([&] { return rec.runs == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(rec.runs, 1);
}

// The teardown of a driver's timer: cancel it, flush the DPCs, free. A timer that has just
// expired (KeCancelTimer finds it no longer armed) must have its DPC covered by the flush.
// Slow DPCs ahead of it keep both DPC threads busy, so a DPC queued after the flush took its
// snapshot would still be waiting when the flush returns.
TEST_F(SyncTest, FlushAfterCancelCoversTheDpcOfATimerThatJustExpired) {
  struct Probe {
    KTIMER timer;
    KDPC dpc;
    std::atomic<bool> ran{false};
  };
  constexpr int kSlow = 6, kRounds = 200;
  int missed = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::unique_ptr<Probe>> slow;
    Probe probe;
    auto routine = [](PKDPC, PVOID context, PVOID, PVOID) NTAPI {
      auto* p = static_cast<Probe*>(context);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
      p->ran = true;
    };
    const LONGLONG due = Clock::InterruptTime() + 20000;  // 2 simulated ms from now
    LARGE_INTEGER at;
    at.QuadPart = due + Clock::SystemTime() - Clock::InterruptTime();
    for (int i = 0; i < kSlow; ++i) {
      slow.push_back(std::make_unique<Probe>());
      KeInitializeTimer(&slow.back()->timer);
      KeInitializeDpc(&slow.back()->dpc, routine, slow.back().get());
      KeSetTimer(&slow.back()->timer, at, &slow.back()->dpc);
    }
    KeInitializeTimer(&probe.timer);
    KeInitializeDpc(&probe.dpc, routine, &probe);
    KeSetTimer(&probe.timer, at, &probe.dpc);  // the last of the timers due together
    while (!KeReadStateTimer(&probe.timer)) {
    }
    EXPECT_FALSE(KeCancelTimer(&probe.timer));
    KeFlushQueuedDpcs();
    if (!probe.ran) ++missed;
    for (auto& p : slow) KeCancelTimer(&p->timer);
    KeFlushQueuedDpcs();
    ASSERT_TRUE(probe.ran);
  }
  EXPECT_EQ(missed, 0) << "of " << kRounds << " rounds";
}

TEST_F(SyncTest, PeriodicTimerRepeatsUntilCancelled) {
  DpcRecord rec;
  KDPC dpc;
  KeInitializeDpc(&dpc, RecordingDpc, &rec);
  KTIMER timer;
  KeInitializeTimerEx(&timer, SynchronizationTimer);
  KeSetTimerEx(&timer, Relative(2500000), 250, &dpc);  // 250 ms period, like a watchdog
  ASSERT_TRUE(Eventually([&] { return rec.runs >= 5; }));
  EXPECT_TRUE(KeCancelTimer(&timer));
  KeFlushQueuedDpcs();
  int runs = rec.runs;
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(rec.runs, runs);
}

TEST_F(SyncTest, ArmedTimerIsReportedAtTeardown) {
  KTIMER* timer =
      static_cast<KTIMER*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KTIMER), 0x20726D54));
  KeInitializeTimer(timer);
  KeSetTimer(timer, Relative(600000000), nullptr);
  EXPECT_THROW(ExFreePool(timer), FatalError);  // freeing the memory of an armed timer
  TeardownReport report = rt_->Shutdown();
  EXPECT_EQ(report.armedTimers, 1u);
  ASSERT_EQ(report.leaks.size(), 1u);
  EXPECT_EQ(TagName(report.leaks[0].tag), "Tmr ");
  EXPECT_NE(report.text.find("timer"), std::string::npos);
}

struct Overlap {
  std::atomic<int> inside{0};
  std::atomic<int> maxInside{0};
  std::atomic<int> done{0};
  int want = 2;
};

// Stays until `want` of its kind run at the same time (or a real-time limit passes).
void Rendezvous(Overlap* o) {
  int now = ++o->inside;
  int prev = o->maxInside.load();
  while (prev < now && !o->maxInside.compare_exchange_weak(prev, now)) {
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (o->maxInside.load() < o->want && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  --o->inside;
  ++o->done;
}

void NTAPI OverlapDpc(PKDPC, PVOID context, PVOID, PVOID) {
  Rendezvous(static_cast<Overlap*>(context));
}

TEST_F(SyncTest, TwoDpcsRunAtTheSameTime) {
  Overlap o;
  KDPC a, b;
  KeInitializeDpc(&a, OverlapDpc, &o);
  KeInitializeDpc(&b, OverlapDpc, &o);
  EXPECT_TRUE(KeInsertQueueDpc(&a, nullptr, nullptr));
  EXPECT_TRUE(KeInsertQueueDpc(&b, nullptr, nullptr));
  KeFlushQueuedDpcs();
  EXPECT_EQ(o.done, 2);
  EXPECT_EQ(o.maxInside, 2);
}

struct WorkRecord {
  WORK_QUEUE_ITEM item;
  Overlap* overlap;
  std::atomic<int> irql{-1};
  std::string thread;
};

void NTAPI OverlapWork(PVOID p) {
  auto* w = static_cast<WorkRecord*>(p);
  w->irql = KeGetCurrentIrql();
  w->thread = ThreadName();
  Rendezvous(w->overlap);
}

// Locks taken in an order that closes a cycle with an order seen before: a fatal error naming
// both locks and the places, though the threads never met.
TEST_F(SyncTest, LockOrderInversionIsFatalAndNamesBothLocksAndPlaces) {
  KSPIN_LOCK a, b, c;
  KSEMAPHORE device, request;
  for (PKSPIN_LOCK l : {&a, &b, &c}) KeInitializeSpinLock(l);
  KeInitializeSemaphore(&device, 1, 1);
  KeInitializeSemaphore(&request, 1, 1);
  auto inThread = [](auto fn) { std::thread(fn).join(); };
  auto pair = [](PKSPIN_LOCK first, PKSPIN_LOCK second) {
    KIRQL old = KeRaiseIrqlToDpcLevel();
    TakeSpinLock(first);
    std::string what;
    try {
      TakeSpinLock(second);
      KeReleaseSpinLockFromDpcLevel(second);
    } catch (const FatalError& e) {
      what = e.what();
    }
    KeReleaseSpinLockFromDpcLevel(first);
    KeLowerIrql(old);
    return what;
  };
  // The same order again and again is fine, on any thread.
  inThread([&] { EXPECT_EQ(pair(&a, &b), ""); });
  EXPECT_EQ(pair(&a, &b), "");
  // The other way round is reported at once, naming both locks and both places.
  std::string report = pair(&b, &a);
  EXPECT_NE(report.find("lock order inversion"), std::string::npos) << report;
  std::ostringstream la, lb;
  la << "spin lock at " << static_cast<const void*>(&a);
  lb << "spin lock at " << static_cast<const void*>(&b);
  EXPECT_NE(report.find(la.str()), std::string::npos) << report;
  EXPECT_NE(report.find(lb.str()), std::string::npos) << report;
  EXPECT_NE(report.find("TakeSpinLock"), std::string::npos) << report;

  // A longer cycle: b before c, then c before a closes a -> b -> c -> a.
  EXPECT_EQ(pair(&b, &c), "");
  report = pair(&c, &a);
  EXPECT_NE(report.find("lock order inversion"), std::string::npos) << report;

  // Binary semaphores are locks too: one thread takes device then request, another the reverse.
  inThread([&] {
    TakeSemaphore(&device);
    TakeSemaphore(&request);
    KeReleaseSemaphore(&request, 0, 1, FALSE);
    KeReleaseSemaphore(&device, 0, 1, FALSE);
  });
  inThread([&] {
    TakeSemaphore(&request);
    try {
      TakeSemaphore(&device);
      ADD_FAILURE() << "the reversed semaphore order was not reported";
      KeReleaseSemaphore(&device, 0, 1, FALSE);
    } catch (const FatalError& e) {
      EXPECT_NE(std::string(e.what()).find("semaphore at"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("TakeSemaphore"), std::string::npos) << e.what();
    }
    KeReleaseSemaphore(&request, 0, 1, FALSE);
  });
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

  // A lock initialised anew at the same address starts with no recorded order.
  KeInitializeSpinLock(&a);
  KeInitializeSpinLock(&b);
  EXPECT_EQ(pair(&b, &a), "");
  // A try (zero time-out) cannot deadlock and is not an order.
  KIRQL old;
  KeAcquireSpinLock(&c, &old);
  LARGE_INTEGER zero{};
  EXPECT_EQ(KeWaitForSingleObject(&device, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
  KeReleaseSpinLock(&c, old);
  KeReleaseSemaphore(&device, 0, 1, FALSE);
}

TEST_F(SyncTest, WorkItemsRunAtPassiveLevelAndCriticalItemsOverlap) {
  for (WORK_QUEUE_TYPE queue : {CriticalWorkQueue, DelayedWorkQueue}) {
    Overlap o;
    o.want = queue == CriticalWorkQueue ? 4 : 2;
    std::vector<std::unique_ptr<WorkRecord>> items;
    for (int i = 0; i < o.want; ++i) {
      items.push_back(std::make_unique<WorkRecord>());
      items.back()->overlap = &o;
      ExInitializeWorkItem(&items.back()->item, OverlapWork, items.back().get());
    }
    // Queued from dispatch level, as a completion routine would.
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    for (auto& w : items) ExQueueWorkItem(&w->item, queue);
    KeLowerIrql(old);
    rt_->Quiesce();
    EXPECT_EQ(o.done, o.want);
    EXPECT_EQ(o.maxInside, o.want);
    std::set<std::string> threads;
    for (auto& w : items) {
      EXPECT_EQ(w->irql, PASSIVE_LEVEL);
      threads.insert(w->thread);
    }
    EXPECT_EQ(threads.size(), static_cast<size_t>(o.want));
    EXPECT_EQ(threads.begin()->rfind(queue == CriticalWorkQueue ? "critical-" : "delayed-", 0), 0u);
  }
}

KEVENT g_gate;
void NTAPI BlockedWork(PVOID) {
  KeWaitForSingleObject(&g_gate, Executive, KernelMode, FALSE, nullptr);
}
void NTAPI RaisedWork(PVOID) {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
}

TEST_F(SyncTest, WorkItemMisuseIsCaught) {
  KeInitializeEvent(&g_gate, NotificationEvent, FALSE);
  WORK_QUEUE_ITEM first, second, third;
  ExInitializeWorkItem(&first, BlockedWork, nullptr);
  ExInitializeWorkItem(&second, BlockedWork, nullptr);
  ExInitializeWorkItem(&third, BlockedWork, nullptr);
  ExQueueWorkItem(&first, DelayedWorkQueue);
  ExQueueWorkItem(&second, DelayedWorkQueue);
  ExQueueWorkItem(&third, DelayedWorkQueue);  // both delayed workers are busy: it stays queued
  EXPECT_THROW(ExQueueWorkItem(&third, DelayedWorkQueue), FatalError);
  EXPECT_THROW(ExQueueWorkItem(&third, CriticalWorkQueue), FatalError);
  KeSetEvent(&g_gate, IO_NO_INCREMENT, FALSE);
  rt_->Quiesce();
  // A work item that returns at DISPATCH_LEVEL is reported and its worker carries on.
  WORK_QUEUE_ITEM raised;
  ExInitializeWorkItem(&raised, RaisedWork, nullptr);
  ExQueueWorkItem(&raised, CriticalWorkQueue);
  rt_->Quiesce();
  auto fatals = rt_->FatalErrors();
  ASSERT_EQ(fatals.size(), 1u);
  EXPECT_NE(fatals[0].find("work item returned at IRQL 2"), std::string::npos) << fatals[0];
  expectedFatals_ = 1;
}

TEST_F(SyncTest, InterlockedListKeepsEveryEntryUnderContention) {
  struct Entry {
    LIST_ENTRY link;
    int value;
  };
  LIST_ENTRY head;
  InitializeListHead(&head);
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  constexpr int kPerThread = 500;
  std::vector<Entry> entries(4 * kPerThread);
  std::atomic<long> removedSum{0};
  std::atomic<int> removed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        Entry& e = entries[t * kPerThread + i];
        e.value = t * kPerThread + i;
        ExInterlockedInsertTailList(&head, &e.link, &lock);
      }
    });
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&] {
      while (removed < 4 * kPerThread) {
        PLIST_ENTRY le = ExInterlockedRemoveHeadList(&head, &lock);
        if (le == nullptr) {
          std::this_thread::yield();
          continue;
        }
        removedSum += CONTAINING_RECORD(le, Entry, link)->value;
        removed++;
      }
    });
  for (auto& t : threads) t.join();
  long n = 4 * kPerThread;
  EXPECT_EQ(removedSum, n * (n - 1) / 2);
  EXPECT_TRUE(IsListEmpty(&head));
  EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), nullptr);
}

TEST_F(SyncTest, InterlockedCountersAreAtomic) {
  LONG counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        InterlockedIncrement(&counter);
        InterlockedExchangeAdd(&counter, 2);
        InterlockedDecrement(&counter);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 40000);
  EXPECT_EQ(InterlockedCompareExchange(&counter, 7, 40000), 40000);
  EXPECT_EQ(InterlockedCompareExchange(&counter, 9, 40000), 7);
  EXPECT_EQ(InterlockedExchange(&counter, -1), 7);
  EXPECT_EQ(InterlockedIncrement(&counter), 0);  // as a reset count goes from -1 to 0
}

TEST(SyncFatal, DefaultModeAbortsWithWhatAndWho) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Options o;
        o.registryDir = o.systemRootDir = "/nonexistent";
        Runtime rt(o);
        KSPIN_LOCK lock = 0;
        KeReleaseSpinLock(&lock, PASSIVE_LEVEL);
      },
      "fatal: releasing a spin lock that is not held");
}

}  // namespace
}  // namespace qx::kernel::test
