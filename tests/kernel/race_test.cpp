// What ThreadSanitizer sees through the kernel services: a spin lock orders only what it guards,
// and the orderings the system gives (a lock, an event, a DPC) are seen. Under other builds the
// probe is skipped and the orderings merely run.
#include <atomic>
#include <thread>

#include "platform/kernel/race_view.h"
#include "tests/kernel/fixture.h"

namespace qx::kernel::test {
namespace {

using RaceTest = KernelTest;

// Both threads keep the services busy the way a driver does (a lock taken inside another, so
// the lock-order check records it; pool; a release at PASSIVE_LEVEL, which delivers APCs; an
// event of their own), and hand over only through a relaxed flag, which orders nothing.
struct Worker {
  KSPIN_LOCK outer, inner;
  KEVENT own;
  void Touch(int* shared, int value) {
    KIRQL irql;
    KeAcquireSpinLock(&outer, &irql);
    KeAcquireSpinLockAtDpcLevel(&inner);
    *shared = value;
    KeReleaseSpinLockFromDpcLevel(&inner);
    KeReleaseSpinLock(&outer, irql);
    ExFreePool(ExAllocatePoolWithTag(NonPagedPool, 16, 0x65636152));
    KeSetEvent(&own, IO_NO_INCREMENT, FALSE);
    KeReadStateEvent(&own);
  }
};

void TwoLocksOneDatum(bool sameLock) {
  Worker a{}, b{};
  for (Worker* w : {&a, &b}) {
    KeInitializeSpinLock(&w->outer);
    KeInitializeSpinLock(&w->inner);
    KeInitializeEvent(&w->own, NotificationEvent, FALSE);
  }
  Worker* second = sameLock ? &a : &b;
  int shared = 0;
  std::atomic<int> turn{0};
  std::thread first([&] {
    a.Touch(&shared, 1);
    turn.store(1, std::memory_order_relaxed);
    // Alive until the other has written: TSan hands a finished thread's slot, and with it an
    // ordering, to a thread that starts later.
    while (turn.load(std::memory_order_relaxed) != 2) std::this_thread::yield();
  });
  std::thread other([&] {
    while (turn.load(std::memory_order_relaxed) == 0) std::this_thread::yield();
    // The services' own locks are taken again after the first thread let them go.
    Worker warm{};
    KeInitializeSpinLock(&warm.outer);
    KeInitializeSpinLock(&warm.inner);
    KeInitializeEvent(&warm.own, NotificationEvent, FALSE);
    int own = 0;
    warm.Touch(&own, 0);
    second->Touch(&shared, 2);
    turn.store(2, std::memory_order_relaxed);
  });
  first.join();
  other.join();
}

// Run in a child process of its own, with a runtime of its own: TSan's report there is the
// result (without halt_on_error the report turns the exit code into 66).
TEST(RaceProbe, DatumUnderTwoSpinLocksIsReportedAsARace) {
#if !QX_RACE_VIEW
  GTEST_SKIP() << "needs ThreadSanitizer";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string dir = MakeTempDir();
  EXPECT_EXIT(
      {
        Options o;
        o.registryDir = dir + "/registry";
        o.systemRootDir = dir + "/systemroot";
        Runtime rt(o);
        // TSan keeps a bounded history: on a loaded machine one hand-over may go unseen, ten
        // do not (the first report makes the exit code).
        for (int i = 0; i < 10; ++i) TwoLocksOneDatum(false);
        std::exit(0);
      },
      ::testing::ExitedWithCode(66), "ThreadSanitizer: data race");
  std::filesystem::remove_all(dir);
#endif
}

// The same hand-over under one lock is no race: the lock orders the two threads.
TEST_F(RaceTest, DatumUnderOneSpinLockIsNoRace) {
  TwoLocksOneDatum(true);
}

// What the system orders stays ordered: a write before an event is set is seen by the thread
// its wait wakes, a write before a DPC is queued by the DPC, a DPC's write by a flush.
TEST_F(RaceTest, EventsDpcsAndFlushesOrder) {
  static int data = 0;
  static KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  std::thread setter([] {
    data = 1;
    KeSetEvent(&done, IO_NO_INCREMENT, FALSE);
  });
  ASSERT_EQ(KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(data, 1);
  data = 2;
  setter.join();

  KDPC dpc;
  KeInitializeDpc(
      &dpc, [](PKDPC, PVOID, PVOID, PVOID) NTAPI { data = data == 3 ? 4 : -1; }, nullptr);
  data = 3;
  KeInsertQueueDpc(&dpc, nullptr, nullptr);
  KeFlushQueuedDpcs();
  EXPECT_EQ(data, 4);
}

}  // namespace
}  // namespace qx::kernel::test
