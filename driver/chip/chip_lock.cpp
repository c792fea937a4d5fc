#include "driver/chip/chip_lock.h"

#include <atomic>

// 0 free, 1 held, 2 held with a waiter that must be woken.
void CamAcquireChipLock(CamChipLock* lock) {
  std::atomic_ref<uint32_t> word(lock->Word);
  uint32_t expected = 0;
  if (word.compare_exchange_strong(expected, 1, std::memory_order_acquire)) return;
  while (word.exchange(2, std::memory_order_acquire) != 0) word.wait(2, std::memory_order_relaxed);
}

void CamReleaseChipLock(CamChipLock* lock) {
  std::atomic_ref<uint32_t> word(lock->Word);
  if (word.exchange(0, std::memory_order_release) == 2) word.notify_all();
}
