// Pool accounting, leak reports, fault injection and misuse.
#include "tests/kernel/fixture.h"

namespace qx::kernel::test {
namespace {

// Checks the kernel pool by calling the Ex allocation routines directly and reading the outcome
// from the runtime's counters, its teardown report or the FatalError that misuse raises. A refused
// free leaves its block allocated, so the tests repair the cause and free the block again. Fault
// injection is set either on the running runtime or through the options it starts with. The last
// test relies on two globals, g_release and g_gate, to hold the worker threads busy while it tries
// to free memory that is still queued.
constexpr ULONG kWdm = KxPoolTag("Wdm ");
constexpr ULONG kOther = KxPoolTag("Otr1");

using PoolTest = KernelTest;

TEST_F(PoolTest, LeaksAreReportedWithTagSizeAndCaller) {
  // This must stay the first allocation, because the report is expected to give it sequence 1.
  // With the 100 bytes below, the pool holds 40 + 100 = 140 bytes in two blocks.
  void* kept = ExAllocatePoolWithTag(NonPagedPool, 40, kWdm);
  void* freed = ExAllocatePoolWithTag(PagedPool, 100, kWdm);
  ASSERT_NE(kept, nullptr);
  ASSERT_NE(freed, nullptr);
  PoolStats stats = rt_->Pool();
  EXPECT_EQ(stats.blocksInUse, 2u);
  EXPECT_EQ(stats.bytesInUse, 140u);
  ExFreePoolWithTag(freed, kWdm);
  TeardownReport report = rt_->Shutdown();
  ASSERT_EQ(report.leaks.size(), 1u);
  EXPECT_EQ(report.leaks[0].size, 40u);
  EXPECT_EQ(report.leaks[0].poolType, NonPagedPool);
  EXPECT_EQ(TagName(report.leaks[0].tag), "Wdm ");
  EXPECT_EQ(report.leaks[0].sequence, 1u);
  EXPECT_NE(report.leaks[0].caller.find("on thread"), std::string::npos);
  EXPECT_NE(report.text.find("leak: 40 bytes, tag 'Wdm '"), std::string::npos) << report.text;
  EXPECT_FALSE(report.clean());
}

TEST_F(PoolTest, NewBlocksArePoisonedNotZeroed) {
  auto* p = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPool, 16, kWdm));
  // The fill is nonzero, so code that wrongly counts on zeroed memory shows itself.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(p[i], 0xA5);
  ExFreePool(p);
}

// A write just past a block's end, or into the header before it, is caught when it is freed.
TEST_F(PoolTest, WritesOutsideABlockAreCaughtAtFree) {
  // Size 0 still yields a block, and its p[0] is already out of bounds. Size 13 shows that the
  // guard starts right at the requested size with no rounding up: p[13] is the first guarded byte.
  for (size_t size : {size_t(0), size_t(1), size_t(13), size_t(64)}) {
    SCOPED_TRACE(size);
    auto* p = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPool, size, kWdm));
    p[size] = 0;
    try {
      ExFreePoolWithTag(p, kWdm);
      ADD_FAILURE() << "an overrun was not caught";
    } catch (const FatalError& e) {
      EXPECT_NE(std::string(e.what()).find("red zone was written 1 byte(s) past its end"),
                std::string::npos)
          << e.what();
    }
    // The refused free kept the block, so restoring the guard value 0xFD is enough for a second
    // free to succeed.
    p[size] = 0xFD;  // mended: the block can go
    ExFreePoolWithTag(p, kWdm);
  }
  auto* q = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPool, 8, kWdm));
  q[-1] = 0;
  EXPECT_THROW(ExFreePoolWithTag(q, kWdm), FatalError);
  q[-1] = 0xFD;
  ExFreePoolWithTag(q, kWdm);
}

TEST_F(PoolTest, FaultInjectionFailsTheChosenAllocations) {
  // A failNth or failTag of 0 sets no fault of that kind. skip lets that many matching allocations
  // through first, and a count of 0 puts no limit on the failures. In the last case the first Wdm
  // passes, the next two fail, and the last passes because the count of 2 is used up; the Otr1
  // between them is not counted.
  struct Case {
    const char* name;
    uint64_t failNth;
    ULONG failTag;
    uint64_t skip, count;
    std::vector<ULONG> tags;     // allocations made, in order
    std::vector<bool> expectOk;  // which of them succeed
  };
  const Case cases[] = {
      {"third allocation", 3, 0, 0, 0, {kWdm, kOther, kWdm, kWdm}, {true, true, false, true}},
      {"every Wdm", 0, kWdm, 0, 0, {kWdm, kOther, kWdm}, {false, true, false}},
      {"Wdm after one, twice",
       0,
       kWdm,
       1,
       2,
       {kWdm, kWdm, kOther, kWdm, kWdm},
       {true, false, true, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Faults left from the previous case would otherwise spoil this one's expectations.
    rt_->ClearFaults();
    rt_->FailNthAllocation(c.failNth);
    if (c.failTag != 0) rt_->FailTag(c.failTag, c.skip, c.count);
    // The failure counter runs on across the cases, so only its growth is compared.
    uint64_t failuresBefore = rt_->Pool().failures;
    std::vector<void*> blocks;
    for (size_t i = 0; i < c.tags.size(); ++i) {
      void* p = ExAllocatePoolWithTag(NonPagedPool, 8, c.tags[i]);
      EXPECT_EQ(p != nullptr, c.expectOk[i]) << "allocation " << i;
      if (p) blocks.push_back(p);
    }
    size_t failed = std::count(c.expectOk.begin(), c.expectOk.end(), false);
    EXPECT_EQ(rt_->Pool().failures - failuresBefore, failed);
    for (void* p : blocks) ExFreePool(p);
  }
  // Options set the same faults from the start.
  Options o;
  o.failNthAllocation = 1;
  Start(o);
  // The fault hits once: allocation 1 fails and allocation 2 succeeds.
  EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 8, kWdm), nullptr);
  void* p = ExAllocatePoolWithTag(NonPagedPool, 8, kWdm);
  EXPECT_NE(p, nullptr);
  ExFreePool(p);
}

TEST_F(PoolTest, MisuseIsFatal) {
  void* p = ExAllocatePoolWithTag(NonPagedPool, 8, kWdm);
  // The refusal does not release p, which is why the next free, with the right tag, works.
  EXPECT_THROW(ExFreePoolWithTag(p, kOther), FatalError);  // wrong tag
  ExFreePoolWithTag(p, kWdm);
  EXPECT_THROW(ExFreePool(p), FatalError);  // twice
  int local = 0;
  EXPECT_THROW(ExFreePool(&local), FatalError);  // not from the pool
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  EXPECT_THROW(ExAllocatePoolWithTag(PagedPool, 8, kWdm), FatalError);  // paged above APC_LEVEL
  void* np = ExAllocatePoolWithTag(NonPagedPool, 8, kWdm);              // non-paged is fine
  EXPECT_NE(np, nullptr);
  ExFreePool(np);
  KeLowerIrql(old);
}

// Atomic because the test thread sets it while the DPC thread polls it.
std::atomic<bool> g_release{false};
void NTAPI Nothing(PKDPC, PVOID, PVOID, PVOID) {}
// A DPC runs at DISPATCH_LEVEL, where it may not block, so it spins; the work item below runs at
// PASSIVE_LEVEL and can wait on an event.
void NTAPI SpinningDpc(PKDPC, PVOID, PVOID, PVOID) {
  while (!g_release) std::this_thread::yield();
}
KEVENT g_gate;
void NTAPI NothingWork(PVOID) {}
void NTAPI BlockedWork(PVOID) {
  KeWaitForSingleObject(&g_gate, Executive, KernelMode, FALSE, nullptr);
}

TEST_F(PoolTest, FreeingMemoryOfAQueuedDpcOrWorkItemIsFatal) {
  Options o;
  o.dpcThreads = 1;
  o.criticalWorkers = 1;
  Start(o);
  // Both objects lie inside one pool block, so the free has to find queued items anywhere in the
  // block, not just at its start.
  struct Record {
    KDPC dpc;
    WORK_QUEUE_ITEM work;
  };
  auto* r = static_cast<Record*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Record), kWdm));
  // Occupy the only DPC thread and the only critical worker, so that r's items stay queued.
  g_release = false;
  KeInitializeEvent(&g_gate, NotificationEvent, FALSE);
  KDPC spinner;
  KeInitializeDpc(&spinner, SpinningDpc, nullptr);
  KeInsertQueueDpc(&spinner, nullptr, nullptr);
  WORK_QUEUE_ITEM blocker;
  ExInitializeWorkItem(&blocker, BlockedWork, nullptr);
  ExQueueWorkItem(&blocker, CriticalWorkQueue);

  KeInitializeDpc(&r->dpc, Nothing, nullptr);
  KeInsertQueueDpc(&r->dpc, nullptr, nullptr);
  EXPECT_THROW(ExFreePool(r), FatalError);
  // TRUE proves that the DPC was still queued. Removing it also leaves the work item as the only
  // cause of the next refusal.
  EXPECT_TRUE(KeRemoveQueueDpc(&r->dpc));
  ExInitializeWorkItem(&r->work, NothingWork, nullptr);
  ExQueueWorkItem(&r->work, CriticalWorkQueue);
  EXPECT_THROW(ExFreePool(r), FatalError);

  // Both blockers must be let go before Quiesce, which waits for them; spinner and blocker are on
  // this stack and must be finished before the test returns.
  g_release = true;
  KeSetEvent(&g_gate, IO_NO_INCREMENT, FALSE);
  rt_->Quiesce();
  ExFreePool(r);  // nothing queued in it any more
}

}  // namespace
}  // namespace qx::kernel::test
