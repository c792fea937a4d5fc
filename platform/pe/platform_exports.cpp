// The platform's export tables, one per module, made from the module lists at build time.
#include "platform/kernel/kernel.h"
#include "platform/pe/exports.h"
#include "platform/stream/stream_class.h"
#include "platform/usb/usb.h"

namespace qx::pe {
namespace {
#include "platform_exports.inc"
}  // namespace

std::span<const ExportModule> PlatformExports() {
#if QXCAM_PE_NO_MODULES
  return {};
#else
  return kModules;
#endif
}

}  // namespace qx::pe
