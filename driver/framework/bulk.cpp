// Bulk and interrupt transfers: starting one in chunks (with a bounce buffer for reads of less
// than a packet), its completion, cancelling and suspending it, and the three services of the
// query-interface table that start and cancel them.
#include "driver/framework/records.h"

namespace {

PUSBD_PIPE_INFORMATION PipeInfo(PCamDeviceExtension d, ULONG pipe) {
  PUSBD_INTERFACE_INFORMATION info = d->InterfaceInfo;
  if (info == nullptr || d->PipeTable == nullptr || pipe >= info->NumberOfPipes) return nullptr;
  return &info->Pipes[pipe];
}

void ReleaseParts(PCamTransfer t) {
  CamFree(t->BulkUrb);
  CamFree(t->BounceBuffer);
  if (t->DataIrp != nullptr && t->DataIrp != CAM_NO_IRP) IoFreeIrp(t->DataIrp);
  t->BulkUrb = nullptr;
  t->BounceBuffer = nullptr;
  t->DataIrp = nullptr;
}

// The parts, and the record itself when it belongs to no stream.
void ReleaseTransfer(PCamTransfer t) {
  ReleaseParts(t);
  if (t->Stream == nullptr) CamFree(t);
}

// Reads of less than a packet go through the bounce buffer; IN requests are whole packets.
void ShapeChunk(PCamTransfer t, const USBD_PIPE_INFORMATION& pipe) {
  if (!USB_ENDPOINT_DIRECTION_IN(pipe.EndpointAddress)) return;
  const ULONG packet = pipe.MaximumPacketSize;
  if (t->ChunkLength < packet) {
    t->Bounced = 1;
    t->SavedPosition = t->Position;
    t->Position = t->BounceBuffer;
    t->ChunkLength = packet;
  }
  t->ChunkLength -= t->ChunkLength % packet;
}

void BuildBulkUrb(PCamTransfer t, const USBD_PIPE_INFORMATION& pipe) {
  auto* u = &t->BulkUrb->UrbBulkOrInterruptTransfer;
  std::memset(u, 0, sizeof(*u));
  u->Hdr.Length = sizeof(*u);
  u->Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
  u->PipeHandle = pipe.PipeHandle;
  u->TransferBufferLength = t->ChunkLength;
  u->TransferBuffer = t->Position;
  u->TransferBufferMDL = nullptr;
  u->UrbLink = nullptr;
  u->TransferFlags = USBD_SHORT_TRANSFER_OK | (USB_ENDPOINT_DIRECTION_IN(pipe.EndpointAddress)
                                                   ? USBD_TRANSFER_DIRECTION_IN
                                                   : USBD_TRANSFER_DIRECTION_OUT);
}

void PrepareBulkIrp(PCamTransfer t) {
  PIRP irp = t->DataIrp;
  IoReuseIrp(irp, STATUS_SUCCESS);
  irp->Cancel = FALSE;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = t->BulkUrb;
  IoSetCompletionRoutine(irp, CamBulkComplete, t, TRUE, TRUE, TRUE);
}

void SetActive(PCamDeviceExtension d, ULONG pipe, PCamTransfer expect, PCamTransfer value) {
  KIRQL irql;
  KeAcquireSpinLock(&d->PipeTableLock, &irql);
  if (d->PipeTable[pipe].ActiveTransfer == expect) d->PipeTable[pipe].ActiveTransfer = value;
  KeReleaseSpinLock(&d->PipeTableLock, irql);
}

PCamTransfer ActiveOf(PCamDeviceExtension d, ULONG pipe) {
  KIRQL irql;
  KeAcquireSpinLock(&d->PipeTableLock, &irql);
  PCamTransfer t = d->PipeTable[pipe].ActiveTransfer;
  KeReleaseSpinLock(&d->PipeTableLock, irql);
  return t;
}

// Hands a transfer to the canceller waiting for it; true when one waits.
bool HandOverToCanceller(PCamDeviceExtension d, PCamTransfer t) {
  KIRQL irql;
  KeAcquireSpinLock(&d->PipeTableLock, &irql);
  const bool waiting = (t->CancelWait & 1) != 0;
  if (waiting) t->CancelWait &= ~1;
  KeReleaseSpinLock(&d->PipeTableLock, irql);
  if (waiting) {
    __atomic_store_n(&t->PendingIrps, 0, __ATOMIC_SEQ_CST);
    KeSetEvent(&t->CancelEvent, IO_NO_INCREMENT, FALSE);  // the canceller owns it from here
  }
  return waiting;
}

// At the end of a transfer: hands it to a canceller that waits for it (true), or takes it off its
// pipe (false), in one step so that a canceller never waits for a transfer that has gone.
bool HandOverOrDetach(PCamDeviceExtension d, PCamTransfer t) {
  KIRQL irql;
  KeAcquireSpinLock(&d->PipeTableLock, &irql);
  const bool waiting = (t->CancelWait & 1) != 0;
  if (waiting) {
    t->CancelWait &= ~1;
  } else if (d->PipeTable[t->PipeIndex].ActiveTransfer == t) {
    d->PipeTable[t->PipeIndex].ActiveTransfer = nullptr;
  }
  KeReleaseSpinLock(&d->PipeTableLock, irql);
  if (waiting) {
    __atomic_store_n(&t->PendingIrps, 0, __ATOMIC_SEQ_CST);
    KeSetEvent(&t->CancelEvent, IO_NO_INCREMENT, FALSE);
  }
  return waiting;
}

// Starts a transfer again with the values it was started with (Loop, resume): the same record
// and parts, so that its pipe never shows free in between. `length` is the old ChunkLength.
void Restart(PCamDeviceExtension d, PCamTransfer t) {
  PUSBD_PIPE_INFORMATION info = PipeInfo(d, t->PipeIndex);
  const ULONG pipe = t->PipeIndex;
  if (info == nullptr || info->MaximumPacketSize == 0) {
    SetActive(d, pipe, t, nullptr);
    if (t->Completion != nullptr)
      t->Completion(CamDeviceDataOf(d), t->CompletionContext, STATUS_INVALID_PARAMETER);
    ReleaseTransfer(t);
    return;
  }
  const ULONG length = t->ChunkLength;
  t->Position = t->SavedPosition;
  t->Bounced = 0;
  t->Total = 0;
  t->Remaining = length;
  const ULONG most = info->MaximumTransferSize != 0 ? info->MaximumTransferSize : length;
  t->ChunkLength = length < most ? length : most;
  ShapeChunk(t, *info);
  BuildBulkUrb(t, *info);
  __atomic_store_n(&t->PendingIrps, 1, __ATOMIC_SEQ_CST);
  KIRQL irql;
  KeAcquireSpinLock(&d->PipeTableLock, &irql);
  const bool cancelling = (t->CancelWait & 1) != 0;
  // Once the device is uninitialised the transfer ends; it leaves its pipe in the same hold of
  // the lock, so that the uninitialisation either finds it there (and cancels it) or not at all.
  const bool ended = !cancelling && CamLoad(&d->InitState) == CAM_INIT_NONE;
  if (cancelling) {
    t->CancelWait &= ~1;
  } else if (ended) {
    if (d->PipeTable[pipe].ActiveTransfer == t) d->PipeTable[pipe].ActiveTransfer = nullptr;
    if (d->PipeTable[pipe].SuspendedTransfer == t) d->PipeTable[pipe].SuspendedTransfer = nullptr;
  } else {
    d->PipeTable[pipe].ActiveTransfer = t;
    if (d->PipeTable[pipe].SuspendedTransfer == t) d->PipeTable[pipe].SuspendedTransfer = nullptr;
  }
  KeReleaseSpinLock(&d->PipeTableLock, irql);
  if (cancelling) {
    __atomic_store_n(&t->PendingIrps, 0, __ATOMIC_SEQ_CST);
    KeSetEvent(&t->CancelEvent, IO_NO_INCREMENT, FALSE);
    return;
  }
  if (ended) {
    if (t->Completion != nullptr)
      t->Completion(CamDeviceDataOf(d), t->CompletionContext, STATUS_DEVICE_DATA_ERROR);
    ReleaseTransfer(t);
    return;
  }
  PCamStreamExtension s = t->Stream;
  PrepareBulkIrp(t);
  if (IoCallDriver(d->BusDevice, t->DataIrp) != STATUS_PENDING && s != nullptr)
    CamStore(&s->NeedsReset, 1);
}

NTSTATUS StartService(PCamDeviceExtension d, ULONG pipe, PVOID buffer, ULONG length,
                      PCAM_COMPLETION_ROUTINE completion, PVOID context, BOOLEAN interrupt,
                      BOOLEAN loop, BOOLEAN* sent) {
  if (!interrupt && buffer == nullptr) {
    *sent = TRUE;  // the still frame reports through its read
    return CamStartBulkFrame(d, pipe);
  }
  return CamStartBulkTransferEx(d, nullptr, buffer, length, pipe, completion, context,
                                interrupt ? loop : FALSE, interrupt, sent);
}

// Services called at DISPATCH_LEVEL or above run from a work item at passive level.
NTSTATUS DeferService(PCamDeviceExtension d, ULONG pipe, PVOID buffer, ULONG length,
                      PCAM_COMPLETION_ROUTINE completion, PVOID context, BOOLEAN interrupt,
                      BOOLEAN loop) {
  PCamWorkItem item = CamNewWorkItem(CamWorkBulkService, d);
  if (item == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  item->Pipe = pipe;
  item->Buffer = buffer;
  item->Length32 = length;
  item->Callback = completion;
  item->Context = context;
  item->Interrupt = interrupt;
  item->Loop = loop;
  CamQueueWork(item, DelayedWorkQueue);
  return STATUS_PENDING;
}

}  // namespace

NTSTATUS CamStartBulkTransferEx(PCamDeviceExtension d, PCamStreamExtension s, PVOID buffer,
                                ULONG length, ULONG pipe, PCAM_COMPLETION_ROUTINE completion,
                                PVOID context, BOOLEAN loop, BOOLEAN signalEvent, BOOLEAN* sent) {
  if (sent != nullptr) *sent = FALSE;
  PUSBD_PIPE_INFORMATION info = PipeInfo(d, pipe);
  if (info == nullptr || info->MaximumPacketSize == 0) return STATUS_INVALID_PARAMETER;
  const ULONG packet = info->MaximumPacketSize;
  PCamTransfer t =
      s != nullptr ? &s->Transfers[0] : static_cast<PCamTransfer>(CamAlloc(sizeof(CamTransfer)));
  if (t == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(t, 0, sizeof(*t));
  t->Signature = CAM_TRANSFER_SIGNATURE;
  t->Device = d;
  t->Stream = s;
  t->PipeIndex = pipe;
  t->PendingIrps = 0;
  t->BulkUrb = static_cast<PURB>(CamAllocZero(sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER)));
  t->BounceBuffer = static_cast<PUCHAR>(CamAlloc(2 * packet));
  t->DataIrp = IoAllocateIrp(d->BusDevice->StackSize, FALSE);
  t->SyncIrp = CAM_NO_IRP;
  if (t->BulkUrb == nullptr || t->BounceBuffer == nullptr || t->DataIrp == nullptr) {
    ReleaseTransfer(t);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  t->Position = t->SavedPosition = static_cast<PUCHAR>(buffer);
  t->Bounced = 0;
  t->Completion = completion;
  t->CompletionContext = context;
  t->Loop = loop;
  t->SignalEvent = signalEvent;
  t->Remaining = length;
  const ULONG most = info->MaximumTransferSize != 0 ? info->MaximumTransferSize : length;
  t->ChunkLength = length < most ? length : most;
  ShapeChunk(t, *info);
  BuildBulkUrb(t, *info);
  t->PendingIrps = 1;
  PrepareBulkIrp(t);
  // The state is looked at and the transfer made the pipe's in one hold of the lock: an
  // uninitialisation marks the device first and then cancels what it finds on the pipes.
  KIRQL irql;
  KeAcquireSpinLock(&d->PipeTableLock, &irql);
  const bool uninitialised = CamLoad(&d->InitState) == CAM_INIT_NONE;
  if (!uninitialised) d->PipeTable[pipe].ActiveTransfer = t;
  KeReleaseSpinLock(&d->PipeTableLock, irql);
  if (uninitialised) {
    ReleaseTransfer(t);
    return STATUS_DEVICE_DATA_ERROR;
  }
  if (sent != nullptr) *sent = TRUE;
  // The request may complete (and its record go) before the call returns: t is not touched after.
  const NTSTATUS status = IoCallDriver(d->BusDevice, t->DataIrp);
  if (status != STATUS_PENDING && s != nullptr) CamStore(&s->NeedsReset, 1);
  return status;
}

NTSTATUS CamStartBulkTransfer(PCamDeviceExtension d, PCamStreamExtension s, PVOID buffer,
                              ULONG length, ULONG pipe, PCAM_COMPLETION_ROUTINE completion,
                              PVOID context, BOOLEAN loop, BOOLEAN signalEvent) {
  return CamStartBulkTransferEx(d, s, buffer, length, pipe, completion, context, loop, signalEvent,
                                nullptr);
}

NTSTATUS CamBulkComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* t = static_cast<PCamTransfer>(context);
  PCamDeviceExtension d = t->Device;
  PCamStreamExtension s = t->Stream;
  if (HandOverToCanceller(d, t)) return STATUS_MORE_PROCESSING_REQUIRED;
  if (s != nullptr && !CamLoad(&s->Streaming)) CamStore(&s->NeedsReset, 1);
  __atomic_sub_fetch(&t->PendingIrps, 1, __ATOMIC_SEQ_CST);
  const auto& urb = t->BulkUrb->UrbBulkOrInterruptTransfer;
  ULONG n = urb.TransferBufferLength < t->ChunkLength ? urb.TransferBufferLength : t->ChunkLength;
  const USBD_STATUS result = urb.Hdr.Status;
  const ULONG pipe = t->PipeIndex;
  PVOID data = CamDeviceDataOf(d);

  if (result == USBD_STATUS_SUCCESS) {
    bool done = n < t->ChunkLength;  // a short request ends the transfer
    if (t->Bounced) {
      // A packet may bring more than was asked for: the caller gets what it asked for, and the
      // transfer ends there.
      if (n > t->Remaining) {
        n = t->Remaining;
        done = true;
      }
      std::memcpy(t->SavedPosition, t->BounceBuffer, n);
      t->Position = t->SavedPosition;
      t->Bounced = 0;
    }
    t->Total += n;
    t->Position += n;
    t->Remaining -= n;
    PUSBD_PIPE_INFORMATION info = PipeInfo(d, pipe);
    if (t->Remaining != 0 && !done && info != nullptr) {
      if (t->ChunkLength > t->Remaining) t->ChunkLength = t->Remaining;
      ShapeChunk(t, *info);
      BuildBulkUrb(t, *info);
      __atomic_store_n(&t->PendingIrps, 1, __ATOMIC_SEQ_CST);
      if (HandOverToCanceller(d, t)) return STATUS_MORE_PROCESSING_REQUIRED;
      SetActive(d, pipe, t, t);
      PrepareBulkIrp(t);
      if (IoCallDriver(d->BusDevice, irp) != STATUS_PENDING && s != nullptr)
        CamStore(&s->NeedsReset, 1);
      return STATUS_MORE_PROCESSING_REQUIRED;
    }
    if (s == nullptr && t->Loop) {
      // A looping read stays the pipe's transfer while its callback runs and it starts again.
      if (HandOverToCanceller(d, t)) return STATUS_MORE_PROCESSING_REQUIRED;
      if (t->Completion != nullptr) t->Completion(data, t->CompletionContext, STATUS_SUCCESS);
      if (t->SignalEvent) CamSignalDeviceEvent(d);
      Restart(d, t);
      return STATUS_MORE_PROCESSING_REQUIRED;
    }
    if (HandOverOrDetach(d, t)) return STATUS_MORE_PROCESSING_REQUIRED;
    if (s != nullptr) {
      const ULONG total = t->Total;
      ReleaseParts(t);
      CamQueueBulkFrameCompletion(s, STATUS_SUCCESS, total);
      return STATUS_MORE_PROCESSING_REQUIRED;
    }
    // A transfer that ran to its end is reported as a success.
    if (t->Completion != nullptr) t->Completion(data, t->CompletionContext, STATUS_SUCCESS);
    if (t->SignalEvent) CamSignalDeviceEvent(d);
    ReleaseTransfer(t);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }

  // Cancelled by someone other than a waiting canceller (a pipe abort, a port reset), or failed:
  // the transfer ends and its owner hears of it.
  NTSTATUS status = irp->IoStatus.Status;
  if (USBD_STATUS(result) == USBD_STATUS(USBD_STATUS_CANCELED)) {
    status = STATUS_CANCELLED;
  } else if (NT_SUCCESS(status)) {
    status = STATUS_UNSUCCESSFUL;
  }
  if (HandOverOrDetach(d, t)) return STATUS_MORE_PROCESSING_REQUIRED;
  if (s != nullptr) {
    const ULONG total = t->Total;
    ReleaseParts(t);
    CamQueueBulkFrameCompletion(s, status, total);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  if (t->Completion != nullptr) t->Completion(data, t->CompletionContext, status);
  ReleaseTransfer(t);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS CamCancelPipeTransfer(PCamDeviceExtension d, ULONG pipe, BOOLEAN suspend) {
  if (PipeInfo(d, pipe) == nullptr) return STATUS_INVALID_PARAMETER;
  KIRQL irql;
  KeAcquireSpinLock(&d->PipeTableLock, &irql);
  PCamTransfer t = d->PipeTable[pipe].ActiveTransfer;
  if (t != nullptr) {
    KeInitializeEvent(&t->CancelEvent, NotificationEvent, FALSE);
    t->CancelWait |= 1;
    if (suspend) {
      d->PipeTable[pipe].SuspendedTransfer = t;
      d->PipeTable[pipe].ActiveTransfer = nullptr;
    }
  }
  KeReleaseSpinLock(&d->PipeTableLock, irql);
  if (t == nullptr) return STATUS_SUCCESS;
  IoCancelIrp(t->DataIrp);
  const NTSTATUS result =
      KeWaitForSingleObject(&t->CancelEvent, Executive, KernelMode, FALSE, nullptr);
  if (suspend) return result;  // started again after the alternate-setting change
  SetActive(d, pipe, t, nullptr);
  if (t->Completion != nullptr)
    t->Completion(CamDeviceDataOf(d), t->CompletionContext, STATUS_CANCELLED);
  ReleaseTransfer(t);
  return result;
}

void CamCancelServiceTransfers(PCamDeviceExtension d) {
  const ULONG pipes = d->InterfaceInfo != nullptr ? d->InterfaceInfo->NumberOfPipes : 0;
  for (ULONG j = 0; d->PipeTable != nullptr && j < pipes; ++j) {
    PCamTransfer t = ActiveOf(d, j);
    if (t != nullptr && t->Stream == nullptr) CamCancelPipeTransfer(d, j, FALSE);
  }
}

NTSTATUS CamSuspendAllTransfers(PCamDeviceExtension d) {
  NTSTATUS status = STATUS_SUCCESS;
  const ULONG pipes = d->InterfaceInfo != nullptr ? d->InterfaceInfo->NumberOfPipes : 0;
  for (ULONG j = 0; d->PipeTable != nullptr && j < pipes; ++j) {
    if (ActiveOf(d, j) != nullptr) status = CamCancelPipeTransfer(d, j, TRUE);
  }
  return status;
}

void CamResumeAllTransfers(PCamDeviceExtension d) {
  const ULONG pipes = d->InterfaceInfo != nullptr ? d->InterfaceInfo->NumberOfPipes : 0;
  for (ULONG j = 0; d->PipeTable != nullptr && j < pipes; ++j) {
    KIRQL irql;
    KeAcquireSpinLock(&d->PipeTableLock, &irql);
    PCamTransfer t = d->PipeTable[j].SuspendedTransfer;
    KeReleaseSpinLock(&d->PipeTableLock, irql);
    if (t != nullptr) Restart(d, t);  // it leaves the suspended slot as it becomes active
  }
}

NTSTATUS CamStartBulkFrame(PCamDeviceExtension d, ULONG pipe) {
  PCamStreamExtension s = nullptr;
  for (ULONG n = 0; n < CAM_MAX_STREAMS && s == nullptr; ++n) {
    PCamStreamExtension candidate = __atomic_load_n(&d->Streams[n], __ATOMIC_ACQUIRE);
    if (candidate != nullptr && d->OpenCount[n] != 0 &&
        candidate->DataPipe == static_cast<LONG>(pipe))
      s = candidate;
  }
  if (s == nullptr) return STATUS_INVALID_PARAMETER;
  PCamReadExtension r = CamPopRead(s);
  if (r == nullptr) return STATUS_INVALID_PARAMETER;
  KIRQL irql;
  KeAcquireSpinLock(&s->CurrentReadLock, &irql);
  s->CurrentRead = r;
  KeReleaseSpinLock(&s->CurrentReadLock, irql);
  r->FrameLength = r->RawBufferSize;
  d->Callbacks.DevBeginFrame(CamDeviceDataOf(d), r->DeviceFrameContext, s->StreamNumber,
                             &r->FrameLength);
  const ULONG length = r->FrameLength < r->RawBufferSize ? r->FrameLength : r->RawBufferSize;
  BOOLEAN sent = FALSE;
  const NTSTATUS status = CamStartBulkTransferEx(d, s, r->RawBuffer, length, pipe, nullptr, nullptr,
                                                 FALSE, FALSE, &sent);
  if (!sent) {
    KeAcquireSpinLock(&s->CurrentReadLock, &irql);
    const bool mine = s->CurrentRead == r;
    if (mine) s->CurrentRead = nullptr;
    KeReleaseSpinLock(&s->CurrentReadLock, irql);
    if (mine) CamCompleteRead(s, r, status, 0);
  }
  return status;
}

void CamBulkServiceWork(PCamWorkItem item) {
  PCamDeviceExtension d = item->Device;
  BOOLEAN sent = FALSE;
  // A start deferred past the device's uninitialisation would reach a pipe table being freed.
  const NTSTATUS status =
      CamLoad(&d->InitState) == CAM_INIT_NONE
          ? STATUS_DEVICE_DATA_ERROR
          : StartService(d, item->Pipe, item->Buffer, item->Length32, item->Callback, item->Context,
                         item->Interrupt, item->Loop, &sent);
  // The caller was told STATUS_PENDING: a start that never reached the bus reports through its
  // completion routine.
  if (!sent && item->Callback != nullptr) item->Callback(CamDeviceDataOf(d), item->Context, status);
  CamFree(item);
}

void CamBulkCancelWork(PCamWorkItem item) {
  PCamStreamExtension s = item->Stream;
  PCamReadExtension r = item->Read;
  PCamDeviceExtension d = item->Device;
  if (s->DataPipe >= 0) CamCancelPipeTransfer(d, static_cast<ULONG>(s->DataPipe), FALSE);
  KIRQL irql;
  KeAcquireSpinLock(&s->CurrentReadLock, &irql);
  const bool mine = s->CurrentRead == r;
  if (mine) s->CurrentRead = nullptr;
  KeReleaseSpinLock(&s->CurrentReadLock, irql);
  if (mine) {
    if (!s->NoRawProcessing) {
      d->Callbacks.DevFinishFrame(d->BusDevice, CamDeviceDataOf(d), r->DeviceFrameContext, nullptr,
                                  0, nullptr, 0, 0, nullptr, 0, s->StreamNumber);
    }
    CamCompleteRead(s, r, STATUS_CANCELLED, 0);
  }
  CamFree(item);
  __atomic_sub_fetch(&s->FramesInFlight, 1, __ATOMIC_SEQ_CST);
}

// ---- Services ----

NTSTATUS CAMAPI CamSvcBulkTransfer(PVOID DeviceData, USHORT Pipe, PVOID Buffer, ULONG Length,
                                   PCAM_COMPLETION_ROUTINE Completion, PVOID Context) {
  PCamDeviceExtension d = CamDeviceOf(DeviceData);
  if (CamLoadByte(&d->Removed)) return STATUS_FILE_CLOSED;
  if (PipeInfo(d, Pipe) == nullptr) return STATUS_INVALID_PARAMETER;
  if (ActiveOf(d, Pipe) != nullptr || d->PipeTable[Pipe].PipeType != UsbdPipeTypeBulk)
    return STATUS_INVALID_PARAMETER;
  if (KeGetCurrentIrql() >= DISPATCH_LEVEL)
    return DeferService(d, Pipe, Buffer, Length, Completion, Context, FALSE, FALSE);
  BOOLEAN sent = FALSE;
  return StartService(d, Pipe, Buffer, Length, Completion, Context, FALSE, FALSE, &sent);
}

NTSTATUS CAMAPI CamSvcWaitDeviceEvent(PVOID DeviceData, ULONG Pipe, PVOID Buffer, ULONG Length,
                                      PCAM_COMPLETION_ROUTINE Completion, PVOID Context,
                                      BOOLEAN Loop) {
  PCamDeviceExtension d = CamDeviceOf(DeviceData);
  if (CamLoadByte(&d->Removed)) return STATUS_FILE_CLOSED;
  PUSBD_PIPE_INFORMATION info = PipeInfo(d, Pipe);
  if (info == nullptr) return STATUS_INVALID_PARAMETER;
  if (ActiveOf(d, Pipe) != nullptr || d->PipeTable[Pipe].PipeType != UsbdPipeTypeInterrupt ||
      Buffer == nullptr || Length < info->MaximumPacketSize)
    return STATUS_INVALID_PARAMETER;
  if (KeGetCurrentIrql() >= DISPATCH_LEVEL)
    return DeferService(d, Pipe, Buffer, Length, Completion, Context, TRUE, Loop);
  BOOLEAN sent = FALSE;
  return StartService(d, Pipe, Buffer, Length, Completion, Context, TRUE, Loop, &sent);
}

NTSTATUS CAMAPI CamSvcCancelBulk(PVOID DeviceData, ULONG Pipe) {
  PCamDeviceExtension d = CamDeviceOf(DeviceData);
  if (PipeInfo(d, Pipe) == nullptr) return STATUS_INVALID_PARAMETER;
  if (ActiveOf(d, Pipe) == nullptr) return STATUS_SUCCESS;
  // Bulk and interrupt pipes alike: a looping event wait ends only this way.
  const UCHAR type = d->PipeTable[Pipe].PipeType;
  if ((type != UsbdPipeTypeBulk && type != UsbdPipeTypeInterrupt) ||
      KeGetCurrentIrql() >= DISPATCH_LEVEL)
    return STATUS_INVALID_PARAMETER;
  return CamCancelPipeTransfer(d, Pipe, FALSE);
}
