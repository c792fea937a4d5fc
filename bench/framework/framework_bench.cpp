// The packet walk: one 32-packet isochronous transfer of 1023-byte packets walked into the
// frame in progress (one device-layer call and one copy per packet), beside a plain memcpy of
// the same bytes between the same buffers. The walk must allocate nothing.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "driver/framework/records.h"

namespace {

// Builds by hand the device, stream, read and transfer state that CamProcessIsoTransfer needs,
// then times that call on the same transfer over and over. The Walk fixture owns the state and
// installs the stub callbacks, and its Once rewinds the read so that every pass does the same
// work. Two further benchmarks time the lock and timer calls alone and a bare copy of the same
// bytes, to set against the walk. A Runtime is created before a Walk, and the Walk is destroyed
// before Shutdown.
constexpr ULONG kPacket = 1023;
constexpr ULONG kPackets = CAM_ISO_PACKETS;

// Judges a packet by its first byte: 0 ends the frame, 255 keeps nothing, and any other value
// keeps the whole packet. Walk fills packet i with i + 1, so 32 packets carry 1 to 32 and are all
// kept in one unfinished frame.
ULONG CAMAPI KeepPacket(PDEVICE_OBJECT, PVOID, PVOID, PUSBD_ISO_PACKET_DESCRIPTOR, PUCHAR,
                        PUSBD_ISO_PACKET_DESCRIPTOR packet, PUCHAR data, PUCHAR frameComplete,
                        PULONG, PULONG) {
  if (data[0] == 0) *frameComplete = 1;
  return data[0] == 255 ? 0 : packet->Length;
}
VOID CAMAPI BeginFrame(PVOID, PVOID, ULONG, PULONG) {}
VOID NoResubmit(PKDPC, PVOID, PVOID, PVOID) {}

// A device, stream, read in progress and transfer as the framework has them while streaming.
struct Walk {
  // The pointer d is taken from this vector during initialization, so the vector must stay
  // declared before d and must not be resized.
  std::vector<uint8_t> deviceStorage = std::vector<uint8_t>(sizeof(CamDeviceExtension) + 64);
  PCamDeviceExtension d = reinterpret_cast<PCamDeviceExtension>(deviceStorage.data());
  std::unique_ptr<CamStreamExtension> s = std::make_unique<CamStreamExtension>();
  std::unique_ptr<CamTransfer> t = std::make_unique<CamTransfer>();
  CamReadExtension read{};
  // One byte more per packet than the data needs: 32 * 1024 = 32768 against 32 * 1023 = 32736,
  // which leaves 32 bytes for the sync part in front.
  std::vector<uint8_t> buffer = std::vector<uint8_t>(kPackets * (kPacket + 1));
  std::vector<uint8_t> raw = std::vector<uint8_t>(kPackets * kPacket + 4096);
  std::vector<uint8_t> urbs = std::vector<uint8_t>(2 * CAM_ISO_URB_BYTES);

  Walk() {
    d->Callbacks.DevParsePacket = KeepPacket;
    d->Callbacks.DevBeginFrame = BeginFrame;
    d->Streams[0] = s.get();
    std::memset(s.get(), 0, sizeof(CamStreamExtension));
    s->Device = d;
    KeInitializeSpinLock(&s->CurrentReadLock);
    KeInitializeSpinLock(&s->PendingLock);
    InitializeListHead(&s->PendingReads);
    read.RawBuffer = raw.data();
    read.RawBufferSize = ULONG(raw.size());
    s->CurrentRead = &read;
    std::memset(t.get(), 0, sizeof(CamTransfer));
    t->Device = d;
    t->Stream = s.get();
    t->BufferSize = ULONG(buffer.size());
    t->SyncBuffer = buffer.data();
    t->DataBuffer = buffer.data() + CAM_SYNC_BUFFER_BYTES;
    t->SyncUrb = reinterpret_cast<PURB>(urbs.data());
    t->DataUrb = reinterpret_cast<PURB>(urbs.data() + CAM_ISO_URB_BYTES);
    auto& iso = t->DataUrb->UrbIsochronousTransfer;
    iso.NumberOfPackets = kPackets;
    for (ULONG i = 0; i < kPackets; ++i) {
      iso.IsoPacket[i].Offset = i * kPacket;
      iso.IsoPacket[i].Length = kPacket;
      std::memset(t->DataBuffer + i * kPacket, int(i + 1), kPacket);  // continuation packets
    }
    KeInitializeTimer(&t->ResubmitTimer);
    KeInitializeDpc(&t->ResubmitDpc, NoResubmit, nullptr);
  }
  ~Walk() {
    // The timer and its DPC live inside the transfer, so both must be idle before the members are
    // freed: cancel first, then wait for a DPC already queued.
    KeCancelTimer(&t->ResubmitTimer);
    KeFlushQueuedDpcs();
  }
  void Once() {
    // The raw buffer holds one transfer and 4096 bytes more, so without this rewind a second pass
    // would not fit.
    read.WriteOffset = read.PacketCount = read.BytesReceived = 0;
    CamProcessIsoTransfer(t.get());
  }
};

void BM_PacketWalk(benchmark::State& state) {
  qx::kernel::Runtime runtime;
  {
    Walk walk;
    // One pass before the count is read keeps first-use allocations out of the comparison after
    // the loop.
    walk.Once();
    const uint64_t before = runtime.Pool().allocations;
    for (auto _ : state) {
      walk.Once();
      benchmark::DoNotOptimize(walk.raw.data());
    }
    if (runtime.Pool().allocations != before) state.SkipWithError("the walk allocated");
    // Once resets the count, so this looks at the last pass only.
    if (walk.read.PacketCount != kPackets) state.SkipWithError("packets not kept");
    state.SetItemsProcessed(int64_t(state.iterations()) * kPackets);
    state.SetBytesProcessed(int64_t(state.iterations()) * kPackets * kPacket);
    state.counters["ns/packet"] =
        benchmark::Counter(double(state.iterations()) * kPackets,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  }
  runtime.Shutdown();
}
BENCHMARK(BM_PacketWalk)->Unit(benchmark::kNanosecond);

// What the walk spends on the platform around it: taking the stream's spin lock and arming the
// 2-ms resubmission timer once per transfer.
void BM_LockAndArmTimer(benchmark::State& state) {
  qx::kernel::Runtime runtime;
  {
    Walk walk;
    for (auto _ : state) {
      KIRQL irql;
      KeAcquireSpinLock(&walk.s->CurrentReadLock, &irql);
      KeReleaseSpinLock(&walk.s->CurrentReadLock, irql);
      LARGE_INTEGER due;
      due.QuadPart = CAM_RESUBMIT_DELAY;
      KeSetTimer(&walk.t->ResubmitTimer, due, &walk.t->ResubmitDpc);
    }
  }
  runtime.Shutdown();
}
BENCHMARK(BM_LockAndArmTimer)->Unit(benchmark::kNanosecond);

void BM_MemcpySameBytes(benchmark::State& state) {
  std::vector<uint8_t> buffer(kPackets * (kPacket + 1), 1);
  std::vector<uint8_t> raw(kPackets * kPacket + 4096);
  for (auto _ : state) {
    for (ULONG i = 0; i < kPackets; ++i)
      std::memcpy(raw.data() + i * kPacket, buffer.data() + 32 + i * kPacket, kPacket);
    benchmark::DoNotOptimize(raw.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kPackets);
  state.SetBytesProcessed(int64_t(state.iterations()) * kPackets * kPacket);
  state.counters["ns/packet"] =
      benchmark::Counter(double(state.iterations()) * kPackets,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MemcpySameBytes)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
