// Internals shared by the kernel-service sources. Not for driver code.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/kernel.h"
#include "platform/kernel/race_view.h"

namespace qx::kernel::detail {

enum class LockKind : uint8_t { kSpinLock, kSemaphore };

// Per-thread record behind PKTHREAD: the IRQL, held spin locks, the wait block used while the
// thread waits on a dispatcher object, and its queue of kernel APCs (final steps of requests it
// built with IoBuildDeviceIoControlRequest). Kept alive past thread exit while requests still
// refer to it.
struct ThreadState {
  uint64_t id = 0;
  std::string name;
  KIRQL irql = PASSIVE_LEVEL;
  int spinLocksHeld = 0;
  bool dpcThread = false;
  int processor = 0;
  // Guarded by the dispatcher lock:
  std::condition_variable cv;
  struct WaitBlock {
    LIST_ENTRY entry;
    ThreadState* owner;
  } waitBlock{};
  bool waiting = false;
  bool satisfied = false;
  std::deque<std::function<void()>> apcs;
  bool alive = true;
  int references = 0;
  // Spin locks and binary semaphores taken and not yet released (the lock-order check).
  struct HeldLock {
    const void* lock;
    LockKind kind;
    const void* caller;
  };
  std::vector<HeldLock> heldLocks;
};

ThreadState& Self();
std::mutex& DispatcherLock();

// Runs queued APCs of the calling thread if its IRQL is below APC_LEVEL. Call without the
// dispatcher lock.
void DeliverApcs();
// Queues fn as an APC to thread t (or runs it now when t has exited).
void QueueApc(ThreadState* t, std::function<void()> fn);
void ReferenceThread(ThreadState* t);
void DereferenceThread(ThreadState* t);

// The running runtime (thread.cpp keeps it; the runtime sets it while it runs), or a fatal
// error naming `api`.
Runtime::Impl& RequireRuntime(const char* api, const void* caller);
Runtime::Impl* CurrentImpl();
void SetCurrentImpl(Runtime::Impl* impl);

// Starts the clock's interrupt time at zero, running at `scale` times real time (clock.cpp).
void StartClock(double scale, bool virtualTime);
// Ends virtual time (the runtime's shutdown, once its threads have stopped).
void StopClock();

// Wakes waiters of a signalled object (dispatcher lock held).
void WakeWaiters(DISPATCHER_HEADER* header);

// Spin-lock word operations without IRQL change.
void LockWord(PKSPIN_LOCK lock, const void* caller);
void UnlockWord(PKSPIN_LOCK lock, const void* caller);

// The lock-order check (lock_order.cpp). Check: fatal when taking `lock` now closes a cycle with
// the orders recorded so far; records the new orders. Held/Release: the thread's held locks.
void LockOrderCheck(const void* lock, LockKind kind, const void* caller);
void LockOrderHeld(const void* lock, LockKind kind, const void* caller);
void LockOrderRelease(const void* lock, LockKind kind);
// Forgets what was recorded for locks in [begin, begin + bytes) (initialised anew, or freed).
void LockOrderForget(const void* begin, size_t bytes);
void LockOrderReset();

// Pool internals used by the I/O manager.
PVOID PoolAllocate(POOL_TYPE type, SIZE_T size, ULONG tag, const void* caller);
void PoolFree(PVOID p, ULONG tag, bool checkTag, const void* caller);

// Hooks run when a pool block [begin, end) is freed: fatal if it holds a live object.
void CheckTimersInRange(const char* begin, const char* end, const void* caller);
void CheckDpcsInRange(const char* begin, const char* end, const void* caller);
void CheckWorkItemsInRange(const char* begin, const char* end, const void* caller);
void ForgetIrpsInRange(const char* begin, const char* end, const void* caller);

// Teardown helpers.
size_t DisarmAllTimers();
size_t OutstandingIrps(std::string* text);
void ResetIrps();
size_t CloseAllFiles(std::string* text);

// $XDG_STATE_HOME/qxcam, ~/.local/state/qxcam or /tmp/qxcam-<uid>: where the registry and the
// system root live by default.
std::string StateHome();
std::string DescribeCaller(const void* caller);
std::string Utf8(PCWSTR s, size_t chars);
std::string Utf8(PCUNICODE_STRING s);

constexpr USHORT kObjectMagic = 0x4F4B;  // "KO"
constexpr USHORT kDpcMagic = 0x444B;     // "KD"

}  // namespace qx::kernel::detail
