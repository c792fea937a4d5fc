// Scalar pieces of the vector synthesis shared by its reference and its SIMD kernels: the
// saturations and the end values that every form computes one by one.
#pragma once

#include <algorithm>
#include <cstdint>

namespace qx::codec::qxvx::detail {

inline int Sat16(int x) {
  return std::clamp(x, -32768, 32767);
}
inline int Sat8(int x) {
  return std::clamp(x, -128, 127);
}

// The general values of a vector level: e[0] = l[0] + h[0]/2 (towards zero), e[k] = l[k] +
// ((h[k-1] + h[k]) >> 1), d[k] = (e[k] + e[k+1] - 4 h[k]) >> 1, every sum saturating at 16 bits.
inline int VectorEven(const std::int16_t* l, const std::int16_t* h, int k) {
  return k == 0 ? Sat16(l[0] + h[0] / 2) : Sat16(l[k] + (Sat16(h[k - 1] + h[k]) >> 1));
}
inline int VectorOdd(int e0, int e1, int h) {
  return Sat16(Sat16(e0 + e1) - Sat16(4 * h)) >> 1;
}

// The last four outputs of the first two levels, recomputed with division towards zero.
inline void VectorLevel16Ends(const std::int16_t* l, const std::int16_t* h, int m,
                              std::int16_t* x) {
  x[2 * m - 4] = static_cast<std::int16_t>(Sat16(l[m - 2] + (h[m - 3] + h[m - 2]) / 2));
  x[2 * m - 3] = static_cast<std::int16_t>(
      Sat16((h[m - 1] + 2 * (l[m - 1] + l[m - 2] - 3 * h[m - 2]) + h[m - 3]) / 4));
  x[2 * m - 2] = static_cast<std::int16_t>(Sat16((h[m - 2] + 2 * l[m - 1] + h[m - 1]) / 2));
  x[2 * m - 1] = static_cast<std::int16_t>(Sat16((4 * l[m - 1] - 6 * h[m - 1] + h[m - 2]) / 4));
}

// The last output of the third level: only d[m-1] is recomputed, then clamped.
inline std::int8_t VectorLevel8LastOdd(const std::int16_t* l, const std::int16_t* h, int m) {
  return static_cast<std::int8_t>(Sat8((4 * l[m - 1] - 6 * h[m - 1] + h[m - 2]) / 4));
}

}  // namespace qx::codec::qxvx::detail
