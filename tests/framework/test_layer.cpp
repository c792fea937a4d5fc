/*
 * Plays the device side for the framework tests: callbacks that count their calls and obey the
 * switches in one shared record, plus a handler for stream class requests. TestDriverEntry
 * registers the handler; on device initialisation the handler registers the callback table, and
 * the framework then drives the callbacks. DevConfigure stores a copy of the interface description
 * in the device data, the alternate-setting changes of reserve and release use it, and
 * DevUninitialize frees it. Tests reach the same record through Layer(), so switches must be set
 * before the step they affect.
 */
#include "tests/framework/test_layer.h"

#include <cstring>
#include <thread>

namespace qx::framework::test {

namespace {

// Replaced as a whole by ResetLayer, because the atomics and the mutex inside make the record
// impossible to assign.
TestLayer* g_layer = new TestLayer;

TestDeviceData* Data(PVOID deviceData) {
  return static_cast<TestDeviceData*>(deviceData);
}

// Takes index before value, while CamControlRequest takes value before index: Vendor(d, 2, 5, 7)
// sends value 7 to index 5.
NTSTATUS Vendor(PVOID deviceData, UCHAR group, USHORT index, USHORT value) {
  return CamControlRequest(deviceData, group, value, index, nullptr, nullptr, FALSE);
}

// Works only between DevConfigure and DevUninitialize, while the copy exists. The new setting
// stays in the copy even when the request fails.
NTSTATUS SelectAlternate(PVOID deviceData, UCHAR alternate) {
  TestDeviceData* d = Data(deviceData);
  if (d->InterfaceCopy == nullptr) return STATUS_INVALID_DEVICE_STATE;
  d->InterfaceCopy->AlternateSetting = alternate;
  return CamSelectAlternateSetting(deviceData, d->InterfaceCopy);
}

NTSTATUS CAMAPI DevInitialize(PDEVICE_OBJECT, PVOID deviceData) {
  ++Layer().initialize;
  if (Layer().onInitialize != nullptr) Layer().onInitialize(deviceData);
  return Layer().initializeStatus;
}

// Clearing the pointer makes a later SelectAlternate report an invalid state instead of using
// freed memory.
NTSTATUS CAMAPI DevUninitialize(PDEVICE_OBJECT, PVOID deviceData) {
  ++Layer().uninitialize;
  TestDeviceData* d = Data(deviceData);
  if (d->InterfaceCopy != nullptr) ExFreePoolWithTag(d->InterfaceCopy, CAM_POOL_TAG);
  d->InterfaceCopy = nullptr;
  return STATUS_SUCCESS;
}

// Returns how many bytes of the packet to keep. Empty and failed packets leave before data[0] is
// read. The outputs are only ever set, not cleared, so the caller must initialise them. A 100-byte
// packet starting with 0 sets frameComplete and keeps all 100 bytes.
ULONG CAMAPI DevParsePacket(PDEVICE_OBJECT, PVOID, PVOID, PUSBD_ISO_PACKET_DESCRIPTOR, PUCHAR,
                            PUSBD_ISO_PACKET_DESCRIPTOR packet, PUCHAR data, PUCHAR frameComplete,
                            PULONG flags, PULONG) {
  TestLayer& t = Layer();
  ++t.parsed;
  const ULONG length = packet->Length;
  if (length == 0 || !USBD_SUCCESS(packet->Status)) return 0;
  const UCHAR b = data[0];
  // With both switches off, 0x77 is an ordinary continuation. inSlowPacket is raised before the
  // wait and dropped after it, so a test that sees it set with holdSlowPacket on knows that the
  // walk is standing here.
  if (b == 0x77 && (t.slowPacket != 0 || t.holdSlowPacket)) {
    t.inSlowPacket = true;
    if (t.holdSlowPacket) {
      // Held by the test: the walk stands still (a real wait holds virtual time back too).
      while (t.holdSlowPacket) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      kernel::Clock::SleepFor(t.slowPacket);  // processing that takes driver time
    }
    t.inSlowPacket = false;
  }
  // Leaves before the flags are read, so a packet without data reports none even with
  // flagsInByte1.
  if (b == 255) return 0;
  if (b == 0) *frameComplete = 1;
  if (t.flagsInByte1 && length > 1) *flags = data[1];
  return length;
}

VOID CAMAPI DevBeginFrame(PVOID, PVOID context, ULONG, PULONG) {
  ++Layer().beginFrame;
  if (context != nullptr) std::memset(context, 0x5A, CAM_FRAME_CONTEXT_SIZE);
}

// A call with neither frame nor raw counts as a drop and skips the hook and the overlap count.
// Otherwise the copy is cut to the smaller size: 5000 bytes received for a 4096-byte frame copy
// 4096, while the record still says 5000 received.
NTSTATUS CAMAPI DevFinishFrame(PDEVICE_OBJECT, PVOID deviceData, PVOID, PVOID frame,
                               ULONG frameLength, PVOID raw, ULONG, ULONG packets,
                               PULONG bytesReturned, ULONG bytesReceived, ULONG stream) {
  TestLayer& t = Layer();
  if (frame == nullptr && raw == nullptr) {
    ++t.finishDrop;
    return STATUS_SUCCESS;
  }
  const int inside = ++t.finishInside;
  // Raises the maximum without a lock. A failed exchange reloads `seen`, and the loop ends once
  // another thread has recorded a value at least as high.
  for (int seen = t.finishMostInside; inside > seen;) {
    if (t.finishMostInside.compare_exchange_weak(seen, inside)) break;
  }
  // Runs while this call is counted as inside but before the mutex is taken, so a hook that blocks
  // exposes overlapping calls without locking tests out of `frames`.
  if (t.onFinish != nullptr) t.onFinish(deviceData);
  const ULONG n = bytesReceived < frameLength ? bytesReceived : frameLength;
  if (n > 0) std::memcpy(frame, raw, n);
  *bytesReturned = n;
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    FinishedFrame f;
    f.stream = stream;
    f.packets = packets;
    f.bytesReceived = bytesReceived;
    f.raw.assign(static_cast<const uint8_t*>(raw), static_cast<const uint8_t*>(raw) + n);
    t.frames.push_back(std::move(f));
  }
  ++t.finishFrame;
  --t.finishInside;
  return t.finishStatus;
}

// The register writes go out even when startStatus is a failure, and their own results are
// ignored.
NTSTATUS CAMAPI DevStartCapture(PDEVICE_OBJECT, PVOID deviceData, ULONG stream) {
  TestLayer& t = Layer();
  ++t.startCapture;
  if (t.simCamera && stream == 0) {
    Vendor(deviceData, 2, 5, 7);
    Vendor(deviceData, 2, 1, 2);  // capture on, uncompressed
  }
  return t.startStatus;
}

NTSTATUS CAMAPI DevStopCapture(PDEVICE_OBJECT, PVOID deviceData, ULONG stream) {
  TestLayer& t = Layer();
  ++t.stopCapture;
  if (t.stopDelay != 0) {
    LARGE_INTEGER delay;
    // A negative interval is relative to now, in 100-ns units: a stopDelay of 10000000 waits one
    // second.
    delay.QuadPart = -t.stopDelay;
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
  }
  if (t.simCamera && stream == 0) Vendor(deviceData, 2, 1, 0);
  return t.stopStatus;
}

// The call, pipe count and device descriptor are recorded before configureStatus is checked, so
// tests can inspect them after a forced failure, which leaves the device data untouched.
NTSTATUS CAMAPI DevConfigure(PDEVICE_OBJECT, PVOID deviceData, PUSBD_INTERFACE_INFORMATION itf,
                             PUSB_CONFIGURATION_DESCRIPTOR, ULONG pipes, PUSHORT words,
                             PUSB_DEVICE_DESCRIPTOR device) {
  TestLayer& t = Layer();
  ++t.configure;
  t.lastPipes = pipes;
  if (device != nullptr) t.deviceDescriptor = *device;
  if (!NT_SUCCESS(t.configureStatus)) return t.configureStatus;
  TestDeviceData* d = Data(deviceData);
  d->Signature = 0x54534554;
  d->Pipes = pipes;
  itf->AlternateSetting = 0;
  // Sized by Length rather than sizeof, because the structure ends in a pipe array of variable
  // length. The setting is zeroed beforehand so that the copy starts at 0 too.
  d->InterfaceCopy = static_cast<PUSBD_INTERFACE_INFORMATION>(
      ExAllocatePoolWithTag(NonPagedPool, itf->Length, CAM_POOL_TAG));
  if (d->InterfaceCopy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(d->InterfaceCopy, itf, itf->Length);
  // With three pipes and pipeWords {0x0101} the words become 0x0101, 0, 0; surplus entries are
  // ignored.
  for (ULONG j = 0; j < pipes; ++j) words[j] = j < t.pipeWords.size() ? t.pipeWords[j] : 0;
  return STATUS_SUCCESS;
}

NTSTATUS CAMAPI DevSaveState(PDEVICE_OBJECT, PVOID) {
  ++Layer().saveState;
  return STATUS_SUCCESS;
}

NTSTATUS CAMAPI DevRestoreState(PDEVICE_OBJECT, PVOID) {
  ++Layer().restoreState;
  return STATUS_SUCCESS;
}

// rawFrameSize is written only on success. Only stream 0 changes the alternate setting; with
// alternateSetting 0 the call still succeeds but selects nothing.
NTSTATUS CAMAPI DevReserveBandwidth(PDEVICE_OBJECT, PVOID deviceData, PULONG rawFrameSize,
                                    PKSDATAFORMAT, ULONG stream) {
  TestLayer& t = Layer();
  ++t.reserve;
  if (!NT_SUCCESS(t.reserveStatus)) return t.reserveStatus;
  if (stream == 0 && t.simCamera) {
    // 160 x 120, uncompressed.
    Vendor(deviceData, 2, 6, 0x015);
    Vendor(deviceData, 2, 7, 0x0A | 0x2000);
    Vendor(deviceData, 2, 0, 0xA048);
  }
  if (stream == 0 && t.alternateSetting != 0) {
    const NTSTATUS status = SelectAlternate(deviceData, t.alternateSetting);
    if (!NT_SUCCESS(status)) return status;
  }
  *rawFrameSize = t.rawFrameSize;
  return STATUS_SUCCESS;
}

// Reads the switch as it is now, not as it was at the reservation: if a test zeroes
// alternateSetting in between, no request goes out.
NTSTATUS CAMAPI DevReleaseBandwidth(PDEVICE_OBJECT, PVOID deviceData, ULONG stream) {
  ++Layer().release;
  if (stream == 0 && Layer().alternateSetting != 0) return SelectAlternate(deviceData, 0);
  return STATUS_SUCCESS;
}

// Filled by position. Start and stop share a signature, as do save and restore, so swapping them
// would still compile.
const CamCallbacks kCallbacks = {
    0,
    DevInitialize,
    DevUninitialize,
    DevParsePacket,
    DevBeginFrame,
    DevFinishFrame,
    DevStartCapture,
    DevStopCapture,
    DevConfigure,
    DevSaveState,
    DevRestoreState,
    DevReserveBandwidth,
    DevReleaseBandwidth,
};

// Built on first use and kept across ResetLayer. g_formats points into its bytes, so the vector
// must not be resized.
std::vector<uint8_t>* g_format = nullptr;
const KSDATAFORMAT* g_formats[1];

// The status goes in first, since the notification hands the request back to the stream class.
void Complete(PHW_STREAM_REQUEST_BLOCK srb, NTSTATUS status) {
  srb->Status = status;
  StreamClassDeviceNotification(DeviceRequestComplete, srb->HwDeviceExtension, srb);
}

// Each path ends the request once, through Complete or through CamAdapterRequest with TRUE. The
// earlier call with FALSE only fetches the device data that registration needs, so the request is
// still open if registration is refused.
VOID NTAPI TestReceive(PHW_STREAM_REQUEST_BLOCK srb) {
  TestLayer& t = Layer();
  switch (srb->Command) {
    case SRB_INITIALIZE_DEVICE: {
      PVOID data = CamAdapterRequest(srb, nullptr, nullptr, FALSE);
      if (t.registerCallbacks) {
        const ULONG answer = CamRegisterCallbacks(data, &kCallbacks, t.version, t.controlFlags);
        if (answer != CAM_INTERFACE_VERSION) {
          Complete(srb, STATUS_UNSUCCESSFUL);
          return;
        }
      }
      CamAdapterRequest(srb, &kCallbacks, nullptr, TRUE);
      return;
    }
    case SRB_GET_STREAM_INFO: {
      PHW_STREAM_DESCRIPTOR d = srb->CommandData.StreamBuffer;
      // Counts the whole stream entries that fit behind the header; at most two are filled, before
      // the framework sees the request.
      const ULONG room =
          (srb->NumberOfBytesToTransfer - sizeof(HW_STREAM_HEADER)) / sizeof(HW_STREAM_INFORMATION);
      if (g_format == nullptr) g_format = new std::vector<uint8_t>(TestFormat());
      g_formats[0] = reinterpret_cast<const KSDATAFORMAT*>(g_format->data());
      for (ULONG n = 0; n < room && n < 2; ++n) {
        (&d->StreamInfo)[n].NumberOfFormatArrayEntries = 1;
        (&d->StreamInfo)[n].StreamFormatsArray = g_formats;
      }
      CamAdapterRequest(srb, nullptr, nullptr, TRUE);
      return;
    }
    case SRB_INITIALIZATION_COMPLETE:
      Complete(srb, STATUS_SUCCESS);
      return;
    case SRB_GET_DATA_INTERSECTION:
    case SRB_GET_DEVICE_PROPERTY:
    case SRB_SET_DEVICE_PROPERTY:
      Complete(srb, STATUS_NOT_IMPLEMENTED);
      return;
    default:
      CamAdapterRequest(srb, nullptr, nullptr, TRUE);
      return;
  }
}

}  // namespace

TestLayer& Layer() {
  return *g_layer;
}

// Invalidates every reference obtained from Layer(), so no callback may be running and callers
// must fetch it again.
void ResetLayer() {
  delete g_layer;
  g_layer = new TestLayer;
}

NTSTATUS TestDriverEntry(PDRIVER_OBJECT driver) {
  return CamRegisterAdapter(driver, nullptr, TestReceive, sizeof(TestDeviceData),
                            CAM_FRAME_CONTEXT_SIZE);
}

// Only the two size fields follow imageBytes; the dimensions stay 32 x 32 at 24 bits (3072 bytes),
// so formats of different sizes differ in nothing else.
std::vector<uint8_t> TestFormat(ULONG imageBytes) {
  std::vector<uint8_t> bytes(sizeof(KS_DATAFORMAT_VIDEOINFOHEADER), 0);
  auto* f = reinterpret_cast<PKS_DATAFORMAT_VIDEOINFOHEADER>(bytes.data());
  f->DataFormat.FormatSize = sizeof(KS_DATAFORMAT_VIDEOINFOHEADER);
  f->DataFormat.SampleSize = imageBytes;
  f->DataFormat.MajorFormat = KSDATAFORMAT_TYPE_VIDEO;
  f->DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_RGB24;
  f->DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
  f->VideoInfoHeader.AvgTimePerFrame = kFramePeriod;
  f->VideoInfoHeader.bmiHeader.biSize = sizeof(KS_BITMAPINFOHEADER);
  f->VideoInfoHeader.bmiHeader.biWidth = 32;
  f->VideoInfoHeader.bmiHeader.biHeight = 32;
  f->VideoInfoHeader.bmiHeader.biPlanes = 1;
  f->VideoInfoHeader.bmiHeader.biBitCount = 24;
  f->VideoInfoHeader.bmiHeader.biSizeImage = imageBytes;
  return bytes;
}

}  // namespace qx::framework::test
