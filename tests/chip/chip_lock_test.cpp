// The chip lock: mutual exclusion among threads that must sleep for it, from a zeroed record.
#include "driver/chip/chip_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/kernel/kernel.h"

namespace {

TEST(ChipLock, ThreadsThatSleepOnItTakeItOneAtATime) {
  qx::kernel::Runtime runtime;
  CamChipLock lock{};  // zeroed, as in a new device record: a free lock
  constexpr int kThreads = 4, kRounds = 300;
  int counter = 0;
  std::atomic<int> inside{0}, most{0};
  // Held while the threads start, until one of them has gone to sleep on it.
  CamAcquireChipLock(&lock);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        CamChipLockGuard guard(&lock);
        const int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        const int before = counter;
        std::this_thread::yield();  // hold it a while, so that others have to sleep
        counter = before + 1;
        --inside;
      }
    });
  while (std::atomic_ref<uint32_t>(lock.EventState).load() != 2) std::this_thread::yield();
  CamReleaseChipLock(&lock);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counter, kThreads * kRounds);
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(lock.Word, 0u);
}

}  // namespace
