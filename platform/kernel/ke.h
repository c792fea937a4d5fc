// Core kernel services: interrupt request levels, spin locks, dispatcher objects (events,
// semaphores, timers) and waits, deferred procedure calls, delays and time.
//
// The IRQL is per thread: PASSIVE_LEVEL on ordinary threads and work-queue threads,
// DISPATCH_LEVEL on the DPC threads and while a spin lock is held. Blocking at DISPATCH_LEVEL
// (a wait with a non-zero time-out, a delay) is a fatal error that names the caller.
// All times are in 100-ns units: negative values are relative, positive values absolute system
// time; every one of them passes through the runtime's scaled clock (qx::kernel::Clock).
#pragma once

#include "platform/kernel/nt_status.h"
#include "platform/kernel/nt_types.h"

#define PASSIVE_LEVEL 0
#define LOW_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define HIGH_LEVEL 31

// ---- IRQL ----
KIRQL KeGetCurrentIrql();
KIRQL KfRaiseIrql(KIRQL NewIrql);
VOID KeLowerIrql(KIRQL NewIrql);
KIRQL KeRaiseIrqlToDpcLevel();
#define KeRaiseIrql(NewIrql, OldIrql) (*(OldIrql) = KfRaiseIrql(NewIrql))
// Code that may block or touch paged memory: fatal above APC_LEVEL.
VOID KxPagedCode(const char* function);
#define PAGED_CODE() KxPagedCode(__func__)

// ---- Spin locks ----
// Holding a spin lock raises the thread to DISPATCH_LEVEL. Releasing a lock the thread does not
// hold, or acquiring one it already holds, is fatal.
VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
KIRQL KfAcquireSpinLock(PKSPIN_LOCK SpinLock);
VOID KfReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
#define KeAcquireSpinLock(SpinLock, OldIrql) (*(OldIrql) = KfAcquireSpinLock(SpinLock))
#define KeReleaseSpinLock(SpinLock, NewIrql) KfReleaseSpinLock(SpinLock, NewIrql)
VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);
BOOLEAN KeTestSpinLock(PKSPIN_LOCK SpinLock);

// ---- Dispatcher objects ----
typedef enum _KOBJECTS {
  EventNotificationObject = 0,
  EventSynchronizationObject = 1,
  SemaphoreObject = 5,
  TimerNotificationObject = 8,
  TimerSynchronizationObject = 9,
} KOBJECTS;

// Common head of every waitable object, 16 bytes on 32-bit x86 as the driver's records expect.
// Magic (where the system keeps two bytes of size and flags) marks an initialised object;
// WaitListHead links the wait blocks of the threads waiting on it (guarded by the runtime's
// dispatcher lock).
typedef struct _DISPATCHER_HEADER {
  UCHAR Type;
  UCHAR Inserted;
  USHORT Magic;
  LONG SignalState;
  LIST_ENTRY WaitListHead;
} DISPATCHER_HEADER, *PDISPATCHER_HEADER;

typedef enum _EVENT_TYPE { NotificationEvent, SynchronizationEvent } EVENT_TYPE;
typedef enum _TIMER_TYPE { NotificationTimer, SynchronizationTimer } TIMER_TYPE;

typedef struct _KEVENT {
  DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

typedef struct _KSEMAPHORE {
  DISPATCHER_HEADER Header;
  LONG Limit;
} KSEMAPHORE, *PKSEMAPHORE, *PRKSEMAPHORE;

struct _KDPC;

typedef struct _KTIMER {
  DISPATCHER_HEADER Header;
  ULARGE_INTEGER DueTime;  // interrupt time (scaled 100-ns since start) when armed
  LIST_ENTRY TimerListEntry;
  struct _KDPC* Dpc;
  LONG Period;  // milliseconds, 0 for a one-shot timer
} KTIMER, *PKTIMER, *PRKTIMER;

typedef enum _KWAIT_REASON {
  Executive = 0,
  FreePage,
  PageIn,
  PoolAllocation,
  DelayExecution,
  Suspended,
  UserRequest,
  WrExecutive,
  MaximumWaitReason = 37
} KWAIT_REASON;

VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
LONG KeResetEvent(PRKEVENT Event);
VOID KeClearEvent(PRKEVENT Event);
LONG KeReadStateEvent(PRKEVENT Event);

VOID KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit);
// Returns the previous count; releasing past the limit is fatal.
LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment, BOOLEAN Wait);
LONG KeReadStateSemaphore(PRKSEMAPHORE Semaphore);

// STATUS_SUCCESS when the object was signalled, STATUS_TIMEOUT when the time-out passed.
// Timeout null: wait for ever. At DISPATCH_LEVEL only a zero time-out is allowed.
NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                               BOOLEAN Alertable, PLARGE_INTEGER Timeout);
#define KeWaitForMutexObject KeWaitForSingleObject

// ---- Deferred procedure calls ----
typedef VOID KDEFERRED_ROUTINE(struct _KDPC* Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                               PVOID SystemArgument2);
typedef KDEFERRED_ROUTINE* PKDEFERRED_ROUTINE;

typedef enum _KDPC_IMPORTANCE { LowImportance, MediumImportance, HighImportance } KDPC_IMPORTANCE;

// 32 bytes on 32-bit x86. Magic stands where the system keeps the target processor's number
// (DPCs are not bound to a processor here) and marks an initialised DPC.
typedef struct _KDPC {
  UCHAR Type;
  UCHAR Importance;
  USHORT Magic;
  LIST_ENTRY DpcListEntry;
  PKDEFERRED_ROUTINE DeferredRoutine;
  PVOID DeferredContext;
  PVOID SystemArgument1;
  PVOID SystemArgument2;
  PVOID DpcData;  // non-null while queued
} KDPC, *PKDPC, *PRKDPC;

VOID KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext);
// FALSE when the DPC is already queued. DPCs run on the runtime's DPC threads at DISPATCH_LEVEL.
BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2);
BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc);
VOID KeSetImportanceDpc(PRKDPC Dpc, KDPC_IMPORTANCE Importance);
// Returns once every DPC queued before the call has run (PASSIVE_LEVEL only).
VOID KeFlushQueuedDpcs();

// ---- Timers ----
VOID KeInitializeTimer(PKTIMER Timer);
VOID KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type);
// TRUE when the timer was already armed (it is re-armed with the new due time).
BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc);
BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc);
// TRUE when the timer was armed and is now cancelled (its DPC, if already queued, still runs).
BOOLEAN KeCancelTimer(PKTIMER Timer);
BOOLEAN KeReadStateTimer(PKTIMER Timer);

// ---- Delays and time ----
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                PLARGE_INTEGER Interval);
VOID KeStallExecutionProcessor(ULONG MicroSeconds);
// System time: 100-ns units since 1601-01-01, advancing with the scaled clock.
VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
// Interrupt time: 100-ns units since the runtime started (scaled).
ULONGLONG KeQueryInterruptTime();
// Counter at 10 MHz of the scaled clock; the frequency is stored when asked for.
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency);
VOID KeQueryTickCount(PLARGE_INTEGER TickCount);
ULONG KeQueryTimeIncrement();
ULONG KeGetCurrentProcessorNumber();
PKTHREAD KeGetCurrentThread();

// ---- Fatal errors ----
[[noreturn]] VOID KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3,
                               ULONG_PTR P4);
ULONG DbgPrint(PCSTR Format, ...) __attribute__((format(printf, 1, 2)));
#define KdPrint(args) DbgPrint args
VOID KxAssertFailed(const char* expression, const char* file, int line);
#define ASSERT(e) ((e) ? (void)0 : KxAssertFailed(#e, __FILE__, __LINE__))

// The kernel objects keep the sizes of the 32-bit x86 system, so records that embed them have
// the sizes the driver's layout expects.
#if defined(__i386__)
C_ASSERT(sizeof(DISPATCHER_HEADER) == 16);
C_ASSERT(sizeof(KEVENT) == 16);
C_ASSERT(sizeof(KSEMAPHORE) == 20);
C_ASSERT(sizeof(KTIMER) == 40);
C_ASSERT(sizeof(KDPC) == 32);
C_ASSERT(sizeof(LARGE_INTEGER) == 8 && alignof(LARGE_INTEGER) == 8);
#endif
