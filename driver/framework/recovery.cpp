// Recovery: the per-stream watchdog, reset scheduling and the reset work, port status and port
// reset, the read time-out handler, and device power changes.
#include "driver/framework/records.h"

namespace {

// Sends a port request and waits for it at most 30 ms; one that does not finish by then is
// cancelled and waited for (it refers to this frame's event and status block).
NTSTATUS PortRequest(PCamDeviceExtension d, ULONG code, PULONG status) {
  if (CamLoad(&d->InitState) == CAM_INIT_NONE) return STATUS_DEVICE_DATA_ERROR;
  KEVENT event;
  IO_STATUS_BLOCK iosb{};
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  PIRP irp = IoBuildDeviceIoControlRequest(code, d->BusDevice, nullptr, 0, nullptr, 0, TRUE, &event,
                                           &iosb);
  if (irp == nullptr) return STATUS_UNSUCCESSFUL;
  IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = status;
  NTSTATUS result = IoCallDriver(d->BusDevice, irp);
  if (result != STATUS_PENDING) return result;
  return CamWaitForRequest(irp, &event, CAM_PORT_REQUEST_LIMIT) ? iosb.Status : STATUS_UNSUCCESSFUL;
}

bool StreamIdle(PCamStreamExtension s) {
  if (!CamLoad(&s->Streaming)) return false;
  if (s->SharesVideoPipe) return true;
  return !CamSlotBusy(&s->Transfers[0]) && !CamSlotBusy(&s->Transfers[1]);
}

}  // namespace

void CamArmWatchdog(PCamStreamExtension s) {
  LARGE_INTEGER due;
  due.QuadPart = s->StreamNumber == 0 ? CAM_WATCHDOG_PERIOD_VIDEO : CAM_WATCHDOG_PERIOD_STILL;
  KeSetTimer(&s->WatchdogTimer, due, &s->WatchdogDpc);
}

VOID CamWatchdogDpc(PKDPC, PVOID context, PVOID, PVOID) {
  auto* s = static_cast<PCamStreamExtension>(context);
  PCamDeviceExtension d = s->Device;
  const LONG waits = CamLoad(&s->WaitFlags);
  const bool stop = (waits & CAM_WAIT_STOP) != 0;
  const bool reset = (waits & CAM_WAIT_RESET) != 0;
  const bool removed = CamLoadByte(&d->Removed) != 0;
  const LONG needsReset = CamLoad(&s->NeedsReset);
  if ((needsReset != 0 || stop || reset || removed) && StreamIdle(s)) {
    if (needsReset == 1 && !removed && !stop) {
      CamScheduleReset(d, s, nullptr);
      CamStore(&s->NeedsReset, 0);
    }
    const bool paused = CamLoadByte(&s->IsoPaused) != 0;
    if ((stop && !paused) || removed) CamCompletePendingReads(s);
    PCamReadExtension ended = nullptr;
    KIRQL irql;
    KeAcquireSpinLock(&s->CurrentReadLock, &irql);
    if (s->CurrentRead != nullptr && (stop || removed)) {
      PCamReadExtension current = s->CurrentRead;
      s->CurrentRead = nullptr;
      if (paused && !removed) {
        CamPushFrontRead(s, current);  // kept for the restart
      } else {
        ended = current;
      }
    }
    KeReleaseSpinLock(&s->CurrentReadLock, irql);
    if (ended != nullptr) CamCompleteRead(s, ended, STATUS_CANCELLED, 0);
    if (reset) {
      InterlockedAnd(&s->WaitFlags, ~static_cast<LONG>(CAM_WAIT_RESET));
      KeSetEvent(&s->ResetDoneEvent, IO_NO_INCREMENT, FALSE);
    }
    if (stop) {
      InterlockedAnd(&s->WaitFlags, ~static_cast<LONG>(CAM_WAIT_STOP));
      KeSetEvent(&s->StopDoneEvent, IO_NO_INCREMENT, FALSE);
    }
  }
  if (CamLoad(&s->WaitFlags) & CAM_WATCHDOG_ARMED) CamArmWatchdog(s);
}

BOOLEAN CamScheduleReset(PCamDeviceExtension d, PCamStreamExtension s,
                         PHW_STREAM_REQUEST_BLOCK srb) {
  const ULONG n = s->StreamNumber;
  if (InterlockedIncrement(&d->ResetCount[n]) > 0) {
    InterlockedDecrement(&d->ResetCount[n]);
    return FALSE;  // one reset at a time
  }
  CamQueueReset(d, s, srb);
  return TRUE;
}

void CamQueueReset(PCamDeviceExtension d, PCamStreamExtension s, PHW_STREAM_REQUEST_BLOCK srb) {
  const ULONG n = s->StreamNumber;
  PCamWorkItem item = CamNewWorkItem(CamWorkReset, d);
  if (item == nullptr) {
    InterlockedDecrement(&d->ResetCount[n]);
    return;
  }
  item->Stream = s;
  item->StreamNumber = static_cast<UCHAR>(n);
  item->Srb = srb;
  s->ResetWorkItem = item;
  CamQueueWork(item, CriticalWorkQueue);
}

void CamResetWork(PCamWorkItem item) {
  PCamStreamExtension s = item->Stream;
  PCamDeviceExtension d = item->Device;
  const ULONG n = item->StreamNumber;
  if (!CamLoadByte(&d->Removed) && !s->SharesVideoPipe) {
    ULONG port = 0;
    const NTSTATUS result = CamGetPortStatus(d, s, &port);
    if (NT_SUCCESS(result) && (port & USBD_PORT_CONNECTED) == 0) {
      CamStoreByte(&d->Removed, 1);  // the camera is gone
    } else if (s->PipeKind == CAM_PIPE_KIND_BULK &&
               (s->DataPipe < 0 || d->PipeTable[s->DataPipe].ActiveTransfer == nullptr)) {
      // A bulk stream with nothing in flight has nothing to reset.
    } else {
      CamResetStream(d, s, port, result);
    }
  }
  s->ResetWorkItem = nullptr;
  CamFree(item);
  InterlockedDecrement(&d->ResetCount[n]);
}

NTSTATUS CamGetPortStatus(PCamDeviceExtension d, PCamStreamExtension, PULONG status) {
  KeWaitForSingleObject(&d->DeviceSemaphore, Executive, KernelMode, FALSE, nullptr);
  const NTSTATUS result = CamGetPortStatusLocked(d, status);
  KeReleaseSemaphore(&d->DeviceSemaphore, IO_NO_INCREMENT, 1, FALSE);
  return result;
}

NTSTATUS CamGetPortStatusLocked(PCamDeviceExtension d, PULONG status) {
  *status = 0;
  return PortRequest(d, IOCTL_INTERNAL_USB_GET_PORT_STATUS, status);
}

NTSTATUS CamResetPort(PCamDeviceExtension d) {
  return PortRequest(d, IOCTL_INTERNAL_USB_RESET_PORT, nullptr);
}

NTSTATUS CamResetStream(PCamDeviceExtension d, PCamStreamExtension s, ULONG portStatus,
                        NTSTATUS portStatusResult) {
  KeWaitForSingleObject(&d->DeviceSemaphore, Executive, KernelMode, FALSE, nullptr);
  NTSTATUS status;
  do {
    // A stop, a power-down or a failed start may have come first (the semaphore was free
    // between the port status and here): the watchdog would never find such a stream idle, and
    // the reset would hold the semaphore for its whole wait. There is nothing to reset.
    if (!CamLoad(&s->Streaming)) {
      status = STATUS_SUCCESS;
      break;
    }
    if (NT_SUCCESS(portStatusResult) && (portStatus & USBD_PORT_ENABLED) == 0) CamResetPort(d);
    status = CamResetPipes(d, s, TRUE);
    if (!NT_SUCCESS(status)) break;
    // Wait until the watchdog sees both slots back; it keeps the reads.
    KeInitializeEvent(&s->ResetDoneEvent, SynchronizationEvent, FALSE);
    InterlockedOr(&s->WaitFlags, CAM_WAIT_RESET);
    LARGE_INTEGER limit;
    limit.QuadPart = CAM_WATCHDOG_WAIT_LIMIT;
    if (KeWaitForSingleObject(&s->ResetDoneEvent, Executive, KernelMode, FALSE, &limit) ==
        STATUS_TIMEOUT) {
      InterlockedAnd(&s->WaitFlags, ~static_cast<LONG>(CAM_WAIT_RESET));
      status = STATUS_TIMEOUT;
      break;
    }
    status = CamResetPipes(d, s, FALSE);
    if (!CamLoad(&s->Streaming) || !NT_SUCCESS(status)) break;
    const ULONG n = s->StreamNumber;
    PVOID data = CamDeviceDataOf(d);
    status = d->Callbacks.DevStopCapture(d->BusDevice, data, n);
    if (!NT_SUCCESS(status)) break;
    status = d->Callbacks.DevStartCapture(d->BusDevice, data, n);
    if (!NT_SUCCESS(status)) break;
    if (n == d->IsoStream) {
      CamSetStreamPipe(s, d->SyncPipe, d->IsoPipe, CAM_PIPE_KIND_ISO);
      CamStartIso(d, s, TRUE);
    } else if (n == d->BulkStream) {
      CamSetStreamPipe(s, d->SyncPipe, d->BulkPipe, CAM_PIPE_KIND_BULK);
      CamStore(&s->Streaming, 1);
    }
  } while (false);
  KeReleaseSemaphore(&d->DeviceSemaphore, IO_NO_INCREMENT, 1, FALSE);
  return status;
}

VOID CamTimeoutHandler(PHW_STREAM_REQUEST_BLOCK srb) {
  auto* d = static_cast<PCamDeviceExtension>(srb->HwDeviceExtension);
  const ULONG n = srb->StreamObject != nullptr ? srb->StreamObject->StreamNumber : CAM_MAX_STREAMS;
  if ((srb->Flags & SRB_HW_FLAGS_STREAM_REQUEST) != 0 && n < CAM_MAX_STREAMS &&
      CamLoad(&d->InitState) == CAM_INIT_DONE) {
    PCamStreamExtension s = __atomic_load_n(&d->Streams[n], __ATOMIC_SEQ_CST);
    // The reset count is raised before the stream is looked at: a close lowers OpenCount and
    // clears its entry in Streams before it waits for the count, so either it waits for this
    // handler or the handler sees the stream go (and touches nothing of it).
    bool raised = false;
    if (s != nullptr && __atomic_load_n(&d->OpenCount[n], __ATOMIC_SEQ_CST) != 0) {
      if (InterlockedIncrement(&d->ResetCount[n]) > 0) {
        InterlockedDecrement(&d->ResetCount[n]);  // a reset is already in progress
      } else {
        raised = true;
      }
    }
    bool queued = false;
    if (raised && __atomic_load_n(&d->OpenCount[n], __ATOMIC_SEQ_CST) != 0 &&
        __atomic_load_n(&d->Streams[n], __ATOMIC_SEQ_CST) == s &&
        __atomic_load_n(reinterpret_cast<int*>(&s->State), __ATOMIC_ACQUIRE) == KSSTATE_RUN) {
      bool qualifies = s->PipeKind == CAM_PIPE_KIND_ISO;
      if (s->PipeKind == CAM_PIPE_KIND_BULK && s->DataPipe >= 0) {
        KIRQL irql;
        KeAcquireSpinLock(&d->PipeTableLock, &irql);
        qualifies = d->PipeTable[s->DataPipe].ActiveTransfer != nullptr;
        KeReleaseSpinLock(&d->PipeTableLock, irql);
      }
      if (qualifies && !CamLoadByte(&s->IsoPaused) && !s->SharesVideoPipe) {
        CamQueueReset(d, s, srb);
        queued = true;
      }
    }
    if (raised && !queued) InterlockedDecrement(&d->ResetCount[n]);
  }
  // A read is never failed for taking long: its count starts again.
  srb->TimeoutCounter = srb->TimeoutOriginal;
}

NTSTATUS CamSetPowerState(PCamDeviceExtension d, PHW_STREAM_REQUEST_BLOCK srb) {
  const ULONG next = srb->CommandData.DeviceState;
  const ULONG old = d->PowerState;
  if (next == old) return STATUS_SUCCESS;
  PVOID data = CamDeviceDataOf(d);
  PCamStreamExtension video = d->Streams[0];
  const bool isoOpen =
      video != nullptr && d->OpenCount[0] != 0 && video->PipeKind == CAM_PIPE_KIND_ISO;
  switch (next) {
    case PowerDeviceD0:
      if (old == PowerDeviceD3) {
        d->Callbacks.DevRestoreState(d->BusDevice, data);
        CamPowerUpIso(d);
      }
      break;
    case PowerDeviceD1:
    case PowerDeviceD2:
      break;
    case PowerDeviceD3:
      if (old == PowerDeviceD0) {
        if (isoOpen) {
          CamPowerDownIso(d);
          d->Callbacks.DevStopCapture(d->BusDevice, data, 0);
        }
        d->Callbacks.DevSaveState(d->BusDevice, data);
      }
      break;
    default:
      return STATUS_INVALID_PARAMETER;
  }
  d->PowerState = next;
  return STATUS_SUCCESS;
}
