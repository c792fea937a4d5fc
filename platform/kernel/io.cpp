// The I/O manager: requests, their stack locations, sending, completion, cancel and device
// objects. Every request the layer knows has a record of its state beside it, so that misuse
// (freeing or resending a request that is with a driver, completing it twice) is caught.
#include <unordered_map>

#include "platform/kernel/internal.h"
#include "platform/kernel/testing.h"

using qx::kernel::Fatal;
namespace detail = qx::kernel::detail;

namespace {

constexpr ULONG kIrpTag = 0x20707249;     // "Irp "
constexpr ULONG kDeviceTag = 0x20766544;  // "Dev "
constexpr ULONG kWorkTag = 0x6B576F49;    // "IoWk"
constexpr ULONG kBufferTag = 0x66754249;  // "IBuf"
// Both flags are set together when a buffered control request is built. FinishThreaded reads the
// first to decide on copying output back, and Release reads the second to free the system buffer.
constexpr ULONG IRP_BUFFERED_IO = 0x00000010;
constexpr ULONG IRP_DEALLOCATE_BUFFER = 0x00000020;

enum class IrpState {
  kIdle,  // with its owner: never sent, or back after its completion
  kSent,  // with a driver
  kHeld,  // a completion routine returned STATUS_MORE_PROCESSING_REQUIRED (with that driver)
};

// What the layer knows about a request, kept outside it so that the checks work without reading a
// packet that may be freed. Access needs g_irpMu.
struct IrpRecord {
  IrpState state = IrpState::kIdle;
  bool allocated = false;  // by IoAllocateIrp (freed with IoFreeIrp)
  bool threaded = false;   // built for a thread: completion signals its event and frees it
  // Holds a counted reference, dropped by FinishThreaded or ResetIrps, so the thread's record
  // outlives the thread while the request exists.
  detail::ThreadState* thread = nullptr;
  ULONG outputLength = 0;  // buffered requests: bytes the caller's output buffer holds
  // Set when the owner sends the request, not when a driver passes it down, so a leak report names
  // the originator.
  const void* sender = nullptr;
};

// Guards g_irps. It must be free when a dispatch or completion routine runs and when pool is
// freed, because those paths come back to this table through the functions below.
std::mutex g_irpMu;
std::unordered_map<PIRP, IrpRecord> g_irps;
// One lock serves the cancel routines of all requests.
KSPIN_LOCK g_cancelLock = 0;

// Call with g_irpMu held. The verb in `what` begins the fatal message, and the reference is good
// until the record is erased.
IrpRecord& Lookup(PIRP irp, const char* what, const void* caller) {
  auto it = g_irps.find(irp);
  if (it == g_irps.end())
    Fatal(std::string(what) + " a request that does not exist (freed already?)", caller);
  return it->second;
}

// Puts a packet in its unsent form. With two stack locations CurrentLocation becomes 3 and the
// pointer stands just past the second one, so the first send steps back onto location 2. The
// memset clears the locations too, as PacketSize includes them.
void Prepare(PIRP Irp, USHORT PacketSize, CCHAR StackSize) {
  std::memset(Irp, 0, PacketSize);
  Irp->Type = 6;
  Irp->Size = PacketSize;
  Irp->StackCount = StackSize;
  Irp->CurrentLocation = static_cast<CHAR>(StackSize + 1);
  InitializeListHead(&Irp->ThreadListEntry);
  Irp->Tail.Overlay.CurrentStackLocation =
      reinterpret_cast<PIO_STACK_LOCATION>(Irp + 1) + StackSize;
}

// Returns null when the pool has no memory; a stack size below 1 is fatal instead. The new record
// starts idle and marked as allocated, which BuildThreaded later changes for its own requests.
PIRP Allocate(CCHAR StackSize, const void* caller) {
  if (StackSize < 1) Fatal("IoAllocateIrp with a stack size below 1", caller);
  USHORT size = IoSizeOfIrp(StackSize);
  auto irp = static_cast<PIRP>(detail::PoolAllocate(NonPagedPool, size, kIrpTag, caller));
  if (irp == nullptr) return nullptr;
  Prepare(irp, size, StackSize);
  qx::kernel::race::HiddenLock lk(g_irpMu);
  IrpRecord& r = g_irps[irp];
  r = IrpRecord{};
  r.allocated = true;
  return irp;
}

// Erase the record first and let go of g_irpMu: freeing pool runs ForgetIrpsInRange, which takes
// that lock and treats a request still on record as an error. The system buffer goes first because
// its address is in the packet.
void Release(PIRP irp, const void* caller) {
  if (irp->Flags & IRP_DEALLOCATE_BUFFER)
    detail::PoolFree(irp->AssociatedIrp.SystemBuffer, kBufferTag, true, caller);
  detail::PoolFree(irp, kIrpTag, true, caller);
}

// The last step of a request built for a thread: in that thread (as a kernel APC) or, when the
// thread has gone, where the request completed.
void FinishThreaded(PIRP irp, detail::ThreadState* thread, ULONG outputLength) {
  if ((irp->Flags & IRP_BUFFERED_IO) && irp->UserBuffer != nullptr &&
      NT_SUCCESS(irp->IoStatus.Status)) {
    // Copies no more than the caller's buffer holds. With room for 64 bytes, an Information of 20
    // copies 20 and one of 100 copies 64.
    ULONG_PTR n =
        irp->IoStatus.Information < outputLength ? irp->IoStatus.Information : outputLength;
    std::memcpy(irp->UserBuffer, irp->AssociatedIrp.SystemBuffer, n);
  }
  if (irp->UserIosb != nullptr) *irp->UserIosb = irp->IoStatus;
  // Read now, since Release frees the packet. The event is set last, so a waiter that wakes finds
  // the output and status in place and may then let its buffers go.
  PKEVENT event = irp->UserEvent;
  {
    qx::kernel::race::HiddenLock lk(g_irpMu);
    g_irps.erase(irp);
  }
  Release(irp, nullptr);
  if (event != nullptr) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
  detail::DereferenceThread(thread);
}

// Shared start of the two build functions: a packet sized for the device's stack, tied to the
// calling thread. It returns null without memory, and then no thread reference has been taken.
PIRP BuildThreaded(PDEVICE_OBJECT DeviceObject, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock,
                   const char* api, const void* caller) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) Fatal(std::string(api) + " above PASSIVE_LEVEL", caller);
  if (DeviceObject == nullptr) Fatal(std::string(api) + " without a device object", caller);
  PIRP irp = Allocate(DeviceObject->StackSize, caller);
  if (irp == nullptr) return nullptr;
  detail::ThreadState* self = &detail::Self();
  detail::ReferenceThread(self);
  irp->UserEvent = Event;
  irp->UserIosb = IoStatusBlock;
  irp->Tail.Overlay.Thread = reinterpret_cast<PETHREAD>(self);
  qx::kernel::race::HiddenLock lk(g_irpMu);
  IrpRecord& r = g_irps[irp];
  // Allocate marked it as allocated. Clearing that and setting threaded makes IoFreeIrp reject it,
  // because completion frees such a request.
  r.allocated = false;
  r.threaded = true;
  r.thread = self;
  return irp;
}

}  // namespace

PIRP NTAPI IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota) {
  return Allocate(StackSize, __builtin_return_address(0));
}

// Prepares memory the caller supplies, or a known request again. One that is with a driver or was
// built for a thread is refused, as wiping it would lose its state and its thread reference.
VOID NTAPI IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize) {
  const void* caller = __builtin_return_address(0);
  if (PacketSize < IoSizeOfIrp(StackSize))
    Fatal("IoInitializeIrp with a packet too small for its stack", caller);
  qx::kernel::race::HiddenLock lk(g_irpMu);
  auto it = g_irps.find(Irp);
  if (it != g_irps.end()) {
    if (it->second.state == IrpState::kSent)
      Fatal("initialising a request that is still with a driver", caller);
    if (it->second.threaded) Fatal("initialising a request built for a thread", caller);
  }
  // Kept across the reset, so a packet from IoAllocateIrp can still be freed with IoFreeIrp after
  // being initialised again.
  bool allocated = it != g_irps.end() && it->second.allocated;
  Prepare(Irp, PacketSize, StackSize);
  IrpRecord& r = g_irps[Irp];
  r = IrpRecord{};
  r.allocated = allocated;
}

// Readies a finished request for another send. A held one is accepted too, so a completion routine
// that keeps the request can reuse it. The record's other fields stay as they were.
VOID NTAPI IoReuseIrp(PIRP Irp, NTSTATUS Iostatus) {
  const void* caller = __builtin_return_address(0);
  qx::kernel::race::HiddenLock lk(g_irpMu);
  IrpRecord& r = Lookup(Irp, "reusing", caller);
  if (r.state == IrpState::kSent) Fatal("reusing a request that is still with a driver", caller);
  Prepare(Irp, Irp->Size, Irp->StackCount);
  // Stored after Prepare, which clears the whole packet, the status included.
  Irp->IoStatus.Status = Iostatus;
  r.state = IrpState::kIdle;
}

VOID NTAPI IoFreeIrp(PIRP Irp) {
  const void* caller = __builtin_return_address(0);
  {
    qx::kernel::race::HiddenLock lk(g_irpMu);
    IrpRecord& r = Lookup(Irp, "freeing", caller);
    // A held request may be freed once it has passed its last stack location, which means the
    // originator's own completion routine kept it. Held at a lower location, it still belongs to a
    // driver in the stack.
    bool withDriver = r.state == IrpState::kSent ||
                      (r.state == IrpState::kHeld && Irp->CurrentLocation <= Irp->StackCount);
    if (withDriver)
      Fatal("freeing a request that is still with a driver (cancel it and wait first)", caller);
    if (r.threaded) Fatal("freeing a request built for a thread (its completion frees it)", caller);
    if (!r.allocated) Fatal("IoFreeIrp on a request that IoAllocateIrp did not allocate", caller);
    g_irps.erase(Irp);
  }
  Release(Irp, caller);
}

// Builds a control request for the first driver to receive. Buffered codes get a system buffer
// that carries input down and output back; the others hand over the caller's pointers. Completion
// frees the request, so the caller must not.
PIRP NTAPI IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject,
                                         PVOID InputBuffer, ULONG InputBufferLength,
                                         PVOID OutputBuffer, ULONG OutputBufferLength,
                                         BOOLEAN InternalDeviceIoControl, PKEVENT Event,
                                         PIO_STATUS_BLOCK IoStatusBlock) {
  const void* caller = __builtin_return_address(0);
  PIRP irp =
      BuildThreaded(DeviceObject, Event, IoStatusBlock, "IoBuildDeviceIoControlRequest", caller);
  if (irp == nullptr) return nullptr;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = static_cast<UCHAR>(InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL
                                                                   : IRP_MJ_DEVICE_CONTROL);
  next->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
  next->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
  next->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
  if ((IoControlCode & 3) == METHOD_BUFFERED &&
      (InputBufferLength != 0 || OutputBufferLength != 0)) {
    // One buffer serves both directions and so takes the larger length: 8 bytes in and 64 out need
    // 64.
    ULONG n = InputBufferLength > OutputBufferLength ? InputBufferLength : OutputBufferLength;
    PVOID buffer = detail::PoolAllocate(NonPagedPool, n, kBufferTag, caller);
    // Undoes BuildThreaded by hand: record, packet, thread reference. The deallocate flag is not
    // set yet, so Release leaves the system buffer alone.
    if (buffer == nullptr) {
      {
        qx::kernel::race::HiddenLock lk(g_irpMu);
        g_irps.erase(irp);
      }
      Release(irp, caller);
      detail::DereferenceThread(&detail::Self());
      return nullptr;
    }
    if (InputBuffer != nullptr) std::memcpy(buffer, InputBuffer, InputBufferLength);
    irp->AssociatedIrp.SystemBuffer = buffer;
    irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
    irp->UserBuffer = OutputBuffer;
    qx::kernel::race::HiddenLock lk(g_irpMu);
    // FinishThreaded uses this as the limit when it copies the output back.
    g_irps[irp].outputLength = OutputBufferLength;
  } else {
    next->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
    irp->UserBuffer = OutputBuffer;
  }
  return irp;
}

PIRP NTAPI IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject,
                                        PVOID Buffer, ULONG Length, PLARGE_INTEGER StartingOffset,
                                        PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock) {
  const void* caller = __builtin_return_address(0);
  PIRP irp =
      BuildThreaded(DeviceObject, Event, IoStatusBlock, "IoBuildSynchronousFsdRequest", caller);
  if (irp == nullptr) return nullptr;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = static_cast<UCHAR>(MajorFunction);
  // Writes fill in the Read parameters too, since both have the same layout. Other major functions
  // leave the buffer, length and offset unset.
  if (MajorFunction == IRP_MJ_READ || MajorFunction == IRP_MJ_WRITE) {
    irp->UserBuffer = Buffer;
    next->Parameters.Read.Length = Length;
    if (StartingOffset != nullptr) next->Parameters.Read.ByteOffset = *StartingOffset;
  }
  return irp;
}

// Moves the request one stack location down and calls the driver's dispatch routine on the same
// thread. The return value is the driver's; the request may already be completed and freed by
// then.
NTSTATUS FASTCALL IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  const void* caller = __builtin_return_address(0);
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) Fatal("IoCallDriver above DISPATCH_LEVEL", caller);
  if (DeviceObject == nullptr || DeviceObject->DriverObject == nullptr)
    Fatal("IoCallDriver to a device object without a driver", caller);
  qx::kernel::race::Publish(Irp);  // what the sender wrote is seen where the request completes
  {
    qx::kernel::race::HiddenLock lk(g_irpMu);
    IrpRecord& r = Lookup(Irp, "sending", caller);
    // Past the last location the request is with its originator. A driver passing it down is below
    // that point, where kSent is the normal state.
    bool atOwner = Irp->CurrentLocation > Irp->StackCount;
    if (atOwner && r.state == IrpState::kSent)
      Fatal("sending a request that is still with a driver (it must complete before it is reused)",
            caller);
    // The device needs as many locations as its own stack is deep. From CurrentLocation 3, two are
    // left, enough for a StackSize of 2; at 1 there is nothing below to move to.
    if (Irp->CurrentLocation <= 1 || Irp->CurrentLocation - 1 < DeviceObject->StackSize)
      Fatal("IoCallDriver with too few stack locations left for the device's stack", caller);
    r.state = IrpState::kSent;
    if (atOwner) r.sender = caller;
  }
  Irp->CurrentLocation--;
  Irp->Tail.Overlay.CurrentStackLocation--;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  stack->DeviceObject = DeviceObject;
  if (stack->MajorFunction > IRP_MJ_MAXIMUM_FUNCTION)
    Fatal("IoCallDriver with a bad major function", caller);
  PDRIVER_DISPATCH dispatch = DeviceObject->DriverObject->MajorFunction[stack->MajorFunction];
  // Completes the request on the driver's behalf, so the originator still gets its completion
  // routine, status and event.
  if (dispatch == nullptr) {
    Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    Irp->IoStatus.Information = 0;
    IofCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  return dispatch(DeviceObject, Irp);
}

// Walks the request back up its stack, running the completion routines that apply, then hands it
// to its originator. A routine that returns STATUS_MORE_PROCESSING_REQUIRED stops the walk; a
// later call resumes it from the location reached.
VOID FASTCALL IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost) {
  qx::kernel::race::Receive(Irp);
  const void* caller = __builtin_return_address(0);
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) Fatal("IoCompleteRequest above DISPATCH_LEVEL", caller);
  NTSTATUS status = Irp->IoStatus.Status;
  {
    qx::kernel::race::HiddenLock lk(g_irpMu);
    IrpRecord& r = Lookup(Irp, "completing", caller);
    // Idle means the request was never sent or has already gone all the way up. kHeld passes,
    // since completing a held request is how its keeper resumes the walk.
    if (r.state == IrpState::kIdle || Irp->CurrentLocation > Irp->StackCount)
      Fatal("completing a request that is not with a driver (completed twice?)", caller);
    if (status == STATUS_PENDING || status == STATUS_MORE_PROCESSING_REQUIRED)
      Fatal(std::string("completing a request with ") + qx::kernel::StatusName(status), caller);
    // The driver must clear the routine first, or IoCancelIrp could still call it on a request
    // that has been completed.
    if (__atomic_load_n(&Irp->CancelRoutine, __ATOMIC_ACQUIRE) != nullptr)
      Fatal("completing a request that still has a cancel routine", caller);
    r.state = IrpState::kSent;
  }
  // Completion routines run from the lowest driver up.
  while (Irp->CurrentLocation <= Irp->StackCount) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    Irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) != 0;
    // The routine sits in the location of the driver below the one that set it. It is copied out
    // and the location wiped first, because the routine may free or resend the packet.
    PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
    PVOID context = stack->Context;
    UCHAR control = stack->Control;
    stack->MinorFunction = 0;
    stack->Flags = 0;
    stack->Control = 0;
    stack->CompletionRoutine = nullptr;
    stack->Context = nullptr;
    // Moves up before the call, so the routine sees the stack location of the driver that
    // registered it.
    Irp->CurrentLocation++;
    Irp->Tail.Overlay.CurrentStackLocation++;
    // Read again on each turn, because a routine may have changed the status for the drivers
    // above.
    status = Irp->IoStatus.Status;
    // Any one condition is enough: a cancelled request that ended in success still runs a routine
    // registered only for cancel.
    bool invoke = routine != nullptr && ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                                         (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
                                         (Irp->Cancel && (control & SL_INVOKE_ON_CANCEL)));
    if (invoke) {
      // An originator has no stack location of its own, so its routine gets a null device.
      PDEVICE_OBJECT device = Irp->CurrentLocation <= Irp->StackCount
                                  ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject
                                  : nullptr;
      {
        // The routine may keep the request (and free or resend it) before it returns.
        qx::kernel::race::HiddenLock lk(g_irpMu);
        Lookup(Irp, "completing", caller).state = IrpState::kHeld;
      }
      NTSTATUS r = routine(device, Irp, context);
      // From here the request belongs to the routine's driver and may already be freed or resent,
      // so neither it nor its record is touched.
      if (r == STATUS_MORE_PROCESSING_REQUIRED) return;
      qx::kernel::race::HiddenLock lk(g_irpMu);
      auto it = g_irps.find(Irp);
      if (it == g_irps.end())
        Fatal(
            "a completion routine freed its request without returning "
            "STATUS_MORE_PROCESSING_REQUIRED",
            reinterpret_cast<const void*>(routine));
      it->second.state = IrpState::kSent;
    } else if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount) {
      // Carries the pending mark up to the next location. When a routine did run, passing the mark
      // on is that routine's job.
      IoMarkIrpPending(Irp);
    }
  }
  // Back with its originator.
  IrpRecord copy;
  {
    qx::kernel::race::HiddenLock lk(g_irpMu);
    IrpRecord& r = Lookup(Irp, "completing", caller);
    r.state = IrpState::kIdle;
    // Copied because the lock is dropped next, and the record may be gone afterwards.
    copy = r;
  }
  if (!copy.threaded) {
    if (Irp->UserIosb != nullptr) *Irp->UserIosb = Irp->IoStatus;
    if (Irp->UserEvent != nullptr) KeSetEvent(Irp->UserEvent, IO_NO_INCREMENT, FALSE);
    return;
  }
  detail::ThreadState* thread = copy.thread;
  ULONG outputLength = copy.outputLength;
  // Finishing here needs the building thread itself, below APC_LEVEL. Otherwise the work is queued
  // to that thread, and the lambda carries all it needs because it may run after this call
  // returns.
  if (thread == &detail::Self() && KeGetCurrentIrql() < APC_LEVEL) {
    FinishThreaded(Irp, thread, outputLength);
    return;
  }
  detail::QueueApc(thread,
                   [Irp, thread, outputLength] { FinishThreaded(Irp, thread, outputLength); });
}

// Returns TRUE when a cancel routine was called and FALSE when none was set. Neither answer means
// that the request has completed.
BOOLEAN NTAPI IoCancelIrp(PIRP Irp) {
  const void* caller = __builtin_return_address(0);
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) Fatal("IoCancelIrp above DISPATCH_LEVEL", caller);
  {
    qx::kernel::race::HiddenLock lk(g_irpMu);
    Lookup(Irp, "cancelling", caller);
  }
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  // Set even if no routine is found, so a driver that looks at the flag later still learns of the
  // cancel.
  Irp->Cancel = TRUE;
  // Swapping in null takes the routine away, so it cannot be called twice for one setting.
  PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
  if (routine == nullptr) {
    IoReleaseCancelSpinLock(irql);
    return FALSE;
  }
  // The routine is entered with the cancel lock held and must release it with this IRQL;
  // IoCancelIrp does not release it on this path.
  Irp->CancelIrql = irql;
  PDEVICE_OBJECT device = Irp->CurrentLocation <= Irp->StackCount
                              ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject
                              : nullptr;
  routine(device, Irp);
  return TRUE;
}

VOID NTAPI IoAcquireCancelSpinLock(PKIRQL Irql) {
  KeAcquireSpinLock(&g_cancelLock, Irql);
}
namespace {
std::mutex g_hookMu;
std::function<void()> g_cancelReleaseHook;
uint64_t g_cancelReleaseHookThread = 0;
}  // namespace

// The hook fires once, at the next release of the cancel lock by the thread that set it. Setting
// another replaces it.
void qx::kernel::testing::SetCancelLockReleaseHook(std::function<void()> hook) {
  std::lock_guard lk(g_hookMu);
  g_cancelReleaseHook = std::move(hook);
  g_cancelReleaseHookThread = detail::Self().id;
}

VOID NTAPI IoReleaseCancelSpinLock(KIRQL Irql) {
  KeReleaseSpinLock(&g_cancelLock, Irql);
  std::function<void()> hook;
  {
    std::lock_guard lk(g_hookMu);
    // Swapped out under g_hookMu and run after both locks are free, so the hook may cancel
    // requests or set a new hook without deadlock.
    if (g_cancelReleaseHook && g_cancelReleaseHookThread == detail::Self().id)
      hook.swap(g_cancelReleaseHook);
  }
  if (hook) hook();
}

namespace qx::kernel::detail {

// Called for a freed pool block, end excluded. Only idle or held records of caller-initialised
// packets are dropped quietly, so that a new packet at the same address does not inherit old
// state.
void ForgetIrpsInRange(const char* begin, const char* end, const void* caller) {
  qx::kernel::race::HiddenLock lk(g_irpMu);
  for (auto it = g_irps.begin(); it != g_irps.end();) {
    const char* p = reinterpret_cast<const char*>(it->first);
    if (p >= begin && p < end) {
      if (it->second.state == IrpState::kSent)
        Fatal("freeing pool memory that holds a request with a driver", caller);
      // Requests freed through IoFreeIrp or their completion were removed before.
      if (it->second.allocated || it->second.threaded)
        Fatal("ExFreePool on a request (use IoFreeIrp)", caller);
      it = g_irps.erase(it);
    } else {
      ++it;
    }
  }
}

// Counts requests in state kSent and adds a line for each to text. Idle and held ones are left
// out.
size_t OutstandingIrps(std::string* text) {
  qx::kernel::race::HiddenLock lk(g_irpMu);
  size_t n = 0;
  for (auto& [irp, r] : g_irps) {
    if (r.state != IrpState::kSent) continue;
    ++n;
    char line[160];
    std::snprintf(line, sizeof line, "request %p still with a driver (major 0x%02x), sent by ",
                  static_cast<void*>(irp),
                  irp->CurrentLocation <= irp->StackCount
                      ? IoGetCurrentIrpStackLocation(irp)->MajorFunction
                      : 0);
    *text += line + DescribeCaller(r.sender) + "\n";
  }
  return n;
}

void ResetIrps() {
  qx::kernel::race::HiddenLock lk(g_irpMu);
  // Gives back the references BuildThreaded took for requests that never reached FinishThreaded.
  // The packets themselves are not freed here.
  for (auto& [irp, r] : g_irps)
    if (r.threaded) DereferenceThread(r.thread);
  g_irps.clear();
}

}  // namespace qx::kernel::detail

// ---- Device objects ----

NTSTATUS NTAPI IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                              PUNICODE_STRING DeviceName, ULONG DeviceType,
                              ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                              PDEVICE_OBJECT* DeviceObject) {
  const void* caller = __builtin_return_address(0);
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) Fatal("IoCreateDevice above PASSIVE_LEVEL", caller);
  // Rounds up to a multiple of 16 so the extension behind the object is aligned: a size of 200
  // becomes 208. Object and extension are one pool block and are freed together.
  size_t head = (sizeof(DEVICE_OBJECT) + 15) & ~size_t{15};
  auto* d = static_cast<PDEVICE_OBJECT>(
      detail::PoolAllocate(NonPagedPool, head + DeviceExtensionSize, kDeviceTag, caller));
  if (d == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(d, 0, head + DeviceExtensionSize);
  d->Type = 3;
  d->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT));
  d->DriverObject = DriverObject;
  d->DeviceExtension = DeviceExtensionSize != 0 ? reinterpret_cast<char*>(d) + head : nullptr;
  d->DeviceType = DeviceType;
  d->Characteristics = DeviceCharacteristics;
  d->StackSize = 1;
  d->Flags = DO_DEVICE_INITIALIZING;
  if (DriverObject != nullptr) {
    // New devices go to the front of the driver's list, so the latest one comes first.
    d->NextDevice = DriverObject->DeviceObject;
    DriverObject->DeviceObject = d;
  }
  *DeviceObject = d;
  return STATUS_SUCCESS;
}

VOID NTAPI IoDeleteDevice(PDEVICE_OBJECT DeviceObject) {
  const void* caller = __builtin_return_address(0);
  if (DeviceObject->AttachedDevice != nullptr)
    Fatal("deleting a device that another device is attached to", caller);
  if (PDRIVER_OBJECT driver = DeviceObject->DriverObject) {
    // p points at the link itself, whether the list head or a NextDevice field, so removing the
    // first device needs no special case.
    for (PDEVICE_OBJECT* p = &driver->DeviceObject; *p != nullptr; p = &(*p)->NextDevice)
      if (*p == DeviceObject) {
        *p = DeviceObject->NextDevice;
        break;
      }
  }
  detail::PoolFree(DeviceObject, kDeviceTag, true, caller);
}

// Attaches above the topmost device, not necessarily right on the target, and returns the device
// now directly below; that is where the new driver sends requests on.
PDEVICE_OBJECT NTAPI IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice,
                                                 PDEVICE_OBJECT TargetDevice) {
  PDEVICE_OBJECT top = TargetDevice;
  while (top->AttachedDevice != nullptr) top = top->AttachedDevice;
  top->AttachedDevice = SourceDevice;
  // One location for each device down the stack: over a single device of size 1 this gives 2, and
  // a further attach gives 3.
  SourceDevice->StackSize = static_cast<CCHAR>(top->StackSize + 1);
  return top;
}

// Takes the lower device, the one IoAttachDeviceToDeviceStack returned, and clears its link
// upward.
VOID NTAPI IoDetachDevice(PDEVICE_OBJECT TargetDevice) {
  TargetDevice->AttachedDevice = nullptr;
}

// ---- I/O work items ----

struct _IO_WORKITEM {
  WORK_QUEUE_ITEM item;
  PDEVICE_OBJECT device;
  PIO_WORKITEM_ROUTINE routine;
  PVOID context;
};

namespace {
VOID NTAPI IoWorkItemTrampoline(PVOID parameter) {
  auto* w = static_cast<PIO_WORKITEM>(parameter);
  // The work item is not touched once the routine has been entered, so the routine may free it.
  w->routine(w->device, w->context);
}
}  // namespace

PIO_WORKITEM NTAPI IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject) {
  auto* w = static_cast<PIO_WORKITEM>(detail::PoolAllocate(NonPagedPool, sizeof(IO_WORKITEM),
                                                           kWorkTag, __builtin_return_address(0)));
  if (w == nullptr) return nullptr;
  std::memset(w, 0, sizeof *w);
  w->device = DeviceObject;
  return w;
}

// Freeing an item that is still queued is fatal, through the pool's check of the freed block.
VOID NTAPI IoFreeWorkItem(PIO_WORKITEM IoWorkItem) {
  detail::PoolFree(IoWorkItem, kWorkTag, true, __builtin_return_address(0));
}

VOID NTAPI IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine,
                           WORK_QUEUE_TYPE QueueType, PVOID Context) {
  IoWorkItem->routine = WorkerRoutine;
  IoWorkItem->context = Context;
  // The work item passes itself as the parameter, which is how the trampoline finds the device,
  // routine and context. All are set before queueing, since a worker may start at once.
  ExInitializeWorkItem(&IoWorkItem->item, IoWorkItemTrampoline, IoWorkItem);
  ExQueueWorkItem(&IoWorkItem->item, QueueType);
}
