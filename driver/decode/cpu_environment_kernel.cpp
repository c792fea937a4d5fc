// A kernel image has no environment: the processor alone sets the tier.
#include "driver/decode/cpu.h"

namespace qxdecode {

bool CpuEnvironmentDisablesVector() {
  return false;
}

uint32_t CpuEnvironmentLimit() {
  return CAM_CPU_AVX2;
}

}  // namespace qxdecode
