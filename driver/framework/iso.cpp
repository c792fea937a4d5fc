// Isochronous transfer management: the two 32-packet slots of a stream, their submission,
// completion and 2-ms resubmission, starting and stopping a stream's transfers, pipe abort and
// reset, and the service that stops and restarts the isochronous pipe.
#include "driver/framework/records.h"

namespace {

constexpr ULONG kUrbBlockBytes = 2 * CAM_ISO_URB_BYTES;

ULONG SlotPacketSize(const CamTransfer* t) {
  return t->BufferSize / CAM_ISO_PACKETS - 1;
}

bool HasSync(const CamTransfer* t) {
  return t->SyncIrp != CAM_NO_IRP && t->SyncIrp != nullptr;
}

void BuildIsoUrb(PURB urb, USBD_PIPE_HANDLE pipe, PUCHAR buffer, ULONG packetSize) {
  std::memset(urb, 0, CAM_ISO_URB_BYTES);
  auto& u = urb->UrbIsochronousTransfer;
  u.Hdr.Length = CAM_ISO_URB_BYTES;
  u.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
  u.PipeHandle = pipe;
  u.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP;
  u.TransferBufferLength = CAM_ISO_PACKETS * packetSize;
  u.TransferBuffer = buffer;
  u.NumberOfPackets = CAM_ISO_PACKETS;
  for (ULONG i = 0; i < CAM_ISO_PACKETS; ++i) u.IsoPacket[i].Offset = i * packetSize;
}

// Rebuilds the slot's URBs; the pipe handles are those already in them unless new ones are given.
void RebuildSlot(PCamTransfer t, USBD_PIPE_HANDLE syncPipe, USBD_PIPE_HANDLE dataPipe) {
  if (HasSync(t)) {
    if (syncPipe == 0) syncPipe = t->SyncUrb->UrbIsochronousTransfer.PipeHandle;
    BuildIsoUrb(t->SyncUrb, syncPipe, t->SyncBuffer, 1);
  }
  std::memset(t->SyncBuffer, 0, CAM_SYNC_BUFFER_BYTES);
  if (dataPipe == 0) dataPipe = t->DataUrb->UrbIsochronousTransfer.PipeHandle;
  BuildIsoUrb(t->DataUrb, dataPipe, t->DataBuffer, SlotPacketSize(t));
}

void PrepareIrp(PIRP irp, PURB urb, PIO_COMPLETION_ROUTINE routine, PVOID context) {
  IoReuseIrp(irp, STATUS_SUCCESS);
  irp->Cancel = FALSE;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = urb;
  IoSetCompletionRoutine(irp, routine, context, TRUE, TRUE, TRUE);
}

USBD_PIPE_HANDLE PipeHandle(PCamDeviceExtension d, LONG pipe) {
  PUSBD_INTERFACE_INFORMATION info = d->InterfaceInfo;
  if (info == nullptr || pipe < 0 || static_cast<ULONG>(pipe) >= info->NumberOfPipes) return 0;
  return info->Pipes[pipe].PipeHandle;
}

NTSTATUS PipeRequest(PCamDeviceExtension d, USHORT function, USBD_PIPE_HANDLE pipe) {
  _URB_PIPE_REQUEST urb{};
  urb.Hdr.Length = sizeof(urb);
  urb.Hdr.Function = function;
  urb.PipeHandle = pipe;
  return CamSendUrbSync(d, reinterpret_cast<PURB>(&urb));
}

}  // namespace

NTSTATUS CamSetupIsoTransfer(PCamDeviceExtension d, PCamStreamExtension s,
                             PUSBD_INTERFACE_INFORMATION itf, PCamTransfer t, ULONG slot) {
  if (s->SharesVideoPipe) {
    PCamStreamExtension video = d->Streams[0];
    if (video == nullptr) return STATUS_INVALID_PARAMETER;
    *t = video->Transfers[slot];
    t->Stream = s;
    return STATUS_SUCCESS;
  }
  if (itf == nullptr || s->DataPipe < 0 || static_cast<ULONG>(s->DataPipe) >= itf->NumberOfPipes)
    return STATUS_INVALID_PARAMETER;
  const ULONG packetSize = itf->Pipes[s->DataPipe].MaximumPacketSize;
  if (packetSize == 0) return STATUS_INVALID_DEVICE_STATE;  // a setting without bandwidth
  t->Signature = CAM_TRANSFER_SIGNATURE;
  t->Device = d;
  t->Stream = s;
  t->PendingIrps = 0;
  t->ResubmitArmed = 0;
  t->BufferSize = CAM_ISO_PACKETS * (packetSize + 1);
  t->SyncBuffer = static_cast<PUCHAR>(CamAllocZero(t->BufferSize));
  t->DataBuffer = t->SyncBuffer != nullptr ? t->SyncBuffer + CAM_SYNC_BUFFER_BYTES : nullptr;
  t->UrbBlock = static_cast<PUCHAR>(CamAllocZero(kUrbBlockBytes));
  t->SyncUrb = reinterpret_cast<PURB>(t->UrbBlock);
  t->DataUrb = t->UrbBlock ? reinterpret_cast<PURB>(t->UrbBlock + CAM_ISO_URB_BYTES) : nullptr;
  const CCHAR stack = d->BusDevice->StackSize;
  const bool sync = s->SyncPipe >= 0 && static_cast<ULONG>(s->SyncPipe) < itf->NumberOfPipes;
  t->SyncIrp = sync ? IoAllocateIrp(stack, FALSE) : CAM_NO_IRP;
  t->DataIrp = IoAllocateIrp(stack, FALSE);
  KeInitializeTimer(&t->ResubmitTimer);
  KeInitializeDpc(&t->ResubmitDpc, CamResubmitDpc, t);
  if (t->SyncBuffer == nullptr || t->UrbBlock == nullptr || t->SyncIrp == nullptr ||
      t->DataIrp == nullptr) {
    CamFreeIsoTransfer(t);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RebuildSlot(t, sync ? itf->Pipes[s->SyncPipe].PipeHandle : 0, itf->Pipes[s->DataPipe].PipeHandle);
  return STATUS_SUCCESS;
}

void CamFreeIsoTransfer(PCamTransfer t) {
  if (t->Signature != CAM_TRANSFER_SIGNATURE) return;
  if (HasSync(t)) IoFreeIrp(t->SyncIrp);
  if (t->DataIrp != nullptr) IoFreeIrp(t->DataIrp);
  CamFree(t->UrbBlock);
  CamFree(t->SyncBuffer);
  t->SyncIrp = t->DataIrp = nullptr;
  t->UrbBlock = t->SyncBuffer = t->DataBuffer = nullptr;
  t->SyncUrb = t->DataUrb = nullptr;
  t->Signature = 0;
}

void CamStartIso(PCamDeviceExtension d, PCamStreamExtension s, BOOLEAN rebuild) {
  CamStore(&s->Streaming, 1);
  for (CamTransfer& t : s->Transfers) {
    if (t.Signature != CAM_TRANSFER_SIGNATURE) continue;
    // A slot still out (a stop that gave up waiting) rests when it comes back; it is not sent
    // a second time meanwhile.
    if (CamSlotBusy(&t)) continue;
    if (rebuild) RebuildSlot(&t, PipeHandle(d, s->SyncPipe), PipeHandle(d, s->DataPipe));
    CamSubmitIsoTransfer(d, &t, FALSE);
  }
}

void CamSubmitIsoTransfer(PCamDeviceExtension d, PCamTransfer t, BOOLEAN fromTimer) {
  PCamStreamExtension s = t->Stream;
  const bool sync = HasSync(t);
  std::memset(t->SyncBuffer, 0, CAM_SYNC_BUFFER_BYTES);
  t->DataUrb->UrbIsochronousTransfer.TransferFlags |= USBD_START_ISO_TRANSFER_ASAP;
  if (sync) t->SyncUrb->UrbIsochronousTransfer.TransferFlags |= USBD_START_ISO_TRANSFER_ASAP;
  if (sync) PrepareIrp(t->SyncIrp, t->SyncUrb, CamIsoComplete, t);
  PrepareIrp(t->DataIrp, t->DataUrb, CamIsoComplete, t);
  __atomic_store_n(&t->PendingIrps, sync ? 2 : 1, __ATOMIC_SEQ_CST);
  // From here the requests count the slot busy; the resubmission that led here no longer does.
  if (fromTimer) __atomic_sub_fetch(&t->ResubmitArmed, 1, __ATOMIC_SEQ_CST);
  PIRP irps[2] = {sync ? t->SyncIrp : nullptr, t->DataIrp};
  for (PIRP irp : irps) {
    if (irp == nullptr) continue;
    if (CamLoad(&d->InitState) == CAM_INIT_NONE) {
      // Nothing goes to the bus once the device is uninitialised: the send counts as failed.
      CamStore(&s->NeedsReset, 1);
      __atomic_sub_fetch(&t->PendingIrps, 1, __ATOMIC_SEQ_CST);
      continue;
    }
    // A request refused at once has already been through CamIsoComplete, which counted it.
    if (IoCallDriver(d->BusDevice, irp) != STATUS_PENDING) CamStore(&s->NeedsReset, 1);
  }
}

NTSTATUS CamIsoComplete(PDEVICE_OBJECT, PIRP, PVOID context) {
  auto* t = static_cast<PCamTransfer>(context);
  PCamStreamExtension s = t->Stream;
  if (!CamLoad(&s->Streaming)) CamStore(&s->NeedsReset, 1);
  // The slot stays busy from here until it rests or its resubmission is under way.
  __atomic_add_fetch(&t->ResubmitArmed, 1, __ATOMIC_SEQ_CST);
  const LONG left = __atomic_sub_fetch(&t->PendingIrps, 1, __ATOMIC_SEQ_CST);
  const LONG waits = CamLoad(&s->WaitFlags) & (CAM_WAIT_STOP | CAM_WAIT_RESET);
  if (waits != 0 || CamLoad(&s->NeedsReset) || left != 0) {
    __atomic_sub_fetch(&t->ResubmitArmed, 1, __ATOMIC_SEQ_CST);
    return STATUS_MORE_PROCESSING_REQUIRED;  // the slot rests until the stream is restarted
  }
  const auto& data = t->DataUrb->UrbIsochronousTransfer;
  const bool sync = HasSync(t);
  const auto& syncUrb = t->SyncUrb->UrbIsochronousTransfer;
  if (USBD_ERROR(data.Hdr.Status) || (sync && USBD_ERROR(syncUrb.Hdr.Status)))
    CamStore(&s->NeedsReset, 1);
  if (data.ErrorCount >= data.NumberOfPackets ||
      (sync && syncUrb.ErrorCount >= syncUrb.NumberOfPackets)) {
    CamStore(&s->NeedsReset, 1);
    __atomic_sub_fetch(&t->ResubmitArmed, 1, __ATOMIC_SEQ_CST);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  CamProcessIsoTransfer(t);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

VOID CamResubmitDpc(PKDPC, PVOID context, PVOID, PVOID) {
  auto* t = static_cast<PCamTransfer>(context);
  // The stream's state is not looked at: a slot armed before a stop goes out once more and
  // rests when it comes back.
  RebuildSlot(t, 0, 0);
  CamSubmitIsoTransfer(t->Device, t, TRUE);
}

NTSTATUS CamStartStreaming(PCamDeviceExtension d, PCamStreamExtension s) {
  KeWaitForSingleObject(&d->DeviceSemaphore, Executive, KernelMode, FALSE, nullptr);
  NTSTATUS status;
  if (CamLoad(&s->Streaming)) {
    status = STATUS_UNSUCCESSFUL;
  } else if (s->SharesVideoPipe) {
    PCamStreamExtension video = d->Streams[0];
    if (video != nullptr && d->OpenCount[0] != 0 && CamLoad(&video->Streaming)) {
      CamStore(&s->Streaming, 1);
      status = STATUS_SUCCESS;
    } else {
      status = STATUS_UNSUCCESSFUL;
    }
  } else if (s->PipeKind == CAM_PIPE_KIND_ISO) {
    status = CamResetPipes(d, s, FALSE);
    if (NT_SUCCESS(status)) CamStartIso(d, s, TRUE);
  } else if (s->PipeKind == CAM_PIPE_KIND_BULK) {
    CamStore(&s->Streaming, 1);
    status = STATUS_SUCCESS;
  } else {
    status = STATUS_UNSUCCESSFUL;
  }
  KeReleaseSemaphore(&d->DeviceSemaphore, IO_NO_INCREMENT, 1, FALSE);
  return status;
}

NTSTATUS CamStopStreamingLocked(PCamDeviceExtension d, PCamStreamExtension s) {
  if (!CamLoad(&s->Streaming)) return STATUS_SUCCESS;
  KeInitializeEvent(&s->StopDoneEvent, SynchronizationEvent, FALSE);
  InterlockedOr(&s->WaitFlags, CAM_WAIT_STOP);
  NTSTATUS status = STATUS_SUCCESS;
  if (!s->SharesVideoPipe) {
    if (s->PipeKind == CAM_PIPE_KIND_ISO) {
      status = CamAbortPipe(d, PipeHandle(d, s->DataPipe));
      if (s->SyncPipe >= 0) status = CamAbortPipe(d, PipeHandle(d, s->SyncPipe));
    } else if (s->PipeKind == CAM_PIPE_KIND_BULK && s->CurrentRead != nullptr) {
      // The transfer is cancelled and waited for; the watchdog then ends the reads as for any
      // stop, so that Streaming follows the stop here too.
      status = CamCancelPipeTransfer(d, static_cast<ULONG>(s->DataPipe), FALSE);
    }
  }
  LARGE_INTEGER limit;
  limit.QuadPart = CAM_WATCHDOG_WAIT_LIMIT;
  if (KeWaitForSingleObject(&s->StopDoneEvent, Executive, KernelMode, FALSE, &limit) ==
      STATUS_TIMEOUT) {
    InterlockedAnd(&s->WaitFlags, ~static_cast<LONG>(CAM_WAIT_STOP));
  }
  CamStore(&s->NeedsReset, 0);
  CamStore(&s->Streaming, 0);
  return status;
}

NTSTATUS CamStopStreaming(PCamDeviceExtension d, PCamStreamExtension s) {
  KeWaitForSingleObject(&d->DeviceSemaphore, Executive, KernelMode, FALSE, nullptr);
  const NTSTATUS status = CamStopStreamingLocked(d, s);
  KeReleaseSemaphore(&d->DeviceSemaphore, IO_NO_INCREMENT, 1, FALSE);
  return status;
}

NTSTATUS CamResetPipes(PCamDeviceExtension d, PCamStreamExtension s, BOOLEAN abort) {
  const USHORT function = abort ? URB_FUNCTION_ABORT_PIPE : URB_FUNCTION_RESET_PIPE;
  const USBD_PIPE_HANDLE data = PipeHandle(d, s->DataPipe);
  if (data == 0) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = PipeRequest(d, function, data);
  if (!NT_SUCCESS(status)) return status;
  if (s->SyncPipe >= 0) status = PipeRequest(d, function, PipeHandle(d, s->SyncPipe));
  return status;
}

NTSTATUS CamAbortPipe(PCamDeviceExtension d, USBD_PIPE_HANDLE pipe) {
  if (pipe == 0) return STATUS_INVALID_PARAMETER;
  return PipeRequest(d, URB_FUNCTION_ABORT_PIPE, pipe);
}

namespace {

// Restarts stream 0's isochronous pipe (the service's state 0), with the device semaphore held.
NTSTATUS RestartIsoLocked(PCamDeviceExtension d, PCamStreamExtension s) {
  CamStoreByte(&s->IsoPaused, 0);
  CamStore(&s->Streaming, 1);
  ULONG port = 0;
  const NTSTATUS portResult = CamGetPortStatusLocked(d, &port);
  if (NT_SUCCESS(portResult) && (port & USBD_PORT_ENABLED) == 0) CamResetPort(d);
  PVOID data = CamDeviceDataOf(d);
  NTSTATUS status = CamResetPipes(d, s, FALSE);
  if (NT_SUCCESS(status)) {
    status = d->Callbacks.DevStopCapture(d->BusDevice, data, 0);
    if (NT_SUCCESS(status)) status = d->Callbacks.DevStartCapture(d->BusDevice, data, 0);
  }
  CamSetStreamPipe(s, d->SyncPipe, d->IsoPipe, CAM_PIPE_KIND_ISO);
  CamStartIso(d, s, TRUE);
  return status;
}

// Stream 0 when it is open with its channel started (and, with `iso`, on the isochronous pipe),
// else null. With the device semaphore held: a close stops the channel under it.
PCamStreamExtension StartedStream0(PCamDeviceExtension d, bool iso) {
  PCamStreamExtension s = d->Streams[0];
  if (s == nullptr || d->OpenCount[0] == 0 || !CamLoad(&s->Started) ||
      (iso && s->PipeKind != CAM_PIPE_KIND_ISO) || CamLoad(&d->InitState) == CAM_INIT_NONE)
    return nullptr;
  return s;
}

}  // namespace

NTSTATUS CamIsoStateWork(PCamDeviceExtension d, ULONG state) {
  // The stream is looked at under the device semaphore: a deferred change may run while the
  // stream closes, and must find it either whole or gone (a close stops the channel under the
  // semaphore).
  KeWaitForSingleObject(&d->DeviceSemaphore, Executive, KernelMode, FALSE, nullptr);
  PCamStreamExtension s = StartedStream0(d, false);
  NTSTATUS status = STATUS_SUCCESS;
  if (s == nullptr) {
    status = STATUS_SUCCESS;
  } else if (state == CamLoadByte(&s->IsoPaused)) {
    status = STATUS_INVALID_PARAMETER;
  } else if (state == 1) {
    CamStoreByte(&s->IsoPaused, 1);
    status = CamStopStreamingLocked(d, s);
  } else {
    status = RestartIsoLocked(d, s);
  }
  KeReleaseSemaphore(&d->DeviceSemaphore, IO_NO_INCREMENT, 1, FALSE);
  return status;
}

void CamPowerDownIso(PCamDeviceExtension d) {
  KeWaitForSingleObject(&d->DeviceSemaphore, Executive, KernelMode, FALSE, nullptr);
  PCamStreamExtension s = StartedStream0(d, true);
  // A stream that does not stream (paused and never run, stopped, or stopped through the
  // service) has nothing to stop, and nothing is started for it at D0.
  if (s != nullptr && CamLoad(&s->Streaming) && !CamLoadByte(&s->IsoPaused)) {
    CamStoreByte(&s->PowerPaused, 1);
    CamStoreByte(&s->IsoPaused, 1);
    CamStopStreamingLocked(d, s);
  }
  KeReleaseSemaphore(&d->DeviceSemaphore, IO_NO_INCREMENT, 1, FALSE);
}

void CamPowerUpIso(PCamDeviceExtension d) {
  KeWaitForSingleObject(&d->DeviceSemaphore, Executive, KernelMode, FALSE, nullptr);
  PCamStreamExtension s = StartedStream0(d, true);
  if (s != nullptr && CamLoadByte(&s->PowerPaused)) {
    CamStoreByte(&s->PowerPaused, 0);
    const bool stopped =
        __atomic_load_n(reinterpret_cast<int*>(&s->State), __ATOMIC_ACQUIRE) == KSSTATE_STOP;
    if (!stopped && !CamLoadByte(&d->Removed) && CamLoadByte(&s->IsoPaused) &&
        !CamLoad(&s->Streaming)) {
      RestartIsoLocked(d, s);
    } else {
      // Stopped (or removed, or run again) while powered down: the pipe stays as the client left
      // it; only the pause the power-down made is taken back.
      CamStoreByte(&s->IsoPaused, 0);
    }
  }
  KeReleaseSemaphore(&d->DeviceSemaphore, IO_NO_INCREMENT, 1, FALSE);
}

NTSTATUS CAMAPI CamSvcSetIsoState(PVOID DeviceData, ULONG State) {
  PCamDeviceExtension d = CamDeviceOf(DeviceData);
  if (CamLoadByte(&d->Removed)) return STATUS_FILE_CLOSED;
  PCamStreamExtension s = d->Streams[0];
  if (s == nullptr || d->OpenCount[0] == 0) return STATUS_SUCCESS;
  if (State == CamLoadByte(&s->IsoPaused)) return STATUS_INVALID_PARAMETER;
  if (KeGetCurrentIrql() <= APC_LEVEL) {
    CamIsoStateWork(d, State);
    return STATUS_SUCCESS;
  }
  PCamWorkItem item = CamNewWorkItem(CamWorkIsoState, d);
  if (item == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  item->Pipe = State;
  CamQueueWork(item, DelayedWorkQueue);
  return STATUS_PENDING;
}
