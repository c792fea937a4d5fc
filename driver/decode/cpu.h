// The processor's vector units, read once, and the tier of kernels the decoder and the codecs
// use. The tier can be lowered for a whole run (QXCAM_CPU=plain|sse2|ssse3|avx2, or
// QXCAM_NO_VECTOR=1 for plain, read at the first call) and by a test (CamSetCpuTierLimit), so
// that every kernel set runs end to end on one processor.
#pragma once

#include <cstdint>

// Built with QXCAM_PLAIN_BUILD (the CMake option QXCAM_VECTOR=OFF), or for a processor other
// than x86, the vector kernels are compiled out and the plain ones stand in.
#if (defined(__i386__) || defined(__x86_64__)) && !defined(QXCAM_PLAIN_BUILD)
#define CAM_X86_VECTOR 1
#else
#define CAM_X86_VECTOR 0
#endif
// A build may stop below AVX2 (QXCAM_VECTOR_MAX_SSSE3, the kernel image: the 32-bit kernel's
// floating-point save does not cover the upper halves of the AVX registers). Its AVX2 kernels
// are then compiled out and the tier never goes above SSSE3.
#if CAM_X86_VECTOR && !defined(QXCAM_VECTOR_MAX_SSSE3)
#define CAM_X86_AVX2 1
#else
#define CAM_X86_AVX2 0
#endif

// Each tier includes the ones below it.
enum CamCpuTier : uint32_t {
  CAM_CPU_PLAIN = 0,  // no vector kernel (and no MMX for the driver's and codecs' choice)
  CAM_CPU_SSE2 = 1,
  CAM_CPU_SSSE3 = 2,
  CAM_CPU_AVX2 = 3,
};

// The best tier the processor (and the build) supports.
uint32_t CamCpuProcessorTier();
// The tier in use: the processor's, lowered by the environment and by CamSetCpuTierLimit.
uint32_t CamCpuTierInUse();
// Test hook: lowers the tier in use to at most `tier` for the whole process (CAM_CPU_AVX2 lifts
// the hook's limit again). Returns the previous limit. Decoders and codecs configured afterwards
// pick their variants from the new tier; the kernels of the vector decoder follow it at once.
uint32_t CamSetCpuTierLimit(uint32_t tier);
// A section of one thread's work that must not use the vector units (kernel code whose
// floating-point save failed): while any is open, the tier in use is plain for every thread
// (rare, and every tier computes the same results). Balanced; any thread, any level.
void CamCpuEnterPlainSection();
void CamCpuLeavePlainSection();
// Called, when set, each time a vector kernel is chosen to run: the platform's checked builds
// make a vector kernel outside a floating-point save a fatal error with it.
using CamVectorUseCheck = void (*)();
void CamSetVectorUseCheck(CamVectorUseCheck check);
// "plain", "sse2", "ssse3", "avx2".
const char* CamCpuTierName(uint32_t tier);

namespace qxdecode {

// The vector units of the tier in use (above): the processor's, lowered by
// QXCAM_CPU, QXCAM_NO_VECTOR=1 or CamSetCpuTierLimit.
struct CpuFeatures {
  bool mmx;
  bool sse2;
  bool ssse3;
  bool avx2;
};
CpuFeatures GetCpuFeatures();
// The check set by CamSetVectorUseCheck, if any: called by the kernel choices before a vector
// kernel runs.
void CheckVectorUse();

// The run's environment, for the tier limits: QXCAM_NO_VECTOR=1 (true: plain kernels only, read
// at every call) and QXCAM_CPU (a tier, read once; CAM_CPU_AVX2 when unset: no limit). Programs
// read their process environment (cpu_environment.cpp); a kernel image has none
// (cpu_environment_kernel.cpp).
bool CpuEnvironmentDisablesVector();
uint32_t CpuEnvironmentLimit();

}  // namespace qxdecode
