// ICM_DECOMPRESS speed of the codecs into 24-bit and 16-bit RGB, through the codecs' DriverProc,
// beside the two colour conversions people use (libyuv's I420ToRGB24 and swscale's yuv420p ->
// bgr24) of the same picture in the same run, and beside the driver's own decode of the same camera
// frame.
//
// "QXV1".."QXV7" frames come from the encoder and the driver's packer. The codec runs at
// 160x120, 320x240 and 640x480 for "QXV4" (vector and plain), and at 640x480 for every digit.
// The parts of a decode (entropy decoding, reconstruction) are timed on their own too.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "codecs/qxv0/qxv0.h"
#include "codecs/qxvx/qxvx.h"
#include "driver/decode/cpu.h"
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

constexpr uint32_t kPacket = 1023;

// One picture at one size: the planes, the camera frame and the stored "QXV<digit>" frame.
struct Fixture {
  uint32_t w, h;
  std::vector<uint8_t> picture;
  std::vector<uint8_t> packets;
  uint32_t packetCount = 0;
  std::vector<uint8_t> stored;
  std::vector<uint8_t> qxv0;
  Fixture(uint32_t width, uint32_t height, int digit) : w(width), h(height) {
    const uint32_t bytes = w * h * 3 / 2;
    picture.resize(bytes);
    qx::GenerateTestPicture(w, h, picture);
    qx::FrameEncoder enc;
    enc.Configure(w, h, kPacket);
    packets.resize(enc.MaxFrameBytes());
    packets.resize(enc.Encode(picture, qx::QxvQuantWord(digit), false, packets));
    packetCount = static_cast<uint32_t>(packets.size() / kPacket);
    FrameDecodeState state{};
    state.PacketSize = kPacket;
    CamQxvHeaderValues header{64, 1, 1, nullptr};
    stored.resize(bytes);
    CamPackQxvFrame(&state, stored.data(), bytes, packets.data(), packetCount, packets.size(),
                    &header);
    qxv0.resize(bytes);
    for (uint32_t i = 0; i < bytes; ++i) qxv0[i] = picture[i] ^ 0x80;
  }
};

const Fixture& GetFixture(uint32_t w, int digit = 4) {
  static std::map<std::pair<uint32_t, int>, std::unique_ptr<Fixture>> cache;
  auto& f = cache[{w, digit}];
  if (!f) f = std::make_unique<Fixture>(w, w * 3 / 4, digit);
  return *f;
}

using Proc = LRESULT (*)(DWORD_PTR, HDRVR, UINT, LPARAM, LPARAM);

// One open instance decoding frames of f into a bitmap of bitCount bits.
struct Session {
  Proc proc;
  DWORD_PTR id = 0;
  BITMAPINFOHEADER in{}, out{};
  std::vector<uint8_t> bitmap;
  ICDECOMPRESS d{};
  Session(Proc p, FOURCC fcc, const Fixture& f, const std::vector<uint8_t>& frame, bool vector,
          int bitCount)
      : proc(p) {
    // The codec chooses its forms when it is opened.
    if (vector)
      unsetenv("QXCAM_NO_VECTOR");
    else
      setenv("QXCAM_NO_VECTOR", "1", 1);
    ICOPEN open{};
    open.fccType = ICTYPE_VIDEO;
    open.fccHandler = fcc;
    id = static_cast<DWORD_PTR>(proc(0, nullptr, DRV_OPEN, 0, reinterpret_cast<LPARAM>(&open)));
    unsetenv("QXCAM_NO_VECTOR");
    const auto w = static_cast<LONG>(f.w), h = static_cast<LONG>(f.h);
    const auto bytes = static_cast<DWORD>(w * h * bitCount / 8);
    in = {40, w, h, 1, 12, fcc, static_cast<DWORD>(frame.size()), 0, 0, 0, 0};
    out = {40, w, h, 1, static_cast<WORD>(bitCount), BI_RGB, bytes, 0, 0, 0, 0};
    bitmap.resize(bytes);
    proc(id, nullptr, ICM_DECOMPRESS_BEGIN, reinterpret_cast<LPARAM>(&in),
         reinterpret_cast<LPARAM>(&out));
    d = {0, &in, const_cast<uint8_t*>(frame.data()), &out, bitmap.data(), 0};
  }
  ~Session() {
    proc(id, nullptr, ICM_DECOMPRESS_END, 0, 0);
    proc(id, nullptr, DRV_CLOSE, 0, 0);
  }
  bool Decode() {
    return proc(id, nullptr, ICM_DECOMPRESS, reinterpret_cast<LPARAM>(&d), 0) == ICERR_OK;
  }
};

// The output checked once against the vector forms at the lowest vector tier (their plain or
// SSE2 kernels): equal byte for byte for a vector decode; close for a plain one (the plain
// conversion has coefficients of its own), so a wrong or flat picture fails.
bool OutputHolds(Session& s, Proc proc, FOURCC fcc, const Fixture& f,
                 const std::vector<uint8_t>& frame, bool vector, int bitCount) {
  if (!s.Decode()) return false;
  const std::uint32_t tier = CamSetCpuTierLimit(CAM_CPU_SSE2);
  Session ref(proc, fcc, f, frame, true, bitCount);
  CamSetCpuTierLimit(tier);
  if (!ref.Decode()) return false;
  std::vector<bool> seen(256);
  size_t distinct = 0;
  for (uint8_t b : s.bitmap) distinct += !seen[b], seen[b] = true;
  if (distinct < 32) return false;
  if (vector) return s.bitmap == ref.bitmap;
  double diff = 0;
  for (size_t i = 0; i < s.bitmap.size(); ++i) diff += std::abs(s.bitmap[i] - ref.bitmap[i]);
  return diff / static_cast<double>(s.bitmap.size()) < 12.0;
}

void Decompress(benchmark::State& st, Proc proc, FOURCC fcc, const Fixture& f,
                const std::vector<uint8_t>& frame, bool vector, int bitCount = 24) {
  Session s(proc, fcc, f, frame, vector, bitCount);
  if (!OutputHolds(s, proc, fcc, f, frame, vector, bitCount)) {
    st.SkipWithError("the output differs from the plain forms' or is flat");
    return;
  }
  for (auto _ : st) {
    if (!s.Decode()) st.SkipWithError("decode failed");
    benchmark::DoNotOptimize(s.bitmap.data());
  }
  st.SetLabel(vector ? "vector" : "plain");
  st.counters["fps"] =
      benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
}

// Arguments: width, FOURCC digit, vector.
void BM_CodecQxvxToRgb24(benchmark::State& st) {
  const auto w = static_cast<uint32_t>(st.range(0));
  const int digit = static_cast<int>(st.range(1));
  const Fixture& f = GetFixture(w, digit);
  Decompress(st, qx::codec::qxvx::DriverProc, qx::codec::QxvFourCC(digit), f, f.stored,
             st.range(2) != 0);
}
BENCHMARK(BM_CodecQxvxToRgb24)
    ->ArgNames({"w", "qxv", "vector"})
    ->Args({160, 4, 1})
    ->Args({320, 4, 1})
    ->Args({640, 4, 1})
    ->Args({640, 4, 0})
    ->Args({640, 1, 1})
    ->Args({640, 2, 1})
    ->Args({640, 3, 1})
    ->Args({640, 5, 1})
    ->Args({640, 6, 1})
    ->Args({640, 7, 1})
    ->Unit(benchmark::kMicrosecond);

void BM_CodecQxv0ToRgb24(benchmark::State& st) {
  const Fixture& f = GetFixture(640);
  Decompress(st, qx::codec::qxv0::DriverProc, qx::codec::kFourCCQxv0, f, f.qxv0, st.range(0) != 0);
}
BENCHMARK(BM_CodecQxv0ToRgb24)->ArgName("vector")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// 16-bit (5-5-5) bitmaps.
void BM_CodecQxv0ToRgb16(benchmark::State& st) {
  const Fixture& f = GetFixture(640);
  Decompress(st, qx::codec::qxv0::DriverProc, qx::codec::kFourCCQxv0, f, f.qxv0, st.range(0) != 0,
             16);
}
BENCHMARK(BM_CodecQxv0ToRgb16)->ArgName("vector")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// Arguments: width, vector.
void BM_CodecQxvxToRgb16(benchmark::State& st) {
  const auto w = static_cast<uint32_t>(st.range(0));
  const Fixture& f = GetFixture(w, 4);
  Decompress(st, qx::codec::qxvx::DriverProc, qx::codec::QxvFourCC(4), f, f.stored,
             st.range(1) != 0, 16);
}
BENCHMARK(BM_CodecQxvxToRgb16)
    ->ArgNames({"w", "vector"})
    ->Args({640, 1})
    ->Args({640, 0})
    ->Unit(benchmark::kMicrosecond);

// The two halves of a "QXV4" decode on their own: the codec's entropy decoding, and the
// reconstruction of the planes with the forms the codec runs.
struct CodecParts {
  qx::codec::CodecInstance* inst;
  std::vector<std::int8_t> coefficients, planes;
  qx::codec::CodeEntry table[256];
  explicit CodecParts(const Fixture& f)
      : inst(new qx::codec::CodecInstance{}),
        coefficients(f.w * f.h * 3 / 2),
        planes(f.w * f.h * 3 / 2) {
    qx::codec::qxvx::BuildCodeTable(table);
    inst->codeTable = table;
    inst->coefficientBuffer = coefficients.data();
    inst->planeBuffer = planes.data();
    inst->geometry.codedWidth = static_cast<int>(f.w);
    inst->geometry.codedHeight = static_cast<int>(f.h);
    inst->geometry.blocks = static_cast<int>(f.w * f.h * 3 / 2 / 32);
    qx::codec::qxvx::BuildDequantTables(inst->dequant, qx::codec::QxvFourCC(4));
  }
  ~CodecParts() { delete inst; }
};

void BM_CodecEntropyDecode(benchmark::State& st) {
  const Fixture& f = GetFixture(640);
  CodecParts p(f);
  for (auto _ : st) {
    const bool ok = qx::codec::qxvx::DecodeCoefficients(
        p.table, f.stored.data() + 10, static_cast<std::uint32_t>(f.stored.size() - 10),
        p.coefficients.data(), p.inst->geometry.blocks);
    if (!ok) st.SkipWithError("decode failed");
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CodecEntropyDecode)->Unit(benchmark::kMicrosecond);

void BM_CodecReconstruct(benchmark::State& st) {
  const Fixture& f = GetFixture(640);
  CodecParts p(f);
  qx::codec::qxvx::DecodeCoefficients(p.table, f.stored.data() + 10,
                                      static_cast<std::uint32_t>(f.stored.size() - 10),
                                      p.coefficients.data(), p.inst->geometry.blocks);
  // The forms the codec runs: the fastest vector kernels, or the plain synthesis and placement.
  const bool vector = st.range(0) != 0;
  const qx::codec::qxvx::SynthesisFn synth =
      vector ? qx::codec::qxvx::BestVectorSynthesis() : qx::codec::qxvx::SynthesizeRowPlain;
  const qx::codec::qxvx::PlaceFn place =
      vector ? qx::codec::qxvx::BestPlace() : qx::codec::qxvx::PlaceRowPairPlain;
  for (auto _ : st) {
    qx::codec::qxvx::ReconstructPlanes(p.inst, synth, place);
    benchmark::ClobberMemory();
  }
  st.SetLabel(st.range(0) ? "vector" : "plain");
}
BENCHMARK(BM_CodecReconstruct)->ArgName("vector")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// The driver's decode of the same camera frame, configured as a 640x480 RGB24 stream.
void BM_DriverDecodeToRgb24(benchmark::State& st) {
  const Fixture& f = GetFixture(640);
  const uint32_t kW = f.w, kH = f.h, kPicture = kW * kH * 3 / 2;
  const uint32_t mmx = static_cast<uint32_t>(st.range(0));
  auto* state = new FrameDecodeState{};
  CamStreamGeometry g;
  CamComputeStreamGeometry(kW, kH, 1, 24, 0, kW * kH * 3, &g);
  CamSetDecodeGeometry(state, &g);
  state->PacketSize = kPacket;
  std::vector<CodeTableEntry> lookup(256);
  std::vector<uint8_t> coefficients(CamGetDecodeBufferSizes(&g).CoefficientBytes);
  CamAttachDecodeBuffers(state, lookup.data(), CAM_CODE_LOOKUP_BYTES, coefficients.data(),
                         static_cast<uint32_t>(coefficients.size()));
  CamSelectDecoders(state, mmx, 1);
  state->QuantWord = CamFormQuantWord(f.packets.data());
  CamBuildDequantTables(state);
  std::vector<uint8_t> out(kW * kH * 3), conv(kW * kH * 36 / 8);
  for (auto _ : st) {
    uint32_t n = CamDecodeCompressedFrame(state, out.data(), static_cast<uint32_t>(out.size()),
                                          static_cast<uint32_t>(out.size()), f.packets.data(),
                                          f.packetCount, f.packets.size());
    n = CamConvertToRgb24(state, out.data(), static_cast<uint32_t>(out.size()), conv.data(),
                          static_cast<uint32_t>(conv.size()), kW, kH, kPicture, mmx);
    if (n == 0) st.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out.data());
  }
  delete state;
  st.SetLabel(mmx ? "vector" : "plain");
  st.counters["fps"] =
      benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DriverDecodeToRgb24)->ArgName("vector")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

#if QXCAM_BENCH_LIBYUV
void BM_LibyuvI420ToRGB24(benchmark::State& st) {
  const Fixture& f = GetFixture(static_cast<uint32_t>(st.range(0)));
  const int w = static_cast<int>(f.w), h = static_cast<int>(f.h);
  std::vector<uint8_t> out(f.w * f.h * 3);
  const uint8_t* y = f.picture.data();
  const uint8_t* u = y + w * h;
  const uint8_t* v = u + w * h / 4;
  for (auto _ : st) {
    // Negative height: bottom-up rows, as the codecs write them.
    libyuv::I420ToRGB24(y, w, u, w / 2, v, w / 2, out.data(), w * 3, w, -h);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_LibyuvI420ToRGB24)
    ->ArgName("w")
    ->Arg(160)
    ->Arg(320)
    ->Arg(640)
    ->Unit(benchmark::kMicrosecond);

void BM_LibyuvI420ToRGB565(benchmark::State& st) {
  const Fixture& f = GetFixture(static_cast<uint32_t>(st.range(0)));
  const int w = static_cast<int>(f.w), h = static_cast<int>(f.h);
  std::vector<uint8_t> out(f.w * f.h * 2);
  const uint8_t* y = f.picture.data();
  const uint8_t* u = y + w * h;
  const uint8_t* v = u + w * h / 4;
  for (auto _ : st) {
    libyuv::I420ToRGB565(y, w, u, w / 2, v, w / 2, out.data(), w * 2, w, -h);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_LibyuvI420ToRGB565)->ArgName("w")->Arg(640)->Unit(benchmark::kMicrosecond);
#endif

#if QXCAM_BENCH_SWSCALE
void BM_SwscaleYuv420pToBgr24(benchmark::State& st) {
  const Fixture& f = GetFixture(static_cast<uint32_t>(st.range(0)));
  const int w = static_cast<int>(f.w), h = static_cast<int>(f.h);
  std::vector<uint8_t> out(f.w * f.h * 3);
  SwsContext* ctx = sws_getContext(w, h, AV_PIX_FMT_YUV420P, w, h, AV_PIX_FMT_BGR24, SWS_BILINEAR,
                                   nullptr, nullptr, nullptr);
  const uint8_t* src[3] = {f.picture.data(), f.picture.data() + w * h,
                           f.picture.data() + w * h * 5 / 4};
  const int srcStride[3] = {w, w / 2, w / 2};
  uint8_t* dst[1] = {out.data()};
  const int dstStride[1] = {w * 3};
  for (auto _ : st) {
    sws_scale(ctx, src, srcStride, 0, h, dst, dstStride);
    benchmark::ClobberMemory();
  }
  sws_freeContext(ctx);
}
BENCHMARK(BM_SwscaleYuv420pToBgr24)
    ->ArgName("w")
    ->Arg(160)
    ->Arg(320)
    ->Arg(640)
    ->Unit(benchmark::kMicrosecond);
#endif

}  // namespace

BENCHMARK_MAIN();
