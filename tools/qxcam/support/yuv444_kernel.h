// One row of B, G, R pixels to full-range BT.601 Y, Cb, Cr samples in 1/256 units, rounded:
//   Y  = clamp((77 R + 150 G + 29 B + 128) >> 8)
//   Cb = clamp(((-43 R - 85 G + 128 B + 128) >> 8) + 128)
//   Cr = clamp(((128 R - 107 G - 21 B + 128) >> 8) + 128)
// The plain form is the reference; the SSSE3 and AVX2 (yuv444_kernel_avx2.cpp) forms give the
// same samples, the best one
// the processor and QXCAM_CPU allow is picked by Yuv444RowKernel().
#pragma once

#include <cstdint>

namespace qxtool {

using Yuv444RowFn = void (*)(const uint8_t* bgr, uint32_t n, uint8_t* y, uint8_t* u, uint8_t* v);
void Rgb24RowToYuv444Plain(const uint8_t* bgr, uint32_t n, uint8_t* y, uint8_t* u, uint8_t* v);
void Rgb24RowToYuv444Ssse3(const uint8_t* bgr, uint32_t n, uint8_t* y, uint8_t* u, uint8_t* v);
void Rgb24RowToYuv444Avx2(const uint8_t* bgr, uint32_t n, uint8_t* y, uint8_t* u, uint8_t* v);
Yuv444RowFn Yuv444RowKernel();

}  // namespace qxtool
