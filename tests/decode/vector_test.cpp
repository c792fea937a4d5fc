// Vector kernels against their plain references (bit for bit) and, where the vector path has
// its own arithmetic, against the stated formula: random inputs, widths and alignments.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "driver/decode/decode_internal.h"
#include "driver/decode/frame_decode.h"
#include "tests/decode/decode_test_support.h"
#include "tests/decode/guarded_buffer.h"

#if QXCAM_HAVE_ENCODER
#include "encoder/encoder.h"
#include "encoder/test_picture.h"
#endif

namespace {

using namespace qxdecode;

// The kernels of each kind that this processor can run, by name.
template <typename Fn>
struct Variant {
  const char* name;
  Fn fn;
  bool usable;
};

// Every kernel runs with buffers of exactly the size it may touch (guarded::Guarded), at the
// end edge and at the start edge, over random widths, alignments and values.
using qxtest::Guarded;
using qxtest::kEdges;

template <typename T>
void CheckGuards(const Guarded<T>& b, const char* what) {
  ASSERT_TRUE(b.GuardIntact()) << what << " written outside";
}

TEST(VectorKernels, SynthesisMatchesPlain) {
  const Variant<SynthesizeFn> variants[] = {{"sse2", SynthesizeRowSse2, GetCpuFeatures().sse2},
                                            {"avx2", SynthesizeRowAvx2, GetCpuFeatures().avx2}};
  std::mt19937 rng(11);
  for (const auto& v : variants) {
    if (!v.usable) continue;
    for (int iter = 0; iter < qxtest::Rounds(1000); ++iter) {
      const uint32_t width = 16 * (1 + rng() % 40);
      const int32_t range = iter % 3 == 0 ? 300 : iter % 3 == 1 ? 9000 : 1 << 20;
      std::vector<int32_t> row(width), expect(width), work(width + 16);
      for (auto& x : row) x = int32_t(rng() % (2 * range + 1)) - range;
      SynthesizeRowPlain(width, row.data(), expect.data(), work.data());
      for (qxtest::Edge edge : kEdges) {
        Guarded<int32_t> in(width, edge, rng() % 64), out(width, edge, rng() % 64),
            w(width + 16, edge, rng() % 64);
        in.Fill(row);
        v.fn(width, in.data(), out.data(), w.data());
        ASSERT_EQ(0, std::memcmp(expect.data(), out.data(), width * 4)) << v.name << " " << width;
        ASSERT_EQ(0, std::memcmp(row.data(), in.data(), width * 4))
            << v.name << " changed its input";
        CheckGuards(in, v.name), CheckGuards(out, v.name), CheckGuards(w, v.name);
      }
    }
  }
}

TEST(VectorKernels, SynthesisToBytesMatchesPlain) {
  if (!GetCpuFeatures().avx2) GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(15);
  for (int iter = 0; iter < qxtest::Rounds(1000); ++iter) {
    const uint32_t width = 16 * (1 + rng() % 40);
    const int32_t range = iter % 2 ? 200 : 5000;
    std::vector<int32_t> row(width), samples(width), work(width + 16);
    for (auto& x : row) x = int32_t(rng() % (2 * range + 1)) - range;
    for (bool mirrored : {false, true}) {
      std::vector<uint8_t> expect(width);
      SynthesizeRowPlain(width, row.data(), samples.data(), work.data());
      StoreRowPlain(samples.data(), width, expect.data(), mirrored);
      for (qxtest::Edge edge : kEdges) {
        Guarded<int32_t> in(width, edge, rng() % 64), w(width + 16, edge, rng() % 64);
        Guarded<uint8_t> out(width, edge, rng() % 64);
        in.Fill(row);
        SynthesizeRowBytesAvx2(width, in.data(), out.data(), mirrored, w.data());
        ASSERT_EQ(0, std::memcmp(expect.data(), out.data(), width)) << width << " " << mirrored;
        CheckGuards(in, "row"), CheckGuards(out, "output"), CheckGuards(w, "work");
      }
    }
  }
}

TEST(VectorKernels, RowStoreMatchesPlain) {
  const Variant<StoreRowFn> variants[] = {{"sse2", StoreRowSse2, GetCpuFeatures().sse2}};
  std::mt19937 rng(12);
  for (const auto& v : variants) {
    if (!v.usable) continue;
    for (int iter = 0; iter < qxtest::Rounds(1000); ++iter) {
      const uint32_t count = 1 + rng() % 700;
      std::vector<int32_t> samples(count);
      for (auto& x : samples) x = int32_t(rng() % 1201) - 600;
      for (bool mirrored : {false, true}) {
        std::vector<uint8_t> expect(count);
        StoreRowPlain(samples.data(), count, expect.data(), mirrored);
        for (qxtest::Edge edge : kEdges) {
          Guarded<int32_t> in(count, edge, rng() % 64);
          Guarded<uint8_t> out(count, edge, rng() % 64);
          in.Fill(samples);
          v.fn(in.data(), count, out.data(), mirrored);
          ASSERT_EQ(0, std::memcmp(expect.data(), out.data(), count)) << v.name << " " << count;
          CheckGuards(in, v.name), CheckGuards(out, v.name);
        }
      }
    }
  }
}

TEST(VectorKernels, DequantisationMatchesTables) {
  if (!GetCpuFeatures().avx2) GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(14);
  auto state = std::make_unique<FrameDecodeState>();
  for (int iter = 0; iter < 300; ++iter) {
    // Every step, offset and knee code, including the codes that mean step 1 and offset 0.
    state->QuantWord = rng() & 0xFFFFFF;
    CamBuildDequantTables(state.get());
    const uint32_t width = 16 * (1 + rng() % 40);
    std::vector<int8_t> blocks(2 * width);
    for (auto& c : blocks) c = int8_t(rng());
    std::vector<int32_t> t0(width), b0(width);
    DequantiseRowPairPlain(state.get(), blocks.data(), width, t0.data(), b0.data());
    for (qxtest::Edge edge : kEdges) {
      Guarded<int8_t> in(2 * width, edge, rng() % 64);
      Guarded<int32_t> t1(width, edge, rng() % 64), b1(width, edge, rng() % 64);
      in.Fill(blocks);
      DequantiseRowPairAvx2(state.get(), in.data(), width, t1.data(), b1.data());
      ASSERT_EQ(0, std::memcmp(t0.data(), t1.data(), width * 4)) << "word " << state->QuantWord;
      ASSERT_EQ(0, std::memcmp(b0.data(), b1.data(), width * 4)) << "word " << state->QuantWord;
      CheckGuards(in, "blocks"), CheckGuards(t1, "top"), CheckGuards(b1, "bottom");
    }
  }
}

// The plain pipeline of one row pair: the reference of the 16-bit kernel.
std::vector<uint8_t> PlainRowPair(const FrameDecodeState* state, const int8_t* blocks,
                                  uint32_t width, bool mirrored) {
  std::vector<int32_t> top(width), bottom(width), samples(width), work(width + 16);
  std::vector<uint8_t> out(2 * width);
  DequantiseRowPairPlain(state, blocks, width, top.data(), bottom.data());
  SynthesizeRowPlain(width, top.data(), samples.data(), work.data());
  StoreRowPlain(samples.data(), width, out.data(), mirrored);
  SynthesizeRowPlain(width, bottom.data(), samples.data(), work.data());
  StoreRowPlain(samples.data(), width, out.data() + width, mirrored);
  return out;
}

// The 16-bit kernel on guarded buffers; false when it differs from the plain pipeline.
::testing::AssertionResult RowPair16Agrees(FrameDecodeState* state,
                                           const std::vector<int8_t>& blocks, uint32_t width,
                                           bool mirrored, std::mt19937& rng) {
  const std::vector<uint8_t> expect = PlainRowPair(state, blocks.data(), width, mirrored);
  for (qxtest::Edge edge : kEdges) {
    Guarded<int8_t> in(2 * width, edge, rng() % 64);
    Guarded<uint8_t> out(2 * width, edge, rng() % 64);
    in.Fill(blocks);
    RowPair16Avx2(state, in.data(), width, out.data(), mirrored, state->RowWork16);
    if (!in.GuardIntact() || !out.GuardIntact())
      return ::testing::AssertionFailure() << "written outside its buffers";
    if (std::memcmp(expect.data(), out.data(), 2 * width) != 0)
      return ::testing::AssertionFailure() << "word " << std::hex << state->QuantWord << std::dec
                                           << " width " << width << " mirrored " << mirrored;
  }
  return ::testing::AssertionSuccess();
}

TEST(VectorKernels, SixteenBitRowPairMatchesPlain) {
  if (!GetCpuFeatures().avx2) GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(16);
  auto state = std::make_unique<FrameDecodeState>();
  // The camera's stream setting takes the 16-bit path; the largest steps do not.
  state->QuantWord = 0x2815 | 3u << 22;
  CamBuildDequantTables(state.get());
  EXPECT_TRUE(RowPair16Fits(state.get()));
  state->QuantWord = 0x3FFFFF;  // steps code 7 = 1, offsets code 7 = 0: small
  CamBuildDequantTables(state.get());
  EXPECT_TRUE(RowPair16Fits(state.get()));
  state->QuantWord = 0x2492DB | 3u << 22;  // every step 16, offsets 32 (code 5), knee 96
  CamBuildDequantTables(state.get());
  EXPECT_FALSE(RowPair16Fits(state.get()));
  for (int iter = 0; iter < qxtest::Rounds(1500); ++iter) {
    do {
      state->QuantWord = rng() & 0xFFFFFF;
      CamBuildDequantTables(state.get());
    } while (!RowPair16Fits(state.get()));
    const uint32_t width = 16 * (1 + rng() % 40);
    std::vector<int8_t> blocks(2 * width);
    // Full-range values, or only the extremes (the largest sums the lifting can form).
    const bool extremes = iter % 2 == 1;
    for (auto& c : blocks) c = extremes ? (rng() & 1 ? int8_t(-128) : int8_t(127)) : int8_t(rng());
    for (bool mirrored : {false, true})
      ASSERT_TRUE(RowPair16Agrees(state.get(), blocks, width, mirrored, rng));
  }
}

TEST(VectorKernels, CopyMatchesMemcpy) {
  std::mt19937 rng(17);
  for (int iter = 0; iter < qxtest::Rounds(400); ++iter) {
    const size_t n = iter < 200 ? size_t(iter) : rng() % 5000;
    std::vector<uint8_t> src(n);
    for (auto& b : src) b = uint8_t(rng());
    for (qxtest::Edge edge : kEdges) {
      Guarded<uint8_t> from(n, edge, rng() % 64), to(n, edge, rng() % 64);
      from.Fill(src);
      CopyBytes(to.data(), from.data(), n);
      ASSERT_EQ(0, std::memcmp(src.data(), to.data(), n)) << n;
      CheckGuards(to, "destination");
    }
  }
}

// The row-pair formula, written out independently of the kernels.
void FormulaPixel(int y, int cb, int cr, uint8_t* bgr) {
  auto clamp = [](int x) { return x < 0 ? 0 : x > 255 ? 255 : x; };
  auto shr16 = [](int x) { return x >= 0 ? x / 65536 : -((-x + 65535) / 65536); };
  bgr[0] = uint8_t(clamp(y + shr16((4 * cb + 1) * 29032)));
  bgr[1] = uint8_t(clamp(y + shr16((4 * cb - 6) * -5638) + shr16(4 * cr * -11701)));
  bgr[2] = uint8_t(clamp(y + shr16((4 * cr + 1) * 22970)));
}

TEST(VectorKernels, RowPairMatchesFormula) {
  const CpuFeatures f = GetCpuFeatures();
  const Variant<RowPairFn> variants[] = {{"plain", RowPairPlain, true},
                                         {"ssse3", RowPairSsse3, f.ssse3},
                                         {"avx2", RowPairAvx2, f.avx2}};
  std::mt19937 rng(13);
  for (int iter = 0; iter < qxtest::Rounds(1000); ++iter) {
    const uint32_t width = iter < 100 ? 8 * (1 + rng() % 88) : 2 * (1 + rng() % 360);
    std::vector<uint8_t> y0(width), y1(width), u(width / 2), v(width / 2);
    for (auto* p : {&y0, &y1, &u, &v})
      for (auto& x : *p) x = uint8_t(rng());
    const uint8_t lumaXor = (iter & 1) ? 0x80 : 0, chromaXor = (iter & 2) ? 0x80 : 0;
    std::vector<uint8_t> expect0(3 * width), expect1(3 * width);
    for (uint32_t x = 0; x < width; ++x) {
      const int cb = int8_t(u[x / 2] ^ chromaXor), cr = int8_t(v[x / 2] ^ chromaXor);
      FormulaPixel(y0[x] ^ lumaXor, cb, cr, &expect0[3 * x]);
      FormulaPixel(y1[x] ^ lumaXor, cb, cr, &expect1[3 * x]);
    }
    for (const auto& k : variants) {
      if (!k.usable) continue;
      for (qxtest::Edge edge : kEdges) {
        Guarded<uint8_t> gy0(width, edge, rng() % 64), gy1(width, edge, rng() % 64);
        Guarded<uint8_t> gu(width / 2, edge, rng() % 64), gv(width / 2, edge, rng() % 64);
        Guarded<uint8_t> out0(3 * width, edge, rng() % 64), out1(3 * width, edge, rng() % 64);
        gy0.Fill(y0), gy1.Fill(y1), gu.Fill(u), gv.Fill(v);
        k.fn(gy0.data(), gy1.data(), gv.data(), gu.data(), out0.data(), out1.data(), width, lumaXor,
             chromaXor);
        ASSERT_EQ(0, std::memcmp(expect0.data(), out0.data(), 3 * width)) << k.name << " " << width;
        ASSERT_EQ(0, std::memcmp(expect1.data(), out1.data(), 3 * width)) << k.name << " " << width;
        CheckGuards(out0, k.name), CheckGuards(out1, k.name);
      }
    }
  }
}

TEST(VectorKernels, SharedKernelLumaFlag) {
  // Signed luma (flag other than 1) is XORed with 0x80; chroma is always signed.
  const uint8_t y[8] = {0x00, 0x7F, 0x80, 0xFF, 1, 2, 3, 4}, c[4] = {0x28, 0, 0xD8, 0x7F};
  for (uint32_t flag : {1u, 0u, 2u}) {
    uint8_t out0[24], out1[24], expect[3];
    CamConvertRowPairMmx(y, y, c, c, out0, out1, 8, flag);
    for (int x = 0; x < 8; ++x) {
      FormulaPixel(flag == 1 ? y[x] : y[x] ^ 0x80, int8_t(c[x / 2]), int8_t(c[x / 2]), expect);
      EXPECT_EQ(0, std::memcmp(expect, out0 + 3 * x, 3)) << flag << " " << x;
      EXPECT_EQ(0, std::memcmp(out0 + 3 * x, out1 + 3 * x, 3));
    }
  }
}

// A random compressed frame: values drawn like a detail band (mostly small, some escapes).
std::vector<uint8_t> RandomFrame(std::mt19937& rng, uint32_t w, uint32_t h, uint32_t s,
                                 uint32_t quantWord) {
  std::vector<int8_t> coeffs(size_t(w) * h * 3 / 2);
  for (size_t i = 0; i < coeffs.size(); ++i) {
    const uint32_t r = rng() % 100;
    coeffs[i] = r < 60 ? 0 : r < 85 ? int8_t(int(rng() % 9) - 4) : int8_t(rng());
  }
  return qxtest::Packetise(qxtest::CodeFrame(coeffs), s, quantWord);
}

TEST(VectorDecoder, SameAsScalarOnRandomFrames) {
  std::mt19937 rng(21);
  struct Size {
    uint32_t w, h, frames;
  } sizes[] = {{160, 120, 8}, {320, 240, 3}, {640, 480, 1}, {32, 8, 40}, {96, 16, 40}};
  for (const Size& sz : sizes) {
    for (uint32_t f = 0; f < uint32_t(qxtest::Rounds(int(sz.frames))); ++f) {
      const uint32_t quantWord = 1 | (rng() & 0xFFFFFE);
      const uint32_t s = 16 + rng() % 1008;
      const std::vector<uint8_t> packets = RandomFrame(rng, sz.w, sz.h, s, quantWord);
      for (uint32_t orientation : {0u, 1u}) {
        qxtest::TestDecoder scalar(sz.w, sz.h, s, 0, orientation);
        qxtest::TestDecoder vector(sz.w, sz.h, s, 1, orientation);
        std::vector<uint8_t> a(sz.w * sz.h * 3 / 2), b(a.size());
        ASSERT_EQ(scalar.Decode(a, packets), a.size());
        ASSERT_EQ(vector.Decode(b, packets), b.size());
        ASSERT_EQ(a, b) << sz.w << "x" << sz.h << " word " << quantWord;
      }
    }
  }
}

#if QXCAM_HAVE_ENCODER
TEST(VectorDecoder, SameAsScalarOnCameraFrames) {
  for (uint32_t w : {160u, 320u, 640u}) {
    const uint32_t h = w * 3 / 4;
    qx::FrameEncoder enc;
    ASSERT_TRUE(enc.Configure(w, h, 1023)) << enc.LastError();
    std::vector<uint8_t> picture(enc.PictureBytes()), packets(enc.MaxFrameBytes());
    for (uint32_t frame = 0; frame < 2; ++frame) {
      ASSERT_TRUE(qx::GenerateTestPicture(w, h, picture, frame * 5));
      const size_t n = enc.Encode(picture, qx::StreamQuantWord(), false, packets);
      ASSERT_GT(n, 0u) << enc.LastError();
      std::vector<uint8_t> frameBytes(packets.begin(), packets.begin() + n);
      for (uint32_t orientation : {0u, 1u}) {
        qxtest::TestDecoder scalar(w, h, 1023, 0, orientation), vector(w, h, 1023, 1, orientation);
        std::vector<uint8_t> a(picture.size()), b(picture.size());
        ASSERT_EQ(scalar.Decode(a, frameBytes), a.size());
        ASSERT_EQ(vector.Decode(b, frameBytes), b.size());
        ASSERT_EQ(a, b);
        // The coefficients the decoder read are the ones the camera coded.
        ASSERT_EQ(0, std::memcmp(scalar->Coefficients, enc.Coefficients().data(), a.size()));
      }
    }
  }
}
#endif

TEST(VectorConversion, Rgb24FollowsKernelFormulaWithCurveAndRepair) {
  std::mt19937 rng(31);
  for (int iter = 0; iter < 40; ++iter) {
    // Neutral and other contrasts, with and without the repair, with the pixel rows ending at
    // the buffer's end or with room before them.
    const uint32_t contrast = iter % 2 ? 64 : 40 + rng() % 60, aeMethod = (iter / 2) % 2;
    CamBuildLumaCurve(contrast);
    CamSetAeMethod(aeMethod);
    uint8_t curve[256];
    CamGetLumaCurve(curve);
    const uint32_t w = 16 * (1 + rng() % 20), h = 2 * (1 + rng() % 16);
    const size_t pictureBytes = size_t(w) * h * 3 / 2;
    const size_t outputSize = size_t(w) * h * 3 + (iter % 3 ? 0 : rng() % (w * h * 3));
    std::vector<uint8_t> pic(pictureBytes);
    for (auto& x : pic) x = uint8_t(rng());
    std::vector<uint8_t> repaired = pic;
    if (aeMethod == 0 && h >= 8) {
      std::memcpy(&repaired[w * h], &repaired[w * h + w], w);
      std::memcpy(&repaired[w * h * 5 / 4], &repaired[w * h * 5 / 4 + w], w);
    }
    std::vector<uint8_t> out(outputSize), conv(pictureBytes);
    std::memcpy(out.data(), pic.data(), pictureBytes);
    ASSERT_EQ(CamConvertToRgb24(nullptr, out.data(), uint32_t(out.size()), conv.data(),
                                uint32_t(conv.size()), w, h, uint32_t(pictureBytes), 1),
              out.size());
    for (uint32_t r = 0; r < h; ++r) {
      for (uint32_t x = 0; x < w; ++x) {
        uint8_t expect[3];
        const int cb = int(repaired[w * h + (r / 2) * (w / 2) + x / 2]) - 128;
        const int cr = int(repaired[w * h * 5 / 4 + (r / 2) * (w / 2) + x / 2]) - 128;
        FormulaPixel(curve[repaired[r * w + x]], cb, cr, expect);
        const uint8_t* px = &out[out.size() - size_t(r + 1) * w * 3 + 3 * x];
        ASSERT_EQ(0, std::memcmp(expect, px, 3)) << iter << ": " << r << " " << x;
      }
    }
    // Bytes before the pixel rows keep the picture as it was.
    const size_t before = outputSize - size_t(w) * h * 3;
    ASSERT_EQ(0, std::memcmp(out.data(), pic.data(), std::min(before, pictureBytes))) << iter;
  }
  CamBuildLumaCurve(64);
  CamSetAeMethod(0);
}

TEST(VectorSelection, EnvironmentTurnsVectorOff) {
  const char* old = std::getenv("QXCAM_NO_VECTOR");
  setenv("QXCAM_NO_VECTOR", "1", 1);
  EXPECT_EQ(CamCpuHasMmx(), 0u);
  setenv("QXCAM_NO_VECTOR", "0", 1);
#if CAM_X86_VECTOR
  // Every x86 processor this runs on has MMX; only the plain tier (QXCAM_CPU) turns it off.
  EXPECT_EQ(CamCpuHasMmx(), CamCpuTierInUse() == CAM_CPU_PLAIN ? 0u : 1u);
#else
  EXPECT_EQ(CamCpuHasMmx(), 0u) << "a plain build has no vector path";
#endif
  if (old) {
    setenv("QXCAM_NO_VECTOR", old, 1);
  } else {
    unsetenv("QXCAM_NO_VECTOR");
  }
  FrameDecodeState st = {};
  CamSelectDecoders(&st, 1, 0);
  EXPECT_EQ(st.DecodeFrame, &CamDecodeCompressedFrameMmxMirrored);
  EXPECT_EQ(st.CopyFrame, &CamCopyRawFrameMirrored);
  CamSelectDecoders(&st, 0, 1);
  EXPECT_EQ(st.DecodeFrame, &CamDecodeCompressedFrameScalar);
  EXPECT_EQ(st.CopyFrame, &CamCopyRawFrameNormal);
}

// The test hook lowers the tier at once for the kernel choice; it never raises it past what
// the processor and the environment allow.
TEST(VectorSelection, TierLimitPicksTheKernels) {
  const uint32_t inUse = CamCpuTierInUse();
  EXPECT_LE(inUse, CamCpuProcessorTier());
  struct Case {
    uint32_t tier;
    RowPairFn rowPair;
    SynthesizeFn synthesize;
  } cases[] = {{CAM_CPU_PLAIN, RowPairPlain, SynthesizeRowPlain},
               {CAM_CPU_SSE2, RowPairPlain, SynthesizeRowSse2},
               {CAM_CPU_SSSE3, RowPairSsse3, SynthesizeRowSse2},
               {CAM_CPU_AVX2, RowPairAvx2, SynthesizeRowAvx2}};
  for (const Case& c : cases) {
    const uint32_t previous = CamSetCpuTierLimit(c.tier);
    EXPECT_EQ(CamCpuTierInUse(), std::min(c.tier, inUse)) << CamCpuTierName(c.tier);
    if (c.tier <= inUse) {
      EXPECT_EQ(GetRowPairKernel(), c.rowPair) << CamCpuTierName(c.tier);
      EXPECT_EQ(GetVectorReconstructKernels().synthesize, c.synthesize) << CamCpuTierName(c.tier);
      EXPECT_EQ(GetVectorReconstructKernels().rowPair16 != nullptr, c.tier == CAM_CPU_AVX2);
      EXPECT_EQ(CamCpuHasMmx(), c.tier == CAM_CPU_PLAIN ? 0u : 1u) << CamCpuTierName(c.tier);
    }
    CamSetCpuTierLimit(previous);
  }
  EXPECT_EQ(CamCpuTierInUse(), inUse);
}

}  // namespace
