/*
 * Turns the IRPs sent to a USB device object into BusRequests and carries each accepted one to its
 * completion. A request takes a Pending record from a pool, goes to the backend through
 * StartAsync, comes back through BackendDone, which writes the results into the URB, and is
 * completed by a DPC that then returns the record. The pool, the selected configuration and the
 * pipe list are shared by these paths under one mutex, which is released before calls into the
 * backend because those may run BackendDone on the same thread. A cancel can arrive at any moment,
 * so records are reference counted and numbered. Selecting a configuration or interface replaces
 * the pipe list after the device has accepted the change.
 */
#include "platform/usb/bus_device.h"

#include <cstring>
#include <string>

#include "platform/kernel/race_view.h"
#include "platform/kernel/runtime.h"

namespace qx::usb {

// The bus keeps its records until it is destroyed and reuses them, so a late cancel routine can
// still read one whose request has ended. Such a reader must compare the serial before acting.
struct BusDevice::Pending {
  enum class Kind { kTransfer, kSelectConfiguration, kSelectInterface, kPort, kAbort };
  BusRequest req;
  BusDevice* bus = nullptr;
  PIRP irp = nullptr;
  PURB urb = nullptr;
  KDPC dpc{};
  Kind kind = Kind::kTransfer;
  // One reference belongs to the completion path and is dropped by CompleteDpc; StartAsync and
  // CancelRoutine each add one while they use the record. The record returns to the pool at zero.
  int refs = 0;          // guarded by the bus device's mutex
  uintptr_t serial = 0;  // of the request the record carries now (also in DriverContext[1])
  bool inUse = false;
  // Guarded by the bus device's mutex: the request is filled in and on its way to the backend
  // (an abort looks only at such records; before, their fields are still being written).
  bool submitted = false;
  // Set under the mutex before the completion DPC is queued. While it is false the IRP cannot have
  // been completed, so holding the mutex and seeing false makes it valid to read the IRP.
  bool finished = false;
  bool completed = false;  // its IoCompleteRequest has returned
  // Guarded by the bus device's mutex: the aborts waiting for this transfer to complete, and
  // for an abort the transfers it still waits for.
  std::vector<Pending*> aborts;
  size_t waitingFor = 0;
  PULONG portStatusOut = nullptr;  // kGetPortStatus: the caller's ULONG
  // Selection: the configuration being selected and the SET_INTERFACE steps that follow.
  std::unique_ptr<Configuration> config;
  std::vector<uint8_t> configBytes;
  std::vector<std::pair<uint8_t, uint8_t>> steps;  // (interface, alternate)
  size_t step = 0;
};

namespace {

// The URB sizes each function needs at least.
size_t MinimumUrbLength(USHORT function) {
  // SubmitUrb compares this with the header's Length before it reads function-specific fields.
  // Lists of variable size are measured again later, against their real counts.
  switch (function) {
    case URB_FUNCTION_SELECT_CONFIGURATION:
      // Unconfiguring carries no interface record, so the minimum stops where the first one would
      // begin.
      return offsetof(_URB_SELECT_CONFIGURATION, Interface);
    case URB_FUNCTION_SELECT_INTERFACE:
      return offsetof(_URB_SELECT_INTERFACE, Interface) +
             offsetof(USBD_INTERFACE_INFORMATION, Pipes);
    case URB_FUNCTION_ABORT_PIPE:
    case URB_FUNCTION_RESET_PIPE:
      return sizeof(_URB_PIPE_REQUEST);
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
      return sizeof(_URB_GET_CURRENT_FRAME_NUMBER);
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
      return sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER);
    case URB_FUNCTION_ISOCH_TRANSFER:
      // Room for one packet is the least; SubmitUrb repeats the check with NumberOfPackets once
      // that field is known to be readable.
      return GET_ISO_URB_SIZE(1);
    default:
      // Unknown functions land here too: a short one is refused for its length, a long enough one
      // later as an invalid function.
      return sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
  }
}

// The i-th element of pipes must belong to the i-th endpoint of the setting. The caller's record
// must have room for that many Pipes entries, which both selection functions check before the
// request is sent.
void FillInterface(PUSBD_INTERFACE_INFORMATION info, const InterfaceSetting& s,
                   USBD_INTERFACE_HANDLE handle, const BusDevice::Pipe* pipes) {
  info->Class = s.interfaceClass;
  info->SubClass = s.subClass;
  info->Protocol = s.protocol;
  info->InterfaceHandle = handle;
  info->NumberOfPipes = static_cast<ULONG>(s.endpoints.size());
  for (size_t i = 0; i < s.endpoints.size(); ++i) {
    USBD_PIPE_INFORMATION& p = info->Pipes[i];
    const EndpointInfo& e = s.endpoints[i];
    p.MaximumPacketSize = e.maxPacketSize;
    p.EndpointAddress = e.address;
    p.Interval = e.interval;
    p.PipeType = e.Type();
    p.PipeHandle = pipes[i].handle;
    p.MaximumTransferSize = pipes[i].maximumTransferSize;
  }
}

}  // namespace

// Several USBD codes share one NTSTATUS, and codes not listed become STATUS_UNSUCCESSFUL. A driver
// that needs the exact cause finds it in the URB header.
NTSTATUS UsbdToNtStatus(USBD_STATUS status) {
  if (USBD_SUCCESS(status)) return STATUS_SUCCESS;
  switch (status) {
    case USBD_STATUS_CANCELED:
      return STATUS_CANCELLED;
    case USBD_STATUS_INVALID_URB_FUNCTION:
    case USBD_STATUS_INVALID_PARAMETER:
    case USBD_STATUS_INVALID_PIPE_HANDLE:
    case USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR:
    case USBD_STATUS_BAD_START_FRAME:
      return STATUS_INVALID_PARAMETER;
    case USBD_STATUS_ERROR_BUSY:
      return STATUS_DEVICE_BUSY;
    case USBD_STATUS_NOT_SUPPORTED:
      return STATUS_NOT_SUPPORTED;
    case USBD_STATUS_INSUFFICIENT_RESOURCES:
      return STATUS_INSUFFICIENT_RESOURCES;
    case USBD_STATUS_DEVICE_GONE:
      return STATUS_DEVICE_NOT_CONNECTED;
    default:
      return STATUS_UNSUCCESSFUL;
  }
}

BusDevice::BusDevice(BusBackend* backend) : backend_(backend) {}

// On failure the output pointer is left alone and the half-built bus is destroyed on return. The
// bus lives on the heap, so the address stored in the device extension stays valid when ownership
// moves to the caller.
NTSTATUS BusDevice::Create(BusBackend* backend, std::unique_ptr<BusDevice>* out) {
  std::unique_ptr<BusDevice> bus(new BusDevice(backend));
  bus->driver_.MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = &BusDevice::DispatchInternal;
  NTSTATUS status = IoCreateDevice(&bus->driver_, sizeof(BusDevice*), nullptr, FILE_DEVICE_USB, 0,
                                   FALSE, &bus->device_);
  if (!NT_SUCCESS(status)) return status;
  *static_cast<BusDevice**>(bus->device_->DeviceExtension) = bus.get();
  // Cleared last, once the extension points at the bus, because dispatch reads that pointer first.
  bus->device_->Flags &= ~DO_DEVICE_INITIALIZING;
  *out = std::move(bus);
  return STATUS_SUCCESS;
}

BusDevice::~BusDevice() {
  // CompleteDpc lowers this count before it completes the IRP, so zero can be seen while that DPC
  // is still running.
  const size_t left = pending_.load();
  if (left != 0) {
    kernel::Fatal("bus device deleted with " + std::to_string(left) + " request(s) still pending");
  }
  // A DPC that completed the last request may still be releasing its record.
  KeFlushQueuedDpcs();
  if (device_) IoDeleteDevice(device_);
}

std::vector<BusDevice::Pipe> BusDevice::Pipes() {
  kernel::race::HiddenLock lock(mutex_);
  return pipes_;
}

// Copies the pipe out, so the caller holds no pointer into a list that a selection may replace as
// soon as the lock is dropped.
bool BusDevice::FindPipe(USBD_PIPE_HANDLE handle, Pipe* out) {
  kernel::race::HiddenLock lock(mutex_);
  for (const Pipe& p : pipes_) {
    if (p.handle == handle && handle != 0) {
      *out = p;
      return true;
    }
  }
  return false;
}

// The record comes with one reference and counts as pending from here on, so each path that takes
// one must end in the completion DPC. Receive pairs with the Publish that Release does on the same
// record.
BusDevice::Pending* BusDevice::Acquire(PIRP irp, PURB urb) {
  Pending* p = AcquireRecord(irp, urb);
  kernel::race::Receive(p);  // the record's last use is over
  return p;
}

BusDevice::Pending* BusDevice::AcquireRecord(PIRP irp, PURB urb) {
  kernel::race::HiddenLock lock(mutex_);
  // The pool grows when no record is free and does not shrink. Growing the vector moves the owning
  // pointers, not the records, so addresses held by the backend or a DPC stay good.
  if (free_.empty()) {
    records_.push_back(std::make_unique<Pending>());
    Pending* p = records_.back().get();
    // Done once per record: the DPC's routine and context stay the same across reuse.
    KeInitializeDpc(&p->dpc, &BusDevice::CompleteDpc, p);
    free_.push_back(p);
  }
  // The record released last is taken first, so a stale pointer may soon meet a new request. The
  // reset below and the new serial keep the two apart.
  Pending* p = free_.back();
  free_.pop_back();
  p->req = BusRequest{};
  p->req.done = &BusDevice::BackendDone;
  p->req.context = p;
  p->bus = this;
  p->irp = irp;
  p->urb = urb;
  p->kind = Pending::Kind::kTransfer;
  p->refs = 1;
  p->inUse = true;
  p->submitted = false;
  p->finished = false;
  p->completed = false;
  p->portStatusOut = nullptr;
  p->aborts.clear();
  p->waitingFor = 0;
  p->config.reset();
  p->configBytes.clear();
  p->steps.clear();
  p->step = 0;
  p->serial = ++serial_;
  // The IRP carries its record and serial because CancelRoutine is given nothing but the device
  // and the IRP.
  irp->Tail.Overlay.DriverContext[0] = p;
  irp->Tail.Overlay.DriverContext[1] = reinterpret_cast<PVOID>(p->serial);
  pending_.fetch_add(1);
  return p;
}

void BusDevice::Release(Pending* p) {
  // Must come before the reference is dropped: after that another thread may already own the
  // record.
  kernel::race::Publish(p);  // seen by the next request that takes the record
  kernel::race::HiddenLock lock(mutex_);
  if (--p->refs == 0) {
    p->inUse = false;
    p->irp = nullptr;
    free_.push_back(p);
  }
}

NTSTATUS NTAPI BusDevice::DispatchInternal(PDEVICE_OBJECT device, PIRP irp) {
  BusDevice* bus = *static_cast<BusDevice**>(device->DeviceExtension);
  return bus->Dispatch(irp);
}

NTSTATUS BusDevice::Dispatch(PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  // Cleared before the switch so that requests refused at once also report zero bytes.
  irp->IoStatus.Information = 0;
  // The control code and Argument1 occupy different places in the stack location's parameter
  // union, so both can be read for one request.
  switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_INTERNAL_USB_SUBMIT_URB: {
      auto* urb = static_cast<PURB>(stack->Parameters.Others.Argument1);
      if (urb == nullptr) {
        irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_INVALID_PARAMETER;
      }
      return SubmitUrb(irp, urb);
    }
    case IOCTL_INTERNAL_USB_GET_PORT_STATUS: {
      auto* out = static_cast<PULONG>(stack->Parameters.Others.Argument1);
      if (out == nullptr) {
        irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_INVALID_PARAMETER;
      }
      // Port requests have no URB. BackendDone handles this kind without touching the urb pointer.
      Pending* p = Acquire(irp, nullptr);
      p->kind = Pending::Kind::kPort;
      p->req.op = BusOp::kGetPortStatus;
      p->portStatusOut = out;
      return StartAsync(p);
    }
    case IOCTL_INTERNAL_USB_ENABLE_PORT: {
      Pending* p = Acquire(irp, nullptr);
      p->kind = Pending::Kind::kPort;
      p->req.op = BusOp::kResetPort;
      return StartAsync(p);
    }
    default:
      irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      return STATUS_INVALID_DEVICE_REQUEST;
  }
}

// For requests that never took a record: it neither changes the pending count nor queues a DPC.
// The status is kept in a local because the IRP may be gone once IoCompleteRequest has been
// called.
NTSTATUS BusDevice::CompleteNow(PIRP irp, PURB urb, USBD_STATUS status) {
  if (urb) urb->UrbHeader.Status = status;
  const NTSTATUS nt = UsbdToNtStatus(status);
  irp->IoStatus.Status = nt;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return nt;
}

NTSTATUS BusDevice::SubmitUrb(PIRP irp, PURB urb) {
  const USHORT function = urb->UrbHeader.Function;
  // Must stay ahead of the switch, since the cases read fields that a shorter URB would not
  // contain.
  if (urb->UrbHeader.Length < MinimumUrbLength(function)) {
    return CompleteNow(irp, urb, USBD_STATUS_INVALID_PARAMETER);
  }
  urb->UrbHeader.Status = USBD_STATUS_PENDING;
  switch (function) {
    case URB_FUNCTION_SELECT_CONFIGURATION:
      return SelectConfiguration(irp, urb);
    case URB_FUNCTION_SELECT_INTERFACE:
      return SelectInterface(irp, urb);
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
      // Answered on the spot, without a record or a pending IRP.
      urb->UrbGetCurrentFrameNumber.FrameNumber = backend_->FrameNumber();
      return CompleteNow(irp, urb, USBD_STATUS_SUCCESS);
    case URB_FUNCTION_ABORT_PIPE:
    case URB_FUNCTION_RESET_PIPE: {
      Pipe pipe;
      if (!FindPipe(urb->UrbPipeRequest.PipeHandle, &pipe)) {
        return CompleteNow(irp, urb, USBD_STATUS_INVALID_PIPE_HANDLE);
      }
      // An abort does not go through Submit; it must also wait for the completions of the
      // transfers it ends.
      if (function == URB_FUNCTION_ABORT_PIPE) return AbortPipe(irp, urb, pipe.endpoint.address);
      Pending* p = Acquire(irp, urb);
      p->req.op = BusOp::kResetEndpoint;
      p->req.endpoint = pipe.endpoint.address;
      p->req.pipeType = pipe.endpoint.Type();
      return StartAsync(p);
    }
    case URB_FUNCTION_ISOCH_TRANSFER: {
      auto& t = urb->UrbIsochronousTransfer;
      Pipe pipe;
      if (!FindPipe(t.PipeHandle, &pipe) || pipe.endpoint.Type() != UsbdPipeTypeIsochronous) {
        return CompleteNow(irp, urb, USBD_STATUS_INVALID_PIPE_HANDLE);
      }
      const ULONG n = t.NumberOfPackets;
      // The limit on n is tested before n is used to compute a size, and the size is tested before
      // the loop below reads the packet entries. The direction flag must agree with the endpoint.
      if (n == 0 || n > USBD_MAX_ISO_PACKETS || urb->UrbHeader.Length < GET_ISO_URB_SIZE(n) ||
          t.TransferBuffer == nullptr || t.UrbLink != nullptr ||
          ((t.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0) != pipe.endpoint.In()) {
        return CompleteNow(irp, urb, USBD_STATUS_INVALID_PARAMETER);
      }
      // A packet's space ends where the next begins, so offsets may not decrease or pass the
      // buffer's end. With 576 bytes, offsets 0, 192, 384 give ends 192, 384, 576 and pass;
      // offsets 0, 400, 192 fail at packet 1, since 400 is above 192. Equal offsets pass and give
      // an empty packet.
      for (ULONG i = 0; i < n; ++i) {
        const ULONG end = i + 1 < n ? t.IsoPacket[i + 1].Offset : t.TransferBufferLength;
        if (t.IsoPacket[i].Offset > end || end > t.TransferBufferLength) {
          return CompleteNow(irp, urb, USBD_STATUS_INVALID_PARAMETER);
        }
      }
      Pending* p = Acquire(irp, urb);
      BusRequest& r = p->req;
      r.op = BusOp::kIsochronous;
      r.endpoint = pipe.endpoint.address;
      r.pipeType = UsbdPipeTypeIsochronous;
      r.maxPacketSize = pipe.endpoint.maxPacketSize;
      r.buffer = static_cast<uint8_t*>(t.TransferBuffer);
      r.length = t.TransferBufferLength;
      // Points into the URB itself, so the backend writes packet results straight into the
      // driver's memory, which must stay valid until completion.
      r.packets = t.IsoPacket;
      r.numberOfPackets = n;
      r.asap = (t.TransferFlags & USBD_START_ISO_TRANSFER_ASAP) != 0;
      r.startFrame = t.StartFrame;
      // Done after the last check, so a refused URB keeps its entries, and before the submit,
      // because the backend may finish and write results before it returns.
      for (ULONG i = 0; i < n; ++i) {
        t.IsoPacket[i].Length = 0;
        t.IsoPacket[i].Status = USBD_STATUS_PENDING;
      }
      t.ErrorCount = 0;
      return StartAsync(p);
    }
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: {
      auto& t = urb->UrbBulkOrInterruptTransfer;
      Pipe pipe;
      if (!FindPipe(t.PipeHandle, &pipe) || (pipe.endpoint.Type() != UsbdPipeTypeBulk &&
                                             pipe.endpoint.Type() != UsbdPipeTypeInterrupt)) {
        return CompleteNow(irp, urb, USBD_STATUS_INVALID_PIPE_HANDLE);
      }
      // A zero-length transfer may have a null buffer. The size limit is the one fixed for this
      // pipe when its interface was selected.
      if ((t.TransferBufferLength > 0 && t.TransferBuffer == nullptr) || t.UrbLink != nullptr ||
          t.TransferBufferLength > pipe.maximumTransferSize || pipe.endpoint.maxPacketSize == 0) {
        return CompleteNow(irp, urb, USBD_STATUS_INVALID_PARAMETER);
      }
      Pending* p = Acquire(irp, urb);
      BusRequest& r = p->req;
      r.op = BusOp::kBulkOrInterrupt;
      r.endpoint = pipe.endpoint.address;  // the endpoint decides the direction
      r.pipeType = pipe.endpoint.Type();
      r.maxPacketSize = pipe.endpoint.maxPacketSize;
      r.interval = pipe.endpoint.interval;
      r.shortOk = (t.TransferFlags & USBD_SHORT_TRANSFER_OK) != 0;
      r.buffer = static_cast<uint8_t*>(t.TransferBuffer);
      r.length = t.TransferBufferLength;
      return StartAsync(p);
    }
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT: {
      // Both control shapes keep the buffer fields at the same places.
      auto& c = urb->UrbControlVendorClassRequest;
      // The setup packet's wLength has 16 bits, so 0xFFFF is the longest transfer; this makes the
      // narrowing cast below lossless.
      if (c.TransferBufferLength > 0xFFFF ||
          (c.TransferBufferLength > 0 && c.TransferBuffer == nullptr) || c.UrbLink != nullptr) {
        return CompleteNow(irp, urb, USBD_STATUS_INVALID_PARAMETER);
      }
      SetupPacket s;
      if (function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE) {
        auto& d = urb->UrbControlDescriptorRequest;
        // Device to host, standard request, addressed to the device; the URB's direction flag is
        // not consulted here.
        s.bmRequestType = 0x80;
        s.bRequest = kReqGetDescriptor;
        // The type goes in the high byte and the index in the low one: type 3 with index 1 gives
        // 0x0301.
        s.wValue = static_cast<uint16_t>((d.DescriptorType << 8) | d.Index);
        s.wIndex = d.LanguageId;
      } else {
        // Relies on the function codes being consecutive, the vendor ones below the class ones, in
        // the order device, interface, endpoint. The difference is then the recipient 0, 1 or 2. A
        // class request to an interface with the IN flag becomes 0x80 | 0x20 | 1 = 0xA1; a vendor
        // request to the device without it becomes 0x40.
        const bool vendor = function <= URB_FUNCTION_VENDOR_ENDPOINT;
        const uint8_t recipient = static_cast<uint8_t>(
            function - (vendor ? URB_FUNCTION_VENDOR_DEVICE : URB_FUNCTION_CLASS_DEVICE));
        s.bmRequestType =
            static_cast<uint8_t>(((c.TransferFlags & USBD_TRANSFER_DIRECTION_IN) ? 0x80 : 0) |
                                 ((vendor ? 2 : 1) << 5) | recipient);
        s.bRequest = c.Request;
        s.wValue = c.Value;
        s.wIndex = c.Index;
      }
      s.wLength = static_cast<uint16_t>(c.TransferBufferLength);
      Pending* p = Acquire(irp, urb);
      p->req.op = BusOp::kControl;
      p->req.setup = s;
      p->req.buffer = static_cast<uint8_t*>(c.TransferBuffer);
      p->req.length = c.TransferBufferLength;
      return StartAsync(p);
    }
    default:
      return CompleteNow(irp, urb, USBD_STATUS_INVALID_URB_FUNCTION);
  }
}

// The abort ends every transfer of the endpoint, then completes after their completions have
// run (they are queued to the completion DPC), so a driver that waits for the abort finds its
// transfers back when the wait ends.
NTSTATUS BusDevice::AbortPipe(PIRP irp, PURB urb, uint8_t endpoint) {
  // The abort holds a record of its own, so it counts as pending and completes through the same
  // DPC as a transfer.
  Pending* a = Acquire(irp, urb);
  a->kind = Pending::Kind::kAbort;
  IoMarkIrpPending(irp);
  {
    kernel::race::HiddenLock lock(mutex_);
    // The test is on completed, not finished: a transfer whose result is in but whose DPC has not
    // yet run must still be waited for. With two such transfers the count becomes 3, two for their
    // DPCs and one for this call.
    for (const auto& r : records_) {
      Pending* t = r.get();
      if (t != a && t->inUse && t->submitted && !t->completed &&
          t->kind == Pending::Kind::kTransfer &&
          (t->req.op == BusOp::kIsochronous || t->req.op == BusOp::kBulkOrInterrupt) &&
          t->req.endpoint == endpoint) {
        t->aborts.push_back(a);
        ++a->waitingFor;
      }
    }
    ++a->waitingFor;  // held until the backend has ended them all
  }
  // Called without the mutex, because the backend runs BackendDone before it returns and that
  // takes the mutex.
  backend_->AbortEndpoint(endpoint);
  AbortStepDone(a);
  return STATUS_PENDING;
}

// One transfer an abort waits for has completed (or the abort itself has been carried out).
void BusDevice::AbortStepDone(Pending* a) {
  // The last step completes the abort, after what every step and its sender did.
  kernel::race::Publish(a);
  {
    kernel::race::HiddenLock lock(mutex_);
    // The decrement and the test share one lock, so exactly one caller sees zero and goes on to
    // complete the abort.
    if (--a->waitingFor != 0) return;
    a->finished = true;
  }
  kernel::race::Receive(a);
  a->urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
  a->irp->IoStatus.Status = STATUS_SUCCESS;
  a->irp->IoStatus.Information = 0;
  // Queued rather than completed here, since the last step may itself be running inside another
  // request's completion DPC.
  KeInsertQueueDpc(&a->dpc, nullptr, nullptr);
}

NTSTATUS BusDevice::SelectConfiguration(PIRP irp, PURB urb) {
  auto& sc = urb->UrbSelectConfiguration;
  if (sc.ConfigurationDescriptor == nullptr) {
    // Unconfigure: the pipes go away.
    std::vector<Pipe> old;
    {
      kernel::race::HiddenLock lock(mutex_);
      // Taking the pipes out first means a new URB with an old handle is refused while the old
      // transfers are being ended. They stay gone even if the request then fails.
      old.swap(pipes_);
    }
    for (const Pipe& p : old) backend_->AbortEndpoint(p.endpoint.address);
    // The record's config stays null, which is how FinishSelect recognises an unconfigure.
    Pending* p = Acquire(irp, urb);
    p->kind = Pending::Kind::kSelectConfiguration;
    p->req.op = BusOp::kSetConfiguration;
    p->req.configurationValue = 0;
    return StartAsync(p);
  }
  // The descriptor is the driver's copy of what the device sent: check it before use, and keep
  // our own copy for later interface selections.
  const size_t total = sc.ConfigurationDescriptor->wTotalLength;
  auto config = std::make_unique<Configuration>();
  if (!ParseConfiguration(sc.ConfigurationDescriptor, total, config.get(), nullptr)) {
    return CompleteNow(irp, urb, USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR);
  }
  // The interface records follow each other inside the URB's Length.
  size_t offset = offsetof(_URB_SELECT_CONFIGURATION, Interface);
  std::vector<std::pair<uint8_t, uint8_t>> steps;
  size_t records = 0;
  // The fixed part of a record must fit before its fields are read; a remainder smaller than that
  // is ignored.
  while (offset + offsetof(USBD_INTERFACE_INFORMATION, Pipes) <= urb->UrbHeader.Length) {
    auto* info =
        reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<uint8_t*>(urb) + offset);
    // The lower bound also guarantees progress: a Length of zero would keep the loop on the same
    // record.
    if (info->Length < offsetof(USBD_INTERFACE_INFORMATION, Pipes) ||
        offset + info->Length > urb->UrbHeader.Length) {
      return CompleteNow(irp, urb, USBD_STATUS_INVALID_PARAMETER);
    }
    const InterfaceSetting* s = config->Find(info->InterfaceNumber, info->AlternateSetting);
    // The setting must exist in the descriptor, and the record must hold one pipe entry per
    // endpoint, because FinishSelect later writes that many.
    if (s == nullptr || info->Length < GET_USBD_INTERFACE_SIZE(s->endpoints.size())) {
      return CompleteNow(irp, urb, USBD_STATUS_INVALID_PARAMETER);
    }
    // One interface may appear once; a second record would open a second set of pipes for it.
    for (const auto& st : steps) {
      if (st.first == info->InterfaceNumber)
        return CompleteNow(irp, urb, USBD_STATUS_INVALID_PARAMETER);
    }
    steps.emplace_back(info->InterfaceNumber, info->AlternateSetting);
    offset += info->Length;
    ++records;
  }
  if (records == 0) return CompleteNow(irp, urb, USBD_STATUS_INVALID_PARAMETER);

  std::vector<Pipe> old;
  {
    kernel::race::HiddenLock lock(mutex_);
    // Copied, not swapped: the old pipes and handles stay listed until the device accepts the new
    // configuration, and remain if it refuses.
    old = pipes_;
  }
  for (const Pipe& p : old) backend_->AbortEndpoint(p.endpoint.address);

  Pending* p = Acquire(irp, urb);
  p->kind = Pending::Kind::kSelectConfiguration;
  p->config = std::move(config);
  p->configBytes.assign(reinterpret_cast<uint8_t*>(sc.ConfigurationDescriptor),
                        reinterpret_cast<uint8_t*>(sc.ConfigurationDescriptor) + total);
  // Records for (interface 0, alternate 0) and (interface 1, alternate 2) leave a single step, (1,
  // 2), which BackendDone sends once SET_CONFIGURATION has succeeded.
  for (const auto& st : steps) {
    if (st.second != 0) p->steps.push_back(st);  // alternate 0 is what SET_CONFIGURATION selects
  }
  p->req.op = BusOp::kSetConfiguration;
  p->req.configurationValue = p->config->value;
  return StartAsync(p);
}

NTSTATUS BusDevice::SelectInterface(PIRP irp, PURB urb) {
  auto& si = urb->UrbSelectInterface;
  const InterfaceSetting* s = nullptr;
  std::vector<Pipe> old;
  {
    kernel::race::HiddenLock lock(mutex_);
    // A handle from an earlier selection does not match, which leaves s null and the request
    // refused below.
    if (config_ && si.ConfigurationHandle == configHandle_) {
      s = config_->Find(si.Interface.InterfaceNumber, si.Interface.AlternateSetting);
      for (const Pipe& pipe : pipes_) {
        if (pipe.interfaceNumber == si.Interface.InterfaceNumber) old.push_back(pipe);
      }
    }
  }
  // Cannot wrap below zero: the minimum length test in SubmitUrb already covers this offset plus
  // the record's fixed part.
  const size_t room = urb->UrbHeader.Length - offsetof(_URB_SELECT_INTERFACE, Interface);
  if (s == nullptr || room < GET_USBD_INTERFACE_SIZE(s->endpoints.size()) ||
      si.Interface.Length < GET_USBD_INTERFACE_SIZE(s->endpoints.size())) {
    return CompleteNow(irp, urb, USBD_STATUS_INVALID_PARAMETER);
  }
  // Transfers on the other interfaces keep running.
  for (const Pipe& pipe : old) backend_->AbortEndpoint(pipe.endpoint.address);
  Pending* p = Acquire(irp, urb);
  p->kind = Pending::Kind::kSelectInterface;
  p->req.op = BusOp::kSetInterface;
  p->req.interfaceNumber = s->number;
  p->req.alternateSetting = s->alternate;
  return StartAsync(p);
}

NTSTATUS BusDevice::StartAsync(Pending* p) {
  PIRP irp = p->irp;
  // Must precede the submit, since the request may complete before the backend call returns, and
  // it has to match the STATUS_PENDING returned below.
  IoMarkIrpPending(irp);
  {
    kernel::race::HiddenLock lock(mutex_);
    ++p->refs;  // keeps the record while this call looks at it after the submit
    p->submitted = true;
  }
  // Installed before the Cancel flag is read. In the opposite order, a cancel arriving between the
  // two would find no routine and go unnoticed here.
  IoSetCancelRoutine(irp, &BusDevice::CancelRoutine);
  // Getting the routine back means no cancel routine will run, so this thread ends the request.
  // Getting null means IoCancelIrp has taken it; the request is then submitted as usual and
  // cancelled by the check after the submit or by the routine.
  if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
    // Cancelled before it reached the bus.
    p->req.status = USBD_STATUS_CANCELED;
    BackendDone(&p->req);
  } else {
    if (p->kind == Pending::Kind::kPort)
      backend_->SubmitPort(&p->req);
    else
      backend_->Submit(&p->req);
    // A cancel routine that ran before the submit found nothing to cancel: cancel it now. The
    // IRP is still ours while the request has not finished.
    bool cancel = false;
    {
      kernel::race::HiddenLock lock(mutex_);
      // The order of the test matters: once finished is set, the IRP may be completed and freed,
      // so its Cancel flag may not be read.
      cancel = !p->finished && irp->Cancel;
    }
    // Outside the mutex because the backend may call BackendDone from here. The extra reference
    // keeps the request memory from being reused meanwhile.
    if (cancel) backend_->Cancel(&p->req);
  }
  Release(p);
  return STATUS_PENDING;
}

// Runs from BackendDone after the device has accepted the last step, and makes the new state
// visible under one lock. It reports failure by changing the URB's status, which BackendDone reads
// again afterwards.
void BusDevice::FinishSelect(Pending* p) {
  PURB urb = p->urb;
  kernel::race::HiddenLock lock(mutex_);
  if (p->kind == Pending::Kind::kSelectConfiguration) {
    if (p->config == nullptr) {  // unconfigured
      config_.reset();
      configBytes_.clear();
      configHandle_ = 0;
      pipes_.clear();
      return;
    }
    config_ = std::move(p->config);
    configBytes_ = std::move(p->configBytes);
    // The counter makes the handle differ from the previous selection's, even for the same
    // configuration. With the counter at 0x100 and configuration value 1 it is 0xC0000000 |
    // 0x10000 | 1 = 0xC0010001.
    configHandle_ = 0xC0000000u | (nextHandle_++ & 0xFFFF) << 8 | config_->value;
    pipes_.clear();
    urb->UrbSelectConfiguration.ConfigurationHandle = configHandle_;
    size_t offset = offsetof(_URB_SELECT_CONFIGURATION, Interface);
    // Walks the records again just as SelectConfiguration did, so the driver must leave the URB
    // unchanged while the request is pending.
    while (offset + offsetof(USBD_INTERFACE_INFORMATION, Pipes) <= urb->UrbHeader.Length) {
      auto* info =
          reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<uint8_t*>(urb) + offset);
      const InterfaceSetting* s = config_->Find(info->InterfaceNumber, info->AlternateSetting);
      if (s == nullptr) {  // checked when the request was taken; never trust it blindly
        urb->UrbHeader.Status = USBD_STATUS_INVALID_PARAMETER;
        return;
      }
      OpenPipes(info, *s, &pipes_);
      offset += info->Length;
    }
    return;
  }
  // Select interface: the setting's new pipes replace the interface's old ones.
  auto& info = urb->UrbSelectInterface.Interface;
  // Looked up anew, because another selection may have replaced or cleared the configuration while
  // the bus was busy.
  const InterfaceSetting* s =
      config_ ? config_->Find(info.InterfaceNumber, info.AlternateSetting) : nullptr;
  if (s == nullptr) {  // the configuration changed under the request
    urb->UrbHeader.Status = USBD_STATUS_INVALID_PARAMETER;
    return;
  }
  // The list is built aside and swapped in at the end; pipes of other interfaces keep their
  // handles.
  std::vector<Pipe> kept;
  for (const Pipe& pipe : pipes_) {
    if (pipe.interfaceNumber != info.InterfaceNumber) kept.push_back(pipe);
  }
  OpenPipes(&info, *s, &kept);
  info.Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(s->endpoints.size()));
  pipes_.swap(kept);
}

// New handles for the pipes of one interface setting, appended to `out`, and the caller's
// interface information filled in from them (mutex_ held).
void BusDevice::OpenPipes(PUSBD_INTERFACE_INFORMATION info, const InterfaceSetting& s,
                          std::vector<Pipe>* out) {
  // An index, not a pointer, because push_back may move the elements. With two pipes already
  // listed, the new ones start at index 2.
  const size_t first = out->size();
  for (size_t i = 0; i < s.endpoints.size(); ++i) {
    Pipe pipe;
    // Pipes, interfaces and configurations draw on one counter. If the configuration took 0x100,
    // an interface with two endpoints gets pipes 0x101 and 0x102 and interface handle 0x103.
    pipe.handle = nextHandle_++;
    pipe.interfaceNumber = s.number;
    pipe.endpoint = s.endpoints[i];
    // The driver's wish is read here, before FillInterface overwrites the field with the value in
    // force; zero asks for the default.
    pipe.maximumTransferSize = info->Pipes[i].MaximumTransferSize;
    if (pipe.maximumTransferSize == 0)
      pipe.maximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
    out->push_back(pipe);
  }
  FillInterface(info, s, nextHandle_++, out->data() + first);
}

// May run on a backend thread or inside the submitting call, so it does not complete the IRP
// itself but leaves that to the DPC.
void BusDevice::BackendDone(BusRequest* request) {
  auto* p = static_cast<Pending*>(request->context);
  BusDevice* bus = p->bus;
  // The next SET_INTERFACE of a configuration selection.
  if (p->kind == Pending::Kind::kSelectConfiguration && request->status == USBD_STATUS_SUCCESS &&
      p->step < p->steps.size()) {
    // Between two steps the backend holds nothing, so a cancel made then would have no effect
    // there; the flag is tested before the next step is sent.
    if (p->irp->Cancel) {
      request->status = USBD_STATUS_CANCELED;
    } else {
      // The index moves on before the submit, because Submit may call back into this function
      // before it returns. Record, request and cancel routine carry over from step to step.
      const auto st = p->steps[p->step++];
      request->op = BusOp::kSetInterface;
      request->interfaceNumber = st.first;
      request->alternateSetting = st.second;
      bus->backend_->Submit(request);
      return;
    }
  }
  PURB urb = p->urb;
  NTSTATUS nt = UsbdToNtStatus(request->status);
  switch (p->kind) {
    case Pending::Kind::kTransfer:
      urb->UrbHeader.Status = request->status;
      if (request->op == BusOp::kIsochronous) {
        urb->UrbIsochronousTransfer.ErrorCount = request->errorCount;
        urb->UrbIsochronousTransfer.StartFrame = request->startFrame;
      } else if (request->op == BusOp::kBulkOrInterrupt) {
        // The field held the requested length on the way in and holds the bytes moved on the way
        // out, also after an error or a cancel.
        urb->UrbBulkOrInterruptTransfer.TransferBufferLength = request->actualLength;
      } else if (request->op == BusOp::kControl) {
        urb->UrbControlVendorClassRequest.TransferBufferLength = request->actualLength;
      }
      break;
    case Pending::Kind::kSelectConfiguration:
    case Pending::Kind::kSelectInterface:
      urb->UrbHeader.Status = request->status;
      if (request->status == USBD_STATUS_SUCCESS) bus->FinishSelect(p);
      // FinishSelect may have turned a success into an error, so the IRP's status is derived again
      // from the URB.
      nt = UsbdToNtStatus(urb->UrbHeader.Status);
      break;
    case Pending::Kind::kPort:
      if (request->op == BusOp::kGetPortStatus && request->status == USBD_STATUS_SUCCESS)
        *p->portStatusOut = request->portStatus;
      break;
    case Pending::Kind::kAbort:
      break;
  }
  {
    kernel::race::HiddenLock lock(bus->mutex_);
    // From here on CancelRoutine and StartAsync leave the request alone.
    p->finished = true;
  }
  // Under the cancel spin lock: an IoCancelIrp that took the routine has then finished with
  // the request (the routine drops the lock first thing) before the completion touches it.
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  IoSetCancelRoutine(p->irp, nullptr);
  IoReleaseCancelSpinLock(irql);
  p->irp->IoStatus.Status = nt;
  p->irp->IoStatus.Information = 0;
  // The last use of the record here: the DPC may complete the IRP and return the record at once.
  KeInsertQueueDpc(&p->dpc, nullptr, nullptr);
}

VOID NTAPI BusDevice::CompleteDpc(PKDPC, PVOID context, PVOID, PVOID) {
  auto* p = static_cast<Pending*>(context);
  BusDevice* bus = p->bus;
  PIRP irp = p->irp;
  // Lowered before the completion, so an owner woken by it does not find its own request still
  // counted as pending.
  bus->pending_.fetch_sub(1);
  IoCompleteRequest(irp, IO_NO_INCREMENT);  // the owner may reuse or free the IRP from here on
  std::vector<Pending*> aborts;
  {
    kernel::race::HiddenLock lock(bus->mutex_);
    // Setting the flag and taking the list under one lock loses no abort: one that scanned earlier
    // is in the list, and one that scans later no longer counts this transfer.
    p->completed = true;
    aborts.swap(p->aborts);
  }
  // Done without the mutex, which AbortStepDone takes itself.
  for (Pending* a : aborts) bus->AbortStepDone(a);
  bus->Release(p);
}

VOID NTAPI BusDevice::CancelRoutine(PDEVICE_OBJECT device, PIRP irp) {
  // Everything needed is read while the cancel lock keeps the request from completing: once it
  // is released the request may complete, be freed or be sent again (the serial tells a record
  // that went on to carry another request).
  auto* candidate = static_cast<Pending*>(irp->Tail.Overlay.DriverContext[0]);
  const auto serial = reinterpret_cast<uintptr_t>(irp->Tail.Overlay.DriverContext[1]);
  IoReleaseCancelSpinLock(irp->CancelIrql);
  BusDevice* bus = *static_cast<BusDevice**>(device->DeviceExtension);
  Pending* p = nullptr;
  {
    kernel::race::HiddenLock lock(bus->mutex_);
    for (const auto& r : bus->records_) {
      // The pointer is matched against the pool before it is followed. If the routine read serial
      // 7 and the record now carries request 8, the test fails and the new request is not
      // cancelled by mistake.
      if (r.get() == candidate && candidate->inUse && candidate->serial == serial &&
          !candidate->finished) {
        p = candidate;
        // Keeps the record from being reused between dropping the lock and the backend call.
        ++p->refs;
        break;
      }
    }
  }
  if (p == nullptr) return;
  // The request may have ended in the meantime; the backend then no longer holds it and does
  // nothing.
  bus->backend_->Cancel(&p->req);
  bus->Release(p);
}

}  // namespace qx::usb
