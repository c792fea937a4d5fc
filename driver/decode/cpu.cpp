// Processor feature test, read once, and the tier limits of the environment and the tests.
#include "driver/decode/cpu.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/decode/decode_internal.h"

#if CAM_X86_VECTOR
#include <cpuid.h>
#endif

namespace qxdecode {
namespace {

bool VectorDisabled() {
  const char* v = std::getenv("QXCAM_NO_VECTOR");
  return v && std::strcmp(v, "1") == 0;
}

struct Processor {
  bool mmx = false;
  uint32_t tier = CAM_CPU_PLAIN;
};

Processor ReadProcessor() {
  Processor p;
#if CAM_X86_VECTOR
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return p;
  p.mmx = (d >> 23) & 1;
  if (!((d >> 26) & 1)) return p;
  p.tier = CAM_CPU_SSE2;
  if (!((c >> 9) & 1)) return p;
  p.tier = CAM_CPU_SSSE3;
  const bool osxsave = (c >> 27) & 1;
  const bool avx = (c >> 28) & 1;
  if (osxsave && avx) {
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    const bool ymmSaved = (lo & 6) == 6;
    if (ymmSaved && __get_cpuid_max(0, nullptr) >= 7) {
      __cpuid_count(7, 0, a, b, c, d);
      if ((b >> 5) & 1) p.tier = CAM_CPU_AVX2;
    }
  }
#endif
  return p;
}

const Processor& TheProcessor() {
  static const Processor p = ReadProcessor();
  return p;
}

const char* const kTierNames[] = {"plain", "sse2", "ssse3", "avx2"};

// The limit the environment sets, read once.
uint32_t EnvironmentLimit() {
  static const uint32_t limit = [] {
    if (VectorDisabled()) return uint32_t(CAM_CPU_PLAIN);
    const char* v = std::getenv("QXCAM_CPU");
    if (!v || !*v) return uint32_t(CAM_CPU_AVX2);
    for (uint32_t t = 0; t <= CAM_CPU_AVX2; ++t) {
      if (std::strcmp(v, kTierNames[t]) == 0) return t;
    }
    std::fprintf(stderr, "QXCAM_CPU=%s is not one of plain, sse2, ssse3, avx2; ignored\n", v);
    return uint32_t(CAM_CPU_AVX2);
  }();
  return limit;
}

std::atomic<uint32_t> g_hookLimit{CAM_CPU_AVX2};

}  // namespace

CpuFeatures GetCpuFeatures() {
  const uint32_t t = CamCpuTierInUse();
  CpuFeatures f = {};
  f.mmx = t > CAM_CPU_PLAIN && TheProcessor().mmx;
  f.sse2 = t >= CAM_CPU_SSE2;
  f.ssse3 = t >= CAM_CPU_SSSE3;
  f.avx2 = t >= CAM_CPU_AVX2;
  return f;
}

}  // namespace qxdecode

uint32_t CamCpuProcessorTier() {
  return qxdecode::TheProcessor().tier;
}

uint32_t CamCpuTierInUse() {
  uint32_t t = qxdecode::TheProcessor().tier;
  const uint32_t env = qxdecode::EnvironmentLimit();
  const uint32_t hook = qxdecode::g_hookLimit.load(std::memory_order_relaxed);
  if (env < t) t = env;
  if (hook < t) t = hook;
  return t;
}

uint32_t CamSetCpuTierLimit(uint32_t tier) {
  if (tier > CAM_CPU_AVX2) tier = CAM_CPU_AVX2;
  return qxdecode::g_hookLimit.exchange(tier, std::memory_order_relaxed);
}

const char* CamCpuTierName(uint32_t tier) {
  return tier <= CAM_CPU_AVX2 ? qxdecode::kTierNames[tier] : "?";
}

uint32_t CamCpuHasMmx() {
  // QXCAM_NO_VECTOR is read on every call: a test may set it between devices.
  if (qxdecode::VectorDisabled()) return 0;
  return qxdecode::GetCpuFeatures().mmx ? 1 : 0;
}
