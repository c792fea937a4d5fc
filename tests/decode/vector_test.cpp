// Vector kernels against their plain references (bit for bit) and, where the vector path has
// its own arithmetic, against the stated formula: random inputs, widths and alignments.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "driver/decode/decode_internal.h"
#include "driver/decode/frame_decode.h"
#include "tests/decode/decode_test_support.h"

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

TEST(VectorKernels, SynthesisMatchesPlain) {
  const Variant<SynthesizeFn> variants[] = {{"sse2", SynthesizeRowSse2, GetCpuFeatures().sse2},
                                            {"avx2", SynthesizeRowAvx2, GetCpuFeatures().avx2}};
  std::mt19937 rng(11);
  for (const auto& v : variants) {
    if (!v.usable) continue;
    for (int iter = 0; iter < qxtest::Rounds(2000); ++iter) {
      const uint32_t width = 16 * (1 + rng() % 40);
      const int32_t range = iter % 3 == 0 ? 300 : iter % 3 == 1 ? 9000 : 1 << 20;
      const uint32_t offset = rng() % 8;
      std::vector<int32_t> row(width + 8), a(width + 16), b(width + 16 + 8), wa(width + 16),
          wb(width + 32);
      for (auto& x : row) x = int32_t(rng() % (2 * range + 1)) - range;
      SynthesizeRowPlain(width, row.data() + offset % 4, a.data(), wa.data());
      v.fn(width, row.data() + offset % 4, b.data() + offset, wb.data() + offset);
      ASSERT_EQ(0, std::memcmp(a.data(), b.data() + offset, width * 4)) << v.name << " " << width;
    }
  }
}

TEST(VectorKernels, SynthesisToBytesMatchesPlain) {
  if (!GetCpuFeatures().avx2) GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(15);
  for (int iter = 0; iter < qxtest::Rounds(2000); ++iter) {
    const uint32_t width = 16 * (1 + rng() % 40);
    const int32_t range = iter % 2 ? 200 : 5000;
    std::vector<int32_t> row(width), samples(width), work(width + 16);
    for (auto& x : row) x = int32_t(rng() % (2 * range + 1)) - range;
    for (bool mirrored : {false, true}) {
      std::vector<uint8_t> a(width), b(width + 1, 0xEE);
      SynthesizeRowPlain(width, row.data(), samples.data(), work.data());
      StoreRowPlain(samples.data(), width, a.data(), mirrored);
      SynthesizeRowBytesAvx2(width, row.data(), b.data(), mirrored, work.data());
      ASSERT_EQ(0, std::memcmp(a.data(), b.data(), width)) << width << " " << mirrored;
      ASSERT_EQ(b[width], 0xEE);
    }
  }
}

TEST(VectorKernels, RowStoreMatchesPlain) {
  const Variant<StoreRowFn> variants[] = {{"sse2", StoreRowSse2, GetCpuFeatures().sse2}};
  std::mt19937 rng(12);
  for (const auto& v : variants) {
    if (!v.usable) continue;
    for (int iter = 0; iter < qxtest::Rounds(2000); ++iter) {
      const uint32_t count = 1 + rng() % 700;
      const uint32_t offset = rng() % 16;
      std::vector<int32_t> samples(count + 4);
      for (auto& x : samples) x = int32_t(rng() % 1201) - 600;
      for (bool mirrored : {false, true}) {
        std::vector<uint8_t> a(count), b(count + 16);
        StoreRowPlain(samples.data() + offset % 4, count, a.data(), mirrored);
        v.fn(samples.data() + offset % 4, count, b.data() + offset, mirrored);
        ASSERT_EQ(0, std::memcmp(a.data(), b.data() + offset, count)) << v.name << " " << count;
      }
    }
  }
}

TEST(VectorKernels, DequantisationMatchesTables) {
  if (!GetCpuFeatures().avx2) GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(14);
  FrameDecodeState* state = new FrameDecodeState{};
  for (int iter = 0; iter < 300; ++iter) {
    // Every step, offset and knee code, including the codes that mean step 1 and offset 0.
    state->QuantWord = rng() & 0xFFFFFF;
    CamBuildDequantTables(state);
    const uint32_t width = 16 * (1 + rng() % 40);
    std::vector<int8_t> blocks(2 * width);
    for (auto& c : blocks) c = int8_t(rng());
    std::vector<int32_t> t0(width), b0(width), t1(width), b1(width);
    DequantiseRowPairPlain(state, blocks.data(), width, t0.data(), b0.data());
    DequantiseRowPairAvx2(state, blocks.data(), width, t1.data(), b1.data());
    ASSERT_EQ(t0, t1) << "word " << state->QuantWord;
    ASSERT_EQ(b0, b1) << "word " << state->QuantWord;
  }
  delete state;
}

TEST(VectorKernels, SixteenBitRowPairMatchesPlain) {
  if (!GetCpuFeatures().avx2) GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(16);
  FrameDecodeState* state = new FrameDecodeState{};
  // The camera's stream setting takes the 16-bit path; the largest steps do not.
  state->QuantWord = 0x2815 | 3u << 22;
  CamBuildDequantTables(state);
  EXPECT_TRUE(RowPair16Fits(state));
  state->QuantWord = 0x3FFFFF;  // steps code 7 = 1, offsets code 7 = 0: small
  CamBuildDequantTables(state);
  EXPECT_TRUE(RowPair16Fits(state));
  state->QuantWord = 0x2492DB | 3u << 22;  // every step 16, offsets 32 (code 5), knee 96
  CamBuildDequantTables(state);
  EXPECT_FALSE(RowPair16Fits(state));
  int fitting = 0;
  for (int iter = 0; iter < qxtest::Rounds(3000); ++iter) {
    do {
      state->QuantWord = rng() & 0xFFFFFF;
      CamBuildDequantTables(state);
    } while (!RowPair16Fits(state));
    ++fitting;
    const uint32_t width = 16 * (1 + rng() % 40);
    std::vector<int8_t> blocks(2 * width);
    // Full-range values, or only the extremes (the largest sums the lifting can form).
    const bool extremes = iter % 2 == 1;
    for (auto& c : blocks) c = extremes ? (rng() & 1 ? int8_t(-128) : int8_t(127)) : int8_t(rng());
    std::vector<int32_t> top(width), bottom(width), samples(width), work(width + 16);
    for (bool mirrored : {false, true}) {
      std::vector<uint8_t> expect(2 * width), got(2 * width + 1, 0xEE);
      DequantiseRowPairPlain(state, blocks.data(), width, top.data(), bottom.data());
      SynthesizeRowPlain(width, top.data(), samples.data(), work.data());
      StoreRowPlain(samples.data(), width, expect.data(), mirrored);
      SynthesizeRowPlain(width, bottom.data(), samples.data(), work.data());
      StoreRowPlain(samples.data(), width, expect.data() + width, mirrored);
      RowPair16Avx2(state, blocks.data(), width, got.data(), mirrored, state->RowWork16);
      ASSERT_EQ(0, std::memcmp(expect.data(), got.data(), 2 * width))
          << "word " << state->QuantWord << " width " << width << " mirrored " << mirrored;
      ASSERT_EQ(got[2 * width], 0xEE);
    }
  }
  EXPECT_GT(fitting, 0);
  delete state;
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
  const CpuFeatures& f = GetCpuFeatures();
  const Variant<RowPairFn> variants[] = {{"plain", RowPairPlain, true},
                                         {"ssse3", RowPairSsse3, f.ssse3},
                                         {"avx2", RowPairAvx2, f.avx2}};
  std::mt19937 rng(13);
  for (int iter = 0; iter < qxtest::Rounds(1500); ++iter) {
    const uint32_t width = iter < 100 ? 8 * (1 + rng() % 88) : 2 * (1 + rng() % 360);
    const uint32_t off = rng() % 32;
    std::vector<uint8_t> y0(width + off), y1(width + off), u(width / 2 + off), v(width / 2 + off);
    for (auto* p : {&y0, &y1, &u, &v})
      for (auto& x : *p) x = uint8_t(rng());
    const uint8_t lumaXor = (iter & 1) ? 0x80 : 0, chromaXor = (iter & 2) ? 0x80 : 0;
    std::vector<uint8_t> expect0(3 * width), expect1(3 * width);
    for (uint32_t x = 0; x < width; ++x) {
      const int cb = int8_t(u[off + x / 2] ^ chromaXor), cr = int8_t(v[off + x / 2] ^ chromaXor);
      FormulaPixel(y0[off + x] ^ lumaXor, cb, cr, &expect0[3 * x]);
      FormulaPixel(y1[off + x] ^ lumaXor, cb, cr, &expect1[3 * x]);
    }
    for (const auto& k : variants) {
      if (!k.usable) continue;
      std::vector<uint8_t> out0(3 * width + off + 1, 0xEE), out1(3 * width + off + 1, 0xEE);
      k.fn(&y0[off], &y1[off], &v[off], &u[off], &out0[off], &out1[off], width, lumaXor, chromaXor);
      ASSERT_EQ(0, std::memcmp(expect0.data(), &out0[off], 3 * width)) << k.name << " " << width;
      ASSERT_EQ(0, std::memcmp(expect1.data(), &out1[off], 3 * width)) << k.name << " " << width;
      ASSERT_EQ(out0[off + 3 * width], 0xEE) << k.name << " wrote past the row";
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
#if defined(__i386__) || defined(__x86_64__)
  EXPECT_EQ(CamCpuHasMmx(), 1u) << "every x86 processor this runs on has MMX";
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

}  // namespace
