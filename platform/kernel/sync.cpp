// IRQL, spin locks, dispatcher objects and waits, delays, time queries and interlocked lists.
#include <thread>

#include "platform/kernel/internal.h"

using qx::kernel::Clock;
using qx::kernel::Fatal;
namespace detail = qx::kernel::detail;

namespace {
// Spells an IRQL for the fatal messages; a value without a name here comes out as its number, so 5
// gives "IRQL 5".
std::string Level(KIRQL irql) {
  switch (irql) {
    case PASSIVE_LEVEL:
      return "PASSIVE_LEVEL";
    case APC_LEVEL:
      return "APC_LEVEL";
    case DISPATCH_LEVEL:
      return "DISPATCH_LEVEL";
    default:
      return "IRQL " + std::to_string(irql);
  }
}
}  // namespace

// ---- IRQL ----

KIRQL NTAPI KeGetCurrentIrql() {
  return detail::Self().irql;
}

// The level is a field of the thread's own state, so raising it takes no lock and affects no other
// thread. Raising to the current level is allowed. The caller must keep the returned old level to
// hand to KfLowerIrql.
KIRQL FASTCALL KfRaiseIrql(KIRQL NewIrql) {
  detail::ThreadState& self = detail::Self();
  if (NewIrql < self.irql)
    Fatal("KeRaiseIrql to " + Level(NewIrql) + " from the higher " + Level(self.irql),
          __builtin_return_address(0));
  KIRQL old = self.irql;
  self.irql = NewIrql;
  return old;
}

KIRQL NTAPI KeRaiseIrqlToDpcLevel() {
  detail::ThreadState& self = detail::Self();
  if (self.irql > DISPATCH_LEVEL)
    Fatal("KeRaiseIrqlToDpcLevel above DISPATCH_LEVEL", __builtin_return_address(0));
  KIRQL old = self.irql;
  self.irql = DISPATCH_LEVEL;
  return old;
}

namespace {
// Shared by KfLowerIrql and KfReleaseSpinLock, which pass their own caller so that the report
// names the driver's call. The checks come before the level changes, so a FatalError thrown here
// leaves the thread at its old level.
void Lower(KIRQL NewIrql, const void* caller) {
  detail::ThreadState& self = detail::Self();
  if (NewIrql > self.irql)
    Fatal("lowering IRQL to the higher " + Level(NewIrql) + " from " + Level(self.irql), caller);
  // With two spin locks held, releasing the inner one must pass DISPATCH_LEVEL: the count is still
  // 1, so passing PASSIVE_LEVEL would be fatal.
  if (NewIrql < DISPATCH_LEVEL && self.spinLocksHeld > 0)
    Fatal("lowering IRQL below DISPATCH_LEVEL while holding a spin lock", caller);
  if (NewIrql < DISPATCH_LEVEL && self.dpcThread)
    Fatal("lowering IRQL below DISPATCH_LEVEL in a DPC", caller);
  self.irql = NewIrql;
  // APCs are held back at APC_LEVEL and above, so a drop below it is a point where pending ones
  // get delivered. The new level has to be stored first, because the APCs run at it.
  if (NewIrql < APC_LEVEL) detail::DeliverApcs();
}
}  // namespace

VOID FASTCALL KfLowerIrql(KIRQL NewIrql) {
  Lower(NewIrql, __builtin_return_address(0));
}

// Pageable code may run at PASSIVE_LEVEL or APC_LEVEL, but not at DISPATCH_LEVEL, where a page
// fault could not be served.
VOID KxPagedCode(const char* function) {
  if (KeGetCurrentIrql() > APC_LEVEL)
    Fatal(std::string(function) + " (pageable code) entered at " + Level(KeGetCurrentIrql()),
          __builtin_return_address(0));
}

// ---- Spin locks: the lock word holds the owner's thread id, 0 when free ----

namespace qx::kernel::detail {

// Takes the lock without touching the IRQL; callers see to that. Because 0 means free, a thread id
// must never be 0.
void LockWord(PKSPIN_LOCK lock, const void* caller) {
  ThreadState& self = Self();
  ULONG_PTR me = static_cast<ULONG_PTR>(self.id);
  // A relaxed read is enough: only this thread stores its own id here, so it cannot miss its own
  // ownership. Without the test a second acquire would spin for ever.
  if (__atomic_load_n(lock, __ATOMIC_RELAXED) == me)
    Fatal("acquiring a spin lock this thread already holds", caller);
  // The order is checked before spinning, since a thread caught in a deadlock would never get past
  // the loop to report it. The lock is recorded as held only after the exchange succeeds.
  LockOrderCheck(lock, LockKind::kSpinLock, caller);
  for (unsigned spins = 0;; ++spins) {
    ULONG_PTR expected = 0;
    if (__atomic_compare_exchange_n(lock, &expected, me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
      break;
    // The owner may be a thread that has lost its processor, so after the first 65 failed tries
    // the spinner gives its own up between attempts.
    if (spins > 64) std::this_thread::yield();
  }
  self.spinLocksHeld++;
  LockOrderHeld(lock, LockKind::kSpinLock, caller);
}

// Ownership is checked against the calling thread, so a lock must be released on the thread that
// took it.
void UnlockWord(PKSPIN_LOCK lock, const void* caller) {
  ThreadState& self = Self();
  ULONG_PTR owner = __atomic_load_n(lock, __ATOMIC_RELAXED);
  if (owner != static_cast<ULONG_PTR>(self.id))
    Fatal(owner == 0 ? "releasing a spin lock that is not held"
                     : "releasing a spin lock held by another thread",
          caller);
  // The bookkeeping is finished before the word is cleared, as another thread can own the lock
  // from the moment of that store. Its release order pairs with the acquire in LockWord, which
  // makes writes done under the lock visible to the next owner.
  self.spinLocksHeld--;
  LockOrderRelease(lock, LockKind::kSpinLock);
  __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
}

}  // namespace qx::kernel::detail

// The memory may have held an earlier lock at the same address, so the lock-order records for it
// are dropped first; otherwise the new lock would inherit them.
VOID NTAPI KeInitializeSpinLock(PKSPIN_LOCK SpinLock) {
  detail::LockOrderForget(SpinLock, sizeof *SpinLock);
  __atomic_store_n(SpinLock, 0, __ATOMIC_RELEASE);
}

KIRQL FASTCALL KfAcquireSpinLock(PKSPIN_LOCK SpinLock) {
  const void* caller = __builtin_return_address(0);
  detail::ThreadState& self = detail::Self();
  if (self.irql > DISPATCH_LEVEL) Fatal("KeAcquireSpinLock above DISPATCH_LEVEL", caller);
  KIRQL old = self.irql;
  // The level goes up before the lock is tried, so the thread never holds the lock below
  // DISPATCH_LEVEL.
  self.irql = DISPATCH_LEVEL;
  try {
    detail::LockWord(SpinLock, caller);
  } catch (...) {
    self.irql = old;  // a fatal error in kThrow mode leaves the thread as it was
    throw;
  }
  return old;
}

VOID FASTCALL KfReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
  const void* caller = __builtin_return_address(0);
  // Unlocking has to come first: it lowers spinLocksHeld, and Lower refuses to go below
  // DISPATCH_LEVEL while that count is above 0.
  detail::UnlockWord(SpinLock, caller);
  Lower(NewIrql, caller);
}

VOID NTAPI KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
  const void* caller = __builtin_return_address(0);
  if (KeGetCurrentIrql() < DISPATCH_LEVEL)
    Fatal("KeAcquireSpinLockAtDpcLevel below DISPATCH_LEVEL", caller);
  detail::LockWord(SpinLock, caller);
}

VOID NTAPI KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
  detail::UnlockWord(SpinLock, __builtin_return_address(0));
}

// A snapshot only: another thread may take or free the lock before the caller acts on the answer.
BOOLEAN FASTCALL KeTestSpinLock(PKSPIN_LOCK SpinLock) {
  return __atomic_load_n(SpinLock, __ATOMIC_ACQUIRE) == 0;
}

// ---- Dispatcher objects ----

namespace {

// The magic number is written by InitHeader, so this catches zeroed or uninitialised memory before
// its wait list is followed.
void CheckObject(DISPATCHER_HEADER* h, const char* what, const void* caller) {
  if (h == nullptr || h->Magic != detail::kObjectMagic)
    Fatal(std::string(what) + " on an object that was never initialised", caller);
}

void InitHeader(DISPATCHER_HEADER* h, UCHAR type, LONG state, const void* caller) {
  // The memory of an object being initialised is whatever was there before (often a stack
  // slot an earlier object used), so nothing in it can be trusted to tell whether threads
  // still wait on it.
  qx::kernel::race::HiddenLock lk(detail::DispatcherLock());
  h->Type = type;
  h->Inserted = FALSE;
  h->Magic = detail::kObjectMagic;
  h->SignalState = state;
  InitializeListHead(&h->WaitListHead);
}

// Types whose signal is used up by a waiter. Notification events and timers are not among them and
// stay signalled.
bool Synchronizing(const DISPATCHER_HEADER* h) {
  return h->Type == EventSynchronizationObject || h->Type == TimerSynchronizationObject ||
         h->Type == SemaphoreObject;
}

// Takes the object for one waiter if it is signalled (dispatcher lock held).
bool TrySatisfy(DISPATCHER_HEADER* h) {
  if (h->SignalState <= 0) return false;
  if (h->Type == SemaphoreObject)
    h->SignalState--;
  else if (Synchronizing(h))
    h->SignalState = 0;
  return true;
}

}  // namespace

namespace qx::kernel::detail {
// Needs the dispatcher lock. Waiters are served first come, first served, and the signal is
// consumed here on their behalf, so no other thread can take it before they run. A semaphore at 2
// with three waiters wakes two and leaves the third queued; a notification event wakes them all.
void WakeWaiters(DISPATCHER_HEADER* h) {
  while (h->SignalState > 0 && !IsListEmpty(&h->WaitListHead)) {
    PLIST_ENTRY e = RemoveHeadList(&h->WaitListHead);
    ThreadState* t = CONTAINING_RECORD(e, ThreadState::WaitBlock, entry)->owner;
    TrySatisfy(h);
    t->waiting = false;
    t->satisfied = true;
    qx::kernel::Clock::Notify(t->cv);
  }
}
}  // namespace qx::kernel::detail

VOID NTAPI KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
  InitHeader(&Event->Header,
             Type == NotificationEvent ? EventNotificationObject : EventSynchronizationObject,
             State ? 1 : 0, __builtin_return_address(0));
}

// Signals do not add up: setting an event that is already set leaves it at 1. If a thread waits on
// a synchronization event, WakeWaiters has put the state back to 0 by the time this returns, and
// the result is still the state from before the call.
LONG NTAPI KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait) {
  CheckObject(&Event->Header, "KeSetEvent", __builtin_return_address(0));
  // Published before the state changes, so that a thread which sees the signal and calls Receive
  // finds this thread's earlier writes already covered.
  qx::kernel::race::Publish(&Event->Header);
  qx::kernel::race::HiddenLock lk(detail::DispatcherLock());
  LONG old = Event->Header.SignalState;
  Event->Header.SignalState = 1;
  detail::WakeWaiters(&Event->Header);
  return old;
}

LONG NTAPI KeResetEvent(PRKEVENT Event) {
  CheckObject(&Event->Header, "KeResetEvent", __builtin_return_address(0));
  qx::kernel::race::HiddenLock lk(detail::DispatcherLock());
  LONG old = Event->Header.SignalState;
  Event->Header.SignalState = 0;
  return old;
}

VOID NTAPI KeClearEvent(PRKEVENT Event) {
  CheckObject(&Event->Header, "KeClearEvent", __builtin_return_address(0));
  qx::kernel::race::HiddenLock lk(detail::DispatcherLock());
  Event->Header.SignalState = 0;
}

LONG NTAPI KeReadStateEvent(PRKEVENT Event) {
  CheckObject(&Event->Header, "KeReadStateEvent", __builtin_return_address(0));
  LONG state;
  {
    qx::kernel::race::HiddenLock lk(detail::DispatcherLock());
    state = Event->Header.SignalState;
  }
  // Seeing the event set counts as synchronizing with the thread that set it, just like a
  // successful wait; seeing it clear proves nothing about other threads.
  if (state != 0) qx::kernel::race::Receive(&Event->Header);
  return state;
}

// A limit of 1 has a second meaning here: such a semaphore is treated as a lock, and its acquire
// order is tracked in Wait and KeReleaseSemaphore.
VOID NTAPI KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit) {
  const void* caller = __builtin_return_address(0);
  if (Limit <= 0 || Count < 0 || Count > Limit)
    Fatal("KeInitializeSemaphore with a bad count or limit", caller);
  detail::LockOrderForget(Semaphore, sizeof *Semaphore);
  InitHeader(&Semaphore->Header, SemaphoreObject, Count, caller);
  Semaphore->Limit = Limit;
}

LONG NTAPI KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment,
                              BOOLEAN Wait) {
  const void* caller = __builtin_return_address(0);
  CheckObject(&Semaphore->Header, "KeReleaseSemaphore", caller);
  qx::kernel::race::Publish(&Semaphore->Header);
  qx::kernel::race::HiddenLock lk(detail::DispatcherLock());
  LONG old = Semaphore->Header.SignalState;
  // Written as a subtraction so that a large Adjustment cannot overflow the sum. With a limit of 5
  // and a count of 4, releasing 2 compares 4 with 3 and is fatal, while releasing 1 compares 4
  // with 4 and passes.
  if (Adjustment <= 0 || old > Semaphore->Limit - Adjustment)
    Fatal("releasing a semaphore past its limit (released more often than taken)", caller);
  Semaphore->Header.SignalState = old + Adjustment;
  detail::WakeWaiters(&Semaphore->Header);
  if (Semaphore->Limit == 1) detail::LockOrderRelease(Semaphore, detail::LockKind::kSemaphore);
  return old;
}

LONG NTAPI KeReadStateSemaphore(PRKSEMAPHORE Semaphore) {
  CheckObject(&Semaphore->Header, "KeReadStateSemaphore", __builtin_return_address(0));
  LONG state;
  {
    qx::kernel::race::HiddenLock lk(detail::DispatcherLock());
    state = Semaphore->Header.SignalState;
  }
  if (state != 0) qx::kernel::race::Receive(&Semaphore->Header);
  return state;
}

namespace {

NTSTATUS WaitOn(DISPATCHER_HEADER* h, PLARGE_INTEGER Timeout, bool zero, detail::ThreadState& self);

// The common wait: object null means a pure delay. Returns STATUS_SUCCESS or STATUS_TIMEOUT.
NTSTATUS Wait(DISPATCHER_HEADER* h, PLARGE_INTEGER Timeout, const char* api, const void* caller) {
  detail::ThreadState& self = detail::Self();
  // A null time-out means wait for ever, whereas a time-out of 0 means test and return. Only the
  // latter is allowed at DISPATCH_LEVEL, because it never blocks.
  bool zero = Timeout != nullptr && Timeout->QuadPart == 0;
  if (!zero && self.irql >= DISPATCH_LEVEL)
    Fatal(std::string(api) + " with a non-zero time-out at " + Level(self.irql), caller);
  if (self.irql > DISPATCH_LEVEL) Fatal(std::string(api) + " above DISPATCH_LEVEL", caller);
  if (h != nullptr) CheckObject(h, api, caller);
  // A binary semaphore is a lock: the order it is taken in is checked (a try, with a zero
  // time-out, cannot deadlock and records no order).
  const void* lock = nullptr;
  if (h != nullptr && h->Type == SemaphoreObject &&
      CONTAINING_RECORD(h, KSEMAPHORE, Header)->Limit == 1)
    lock = h;
  if (lock != nullptr && !zero) detail::LockOrderCheck(lock, detail::LockKind::kSemaphore, caller);
  const NTSTATUS status = WaitOn(h, Timeout, zero, self);
  // What the signalling thread did before it signalled is seen from here on.
  if (h != nullptr && status == STATUS_SUCCESS) qx::kernel::race::Receive(h);
  // A successful try is recorded as held too, although its order was not checked, so locks taken
  // after it are checked against it.
  if (lock != nullptr && status == STATUS_SUCCESS)
    detail::LockOrderHeld(lock, detail::LockKind::kSemaphore, caller);
  return status;
}

// Gets the object in one of two ways: by taking its signal directly in the loop, or by being
// handed it by WakeWaiters while queued.
NTSTATUS WaitOn(DISPATCHER_HEADER* h, PLARGE_INTEGER Timeout, bool zero,
                detail::ThreadState& self) {
  Clock::Waiter w;
  w.cv = &self.cv;
  // Turned into a fixed moment once, before the loop, so that early wake-ups and APCs do not
  // stretch a relative time-out.
  if (Timeout != nullptr && !zero) w.deadline = Clock::DueToInterruptTime(Timeout->QuadPart);
  qx::kernel::race::Hidden hidden;
  std::unique_lock lk(detail::DispatcherLock());
  for (;;) {
    // The object is tried before the time-out, so a signalled object wins even when the deadline
    // has already passed.
    if (h != nullptr && TrySatisfy(h)) return STATUS_SUCCESS;
    if (zero) return STATUS_TIMEOUT;
    if (w.deadline != Clock::kForever && Clock::InterruptTime() >= w.deadline)
      return STATUS_TIMEOUT;
    // APCs are delivered while this thread is not on a wait list, so one that waits itself can use
    // the thread's single wait block. The dispatcher lock is dropped because an APC may call
    // services that take it. The object may have changed meanwhile, hence the fresh start of the
    // loop.
    if (self.irql < APC_LEVEL && !self.apcs.empty()) {
      lk.unlock();
      {
        qx::kernel::race::Seen seen;
        detail::DeliverApcs();
      }
      lk.lock();
      continue;
    }
    // Reset and queued under the same lock that signalling threads take, so a signal cannot slip
    // in between the failed test above and the wait.
    self.satisfied = false;
    if (h != nullptr) {
      self.waitBlock.owner = &self;
      InsertTailList(&h->WaitListHead, &self.waitBlock.entry);
      self.waiting = true;
    }
    // One wait at a time: the loop looks again at the object, the APCs and the clock (which
    // may have jumped to the deadline).
    Clock::WaitOnce(&w, lk);
    // Still set means that WakeWaiters did not pick this thread, for example after a time-out or a
    // wake-up for an APC. The block must be unlinked, or the next round would insert it twice;
    // when WakeWaiters did pick it, it has already been removed.
    if (self.waiting) {
      RemoveEntryList(&self.waitBlock.entry);
      self.waiting = false;
    }
    // The signal was consumed on this thread's behalf, so going back to TrySatisfy would demand a
    // second one.
    if (self.satisfied) return STATUS_SUCCESS;
  }
}

}  // namespace

// The cast relies on each waitable object starting with its DISPATCHER_HEADER.
NTSTATUS NTAPI KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason,
                                     KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                     PLARGE_INTEGER Timeout) {
  const void* caller = __builtin_return_address(0);
  if (Object == nullptr) Fatal("KeWaitForSingleObject on a null object", caller);
  return Wait(static_cast<DISPATCHER_HEADER*>(Object), Timeout, "KeWaitForSingleObject", caller);
}

NTSTATUS NTAPI KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                      PLARGE_INTEGER Interval) {
  const void* caller = __builtin_return_address(0);
  if (Interval == nullptr) Fatal("KeDelayExecutionThread without an interval", caller);
  // With no object the wait can only end by its time-out, so STATUS_TIMEOUT is the normal outcome
  // and is reported as success. An interval of 0 returns at once.
  Wait(nullptr, Interval, "KeDelayExecutionThread", caller);
  return STATUS_SUCCESS;
}

// Spins on the real clock without blocking, so it works at any IRQL. One microsecond is ten 100-ns
// units: a stall of 50 is 500 units, which at a clock scale of 10 takes 5 real microseconds.
VOID NTAPI KeStallExecutionProcessor(ULONG MicroSeconds) {
  // A clock that moves by jumps only stalls for the real microseconds.
  auto until = std::chrono::steady_clock::now() +
               (Clock::Scale() > 0 ? Clock::RealDuration(static_cast<LONGLONG>(MicroSeconds) * 10)
                                   : std::chrono::microseconds(MicroSeconds));
  while (std::chrono::steady_clock::now() < until) {
  }
}

// ---- Time ----

VOID NTAPI KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
  CurrentTime->QuadPart = Clock::SystemTime();
}
ULONGLONG NTAPI KeQueryInterruptTime() {
  return static_cast<ULONGLONG>(Clock::InterruptTime());
}

// The counter is the interrupt time itself, so the frequency has to be 10,000,000 per second to
// match its 100-ns units. Changing one without the other would skew measured intervals.
LARGE_INTEGER NTAPI KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency) {
  if (PerformanceFrequency != nullptr) PerformanceFrequency->QuadPart = 10000000;
  LARGE_INTEGER v;
  v.QuadPart = Clock::InterruptTime();
  return v;
}

// One tick is 156250 units of 100 ns, or 15.625 ms. KeQueryTickCount divides by it and rounds
// down: one simulated second, 10,000,000 units, gives 64 ticks.
ULONG NTAPI KeQueryTimeIncrement() {
  return 156250;
}
VOID NTAPI KeQueryTickCount(PLARGE_INTEGER TickCount) {
  TickCount->QuadPart = Clock::InterruptTime() / KeQueryTimeIncrement();
}
ULONG NTAPI KeGetCurrentProcessorNumber() {
  return static_cast<ULONG>(detail::Self().processor);
}
// The pointer is really the address of the thread's ThreadState, good as an identity but not to be
// read as a KTHREAD.
PKTHREAD NTAPI KeGetCurrentThread() {
  return reinterpret_cast<PKTHREAD>(&detail::Self());
}

// ---- Interlocked lists ----

namespace {
// Holds the list's spin lock for one scope, covering early returns. It leaves the IRQL alone, so
// these calls also work below DISPATCH_LEVEL, and the caller must not already hold the lock.
struct WordGuard {
  PKSPIN_LOCK lock;
  const void* caller;
  WordGuard(PKSPIN_LOCK l, const void* c, const char* api) : lock(l), caller(c) {
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) Fatal(std::string(api) + " above DISPATCH_LEVEL", c);
    detail::LockWord(lock, caller);
  }
  ~WordGuard() { detail::UnlockWord(lock, caller); }
};
}  // namespace

PLIST_ENTRY NTAPI ExInterlockedInsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry,
                                              PKSPIN_LOCK Lock) {
  WordGuard g(Lock, __builtin_return_address(0), "ExInterlockedInsertHeadList");
  // Read before the insert, which would make the new entry the first one. Null tells the caller
  // that the list was empty.
  PLIST_ENTRY first = IsListEmpty(ListHead) ? nullptr : ListHead->Flink;
  InsertHeadList(ListHead, ListEntry);
  return first;
}

PLIST_ENTRY NTAPI ExInterlockedInsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry,
                                              PKSPIN_LOCK Lock) {
  WordGuard g(Lock, __builtin_return_address(0), "ExInterlockedInsertTailList");
  // The list is circular, so the head's Blink is the last entry; in an empty list it points to the
  // head itself, which must not be returned as an entry.
  PLIST_ENTRY last = IsListEmpty(ListHead) ? nullptr : ListHead->Blink;
  InsertTailList(ListHead, ListEntry);
  return last;
}

PLIST_ENTRY NTAPI ExInterlockedRemoveHeadList(PLIST_ENTRY ListHead, PKSPIN_LOCK Lock) {
  WordGuard g(Lock, __builtin_return_address(0), "ExInterlockedRemoveHeadList");
  if (IsListEmpty(ListHead)) return nullptr;
  return RemoveHeadList(ListHead);
}

PSINGLE_LIST_ENTRY NTAPI ExInterlockedPushEntryList(PSINGLE_LIST_ENTRY ListHead,
                                                    PSINGLE_LIST_ENTRY ListEntry,
                                                    PKSPIN_LOCK Lock) {
  WordGuard g(Lock, __builtin_return_address(0), "ExInterlockedPushEntryList");
  // A singly linked list ends in null, so an empty one yields null here without a separate test.
  PSINGLE_LIST_ENTRY first = ListHead->Next;
  PushEntryList(ListHead, ListEntry);
  return first;
}

PSINGLE_LIST_ENTRY NTAPI ExInterlockedPopEntryList(PSINGLE_LIST_ENTRY ListHead, PKSPIN_LOCK Lock) {
  WordGuard g(Lock, __builtin_return_address(0), "ExInterlockedPopEntryList");
  return PopEntryList(ListHead);
}
