// The 11/10 x 6/5 enlargement of whole planes with the kernels of the tier in use, and the plain
// kernels (the reference forms of driver/decode/shared.h on bytes). The vector kernels are in
// enlarge_sse2.cpp, enlarge_ssse3.cpp and enlarge_avx2.cpp.
#include "driver/decode/decode_internal.h"
#include "driver/decode/shared.h"

namespace qxdecode {

// Makes eleven columns from each ten and six rows from each five. CamEnlargePlaneBytes fetches the
// kernels once per plane, blends neighbouring source rows where needed, then widens each result
// into dst. The plain kernels read bytes as signed when sampleXor is 0x80, otherwise as unsigned.
void EnlargeRowPlain(const uint8_t* x, uint32_t n, uint8_t* y, uint8_t sampleXor) {
  if (sampleXor == 0x80)
    CamEnlargeRow(reinterpret_cast<const int8_t*>(x), n, reinterpret_cast<int8_t*>(y));
  else
    CamEnlargeRow(x, n, y);
}

void BlendRowPlain(const uint8_t* row, const uint8_t* prev, uint32_t n, int32_t weight,
                   uint8_t* out, uint8_t sampleXor) {
  const int32_t b = 1024 - weight;
  if (sampleXor == 0x80) {
    const auto* r = reinterpret_cast<const int8_t*>(row);
    const auto* p = reinterpret_cast<const int8_t*>(prev);
    for (uint32_t k = 0; k < n; ++k) out[k] = uint8_t(int8_t((weight * r[k] + b * p[k]) >> 10));
  } else {
    for (uint32_t k = 0; k < n; ++k) out[k] = uint8_t((weight * row[k] + b * prev[k]) >> 10);
  }
}

EnlargeKernels GetEnlargeKernels() {
  const CpuFeatures f = GetCpuFeatures();
  EnlargeKernels k{EnlargeRowPlain, BlendRowPlain};
  if (f.sse2) CheckVectorUse();
  if (f.sse2) k.blend = BlendRowSse2;
  // Order matters: the AVX2 choice below must overwrite this one.
  if (f.ssse3) k.row = EnlargeRowSsse3;
  if (f.avx2) k.row = EnlargeRowAvx2;
  return k;
}

}  // namespace qxdecode

void CamEnlargePlaneBytes(const uint8_t* src, uint32_t width, uint32_t height, uint8_t* dst,
                          uint8_t* blend, uint8_t sampleXor) {
  // Share of the current row by phase, out of 1024; the row above gets the rest, so phase 1 mixes
  // 819 and 205.
  static constexpr int32_t kWeight[5] = {1024, 819, 614, 410, 205};
  const qxdecode::EnlargeKernels k = qxdecode::GetEnlargeKernels();
  const uint32_t outWidth = width / 10 * 11;
  for (uint32_t i = 0; i < height; ++i) {
    const uint8_t* row = src + uint64_t(i) * width;
    const uint32_t phase = i % 5;
    // Phase 0 skips the blend, so the first row never reads before src.
    if (phase != 0) {
      k.blend(row, row - width, width, kWeight[phase], blend, sampleXor);
      k.row(blend, width, dst, sampleXor);
      dst += outWidth;
    }
    // Phase 4 writes a second row, the source row itself, which makes six from five.
    if (phase == 0 || phase == 4) {
      k.row(row, width, dst, sampleXor);
      dst += outWidth;
    }
  }
}
