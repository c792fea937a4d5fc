// Vector kernels against their plain references (bit for bit) and, where the vector path has
// its own arithmetic, against the stated formula: random inputs, widths and alignments.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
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

// A linear model of the synthesis of one row array (the shifts taken as exact divisions): every
// value the 16-bit kernel holds in a lane before a shift or as a result, as its weights on the
// row-array values. How far the lanes go for a word is the largest sum of |weight| x the largest
// row-array value of each band.
class LiftingModel {
 public:
  explicit LiftingModel(uint32_t width) : p_(width) {
    std::vector<Value> in(p_, Value(p_, 0.0));
    for (uint32_t i = 0; i < p_; ++i) in[i][i] = 1;
    auto part = [&](uint32_t from, uint32_t n) {
      return std::vector<Value>(in.begin() + from, in.begin() + from + n);
    };
    const auto x1 = Lift(part(0, p_ / 8), part(p_ / 8, p_ / 8));
    const auto x2 = Lift(x1, part(p_ / 4, p_ / 4));
    Lift(x2, part(p_ / 2, p_ / 2));
    // Only the values no other one exceeds in every band can reach furthest.
    std::vector<std::array<double, 4>> sums;
    std::vector<Value> values;
    for (size_t v = 0; v < sums_.size(); ++v) {
      bool dominated = false;
      for (size_t u = 0; u < sums_.size() && !dominated; ++u) {
        bool all = u != v, more = false;
        for (int b = 0; b < 4; ++b) {
          all = all && sums_[u][b] >= sums_[v][b];
          more = more || sums_[u][b] > sums_[v][b];
        }
        dominated = all && (more || u < v);
      }
      if (!dominated) sums.push_back(sums_[v]), values.push_back(values_[v]);
    }
    sums_ = std::move(sums);
    values_ = std::move(values);
  }
  uint32_t Width() const { return p_; }
  // The largest magnitude any lane reaches, given the largest row-array value of each band; and
  // the weights of the value that reaches it.
  double Reach(const double bandMax[4], std::vector<double>* weights = nullptr) const {
    double best = 0;
    size_t at = 0;
    for (size_t v = 0; v < sums_.size(); ++v) {
      const double r = sums_[v][0] * bandMax[0] + sums_[v][1] * bandMax[1] +
                       sums_[v][2] * bandMax[2] + sums_[v][3] * bandMax[3];
      if (r > best) best = r, at = v;
    }
    if (weights) *weights = values_[at];
    return best;
  }

 private:
  using Value = std::vector<double>;
  uint32_t Band(uint32_t i) const { return i < p_ / 8 ? 0 : i < p_ / 4 ? 1 : i < p_ / 2 ? 2 : 3; }
  Value Sum(const Value& a, double ka, const Value& b, double kb) {
    Value r(p_);
    for (uint32_t i = 0; i < p_; ++i) r[i] = ka * a[i] + kb * b[i];
    return r;
  }
  const Value& Note(const Value& v) {
    std::array<double, 4> s = {};
    for (uint32_t i = 0; i < p_; ++i) s[Band(i)] += std::fabs(v[i]);
    sums_.push_back(s);
    values_.push_back(v);
    return v;
  }
  std::vector<Value> Lift(const std::vector<Value>& s, const std::vector<Value>& d) {
    const size_t m = s.size();
    std::vector<Value> x(2 * m);
    x[0] = Note(Sum(s[0], 1, d[0], 1));
    x[1] = Note(Sum(Note(Sum(d[1], 1, d[0], -5)), 0.25, Note(Sum(s[0], 1, s[1], 1)), 0.5));
    for (size_t k = 1; k + 1 < m; ++k) {
      x[2 * k] = Note(Sum(s[k], 1, Note(Sum(d[k - 1], 1, d[k], 1)), 0.5));
      const Value outer = Sum(d[k - 1], 1, d[k + 1], 1);
      x[2 * k + 1] =
          Note(Sum(Note(Sum(outer, 1, d[k], -6)), 0.25, Note(Sum(s[k], 1, s[k + 1], 1)), 0.5));
    }
    x[2 * m - 2] = Note(Sum(s[m - 1], 1, Note(Sum(d[m - 2], 1, d[m - 1], 1)), 0.5));
    x[2 * m - 1] = Note(Sum(Note(Sum(d[m - 2], 1, d[m - 1], -3)), 0.5, s[m - 1], 1));
    return x;
  }

  uint32_t p_;
  std::vector<std::array<double, 4>> sums_;
  std::vector<Value> values_;
};

// Coefficients that drive the model's value with these weights as far as it goes in the bottom
// row (low + high; its extremes are the larger ones): every row-array value at the extreme of
// its weight's sign. The dequantisation is monotonic, so 127 and -128 are the extremes.
std::vector<int8_t> WorstBlocks(const std::vector<double>& weights) {
  const uint32_t p = uint32_t(weights.size());
  const uint32_t band1 = p / 8, band2 = p / 4, band3 = p / 2;
  std::vector<int8_t> blocks(2 * p);
  for (uint32_t i = 0; i < p; ++i) {
    uint32_t low, high;  // where the two values of row-array position i lie in the blocks
    if (i < band1) {
      low = 32 * (i / 2) + i % 2, high = low + 2;
    } else if (i < band2) {
      low = 32 * ((i - band1) / 2) + 4 + (i - band1) % 2, high = low + 2;
    } else if (i < band3) {
      low = 32 * ((i - band2) / 4) + 8 + (i - band2) % 4, high = low + 4;
    } else {
      low = 32 * ((i - band3) / 8) + 16 + (i - band3) % 8, high = low + 8;
    }
    blocks[low] = blocks[high] = weights[i] >= 0 ? int8_t(127) : int8_t(-128);
  }
  return blocks;
}

// Every distinct word (step codes 0..4, offset codes 0..5, knee codes 0..3) against the model:
// the 16-bit path is taken only for words whose lanes stay within 16 bits whatever the
// coefficients, and at the bound the worst coefficients are checked through the kernels: the
// word that fits with the least room decodes exactly in 16 bits, and the word that just does not
// fit (its lanes would overflow) decodes exactly on the 32-bit path. (The bound leaves room: words
// that reach up to about 28000 are refused.)
TEST(VectorKernels, SixteenBitPathOnlyForWordsThatFit) {
  if (!GetCpuFeatures().avx2) GTEST_SKIP() << "no AVX2";
  // Widths whose lifting levels have no interior, a short one, and a long one.
  const LiftingModel models[] = {LiftingModel(16), LiftingModel(32), LiftingModel(128)};
  constexpr double kLane = 32767, kRounding = 8;  // the shifts' rounding, at most a few units
  auto state = std::make_unique<FrameDecodeState>();
  struct Edge {
    uint32_t word = 0;
    double reach = 0;
  } justFits, justNot{0, 1e300};
  int taken = 0;
  static constexpr uint32_t kSteps[5] = {1, 2, 4, 8, 16}, kOffsets[6] = {0, 2, 4, 8, 16, 32};
  for (uint32_t n = 0; n < 5 * 5 * 5 * 5 * 6 * 6 * 6 * 4; ++n) {
    uint32_t r = n;
    auto next = [&r](uint32_t count) {
      const uint32_t v = r % count;
      r /= count;
      return v;
    };
    const uint32_t s0 = next(5), s1 = next(5), s2 = next(5), s3 = next(5);
    const uint32_t o1 = next(6), o2 = next(6), o3 = next(6), knee = next(4);
    // The parameters as the dequantisation decodes them from the word, without the tables.
    state->Band0Step = kSteps[s0], state->Band1Step = kSteps[s1];
    state->Band2Step = kSteps[s2], state->Band3Step = kSteps[s3];
    state->Band1Offset = kOffsets[o1], state->Band2Offset = kOffsets[o2];
    state->Band3Offset = kOffsets[o3], state->Knee = 32 * knee;
    const uint32_t word =
        1 | o3 << 1 | o2 << 4 | o1 << 7 | s3 << 10 | s2 << 13 | s1 << 16 | s0 << 19 | knee << 22;
    // The largest row-array value of each band: low + high at -128 (the dequantised -128 is the
    // value of largest magnitude: band 0 doubles beyond the knee, the others add the offset).
    const double x0 = 128.0 * kSteps[s0], k = 32.0 * knee;
    const double bandMax[4] = {
        2 * (x0 > k ? 2 * x0 - k : x0), 2 * (128.0 * kSteps[s1] + kOffsets[o1]),
        2 * (128.0 * kSteps[s2] + kOffsets[o2]), 2 * (128.0 * kSteps[s3] + kOffsets[o3])};
    double reach = 0;
    for (const LiftingModel& m : models) reach = std::max(reach, m.Reach(bandMax));
    if (RowPair16Fits(state.get())) {
      ++taken;
      ASSERT_LE(reach + kRounding, kLane) << "word " << std::hex << word;
      if (reach > justFits.reach) justFits = {word, reach};
    } else if (reach > kLane + kRounding && reach < justNot.reach) {
      justNot = {word, reach};
    }
  }
  EXPECT_GT(taken, 1000);
  ASSERT_NE(justFits.word, 0u);
  ASSERT_NE(justNot.word, 0u);
  const LiftingModel& model = models[2];
  std::mt19937 rng(19);
  for (const Edge& e : {justFits, justNot}) {
    state->QuantWord = e.word;
    CamBuildDequantTables(state.get());
    double bandMax[4];
    for (int b = 0; b < 4; ++b) bandMax[b] = 2.0 * std::abs(state->Dequant[b][0]);
    ASSERT_EQ(RowPair16Fits(state.get()), e.word == justFits.word);
    std::vector<double> weights;
    model.Reach(bandMax, &weights);
    std::vector<double> negated(weights);
    for (auto& x : negated) x = -x;
    for (const auto* wts : {&weights, &negated}) {
      const std::vector<int8_t> blocks = WorstBlocks(*wts);
      if (e.word == justFits.word) {
        ASSERT_TRUE(RowPair16Agrees(state.get(), blocks, model.Width(), false, rng));
        continue;
      }
      // The decoder takes the 32-bit path for it: a frame of these rows decodes exactly.
      qxtest::TestDecoder d(model.Width(), 8, 1023);
      d->QuantWord = e.word;
      CamBuildDequantTables(d.get());
      for (uint32_t k = 0; k < d->FrameSize; k += 2 * model.Width())
        std::memcpy(d->Coefficients + k, blocks.data(),
                    std::min<size_t>(2 * model.Width(), d->FrameSize - k));
      std::vector<uint8_t> a(d->FrameSize), b(d->FrameSize);
      ASSERT_TRUE(CamReconstructFrame(d.get(), a.data(), uint32_t(a.size())));
      ASSERT_TRUE(ReconstructFrameWith(d.get(), b.data(), uint32_t(b.size()), false,
                                       GetVectorReconstructKernels()));
      ASSERT_EQ(a, b) << "word " << std::hex << e.word;
    }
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
      ASSERT_TRUE(n == 0 || std::memcmp(src.data(), to.data(), n) == 0) << n;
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
  EXPECT_EQ(st.DecodeFrame, &CamDecodeCompressedFrameVectorMirrored);
  EXPECT_EQ(st.CopyFrame, &CamCopyRawFrameMirrored);
  CamSelectDecoders(&st, 0, 1);
  EXPECT_EQ(st.DecodeFrame, &CamDecodeCompressedFrameScalar);
  EXPECT_EQ(st.CopyFrame, &CamCopyRawFrameNormal);
}

// The enlargement's kernels against the reference templates, unsigned (XOR 0) and signed (XOR
// 0x80, the codecs' samples), on guarded buffers of exactly the row's size.
TEST(VectorKernels, EnlargeRowMatchesReference) {
  const Variant<EnlargeRowFn> variants[] = {{"plain", EnlargeRowPlain, true},
                                            {"ssse3", EnlargeRowSsse3, GetCpuFeatures().ssse3},
                                            {"avx2", EnlargeRowAvx2, GetCpuFeatures().avx2}};
  std::mt19937 rng(21);
  for (const auto& v : variants) {
    if (!v.usable) continue;
    for (int iter = 0; iter < qxtest::Rounds(1000); ++iter) {
      const uint32_t n = 10 * (1 + rng() % 66), outN = n / 10 * 11;
      std::vector<uint8_t> row(n), expect(outN);
      for (auto& x : row) x = uint8_t(iter % 4 == 0 ? (rng() & 1) * 255 : rng());
      const uint8_t sampleXor = iter % 2 ? 0x80 : 0;
      if (sampleXor)
        CamEnlargeRow(reinterpret_cast<const int8_t*>(row.data()), n,
                      reinterpret_cast<int8_t*>(expect.data()));
      else
        CamEnlargeRow(row.data(), n, expect.data());
      for (qxtest::Edge edge : kEdges) {
        Guarded<uint8_t> in(n, edge, rng() % 32), out(outN, edge, rng() % 32);
        in.Fill(row);
        v.fn(in.data(), n, out.data(), sampleXor);
        ASSERT_EQ(0, std::memcmp(expect.data(), out.data(), outN)) << v.name << " n " << n;
        CheckGuards(in, v.name), CheckGuards(out, v.name);
      }
    }
  }
}

TEST(VectorKernels, BlendRowMatchesReference) {
  const Variant<BlendRowFn> variants[] = {{"plain", BlendRowPlain, true},
                                          {"sse2", BlendRowSse2, GetCpuFeatures().sse2}};
  const int32_t weights[] = {819, 614, 410, 205, 1, 1023, 1024};
  std::mt19937 rng(22);
  for (const auto& v : variants) {
    if (!v.usable) continue;
    for (int iter = 0; iter < qxtest::Rounds(1000); ++iter) {
      const uint32_t n = 1 + rng() % 700;
      const int32_t a = weights[rng() % 7];
      const uint8_t sampleXor = iter % 2 ? 0x80 : 0;
      std::vector<uint8_t> row(n), prev(n), expect(n);
      for (uint32_t k = 0; k < n; ++k) {
        row[k] = uint8_t(rng()), prev[k] = uint8_t(iter % 5 == 0 ? 255 - row[k] : rng());
        const int32_t r = sampleXor ? int8_t(row[k]) : row[k];
        const int32_t q = sampleXor ? int8_t(prev[k]) : prev[k];
        expect[k] = uint8_t((a * r + (1024 - a) * q) >> 10);
      }
      for (qxtest::Edge edge : kEdges) {
        Guarded<uint8_t> r(n, edge, rng() % 32), q(n, edge, rng() % 32), out(n, edge, rng() % 32);
        r.Fill(row), q.Fill(prev);
        v.fn(r.data(), q.data(), n, a, out.data(), sampleXor);
        ASSERT_EQ(0, std::memcmp(expect.data(), out.data(), n)) << v.name << " weight " << a;
        CheckGuards(r, v.name), CheckGuards(q, v.name), CheckGuards(out, v.name);
      }
    }
  }
}

// Whole planes through the kernels of the tier in use equal the reference template's planes.
TEST(VectorKernels, EnlargedPlanesMatchReference) {
  std::mt19937 rng(23);
  for (int iter = 0; iter < qxtest::Rounds(200); ++iter) {
    const uint32_t w = 10 * (1 + rng() % 64), h = 5 * (1 + rng() % 12);
    const uint32_t outBytes = w / 10 * 11 * (h / 5 * 6);
    std::vector<uint8_t> plane(w * h), expect(outBytes), got(outBytes), blend(w);
    for (auto& x : plane) x = uint8_t(rng());
    const bool signedSamples = iter % 2 != 0;
    if (signedSamples)
      CamEnlargePlane(reinterpret_cast<const int8_t*>(plane.data()), w, h,
                      reinterpret_cast<int8_t*>(expect.data()),
                      reinterpret_cast<int8_t*>(blend.data()));
    else
      CamEnlargePlane(plane.data(), w, h, expect.data(), blend.data());
    CamEnlargePlaneBytes(plane.data(), w, h, got.data(), blend.data(), signedSamples ? 0x80 : 0);
    ASSERT_EQ(expect, got) << w << "x" << h << " signed " << signedSamples;
  }
}

// The curve's vector form against the formula for every c it takes, any XORs, in place too.
TEST(VectorKernels, LumaCurveMatchesFormula) {
  const Variant<LumaCurveFn> variants[] = {{"plain", LumaCurvePlain, true},
                                           {"sse2", LumaCurveSse2, GetCpuFeatures().sse2},
                                           {"avx2", LumaCurveAvx2, GetCpuFeatures().avx2}};
  std::mt19937 rng(24);
  for (const auto& v : variants) {
    if (!v.usable) continue;
    for (int32_t c = 0; c <= 128; ++c) {
      const uint32_t n = 1 + rng() % 700;
      const uint8_t inXor = rng() % 2 ? 0x80 : 0, outXor = rng() % 2 ? 0x80 : 0;
      std::vector<uint8_t> in(n), expect(n);
      for (uint32_t k = 0; k < n; ++k) {
        in[k] = uint8_t(k < 256 ? k : rng());
        expect[k] = uint8_t(CamLumaCurveValue(c, in[k] ^ inXor) ^ outXor);
      }
      for (qxtest::Edge edge : kEdges) {
        Guarded<uint8_t> a(n, edge, rng() % 32), out(n, edge, rng() % 32);
        a.Fill(in);
        v.fn(a.data(), out.data(), n, c, inXor, outXor);
        ASSERT_EQ(0, std::memcmp(expect.data(), out.data(), n)) << v.name << " c " << c;
        v.fn(a.data(), a.data(), n, c, inXor, outXor);
        ASSERT_EQ(0, std::memcmp(expect.data(), a.data(), n)) << v.name << " in place, c " << c;
        CheckGuards(a, v.name), CheckGuards(out, v.name);
      }
    }
  }
  // Outside 0..128 the 16-bit lanes would overflow: the choice takes the plain form.
  for (int32_t c : {-1, 129, 300, 65535}) EXPECT_EQ(GetLumaCurveKernel(c), LumaCurvePlain) << c;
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
