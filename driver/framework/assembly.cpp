// Frame assembly: queueing reads, the packet walk over a finished isochronous transfer, the
// frame-completion work item, and completing a read to the stream class.
#include "driver/framework/records.h"

namespace {

PKS_FRAME_INFO FrameInfoOf(PKSSTREAM_HEADER h) {
  if (h->Size < sizeof(KSSTREAM_HEADER) + sizeof(KS_FRAME_INFO)) return nullptr;
  return reinterpret_cast<PKS_FRAME_INFO>(h + 1);
}

ULONG StreamNumberOf(PCamReadExtension r) {
  return r->Srb->StreamObject->StreamNumber;
}

PCamStreamExtension StreamRecord(PCamDeviceExtension d, ULONG n) {
  return n < CAM_MAX_STREAMS ? __atomic_load_n(&d->Streams[n], __ATOMIC_ACQUIRE) : nullptr;
}

// Appends the bytes of one packet to the frame in progress (when they fit).
inline void Append(PCamReadExtension r, const UCHAR* bytes, ULONG n) {
  if (r->WriteOffset + n <= r->RawBufferSize) {
    std::memcpy(r->RawBuffer + r->WriteOffset, bytes, n);
    r->WriteOffset += n;
  }
}

}  // namespace

void CamPushFrontRead(PCamStreamExtension s, PCamReadExtension r) {
  ExInterlockedInsertHeadList(&s->PendingReads, &r->Link, &s->PendingLock);
}

PCamReadExtension CamPopRead(PCamStreamExtension s) {
  PLIST_ENTRY e = ExInterlockedRemoveHeadList(&s->PendingReads, &s->PendingLock);
  return e != nullptr ? CONTAINING_RECORD(e, CamReadExtension, Link) : nullptr;
}

void CamCompletePendingReads(PCamStreamExtension s) {
  for (PCamReadExtension r = CamPopRead(s); r != nullptr; r = CamPopRead(s))
    CamCompleteRead(s, r, STATUS_CANCELLED, 0);
}

namespace {
inline PVOID* NextRaw(PVOID buffer) {
  return static_cast<PVOID*>(buffer);
}
}  // namespace

namespace {

// A work item for a frame completion of stream x: one the stream kept, or a new one. With the
// device's WorkItemLock held.
PCamWorkItem TakeFrameItem(PCamStreamExtension x, ULONG kind) {
  PCamWorkItem item = x->FrameItemsFree;
  if (item == nullptr) return CamNewWorkItem(kind, x->Device);
  x->FrameItemsFree = static_cast<PCamWorkItem>(item->Context);
  CamInitWorkItem(item, kind, x->Device);
  return item;
}

// Keeps a finished frame-completion work item for the stream's next frame.
void GiveFrameItem(PCamStreamExtension x, PCamWorkItem item) {
  PCamDeviceExtension d = x->Device;
  KIRQL irql;
  KeAcquireSpinLock(&d->WorkItemLock, &irql);
  item->Context = x->FrameItemsFree;
  x->FrameItemsFree = item;
  KeReleaseSpinLock(&d->WorkItemLock, irql);
}

// One more work item kept for the stream's frames (one per raw buffer); none when the pool has
// none to give (a frame then makes its own).
void AddFrameItem(PCamStreamExtension s) {
  PCamWorkItem item = CamNewWorkItem(CamWorkFrame, s->Device);
  if (item != nullptr) GiveFrameItem(s, item);
}

}  // namespace

void CamOpenRawSet(PCamStreamExtension s, ULONG count) {
  s->RawSetFree = nullptr;
  s->RawSetBuffers = 0;
  s->RawSetGrowth = 0;
  s->RawSetBytes = s->RawFrameSize > sizeof(PVOID) ? s->RawFrameSize : sizeof(PVOID);
  // A set that cannot be made whole is made as far as the pool allows: reads add the rest, or
  // fail for want of memory as they would without a set.
  for (ULONG i = 0; i < count; ++i) {
    PVOID b = CamAlloc(s->RawSetBytes);
    if (b == nullptr) break;
    *NextRaw(b) = s->RawSetFree;
    s->RawSetFree = b;
    s->RawSetBuffers += 1;
    AddFrameItem(s);
  }
  CamStoreByte(&s->RawSetOpen, 1);
}

void CamCloseRawSet(PCamStreamExtension s) {
  KIRQL irql;
  KeAcquireSpinLock(&s->RawSetLock, &irql);
  CamStoreByte(&s->RawSetOpen, 0);
  PVOID list = s->RawSetFree;
  s->RawSetFree = nullptr;
  KeReleaseSpinLock(&s->RawSetLock, irql);
  while (list != nullptr) {
    PVOID next = *NextRaw(list);
    CamFree(list);
    __atomic_sub_fetch(&s->RawSetBuffers, 1u, __ATOMIC_SEQ_CST);
    list = next;
  }
}

PUCHAR CamTakeRawBuffer(PCamStreamExtension s) {
  KIRQL irql;
  KeAcquireSpinLock(&s->RawSetLock, &irql);
  PVOID b = s->RawSetFree;
  if (b != nullptr) s->RawSetFree = *NextRaw(b);
  const bool open = CamLoadByte(&s->RawSetOpen) != 0;
  KeReleaseSpinLock(&s->RawSetLock, irql);
  if (b != nullptr || !open) return static_cast<PUCHAR>(b);
  b = CamAlloc(s->RawSetBytes);
  if (b != nullptr) {
    __atomic_add_fetch(&s->RawSetBuffers, 1u, __ATOMIC_SEQ_CST);
    __atomic_add_fetch(&s->RawSetGrowth, 1u, __ATOMIC_SEQ_CST);
    AddFrameItem(s);
  }
  return static_cast<PUCHAR>(b);
}

void CamGiveRawBuffer(PCamStreamExtension s, PUCHAR buffer) {
  if (buffer == nullptr) return;
  KIRQL irql;
  KeAcquireSpinLock(&s->RawSetLock, &irql);
  const bool open = CamLoadByte(&s->RawSetOpen) != 0;
  if (open) {
    *NextRaw(buffer) = s->RawSetFree;
    s->RawSetFree = buffer;
  }
  KeReleaseSpinLock(&s->RawSetLock, irql);
  if (!open) {
    CamFree(buffer);
    __atomic_sub_fetch(&s->RawSetBuffers, 1u, __ATOMIC_SEQ_CST);
  }
}

void CamFreeFrameItems(PCamStreamExtension s) {
  KIRQL irql;
  KeAcquireSpinLock(&s->Device->WorkItemLock, &irql);
  PCamWorkItem list = s->FrameItemsFree;
  s->FrameItemsFree = nullptr;
  KeReleaseSpinLock(&s->Device->WorkItemLock, irql);
  while (list != nullptr) {
    auto* next = static_cast<PCamWorkItem>(list->Context);
    CamFree(list);
    list = next;
  }
}

NTSTATUS CamQueueRead(PCamDeviceExtension d, PCamStreamExtension s, PCamReadExtension r) {
  PKSSTREAM_HEADER h = r->Srb->CommandData.DataBufferArray;
  ULONG imageSize = 0;
  CamFormatFacts(s, &imageSize, nullptr);
  if (s->StreamNumber == 0 && h->FrameExtent < imageSize) return STATUS_INSUFFICIENT_RESOURCES;
  if (s->NoRawProcessing) {
    if (s->RawFrameSize == 0 || s->RawFrameSize > imageSize) return STATUS_INSUFFICIENT_RESOURCES;
    r->RawBuffer = static_cast<PUCHAR>(h->Data);
    r->RawBufferSize = h->FrameExtent;
  } else {
    if (s->RawFrameSize == 0) return STATUS_INSUFFICIENT_RESOURCES;
    r->RawBuffer = CamTakeRawBuffer(s);
    if (r->RawBuffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    r->RawBufferSize = s->RawFrameSize;
  }
  r->PacketCount = r->BytesReceived = r->WriteOffset = 0;
  r->DropFrame = 0;
  ExInterlockedInsertTailList(&s->PendingReads, &r->Link, &s->PendingLock);
  (void)d;
  return STATUS_SUCCESS;
}

void CamProcessIsoTransfer(PCamTransfer t) {
  PCamStreamExtension S = t->Stream;
  PCamDeviceExtension D = t->Device;
  PDEVICE_OBJECT bus = D->BusDevice;
  PVOID data = CamDeviceDataOf(D);
  const PCAM_DEV_PARSE_PACKET parse = D->Callbacks.DevParsePacket;
  auto& iso = t->DataUrb->UrbIsochronousTransfer;
  auto& sync = t->SyncUrb->UrbIsochronousTransfer;
  ULONG packets = iso.NumberOfPackets;
  if (packets > CAM_ISO_PACKETS) packets = CAM_ISO_PACKETS;
  const ULONG dataBytes = t->BufferSize - CAM_SYNC_BUFFER_BYTES;
  // Completions that could not be handed to a work item; they end after the lock is dropped.
  PCamReadExtension failed[CAM_ISO_PACKETS];
  PCamStreamExtension failedOn[CAM_ISO_PACKETS];
  ULONG failures = 0;

  KIRQL irql;
  KeAcquireSpinLock(&S->CurrentReadLock, &irql);
  // The other stream whose reads the walk takes is held too: its record is counted (so that its
  // close waits for this walk) and its CurrentReadLock taken, which its cancel, watchdog and
  // close take before they touch its frame in progress.
  KeAcquireSpinLockAtDpcLevel(&D->WorkItemLock);
  PCamStreamExtension V = StreamRecord(D, 0);
  PCamStreamExtension P = StreamRecord(D, 1);
  if (V == nullptr) V = S;
  if (P == S && S != V) P = nullptr;  // a still stream with a pipe of its own walks as itself
  PCamStreamExtension other = P != nullptr && P != S ? P : (V != S ? V : nullptr);
  if (other != nullptr) __atomic_add_fetch(&other->FramesInFlight, 1, __ATOMIC_SEQ_CST);
  KeReleaseSpinLockFromDpcLevel(&D->WorkItemLock);
  if (other != nullptr) KeAcquireSpinLockAtDpcLevel(&other->CurrentReadLock);
  for (ULONG i = 0; i < packets; ++i) {
    t->FrameComplete = 0;
    t->ValidDataOffset = 0;
    t->PacketFlags = 0;
    PCamReadExtension still = P != nullptr ? P->CurrentRead : nullptr;
    PVOID context = still != nullptr            ? still->DeviceFrameContext
                    : S->CurrentRead != nullptr ? S->CurrentRead->DeviceFrameContext
                                                : nullptr;
    PUSBD_ISO_PACKET_DESCRIPTOR packet = &iso.IsoPacket[i];
    const ULONG offset = packet->Offset;
    // The device layer reads up to Length bytes at the packet: no more than the buffer holds
    // from there (a packet placed outside it holds nothing).
    if (offset >= dataBytes) {
      packet->Length = 0;
    } else if (packet->Length > dataBytes - offset) {
      packet->Length = dataBytes - offset;
    }
    PUCHAR bytes = t->DataBuffer + (offset < dataBytes ? offset : 0);
    ULONG n = parse(bus, data, context, &sync.IsoPacket[i], &t->SyncBuffer[i], packet, bytes,
                    &t->FrameComplete, &t->PacketFlags, &t->ValidDataOffset);
    // What is kept must lie inside the transfer's buffer, whatever the device layer answered.
    const ULONG start = offset + t->ValidDataOffset;
    if (offset >= dataBytes || start > dataBytes || n > dataBytes - start) n = 0;
    const UCHAR* kept = t->DataBuffer + (n != 0 ? start : 0);
    const ULONG flags = t->PacketFlags;

    if (flags & PKT_CURRENT_IS_STILL) S->CurrentIsStill = 1;
    if (flags & PKT_DROP_FRAME) {
      PCamReadExtension target =
          (P != nullptr && P->CurrentRead != nullptr) ? P->CurrentRead : V->CurrentRead;
      if (target != nullptr) target->DropFrame = 1;
    }
    if (t->FrameComplete) {
      PCamReadExtension F = nullptr;
      if (P != nullptr && P->CurrentRead != nullptr) {
        F = P->CurrentRead;
      } else if (V->CurrentRead != nullptr) {
        F = V->CurrentRead;
        S->FrameCounter += 1;
      }
      if (F != nullptr) {
        const ULONG k = StreamNumberOf(F);
        PCamStreamExtension K = (k == 1 && P != nullptr) ? P : V;
        K->CurrentRead = nullptr;
        if (F == V->CurrentRead) V->CurrentRead = nullptr;
        if (F->DropFrame) {
          F->DropFrame = 0;
          S->FrameCounter -= 1;
          CamPushFrontRead(K, F);
        } else {
          PCamStreamExtension X;
          BOOLEAN stillCopy = FALSE;
          if (S->CurrentIsStill) {
            X = S;
            stillCopy = TRUE;
            S->CurrentIsStill = 0;
          } else {
            X = K;
          }
          if (!CamQueueFrameCompletion(X, F, stillCopy)) {
            failed[failures] = F;
            failedOn[failures] = X;
            ++failures;
          }
        }
      }
      // The next frame: from the still queue when the device layer says so and there is a still
      // stream, else from the video queue.
      PCamStreamExtension Q = ((flags & PKT_NEXT_IS_STILL) && P != nullptr) ? P : V;
      PCamReadExtension R = CamPopRead(Q);
      if (R == nullptr) {
        Q->CurrentRead = nullptr;
        continue;  // nothing to fill: this packet and the rest of its frame are lost
      }
      Q->CurrentRead = R;
      R->DropFrame = 0;
      R->WriteOffset = 0;
      R->PacketCount = 0;
      R->BytesReceived = 0;
      R->FrameLength = R->RawBufferSize;
      D->Callbacks.DevBeginFrame(data, R->DeviceFrameContext, StreamNumberOf(R), &R->FrameLength);
      if (n != 0) {
        R->PacketCount = 1;
        R->BytesReceived = n;
        Append(R, kept, n);
      }
    } else {
      PCamReadExtension R =
          (P != nullptr && P->CurrentRead != nullptr) ? P->CurrentRead : V->CurrentRead;
      if (n != 0 && R != nullptr && R->WriteOffset + n <= R->RawBufferSize) {
        R->PacketCount += 1;
        R->BytesReceived += n;
        std::memcpy(R->RawBuffer + R->WriteOffset, kept, n);
        R->WriteOffset += n;
      }
    }
  }
  if (other != nullptr) KeReleaseSpinLockFromDpcLevel(&other->CurrentReadLock);
  KeReleaseSpinLock(&S->CurrentReadLock, irql);
  for (ULONG i = 0; i < failures; ++i)
    CamCompleteRead(failedOn[i], failed[i], STATUS_INSUFFICIENT_RESOURCES, 0);
  if (other != nullptr) __atomic_sub_fetch(&other->FramesInFlight, 1, __ATOMIC_SEQ_CST);

  LARGE_INTEGER due;
  due.QuadPart = CAM_RESUBMIT_DELAY;
  KeSetTimer(&t->ResubmitTimer, due, &t->ResubmitDpc);
}

BOOLEAN CamQueueFrameCompletion(PCamStreamExtension x, PCamReadExtension f, BOOLEAN stillCopy) {
  PCamDeviceExtension d = x->Device;
  KIRQL irql;
  KeAcquireSpinLock(&d->WorkItemLock, &irql);
  PCamWorkItem item = TakeFrameItem(x, CamWorkFrame);
  if (item != nullptr) {
    item->Stream = x;
    item->Read = f;
    item->StreamNumber = x->StreamNumber;
    item->StillCopy = stillCopy;
    InsertTailList(&x->FinishedFrames, &item->Link);
    __atomic_add_fetch(&x->FramesInFlight, 1, __ATOMIC_SEQ_CST);
    CamQueueWork(item, CriticalWorkQueue);
  }
  KeReleaseSpinLock(&d->WorkItemLock, irql);
  return item != nullptr;
}

void CamCompleteFrame(PCamWorkItem self) {
  // Work items of one stream may start in any order on the critical queue: each one, once it
  // holds the semaphore, completes the oldest finished frame, its own or an earlier one's.
  PCamStreamExtension x = self->Stream;
  PCamDeviceExtension d = x->Device;
  KeWaitForSingleObject(&x->CompletionSemaphore, Executive, KernelMode, FALSE, nullptr);
  // This item takes the oldest frame and leaves the queue; the items before it in the queue each
  // take the frame of the one after, so the frames still queued keep their order.
  KIRQL irql;
  KeAcquireSpinLock(&d->WorkItemLock, &irql);
  auto at = [](PLIST_ENTRY e) { return CONTAINING_RECORD(e, CamWorkItem, Link); };
  PCamWorkItem first = at(x->FinishedFrames.Flink);
  PCamReadExtension oldest = first->Read;
  const UCHAR oldestStill = first->StillCopy;
  for (PCamWorkItem cur = first; cur != self; cur = at(cur->Link.Flink)) {
    PCamWorkItem next = at(cur->Link.Flink);
    cur->Read = next->Read;
    cur->StillCopy = next->StillCopy;
  }
  RemoveEntryList(&self->Link);
  KeReleaseSpinLock(&d->WorkItemLock, irql);
  // The item goes back to the stream before its read gives back its raw buffer: a stream never
  // holds more frames in completion than it has buffers, and it has a work item for each.
  GiveFrameItem(x, self);
  PCamReadExtension f = oldest;
  PHW_STREAM_REQUEST_BLOCK srb = f->Srb;
  PKSSTREAM_HEADER h = srb->CommandData.DataBufferArray;
  h->OptionsFlags = 0;
  if (x->FirstFrame) {
    x->StartTime = CamStreamTime(x, srb);
    x->FirstFrame = 0;
  }
  PVOID out = h->Data;
  const ULONG extent = h->FrameExtent;
  ULONG bytes = f->BytesReceived;
  NTSTATUS status = STATUS_SUCCESS;
  if (!x->NoRawProcessing) {
    status = d->Callbacks.DevFinishFrame(d->BusDevice, CamDeviceDataOf(d), f->DeviceFrameContext,
                                         out, extent, f->RawBuffer, f->RawBufferSize,
                                         f->PacketCount, &bytes, f->BytesReceived, x->StreamNumber);
  }
  if (bytes > extent) bytes = extent;  // never more than the client's buffer holds
  PCamStreamExtension still = nullptr;
  PCamStreamExtension held = nullptr;
  PCamReadExtension q = nullptr;
  if (oldestStill) {
    CamSignalDeviceEvent(d);
    // The still stream is counted while the copy uses it, so that its close waits for the copy
    // (it leaves Streams under the same lock, and only then waits for its count).
    KeAcquireSpinLock(&d->WorkItemLock, &irql);
    still = StreamRecord(d, 1);
    held = still != nullptr && still != x ? still : nullptr;
    if (held != nullptr) __atomic_add_fetch(&held->FramesInFlight, 1, __ATOMIC_SEQ_CST);
    KeReleaseSpinLock(&d->WorkItemLock, irql);
    if (still != nullptr && d->OpenCount[1] != 0 && CamLoad(&still->Started) &&
        CamLoad(&still->Streaming)) {
      q = CamPopRead(still);
      if (q != nullptr) {
        PKSSTREAM_HEADER qh = q->Srb->CommandData.DataBufferArray;
        if (qh->FrameExtent < bytes || out == nullptr) {
          CamPushFrontRead(still, q);
          q = nullptr;
        } else {
          std::memcpy(qh->Data, out, bytes);
        }
      }
    }
  }
  CamCompleteRead(x, f, status, bytes);
  if (q != nullptr) CamCompleteRead(still, q, status, bytes);
  if (held != nullptr) __atomic_sub_fetch(&held->FramesInFlight, 1, __ATOMIC_SEQ_CST);
  KeReleaseSemaphore(&x->CompletionSemaphore, IO_NO_INCREMENT, 1, FALSE);
  __atomic_sub_fetch(&x->FramesInFlight, 1, __ATOMIC_SEQ_CST);
}

void CamCompleteRead(PCamStreamExtension x, PCamReadExtension f, NTSTATUS status, ULONG bytes) {
  PHW_STREAM_REQUEST_BLOCK srb = f->Srb;
  PKSSTREAM_HEADER h = srb->CommandData.DataBufferArray;
  const ULONG k = StreamNumberOf(f);
  PKS_FRAME_INFO info = FrameInfoOf(h);
  srb->Status = status;
  h->DataUsed = bytes;
  LONGLONG perFrame = 0;
  CamFormatFacts(x, nullptr, &perFrame);
  h->PresentationTime.Numerator = 1;
  h->PresentationTime.Denominator = 1;
  h->Duration = perFrame;
  const bool clock = __atomic_load_n(&x->MasterClock, __ATOMIC_ACQUIRE) != nullptr;
  const ULONGLONG now = clock ? CamStreamTime(x, srb) : 0;
  h->PresentationTime.Time = static_cast<LONGLONG>(now);
  KIRQL irql;
  KeAcquireSpinLock(&x->CurrentReadLock, &irql);
  if (k == 0) {
    if (info != nullptr) x->FrameInfo.ExtendedHeaderSize = info->ExtendedHeaderSize;
    const ULONGLONG elapsed = now - x->StartTime;
    ULONGLONG picture = 0;
    if (perFrame > 0) {
      const auto step = static_cast<ULONGLONG>(perFrame);
      picture = elapsed / step + (elapsed % step != 0 ? 1 : 0);
    }
    x->FrameInfo.PictureNumber = static_cast<LONGLONG>(picture);
    const LONGLONG drops = static_cast<LONGLONG>(picture) - x->FrameCounter;
    x->FrameInfo.DropCount = drops < 0 ? 0 : drops;
    if (info != nullptr) std::memcpy(info, &x->FrameInfo, sizeof(KS_FRAME_INFO));
  }
  KeReleaseSpinLock(&x->CurrentReadLock, irql);
  if (h->OptionsFlags == 0) h->OptionsFlags = KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT;
  constexpr ULONG kTimed =
      KSSTREAM_HEADER_OPTIONSF_TIMEVALID | KSSTREAM_HEADER_OPTIONSF_DURATIONVALID;
  if (clock) {
    h->OptionsFlags |= kTimed;
  } else {
    h->OptionsFlags &= ~kTimed;
  }
  if (!x->NoRawProcessing) {
    // Back to the set of the read's own stream (a still copy completes on another one).
    CamGiveRawBuffer(CamStreamOf(srb), f->RawBuffer);
    f->RawBuffer = nullptr;
  }
  StreamClassStreamNotification(StreamRequestComplete, srb->StreamObject, srb);
}

ULONGLONG CamStreamTime(PCamStreamExtension x, PHW_STREAM_REQUEST_BLOCK srb) {
  HANDLE clock = __atomic_load_n(&x->MasterClock, __ATOMIC_ACQUIRE);
  if (clock == nullptr) return 0;
  HW_TIME_CONTEXT time{};
  time.HwDeviceExtension = x->Device;
  time.HwStreamObject = srb->StreamObject;
  time.Function = TIME_GET_STREAM_TIME;
  StreamClassQueryMasterClockSync(clock, &time);
  return time.Time;
}

// ---- Frames over a bulk pipe ----

void CamQueueBulkFrameCompletion(PCamStreamExtension s, NTSTATUS status, ULONG bytes) {
  PCamDeviceExtension d = s->Device;
  KIRQL irql;
  KeAcquireSpinLock(&d->WorkItemLock, &irql);
  PCamWorkItem item = TakeFrameItem(s, CamWorkBulkFrame);
  if (item != nullptr) {
    item->Stream = s;
    item->Status = status;
    item->Bytes = bytes;
    __atomic_add_fetch(&s->FramesInFlight, 1, __ATOMIC_SEQ_CST);
    CamQueueWork(item, CriticalWorkQueue);
  }
  KeReleaseSpinLock(&d->WorkItemLock, irql);
  if (item == nullptr) {
    KeAcquireSpinLock(&s->CurrentReadLock, &irql);
    PCamReadExtension r = s->CurrentRead;
    s->CurrentRead = nullptr;
    KeReleaseSpinLock(&s->CurrentReadLock, irql);
    if (r != nullptr) CamCompleteRead(s, r, STATUS_INSUFFICIENT_RESOURCES, 0);
  }
}

void CamCompleteBulkFrame(PCamWorkItem item) {
  PCamStreamExtension s = item->Stream;
  PCamDeviceExtension d = s->Device;
  KeWaitForSingleObject(&s->CompletionSemaphore, Executive, KernelMode, FALSE, nullptr);
  // The read is taken from the stream here, so that a cancel racing with the end of the transfer
  // finds it either still in progress or gone, never both.
  KIRQL irql;
  KeAcquireSpinLock(&s->CurrentReadLock, &irql);
  PCamReadExtension r = s->CurrentRead;
  s->CurrentRead = nullptr;
  KeReleaseSpinLock(&s->CurrentReadLock, irql);
  const ULONG received = item->Bytes;
  const NTSTATUS result = item->Status;
  GiveFrameItem(s, item);
  if (r != nullptr) {
    PKSSTREAM_HEADER h = r->Srb->CommandData.DataBufferArray;
    h->OptionsFlags = 0;
    ULONG bytes = received;
    NTSTATUS status = result;
    if (NT_SUCCESS(status) && !s->NoRawProcessing) {
      status = d->Callbacks.DevFinishFrame(d->BusDevice, CamDeviceDataOf(d), r->DeviceFrameContext,
                                           h->Data, h->FrameExtent, r->RawBuffer, r->RawBufferSize,
                                           0, &bytes, received, s->StreamNumber);
    }
    if (bytes > h->FrameExtent) bytes = h->FrameExtent;
    CamCompleteRead(s, r, status, bytes);
  }
  KeReleaseSemaphore(&s->CompletionSemaphore, IO_NO_INCREMENT, 1, FALSE);
  __atomic_sub_fetch(&s->FramesInFlight, 1, __ATOMIC_SEQ_CST);
}
