// USB configuration: the one synchronous request path, the descriptor reads, configuration
// selection, pipe classification, alternate settings and vendor control requests.
#include "driver/framework/records.h"

namespace {

// The size of the first read only. ReadConfiguration takes the real size from that answer and
// reads again when 64 bytes were too few.
constexpr ULONG kFirstConfigRead = 64;

// Fills the whole request anew, which ReadConfiguration relies on: TransferBufferLength goes in as
// the room in buffer and comes back as the bytes received, so a request already sent can't be
// reused as it is. Index 0 asks for the first descriptor of the given type.
void BuildDescriptorUrb(_URB_CONTROL_DESCRIPTOR_REQUEST* urb, UCHAR type, PVOID buffer,
                        ULONG length) {
  std::memset(urb, 0, sizeof(*urb));
  urb->Hdr.Length = sizeof(*urb);
  urb->Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
  urb->TransferBufferLength = length;
  urb->TransferBuffer = buffer;
  urb->Index = 0;
  urb->DescriptorType = type;
  urb->LanguageId = 0;
}

// A configuration descriptor as the device sent it is checked before anything walks it: its
// header, wTotalLength against what arrived, and every descriptor's length inside it.
bool ConfigurationLooksSound(const UCHAR* bytes, ULONG received) {
  // The header must have arrived whole before any of its fields are read through cfg.
  if (received < sizeof(USB_CONFIGURATION_DESCRIPTOR)) return false;
  const auto* cfg = reinterpret_cast<const USB_CONFIGURATION_DESCRIPTOR*>(bytes);
  if (cfg->bLength < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
      cfg->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE)
    return false;
  // Bounds the walk below: past this test every offset under wTotalLength also lies within the
  // received bytes. It also refuses a second read that came back short of the announced total.
  if (cfg->wTotalLength < cfg->bLength || cfg->wTotalLength > received) return false;
  if (cfg->bNumInterfaces == 0) return false;
  ULONG at = 0;
  while (at < cfg->wTotalLength) {
    // Each descriptor starts with a length byte and a type byte, so a single leftover byte can't
    // be one.
    if (cfg->wTotalLength - at < 2) return false;
    const UCHAR length = bytes[at];
    // A length of 0 would keep the loop on the same spot forever. With a total of 25 and lengths
    // 9, 9 and 7, the walk goes 0, 9, 18, 25 and ends exactly at the total; a last length of 8
    // would exceed the 7 bytes left and is refused.
    if (length < 2 || length > cfg->wTotalLength - at) return false;
    at += length;
  }
  return true;
}

// Reads the configuration descriptor: 64 bytes, then wTotalLength when it is longer.
NTSTATUS ReadConfiguration(PCamDeviceExtension d, PUCHAR* out, ULONG* received) {
  *out = nullptr;
  *received = 0;
  auto* urb = static_cast<_URB_CONTROL_DESCRIPTOR_REQUEST*>(
      CamAlloc(sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST)));
  if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  ULONG size = kFirstConfigRead;
  NTSTATUS status = STATUS_SUCCESS;
  PUCHAR buffer = nullptr;
  // Two passes at most. A device that announces a still larger total on the second pass gets no
  // third read; ConfigurationLooksSound then refuses the answer, because its total exceeds what
  // was received.
  for (int attempt = 0; attempt < 2; ++attempt) {
    buffer = static_cast<PUCHAR>(CamAllocZero(size));
    if (buffer == nullptr) {
      status = STATUS_INSUFFICIENT_RESOURCES;
      break;
    }
    BuildDescriptorUrb(urb, USB_CONFIGURATION_DESCRIPTOR_TYPE, buffer, size);
    status = CamSendUrbSync(d, reinterpret_cast<PURB>(urb));
    // The reported count is cut to the allocation, so that the caller's received count never
    // reaches beyond buffer.
    const ULONG got = urb->TransferBufferLength < size ? urb->TransferBufferLength : size;
    if (!NT_SUCCESS(status)) {
      CamFree(buffer);
      buffer = nullptr;
      break;
    }
    *received = got;
    // wTotalLength sits little-endian at offsets 2 and 3, hence the demand for 4 bytes. Bytes 0x43
    // and 0x01 give 0x43 + 0x100 = 323, which is over 64, so the second pass reads 323 bytes.
    const ULONG total =
        got >= 4 ? static_cast<ULONG>(buffer[2]) | (static_cast<ULONG>(buffer[3]) << 8) : 0;
    if (attempt == 0 && got > 0 && total > size) {
      CamFree(buffer);
      buffer = nullptr;
      size = total;
      continue;
    }
    break;
  }
  CamFree(urb);
  *out = buffer;
  // On success the caller owns the buffer and must free it; on failure it gets null.
  return status;
}

// Selects the configuration and records its handle, pipes and interface information in the
// extension. On failure it frees just its own temporaries: what it stored in d is left to the
// caller's teardown, and configured tells the caller whether DevConfigure succeeded and so has to
// be undone.
NTSTATUS SelectConfiguration(PCamDeviceExtension d, PUSB_CONFIGURATION_DESCRIPTOR cfg,
                             bool* configured) {
  const ULONG interfaces = cfg->bNumInterfaces;
  // The extra zeroed entry ends the list: USBD_CreateConfigurationRequestEx walks it until it
  // meets a null InterfaceDescriptor.
  auto* list = static_cast<PUSBD_INTERFACE_LIST_ENTRY>(
      CamAllocZero((interfaces + 1) * sizeof(USBD_INTERFACE_LIST_ENTRY)));
  if (list == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  for (ULONG i = 0; i < interfaces; ++i) {
    // Looks up interface number i; each -1 means that the alternate setting, class, subclass or
    // protocol doesn't matter.
    list[i].InterfaceDescriptor =
        USBD_ParseConfigurationDescriptorEx(cfg, cfg, static_cast<LONG>(i), -1, -1, -1, -1);
    if (list[i].InterfaceDescriptor == nullptr) break;
  }
  PURB urb = list[0].InterfaceDescriptor != nullptr ? USBD_CreateConfigurationRequestEx(cfg, list)
                                                    : nullptr;
  if (urb == nullptr) {
    CamFree(list);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // This points into the request itself, so it is valid only until urb is freed. The bus driver
  // writes the pipe handles there when the request is sent.
  PUSBD_INTERFACE_INFORMATION info = list[0].Interface;
  const ULONG pipes = info->NumberOfPipes;
  // One spare entry keeps the size above zero for an interface without pipes.
  auto* words = static_cast<PUSHORT>(CamAllocZero((pipes + 1) * sizeof(USHORT)));
  NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
  if (words != nullptr) {
    // Runs before the selection is sent, so the device layer sees the pipes in info without usable
    // handles. It fills one word per pipe, which CamClassifyPipes later reads as PipeConfig.
    status = d->Callbacks.DevConfigure(d->BusDevice, CamDeviceDataOf(d), info, cfg, pipes, words,
                                       d->DeviceDescriptor);
    if (NT_SUCCESS(status)) {
      *configured = true;
    } else {
      // Whatever error DevConfigure gave, the caller sees this one.
      status = STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  if (NT_SUCCESS(status)) {
    status = CamSendUrbSync(d, urb);
    // A selection the bus refused in its URB status is a failure even when the request itself
    // came back well: without it there are no pipe handles.
    if (NT_SUCCESS(status) && USBD_ERROR(urb->UrbHeader.Status)) status = STATUS_UNSUCCESSFUL;
    if (NT_SUCCESS(status)) {
      d->PipeTable = static_cast<PCamPipeEntry>(CamAllocZero((pipes + 1) * sizeof(CamPipeEntry)));
      if (d->PipeTable == nullptr) {
        status = STATUS_INSUFFICIENT_RESOURCES;
      } else {
        for (ULONG j = 0; j < pipes; ++j) {
          const USBD_PIPE_INFORMATION& p = info->Pipes[j];
          // The USBD pipe types run from 0 to 3: control, isochronous, bulk, interrupt. Two bits
          // hold them all, and CamClassifyPipes tests those bits.
          d->PipeTable[j].PipeType = static_cast<UCHAR>(p.PipeType & 3);
          d->PipeTable[j].DirectionIn = USB_ENDPOINT_DIRECTION_IN(p.EndpointAddress) ? 1 : 0;
          d->PipeTable[j].MaxPacketSize = p.MaximumPacketSize;
          d->PipeTable[j].PipeConfig = words[j];
        }
        status = CamClassifyPipes(d, pipes);
      }
      // The handle and the interface copy are stored even when the pipe table or its
      // classification failed. That earlier failure stays in status and is still returned.
      d->ConfigurationHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
      // A copy is needed because info goes away with urb below. CamSelectAlternateSetting later
      // reads and updates this copy.
      d->InterfaceInfo = static_cast<PUSBD_INTERFACE_INFORMATION>(CamAlloc(info->Length));
      if (d->InterfaceInfo == nullptr) {
        status = STATUS_INSUFFICIENT_RESOURCES;
      } else {
        std::memcpy(d->InterfaceInfo, info, info->Length);
      }
    }
  }
  // USBD_CreateConfigurationRequestEx allocated this request from pool, so it goes back through
  // ExFreePool rather than CamFree.
  ExFreePool(urb);
  CamFree(words);
  CamFree(list);
  return status;
}

}  // namespace

// Waits for a sent request, and cancels it when limit runs out. TRUE means that it ended by itself
// in time; FALSE means that the limit passed, even if the request then completed normally just
// before the cancel reached it. Either way the request is over on return.
BOOLEAN CamWaitForRequest(PIRP irp, PKEVENT event, LONGLONG limit) {
  LARGE_INTEGER wait;
  wait.QuadPart = limit;
  if (KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &wait) != STATUS_TIMEOUT)
    return TRUE;
  // The request's last step runs in this thread only below APC_LEVEL: above it the request
  // cannot be freed under us while it is cancelled.
  KIRQL old;
  KeRaiseIrql(APC_LEVEL, &old);
  IoCancelIrp(irp);
  KeLowerIrql(old);
  // This wait has no limit on purpose: cancelling only asks the driver to finish. The event and
  // status block live on the stack of CamSendUrbSync and the URB belongs to its caller, so
  // returning earlier would let the driver write into memory already given up.
  KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
  return FALSE;
}

// Sends one URB and waits for its end, so it can't be called at DISPATCH_LEVEL. The semaphore has
// a count of 1, which lets one request through at a time; a caller that already holds it would
// wait forever. The URB is the caller's again on return, also after a timeout.
NTSTATUS CamSendUrbSync(PCamDeviceExtension d, PURB urb) {
  KeWaitForSingleObject(&d->UsbRequestSemaphore, Executive, KernelMode, FALSE, nullptr);
  NTSTATUS status;
  // Tested after the semaphore is taken, so a caller that queued behind another request sees the
  // state as it is now. CamConfigureDevice sends through here too, so InitState must already have
  // left CAM_INIT_NONE when it runs.
  if (CamLoad(&d->InitState) == CAM_INIT_NONE) {
    status = STATUS_DEVICE_DATA_ERROR;  // nothing is sent once the device is uninitialised
  } else {
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, d->BusDevice, nullptr,
                                             0, nullptr, 0, TRUE, &event, &iosb);
    if (irp == nullptr) {
      status = STATUS_UNSUCCESSFUL;
    } else {
      // For this control code the USB bus driver looks for the URB in Argument1 of its stack
      // location.
      IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
      status = IoCallDriver(d->BusDevice, irp);
      if (status == STATUS_PENDING) {
        // The status block is read only if the request ended within the limit; after a cancel its
        // content is dropped in favour of STATUS_IO_TIMEOUT.
        status = CamWaitForRequest(irp, &event, CAM_SYNC_REQUEST_LIMIT) ? iosb.Status
                                                                        : STATUS_IO_TIMEOUT;
      }
    }
  }
  KeReleaseSemaphore(&d->UsbRequestSemaphore, IO_NO_INCREMENT, 1, FALSE);
  return status;
}

// Turns the device layer's word for each pipe into the pipe and stream numbers kept in d. The high
// byte picks the kind of use, the low byte what the pipe carries. When two pipes match the same
// role, the later one replaces the earlier.
NTSTATUS CamClassifyPipes(PCamDeviceExtension d, ULONG pipes) {
  d->IsoPipe = d->BulkPipe = d->SyncPipe = CAM_NO_PIPE;
  d->IsoStream = d->BulkStream = CAM_NO_STREAM;
  d->StillIsVirtual = 0;
  ULONG streams = 0;
  for (ULONG j = 0; j < pipes; ++j) {
    const CamPipeEntry& p = d->PipeTable[j];
    const ULONG h = p.PipeConfig >> 8;
    const ULONG l = p.PipeConfig & 0xFF;
    const ULONG type = p.PipeType;
    if ((h & (PIPECFG_UNUSED >> 8)) != 0) continue;
    if (h == (PIPECFG_ONE_STREAM >> 8)) {
      if (l == 3 || !p.DirectionIn) continue;
      const UCHAR stream = (l & PIPECFG_VIDEO) ? 0 : 1;
      // Bit 0 is set for isochronous (1) and also for interrupt (3), so bit 1 in the other branch
      // is left to match bulk (2) alone.
      if (type & 1) {
        d->IsoPipe = static_cast<LONG>(j);
        d->IsoStream = stream;
      } else if (type & 2) {
        d->BulkPipe = static_cast<LONG>(j);
        d->BulkStream = stream;
      }
      streams += 1;
    } else if (h == (PIPECFG_SHARED >> 8)) {
      if ((l & (PIPECFG_VIDEO | PIPECFG_STILL)) == 0 || !p.DirectionIn) continue;
      if (type & 1) {
        d->IsoPipe = static_cast<LONG>(j);
        d->IsoStream = 0;
      } else if (type & 2) {
        d->BulkPipe = static_cast<LONG>(j);
        d->BulkStream = 0;
      }
      // A shared pipe serves two streams and counts as both. Together with a one-stream pipe that
      // makes 3, which the check at the end refuses.
      streams += 2;
      d->StillIsVirtual = 1;
    } else if (h == (PIPECFG_SYNC >> 8)) {
      if ((type & 1) && p.DirectionIn) d->SyncPipe = static_cast<LONG>(j);
    }
  }
  if (streams != 0) d->StreamCount = streams;
  // At least one isochronous or bulk data pipe is required; a sync pipe alone isn't enough.
  if ((d->IsoPipe == CAM_NO_PIPE && d->BulkPipe == CAM_NO_PIPE) || streams > 2)
    return STATUS_INVALID_PARAMETER;
  return STATUS_SUCCESS;
}

NTSTATUS CamConfigureDevice(PCamDeviceExtension d) {
  // Both semaphores must exist before the first descriptor read, since CamSendUrbSync waits on one
  // of them.
  KeInitializeSemaphore(&d->DeviceSemaphore, 1, 1);
  KeInitializeSemaphore(&d->UsbRequestSemaphore, 1, 1);

  // Device descriptor.
  auto* device = static_cast<PUSB_DEVICE_DESCRIPTOR>(CamAllocZero(sizeof(USB_DEVICE_DESCRIPTOR)));
  auto* urb = static_cast<_URB_CONTROL_DESCRIPTOR_REQUEST*>(
      CamAlloc(sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST)));
  if (device == nullptr || urb == nullptr) {
    CamFree(device);
    CamFree(urb);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  BuildDescriptorUrb(urb, USB_DEVICE_DESCRIPTOR_TYPE, device, sizeof(USB_DEVICE_DESCRIPTOR));
  NTSTATUS status = CamSendUrbSync(d, reinterpret_cast<PURB>(urb));
  // A short or foreign answer would hand the device layer bytes the device never sent.
  if (NT_SUCCESS(status) && (urb->TransferBufferLength != sizeof(USB_DEVICE_DESCRIPTOR) ||
                             device->bDescriptorType != USB_DEVICE_DESCRIPTOR_TYPE))
    status = STATUS_DEVICE_DATA_ERROR;
  CamFree(urb);
  if (!NT_SUCCESS(status)) {
    CamFree(device);
    return status;
  }
  // From here on the extension holds the descriptor. Failures up to this point free it by hand and
  // return directly; later ones go through the teardown below.
  d->DeviceDescriptor = device;

  // Configuration descriptor.
  PUCHAR cfg = nullptr;
  ULONG received = 0;
  status = ReadConfiguration(d, &cfg, &received);
  if (NT_SUCCESS(status) && !ConfigurationLooksSound(cfg, received))
    status = STATUS_DEVICE_DATA_ERROR;
  bool configured = false;
  if (NT_SUCCESS(status)) {
    status =
        SelectConfiguration(d, reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(cfg), &configured);
    // Called last, when the handle, pipe table and interface copy that it may need are in place.
    if (NT_SUCCESS(status)) status = d->Callbacks.DevInitialize(d->BusDevice, CamDeviceDataOf(d));
  }
  // The device layer was handed this buffer in DevConfigure and must not keep the pointer. It is
  // null when the read failed.
  CamFree(cfg);
  if (!NT_SUCCESS(status)) {
    // The stream class does not uninitialise a device whose initialisation failed: what was
    // built for it goes now, the device layer's share (made from DevConfigure on) included,
    // once the control requests the device layer deferred meanwhile have ended.
    CamMarkUninitialised(d);
    CamWaitForWorkItems(d);
    // Balances a successful DevConfigure, so it also runs when DevInitialize itself was what
    // failed, but not when DevConfigure was never reached or refused.
    if (configured) d->Callbacks.DevUninitialize(d->BusDevice, CamDeviceDataOf(d));
    CamDeviceTeardown(d);
    return status;
  }
  for (ULONG n = 0; n < CAM_MAX_STREAMS; ++n) {
    d->OpenCount[n] = 0;
    d->ResetCount[n] = -1;
  }
  return STATUS_SUCCESS;
}

// Switches the interface to the setting described by Interface and hands the resulting pipe
// information back through it. Transfers are suspended around the switch, and every path after a
// successful suspend must reach the resume at the end.
NTSTATUS CamSelectAlternateSetting(PVOID DeviceData, PUSBD_INTERFACE_INFORMATION Interface) {
  PCamDeviceExtension d = CamDeviceOf(DeviceData);
  if (Interface == nullptr || d->InterfaceInfo == nullptr) return STATUS_INVALID_PARAMETER;
  if (!NT_SUCCESS(CamSuspendAllTransfers(d))) return STATUS_DEVICE_DATA_ERROR;
  NTSTATUS status;
  PUSBD_INTERFACE_INFORMATION current = d->InterfaceInfo;
  const ULONG room = current->Length;
  // The fixed part must be there before its fields mean anything, and the caller's block may not
  // be longer than the current record.
  if (Interface->Length < offsetof(USBD_INTERFACE_INFORMATION, Pipes) || Interface->Length > room) {
    status = STATUS_INVALID_PARAMETER;
  } else {
    const ULONG size = static_cast<ULONG>(offsetof(_URB_SELECT_INTERFACE, Interface)) +
                       GET_USBD_INTERFACE_SIZE(current->NumberOfPipes);
    auto* urb = static_cast<PURB>(CamAllocZero(size));
    if (urb == nullptr) {
      status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
      urb->UrbHeader.Length = static_cast<USHORT>(size);
      urb->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;
      urb->UrbSelectInterface.ConfigurationHandle = d->ConfigurationHandle;
      std::memcpy(&urb->UrbSelectInterface.Interface, Interface, Interface->Length);
      status = CamSendUrbSync(d, urb);
      if (NT_SUCCESS(status) && USBD_ERROR(urb->UrbHeader.Status)) status = STATUS_UNSUCCESSFUL;
      if (NT_SUCCESS(status)) {
        const PUSBD_INTERFACE_INFORMATION chosen = &urb->UrbSelectInterface.Interface;
        ULONG length = chosen->Length;
        if (length > room) length = room;
        // Saved first, because the copy back overwrites Interface->Length as well.
        const ULONG callerRoom = Interface->Length;
        std::memcpy(current, chosen, length);
        std::memcpy(Interface, chosen, length < callerRoom ? length : callerRoom);
      }
      CamFree(urb);
    }
  }
  // Resumed only after the new information has been copied into InterfaceInfo; on failure the old
  // record is still there unchanged.
  CamResumeAllTransfers(d);
  return status;
}

// Sends a vendor request to the device and waits for it. Length is the size of Buffer on entry and
// the bytes moved on return; a null Length means no data stage. On failure neither Buffer nor
// *Length is changed.
NTSTATUS CamControlRequest(PVOID DeviceData, UCHAR Request, USHORT Value, USHORT Index,
                           PVOID Buffer, PULONG Length, BOOLEAN DirectionIn) {
  PCamDeviceExtension d = CamDeviceOf(DeviceData);
  const ULONG n = Length != nullptr ? *Length : 0;
  if (n > 0 && Buffer == nullptr) return STATUS_INVALID_PARAMETER;
  // One allocation: the request, then the data area (the request first, so it stays aligned).
  constexpr ULONG kUrb = sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
  auto* block = static_cast<PUCHAR>(CamAlloc(kUrb + n));
  if (block == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  auto* urb = reinterpret_cast<_URB_CONTROL_VENDOR_OR_CLASS_REQUEST*>(block);
  PUCHAR data = block + kUrb;
  std::memset(urb, 0, kUrb);
  if (n > 0 && !DirectionIn) std::memcpy(data, Buffer, n);
  urb->Hdr.Length = kUrb;
  urb->Hdr.Function = URB_FUNCTION_VENDOR_DEVICE;
  urb->TransferFlags = DirectionIn ? USBD_TRANSFER_DIRECTION_IN : USBD_TRANSFER_DIRECTION_OUT;
  urb->TransferBufferLength = n;
  urb->TransferBuffer = n > 0 ? data : nullptr;
  urb->RequestTypeReservedBits = 0;
  urb->Request = Request;
  urb->Value = Value;
  urb->Index = Index;
  const NTSTATUS status = CamSendUrbSync(d, reinterpret_cast<PURB>(urb));
  if (NT_SUCCESS(status) && Length != nullptr) {
    // Cut to the size asked for, so the copy can't run past Buffer. If 64 bytes were asked for and
    // 10 arrived, *Length becomes 10 and 10 bytes are copied.
    const ULONG moved = urb->TransferBufferLength < n ? urb->TransferBufferLength : n;
    *Length = moved;
    if (DirectionIn && moved > 0) std::memcpy(Buffer, data, moved);
  }
  CamFree(block);
  return status;
}

// Below DISPATCH_LEVEL the request runs at once and Callback is called before the return, on
// failure too. At DISPATCH_LEVEL waiting is forbidden, so the request is handed to a worker.
NTSTATUS CamControlRequestAsync(PVOID DeviceData, UCHAR Request, USHORT Value, USHORT Index,
                                PVOID Buffer, PULONG Length, BOOLEAN DirectionIn,
                                PCAM_COMPLETION_ROUTINE Callback, PVOID Context) {
  if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
    const NTSTATUS status =
        CamControlRequest(DeviceData, Request, Value, Index, Buffer, Length, DirectionIn);
    if (Callback != nullptr) Callback(DeviceData, Context, status);
    return status;
  }
  PCamDeviceExtension d = CamDeviceOf(DeviceData);
  // Nothing is queued for a device that is uninitialised or going: the request fails here.
  if (CamLoad(&d->InitState) == CAM_INIT_NONE) return STATUS_DEVICE_DATA_ERROR;
  PCamWorkItem item = CamNewWorkItem(CamWorkControl, d);
  if (item == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  item->Request = Request;
  item->Value = Value;
  item->Index = Index;
  // Only the pointers are stored, so Buffer and Length must stay valid until Callback runs.
  item->Buffer = Buffer;
  item->Length = Length;
  item->DirectionIn = DirectionIn;
  item->Callback = Callback;
  item->Context = Context;
  if (!CamQueueWorkWhileInitialised(item, DelayedWorkQueue)) return STATUS_DEVICE_DATA_ERROR;
  // Callback follows later from CamControlWork. The error returns on this deferred path come
  // without a call to it.
  return STATUS_PENDING;
}

// Carries out a deferred request in a worker thread, where CamControlRequest is allowed to wait.
// If the device was uninitialised meanwhile, CamSendUrbSync refuses the request and Callback
// receives that error.
void CamControlWork(PCamWorkItem item) {
  PVOID data = CamDeviceDataOf(item->Device);
  const NTSTATUS status = CamControlRequest(data, item->Request, item->Value, item->Index,
                                            item->Buffer, item->Length, item->DirectionIn);
  if (item->Callback != nullptr) item->Callback(data, item->Context, status);
  CamFree(item);
}
