/*
 * Quantises pairs of analysis values to bytes by estimating each value from the step and then
 * correcting the estimate by comparing dequantised errors. The plain loop halves the sum and
 * difference of each pair and passes both to NearestValue, whose table must describe the same
 * step, offset and knee as the band quantiser. The kernel picker returns this loop or the AVX2 one
 * by processor tier.
 */
#include "encoder/quantise_kernel.h"

#include <algorithm>
#include <cstdlib>

#include "driver/decode/cpu.h"

namespace qx::detail {

void FillDequantTable(int step, int offset, int knee, bool band0, int32_t table[256]) {
  for (int v = -128; v <= 127; ++v) {
    const int x = v * step;
    if (band0)
      table[v + 128] = x > knee ? 2 * x - knee : x < -knee ? 2 * x + knee : x;
    else
      table[v + 128] = x > 0 ? x + offset : x < 0 ? x - offset : 0;
  }
}

// An estimate from the band's step, offset and knee, refined against the table itself.
int8_t NearestValue(const int32_t* table, const BandQuantiser& q, int32_t t) {
  const int32_t a = t < 0 ? -t : t;
  // Every numerator is non-negative, so with a power-of-two step the division is a shift.
  auto over = [&q](int32_t n, int32_t twice) {
    return q.stepShift >= 0 ? n >> (q.stepShift + twice) : n / (q.step << twice);
  };
  // For band 0 with step 4096, knee 8192 and t = -20000, (20000 + 8192 + 4096) >> 13 gives 3, so v
  // starts at -3.
  int32_t k;
  if (q.band0)
    k = a <= q.knee ? over(a + q.step / 2, 0) : over(a + q.knee + q.step, 1);
  else
    k = a <= q.offset ? 0 : over(a - q.offset + q.step / 2, 0);
  // Clamping first keeps the lookup at v + 128 inside the 256 entries.
  int v = std::clamp(t < 0 ? -k : k, -128, 127);
  auto error = [&](int u) { return std::abs(t - table[u + 128] * kScale); };
  int32_t best = error(v);
  for (int u : {v - 1, v + 1}) {
    if (u < -128 || u > 127) continue;
    const int32_t e = error(u);
    if (e < best) {
      best = e;
      v = u;
    }
  }
  // table[128] is 0, so a is itself the error of choosing 0.
  if (v != 0 && a <= best) v = 0;
  return int8_t(v);
}

void QuantisePairsPlain(const int32_t* table, const BandQuantiser& q, const int32_t* t,
                        const int32_t* d, uint32_t n, uint32_t group, uint32_t highOffset,
                        int32_t bias, int8_t* out) {
  for (uint32_t i = 0; i < n; ++i) {
    int8_t* c = out + (i / group) * 32 + i % group;
    c[0] = NearestValue(table, q, (t[i] + d[i]) / 2 + bias);
    c[highOffset] = NearestValue(table, q, (d[i] - t[i]) / 2);
  }
}

QuantisePairsFn QuantisePairsKernel() {
#if CAM_X86_AVX2
  if (CamCpuTierInUse() >= CAM_CPU_AVX2) {
    qxdecode::CheckVectorUse();
    return QuantisePairsAvx2;
  }
#endif
  return QuantisePairsPlain;
}

}  // namespace qx::detail
