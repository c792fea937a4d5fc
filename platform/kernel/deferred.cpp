// DPCs, timers and work items: queued to the runtime's DPC, timer and worker threads
// (runtime.cpp runs them), built on the dispatcher lock and the IRQL rules of sync.cpp.
#include <cstring>

#include "platform/kernel/runtime_impl.h"

using qx::kernel::Fatal;
using qx::kernel::Runtime;
namespace detail = qx::kernel::detail;

VOID NTAPI KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) {
  // A non-null DpcData means the DPC is linked into the queue, and clearing it then would break
  // the list. Magic is tested first because in memory that was never initialised DpcData means
  // nothing.
  if (Dpc->Magic == detail::kDpcMagic && Dpc->DpcData != nullptr)
    Fatal("initialising a DPC that is still queued", __builtin_return_address(0));
  std::memset(Dpc, 0, sizeof *Dpc);
  Dpc->Type = 0x13;
  Dpc->Importance = MediumImportance;
  Dpc->Magic = detail::kDpcMagic;
  Dpc->DeferredRoutine = DeferredRoutine;
  Dpc->DeferredContext = DeferredContext;
}

VOID NTAPI KeSetImportanceDpc(PRKDPC Dpc, KDPC_IMPORTANCE Importance) {
  // InsertDpc reads this when it queues, so changing it on a DPC already in the queue does not
  // move it.
  Dpc->Importance = static_cast<UCHAR>(Importance);
}

BOOLEAN NTAPI KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
  const void* caller = __builtin_return_address(0);
  Runtime::Impl& m = detail::RequireRuntime("KeInsertQueueDpc", caller);
  if (Dpc->Magic != detail::kDpcMagic) Fatal("queueing a DPC that was never initialised", caller);
  {
    qx::kernel::race::HiddenLock lk(m.dpcMu);
    // Stopping is fatal just for a DPC that would be newly queued; one still in the queue falls
    // through to InsertDpc and gets FALSE.
    if (Dpc->DpcData == nullptr && m.dpcStop)
      Fatal("queueing a DPC after the runtime stopped", caller);
  }
  // Comes before the insertion because a DPC thread may start the routine as soon as dpcMu is
  // released.
  qx::kernel::race::Publish(Dpc);
  return m.InsertDpc(Dpc, SystemArgument1, SystemArgument2);
}

// Queues the DPC under dpcMu. If it is already queued, the first call's arguments stand and the
// new ones are dropped.
BOOLEAN Runtime::Impl::InsertDpc(PKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
  qx::kernel::race::HiddenLock lk(dpcMu);
  if (Dpc->DpcData != nullptr) return FALSE;
  Dpc->SystemArgument1 = SystemArgument1;
  Dpc->SystemArgument2 = SystemArgument2;
  Dpc->DpcData = &dpcs;
  // The number records insertion order, which the list does not: with 1 and 2 queued, a
  // HighImportance DPC gets 3 but goes to the head, giving 3, 1, 2. KeFlushQueuedDpcs relies on
  // these numbers, so each insertion needs a fresh one.
  dpcSeq[Dpc] = ++dpcInserted;
  if (Dpc->Importance == HighImportance)
    InsertHeadList(&dpcs, &Dpc->DpcListEntry);
  else
    InsertTailList(&dpcs, &Dpc->DpcListEntry);
  // In virtual time this also marks the waiters as running, so the clock cannot jump before they
  // have seen the DPC. It takes the clock's lock inside dpcMu, the same order as a wait that
  // registers through Clock::Idle.
  qx::kernel::Clock::Notify(dpcCv);
  return TRUE;
}

// Takes back a DPC that is still queued. It does not look at dpcRunning, so a FALSE says nothing
// about whether the routine is finished; KeFlushQueuedDpcs waits for that.
BOOLEAN NTAPI KeRemoveQueueDpc(PRKDPC Dpc) {
  Runtime::Impl& m = detail::RequireRuntime("KeRemoveQueueDpc", __builtin_return_address(0));
  qx::kernel::race::HiddenLock lk(m.dpcMu);
  if (Dpc->DpcData == nullptr) return FALSE;
  RemoveEntryList(&Dpc->DpcListEntry);
  Dpc->DpcData = nullptr;
  m.dpcSeq.erase(Dpc);
  // A flush may be waiting for the number just erased and has no deadline, so without this wake it
  // could wait forever.
  qx::kernel::Clock::Notify(m.dpcCv);
  return TRUE;
}

VOID NTAPI KeFlushQueuedDpcs() {
  const void* caller = __builtin_return_address(0);
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) Fatal("KeFlushQueuedDpcs above PASSIVE_LEVEL", caller);
  Runtime::Impl& m = detail::RequireRuntime("KeFlushQueuedDpcs", caller);
  {
    qx::kernel::race::Hidden hidden;
    std::unique_lock lk(m.dpcMu);
    // Fixes what to wait for. With a target of 5, a queued 4 or a running 5 holds the flush back,
    // but a 6 inserted meanwhile does not, so a DPC that keeps requeueing itself cannot stall it.
    uint64_t target = m.dpcInserted;
    qx::kernel::Clock::WaitUntil(m.dpcCv, lk, qx::kernel::Clock::kForever, [&] {
      for (auto& [dpc, seq] : m.dpcSeq)
        if (seq <= target) return false;
      // A routine under way counts as unfinished; a 0 marks a slot with no DPC to wait for.
      for (uint64_t r : m.dpcRunning)
        if (r != 0 && r <= target) return false;
      return true;
    });
  }
  qx::kernel::race::Receive(&m.dpcs);  // what the DPCs that ran did
}

namespace qx::kernel::detail {

// The range is half open: a DPC that starts exactly at end belongs to the next block and passes.
// Freeing a queued one would leave the list pointing into released memory.
void CheckDpcsInRange(const char* begin, const char* end, const void* caller) {
  Runtime::Impl* m = CurrentImpl();
  if (m == nullptr) return;
  qx::kernel::race::HiddenLock lk(m->dpcMu);
  for (auto& [dpc, seq] : m->dpcSeq) {
    const char* p = reinterpret_cast<const char*>(dpc);
    if (p >= begin && p < end) Fatal("freeing pool memory that holds a queued DPC", caller);
  }
}

void CheckTimersInRange(const char* begin, const char* end, const void* caller) {
  Runtime::Impl* m = CurrentImpl();
  if (m == nullptr) return;
  qx::kernel::race::HiddenLock lk(DispatcherLock());
  for (PLIST_ENTRY e = m->timers.Flink; e != &m->timers; e = e->Flink) {
    // The list links sit inside the KTIMER, so the address is taken back to the start of the timer
    // before the comparison.
    const char* p = reinterpret_cast<const char*>(CONTAINING_RECORD(e, KTIMER, TimerListEntry));
    if (p >= begin && p < end) Fatal("freeing pool memory that holds an armed timer", caller);
  }
}

void CheckWorkItemsInRange(const char* begin, const char* end, const void* caller) {
  Runtime::Impl* m = CurrentImpl();
  if (m == nullptr) return;
  for (auto& q : m->queues) {
    // The queues are locked one at a time, which is enough here because each list is checked on
    // its own.
    qx::kernel::race::HiddenLock lk(q.mu);
    for (PLIST_ENTRY e = q.head.Flink; e != &q.head; e = e->Flink) {
      const char* p = reinterpret_cast<const char*>(e);
      if (p >= begin && p < end) Fatal("freeing pool memory that holds a queued work item", caller);
    }
  }
}

size_t DisarmAllTimers() {
  Runtime::Impl* m = CurrentImpl();
  if (m == nullptr) return 0;
  qx::kernel::race::HiddenLock lk(DispatcherLock());
  size_t n = 0;
  while (!IsListEmpty(&m->timers)) {
    PKTIMER t = CONTAINING_RECORD(RemoveHeadList(&m->timers), KTIMER, TimerListEntry);
    // Must follow the unlinking: KeSetTimerEx and KeCancelTimer unlink a timer whose Inserted is
    // set. SignalState is left alone and no waiter is woken.
    t->Header.Inserted = FALSE;
    ++n;
  }
  return n;
}

}  // namespace qx::kernel::detail

VOID NTAPI KeInitializeTimer(PKTIMER Timer) {
  KeInitializeTimerEx(Timer, NotificationTimer);
}

VOID NTAPI KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type) {
  const void* caller = __builtin_return_address(0);
  {
    qx::kernel::race::HiddenLock lk(detail::DispatcherLock());
    // Inserted means something only once Magic matches. Wiping an armed timer would cut the links
    // of m.timers.
    if (Timer->Header.Magic == detail::kObjectMagic && Timer->Header.Inserted)
      Fatal("initialising a timer that is armed", caller);
  }
  std::memset(Timer, 0, sizeof *Timer);
  // A notification timer stays signalled until it is set again; a synchronization timer is reset
  // by the wait it satisfies.
  Timer->Header.Type =
      Type == NotificationTimer ? TimerNotificationObject : TimerSynchronizationObject;
  Timer->Header.Magic = detail::kObjectMagic;
  InitializeListHead(&Timer->Header.WaitListHead);
}

BOOLEAN NTAPI KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc) {
  const void* caller = __builtin_return_address(0);
  Runtime::Impl& m = detail::RequireRuntime("KeSetTimer", caller);
  if (Timer->Header.Magic != detail::kObjectMagic)
    Fatal("arming a timer that was never initialised", caller);
  if (Dpc != nullptr && Dpc->Magic != detail::kDpcMagic)
    Fatal("arming a timer with an uninitialised DPC", caller);
  if (Period < 0) Fatal("arming a timer with a negative period", caller);
  // A negative due time is relative, in 100-ns units: -50000 at interrupt time 1000000 gives
  // 1050000. A positive one is absolute system time and has the clock's base subtracted.
  LONGLONG due = qx::kernel::Clock::DueToInterruptTime(DueTime.QuadPart);
  // The arming thread's work is seen by the timer's waiters and by its DPC.
  qx::kernel::race::Publish(&Timer->Header);
  if (Dpc != nullptr) qx::kernel::race::Publish(Dpc);
  qx::kernel::race::HiddenLock lk(detail::DispatcherLock());
  BOOLEAN wasArmed = Timer->Header.Inserted;
  // Arming an armed timer moves it: the old due time, period and DPC are replaced, and the caller
  // learns of it from the TRUE result.
  if (wasArmed) RemoveEntryList(&Timer->TimerListEntry);
  Timer->Header.SignalState = 0;
  Timer->DueTime.QuadPart = static_cast<ULONGLONG>(due);
  Timer->Period = Period;
  Timer->Dpc = Dpc;
  // Keeps the list sorted by due time with the earliest first. The <= puts a timer behind those
  // with an equal due time: a new 200 in 100, 200, 300 lands just before 300.
  PLIST_ENTRY e = m.timers.Flink;
  while (e != &m.timers &&
         static_cast<LONGLONG>(CONTAINING_RECORD(e, KTIMER, TimerListEntry)->DueTime.QuadPart) <=
             due)
    e = e->Flink;
  InsertTailList(e, &Timer->TimerListEntry);  // before e
  Timer->Header.Inserted = TRUE;
  // The new timer may be due before the one being waited for, so the waiter has to look at the
  // list again.
  qx::kernel::Clock::Notify(m.timerCv);
  return wasArmed;
}

BOOLEAN NTAPI KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) {
  return KeSetTimerEx(Timer, DueTime, 0, Dpc);
}

// Unlinks the timer and leaves its signal state as it is. A DPC already queued by an expiry stays
// queued and needs KeRemoveQueueDpc or a flush.
BOOLEAN NTAPI KeCancelTimer(PKTIMER Timer) {
  const void* caller = __builtin_return_address(0);
  if (Timer->Header.Magic != detail::kObjectMagic)
    Fatal("cancelling a timer that was never initialised", caller);
  qx::kernel::race::HiddenLock lk(detail::DispatcherLock());
  if (!Timer->Header.Inserted) return FALSE;
  RemoveEntryList(&Timer->TimerListEntry);
  Timer->Header.Inserted = FALSE;
  return TRUE;
}

BOOLEAN NTAPI KeReadStateTimer(PKTIMER Timer) {
  bool signalled;
  {
    qx::kernel::race::HiddenLock lk(detail::DispatcherLock());
    signalled = Timer->Header.SignalState != 0;
  }
  // Just a set signal proves that something happened before this read, so there is nothing to
  // receive otherwise. Reading does not reset the timer.
  if (signalled) qx::kernel::race::Receive(&Timer->Header);
  return signalled;
}

// ---- Work queues ----

VOID NTAPI ExQueueWorkItem(PWORK_QUEUE_ITEM WorkItem, WORK_QUEUE_TYPE QueueType) {
  const void* caller = __builtin_return_address(0);
  Runtime::Impl& m = detail::RequireRuntime("ExQueueWorkItem", caller);
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) Fatal("ExQueueWorkItem above DISPATCH_LEVEL", caller);
  if (WorkItem->WorkerRoutine == nullptr) Fatal("queueing a work item without a routine", caller);
  // Every type other than DelayedWorkQueue shares queue 0.
  qx::kernel::WorkQueue& q = m.queues[QueueType == DelayedWorkQueue ? 1 : 0];
  qx::kernel::race::Publish(WorkItem);
  qx::kernel::race::Hidden hidden;
  // Both locks are held from the duplicate search to the insertion, so the item cannot enter the
  // other queue in between. scoped_lock takes the pair without deadlock.
  std::scoped_lock lk(m.queues[0].mu, m.queues[1].mu);
  if (q.stop) Fatal("queueing a work item after the runtime stopped", caller);
  // A work item carries no queued flag, so its link is looked for by address in both lists;
  // linking it twice would corrupt them.
  for (auto& other : m.queues)
    for (PLIST_ENTRY e = other.head.Flink; e != &other.head; e = e->Flink)
      if (e == &WorkItem->List) Fatal("queueing a work item that is still queued", caller);
  InsertTailList(&q.head, &WorkItem->List);
  qx::kernel::Clock::Notify(q.cv);
}
