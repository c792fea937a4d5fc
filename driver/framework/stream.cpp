// Streams: what is published about them, open and close, the channel operations, the data and
// control handlers with the state machine and the stream properties, cancellation, and the
// format-change service.
#include "driver/framework/records.h"

namespace {

DEFINE_GUID(kStillCategory, 0xFB6C428A, 0x0353, 0x11D1, 0x90, 0x5F, 0x00, 0x00, 0xC0, 0xCC, 0x16,
            0xBA);

const GUID kTopologyCategories[] = {KSCATEGORY_VIDEO, kStillCategory, KSCATEGORY_CAPTURE};
// The counts here follow the tables they describe: three categories, and no nodes or connections.
// A category added to the array above must be counted here too.
const KSTOPOLOGY kTopology = {3, kTopologyCategories, 0, nullptr, 0, nullptr, nullptr, 0};

const KSEVENT_ITEM kDeviceEvents[] = {{0, 0, 0, nullptr, nullptr, nullptr}};
const KSEVENT_SET kDeviceEventSets[] = {{&KSEVENTSETID_VIDCAPTOSTI, 1, kDeviceEvents}};

// TRUE in the place of a get handler tells the stream class that the property can be read and that
// the request is to come to the driver as SRB_GET_STREAM_PROPERTY, where GetStreamProperty answers
// it. The set handler is null, so the property cannot be written.
const KSPROPERTY_ITEM kConnectionItems[] = {{
    KSPROPERTY_CONNECTION_ALLOCATORFRAMING,
    {reinterpret_cast<PFNKSHANDLER>(TRUE)},
    sizeof(KSPROPERTY),
    sizeof(KSALLOCATOR_FRAMING),
    {nullptr},
    nullptr,
    0,
    nullptr,
    nullptr,
    sizeof(KSALLOCATOR_FRAMING),
}};
const KSPROPERTY_ITEM kDroppedFramesItems[] = {{
    KSPROPERTY_DROPPEDFRAMES_CURRENT,
    {reinterpret_cast<PFNKSHANDLER>(TRUE)},
    sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S),
    sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S),
    {nullptr},
    nullptr,
    0,
    nullptr,
    nullptr,
    0,
}};
const KSPROPERTY_SET kStreamProperties[] = {
    {&KSPROPSETID_Connection, 1, kConnectionItems, 0, nullptr},
    {&PROPSETID_VIDCAP_DROPPEDFRAMES, 1, kDroppedFramesItems, 0, nullptr},
};

// State is read and written without a lock, from request handlers and from the time-out handler,
// so it goes through an acquire load here and a release store in StoreState.
KSSTATE LoadState(PCamStreamExtension s) {
  return static_cast<KSSTATE>(__atomic_load_n(reinterpret_cast<int*>(&s->State), __ATOMIC_ACQUIRE));
}
void StoreState(PCamStreamExtension s, KSSTATE state) {
  __atomic_store_n(reinterpret_cast<int*>(&s->State), static_cast<int>(state), __ATOMIC_RELEASE);
}

// Waits without limit, so it must be called below DISPATCH_LEVEL. A semaphore has no owner: a
// caller that already holds it and asks again can wait for itself, which is why CamCloseStream
// uses the Locked form of the stop and lets go before CamTeardownChannel.
void AcquireDevice(PCamDeviceExtension d) {
  KeWaitForSingleObject(&d->DeviceSemaphore, Executive, KernelMode, FALSE, nullptr);
}
void ReleaseDevice(PCamDeviceExtension d) {
  KeReleaseSemaphore(&d->DeviceSemaphore, IO_NO_INCREMENT, 1, FALSE);
}

// The open format's VIDEOINFOHEADER, when the format is long enough to hold it whole.
PKS_VIDEOINFOHEADER FormatVideoInfo(PKSDATAFORMAT format) {
  // The length is tested before any header field is read. With 64 bytes of KSDATAFORMAT and 88 of
  // KS_VIDEOINFOHEADER, a format of less than 152 bytes is turned away here.
  if (format == nullptr || format->FormatSize < sizeof(KSDATAFORMAT) + sizeof(KS_VIDEOINFOHEADER))
    return nullptr;
  auto* info = reinterpret_cast<PKS_VIDEOINFOHEADER>(reinterpret_cast<PUCHAR>(format) +
                                                     sizeof(KSDATAFORMAT));
  const ULONG bytes = offsetof(KS_VIDEOINFOHEADER, bmiHeader) + info->bmiHeader.biSize;
  if (info->bmiHeader.biSize < sizeof(KS_BITMAPINFOHEADER) ||
      format->FormatSize - sizeof(KSDATAFORMAT) < bytes)
    return nullptr;
  return info;
}

PKS_VIDEOINFOHEADER CopyVideoInfo(PKS_VIDEOINFOHEADER info) {
  // The size follows biSize, not the structure: a plain header with biSize 40 gives 48 + 40 = 88
  // bytes, and one that declares 52 gives 100. What lies after the declared header is not copied.
  // The caller must have passed the header through FormatVideoInfo first.
  const ULONG bytes = offsetof(KS_VIDEOINFOHEADER, bmiHeader) + info->bmiHeader.biSize;
  auto* copy = static_cast<PKS_VIDEOINFOHEADER>(CamAlloc(bytes));
  if (copy != nullptr) std::memcpy(copy, info, bytes);
  return copy;
}

// Makes `format` (or none) the stream's format and frees the one it had. Readers take what they
// use of the format under its lock, so the swap is made under it and the free comes after.
void SetVideoFormat(PCamStreamExtension s, PKS_VIDEOINFOHEADER format) {
  KIRQL irql;
  KeAcquireSpinLock(&s->FormatLock, &irql);
  PKS_VIDEOINFOHEADER old = s->VideoFormat;
  s->VideoFormat = format;
  KeReleaseSpinLock(&s->FormatLock, irql);
  CamFree(old);
}

// Frees a slot's requests and buffers once nothing of it is with the bus: its resubmission timer
// is cancelled, a resubmission already queued is let run, and the requests it sent are waited for.
void QuiesceIsoSlot(PCamDeviceExtension d, PCamStreamExtension s, PCamTransfer t) {
  // CamInitChannel sets the signature to 0, so a slot that was not set up since then has no timer
  // to cancel and no requests to wait for.
  if (t->Signature != CAM_TRANSFER_SIGNATURE) return;
  // TRUE means the timer was still queued and its procedure will not run for this arming, so the
  // count is taken back here. Without that, CamSlotBusy would stay true and the loop below would
  // not end.
  if (KeCancelTimer(&t->ResubmitTimer)) __atomic_sub_fetch(&t->ResubmitArmed, 1, __ATOMIC_SEQ_CST);
  KeFlushQueuedDpcs();
  bool aborted = false;
  while (CamSlotBusy(t)) {
    // The pipes are aborted at most once, and only if requests are still out; after that the loop
    // just polls. The flush in each pass lets a queued resubmission finish before the slot is
    // looked at again.
    if (!aborted && CamLoad(&t->PendingIrps) != 0) {
      CamResetPipes(d, s, TRUE);
      aborted = true;
    }
    CamDelay(CAM_CLOSE_POLL_INTERVAL);
    KeFlushQueuedDpcs();
  }
}

void CompleteControl(PHW_STREAM_REQUEST_BLOCK srb, NTSTATUS status) {
  CamCompleteStreamSrb(srb, status);
}

// Carries out a state change for HandleControl. STOP and RUN do the real work by stopping or
// starting the transfers, PAUSE prepares the counters of a new run, and ACQUIRE needs nothing. It
// can wait, so it runs at PASSIVE_LEVEL.
NTSTATUS SetStreamState(PCamDeviceExtension d, PCamStreamExtension s, KSSTATE next) {
  const KSSTATE old = LoadState(s);
  NTSTATUS status;
  switch (next) {
    case KSSTATE_STOP:
      status = CamLoad(&s->Streaming) ? CamStopStreaming(d, s) : STATUS_SUCCESS;
      break;
    case KSSTATE_ACQUIRE:
      status = STATUS_SUCCESS;
      break;
    case KSSTATE_PAUSE:
      // Only a pause on the way up from STOP or ACQUIRE begins a new run. Going from RUN to PAUSE
      // skips this, so the picture and drop counts carry on when the stream runs again.
      if (old == KSSTATE_STOP || old == KSSTATE_ACQUIRE) {
        // A completion of an earlier run may still be stamping frames.
        KeWaitForSingleObject(&s->CompletionSemaphore, Executive, KernelMode, FALSE, nullptr);
        KIRQL irql;
        // GetStreamProperty reads these counts under the same lock, so it sees either the old
        // run's pair or the zeroed one, not a mix.
        KeAcquireSpinLock(&s->CurrentReadLock, &irql);
        s->FrameCounter = -1;
        s->FrameInfo.PictureNumber = 0;
        s->FrameInfo.DropCount = 0;
        s->FrameInfo.dwFrameFlags = 0;
        s->FirstFrame = 1;
        KeReleaseSpinLock(&s->CurrentReadLock, irql);
        KeReleaseSemaphore(&s->CompletionSemaphore, IO_NO_INCREMENT, 1, FALSE);
      }
      status = STATUS_SUCCESS;
      break;
    case KSSTATE_RUN:
      // PAUSE does not stop the transfers, so a stream that goes RUN, PAUSE, RUN is still
      // streaming here and must not be started a second time.
      status = CamLoad(&s->Streaming) ? STATUS_SUCCESS : CamStartStreaming(d, s);
      break;
    default:
      status = STATUS_NOT_IMPLEMENTED;
      break;
  }
  StoreState(s, next);
  return status;
}

NTSTATUS GetStreamProperty(PCamStreamExtension s, PHW_STREAM_REQUEST_BLOCK srb) {
  PSTREAM_PROPERTY_DESCRIPTOR p = srb->CommandData.PropertyInfo;
  if (p == nullptr || p->Property == nullptr) return STATUS_INVALID_PARAMETER;
  const GUID& set = p->Property->Set;
  const ULONG id = p->Property->Id;
  if (set == KSPROPSETID_Connection) {
    // An id that is not handled leaves the status the request came in with; the same holds for the
    // dropped-frames set below.
    if (id != KSPROPERTY_CONNECTION_ALLOCATORFRAMING) return srb->Status;
    ULONG imageSize = 0;
    if (!CamFormatFacts(s, &imageSize, nullptr)) return STATUS_INVALID_PARAMETER;
    if (p->PropertyOutputSize < sizeof(KSALLOCATOR_FRAMING) || p->PropertyInfo == nullptr)
      return STATUS_BUFFER_TOO_SMALL;
    auto* f = static_cast<PKSALLOCATOR_FRAMING>(p->PropertyInfo);
    f->RequirementsFlags = KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY |
                           KSALLOCATOR_REQUIREMENTF_INPLACE_MODIFIER |
                           KSALLOCATOR_REQUIREMENTF_PREFERENCES_ONLY;
    f->PoolType = PagedPool;
    // The video stream suggests three buffers, so that some can wait in the queue while one is
    // being filled; a still needs one. PREFERENCES_ONLY above marks the framing as advice.
    f->Frames = s->StreamNumber == 0 ? 3 : 1;
    f->FrameSize = imageSize;
    f->FileAlignment = 0;
    f->Reserved = 0;
    srb->ActualBytesTransferred = sizeof(KSALLOCATOR_FRAMING);
    return STATUS_SUCCESS;
  }
  if (set == PROPSETID_VIDCAP_DROPPEDFRAMES) {
    if (s->StreamNumber != 0) return STATUS_NOT_IMPLEMENTED;
    if (id != KSPROPERTY_DROPPEDFRAMES_CURRENT) return srb->Status;
    if (p->PropertyOutputSize < sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S) ||
        p->PropertyInfo == nullptr)
      return STATUS_BUFFER_TOO_SMALL;
    auto* out = static_cast<PKSPROPERTY_DROPPEDFRAMES_CURRENT_S>(p->PropertyInfo);
    KIRQL irql;
    // Both counts are copied in one hold of the lock, so they belong to the same frame. The lock
    // is released before CamFormatFacts takes the format lock, which keeps the two from nesting.
    KeAcquireSpinLock(&s->CurrentReadLock, &irql);
    out->PictureNumber = s->FrameInfo.PictureNumber;
    out->DropCount = s->FrameInfo.DropCount;
    KeReleaseSpinLock(&s->CurrentReadLock, irql);
    ULONG imageSize = 0;
    // The result can be ignored: with no format CamFormatFacts writes 0, and 0 is then reported as
    // the average size.
    CamFormatFacts(s, &imageSize, nullptr);
    out->AverageFrameSize = imageSize;
    srb->ActualBytesTransferred = sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S);
    return STATUS_SUCCESS;
  }
  return STATUS_NOT_IMPLEMENTED;
}

// Offers a request to the device layer's handler first: TRUE when that handler took it.
BOOLEAN DeviceHandled(PCAM_STREAM_REQUEST_HANDLER handler, PHW_STREAM_REQUEST_BLOCK srb,
                      PCamDeviceExtension d) {
  if (handler == nullptr) return FALSE;
  // Starts as FALSE, so a handler that does not touch the flag leaves the request to the
  // framework. When it comes back TRUE the callers return without completing the request; that is
  // then up to the handler.
  BOOLEAN handled = FALSE;
  handler(srb, CamDeviceDataOf(d), &handled);
  return handled;
}

// One control request, after the device layer's handler declined it. Completes it.
void HandleControl(PHW_STREAM_REQUEST_BLOCK srb) {
  PCamStreamExtension s = CamStreamOf(srb);
  PCamDeviceExtension d = s->Device;
  if (DeviceHandled(s->DeviceControlHandler, srb, d)) return;
  const ULONG n = s->StreamNumber;
  NTSTATUS status;
  switch (srb->Command) {
    case SRB_GET_STREAM_STATE: {
      const KSSTATE state = LoadState(s);
      srb->CommandData.StreamState = state;
      srb->ActualBytesTransferred = sizeof(KSSTATE);
      // A paused live source has no data to cue, and KS expects this status to say so. The state
      // is filled in all the same, so it is an answer and not a failure.
      status = state == KSSTATE_PAUSE ? STATUS_NO_DATA_DETECTED : STATUS_SUCCESS;
      break;
    }
    case SRB_SET_STREAM_STATE:
      // A still stream that shares the video pipe has no transfers of its own, so its state cannot
      // change once the video stream is closed.
      if (n == 1 && s->SharesVideoPipe && d->OpenCount[0] == 0) {
        status = STATUS_INVALID_PARAMETER;
      } else {
        status = SetStreamState(d, s, srb->CommandData.StreamState);
      }
      break;
    case SRB_GET_STREAM_PROPERTY:
      status = GetStreamProperty(s, srb);
      break;
    case SRB_INDICATE_MASTER_CLOCK:
      // Only stream 0 keeps the clock handle; an indication to another stream stores null. The
      // release store lets a reader on another processor take the handle without a lock.
      __atomic_store_n(&s->MasterClock, n == 0 ? srb->CommandData.MasterClockHandle : nullptr,
                       __ATOMIC_RELEASE);
      status = STATUS_SUCCESS;
      break;
    default:
      status = STATUS_NOT_IMPLEMENTED;
      break;
  }
  CompleteControl(srb, status);
}

// Ends a write that HandleWrite got onto the bus. The request itself is the context, so nothing
// else has to be kept or freed.
VOID WriteDone(PVOID, PVOID context, NTSTATUS status) {
  auto* srb = static_cast<PHW_STREAM_REQUEST_BLOCK>(context);
  // A bulk transfer that ran to its end is a write that succeeded.
  if (status == STATUS_MORE_PROCESSING_REQUIRED) status = STATUS_SUCCESS;
  CamCompleteStreamSrb(srb, status);
}

// Sends a write to the first bulk OUT pipe of the interface. Stream 1 alone may write: for any
// other stream the search loop does not run, the pipe stays CAM_NO_PIPE and the answer is
// STATUS_NOT_IMPLEMENTED. With a bulk IN pipe at index 0 and a bulk OUT pipe at index 2, the write
// goes to 2.
void HandleWrite(PCamDeviceExtension d, PCamStreamExtension s, PHW_STREAM_REQUEST_BLOCK srb) {
  LONG pipe = CAM_NO_PIPE;
  const ULONG pipes = d->InterfaceInfo ? d->InterfaceInfo->NumberOfPipes : 0;
  for (ULONG j = 0; s->StreamNumber == 1 && d->PipeTable != nullptr && j < pipes; ++j) {
    if (d->PipeTable[j].PipeType == UsbdPipeTypeBulk && !d->PipeTable[j].DirectionIn) {
      pipe = static_cast<LONG>(j);
      break;
    }
  }
  if (pipe == CAM_NO_PIPE) {
    CamCompleteStreamSrb(srb, STATUS_NOT_IMPLEMENTED);
    return;
  }
  PKSSTREAM_HEADER h = srb->CommandData.DataBufferArray;
  if (h == nullptr || h->Data == nullptr || h->DataUsed == 0) {
    CamCompleteStreamSrb(srb, STATUS_INVALID_PARAMETER);
    return;
  }
  // The write borrows the extension that a read would use, since the device layer's frame context
  // lives there.
  PCamReadExtension r = CamReadOf(srb);
  r->Srb = srb;
  r->Irp = srb->Irp;
  r->Signature = CAM_READ_EXTENSION_SIGNATURE;
  r->FrameLength = h->DataUsed;
  d->Callbacks.DevBeginFrame(CamDeviceDataOf(d), r->DeviceFrameContext, 1, &r->FrameLength);
  // Tells who answers the request: WriteDone if the transfer was sent, this function if not.
  // Completing it in both places would end the same request twice.
  BOOLEAN sent = FALSE;
  const NTSTATUS status =
      CamStartBulkTransferEx(d, nullptr, h->Data, h->DataUsed, static_cast<ULONG>(pipe), WriteDone,
                             srb, FALSE, FALSE, &sent);
  // A write that never reached the bus is answered here; one that did ends through WriteDone.
  if (!sent) CamCompleteStreamSrb(srb, NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status);
}

}  // namespace

// Gives the image size and frame time of the current format. Both are taken in one hold of the
// lock, so they come from the same format even if CamSvcChangeFormat swaps it meanwhile. A null
// pointer skips that value; with no format the values are 0 and the result is FALSE.
BOOLEAN CamFormatFacts(PCamStreamExtension s, PULONG imageSize, PLONGLONG frameTime) {
  KIRQL irql;
  KeAcquireSpinLock(&s->FormatLock, &irql);
  const PKS_VIDEOINFOHEADER f = s->VideoFormat;
  if (imageSize != nullptr) *imageSize = f != nullptr ? f->bmiHeader.biSizeImage : 0;
  if (frameTime != nullptr) *frameTime = f != nullptr ? f->AvgTimePerFrame : 0;
  KeReleaseSpinLock(&s->FormatLock, irql);
  return f != nullptr;
}

// A slot is in use while requests are with the bus or a resubmission is armed. The second count
// covers the gap in which the requests are back but are about to be sent again; a slot freed or
// reset in that gap would be used after it.
BOOLEAN CamSlotBusy(const CamTransfer* t) {
  return __atomic_load_n(&t->PendingIrps, __ATOMIC_SEQ_CST) != 0 ||
         __atomic_load_n(&t->ResubmitArmed, __ATOMIC_SEQ_CST) != 0;
}

NTSTATUS CamGetStreamInfo(PCamDeviceExtension d, PHW_STREAM_REQUEST_BLOCK srb) {
  PHW_STREAM_DESCRIPTOR descriptor = srb->CommandData.StreamBuffer;
  if (descriptor == nullptr) return STATUS_INVALID_PARAMETER;
  HW_STREAM_HEADER& h = descriptor->StreamHeader;
  h.SizeOfHwStreamInformation = sizeof(HW_STREAM_INFORMATION);
  h.NumberOfStreams = d->StreamCount;
  h.Topology = &kTopology;
  if (d->ControlFlags & CAMCTL_DEVICE_EVENTS) {
    h.NumDevEventArrayEntries = 1;
    h.DeviceEventsArray = kDeviceEventSets;
    h.DeviceEventRoutine = CamDeviceEventRoutine;
  }
  // The descriptor declares one information record, but the stream class passes room for one per
  // stream after the header, so the first is used as the start of an array.
  PHW_STREAM_INFORMATION info = &descriptor->StreamInfo;
  for (ULONG n = 0; n < d->StreamCount && n < CAM_MAX_STREAMS; ++n) {
    HW_STREAM_INFORMATION& s = info[n];
    // CamOpenStream keeps to this limit by refusing a stream whose OpenCount is not 0.
    s.NumberOfPossibleInstances = 1;
    s.DataFlow = KSPIN_DATAFLOW_OUT;
    s.DataAccessible = TRUE;
    s.Name = s.Category = n == 0 ? &PINNAME_VIDEO_CAPTURE : &PINNAME_VIDEO_STILL;
    // Must match the number of sets in kStreamProperties.
    s.NumStreamPropArrayEntries = 2;
    s.StreamPropertiesArray = kStreamProperties;
  }
  return STATUS_SUCCESS;
}

// Opens one stream: checks the format, claims the stream's entry under the device semaphore, sets
// up and starts its channel, puts the framework's handlers in the stream object and keeps a copy
// of the format. OpenCount is raised last, and each failure on the way clears the Streams entry if
// it was set and releases the semaphore.
NTSTATUS CamOpenStream(PCamDeviceExtension d, PHW_STREAM_REQUEST_BLOCK srb) {
  PHW_STREAM_OBJECT object = srb->StreamObject;
  if (object == nullptr || object->HwStreamExtension == nullptr) return STATUS_INVALID_PARAMETER;
  auto* s = static_cast<PCamStreamExtension>(object->HwStreamExtension);
  const ULONG n = object->StreamNumber;
  PKSDATAFORMAT format = srb->CommandData.OpenFormat;
  PKS_VIDEOINFOHEADER info = FormatVideoInfo(format);
  if (info == nullptr) return STATUS_INVALID_PARAMETER;
  AcquireDevice(d);
  // Checked with the semaphore held, so two opens of the same stream cannot both find OpenCount at
  // 0.
  if (n >= d->StreamCount || n >= CAM_MAX_STREAMS || d->OpenCount[n] != 0) {
    ReleaseDevice(d);
    return STATUS_INVALID_PARAMETER;
  }
  // A virtual still is cut from the video stream's frames, so it can be opened only while stream 0
  // is open and has a format.
  if (n == 1 && d->StillIsVirtual) {
    s->SharesVideoPipe = 1;
    PCamStreamExtension video = d->Streams[0];
    if (video == nullptr || d->OpenCount[0] == 0 || video->VideoFormat == nullptr) {
      ReleaseDevice(d);
      return STATUS_INVALID_PARAMETER;
    }
    if (d->ControlFlags & CAMCTL_SAME_FORMAT) {
      // The video stream's format may be changed meanwhile: it is compared under its lock.
      const ULONG size = info->bmiHeader.biSize;
      KIRQL irql;
      KeAcquireSpinLock(&video->FormatLock, &irql);
      const PKS_VIDEOINFOHEADER current = video->VideoFormat;
      // The size is compared first, so memcmp does not read past the video stream's copy: a still
      // header of 52 bytes against a video header of 40 is refused without comparing.
      const bool same = current != nullptr && size <= current->bmiHeader.biSize &&
                        std::memcmp(&info->bmiHeader, &current->bmiHeader, size) == 0;
      KeReleaseSpinLock(&video->FormatLock, irql);
      if (!same) {
        ReleaseDevice(d);
        return STATUS_INVALID_PARAMETER;
      }
    }
  } else {
    s->SharesVideoPipe = 0;
  }
  s->StreamNumber = static_cast<UCHAR>(n);
  __atomic_store_n(&d->Streams[n], s, __ATOMIC_RELEASE);
  // Bit n of the flags belongs to stream n. With the low bits 10 in binary, stream 0 gets 0 and
  // has its raw frames processed, and stream 1 gets 1.
  s->NoRawProcessing = (d->ControlFlags >> n) & 1;
  NTSTATUS status = CamInitChannel(d, s, format);
  if (NT_SUCCESS(status)) status = CamStartChannel(d, s);
  if (!NT_SUCCESS(status)) {
    __atomic_store_n(&d->Streams[n], nullptr, __ATOMIC_RELEASE);
    ReleaseDevice(d);
    return STATUS_INVALID_PARAMETER;
  }
  // Handlers already in the object belong to the device layer. They are kept before the next lines
  // overwrite them, and DeviceHandled offers them each request first. The cast goes through a
  // plain function pointer because their signature differs: they also take the device data and a
  // handled flag.
  s->DeviceDataHandler = reinterpret_cast<PCAM_STREAM_REQUEST_HANDLER>(
      reinterpret_cast<void (*)()>(object->ReceiveDataPacket));
  s->DeviceControlHandler = reinterpret_cast<PCAM_STREAM_REQUEST_HANDLER>(
      reinterpret_cast<void (*)()>(object->ReceiveControlPacket));
  object->ReceiveDataPacket = CamStreamDataHandler;
  object->ReceiveControlPacket = CamStreamControlHandler;
  StoreState(s, KSSTATE_STOP);
  object->HwClockObject.HwClockFunction = nullptr;
  object->HwClockObject.ClockSupportFlags = 0;
  PKS_VIDEOINFOHEADER copy = CopyVideoInfo(info);
  // Must come after CamInitChannel, which sets up the lock this takes. CamInitChannel does not
  // touch VideoFormat, so the extension has to arrive with null or an allocated copy there, as
  // CamCloseStream leaves it.
  SetVideoFormat(s, copy);
  if (copy == nullptr) {
    // The channel started above is stopped again: a failed open leaves nothing running.
    CamStopChannel(d, s);
    CamFreeFrameItems(s);
    __atomic_store_n(&d->Streams[n], nullptr, __ATOMIC_RELEASE);
    ReleaseDevice(d);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // CamTimeoutHandler ignores a stream whose count is 0, so raising it here keeps resets away
  // until the stream is complete.
  __atomic_store_n(&d->OpenCount[n], 1u, __ATOMIC_RELEASE);
  object->Dma = FALSE;
  object->Pio = TRUE;
  object->StreamHeaderMediaSpecific = sizeof(KS_FRAME_INFO);
  ReleaseDevice(d);
  return status;
}

// Puts a stream record in its starting state before CamStartChannel. It resets the locks, lists
// and timer without looking at them, so it must not run on a stream in use; the OpenCount test
// stops that before the lists are touched.
NTSTATUS CamInitChannel(PCamDeviceExtension d, PCamStreamExtension s, PKSDATAFORMAT format) {
  // This is the caller's own block, handed to the bandwidth callback in CamStartChannel. The copy
  // that lasts is VideoFormat.
  s->OpenFormat = format;
  s->Signature = CAM_STREAM_EXTENSION_SIGNATURE;
  s->Device = d;
  s->RawFrameSize = 0;
  s->CurrentIsStill = 0;
  CamStoreByte(&s->IsoPaused, 0);
  if (d->OpenCount[s->StreamNumber] != 0) return STATUS_DEVICE_DATA_ERROR;
  InitializeListHead(&s->PendingReads);
  s->CurrentRead = nullptr;
  s->WaitFlags = 0;
  s->NeedsReset = 0;
  s->Streaming = 0;
  s->Started = 0;
  s->FramesInFlight = 0;
  InitializeListHead(&s->FinishedFrames);
  KeInitializeSpinLock(&s->RawSetLock);
  s->FrameItemsFree = nullptr;
  s->RawSetFree = nullptr;
  s->RawSetBuffers = s->RawSetGrowth = s->RawSetBytes = 0;
  CamStoreByte(&s->RawSetOpen, 0);
  KeInitializeSpinLock(&s->PendingLock);
  KeInitializeSpinLock(&s->CurrentReadLock);
  KeInitializeSpinLock(&s->FormatLock);
  CamStoreByte(&s->PowerPaused, 0);
  // One unit at most, so it works as a lock that may be waited on: SetStreamState takes it to keep
  // completions away while it clears the counters.
  KeInitializeSemaphore(&s->CompletionSemaphore, 1, 1);
  // Synchronization events reset themselves when a wait ends, so one signal from the watchdog
  // releases one wait.
  KeInitializeEvent(&s->ResetDoneEvent, SynchronizationEvent, FALSE);
  KeInitializeEvent(&s->StopDoneEvent, SynchronizationEvent, FALSE);
  KeInitializeTimer(&s->WatchdogTimer);
  KeInitializeDpc(&s->WatchdogDpc, CamWatchdogDpc, s);
  for (CamTransfer& t : s->Transfers) {
    t.Signature = 0;
    t.SyncIrp = t.DataIrp = nullptr;
    t.UrbBlock = t.DataBuffer = t.SyncBuffer = nullptr;
    t.SyncUrb = t.DataUrb = t.BulkUrb = nullptr;
    t.BounceBuffer = nullptr;
    t.Stream = nullptr;
    t.PendingIrps = 0;
    t.ResubmitArmed = 0;
  }
  return STATUS_SUCCESS;
}

// Takes an initialised stream to a running channel: bandwidth, capture, pipe choice, iso
// transfers, raw buffers, then the watchdog. It sends no reads; that waits for KSSTATE_RUN. The
// caller holds the device semaphore.
NTSTATUS CamStartChannel(PCamDeviceExtension d, PCamStreamExtension s) {
  if (CamLoad(&s->Started) || CamLoad(&s->Streaming)) return STATUS_UNSUCCESSFUL;
  const ULONG n = s->StreamNumber;
  PVOID data = CamDeviceDataOf(d);
  NTSTATUS status =
      d->Callbacks.DevReserveBandwidth(d->BusDevice, data, &s->RawFrameSize, s->OpenFormat, n);
  if (!NT_SUCCESS(status)) return status;
  // From here a failure undoes what was done, in reverse order: a failed start leaves neither
  // capture on nor the bandwidth reserved.
  status = d->Callbacks.DevStartCapture(d->BusDevice, data, n);
  if (!NT_SUCCESS(status)) {
    d->Callbacks.DevReleaseBandwidth(d->BusDevice, data, n);
    return status;
  }
  s->PipeKind = 0;
  s->DataPipe = CAM_NO_PIPE;
  if (n == d->IsoStream) {
    s->PipeKind = CAM_PIPE_KIND_ISO;
    s->DataPipe = d->IsoPipe;
  } else if (n == d->BulkStream) {
    s->PipeKind = CAM_PIPE_KIND_BULK;
    s->DataPipe = d->BulkPipe;
  } else if (s->SharesVideoPipe && d->Streams[0] != nullptr) {
    // A still on the video pipe has no pipe of its own and takes the number and kind from stream
    // 0, which CamOpenStream has found open.
    s->DataPipe = d->Streams[0]->DataPipe;
    s->PipeKind = d->Streams[0]->PipeKind;
  }
  s->SyncPipe = d->SyncPipe;
  if (s->PipeKind == CAM_PIPE_KIND_ISO) {
    for (ULONG slot = 0; slot < 2; ++slot) {
      status = CamSetupIsoTransfer(d, s, d->InterfaceInfo, &s->Transfers[slot], slot);
      if (!NT_SUCCESS(status)) {
        // A stream that shares the video pipe leaves the slots alone, as CamStopChannel does.
        if (!s->SharesVideoPipe) {
          CamFreeIsoTransfer(&s->Transfers[0]);
          CamFreeIsoTransfer(&s->Transfers[1]);
        }
        d->Callbacks.DevStopCapture(d->BusDevice, data, n);
        d->Callbacks.DevReleaseBandwidth(d->BusDevice, data, n);
        return status;
      }
    }
  }
  if (!s->NoRawProcessing && s->RawFrameSize != 0)
    CamOpenRawSet(s, n == 0 ? CAM_RAW_SET_VIDEO : CAM_RAW_SET_STILL);
  // Set before the timer starts: the watchdog timer fires once and its procedure arms it again
  // only while this bit is set. If the first run found the bit clear, the watchdog would end
  // there.
  InterlockedOr(&s->WaitFlags, CAM_WATCHDOG_ARMED);
  CamStore(&s->Started, 1);
  CamArmWatchdog(s);
  return STATUS_SUCCESS;
}

// Undoes CamStartChannel. Streaming must have ended first, or the call is refused and changes
// nothing. It waits and flushes DPCs, so it runs at PASSIVE_LEVEL, with the device semaphore held
// by the caller.
NTSTATUS CamStopChannel(PCamDeviceExtension d, PCamStreamExtension s) {
  if (!CamLoad(&s->Started) || CamLoad(&s->Streaming)) return STATUS_UNSUCCESSFUL;
  InterlockedAnd(&s->WaitFlags, ~static_cast<LONG>(CAM_WATCHDOG_ARMED));
  // A watchdog procedure running now may have read the armed bit before it was cleared and arm
  // the timer once more: cancel, let it finish, cancel again; one queued meanwhile runs in the
  // second flush and finds the bit clear.
  KeCancelTimer(&s->WatchdogTimer);
  KeFlushQueuedDpcs();
  KeCancelTimer(&s->WatchdogTimer);
  KeFlushQueuedDpcs();
  if (!s->SharesVideoPipe) {
    const ULONG n = s->StreamNumber;
    PVOID data = CamDeviceDataOf(d);
    d->Callbacks.DevStopCapture(d->BusDevice, data, n);
    d->Callbacks.DevReleaseBandwidth(d->BusDevice, data, n);
    if (s->PipeKind == CAM_PIPE_KIND_ISO) {
      // Both slots are made quiet before either is freed, so no request or resubmission timer
      // still refers to the buffers released below.
      for (CamTransfer& t : s->Transfers) QuiesceIsoSlot(d, s, &t);
      CamFreeIsoTransfer(&s->Transfers[0]);
      CamFreeIsoTransfer(&s->Transfers[1]);
    }
  }
  // Buffers still with reads (those the close is about to cancel) are freed as they come back.
  CamCloseRawSet(s);
  CamStore(&s->Started, 0);
  return STATUS_SUCCESS;
}

// Cuts a stopped stream off from the device: no new resets, no reads left, no entry in Streams,
// and then a wait for whatever still uses the record. It takes the semaphore itself, so the caller
// must not hold it.
void CamTeardownChannel(PCamDeviceExtension d, PCamStreamExtension s) {
  const ULONG n = s->StreamNumber;
  AcquireDevice(d);
  // Lowered before the wait on ResetCount below. CamTimeoutHandler raises that count and then
  // reads this one again, so one of the two sides sees the other.
  __atomic_sub_fetch(&d->OpenCount[n], 1u, __ATOMIC_SEQ_CST);
  CamCompletePendingReads(s);
  // A read still in progress (a stop that gave up waiting) ends here too: nothing of the stream
  // stays pending after its close.
  KIRQL irql;
  KeAcquireSpinLock(&s->CurrentReadLock, &irql);
  PCamReadExtension current = s->CurrentRead;
  // Whoever clears CurrentRead under the lock completes the read. Taking it out here and
  // completing it after the release keeps a cancel from ending the same request again.
  s->CurrentRead = nullptr;
  KeReleaseSpinLock(&s->CurrentReadLock, irql);
  if (current != nullptr) CamCompleteRead(s, current, STATUS_CANCELLED, 0);
  ReleaseDevice(d);
  // The record leaves the device under the lock with which a walk of stream 0 or a still copy
  // takes it (and counts itself in FramesInFlight); the wait below covers those that did.
  KeAcquireSpinLock(&d->WorkItemLock, &irql);
  __atomic_store_n(&d->Streams[n], nullptr, __ATOMIC_SEQ_CST);
  KeReleaseSpinLock(&d->WorkItemLock, irql);
  // The reset count rests at -1. Scheduling a reset raises it to 0, and a second attempt gets 1
  // and steps back, so 0 or more means a reset is queued or running. The semaphore is already
  // released, because CamResetStream needs it to finish.
  while (__atomic_load_n(&d->ResetCount[n], __ATOMIC_ACQUIRE) >= 0 ||
         __atomic_load_n(&s->FramesInFlight, __ATOMIC_ACQUIRE) != 0) {
    CamDelay(CAM_CLOSE_POLL_INTERVAL);
  }
  CamFreeFrameItems(s);
}

NTSTATUS CamCloseStream(PCamDeviceExtension d, PHW_STREAM_REQUEST_BLOCK srb) {
  PHW_STREAM_OBJECT object = srb->StreamObject;
  if (object == nullptr) return STATUS_INVALID_PARAMETER;
  auto* s = static_cast<PCamStreamExtension>(object->HwStreamExtension);
  if (s == nullptr || s->Signature != CAM_STREAM_EXTENSION_SIGNATURE)
    return STATUS_INVALID_PARAMETER;
  // Stopped and its channel stopped in one hold of the semaphore: a deferred pipe restart that
  // runs in between would leave the channel running.
  AcquireDevice(d);
  if (CamLoad(&s->Streaming)) CamStopStreamingLocked(d, s);
  if (CamLoad(&s->Started)) CamStopChannel(d, s);
  ReleaseDevice(d);
  CamTeardownChannel(d, s);
  // The format is dropped only after the teardown has waited for frames and resets that may still
  // read it.
  SetVideoFormat(s, nullptr);
  // Makes a late cancel, or a second close of the same record, return without touching it.
  s->Signature = 0;
  // The device was shut down while streams were still open: InitState is back to none but the
  // interface information remains. The last stream to close then does the rest, after waiting for
  // work items that use the device.
  if (d->OpenCount[0] == 0 && d->OpenCount[1] == 0 && CamLoad(&d->InitState) == CAM_INIT_NONE &&
      d->InterfaceInfo != nullptr) {
    CamWaitForWorkItems(d);
    d->Callbacks.DevUninitialize(d->BusDevice, CamDeviceDataOf(d));
    CamDeviceTeardown(d);
  }
  return STATUS_SUCCESS;
}

// Takes reads and writes, after the device layer's handler has declined them. A read is checked,
// given its time-out and put in the stream's queue; from then on a completed frame, a cancel or a
// close ends it.
VOID CamStreamDataHandler(PHW_STREAM_REQUEST_BLOCK srb) {
  PCamStreamExtension s = CamStreamOf(srb);
  PCamDeviceExtension d = s->Device;
  if (DeviceHandled(s->DeviceDataHandler, srb, d)) return;
  switch (srb->Command) {
    case SRB_READ_DATA: {
      PKSSTREAM_HEADER h = srb->CommandData.DataBufferArray;
      // A read on a stopped stream is not an error: it goes back at once as a success with no
      // data.
      if (LoadState(s) == KSSTATE_STOP) {
        if (h != nullptr) h->DataUsed = 0;
        CamCompleteStreamSrb(srb, STATUS_SUCCESS);
        return;
      }
      if (CamLoadByte(&d->Removed) || h == nullptr) {
        if (h != nullptr) h->DataUsed = 0;
        CamCompleteStreamSrb(srb, STATUS_CANCELLED);
        return;
      }
      PCamReadExtension r = CamReadOf(srb);
      r->Srb = srb;
      r->Irp = srb->Irp;
      r->Signature = CAM_READ_EXTENSION_SIGNATURE;
      r->RawBuffer = nullptr;
      ULONG imageSize = 0;
      const bool hasFormat = CamFormatFacts(s, &imageSize, nullptr);
      if (s->StreamNumber == 0) {
        // The buffer must hold a whole image. At 640 x 480 with 2 bytes a pixel biSizeImage is
        // 614400, so a buffer of 600000 is refused here and not when the frame arrives.
        if (!hasFormat || h->FrameExtent < imageSize) {
          h->DataUsed = 0;
          CamCompleteStreamSrb(srb, STATUS_INSUFFICIENT_RESOURCES);
          return;
        }
        // Set before the read is queued, since it may complete at once and the request must not be
        // touched after that. CamTimeoutHandler loads the counter again from TimeoutOriginal.
        srb->TimeoutOriginal = srb->TimeoutCounter = CAM_VIDEO_READ_TIMEOUT;
      } else {
        srb->TimeoutOriginal = srb->TimeoutCounter = CAM_STILL_READ_TIMEOUT;
      }
      const NTSTATUS status = CamQueueRead(d, s, r);
      if (!NT_SUCCESS(status)) {
        h->DataUsed = 0;
        CamCompleteStreamSrb(srb, status);
      }
      return;
    }
    case SRB_WRITE_DATA:
      HandleWrite(d, s, srb);
      return;
    default:
      CamCompleteStreamSrb(srb, STATUS_NOT_IMPLEMENTED);
      return;
  }
}

namespace {

// Handles a stream's control requests, the given one first, then those queued behind it, until
// the queue is empty. PASSIVE_LEVEL: state changes wait.
void RunControlQueue(PCamDeviceExtension d, ULONG n, PHW_STREAM_REQUEST_BLOCK srb) {
  for (;;) {
    HandleControl(srb);
    KIRQL irql;
    KeAcquireSpinLock(&d->ControlQueueLock, &irql);
    // The test for an empty queue and the clearing of the busy mark share one hold of the lock.
    // Otherwise a request could be queued between them, behind a runner that has already left, and
    // stay there.
    if (IsListEmpty(&d->ControlQueue[n])) {
      d->ControlBusy[n] = 0;
      KeReleaseSpinLock(&d->ControlQueueLock, irql);
      return;
    }
    PLIST_ENTRY next = RemoveHeadList(&d->ControlQueue[n]);
    KeReleaseSpinLock(&d->ControlQueueLock, irql);
    // The link sits in the request's read extension; CamStreamControlHandler stored the request in
    // it when it queued it.
    srb = CONTAINING_RECORD(next, CamReadExtension, Link)->Srb;
  }
}

}  // namespace

// Runs the control queue at PASSIVE_LEVEL for a request that came in at DISPATCH_LEVEL. The fields
// are copied out first because the item is freed before the queue is run, which can take long.
void CamControlWorkItem(PCamWorkItem item) {
  PCamDeviceExtension d = item->Device;
  const ULONG n = item->StreamNumber;
  PHW_STREAM_REQUEST_BLOCK srb = item->Srb;
  CamFree(item);
  RunControlQueue(d, n, srb);
}

// Lets one control request of a stream run at a time, in order of arrival. The first caller marks
// the stream busy and becomes the runner; requests that arrive before it is done are queued for
// it, and their callers return at once.
VOID CamStreamControlHandler(PHW_STREAM_REQUEST_BLOCK srb) {
  PCamStreamExtension s = CamStreamOf(srb);
  PCamDeviceExtension d = s->Device;
  const ULONG n = s->StreamNumber;
  KIRQL irql;
  KeAcquireSpinLock(&d->ControlQueueLock, &irql);
  if (d->ControlBusy[n]) {
    // Another request of this stream is being handled: this one waits its turn.
    CamReadOf(srb)->Srb = srb;
    InsertTailList(&d->ControlQueue[n], &CamReadOf(srb)->Link);
    KeReleaseSpinLock(&d->ControlQueueLock, irql);
    return;
  }
  d->ControlBusy[n] = 1;
  KeReleaseSpinLock(&d->ControlQueueLock, irql);
  // The variable holds the level from before the lock was taken, which is the level the caller
  // came in at.
  if (irql < DISPATCH_LEVEL) {
    RunControlQueue(d, n, srb);
    return;
  }
  // The stream class may call at DISPATCH_LEVEL; state changes wait, so the queue is run from a
  // work item. Requests arriving meanwhile queue up behind this one in their order.
  for (;;) {
    PCamWorkItem item = CamNewWorkItem(CamWorkControlQueue, d);
    if (item != nullptr) {
      item->Srb = srb;
      item->StreamNumber = static_cast<UCHAR>(n);
      CamQueueWork(item, DelayedWorkQueue);
      return;
    }
    // With no work item there is no runner, so this request fails and the next in the queue is
    // tried. The loop ends with an item queued or with the queue empty and the busy mark cleared;
    // leaving the mark set would block the stream's later requests.
    CamCompleteStreamSrb(srb, STATUS_INSUFFICIENT_RESOURCES);
    KeAcquireSpinLock(&d->ControlQueueLock, &irql);
    if (IsListEmpty(&d->ControlQueue[n])) {
      d->ControlBusy[n] = 0;
      KeReleaseSpinLock(&d->ControlQueueLock, irql);
      return;
    }
    PLIST_ENTRY next = RemoveHeadList(&d->ControlQueue[n]);
    KeReleaseSpinLock(&d->ControlQueueLock, irql);
    srb = CONTAINING_RECORD(next, CamReadExtension, Link)->Srb;
  }
}

// Looks for the read first as the one being filled, then in the pending queue, and takes it out
// under the lock of that place. Only the side that takes it out completes it, so a read that is
// found in neither place is left alone.
void CamCancelStreamRequest(PHW_STREAM_REQUEST_BLOCK srb) {
  if (srb->StreamObject == nullptr || srb->StreamObject->HwStreamExtension == nullptr) return;
  PCamStreamExtension s = CamStreamOf(srb);
  if (s->Signature != CAM_STREAM_EXTENSION_SIGNATURE) return;
  PCamDeviceExtension d = s->Device;
  PCamReadExtension r = CamReadOf(srb);
  bool found = false;
  KIRQL irql;
  KeAcquireSpinLock(&s->CurrentReadLock, &irql);
  if (s->CurrentRead == r) {
    if (s->PipeKind == CAM_PIPE_KIND_BULK) {
      // The bulk transfer must be cancelled and waited for, which cannot happen here: a work
      // item does it, then lets the device layer drop its frame state and ends the read.
      KeReleaseSpinLock(&s->CurrentReadLock, irql);
      PCamWorkItem item = CamNewWorkItem(CamWorkBulkCancel, d);
      if (item != nullptr) {
        item->Stream = s;
        item->Read = r;
        // Counted before the item is queued, so a close, which waits in CamTeardownChannel for
        // this count to reach 0, does not let go of the stream while the item still needs it.
        __atomic_add_fetch(&s->FramesInFlight, 1, __ATOMIC_SEQ_CST);
        CamQueueWork(item, CriticalWorkQueue);
      }
      return;
    }
    if (!s->NoRawProcessing) {
      CamGiveRawBuffer(s, r->RawBuffer);
      r->RawBuffer = nullptr;
    }
    s->CurrentRead = nullptr;
    found = true;
  }
  KeReleaseSpinLock(&s->CurrentReadLock, irql);
  if (!found) {
    KeAcquireSpinLock(&s->PendingLock, &irql);
    // The list is searched rather than unlinking the read directly: if it has already left the
    // queue, its links are stale and removing it would damage the list.
    for (PLIST_ENTRY e = s->PendingReads.Flink; e != &s->PendingReads; e = e->Flink) {
      if (e == &r->Link) {
        RemoveEntryList(e);
        found = true;
        break;
      }
    }
    KeReleaseSpinLock(&s->PendingLock, irql);
    if (found && !s->NoRawProcessing) {
      CamGiveRawBuffer(s, r->RawBuffer);
      r->RawBuffer = nullptr;
    }
  }
  if (!found) return;  // completed already, or being completed
  srb->CommandData.DataBufferArray->DataUsed = 0;
  CamCompleteStreamSrb(srb, STATUS_CANCELLED);
}

VOID CamCancelRequest(PHW_STREAM_REQUEST_BLOCK srb) {
  if ((srb->Flags & SRB_HW_FLAGS_STREAM_REQUEST) == 0) return;  // adapter requests stay
  if (srb->Command != SRB_READ_DATA) return;
  CamCancelStreamRequest(srb);
}

// Replaces the format of an open stream with a copy of the one in the request. FALSE means the
// change failed, with the reason in the request's status unless there was no request or stream to
// work on. Reads already queued are not checked against the new image size here.
BOOLEAN CAMAPI CamSvcChangeFormat(PVOID DeviceData, PHW_STREAM_REQUEST_BLOCK Srb) {
  if (Srb == nullptr || Srb->StreamObject == nullptr) return FALSE;
  PCamStreamExtension s = CamStreamOf(Srb);
  PKSDATAFORMAT format = Srb->CommandData.OpenFormat;
  if (format == nullptr || !(format->Specifier == KSDATAFORMAT_SPECIFIER_VIDEOINFO)) {
    Srb->Status = STATUS_INVALID_PARAMETER;
    return FALSE;
  }
  PKS_VIDEOINFOHEADER info = FormatVideoInfo(format);
  if (info == nullptr) {
    Srb->Status = STATUS_INVALID_PARAMETER;
    return FALSE;
  }
  // Without memory for the new copy the stream is left with none.
  PKS_VIDEOINFOHEADER copy = CopyVideoInfo(info);
  SetVideoFormat(s, copy);
  if (copy == nullptr) {
    Srb->Status = STATUS_INSUFFICIENT_RESOURCES;
    return FALSE;
  }
  (void)DeviceData;
  return TRUE;
}
