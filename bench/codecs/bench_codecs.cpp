// ICM_DECOMPRESS at 640x480 into 24-bit RGB, through the codecs' DriverProc, for a "QXV4" frame
// (encoder + packer) and a "QXV0" frame of the same picture, plain and vector; beside the driver's
// own decode of the same camera frame into 24-bit RGB.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "codecs/qxv0/qxv0.h"
#include "codecs/qxvx/qxvx.h"
#include "driver/decode/frame_decode.h"
#include "encoder/encoder.h"
#include "encoder/test_picture.h"

namespace {

constexpr uint32_t kW = 640, kH = 480, kPacket = 1023;
constexpr uint32_t kPicture = kW * kH * 3 / 2;

struct Fixture {
  std::vector<uint8_t> picture = std::vector<uint8_t>(kPicture);
  std::vector<uint8_t> packets;
  uint32_t packetCount = 0;
  std::vector<uint8_t> qxv4 = std::vector<uint8_t>(kPicture);
  std::vector<uint8_t> qxv0 = std::vector<uint8_t>(kPicture);
  Fixture() {
    qx::GenerateTestPicture(kW, kH, picture);
    qx::FrameEncoder enc;
    enc.Configure(kW, kH, kPacket);
    packets.resize(enc.MaxFrameBytes());
    packets.resize(enc.Encode(picture, qx::QxvQuantWord(4), false, packets));
    packetCount = static_cast<uint32_t>(packets.size() / kPacket);
    FrameDecodeState state{};
    state.PacketSize = kPacket;
    CamQxvHeaderValues header{64, 1, 1, nullptr};
    CamPackQxvFrame(&state, qxv4.data(), kPicture, packets.data(), packetCount, packets.size(),
                    &header);
    for (uint32_t i = 0; i < kPicture; ++i) qxv0[i] = picture[i] ^ 0x80;
  }
};
const Fixture& GetFixture() {
  static const Fixture f;
  return f;
}

using Proc = LRESULT (*)(DWORD_PTR, HDRVR, UINT, LPARAM, LPARAM);

void Decompress(benchmark::State& st, Proc proc, FOURCC fcc, const std::vector<uint8_t>& frame) {
  const bool vector = st.range(0) != 0;
  // The codec chooses its forms when it is opened.
  if (vector)
    unsetenv("QXCAM_NO_VECTOR");
  else
    setenv("QXCAM_NO_VECTOR", "1", 1);
  ICOPEN open{};
  open.fccType = ICTYPE_VIDEO;
  open.fccHandler = fcc;
  const auto id =
      static_cast<DWORD_PTR>(proc(0, nullptr, DRV_OPEN, 0, reinterpret_cast<LPARAM>(&open)));
  BITMAPINFOHEADER in{40, kW, kH, 1, 12, fcc, static_cast<DWORD>(frame.size()), 0, 0, 0, 0};
  BITMAPINFOHEADER out{40, kW, kH, 1, 24, BI_RGB, kW * kH * 3, 0, 0, 0, 0};
  std::vector<uint8_t> bitmap(out.biSizeImage);
  proc(id, nullptr, ICM_DECOMPRESS_BEGIN, reinterpret_cast<LPARAM>(&in),
       reinterpret_cast<LPARAM>(&out));
  ICDECOMPRESS d{0, &in, const_cast<uint8_t*>(frame.data()), &out, bitmap.data(), 0};
  for (auto _ : st) {
    const LRESULT r = proc(id, nullptr, ICM_DECOMPRESS, reinterpret_cast<LPARAM>(&d), 0);
    if (r != ICERR_OK) st.SkipWithError("decode failed");
    benchmark::DoNotOptimize(bitmap.data());
  }
  proc(id, nullptr, ICM_DECOMPRESS_END, 0, 0);
  proc(id, nullptr, DRV_CLOSE, 0, 0);
  unsetenv("QXCAM_NO_VECTOR");
  st.SetLabel(vector ? "vector" : "plain");
  st.counters["fps"] =
      benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
}

void BM_CodecQxv4ToRgb24(benchmark::State& st) {
  Decompress(st, qx::codec::qxvx::DriverProc, qx::codec::QxvFourCC(4), GetFixture().qxv4);
}
BENCHMARK(BM_CodecQxv4ToRgb24)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_CodecQxv0ToRgb24(benchmark::State& st) {
  Decompress(st, qx::codec::qxv0::DriverProc, qx::codec::kFourCCQxv0, GetFixture().qxv0);
}
BENCHMARK(BM_CodecQxv0ToRgb24)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// The driver's decode of the same camera frame, configured as a 640x480 RGB24 stream.
void BM_DriverDecodeToRgb24(benchmark::State& st) {
  const Fixture& f = GetFixture();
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
BENCHMARK(BM_DriverDecodeToRgb24)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
