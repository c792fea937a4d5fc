#include "driver/chip/chip_lock.h"

#include <atomic>

#include "platform/kernel/io.h"

namespace {

// The lock's wake-up event (a synchronization event: a set wakes one waiter, or the next thread
// that waits), set up by the first thread that needs it. A thread that finds another setting it
// up waits the few instructions that takes.
PKEVENT WakeEvent(CamChipLock* lock) {
  std::atomic_ref<uint32_t> state(lock->EventState);
  if (state.load(std::memory_order_acquire) == 2) return &lock->Event;
  uint32_t expected = 0;
  if (state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
    KeInitializeEvent(&lock->Event, SynchronizationEvent, FALSE);
    state.store(2, std::memory_order_release);
  } else {
    while (state.load(std::memory_order_acquire) != 2) {
#if defined(__i386__) || defined(__x86_64__)
      __builtin_ia32_pause();
#endif
    }
  }
  return &lock->Event;
}

}  // namespace

// 0 free, 1 held, 2 held with a waiter that must be woken. A set of the event with no thread
// asleep leaves it signalled: the next waiter returns at once and tries the word again.
void CamAcquireChipLock(CamChipLock* lock) {
  std::atomic_ref<uint32_t> word(lock->Word);
  uint32_t expected = 0;
  if (word.compare_exchange_strong(expected, 1, std::memory_order_acquire)) return;
  PKEVENT event = WakeEvent(lock);
  while (word.exchange(2, std::memory_order_acquire) != 0)
    KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
}

void CamReleaseChipLock(CamChipLock* lock) {
  std::atomic_ref<uint32_t> word(lock->Word);
  if (word.exchange(0, std::memory_order_release) == 2)
    KeSetEvent(WakeEvent(lock), IO_NO_INCREMENT, FALSE);
}
