// The tier limits of a program's environment (QXCAM_NO_VECTOR, QXCAM_CPU).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/decode/cpu.h"

namespace qxdecode {

// Only the exact value 1 turns vector use off; a tier name must match CamCpuTierName's spelling
// exactly, or the limit is lifted with one message.
bool CpuEnvironmentDisablesVector() {
  const char* v = std::getenv("QXCAM_NO_VECTOR");
  return v && std::strcmp(v, "1") == 0;
}

uint32_t CpuEnvironmentLimit() {
  static const uint32_t limit = [] {
    const char* v = std::getenv("QXCAM_CPU");
    // An empty value counts as unset: no limit and no message.
    if (!v || !*v) return uint32_t(CAM_CPU_AVX2);
    for (uint32_t t = 0; t <= CAM_CPU_AVX2; ++t) {
      if (std::strcmp(v, CamCpuTierName(t)) == 0) return t;
    }
    std::fprintf(stderr, "QXCAM_CPU=%s is not one of plain, sse2, ssse3, avx2; ignored\n", v);
    return uint32_t(CAM_CPU_AVX2);
  }();
  return limit;
}

}  // namespace qxdecode
