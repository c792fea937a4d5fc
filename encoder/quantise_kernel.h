// The encoder's quantisation of analysis values: the pairs of one band of a row pair, each pair
// made of a low value (t + d) / 2 + bias and a high value (d - t) / 2 (divisions rounding toward
// zero), each turned into the value -128..127 whose dequantised value is nearest (0 wins ties).
// Pair i of a run goes to out[(i / group) * 32 + i % group] (low) and that + highOffset (high).
//
// QuantisePairsPlain is the reference; QuantisePairsAvx2 (quantise_kernel_avx2.cpp) gives the
// same values for power-of-two steps (every step a quantisation word gives) and runs of groups
// of 4 or 8, and leaves anything else to the plain form. QuantisePairsKernel() picks the best
// the processor and QXCAM_CPU allow.
#pragma once

#include <cstdint>

#include "encoder/encoder.h"

namespace qx::detail {

inline constexpr int kScaleShift = 10;  // analysis values carry 10 fraction bits
inline constexpr int32_t kScale = 1 << kScaleShift;

// The decoder's dequantised value (unscaled) of each v = -128..127 at index v + 128, for a band
// with this step, offset and knee (the lowest band has a knee instead of an offset).
void FillDequantTable(int step, int offset, int knee, bool band0, int32_t table[256]);

// The value whose dequantised value (table, times kScale) is nearest to t.
int8_t NearestValue(const int32_t* table, const BandQuantiser& q, int32_t t);

void QuantisePairsPlain(const int32_t* table, const BandQuantiser& q, const int32_t* t,
                        const int32_t* d, uint32_t n, uint32_t group, uint32_t highOffset,
                        int32_t bias, int8_t* out);
void QuantisePairsAvx2(const int32_t* table, const BandQuantiser& q, const int32_t* t,
                       const int32_t* d, uint32_t n, uint32_t group, uint32_t highOffset,
                       int32_t bias, int8_t* out);
QuantisePairsFn QuantisePairsKernel();

}  // namespace qx::detail
