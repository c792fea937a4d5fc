// The fast forms of the "QXV1".."QXV7" decoder against their references on many random inputs:
// the multi-code entropy decoder against the one-code-at-a-time decoder, every kernel of the
// vector synthesis (MMX, SSE2, AVX2) against its rules written out value by value, and the AVX2
// placement against the table lookups.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codecs/common/convert.h"
#include "codecs/qxvx/qxvx.h"
#include "driver/decode/cpu.h"
#include "tests/codecs/codec_test_util.h"

namespace qx::codec::test {
namespace {

struct Table {
  Table() { qxvx::BuildCodeTable(entries); }
  CodeEntry entries[256];
};
const Table kTable;

// A random stream of `blocks` blocks mixing every kind of code: zeros, runs, small values, both
// escapes, blocks with more than 32 values, and the end-of-frame mark in the last block.
std::vector<std::uint8_t> RandomStream(std::mt19937& rng, int blocks) {
  BitWriter w;
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  for (int b = 0; b < blocks; ++b) {
    w.Raw(pick(256)), w.Raw(pick(256));
    const int codes = pick(8) == 0 ? pick(40) : pick(14);
    for (int i = 0; i < codes; ++i) {
      switch (pick(7)) {
        case 0:
          w.Put(0b00, 2);
          break;
        case 1:
          w.Put(0b0100 + pick(4), 4);  // 3..6 zeros
          break;
        case 2:
        case 3:
          w.Value(pick(9) - 4);
          break;
        case 4:
          w.Put(0b111111, 6), w.Put(static_cast<std::uint32_t>(pick(64)), 6);
          break;
        case 5:
          w.Put(0b111011, 6), w.Put(static_cast<std::uint32_t>(1 + pick(255)), 8);
          break;
        default:
          w.Value(pick(3) - 1);
          break;
      }
    }
    b == blocks - 1 ? w.EndOfFrame() : w.EndOfBlock();
  }
  return w.Bytes();
}

// Both decoders on one input of exactly `data.size()` bytes, into buffers of exactly blocks x 32
// values (the sanitizer builds see any access beyond either).
void ExpectSameDecode(const std::vector<std::uint8_t>& data, int blocks, const char* what, int i) {
  const size_t n = static_cast<size_t>(blocks) * 32;
  std::vector<std::int8_t> fast(n, 99), ref(n, 99);
  const bool okFast = qxvx::DecodeCoefficients(
      kTable.entries, data.data(), static_cast<std::uint32_t>(data.size()), fast.data(), blocks);
  const bool okRef = qxvx::DecodeCoefficientsOneByOne(
      kTable.entries, data.data(), static_cast<std::uint32_t>(data.size()), ref.data(), blocks);
  ASSERT_EQ(okFast, okRef) << what << " " << i;
  if (okRef) {
    ASSERT_EQ(fast, ref) << what << " " << i;
  }
}

TEST(QxvxEntropyFast, MatchesTheOneCodeDecoderOnRandomStreams) {
  std::mt19937 rng(21);
  int accepted = 0;
  for (int i = 0; i < 300; ++i) {
    const int blocks =
        i % 5 == 0 ? 1 + static_cast<int>(rng() % 4) : 30 + static_cast<int>(rng() % 300);
    const auto stream = RandomStream(rng, blocks);
    // Streams whose blocks overflow the frame fail in both; the rest decode.
    ExpectSameDecode(stream, blocks, "whole", i);
    std::vector<std::int8_t> c(static_cast<size_t>(blocks) * 32);
    accepted += qxvx::DecodeCoefficientsOneByOne(
        kTable.entries, stream.data(), static_cast<std::uint32_t>(stream.size()), c.data(), blocks);
    // Flipped bits and cut streams reach every failure deep into the frame.
    std::vector<std::uint8_t> mutated = stream;
    for (int flips = 1 + i % 3; flips > 0; --flips)
      mutated[rng() % mutated.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    ExpectSameDecode(mutated, blocks, "flipped", i);
    mutated.resize(rng() % (stream.size() + 1));
    ExpectSameDecode(mutated, blocks, "cut", i);
    // The same stream against a frame of one block fewer or more.
    ExpectSameDecode(stream, blocks + 1, "longer frame", i);
    if (blocks > 1) ExpectSameDecode(stream, blocks - 1, "shorter frame", i);
  }
  EXPECT_GT(accepted, 100);  // most streams are valid frames: the success paths are compared
  for (int i = 0; i < 200; ++i) {
    std::vector<std::uint8_t> junk(rng() % 3000);
    for (auto& b : junk) b = static_cast<std::uint8_t>(rng());
    ExpectSameDecode(junk, 1 + static_cast<int>(rng() % 200), "junk", i);
  }
}

// A block before the last may run on past its 32 values up to the end of the frame, not beyond:
// the block before the last reaches position k from its start, by values or by a closing run,
// with data to spare after the end-of-frame mark so that the fast steps take the whole block.
TEST(QxvxEntropyFast, RunningOnStopsAtTheFrameEnd) {
  for (const int closing : {1, 3, 6}) {
    for (int k = 56; k <= 70; ++k) {
      BitWriter w;
      w.Raw(1), w.Raw(2);
      int pos = 2;
      while (pos + closing < k) w.Value(pos % 2 ? -1 : 3), ++pos;
      closing == 1 ? w.Value(1) : w.Put(0b0100 + closing - 3, 4);
      w.EndOfBlock();
      w.Raw(3), w.Raw(4), w.EndOfFrame();
      std::vector<std::uint8_t> data = w.Bytes();
      data.resize(data.size() + 8);
      const int total = pos + closing;
      ExpectSameDecode(data, 2, "run on", total);
      std::vector<std::int8_t> c(64);
      EXPECT_EQ(qxvx::DecodeCoefficients(kTable.entries, data.data(),
                                         static_cast<std::uint32_t>(data.size()), c.data(), 2),
                total <= 64)
          << total;
    }
  }
}

// The kernels of this build and processor; where the processor has AVX2 and the tier in use
// allows it, the AVX2 kernel must be among them, so that the comparisons below run it.
std::vector<qxvx::VectorSynthesisKernel> Kernels() {
  qxvx::VectorSynthesisKernel k[qxvx::kMaxVectorSynthesisKernels];
  const int n = qxvx::VectorSynthesisKernels(k);
#if defined(__x86_64__) && CAM_X86_VECTOR
  if (__builtin_cpu_supports("avx2")) {
    EXPECT_EQ(qxvx::VectorSynthesisAvx2Usable(), CamCpuTierInUse() >= CAM_CPU_AVX2);
  }
#endif
  return {k, k + n};
}

TEST(QxvxSynthesisKernels, EveryKernelMatchesTheReferenceOnRandomRows) {
  const auto kernels = Kernels();
  // The reference, and on x86 at least one SIMD kernel (a plain build has only the reference).
  ASSERT_GE(kernels.size(), CAM_X86_VECTOR ? 2u : 1u);
  std::mt19937 rng(5);
  for (int iter = 0; iter < 1500; ++iter) {
    const int R = std::array{80, 160, 320, 640}[iter % 4];
    // Small values as frames carry them, the range of dequantised values, and the full range to
    // reach the saturation.
    const int range = std::array{32767, 2000, 600, 40}[(iter / 4) % 4];
    std::uniform_int_distribution<int> d(-range - 1, range);
    std::vector<std::int16_t> row(R);
    for (auto& v : row) v = static_cast<std::int16_t>(d(rng));
    std::vector<std::int16_t> w0Ref(R / 4), w1Ref(R / 2);
    std::vector<std::int8_t> outRef(R);
    qxvx::SynthesizeRowVectorRef(row.data(), R, w0Ref.data(), w1Ref.data(), outRef.data());
    for (const auto& k : kernels) {
      // Buffers of exactly the sizes the levels fill (the sanitizer builds see any overrun).
      std::vector<std::int16_t> w0(R / 4), w1(R / 2);
      std::vector<std::int8_t> out(R);
      k.synthesize(row.data(), R, w0.data(), w1.data(), out.data());
      ASSERT_EQ(w0, w0Ref) << k.name << " R " << R << " iteration " << iter;
      ASSERT_EQ(w1, w1Ref) << k.name << " R " << R << " iteration " << iter;
      ASSERT_EQ(out, outRef) << k.name << " R " << R << " iteration " << iter;
    }
  }
}

TEST(QxvxSynthesisKernels, PlacementMatchesThePlainOneForEveryDigit) {
  if (!qxvx::VectorSynthesisAvx2Usable()) GTEST_SKIP() << "no AVX2 here";
  std::mt19937 rng(9);
  std::int16_t dq[4][256];
  for (int digit = 1; digit <= 7; ++digit) {
    qxvx::BuildDequantTables(dq, QxvFourCC(digit));
    for (const int R : {80, 160, 320, 640}) {
      for (int iter = 0; iter < 20; ++iter) {
        std::vector<std::int8_t> c(static_cast<size_t>(R) * 2);
        for (auto& v : c) v = static_cast<std::int8_t>(rng());
        std::vector<std::int16_t> a(R), b(R), aRef(R), bRef(R);
        qxvx::PlaceRowPairPlain(c.data(), R, dq, aRef.data(), bRef.data());
        qxvx::PlaceRowPairAvx2(c.data(), R, dq, a.data(), b.data());
        ASSERT_EQ(a, aRef) << "QXV" << digit << " R " << R;
        ASSERT_EQ(b, bRef) << "QXV" << digit << " R " << R;
      }
    }
  }
}

// Whole frames of random coefficients: every kernel with the fastest placement gives the planes
// of the reference with the plain placement.
TEST(QxvxSynthesisKernels, WholeFramesMatchTheReference) {
  const auto kernels = Kernels();
  std::mt19937 rng(13);
  for (const int w : {160, 320, 640}) {
    const int h = w * 3 / 4, n = w * h * 3 / 2;
    auto inst = std::make_unique<CodecInstance>();
    std::vector<std::int8_t> coefficients(n), planes(n), ref(n);
    inst->coefficientBuffer = coefficients.data();
    inst->geometry.codedWidth = w;
    inst->geometry.codedHeight = h;
    for (const int digit : {1, 4, 7}) {
      qxvx::BuildDequantTables(inst->dequant, QxvFourCC(digit));
      // Mostly small values, as a picture gives them, with now and then any byte.
      for (auto& v : coefficients)
        v = static_cast<std::int8_t>(rng() % 16 == 0 ? rng() : rng() % 9 - 4);
      inst->planeBuffer = ref.data();
      qxvx::ReconstructPlanes(inst.get(), qxvx::SynthesizeRowVectorRef, qxvx::PlaceRowPairPlain);
      inst->planeBuffer = planes.data();
      for (const auto& k : kernels) {
        qxvx::ReconstructPlanes(inst.get(), k.synthesize, qxvx::BestPlace());
        ASSERT_EQ(planes, ref) << k.name << " " << w << " QXV" << digit;
      }
    }
  }
}

// The vector 24-bit decode converts each stripe right after reconstructing the next one; it must
// give the bitmap and planes of reconstructing the whole frame and then converting it, with the
// gain, the mirror and the top chroma repair.
TEST(QxvxStripes, StripeConversionMatchesTheWholeFrameOne) {
  std::mt19937 rng(17);
  for (const int w : {160, 320, 640}) {
    const int h = w * 3 / 4, blocks = BlocksFor(w, h);
    BitWriter busy;
    for (int b = 0; b < blocks; ++b) {
      busy.Raw(static_cast<int>(rng() % 256)), busy.Raw(static_cast<int>(rng() % 256));
      for (int i = 0; i < 16; ++i) busy.Value(static_cast<int>(rng() % 60) - 30);
      b == blocks - 1 ? busy.EndOfFrame() : busy.EndOfBlock();
    }
    struct Flags {
      int gain, orientation, chromaRowsValid;
    };
    for (const Flags f : {Flags{64, 1, 1}, Flags{100, 0, 0}, Flags{30, 2, 0}}) {
      Session s(qxvx::DriverProc, QxvFourCC(5));
      CodecInstance* r = s.record();
      if (!r->useMmx) GTEST_SKIP() << "no vector conversion here";
      std::vector<std::uint8_t> bitmap;
      const auto frame = StoredFrame(busy.Bytes(), f.gain, f.orientation, f.chromaRowsValid);
      ASSERT_EQ(s.Decode(frame, w, h, QxvFourCC(5), 24, bitmap), ICERR_OK);
      const std::vector<std::int8_t> planes(r->planeBuffer, r->planeBuffer + w * h * 3 / 2);
      // The whole-frame way, from the coefficients the decode left.
      qxvx::ReconstructPlanes(r, r->synthesis, r->place);
      std::vector<std::uint8_t> expected(bitmap.size(), 0xEE);
      FinishFrame(r, r->planeBuffer, FrameFlags{f.gain, f.orientation, f.chromaRowsValid},
                  expected.data(), w * 3, 24);
      EXPECT_EQ(bitmap, expected) << w << " gain " << f.gain;
      EXPECT_TRUE(std::equal(planes.begin(), planes.end(), r->planeBuffer)) << w;
    }
  }
}

}  // namespace
}  // namespace qx::codec::test
