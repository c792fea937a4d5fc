// Processor feature test, read once, and the tier limits of the environment and the tests.
#include "driver/decode/cpu.h"

#include <atomic>

#include "driver/decode/decode_internal.h"

#if CAM_X86_VECTOR
#include <cpuid.h>
#endif

namespace qxdecode {
namespace {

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
#if CAM_X86_AVX2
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
#endif
  return p;
}

// Read at the first use and kept (bit 8: read; bit 2: MMX; bits 0-1: tier). Reading twice when
// two threads race gives the same value; nothing needs a constructor or a guard.
constinit std::atomic<uint32_t> g_processor{0};

Processor TheProcessor() {
  uint32_t v = g_processor.load(std::memory_order_relaxed);
  if (!(v & 0x100)) {
    const Processor p = ReadProcessor();
    v = 0x100 | (p.mmx ? 4u : 0u) | p.tier;
    g_processor.store(v, std::memory_order_relaxed);
  }
  Processor p;
  p.mmx = (v & 4) != 0;
  p.tier = v & 3;
  return p;
}

const char* const kTierNames[] = {"plain", "sse2", "ssse3", "avx2"};

// The limit the run's environment sets (cpu_environment.cpp; none in a kernel image).
uint32_t EnvironmentLimit() {
  return CpuEnvironmentDisablesVector() ? uint32_t(CAM_CPU_PLAIN) : CpuEnvironmentLimit();
}

std::atomic<uint32_t> g_hookLimit{CAM_CPU_AVX2};
constinit std::atomic<uint32_t> g_plainSections{0};
constinit std::atomic<CamVectorUseCheck> g_vectorUseCheck{nullptr};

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
  if (qxdecode::g_plainSections.load(std::memory_order_acquire) != 0) t = CAM_CPU_PLAIN;
  return t;
}

uint32_t CamSetCpuTierLimit(uint32_t tier) {
  if (tier > CAM_CPU_AVX2) tier = CAM_CPU_AVX2;
  return qxdecode::g_hookLimit.exchange(tier, std::memory_order_relaxed);
}

void CamCpuEnterPlainSection() {
  qxdecode::g_plainSections.fetch_add(1, std::memory_order_acq_rel);
}

void CamCpuLeavePlainSection() {
  qxdecode::g_plainSections.fetch_sub(1, std::memory_order_acq_rel);
}

void CamSetVectorUseCheck(CamVectorUseCheck check) {
  qxdecode::g_vectorUseCheck.store(check, std::memory_order_release);
}

namespace qxdecode {
void CheckVectorUse() {
  const CamVectorUseCheck check = g_vectorUseCheck.load(std::memory_order_acquire);
  if (check != nullptr) check();
}
}  // namespace qxdecode

const char* CamCpuTierName(uint32_t tier) {
  return tier <= CAM_CPU_AVX2 ? qxdecode::kTierNames[tier] : "?";
}

uint32_t CamCpuHasMmx() {
  // QXCAM_NO_VECTOR is read on every call: a test may set it between devices.
  if (qxdecode::CpuEnvironmentDisablesVector()) return 0;
  return qxdecode::GetCpuFeatures().mmx ? 1 : 0;
}
