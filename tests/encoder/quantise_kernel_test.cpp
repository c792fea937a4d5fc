// The vector quantisation against the plain one, on random analysis values of every band of
// every quantisation word the camera uses (and the estimate's edges: values near the knee, the
// offset, zero and the ends of the range), in runs with and without a tail.
#include "encoder/quantise_kernel.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "driver/decode/cpu.h"

namespace qx::detail {
namespace {

struct Band {
  int32_t table[256];
  BandQuantiser q;
};

// The bands of a word at the analysis scale, as the encoder sets them up.
std::vector<Band> BandsOf(uint32_t word) {
  const QuantParams p = DecodeQuantWord(word);
  const int steps[4] = {p.band0Step, p.band1Step, p.band2Step, p.band3Step};
  const int offsets[4] = {0, p.band1Offset, p.band2Offset, p.band3Offset};
  std::vector<Band> bands(4);
  for (int b = 0; b < 4; ++b) {
    FillDequantTable(steps[b], offsets[b], p.knee, b == 0, bands[b].table);
    int shift = 0;
    while ((1 << shift) < steps[b]) ++shift;
    bands[b].q = {steps[b] * kScale, offsets[b] * kScale, p.knee * kScale, b == 0,
                  shift + kScaleShift};
  }
  return bands;
}

TEST(QuantiseKernel, VectorMatchesPlainOnRandomValues) {
  if (CamCpuTierInUse() < CAM_CPU_AVX2) GTEST_SKIP() << "no AVX2 here";
  std::mt19937 rng(7);
  std::vector<uint32_t> words;
  for (int digit = 1; digit <= 7; ++digit) words.push_back(QxvQuantWord(digit));
  words.push_back(MakeQuantWord(true, 5, 5, 5, 4, 4, 4, 4, 0));  // coarsest steps, no knee
  words.push_back(MakeQuantWord(true, 0, 0, 0, 0, 0, 0, 0, 1));  // step 1 everywhere
  uint64_t compared = 0, nonZero = 0;
  for (uint32_t word : words) {
    for (const Band& band : BandsOf(word)) {
      for (uint32_t group : {4u, 8u}) {
        for (uint32_t n : {8u, 20u, 40u, 320u}) {
          std::vector<int32_t> t(n), d(n);
          // Wide values, and values near the estimate's edges.
          const int32_t edges[] = {0, band.q.knee, band.q.offset, band.q.step / 2, band.q.step};
          for (uint32_t i = 0; i < n; ++i) {
            if (rng() % 2) {
              t[i] = int32_t(rng() % 2000001) - 1000000;
              d[i] = int32_t(rng() % 2000001) - 1000000;
            } else {
              const int32_t e = edges[rng() % 5] * (rng() % 2 ? 2 : -2);
              t[i] = int32_t(rng() % 9) - 4;
              d[i] = e + int32_t(rng() % 9) - 4;
            }
          }
          const uint32_t blocks = (n + group - 1) / group;
          std::vector<int8_t> plain(32 * blocks, 99), vec(32 * blocks, 99);
          const int32_t bias = int32_t(rng() % 100);
          QuantisePairsPlain(band.table, band.q, t.data(), d.data(), n, group, group, bias,
                             plain.data());
          QuantisePairsAvx2(band.table, band.q, t.data(), d.data(), n, group, group, bias,
                            vec.data());
          ASSERT_EQ(vec, plain) << "word " << std::hex << word << std::dec << " group " << group
                                << " n " << n << " band0 " << band.q.band0;
          compared += n;
          for (int8_t v : plain) nonZero += v != 0 && v != 99;
        }
      }
    }
  }
  EXPECT_GT(nonZero, compared / 4) << "the inputs reach past the dead zone";
}

}  // namespace
}  // namespace qx::detail
