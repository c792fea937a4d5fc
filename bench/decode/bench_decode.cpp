// Speed of the frame decoder and the conversions at 640 x 480 on one core, beside libyuv's
// I420ToRGB24 and swscale's yuv420p -> bgr24 on the same picture.
//
// The "allocs/frame" counter counts calls of operator new inside the timed loop: the per-frame
// path must make none.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "driver/decode/decode_internal.h"
#include "driver/decode/frame_decode.h"
#include "encoder/encoder.h"
#include "encoder/test_picture.h"

#if QXCAM_BENCH_LIBYUV
#include <libyuv.h>
#endif
#if QXCAM_BENCH_SWSCALE
extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}
#endif

namespace {
// Shared by the whole process and updated from whatever thread allocates, hence atomic. Relaxed
// order is enough in operator new because only the total matters, not its order against other
// memory.
std::atomic<uint64_t> g_allocations{0};
}

// The replaced operator new hands out malloc memory, so the matching delete frees it.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// Replaces the global allocator for the entire program, so vectors, strings and the benchmark
// library are counted too; the default new[] forwards here as well. Direct malloc calls and the
// over-aligned forms of new are not counted. malloc(0) may return null, which would be taken for
// exhaustion and throw, so a zero size asks for 1 byte.
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
// Compilers may call this sized form instead of the plain one. free needs no size, so it is
// ignored.
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

constexpr uint32_t kW = 640, kH = 480, kPacket = 1023;
// I420 size: 307200 luma bytes plus two chroma planes of 76800 each, 460800 in all.
constexpr uint32_t kPicture = kW * kH * 3 / 2;

// A natural-looking test picture, encoded by the camera-side encoder with the stream setting.
struct Fixture {
  // A default member initializer cannot use parentheses directly, and braces would make a list of
  // one element, so the sized vector is spelled out.
  std::vector<uint8_t> picture = std::vector<uint8_t>(kPicture);
  std::vector<uint8_t> packets;
  uint32_t packetCount = 0;
  Fixture() {
    qx::FrameEncoder enc;
    enc.Configure(kW, kH, kPacket);
    qx::GenerateTestPicture(kW, kH, picture);
    // The buffer is first grown to the encoder's upper bound, then cut to the byte count Encode
    // returns. Shrinking keeps the encoded bytes at the front.
    packets.resize(enc.MaxFrameBytes());
    packets.resize(enc.Encode(picture, qx::StreamQuantWord(), false, packets));
    packetCount = uint32_t(packets.size() / kPacket);
  }
};
// Built on the first call and then shared read-only. Each benchmark fetches it before its loop, so
// encoding is neither timed nor counted as an allocation.
const Fixture& GetFixture() {
  static const Fixture f;
  return f;
}

// A configured decoder, as the device sets it up when the stream starts.
struct Decoder {
  FrameDecodeState* state = new FrameDecodeState{};
  std::vector<CodeTableEntry> lookup = std::vector<CodeTableEntry>(256);
  std::vector<uint8_t> coefficients;
  // A compression of 0 gives a 24-bit stream with an image of 921600 bytes; other values give 12
  // bits and 460800 bytes. The order matters: the coefficient buffer's size comes from the
  // computed geometry, and the vector must reach that size before its pointer is attached, since a
  // later resize could move it.
  Decoder(uint32_t hasMmx, uint32_t compression) {
    CamStreamGeometry g;
    CamComputeStreamGeometry(kW, kH, 1, compression == 0 ? 24 : 12, compression,
                             compression == 0 ? kW * kH * 3 : kPicture, &g);
    CamSetDecodeGeometry(state, &g);
    state->PacketSize = kPacket;
    coefficients.resize(CamGetDecodeBufferSizes(&g).CoefficientBytes);
    CamAttachDecodeBuffers(state, lookup.data(), CAM_CODE_LOOKUP_BYTES, coefficients.data(),
                           uint32_t(coefficients.size()));
    CamSelectDecoders(state, hasMmx, 1);
  }
  ~Decoder() { delete state; }
};

// Averages the allocations since the snapshot over the iterations: 600 calls in 300 iterations
// give 2. A run with no iterations divides by 1 instead of 0.
void CountAllocations(benchmark::State& st, uint64_t before) {
  st.counters["allocs/frame"] = benchmark::Counter(double(g_allocations.load() - before) /
                                                   double(st.iterations() ? st.iterations() : 1));
}

void BM_DecodeToI420(benchmark::State& st) {
  const Fixture& f = GetFixture();
  CamBuildLumaCurve(64);  // neutral, whatever ran before
  Decoder d(uint32_t(st.range(0)), CAM_FOURCC_I420);
  std::vector<uint8_t> out(kPicture);
  // Taken after the decoder and output buffer exist, so their allocations stay out of the count.
  const uint64_t before = g_allocations.load();
  for (auto _ : st) {
    const uint32_t n = CamDecodeCompressedFrame(d.state, out.data(), kPicture, kPicture,
                                                f.packets.data(), f.packetCount, f.packets.size());
    CamApplyLumaCurve(out.data(), kPicture, kW, kH);
    benchmark::DoNotOptimize(n);
  }
  // Runs before the label and the packet counter are set, because storing those can allocate.
  CountAllocations(st, before);
  st.SetLabel(st.range(0) ? "vector" : "scalar");
  st.counters["packets"] = f.packetCount;
}
BENCHMARK(BM_DecodeToI420)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_DecodeToRgb24(benchmark::State& st) {
  const Fixture& f = GetFixture();
  const uint32_t mmx = uint32_t(st.range(0));
  CamBuildLumaCurve(64);
  Decoder d(mmx, 0);
  // The output buffer serves both stages: the decoder fills its front and the conversion expands
  // that in place to 3 bytes per pixel. The scratch buffer has 4.5 bytes per pixel, 1382400 in
  // all.
  std::vector<uint8_t> out(kW * kH * 3), conv(kW * kH * 36 / 8);
  const uint64_t before = g_allocations.load();
  for (auto _ : st) {
    uint32_t n =
        CamDecodeCompressedFrame(d.state, out.data(), uint32_t(out.size()), uint32_t(out.size()),
                                 f.packets.data(), f.packetCount, f.packets.size());
    n = CamConvertToRgb24(d.state, out.data(), uint32_t(out.size()), conv.data(),
                          uint32_t(conv.size()), kW, kH, kPicture, mmx);
    benchmark::DoNotOptimize(n);
  }
  CountAllocations(st, before);
  st.SetLabel(mmx ? "vector" : "scalar");
}
BENCHMARK(BM_DecodeToRgb24)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// The conversion works in place; the timing does not depend on the sample values, so the
// buffer is not refilled between iterations.
void BM_I420ToRgb24(benchmark::State& st) {
  const Fixture& f = GetFixture();
  const uint32_t mmx = uint32_t(st.range(0));
  Decoder d(mmx, 0);
  std::vector<uint8_t> out(kW * kH * 3), conv(kW * kH * 36 / 8);
  std::memcpy(out.data(), f.picture.data(), kPicture);
  const uint64_t before = g_allocations.load();
  for (auto _ : st) {
    benchmark::DoNotOptimize(CamConvertToRgb24(d.state, out.data(), uint32_t(out.size()),
                                               conv.data(), uint32_t(conv.size()), kW, kH, kPicture,
                                               mmx));
    // Makes the compiler treat the buffer's contents as observed, so the stores cannot be dropped
    // as dead.
    benchmark::ClobberMemory();
  }
  CountAllocations(st, before);
  st.SetLabel(mmx ? "vector" : "scalar");
}
BENCHMARK(BM_I420ToRgb24)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_I420ToRgb16(benchmark::State& st) {
  const Fixture& f = GetFixture();
  Decoder d(0, 0);
  // At 2 bytes per pixel the buffer has 614400 bytes, enough for the 460800 bytes of I420 input
  // copied to its front.
  std::vector<uint8_t> out(kW * kH * 2), conv(kW * kH * 36 / 8);
  std::memcpy(out.data(), f.picture.data(), kPicture);
  for (auto _ : st) {
    benchmark::DoNotOptimize(CamConvertToRgb16(d.state, out.data(), uint32_t(out.size()),
                                               conv.data(), uint32_t(conv.size()), kW, kH, kPicture,
                                               0));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_I420ToRgb16)->Unit(benchmark::kMicrosecond);

// The pieces of the decoder on their own.
void BM_UnpackCoefficients(benchmark::State& st) {
  const Fixture& f = GetFixture();
  Decoder d(1, CAM_FOURCC_I420);
  // The unpacker is called directly here, so the quantiser word is first taken from the frame's
  // own packets and the tables are built from it, outside the timed loop.
  d.state->QuantWord = CamFormQuantWord(f.packets.data());
  CamBuildDequantTables(d.state);
  for (auto _ : st) {
    benchmark::DoNotOptimize(
        CamUnpackCoefficients(d.state, f.packets.data(), f.packetCount, f.packets.size()));
  }
}
BENCHMARK(BM_UnpackCoefficients)->Unit(benchmark::kMicrosecond);

void BM_Reconstruct(benchmark::State& st) {
  const Fixture& f = GetFixture();
  Decoder d(1, CAM_FOURCC_I420);
  std::vector<uint8_t> out(kPicture);
  d.state->QuantWord = CamFormQuantWord(f.packets.data());
  CamBuildDequantTables(d.state);
  // Unpacked once before the loop, so only the reconstruction from these coefficients is timed.
  CamUnpackCoefficients(d.state, f.packets.data(), f.packetCount, f.packets.size());
  const qxdecode::ReconstructKernels plain = {qxdecode::SynthesizeRowPlain, qxdecode::StoreRowPlain,
                                              qxdecode::DequantiseRowPairPlain};
  // The reference stays valid through the loop whichever side is chosen, as plain is a local of
  // this function.
  const qxdecode::ReconstructKernels& kernels =
      st.range(0) ? qxdecode::GetVectorReconstructKernels() : plain;
  for (auto _ : st) {
    benchmark::DoNotOptimize(
        qxdecode::ReconstructFrameWith(d.state, out.data(), kPicture, false, kernels));
  }
  st.SetLabel(st.range(0) ? "vector" : "scalar");
}
BENCHMARK(BM_Reconstruct)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_RowPairKernel(benchmark::State& st) {
  const Fixture& f = GetFixture();
  // The kernels, names and usable arrays share one index, the benchmark's argument. A new kernel
  // needs an entry in all three and a wider DenseRange.
  const qxdecode::RowPairFn kernels[] = {qxdecode::RowPairPlain, qxdecode::RowPairSsse3,
                                         qxdecode::RowPairAvx2};
  const char* names[] = {"plain", "ssse3", "avx2"};
  const qxdecode::CpuFeatures& cpu = qxdecode::GetCpuFeatures();
  const bool usable[] = {true, cpu.ssse3, cpu.avx2};
  // Checked before the kernel is called, since running instructions the processor lacks would kill
  // the whole process.
  if (!usable[st.range(0)]) {
    st.SkipWithError("not supported here");
    return;
  }
  const qxdecode::RowPairFn k = kernels[st.range(0)];
  std::vector<uint8_t> out(kW * kH * 3);
  const uint8_t* y = f.picture.data();
  const uint8_t* u = y + kW * kH;
  const uint8_t* v = u + kW * kH / 4;
  for (auto _ : st) {
    // Each step converts two luma rows sharing one chroma row. For r = 1 the luma rows start at
    // 1280 and 1920, the chroma rows at 320 and the output rows at 3840 and 5760. The kernel takes
    // v before u, the reverse of the plane order in memory.
    for (uint32_t r = 0; r < kH / 2; ++r) {
      k(y + 2 * r * kW, y + (2 * r + 1) * kW, v + r * kW / 2, u + r * kW / 2,
        out.data() + 2 * r * kW * 3, out.data() + (2 * r + 1) * kW * 3, kW, 0, 0x80);
    }
    benchmark::ClobberMemory();
  }
  st.SetLabel(names[st.range(0)]);
}
BENCHMARK(BM_RowPairKernel)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

#if QXCAM_BENCH_LIBYUV
// libyuv's RGB24 is stored as B, G, R in memory, the same layout as swscale's BGR24 below.
void BM_LibyuvI420ToRGB24(benchmark::State& st) {
  const Fixture& f = GetFixture();
  std::vector<uint8_t> out(kW * kH * 3);
  const uint8_t* y = f.picture.data();
  const uint8_t* u = y + kW * kH;
  const uint8_t* v = u + kW * kH / 4;
  for (auto _ : st) {
    // Negative height: bottom-up rows, as the driver delivers them.
    libyuv::I420ToRGB24(y, kW, u, kW / 2, v, kW / 2, out.data(), kW * 3, kW, -int(kH));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_LibyuvI420ToRGB24)->Unit(benchmark::kMicrosecond);
#endif

#if QXCAM_BENCH_SWSCALE
void BM_SwscaleYuv420pToBgr24(benchmark::State& st) {
  const Fixture& f = GetFixture();
  std::vector<uint8_t> out(kW * kH * 3);
  // Created once outside the loop, so the set-up of the scaler is not timed. Source and
  // destination sizes are equal, which leaves only the format conversion.
  SwsContext* ctx = sws_getContext(kW, kH, AV_PIX_FMT_YUV420P, kW, kH, AV_PIX_FMT_BGR24,
                                   SWS_BILINEAR, nullptr, nullptr, nullptr);
  // The third plane starts at 5/4 of the luma size: 307200 + 76800 = 384000.
  const uint8_t* src[3] = {f.picture.data(), f.picture.data() + kW * kH,
                           f.picture.data() + kW * kH * 5 / 4};
  const int srcStride[3] = {int(kW), int(kW / 2), int(kW / 2)};
  uint8_t* dst[1] = {out.data()};
  const int dstStride[1] = {int(kW * 3)};
  for (auto _ : st) {
    // Slice start 0 and height kH pass the whole picture in one call. The positive stride writes
    // rows top-down, unlike the libyuv run.
    sws_scale(ctx, src, srcStride, 0, kH, dst, dstStride);
    benchmark::ClobberMemory();
  }
  sws_freeContext(ctx);
}
BENCHMARK(BM_SwscaleYuv420pToBgr24)->Unit(benchmark::kMicrosecond);
#endif

}  // namespace

BENCHMARK_MAIN();
