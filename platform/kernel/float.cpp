// Floating-point save and restore: this layer runs as an ordinary process, so there is no state
// to save; what it keeps is the system's rules (IRQL, balance, order), checked per thread.
#include <string>

#include "driver/decode/cpu.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/runtime.h"
#include "platform/kernel/testing.h"

namespace {

// Marks a record filled by a save (in Spare1, which callers never touch).
constexpr ULONG kSavedMagic = 0x53465051;  // "QPFS"

// Open windows of this thread, innermost last.
constexpr int kMaxDepth = 8;
struct FloatWindows {
  PKFLOATING_SAVE open[kMaxDepth] = {};
  int depth = 0;
};
thread_local FloatWindows tFloat;
thread_local bool tSaveFails = false;

}  // namespace

NTSTATUS NTAPI KeSaveFloatingPointState(PKFLOATING_SAVE FloatSave) {
  const void* caller = __builtin_return_address(0);
  if (FloatSave == nullptr)
    qx::kernel::Fatal("KeSaveFloatingPointState with a null record", caller);
  if (KeGetCurrentIrql() > DISPATCH_LEVEL)
    qx::kernel::Fatal("KeSaveFloatingPointState above DISPATCH_LEVEL", caller);
  if (tSaveFails) return STATUS_INSUFFICIENT_RESOURCES;
  if (tFloat.depth == kMaxDepth)
    qx::kernel::Fatal("KeSaveFloatingPointState nested too deep", caller);
  FloatSave->ControlWord = 0x27f;
  FloatSave->StatusWord = 0;
  FloatSave->ErrorOffset = 0;
  FloatSave->ErrorSelector = 0;
  FloatSave->DataOffset = 0;
  FloatSave->DataSelector = 0;
  FloatSave->Cr0NpxState = 0;
  FloatSave->Spare1 = kSavedMagic;
  tFloat.open[tFloat.depth++] = FloatSave;
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI KeRestoreFloatingPointState(PKFLOATING_SAVE FloatSave) {
  const void* caller = __builtin_return_address(0);
  if (KeGetCurrentIrql() > DISPATCH_LEVEL)
    qx::kernel::Fatal("KeRestoreFloatingPointState above DISPATCH_LEVEL", caller);
  if (FloatSave == nullptr || FloatSave->Spare1 != kSavedMagic)
    qx::kernel::Fatal("KeRestoreFloatingPointState of a record no save filled", caller);
  if (tFloat.depth == 0 || FloatSave != tFloat.open[tFloat.depth - 1])
    qx::kernel::Fatal(
        "KeRestoreFloatingPointState out of order (not the innermost save of this "
        "thread)",
        caller);
  FloatSave->Spare1 = 0;
  tFloat.open[--tFloat.depth] = nullptr;
  return STATUS_SUCCESS;
}

void qx::kernel::testing::SetFloatingPointSaveFails(bool fails) {
  tSaveFails = fails;
}

BOOLEAN KxFloatingPointSaved() {
  return tFloat.depth > 0;
}

#if !defined(NDEBUG)
namespace {
// Checked builds: a vector kernel chosen outside a save on a system thread (the DPC and
// work-queue threads, where a driver's frame completion runs) or at DISPATCH_LEVEL and above is
// a fatal error. The tests' and tools' own threads at lower levels are not checked: they run
// the same kernels as ordinary programs.
bool SystemThread() {
  const std::string name = qx::kernel::ThreadName();
  return name.rfind("dpc-", 0) == 0 || name.rfind("critical-", 0) == 0 ||
         name.rfind("delayed-", 0) == 0 || name == "timer";
}

void CheckVectorUse() {
  if ((KeGetCurrentIrql() >= DISPATCH_LEVEL || SystemThread()) && !KxFloatingPointSaved())
    qx::kernel::Fatal(
        "a vector kernel runs outside KeSaveFloatingPointState/"
        "KeRestoreFloatingPointState",
        __builtin_return_address(0));
}
[[maybe_unused]] const bool kVectorUseChecked = (CamSetVectorUseCheck(&CheckVectorUse), true);
}  // namespace
#endif
