// Requests: sending through a device stack, completion routines, cancel-then-complete, reuse,
// synchronous requests with time-outs, and the misuse that must be fatal.
#include <vector>

#include "tests/kernel/fixture.h"

namespace qx::kernel::test {
namespace {

constexpr ULONG kSubmit =
    CTL_CODE(FILE_DEVICE_USB, 0, METHOD_NEITHER, FILE_ANY_ACCESS);  // 0x220003

// A lower driver in the manner of a bus: it completes requests at once, or keeps them pending
// (with a cancel routine) until a DPC completes them; a cancelled request is completed with
// STATUS_CANCELLED later, from a DPC as well.
struct Lower {
  DRIVER_OBJECT driver{};
  PDEVICE_OBJECT device = nullptr;
  KSPIN_LOCK lock = 0;
  LIST_ENTRY held;       // pending requests (Tail.Overlay.ListEntry)
  LIST_ENTRY cancelled;  // cancelled, waiting for the DPC
  KDPC dpc;
  bool hold = true;
  NTSTATUS completeWith = STATUS_SUCCESS;
  ULONG_PTR information = 0;
  std::atomic<int> dispatched{0};
  std::atomic<int> queued{0};  // requests put on the held list
};

Lower* Of(PDEVICE_OBJECT d) {
  return *static_cast<Lower**>(d->DeviceExtension);
}

VOID NTAPI LowerCancel(PDEVICE_OBJECT device, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  Lower* l = Of(device);
  KIRQL old;
  KeAcquireSpinLock(&l->lock, &old);
  RemoveEntryList(&irp->Tail.Overlay.ListEntry);
  InsertTailList(&l->cancelled, &irp->Tail.Overlay.ListEntry);
  KeReleaseSpinLock(&l->lock, old);
  KeInsertQueueDpc(&l->dpc, nullptr, nullptr);
}

// Completes every cancelled request and, when asked to (SystemArgument1), the oldest held one.
VOID NTAPI LowerDpc(PKDPC, PVOID context, PVOID completeHeld, PVOID) {
  auto* l = static_cast<Lower*>(context);
  for (;;) {
    KeAcquireSpinLockAtDpcLevel(&l->lock);
    PIRP irp = nullptr;
    NTSTATUS status = STATUS_CANCELLED;
    if (!IsListEmpty(&l->cancelled)) {
      irp = CONTAINING_RECORD(RemoveHeadList(&l->cancelled), IRP, Tail.Overlay.ListEntry);
    } else if (completeHeld != nullptr) {
      completeHeld = nullptr;  // one per request
      for (PLIST_ENTRY e = l->held.Flink; e != &l->held; e = e->Flink) {
        PIRP candidate = CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry);
        if (IoSetCancelRoutine(candidate, nullptr) != nullptr) {  // not being cancelled
          RemoveEntryList(e);
          irp = candidate;
          status = l->completeWith;
          break;
        }
      }
    }
    KeReleaseSpinLockFromDpcLevel(&l->lock);
    if (irp == nullptr) return;
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = status == STATUS_CANCELLED ? 0 : l->information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
  }
}

NTSTATUS NTAPI LowerDispatch(PDEVICE_OBJECT device, PIRP irp) {
  Lower* l = Of(device);
  l->dispatched++;
  if (!l->hold) {
    irp->IoStatus.Status = l->completeWith;
    irp->IoStatus.Information = l->information;
    NTSTATUS status = l->completeWith;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
  }
  IoMarkIrpPending(irp);
  KIRQL old;
  KeAcquireSpinLock(&l->lock, &old);
  InsertTailList(&l->held, &irp->Tail.Overlay.ListEntry);
  IoSetCancelRoutine(irp, LowerCancel);
  KeReleaseSpinLock(&l->lock, old);
  l->queued++;
  return STATUS_PENDING;
}

NTSTATUS NTAPI LowerPnp(PDEVICE_OBJECT, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->MinorFunction == IRP_MN_QUERY_INTERFACE &&
      stack->Parameters.QueryInterface.Size >= sizeof(INTERFACE)) {
    stack->Parameters.QueryInterface.Interface->Size = stack->Parameters.QueryInterface.Size;
    stack->Parameters.QueryInterface.Interface->Version = stack->Parameters.QueryInterface.Version;
    irp->IoStatus.Status = STATUS_SUCCESS;
  }
  NTSTATUS status = irp->IoStatus.Status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// What the owner's completion routine saw.
struct Done {
  KEVENT event;
  std::atomic<NTSTATUS> status{0};
  std::atomic<bool> cancel{false};
  std::atomic<int> irql{-1};
  std::atomic<int> runs{0};
  std::vector<std::string>* order = nullptr;
  NTSTATUS result = STATUS_MORE_PROCESSING_REQUIRED;
  const char* name = "owner";
};

NTSTATUS NTAPI OwnerDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* d = static_cast<Done*>(context);
  d->status = irp->IoStatus.Status;
  d->cancel = irp->Cancel != 0;
  d->irql = KeGetCurrentIrql();
  if (d->order) d->order->push_back(d->name);
  d->runs++;
  NTSTATUS result = d->result;
  KeSetEvent(&d->event, IO_NO_INCREMENT, FALSE);
  return result;
}

class IoTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    InitializeListHead(&lower_.held);
    InitializeListHead(&lower_.cancelled);
    KeInitializeSpinLock(&lower_.lock);
    KeInitializeDpc(&lower_.dpc, LowerDpc, &lower_);
    lower_.driver.MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = LowerDispatch;
    lower_.driver.MajorFunction[IRP_MJ_PNP] = LowerPnp;
    ASSERT_EQ(IoCreateDevice(&lower_.driver, sizeof(Lower*), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE,
                             &lower_.device),
              STATUS_SUCCESS);
    *static_cast<Lower**>(lower_.device->DeviceExtension) = &lower_;
    KeInitializeEvent(&done_.event, NotificationEvent, FALSE);
  }
  void TearDown() override {
    if (rt_ && lower_.device) IoDeleteDevice(lower_.device);
    KernelTest::TearDown();
  }

  // Fills the next stack location as the framework does before every use.
  void Prepare(PIRP irp, Done* done, void* urb = nullptr) {
    irp->Cancel = FALSE;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = kSubmit;
    next->Parameters.Others.Argument1 = urb;
    IoSetCompletionRoutine(irp, OwnerDone, done, TRUE, TRUE, TRUE);
    KeClearEvent(&done->event);
  }
  void CompleteHeld() { KeInsertQueueDpc(&lower_.dpc, reinterpret_cast<PVOID>(1), nullptr); }
  void WaitDone(Done* d) {
    LARGE_INTEGER limit = Relative(600000000);  // 60 s simulated, 60 ms real
    ASSERT_EQ(KeWaitForSingleObject(&d->event, Executive, KernelMode, FALSE, &limit),
              STATUS_SUCCESS);
  }

  Lower lower_;
  Done done_;
};

TEST_F(IoTest, CancelledRequestCompletesAndOnlyThenIsReusedOrFreed) {
  PIRP irp = IoAllocateIrp(lower_.device->StackSize, FALSE);
  ASSERT_NE(irp, nullptr);
  IoInitializeIrp(irp, IoSizeOfIrp(lower_.device->StackSize), lower_.device->StackSize);
  int urb = 0;
  Prepare(irp, &done_, &urb);
  ASSERT_EQ(IofCallDriver(lower_.device, irp), STATUS_PENDING);
  EXPECT_EQ(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1,
            &urb);  // as the bus sees it

  EXPECT_THROW(IofCallDriver(lower_.device, irp), FatalError);  // still with the bus
  EXPECT_THROW(IoFreeIrp(irp), FatalError);
  EXPECT_THROW(IoInitializeIrp(irp, IoSizeOfIrp(1), 1), FatalError);

  EXPECT_TRUE(IoCancelIrp(irp));
  WaitDone(&done_);
  EXPECT_EQ(done_.status, STATUS_CANCELLED);
  EXPECT_TRUE(done_.cancel);
  EXPECT_EQ(done_.irql, DISPATCH_LEVEL);  // completed from the bus's DPC

  // Back with its owner: the same request is sent again and completes normally.
  lower_.completeWith = STATUS_SUCCESS;
  Prepare(irp, &done_, &urb);
  ASSERT_EQ(IofCallDriver(lower_.device, irp), STATUS_PENDING);
  CompleteHeld();
  WaitDone(&done_);
  EXPECT_EQ(done_.status, STATUS_SUCCESS);
  EXPECT_FALSE(done_.cancel);
  EXPECT_EQ(done_.runs, 2);
  EXPECT_FALSE(IoCancelIrp(irp));  // nothing to cancel; only the flag is set
  IoFreeIrp(irp);
  EXPECT_THROW(IoFreeIrp(irp), FatalError);
  EXPECT_THROW(IoCancelIrp(irp), FatalError);
}

TEST_F(IoTest, CancelRacingWithCompletionCompletesEachSendOnce) {
  PIRP irp = IoAllocateIrp(1, FALSE);
  lower_.completeWith = STATUS_SUCCESS;
  for (int round = 0; round < 200; ++round) {
    Prepare(irp, &done_);
    ASSERT_EQ(IofCallDriver(lower_.device, irp), STATUS_PENDING);
    std::thread canceller([&] { IoCancelIrp(irp); });
    CompleteHeld();  // the bus finishing the transfer at the same moment
    canceller.join();
    WaitDone(&done_);
    ASSERT_EQ(done_.runs, round + 1);
    ASSERT_TRUE(done_.status == STATUS_SUCCESS || done_.status == STATUS_CANCELLED);
    rt_->Quiesce();  // the bus's DPC has finished with the request too
  }
  EXPECT_TRUE(IsListEmpty(&lower_.held));
  IoFreeIrp(irp);
}

// A filter between the owner and the bus, to see the completion order.
struct Middle {
  DRIVER_OBJECT driver{};
  PDEVICE_OBJECT device = nullptr;
  PDEVICE_OBJECT lower = nullptr;
  Done done;
};
Middle* g_middle = nullptr;

NTSTATUS NTAPI MiddleDispatch(PDEVICE_OBJECT, PIRP irp) {
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, OwnerDone, &g_middle->done, TRUE, TRUE, TRUE);
  return IofCallDriver(g_middle->lower, irp);
}

TEST_F(IoTest, CompletionRoutinesRunBottomUpAndMoreProcessingRequiredStops) {
  Middle m;
  g_middle = &m;
  m.driver.MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = MiddleDispatch;
  ASSERT_EQ(IoCreateDevice(&m.driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &m.device),
            STATUS_SUCCESS);
  m.lower = IoAttachDeviceToDeviceStack(m.device, lower_.device);
  EXPECT_EQ(m.device->StackSize, 2);
  KeInitializeEvent(&m.done.event, NotificationEvent, FALSE);
  std::vector<std::string> order;
  m.done.order = done_.order = &order;
  m.done.name = "middle";
  lower_.hold = false;
  lower_.completeWith = STATUS_DEVICE_DATA_ERROR;

  // Both run, the lower one first; the owner keeps the request.
  m.done.result = STATUS_SUCCESS;
  PIRP irp = IoAllocateIrp(m.device->StackSize, FALSE);
  Prepare(irp, &done_);
  EXPECT_EQ(IofCallDriver(m.device, irp), STATUS_DEVICE_DATA_ERROR);
  EXPECT_EQ(order, (std::vector<std::string>{"middle", "owner"}));
  EXPECT_EQ(done_.status, STATUS_DEVICE_DATA_ERROR);

  // The middle keeps it: the owner's routine waits until the middle completes it again.
  order.clear();
  m.done.result = STATUS_MORE_PROCESSING_REQUIRED;
  Prepare(irp, &done_);
  IofCallDriver(m.device, irp);
  EXPECT_EQ(order, (std::vector<std::string>{"middle"}));
  EXPECT_THROW(IoFreeIrp(irp), FatalError);  // the owner does not have it back yet
  irp->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  EXPECT_EQ(order, (std::vector<std::string>{"middle", "owner"}));
  EXPECT_EQ(done_.status, STATUS_SUCCESS);
  EXPECT_THROW(IoCompleteRequest(irp, IO_NO_INCREMENT), FatalError);  // completed twice

  // A stack too small for the device it is sent to.
  PIRP small = IoAllocateIrp(1, FALSE);
  Prepare(small, &done_);
  EXPECT_THROW(IofCallDriver(m.device, small), FatalError);
  IoFreeIrp(small);
  IoFreeIrp(irp);
  IoDetachDevice(lower_.device);
  IoDeleteDevice(m.device);
}

NTSTATUS NTAPI Flagged(PDEVICE_OBJECT, PIRP, PVOID context) {
  ++*static_cast<int*>(context);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_F(IoTest, CompletionRoutineRunsOnlyForTheCasesItAskedFor) {
  struct Case {
    NTSTATUS status;
    bool cancel, onSuccess, onError, onCancel, invoked;
  };
  const Case cases[] = {
      {STATUS_SUCCESS, false, true, false, false, true},
      {STATUS_SUCCESS, false, false, true, true, false},
      {STATUS_CANCELLED, false, false, true, false, true},
      {STATUS_CANCELLED, false, true, false, false, false},
      {STATUS_CANCELLED, true, false, false, true, true},
      {STATUS_NO_DATA_DETECTED, false, false, true, false, true},
  };
  lower_.hold = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(qx::kernel::StatusName(c.status));
    PIRP irp = IoAllocateIrp(1, FALSE);
    int runs = 0;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    IoSetCompletionRoutine(irp, Flagged, &runs, c.onSuccess, c.onError, c.onCancel);
    irp->Cancel = c.cancel;
    lower_.completeWith = c.status;
    IofCallDriver(lower_.device, irp);
    EXPECT_EQ(runs, c.invoked ? 1 : 0);
    IoFreeIrp(irp);
  }
}

TEST_F(IoTest, DeviceWithoutHandlerFailsTheRequest) {
  lower_.driver.MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = nullptr;
  PIRP irp = IoAllocateIrp(1, FALSE);
  Prepare(irp, &done_);
  EXPECT_EQ(IofCallDriver(lower_.device, irp), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(done_.status, STATUS_INVALID_DEVICE_REQUEST);
  IoFreeIrp(irp);
}

// The synchronous send of the framework: build, send, wait up to 9 s, and on time-out cancel at
// APC level and wait for the completion before the event and status block go away.
NTSTATUS SendSync(PDEVICE_OBJECT device, void* urb, LONGLONG timeout, IO_STATUS_BLOCK* iosbOut) {
  KEVENT event;
  IO_STATUS_BLOCK iosb;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  PIRP irp =
      IoBuildDeviceIoControlRequest(kSubmit, device, nullptr, 0, nullptr, 0, TRUE, &event, &iosb);
  if (irp == nullptr) return STATUS_UNSUCCESSFUL;
  IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
  NTSTATUS status = IofCallDriver(device, irp);
  if (status == STATUS_PENDING) {
    LARGE_INTEGER t;
    t.QuadPart = -timeout;
    status = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &t);
    if (status == STATUS_TIMEOUT) {
      KIRQL old;
      KeRaiseIrql(APC_LEVEL, &old);
      if (KeReadStateEvent(&event) == 0) IoCancelIrp(irp);
      KeLowerIrql(old);
      KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
      *iosbOut = iosb;
      return STATUS_IO_TIMEOUT;
    }
    status = iosb.Status;
  }
  *iosbOut = iosb;
  return status;
}

TEST_F(IoTest, SynchronousRequestCompletesOrTimesOutAndIsCancelled) {
  IO_STATUS_BLOCK iosb{};
  // Completed at once, and later from a DPC.
  lower_.hold = false;
  lower_.information = 18;
  EXPECT_EQ(SendSync(lower_.device, nullptr, 90000000, &iosb), STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, 18u);
  lower_.hold = true;
  lower_.information = 7;
  std::thread completer([&] {
    Eventually([&] { return lower_.queued == 1; });  // held, not only dispatched
    CompleteHeld();
  });
  // A limit of an hour: on a loaded machine the completer may take longer than 9 ms of real time.
  EXPECT_EQ(SendSync(lower_.device, nullptr, 36000LL * 10000000, &iosb), STATUS_SUCCESS);
  completer.join();
  EXPECT_EQ(iosb.Information, 7u);
  // Never answered: 9 s later (simulated) it is cancelled and has completed before we return.
  auto real0 = std::chrono::steady_clock::now();
  ULONGLONG t0 = KeQueryInterruptTime();
  EXPECT_EQ(SendSync(lower_.device, nullptr, 90000000, &iosb), STATUS_IO_TIMEOUT);
  EXPECT_GE(KeQueryInterruptTime() - t0, 90000000u);
  EXPECT_LT(std::chrono::steady_clock::now() - real0, std::chrono::seconds(2));
  EXPECT_EQ(iosb.Status, STATUS_CANCELLED);
  EXPECT_TRUE(IsListEmpty(&lower_.held));
  // The requests freed themselves: the teardown check finds no leak.
}

TEST_F(IoTest, FinalStepOfABuiltRequestWaitsUntilTheSenderIsBelowApcLevel) {
  KEVENT event;
  IO_STATUS_BLOCK iosb{};
  iosb.Status = STATUS_PENDING;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  PIRP irp = IoBuildDeviceIoControlRequest(kSubmit, lower_.device, nullptr, 0, nullptr, 0, TRUE,
                                           &event, &iosb);
  ASSERT_EQ(IofCallDriver(lower_.device, irp), STATUS_PENDING);
  KIRQL old;
  KeRaiseIrql(APC_LEVEL, &old);
  CompleteHeld();
  rt_->Quiesce();  // completed now, on a DPC thread
  EXPECT_EQ(KeReadStateEvent(&event), 0);
  EXPECT_EQ(iosb.Status, STATUS_PENDING);
  EXPECT_FALSE(IoCancelIrp(irp));  // still a valid request while this thread is at APC_LEVEL
  KeLowerIrql(old);                // the final step runs here
  EXPECT_EQ(KeReadStateEvent(&event), 1);
  EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
  EXPECT_THROW(IoCancelIrp(irp), FatalError);  // freed by its completion
}

TEST_F(IoTest, QueryInterfaceTravelsInTheStackLocation) {
  KEVENT event;
  IO_STATUS_BLOCK iosb;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  PIRP irp =
      IoBuildSynchronousFsdRequest(IRP_MJ_PNP, lower_.device, nullptr, 0, nullptr, &event, &iosb);
  ASSERT_NE(irp, nullptr);
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  struct {
    INTERFACE head;
    PVOID services[5];
  } answer{};
  static const GUID kGuid = {
      0x2BCB75C0, 0xB27F, 0x11D1, {0xBA, 0x41, 0x00, 0xA0, 0xC9, 0x0D, 0x2B, 0x05}};
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MinorFunction = IRP_MN_QUERY_INTERFACE;
  next->Parameters.QueryInterface.InterfaceType = &kGuid;
  next->Parameters.QueryInterface.Size = 36;
  next->Parameters.QueryInterface.Version = 0x200;
  next->Parameters.QueryInterface.Interface = &answer.head;
  NTSTATUS status = IofCallDriver(lower_.device, irp);
  if (status == STATUS_PENDING)
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
  EXPECT_EQ(answer.head.Size, 36);
  EXPECT_EQ(answer.head.Version, 0x200);
}

TEST_F(IoTest, RequestLeftWithADriverIsReportedAtTeardown) {
  PIRP irp = IoAllocateIrp(1, FALSE);
  Prepare(irp, &done_);
  IofCallDriver(lower_.device, irp);
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  EXPECT_THROW(IoBuildDeviceIoControlRequest(kSubmit, lower_.device, nullptr, 0, nullptr, 0, TRUE,
                                             nullptr, nullptr),
               FatalError);  // only at PASSIVE_LEVEL
  KeLowerIrql(old);
  IoDeleteDevice(lower_.device);
  lower_.device = nullptr;
  TeardownReport report = rt_->Shutdown();
  EXPECT_EQ(report.outstandingIrps, 1u);
  EXPECT_NE(report.text.find("still with a driver"), std::string::npos) << report.text;
  ASSERT_EQ(report.leaks.size(), 1u);
  EXPECT_EQ(TagName(report.leaks[0].tag), "Irp ");
}

}  // namespace
}  // namespace qx::kernel::test
