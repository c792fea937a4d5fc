/*
 * Implements a small stream minidriver whose behaviour the tests steer through flags in one shared
 * ToyState. A read enters through ToyData and waits in a list until FrameDpc, queued by a 10-ms
 * timer while the stream runs, fills and completes it; cancelling or closing takes reads from the
 * same list. Whoever removes a read under the mutex is the one who completes it, which keeps
 * completions to one per read unless a flag asks otherwise. ResetToy has to run before streaming,
 * because it initialises the timer and DPC, and flags that ToyDriverEntry reads must be set before
 * that call.
 */
#include "tests/stream/toy_driver.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace qx::stream::test {

namespace {

// Toy() has a state to return from the start, but its timer and DPC are not usable until ResetToy
// has run.
ToyState* g_toy = new ToyState;

constexpr ULONG kFrameBytes = 1000;
constexpr ULONG kDeviceExtensionSize = 64;
// The extension has room for a KTIMER because the timerInStreamExtension case places one at its
// start.
constexpr ULONG kStreamExtensionSize = sizeof(KTIMER) + 8;

// TRUE in the two handler slots is no function pointer; it tells the class that get and set are
// supported, and the requests then arrive in ToyReceive. Only id 0 is published, with the size of
// KSPROPERTY_VIDEOPROCAMP_S as the least data size.
const KSPROPERTY_ITEM kToyItems[] = {{
    0,
    {reinterpret_cast<PFNKSHANDLER>(TRUE)},
    sizeof(KSPROPERTY),
    sizeof(KSPROPERTY_VIDEOPROCAMP_S),
    {reinterpret_cast<PFNKSHANDLER>(TRUE)},
    nullptr,
    0,
    nullptr,
    nullptr,
    0,
}};
const KSPROPERTY_SET kToySets[] = {{&kToyPropertySet, 1, kToyItems, 0, nullptr}};
const KSEVENT_ITEM kToyEvents[] = {{0, 0, 0, nullptr, nullptr, nullptr}};
const KSEVENT_SET kToyEventSets[] = {{&KSEVENTSETID_VIDCAPTOSTI, 1, kToyEvents}};
const KS_DATARANGE_VIDEO kRange = ToyRange();
// The entry points at the leading DataRange; its FormatSize tells a reader that the video fields
// follow.
const KSDATAFORMAT* const kFormats[] = {&kRange.DataRange};

// Device requests are reported against the device extension and stream requests against the stream
// object. Either way the request goes back to the class, so its status and results must be filled
// in first.
void CompleteDevice(PHW_STREAM_REQUEST_BLOCK srb) {
  StreamClassDeviceNotification(DeviceRequestComplete, srb->HwDeviceExtension, srb);
}
void CompleteStream(PHW_STREAM_REQUEST_BLOCK srb) {
  StreamClassStreamNotification(StreamRequestComplete, srb->StreamObject, srb);
}

VOID NTAPI FrameDpc(PKDPC, PVOID, PVOID, PVOID) {
  ToyState& t = Toy();
  // The periodic timer queues its DPC again while a slow frame is still being filled, and the
  // second DPC thread then runs it: a frame that finds the last one still running is skipped,
  // so reads complete in the order they came.
  std::unique_lock<std::mutex> frame(t.frameMutex, std::try_to_lock);
  // Nothing has been taken from the list yet, so the waiting read is served by a later tick.
  if (!frame.owns_lock()) return;
  PHW_STREAM_REQUEST_BLOCK srb = nullptr, stale = nullptr;
  HANDLE clock = nullptr;
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    clock = t.clock;
    // Leaving here does not advance t.frames, so picture numbers count filled reads and not timer
    // ticks.
    if (t.reads.empty()) return;
    srb = t.reads.front();
    // Taking the read out under the mutex claims it: ToyCancel and the close code can no longer
    // find it and complete it as well.
    t.reads.pop_front();
    // This must come before lastCompleted is overwritten, or the stale request would be the new
    // read itself. It needs an earlier read to repeat, and clearing the flag makes it happen once.
    if (t.repeatLastCompletion && t.lastCompleted != nullptr) {
      stale = t.lastCompleted;
      t.repeatLastCompletion = false;
    }
    t.lastCompleted = srb;
  }
  // Completions are made with t.mutex released, because a client may queue its next read from the
  // completion and ToyData takes that mutex.
  if (stale != nullptr) {
    stale->Status = STATUS_SUCCESS;
    CompleteStream(stale);  // a late second completion of a read already completed
  }
  // Every other frame is slow, as on a loaded machine where one DPC thread is held up.
  if (t.slowFrames && t.slowCount++ % 2 == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  const LONGLONG number = ++t.frames;
  PKSSTREAM_HEADER h = srb->CommandData.DataBufferArray;
  // A buffer of 28800 bytes gets 1000 and one of 500 gets 500; bytes past n are left as they were.
  const ULONG n = h->FrameExtent < kFrameBytes ? h->FrameExtent : kFrameBytes;
  // Each byte is the low byte of the picture number, so frame 257 is filled with 1 and a reader
  // can match data to frame.
  std::memset(h->Data, int(number & 0xFF), n);
  h->DataUsed = n;
  HW_TIME_CONTEXT time{};
  time.HwStreamObject = srb->StreamObject;
  time.Function = TIME_GET_STREAM_TIME;
  StreamClassQueryMasterClockSync(clock, &time);
  h->PresentationTime.Time = LONGLONG(time.Time);
  // A 1/1 ratio leaves the time in units of 100 ns, the same units as the duration below.
  h->PresentationTime.Numerator = h->PresentationTime.Denominator = 1;
  h->Duration = 333333;
  h->OptionsFlags = KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT;
  // The frame information lies directly behind the stream header because SRB_OPEN_STREAM asked for
  // sizeof(KS_FRAME_INFO) extra bytes there.
  auto* info = reinterpret_cast<PKS_FRAME_INFO>(h + 1);
  info->PictureNumber = number;
  srb->Status = STATUS_SUCCESS;
  CompleteStream(srb);
  // Breaks the exactly-once rule on purpose, to give the class's check something to report.
  if (t.completeReadsTwice) CompleteStream(srb);
}

VOID NTAPI ToyData(PHW_STREAM_REQUEST_BLOCK srb) {
  ToyState& t = Toy();
  ++(KeGetCurrentIrql() == DISPATCH_LEVEL ? t.dataAtDispatch : t.dataAtPassive);
  // Requests other than reads are completed at once, since nothing would pick them up later.
  if (srb->Command != SRB_READ_DATA) {
    srb->Status = STATUS_NOT_IMPLEMENTED;
    CompleteStream(srb);
    return;
  }
  // The timeout is set before the read is queued; once it is in the list, FrameDpc may complete it
  // at any moment.
  srb->TimeoutOriginal = srb->TimeoutCounter = t.readTimeout;
  std::lock_guard<std::mutex> lock(t.mutex);
  t.reads.push_back(srb);
}

// Lives on the heap because the work item can run after ToyControl has returned; CompleteLater
// frees it.
struct LaterCompletion {
  WORK_QUEUE_ITEM item;
  PHW_STREAM_REQUEST_BLOCK srb;
};

VOID NTAPI CompleteLater(PVOID context) {
  auto* later = static_cast<LaterCompletion*>(context);
  CompleteStream(later->srb);
  delete later;
}

VOID NTAPI ToyControl(PHW_STREAM_REQUEST_BLOCK srb) {
  ToyState& t = Toy();
  ++(KeGetCurrentIrql() == DISPATCH_LEVEL ? t.controlAtDispatch : t.controlAtPassive);
  srb->Status = STATUS_SUCCESS;
  switch (srb->Command) {
    case SRB_SET_STREAM_STATE:
      t.state = srb->CommandData.StreamState;
      // timerArmed keeps a repeated RUN from restarting the timer. The negative due time is
      // relative, in units of 100 ns, so -100000 is 10 ms, the same as the period.
      if (t.state == KSSTATE_RUN && !t.timerArmed) {
        LARGE_INTEGER due;
        due.QuadPart = -100000;
        KeSetTimerEx(&t.timer, due, 10, &t.dpc);
        t.timerArmed = true;
      } else if (t.state == KSSTATE_STOP && t.timerArmed) {
        // Only the timer is cancelled here: this request may arrive at DISPATCH_LEVEL, where
        // flushing DPCs is not allowed. A DPC already queued can still complete a read, and the
        // other reads stay in the list.
        KeCancelTimer(&t.timer);
        t.timerArmed = false;
      }
      break;
    case SRB_GET_STREAM_STATE:
      srb->CommandData.StreamState = t.state;
      break;
    case SRB_INDICATE_MASTER_CLOCK: {
      // FrameDpc copies the handle under the same mutex, possibly on another thread.
      std::lock_guard<std::mutex> lock(t.mutex);
      t.clock = srb->CommandData.MasterClockHandle;
      break;
    }
    default:
      srb->Status = STATUS_NOT_IMPLEMENTED;
  }
  // From the moment the item is queued, the worker may complete srb, so nothing below may touch
  // it.
  if (t.completeControlElsewhere) {
    auto* later = new LaterCompletion{};
    later->srb = srb;
    ExInitializeWorkItem(&later->item, CompleteLater, later);
    ExQueueWorkItem(&later->item, CriticalWorkQueue);
    // The first call stays long after its completion while other requests come and go.
    static std::atomic<int> calls{0};
    // The first such call sleeps 100 ms and later ones 0.1 ms. The counter is static, so ResetToy
    // does not bring the long sleep back.
    std::this_thread::sleep_for(std::chrono::microseconds(calls++ == 0 ? 100000 : 100));
    return;
  }
  CompleteStream(srb);
}

NTSTATUS NTAPI ToyEvent(PHW_EVENT_DESCRIPTOR event) {
  // Holds enables minus disables, so it returns to 0 when each enable has been undone.
  Toy().eventEnables += event->Enable ? 1 : -1;
  return STATUS_SUCCESS;
}

VOID NTAPI ToyCancel(PHW_STREAM_REQUEST_BLOCK srb) {
  ToyState& t = Toy();
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    for (auto it = t.reads.begin(); it != t.reads.end(); ++it) {
      if (*it == srb) {
        t.reads.erase(it);
        found = true;
        break;
      }
    }
  }
  // A read that is not in the list has been claimed by FrameDpc or the close code, and completing
  // it here too would be a second completion.
  if (!found) return;
  ++t.cancels;
  srb->CommandData.DataBufferArray->DataUsed = 0;
  srb->Status = STATUS_CANCELLED;
  CompleteStream(srb);
}

// With a readTimeout of 2 each waiting read brings a call every 2 simulated seconds, so two reads
// make 4 calls in two rounds.
VOID NTAPI ToyTimeout(PHW_STREAM_REQUEST_BLOCK srb) {
  ++Toy().timeouts;
  srb->TimeoutCounter = srb->TimeoutOriginal;  // never fail a read for taking long
}

// Cancelling comes first so that no new DPC is queued while the flush waits for the old ones;
// afterwards FrameDpc is no longer running. The flush is done even with the timer off, because
// KSSTATE_STOP cancels without flushing. Call it at PASSIVE_LEVEL only.
void StopTimer(ToyState& t) {
  if (t.timerArmed) {
    KeCancelTimer(&t.timer);
    t.timerArmed = false;
  }
  KeFlushQueuedDpcs();
}

VOID NTAPI ToyReceive(PHW_STREAM_REQUEST_BLOCK srb) {
  ToyState& t = Toy();
  srb->Status = STATUS_SUCCESS;
  switch (srb->Command) {
    case SRB_INITIALIZE_DEVICE: {
      PPORT_CONFIGURATION_INFORMATION c = srb->CommandData.ConfigInfo;
      t.bus = c->PhysicalDeviceObject;
      t.classDevice = c->ClassDeviceObject;
      // Reserves room for a header and one stream, which is exactly what SRB_GET_STREAM_INFO fills
      // in.
      c->StreamDescriptorSize = sizeof(HW_STREAM_HEADER) + sizeof(HW_STREAM_INFORMATION);
      if (t.failInitialize) srb->Status = STATUS_NO_SUCH_DEVICE;
      break;
    }
    case SRB_INITIALIZATION_COMPLETE:
      break;
    case SRB_GET_STREAM_INFO: {
      PHW_STREAM_DESCRIPTOR d = srb->CommandData.StreamBuffer;
      d->StreamHeader.NumberOfStreams = 1;
      d->StreamHeader.SizeOfHwStreamInformation = sizeof(HW_STREAM_INFORMATION);
      d->StreamHeader.NumDevPropArrayEntries = 1;
      d->StreamHeader.DevicePropertiesArray = kToySets;
      d->StreamHeader.NumDevEventArrayEntries = 1;
      d->StreamHeader.DeviceEventsArray = kToyEventSets;
      d->StreamHeader.DeviceEventRoutine = ToyEvent;
      HW_STREAM_INFORMATION& s = d->StreamInfo;
      s.NumberOfPossibleInstances = 1;
      s.DataFlow = KSPIN_DATAFLOW_OUT;
      s.DataAccessible = TRUE;
      s.NumberOfFormatArrayEntries = 1;
      s.StreamFormatsArray = kFormats;
      s.Category = s.Name = &PINNAME_VIDEO_CAPTURE;
      break;
    }
    case SRB_GET_DATA_INTERSECTION: {
      PSTREAM_DATA_INTERSECT_INFO i = srb->CommandData.IntersectInfo;
      const auto* r = reinterpret_cast<const KS_DATARANGE_VIDEO*>(i->DataRange);
      const ULONG size = sizeof(KS_DATAFORMAT_VIDEOINFOHEADER);
      // FormatSize is checked before the video fields are read, as a shorter range would not
      // contain them. A buffer of exactly sizeof(ULONG) is a size query and gets the needed size
      // as its answer.
      if (r->DataRange.FormatSize != sizeof(KS_DATARANGE_VIDEO) ||
          !(r->DataRange.SubFormat == KSDATAFORMAT_SUBTYPE_TOY)) {
        srb->Status = STATUS_NO_MATCH;
      } else if (i->SizeOfDataFormatBuffer == sizeof(ULONG)) {
        *static_cast<PULONG>(i->DataFormatBuffer) = size;
        srb->ActualBytesTransferred = sizeof(ULONG);
      } else if (i->SizeOfDataFormatBuffer < size) {
        srb->Status = STATUS_BUFFER_TOO_SMALL;
      } else {
        auto* f = static_cast<PKS_DATAFORMAT_VIDEOINFOHEADER>(i->DataFormatBuffer);
        f->DataFormat = r->DataRange;
        // The copied range still carries the size of KS_DATARANGE_VIDEO, so it is replaced with
        // the size of the format returned.
        f->DataFormat.FormatSize = size;
        f->VideoInfoHeader = r->VideoInfoHeader;
        srb->ActualBytesTransferred = size;
      }
      break;
    }
    case SRB_OPEN_STREAM:
      if (srb->StreamObject->StreamNumber != 0 ||
          srb->CommandData.OpenFormat->FormatSize < sizeof(KSDATAFORMAT)) {
        srb->Status = STATUS_INVALID_PARAMETER;
        break;
      }
      srb->StreamObject->ReceiveDataPacket = ToyData;
      srb->StreamObject->ReceiveControlPacket = ToyControl;
      srb->StreamObject->StreamHeaderMediaSpecific = sizeof(KS_FRAME_INFO);
      // FrameDpc writes the frame with the processor, so it needs buffer addresses it can use
      // directly.
      srb->StreamObject->Pio = TRUE;
      t.stream = srb->StreamObject;
      {
        // Both extensions are checked before the misuse cases below write to the stream's. The toy
        // never writes to the device extension, so it should still be zero at a later open.
        const auto* se = static_cast<const uint8_t*>(srb->StreamObject->HwStreamExtension);
        const auto* de = static_cast<const uint8_t*>(srb->HwDeviceExtension);
        bool zero = true;
        for (ULONG i = 0; i < kStreamExtensionSize; ++i) zero = zero && se[i] == 0;
        for (ULONG i = 0; i < kDeviceExtensionSize; ++i) zero = zero && de[i] == 0;
        t.extensionsZeroed = zero;
      }
      if (t.timerInStreamExtension) {
        auto* timer = static_cast<PKTIMER>(srb->StreamObject->HwStreamExtension);
        KeInitializeTimer(timer);
        LARGE_INTEGER due;
        due.QuadPart = -36000LL * 10000000;  // an hour: still armed when the stream goes
        KeSetTimer(timer, due, nullptr);
      }
      if (t.writePastStreamExtension)
        static_cast<uint8_t*>(srb->StreamObject->HwStreamExtension)[kStreamExtensionSize] = 1;
      break;
    case SRB_CLOSE_STREAM: {
      // The timer is stopped before the list is emptied, so a read that FrameDpc had claimed is
      // already completed and the rest can be cancelled without a race.
      StopTimer(t);
      std::deque<PHW_STREAM_REQUEST_BLOCK> left;
      // With keepReadsAtClose set the reads stay in the list uncompleted, for the class to report.
      if (!t.keepReadsAtClose) {
        std::lock_guard<std::mutex> lock(t.mutex);
        left.swap(t.reads);
      }
      for (PHW_STREAM_REQUEST_BLOCK r : left) {
        r->Status = STATUS_CANCELLED;
        CompleteStream(r);
      }
      t.stream = nullptr;
      break;
    }
    case SRB_GET_DEVICE_PROPERTY:
    case SRB_SET_DEVICE_PROPERTY: {
      const int inside = ++t.inProperty;
      // Raises the recorded maximum without a lock. With inside at 2 and a maximum of 1 it stores
      // 2; if another thread stored 3 first, the failed exchange loads 3 into seen and the loop
      // ends.
      for (int seen = t.mostInProperty;
           inside > seen && !t.mostInProperty.compare_exchange_weak(seen, inside);) {
      }
      // Holding the call open for 200 microseconds gives overlapping calls time to be counted
      // together.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      --t.inProperty;
      PSTREAM_PROPERTY_DESCRIPTOR p = srb->CommandData.PropertyInfo;
      auto* value = static_cast<PKSPROPERTY_VIDEOPROCAMP_S>(p->PropertyInfo);
      if (srb->Command == SRB_SET_DEVICE_PROPERTY) {
        t.propertyValue = value->Value;
      } else {
        value->Value = t.propertyValue;
      }
      srb->ActualBytesTransferred = sizeof(KSPROPERTY_VIDEOPROCAMP_S);
      break;
    }
    case SRB_CHANGE_POWER_STATE:
      t.power = srb->CommandData.DeviceState;
      break;
    case SRB_SURPRISE_REMOVAL:
      t.removed = true;
      break;
    case SRB_UNINITIALIZE_DEVICE:
      StopTimer(t);
      break;
    case SRB_UNKNOWN_DEVICE_COMMAND: {
      ++t.unknownCommands;
      PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(srb->Irp);
      if (s->MajorFunction == IRP_MJ_PNP && s->MinorFunction == IRP_MN_QUERY_INTERFACE &&
          *s->Parameters.QueryInterface.InterfaceType == kToyInterface) {
        s->Parameters.QueryInterface.Interface->Size = s->Parameters.QueryInterface.Size;
        s->Parameters.QueryInterface.Interface->Version = 0x200;
        // The answer goes into the IRP's own status, while srb->Status keeps the success set at
        // the top. For other requests the IRP status is left alone.
        srb->Irp->IoStatus.Status = STATUS_SUCCESS;
      } else {
        srb->Status = STATUS_NOT_IMPLEMENTED;
      }
      break;
    }
    default:
      srb->Status = STATUS_NOT_IMPLEMENTED;
  }
  // Every command ends here, including unknown ones, so each request is completed once before
  // ToyReceive returns.
  CompleteDevice(srb);
}

}  // namespace

ToyState& Toy() {
  return *g_toy;
}

// The timer and DPC are part of the state being deleted, so the timer must be stopped and no read
// may be waiting. References from Toy() go stale and all flags return to their defaults, so set
// them afterwards.
void ResetToy() {
  delete g_toy;
  g_toy = new ToyState;
  KeInitializeTimerEx(&g_toy->timer, NotificationTimer);
  KeInitializeDpc(&g_toy->dpc, FrameDpc, nullptr);
}

KS_DATARANGE_VIDEO ToyRange() {
  KS_DATARANGE_VIDEO r{};
  r.DataRange.FormatSize = sizeof(KS_DATARANGE_VIDEO);
  // A 160 x 120 picture at 12 bits per pixel takes 160 * 120 * 12 / 8 = 28800 bytes.
  r.DataRange.SampleSize = 28800;
  r.DataRange.MajorFormat = KSDATAFORMAT_TYPE_VIDEO;
  r.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_TOY;
  r.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
  r.bFixedSizeSamples = TRUE;
  r.StreamDescriptionFlags = KS_VIDEOSTREAM_CAPTURE;
  // In units of 100 ns this is 33.3 ms, or about 30 frames per second, and equals the duration
  // FrameDpc reports.
  r.VideoInfoHeader.AvgTimePerFrame = 333333;
  r.VideoInfoHeader.bmiHeader.biSize = sizeof(KS_BITMAPINFOHEADER);
  r.VideoInfoHeader.bmiHeader.biWidth = 160;
  r.VideoInfoHeader.bmiHeader.biHeight = 120;
  r.VideoInfoHeader.bmiHeader.biPlanes = 1;
  r.VideoInfoHeader.bmiHeader.biBitCount = 12;
  r.VideoInfoHeader.bmiHeader.biSizeImage = 28800;
  return r;
}

NTSTATUS NTAPI ToyDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
  HW_INITIALIZATION_DATA init{};
  init.HwInitializationDataSize = sizeof(init);
  init.HwReceivePacket = ToyReceive;
  init.HwCancelPacket = ToyCancel;
  init.HwRequestTimeoutHandler = ToyTimeout;
  init.DeviceExtensionSize = kDeviceExtensionSize;
  init.PerRequestExtensionSize = 16;
  init.PerStreamExtensionSize = kStreamExtensionSize;
  // The flag is read at registration, so changing synchronized later has no effect until this
  // function is called again. FALSE leaves the class to make one driver call at a time.
  init.TurnOffSynchronization = Toy().synchronized ? FALSE : TRUE;
  return StreamClassRegisterAdapter(driver, registryPath, &init);
}

}  // namespace qx::stream::test
