// Processor feature test. QXCAM_NO_VECTOR=1 makes every vector test answer no, so the plain paths
// can be run through the real interfaces.
#include <cstdlib>
#include <cstring>

#include "driver/decode/decode_internal.h"

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#define QX_X86 1
#else
#define QX_X86 0
#endif

namespace qxdecode {
namespace {

bool VectorDisabled() {
  const char* v = std::getenv("QXCAM_NO_VECTOR");
  return v && std::strcmp(v, "1") == 0;
}

CpuFeatures ReadCpuFeatures() {
  CpuFeatures f = {};
#if QX_X86
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
  f.mmx = (d >> 23) & 1;
  f.sse2 = (d >> 26) & 1;
  f.ssse3 = (c >> 9) & 1;
  const bool osxsave = (c >> 27) & 1;
  const bool avx = (c >> 28) & 1;
  if (osxsave && avx) {
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    const bool ymmSaved = (lo & 6) == 6;
    if (ymmSaved && __get_cpuid_max(0, nullptr) >= 7) {
      __cpuid_count(7, 0, a, b, c, d);
      f.avx2 = (b >> 5) & 1;
    }
  }
#endif
  return f;
}

}  // namespace

const CpuFeatures& GetCpuFeatures() {
  static const CpuFeatures features = [] {
    return VectorDisabled() ? CpuFeatures{} : ReadCpuFeatures();
  }();
  return features;
}

}  // namespace qxdecode

uint32_t CamCpuHasMmx() {
  // The environment is read on every call: a test may change it between devices.
  if (qxdecode::VectorDisabled()) return 0;
#if QX_X86
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return 0;
  return (d >> 23) & 1;
#else
  return 0;
#endif
}
