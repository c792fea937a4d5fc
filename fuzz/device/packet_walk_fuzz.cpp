// The framework's packet walk over one finished isochronous transfer, with the camera's packet
// rule, as the driver runs it while streaming: 32 packet descriptors of any Offset, Length and
// Status over bytes of any content, and a few reads queued with raw buffers of any size. Every
// raw buffer and the transfer buffer are allocations of their exact size, so a write past a raw
// buffer or a read past the transfer shows; the counts of every frame must stay inside its raw
// buffer. Frames completed by the walk go through the framework's frame-completion work items
// to a finish step that checks them.
// Input: bytes 0-1 the packet size in the interface copy, byte 2 the settings (bits 0-2 the reads
// queued, bit 3 a read already in progress, bit 4 FrameValid, bits 5-7 ExpectedSequence), then
// 2 bytes per read (its raw buffer size), 5 per packet descriptor (Offset 2, Length 2, Status
// 1: 0 success, else an error), then the transfer's bytes, repeated to the buffer's end.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "driver/device/packet.h"
#include "driver/framework/records.h"
#include "platform/kernel/runtime.h"
#include "platform/stream/client.h"

namespace {

constexpr ULONG kSlot = 1023;
constexpr ULONG kDataBytes = CAM_ISO_PACKETS * kSlot;
constexpr ULONG kMaxReads = 7;

std::atomic<int> g_badFinish{0};

// Reads every byte the framework says the raw buffer holds (a short buffer shows to the address
// checker) and checks the counts against it.
NTSTATUS CAMAPI CheckFrame(PDEVICE_OBJECT, PVOID, PVOID, PVOID, ULONG, PVOID raw, ULONG rawSize,
                           ULONG packets, PULONG bytes, ULONG, ULONG) {
  volatile uint8_t sink = 0;
  const auto* p = static_cast<const uint8_t*>(raw);
  for (ULONG i = 0; i < rawSize; ++i) sink = sink + p[i];
  (void)sink;
  if (packets > 64 * CAM_ISO_PACKETS) g_badFinish.fetch_add(1);
  *bytes = 0;
  return STATUS_SUCCESS;
}
VOID CAMAPI NoBeginFrame(PVOID, PVOID, ULONG, PULONG) {}
VOID NTAPI NoResubmit(PKDPC, PVOID, PVOID, PVOID) {}

// A read of stream 0 with its request block, stream header and client buffer.
struct Read {
  CamReadExtension ext{};
  HW_STREAM_REQUEST_BLOCK srb{};
  KSSTREAM_HEADER header{};
  uint8_t out[16]{};
};

// The device, stream and transfer records of one streaming camera, kept for the whole run.
struct Walk {
  std::vector<uint8_t> deviceStorage =
      std::vector<uint8_t>(sizeof(CamDeviceExtension) + sizeof(CamDeviceData) + 64);
  PCamDeviceExtension d = reinterpret_cast<PCamDeviceExtension>(deviceStorage.data());
  CamDeviceData* device = new (CamDeviceDataOf(d)) CamDeviceData();
  std::unique_ptr<CamStreamExtension> s = std::make_unique<CamStreamExtension>();
  std::unique_ptr<CamTransfer> t = std::make_unique<CamTransfer>();
  std::vector<uint8_t> urbs = std::vector<uint8_t>(2 * CAM_ISO_URB_BYTES);
  std::vector<uint8_t> iface = std::vector<uint8_t>(GET_USBD_INTERFACE_SIZE(1));
  HW_STREAM_OBJECT object{};

  Walk() {
    d->Callbacks.DevParsePacket = DevParsePacket;
    d->Callbacks.DevBeginFrame = NoBeginFrame;
    d->Callbacks.DevFinishFrame = CheckFrame;
    KeInitializeSpinLock(&d->WorkItemLock);
    d->Streams[0] = s.get();
    std::memset(s.get(), 0, sizeof(CamStreamExtension));
    s->Device = d;
    KeInitializeSpinLock(&s->CurrentReadLock);
    KeInitializeSpinLock(&s->PendingLock);
    KeInitializeSpinLock(&s->RawSetLock);
    KeInitializeSemaphore(&s->CompletionSemaphore, 1, 1);
    InitializeListHead(&s->PendingReads);
    InitializeListHead(&s->FinishedFrames);
    object.StreamNumber = 0;
    object.HwStreamExtension = s.get();
    auto* info = reinterpret_cast<USBD_INTERFACE_INFORMATION*>(iface.data());
    info->Length = USHORT(iface.size());
    info->NumberOfPipes = 1;
    device->InterfaceCopy = info;
    std::memset(t.get(), 0, sizeof(CamTransfer));
    t->Device = d;
    t->Stream = s.get();
    t->SyncUrb = reinterpret_cast<PURB>(urbs.data());
    t->DataUrb = reinterpret_cast<PURB>(urbs.data() + CAM_ISO_URB_BYTES);
    KeInitializeTimer(&t->ResubmitTimer);
    KeInitializeDpc(&t->ResubmitDpc, NoResubmit, nullptr);
  }
};

uint16_t U16(const uint8_t* p) {
  return uint16_t(p[0] | p[1] << 8);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static qx::kernel::Runtime* runtime = new qx::kernel::Runtime();  // never torn down
  static Walk* walk = [] {
    // The reads here are not the stream class's: their completions are expected, not broken.
    qx::stream::SetContractHandler([](const std::string&) {});
    return new Walk();
  }();
  (void)runtime;
  const uint8_t flags = size > 2 ? data[2] : 0;
  const ULONG reads = (flags & 7) > kMaxReads ? kMaxReads : flags & 7;
  const size_t header = 3 + 2 * reads + 5 * CAM_ISO_PACKETS;
  if (size < header) return 0;
  Walk& w = *walk;
  PCamStreamExtension s = w.s.get();
  reinterpret_cast<USBD_INTERFACE_INFORMATION*>(w.iface.data())->Pipes[0].MaximumPacketSize =
      U16(data);
  w.device->FrameValid = (flags >> 4) & 1;
  w.device->ExpectedSequence = flags >> 5;

  // The reads, queued as the framework queues them, their raw buffers of exactly their size.
  std::vector<std::unique_ptr<Read>> queued;
  for (ULONG i = 0; i < reads; ++i) {
    auto r = std::make_unique<Read>();
    const ULONG rawSize = 8 + U16(data + 3 + 2 * i);
    r->ext.RawBuffer = static_cast<PUCHAR>(CamAlloc(rawSize));
    if (r->ext.RawBuffer == nullptr) std::abort();
    r->ext.RawBufferSize = rawSize;
    r->ext.Srb = &r->srb;
    r->srb.StreamObject = &w.object;
    r->srb.CommandData.DataBufferArray = &r->header;
    r->header.Size = sizeof(KSSTREAM_HEADER);
    r->header.Data = r->out;
    r->header.FrameExtent = sizeof(r->out);
    ExInterlockedInsertTailList(&s->PendingReads, &r->ext.Link, &s->PendingLock);
    queued.push_back(std::move(r));
  }
  if ((flags & 8) && !queued.empty()) s->CurrentRead = CamPopRead(s);

  // The transfer: its buffer of exactly the size the framework gives it.
  const ULONG bufferSize = CAM_SYNC_BUFFER_BYTES + kDataBytes;
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[bufferSize]);
  std::memset(buffer.get(), 255, bufferSize);
  // The transfer's bytes repeat to its end, so that the last slots hold chosen bytes too.
  for (size_t at = 0, n = size - header; n != 0 && at < kDataBytes; at += n) {
    std::memcpy(buffer.get() + CAM_SYNC_BUFFER_BYTES + at, data + header,
                n < kDataBytes - at ? n : kDataBytes - at);
  }
  PCamTransfer t = w.t.get();
  t->BufferSize = bufferSize;
  t->SyncBuffer = buffer.get();
  t->DataBuffer = buffer.get() + CAM_SYNC_BUFFER_BYTES;
  auto& iso = t->DataUrb->UrbIsochronousTransfer;
  iso.NumberOfPackets = CAM_ISO_PACKETS;
  const uint8_t* d = data + 3 + 2 * reads;
  for (ULONG i = 0; i < CAM_ISO_PACKETS; ++i, d += 5) {
    iso.IsoPacket[i].Offset = U16(d);
    iso.IsoPacket[i].Length = U16(d + 2);
    iso.IsoPacket[i].Status = d[4] == 0 ? USBD_STATUS_SUCCESS : USBD_STATUS_CRC;
  }

  CamProcessIsoTransfer(t);

  // The completions run on the critical work queue: wait for them.
  while (__atomic_load_n(&s->FramesInFlight, __ATOMIC_SEQ_CST) != 0 ||
         __atomic_load_n(&w.d->WorkItemsInFlight, __ATOMIC_SEQ_CST) != 0)
    std::this_thread::yield();
  if (g_badFinish.load() != 0) std::abort();
  // What the walk left: the frame in progress and the reads still queued, inside their buffers.
  auto check = [](PCamReadExtension r) {
    if (r->WriteOffset > r->RawBufferSize || r->PacketCount > CAM_ISO_PACKETS) std::abort();
    CamFree(r->RawBuffer);
    r->RawBuffer = nullptr;
  };
  if (s->CurrentRead != nullptr) check(s->CurrentRead);
  s->CurrentRead = nullptr;
  for (PCamReadExtension r = CamPopRead(s); r != nullptr; r = CamPopRead(s)) check(r);
  s->FrameCounter = 0;
  s->CurrentIsStill = 0;
  KeCancelTimer(&t->ResubmitTimer);
  return 0;
}
