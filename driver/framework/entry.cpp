// Driver entry, the device-callback registration, the adapter requests and the query interface.
#include "driver/framework/records.h"

namespace {

// Registers the driver with the stream class, then carries a device from initialisation through
// its adapter requests to removal. The device layer's handler receives each adapter request and
// hands it to CamAdapterRequest, which dispatches on the command, stores the status and completes
// the request. The callbacks must be in the device record before configuration begins, either
// registered beforehand or passed along with the initialise request. InitState, WorkItemsInFlight
// and DeviceSemaphore tie the parts together: queued work raises the count, and a teardown marks
// the device uninitialised and drains the count before it frees anything.
NTSTATUS CamInitializeDevice(PCamDeviceExtension d, PHW_STREAM_REQUEST_BLOCK srb,
                             const CamCallbacks* table) {
  PPORT_CONFIGURATION_INFORMATION config = srb->CommandData.ConfigInfo;
  if (config == nullptr) return STATUS_INVALID_PARAMETER;
  // A device with access ranges is not a USB device.
  if (config->NumberOfAccessRanges != 0) return STATUS_NO_SUCH_DEVICE;
  if (config->ClassDeviceObject != nullptr) {
    // Direct I/O makes the I/O manager describe read and write buffers with locked MDLs. Clearing
    // DO_DEVICE_INITIALIZING lets the device object be opened.
    config->ClassDeviceObject->Flags |= DO_DIRECT_IO;
    config->ClassDeviceObject->Flags &= ~static_cast<ULONG>(DO_DEVICE_INITIALIZING);
  }
  d->BusDevice = config->PhysicalDeviceObject;
  d->ClassDevice = config->ClassDeviceObject;
  d->RealPhysicalDevice = config->RealPhysicalDeviceObject != nullptr
                              ? config->RealPhysicalDeviceObject
                              : config->PhysicalDeviceObject;
  d->Signature = CAM_DEVICE_EXTENSION_SIGNATURE;
  // A version already recorded means CamRegisterCallbacks filled Callbacks, so that copy stays and
  // the table argument is ignored, null or not.
  if (d->InterfaceVersion != CAM_INTERFACE_VERSION) {
    // The framework calls the slots without looking: without a table there is nothing to call.
    if (table == nullptr) return STATUS_INVALID_PARAMETER;
    d->Callbacks = *table;
  }
  d->StreamCount = 1;
  d->Streams[0] = d->Streams[1] = nullptr;
  d->PowerState = PowerDeviceD0;
  // The locks and queues are ready before the first USB request: the device layer may select an
  // alternate setting (which takes PipeTableLock) from DevInitialize.
  for (ULONG n = 0; n < CAM_MAX_STREAMS; ++n) {
    InitializeListHead(&d->ControlQueue[n]);
    d->ControlBusy[n] = 0;
  }
  KeInitializeSpinLock(&d->ControlQueueLock);
  KeInitializeSpinLock(&d->WorkItemLock);
  KeInitializeSpinLock(&d->PipeTableLock);
  CamStore(&d->InitState, CAM_INIT_STARTING);

  const NTSTATUS status = CamConfigureDevice(d);
  if (!NT_SUCCESS(status)) {
    // Back to CAM_INIT_NONE, so CamQueueWorkWhileInitialised refuses new work and
    // CamSurpriseRemoval returns before it looks at the streams.
    CamMarkUninitialised(d);
    return status;
  }

  // Computed after configuration from the StreamCount then in the record: one header plus one
  // HW_STREAM_INFORMATION for a count of 1, plus two for a count of 2.
  config->StreamDescriptorSize =
      static_cast<ULONG>(sizeof(HW_STREAM_HEADER) + d->StreamCount * sizeof(HW_STREAM_INFORMATION));
  d->Removed = 0;
  d->EventEnableCount = 0;
  // Written last, after the removal flag and the event count have been reset for this run of the
  // device.
  CamStore(&d->InitState, CAM_INIT_DONE);
  return STATUS_SUCCESS;
}

// The order matters: streams stop, the device is marked, service transfers are cancelled, work
// items drain, and only then do DevUninitialize and the freeing of the tables follow. With a
// stream still open, it stops after the cancel and reports success.
NTSTATUS CamUninitializeDevice(PCamDeviceExtension d) {
  KeWaitForSingleObject(&d->DeviceSemaphore, Executive, KernelMode, FALSE, nullptr);
  for (ULONG n = 0; n < d->StreamCount && n < CAM_MAX_STREAMS; ++n) {
    PCamStreamExtension s = d->Streams[n];
    if (s != nullptr && d->OpenCount[n] != 0 && CamLoad(&s->Streaming))
      CamStopStreamingLocked(d, s);
  }
  CamMarkUninitialised(d);
  // Sampled while the semaphore is still held, so the decision below belongs to the moment the
  // device was marked. Open counts of 0 and 1 give true, and the descriptors and the pipe table
  // stay allocated.
  const bool anyOpen = d->OpenCount[0] != 0 || d->OpenCount[1] != 0;
  KeReleaseSemaphore(&d->DeviceSemaphore, IO_NO_INCREMENT, 1, FALSE);
  // Transfers started through the service table belong to no stream: nothing else ends them,
  // and their completions read the pipe table that the teardown frees.
  CamCancelServiceTransfers(d);
  if (anyOpen) return STATUS_SUCCESS;  // the last close tears down
  // Deferred control requests and the other work items end before the device goes: they call
  // the device layer and touch this record to their last line.
  CamWaitForWorkItems(d);
  const NTSTATUS status = d->Callbacks.DevUninitialize(d->BusDevice, CamDeviceDataOf(d));
  CamDeviceTeardown(d);
  return status;
}

// STATUS_NOT_IMPLEMENTED means the request is not an interface query at all; STATUS_NOT_SUPPORTED
// means it is one, but for another interface, size or version, or without a buffer.
NTSTATUS CamQueryInterface(PCamDeviceExtension d, PHW_STREAM_REQUEST_BLOCK srb) {
  PIRP irp = srb->Irp;
  if (irp == nullptr) return STATUS_NOT_IMPLEMENTED;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack == nullptr || stack->MajorFunction != IRP_MJ_PNP) return STATUS_NOT_IMPLEMENTED;
  if (stack->MinorFunction != IRP_MN_QUERY_INTERFACE) return STATUS_NOT_IMPLEMENTED;
  const auto& q = stack->Parameters.QueryInterface;
  if (q.InterfaceType == nullptr || !(*q.InterfaceType == CAM_SERVICE_TABLE_GUID) ||
      q.Size != CAM_SERVICE_TABLE_SIZE || q.Version != CAM_SERVICE_TABLE_VERSION ||
      q.Interface == nullptr) {
    return STATUS_NOT_SUPPORTED;
  }
  auto* table = reinterpret_cast<PCamServiceTable>(q.Interface);
  table->Size = CAM_SERVICE_TABLE_SIZE;
  table->Version = CAM_SERVICE_TABLE_VERSION;
  table->WaitDeviceEvent = CamSvcWaitDeviceEvent;
  table->BulkTransfer = CamSvcBulkTransfer;
  table->ChangeFormat = CamSvcChangeFormat;
  table->SetIsoState = CamSvcSetIsoState;
  table->CancelBulk = CamSvcCancelBulk;
  // The IRP carries its own status beside the request block's, and the requester reads the IRP's.
  irp->IoStatus.Status = STATUS_SUCCESS;
  return STATUS_SUCCESS;
}

NTSTATUS CamSurpriseRemoval(PCamDeviceExtension d) {
  // Set before the state check and before the wait for the semaphore, so code that tests Removed
  // sees the removal even while the streams are still being stopped.
  CamStoreByte(&d->Removed, 1);
  if (CamLoad(&d->InitState) == CAM_INIT_NONE) return STATUS_SUCCESS;
  KeWaitForSingleObject(&d->DeviceSemaphore, Executive, KernelMode, FALSE, nullptr);
  for (ULONG n = 0; n < CAM_MAX_STREAMS; ++n) {
    PCamStreamExtension s = d->Streams[n];
    if (s != nullptr && d->OpenCount[n] != 0 && CamLoad(&s->Streaming))
      CamStopStreamingLocked(d, s);
  }
  KeReleaseSemaphore(&d->DeviceSemaphore, IO_NO_INCREMENT, 1, FALSE);
  return STATUS_SUCCESS;
}

void RunWorkItem(PCamWorkItem item) {
  switch (item->Kind) {
    case CamWorkFrame:
      CamCompleteFrame(item);
      return;
    case CamWorkReset:
      CamResetWork(item);
      return;
    case CamWorkControl:
      CamControlWork(item);
      return;
    // This handler receives only the device and the pipe, not the item, so the item is freed here.
    case CamWorkIsoState: {
      CamIsoStateWork(item->Device, item->Pipe);
      CamFree(item);
      return;
    }
    case CamWorkBulkService:
      CamBulkServiceWork(item);
      return;
    case CamWorkBulkFrame:
      CamCompleteBulkFrame(item);
      return;
    case CamWorkBulkCancel:
      CamBulkCancelWork(item);
      return;
    case CamWorkControlQueue:
      CamControlWorkItem(item);
      return;
    default:
      // An unknown kind does no work, but its item is still released, and CamWorkRoutine still
      // lowers the count.
      CamFree(item);
      return;
  }
}

VOID CamWorkRoutine(PVOID parameter) {
  auto* item = static_cast<PCamWorkItem>(parameter);
  // Read before the item runs, because the item's memory is gone when RunWorkItem returns and the
  // count still has to be lowered.
  PCamDeviceExtension d = item->Device;
  RunWorkItem(item);  // frees the item
  // The last touch of the device: once the count is 0 a teardown waiting for it may free it.
  __atomic_sub_fetch(&d->WorkItemsInFlight, 1, __ATOMIC_SEQ_CST);
}

}  // namespace

// ---- Helpers ----

void CamDelay(LONGLONG hundredNs) {
  LARGE_INTEGER interval;
  interval.QuadPart = hundredNs;
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

void CamCompleteStreamSrb(PHW_STREAM_REQUEST_BLOCK srb, NTSTATUS status) {
  // The status goes in first, because the notification hands the request back to the stream class.
  srb->Status = status;
  StreamClassStreamNotification(StreamRequestComplete, srb->StreamObject, srb);
}

// Returns null when memory runs out. The new item is neither queued nor counted yet, so the caller
// must queue it or free it.
PCamWorkItem CamNewWorkItem(ULONG kind, PCamDeviceExtension d) {
  auto* item = static_cast<PCamWorkItem>(CamAlloc(sizeof(CamWorkItem)));
  if (item == nullptr) return nullptr;
  CamInitWorkItem(item, kind, d);
  return item;
}

void CamInitWorkItem(PCamWorkItem item, ULONG kind, PCamDeviceExtension d) {
  // Clears the whole record, so fields such as Pipe must be filled in after this call, and an item
  // that is still queued must not be initialised again.
  std::memset(item, 0, sizeof(*item));
  item->Kind = kind;
  item->Device = d;
  ExInitializeWorkItem(&item->Item, CamWorkRoutine, item);
}

void CamQueueWork(PCamWorkItem item, WORK_QUEUE_TYPE queue) {
  // Counted before queueing, because a worker may run the item at once. Counted afterwards, the
  // worker could take 0 to -1 and the late increment bring it back to 0, so a teardown could find
  // 0 while the item was still running.
  __atomic_add_fetch(&item->Device->WorkItemsInFlight, 1, __ATOMIC_SEQ_CST);
  ExQueueWorkItem(&item->Item, queue);
}

// The caller gives up the item either way: on FALSE it has been freed, on TRUE the worker owns it.
// CAM_INIT_STARTING passes the test, so work can be queued during configuration.
BOOLEAN CamQueueWorkWhileInitialised(PCamWorkItem item, WORK_QUEUE_TYPE queue) {
  PCamDeviceExtension d = item->Device;
  // Counted first, then the state looked at: a teardown marks the device first, then looks at
  // the count, so one of the two sees the other.
  __atomic_add_fetch(&d->WorkItemsInFlight, 1, __ATOMIC_SEQ_CST);
  if (__atomic_load_n(&d->InitState, __ATOMIC_SEQ_CST) == CAM_INIT_NONE) {
    CamFree(item);
    __atomic_sub_fetch(&d->WorkItemsInFlight, 1, __ATOMIC_SEQ_CST);
    return FALSE;
  }
  ExQueueWorkItem(&item->Item, queue);
  return TRUE;
}

void CamMarkUninitialised(PCamDeviceExtension d) {
  // The sequentially consistent order is needed on both sides. With a weaker one, a queuing thread
  // could still read the old state while the teardown reads a count of 0, and the item would run
  // on freed tables.
  __atomic_store_n(&d->InitState, static_cast<LONG>(CAM_INIT_NONE), __ATOMIC_SEQ_CST);
}

void CamWaitForWorkItems(PCamDeviceExtension d) {
  // Never call this from a work item: its own count stays at 1 or more until it returns, so the
  // loop would not end. Mark the device first, or new items can keep the count up.
  while (__atomic_load_n(&d->WorkItemsInFlight, __ATOMIC_SEQ_CST) != 0)
    CamDelay(CAM_CLOSE_POLL_INTERVAL);
}

// Call only after service transfers are cancelled and work items have drained, since they use the
// pipe table. Clearing each pointer leaves no stale address in the record, which outlives these
// blocks.
void CamDeviceTeardown(PCamDeviceExtension d) {
  CamFree(d->DeviceDescriptor);
  d->DeviceDescriptor = nullptr;
  CamFree(d->InterfaceInfo);
  d->InterfaceInfo = nullptr;
  CamFree(d->PipeTable);
  d->PipeTable = nullptr;
}

NTSTATUS CamDeviceEventRoutine(PHW_EVENT_DESCRIPTOR event) {
  auto* d = static_cast<PCamDeviceExtension>(event->DeviceExtension);
  if (event->Enable) {
    InterlockedIncrement(&d->EventEnableCount);
  } else {
    InterlockedDecrement(&d->EventEnableCount);
  }
  return STATUS_SUCCESS;
}

void CamSignalDeviceEvent(PCamDeviceExtension d) {
  // Both are needed: the device layer asked for events at registration, and at least one client
  // has enabled them.
  if ((d->ControlFlags & CAMCTL_DEVICE_EVENTS) != 0 && CamLoad(&d->EventEnableCount) != 0) {
    StreamClassDeviceNotification(SignalMultipleDeviceEvents, d, &KSEVENTSETID_VIDCAPTOSTI,
                                  static_cast<ULONG>(0));
  }
}

// ---- Entries of framework.h ----

NTSTATUS CamRegisterAdapter(PVOID DriverObject, PVOID RegistryPath,
                            PHW_RECEIVE_DEVICE_SRB AdapterHandler, ULONG DeviceDataSize,
                            ULONG FrameContextSize) {
  HW_INITIALIZATION_DATA init{};
  init.HwInitializationDataSize = sizeof(HW_INITIALIZATION_DATA);
  init.HwInterrupt = nullptr;
  init.HwReceivePacket = AdapterHandler;
  init.HwCancelPacket = CamCancelRequest;
  init.HwRequestTimeoutHandler = CamTimeoutHandler;
  // One block holds both records, the framework's first and the device layer's data behind it.
  init.DeviceExtensionSize = static_cast<ULONG>(sizeof(CamDeviceExtension) + DeviceDataSize);
  ULONG perRequest =
      static_cast<ULONG>(offsetof(CamReadExtension, DeviceFrameContext) + FrameContextSize);
  // The frame context may start inside the record's tail padding, so offset plus 4 can be less
  // than sizeof. The larger value keeps the whole record inside the allocation.
  if (perRequest < sizeof(CamReadExtension)) perRequest = sizeof(CamReadExtension);
  init.PerRequestExtensionSize = perRequest;
  init.PerStreamExtensionSize = sizeof(CamStreamExtension);
  init.FilterInstanceExtensionSize = 0;
  init.BusMasterDMA = FALSE;
  init.Dma24BitAddresses = FALSE;
  init.BufferAlignment = 3;
  // The stream class then does not serialise requests, so handlers can run at the same time and
  // shared state needs the semaphore, spin locks and atomic operations.
  init.TurnOffSynchronization = TRUE;
  init.DmaBufferSize = 0;
  init.NumNameExtensions = 0;
  init.NameExtensionArray = nullptr;
  return StreamClassRegisterAdapter(DriverObject, RegistryPath, &init);
}

ULONG CamRegisterCallbacks(PVOID DeviceData, const CamCallbacks* Table, ULONG Version,
                           ULONG ControlFlags) {
  if (Version == CAM_INTERFACE_VERSION && DeviceData != nullptr && Table != nullptr) {
    PCamDeviceExtension d = CamDeviceOf(DeviceData);
    d->Callbacks = *Table;
    d->InterfaceVersion = CAM_INTERFACE_VERSION;
    d->ControlFlags = ControlFlags;
  }
  // The result is the same whether or not the table was taken, so a caller must compare it with
  // its own version to detect a mismatch.
  return CAM_INTERFACE_VERSION;
}

PVOID CamAdapterRequest(PHW_STREAM_REQUEST_BLOCK Srb, const CamCallbacks* Table,
                        PDEVICE_OBJECT* BusDeviceOut, BOOLEAN Process) {
  auto* d = static_cast<PCamDeviceExtension>(Srb->HwDeviceExtension);
  PVOID deviceData = CamDeviceDataOf(d);
  // Read before the dispatch, so during SRB_INITIALIZE_DEVICE the caller gets the value from
  // before CamInitializeDevice ran.
  if (BusDeviceOut != nullptr) *BusDeviceOut = d->BusDevice;
  if (!Process) return deviceData;
  NTSTATUS status = STATUS_NOT_IMPLEMENTED;
  switch (Srb->Command) {
    case SRB_GET_STREAM_INFO:
      status = CamGetStreamInfo(d, Srb);
      break;
    case SRB_OPEN_STREAM:
      status = CamOpenStream(d, Srb);
      break;
    case SRB_CLOSE_STREAM:
      status = CamCloseStream(d, Srb);
      break;
    case SRB_INITIALIZE_DEVICE:
      status = CamInitializeDevice(d, Srb, Table);
      break;
    case SRB_CHANGE_POWER_STATE:
      status = CamSetPowerState(d, Srb);
      break;
    case SRB_UNINITIALIZE_DEVICE:
      status = CamUninitializeDevice(d);
      break;
    case SRB_UNKNOWN_DEVICE_COMMAND:
      status = CamQueryInterface(d, Srb);
      break;
    case SRB_PAGING_OUT_DRIVER:
      status = STATUS_SUCCESS;
      break;
    case SRB_SURPRISE_REMOVAL:
      status = CamSurpriseRemoval(d);
      break;
    default:
      status = STATUS_NOT_IMPLEMENTED;
      break;
  }
  Srb->Status = status;
  // The request belongs to the stream class from here on, so neither it nor the device record is
  // read again; deviceData is an address worked out earlier.
  StreamClassDeviceNotification(DeviceRequestComplete, d, Srb);
  return deviceData;
}

PVOID CamDeviceDataFromExtension(PVOID HwDeviceExtension) {
  return CamDeviceDataOf(static_cast<PCamDeviceExtension>(HwDeviceExtension));
}

PVOID CamExtensionFromDeviceData(PVOID DeviceData) {
  return CamDeviceOf(DeviceData);
}

PVOID CamDeviceDataFromSrb(PHW_STREAM_REQUEST_BLOCK Srb) {
  return CamAdapterRequest(Srb, nullptr, nullptr, FALSE);
}

PDEVICE_OBJECT CamBusDeviceFromDeviceData(PVOID DeviceData) {
  return CamDeviceOf(DeviceData)->BusDevice;
}

PVOID CamFrameContextFromSrb(PHW_STREAM_REQUEST_BLOCK Srb) {
  // The address lies in the request's own extension, so it must not be used once the request has
  // completed.
  return CamReadOf(Srb)->DeviceFrameContext;
}
