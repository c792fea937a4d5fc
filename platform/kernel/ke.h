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

EXTERN_C_START

#define PASSIVE_LEVEL 0
#define LOW_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define HIGH_LEVEL 31

// ---- IRQL ----
KIRQL NTAPI KeGetCurrentIrql();
KIRQL FASTCALL KfRaiseIrql(KIRQL NewIrql);
VOID FASTCALL KfLowerIrql(KIRQL NewIrql);
#define KeLowerIrql(NewIrql) KfLowerIrql(NewIrql)
KIRQL NTAPI KeRaiseIrqlToDpcLevel();
#define KeRaiseIrql(NewIrql, OldIrql) (*(OldIrql) = KfRaiseIrql(NewIrql))
// Code that may block or touch paged memory: fatal above APC_LEVEL.
VOID KxPagedCode(const char* function);
#define PAGED_CODE() KxPagedCode(__func__)

// ---- Spin locks ----
// Holding a spin lock raises the thread to DISPATCH_LEVEL. Releasing a lock the thread does not
// hold, or acquiring one it already holds, is fatal.
VOID NTAPI KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
KIRQL FASTCALL KfAcquireSpinLock(PKSPIN_LOCK SpinLock);
VOID FASTCALL KfReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
#define KeAcquireSpinLock(SpinLock, OldIrql) (*(OldIrql) = KfAcquireSpinLock(SpinLock))
#define KeReleaseSpinLock(SpinLock, NewIrql) KfReleaseSpinLock(SpinLock, NewIrql)
VOID NTAPI KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
VOID NTAPI KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);
BOOLEAN FASTCALL KeTestSpinLock(PKSPIN_LOCK SpinLock);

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

VOID NTAPI KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
LONG NTAPI KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
LONG NTAPI KeResetEvent(PRKEVENT Event);
VOID NTAPI KeClearEvent(PRKEVENT Event);
LONG NTAPI KeReadStateEvent(PRKEVENT Event);

VOID NTAPI KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit);
// Returns the previous count; releasing past the limit is fatal.
LONG NTAPI KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment,
                              BOOLEAN Wait);
LONG NTAPI KeReadStateSemaphore(PRKSEMAPHORE Semaphore);

// STATUS_SUCCESS when the object was signalled, STATUS_TIMEOUT when the time-out passed.
// Timeout null: wait for ever. At DISPATCH_LEVEL only a zero time-out is allowed.
NTSTATUS NTAPI KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason,
                                     KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                     PLARGE_INTEGER Timeout);
#define KeWaitForMutexObject KeWaitForSingleObject

// ---- Deferred procedure calls ----
typedef VOID NTAPI KDEFERRED_ROUTINE(struct _KDPC* Dpc, PVOID DeferredContext,
                                     PVOID SystemArgument1, PVOID SystemArgument2);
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

VOID NTAPI KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext);
// FALSE when the DPC is already queued. DPCs run on the runtime's DPC threads at DISPATCH_LEVEL.
BOOLEAN NTAPI KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2);
BOOLEAN NTAPI KeRemoveQueueDpc(PRKDPC Dpc);
VOID NTAPI KeSetImportanceDpc(PRKDPC Dpc, KDPC_IMPORTANCE Importance);
// Returns once every DPC queued before the call has run (PASSIVE_LEVEL only).
VOID NTAPI KeFlushQueuedDpcs();

// ---- Asynchronous procedure calls ----
// The system's APC record, for the records that embed one (the platform keeps its own queue).
typedef struct _KAPC {
  UCHAR Type;
  UCHAR SpareByte0;
  UCHAR Size;
  UCHAR SpareByte1;
  ULONG SpareLong0;
  PKTHREAD Thread;
  LIST_ENTRY ApcListEntry;
  PVOID KernelRoutine;
  PVOID RundownRoutine;
  PVOID NormalRoutine;
  PVOID NormalContext;
  PVOID SystemArgument1;
  PVOID SystemArgument2;
  CCHAR ApcStateIndex;
  KPROCESSOR_MODE ApcMode;
  BOOLEAN Inserted;
} KAPC, *PKAPC, *PRKAPC;

// ---- Timers ----
VOID NTAPI KeInitializeTimer(PKTIMER Timer);
VOID NTAPI KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type);
// TRUE when the timer was already armed (it is re-armed with the new due time).
BOOLEAN NTAPI KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc);
BOOLEAN NTAPI KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc);
// TRUE when the timer was armed and is now cancelled (its DPC, if already queued, still runs).
BOOLEAN NTAPI KeCancelTimer(PKTIMER Timer);
BOOLEAN NTAPI KeReadStateTimer(PKTIMER Timer);

// ---- Delays and time ----
NTSTATUS NTAPI KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                      PLARGE_INTEGER Interval);
VOID NTAPI KeStallExecutionProcessor(ULONG MicroSeconds);
// System time: 100-ns units since 1601-01-01, advancing with the scaled clock.
VOID NTAPI KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
// Interrupt time: 100-ns units since the runtime started (scaled).
ULONGLONG NTAPI KeQueryInterruptTime();
// Counter at 10 MHz of the scaled clock; the frequency is stored when asked for.
LARGE_INTEGER NTAPI KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency);
VOID NTAPI KeQueryTickCount(PLARGE_INTEGER TickCount);
ULONG NTAPI KeQueryTimeIncrement();
ULONG NTAPI KeGetCurrentProcessorNumber();
PKTHREAD NTAPI KeGetCurrentThread();

// ---- Floating point ----
// Kernel code may use the x87, MMX and SSE registers only between a save and its restore (the
// interrupted thread's state lives there otherwise). The two calls nest, are balanced on one
// thread (the last saved is restored first) and are allowed up to DISPATCH_LEVEL; anything else
// is a fatal error.
typedef struct _KFLOATING_SAVE {
  ULONG ControlWord;
  ULONG StatusWord;
  ULONG ErrorOffset;
  ULONG ErrorSelector;
  ULONG DataOffset;
  ULONG DataSelector;
  ULONG Cr0NpxState;
  ULONG Spare1;
} KFLOATING_SAVE, *PKFLOATING_SAVE;
NTSTATUS NTAPI KeSaveFloatingPointState(PKFLOATING_SAVE FloatSave);
NTSTATUS NTAPI KeRestoreFloatingPointState(PKFLOATING_SAVE FloatSave);
// Whether the calling thread is inside a save/restore window (the platform's own check).
BOOLEAN KxFloatingPointSaved();

// ---- Fatal errors ----
[[noreturn]] VOID NTAPI KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3,
                                     ULONG_PTR P4);
ULONG NTAPI_CDECL DbgPrint(PCSTR Format, ...) __attribute__((format(printf, 1, 2)));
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
C_ASSERT(sizeof(KFLOATING_SAVE) == 32);
C_ASSERT(sizeof(LARGE_INTEGER) == 8 && alignof(LARGE_INTEGER) == 8);
#endif

EXTERN_C_END
