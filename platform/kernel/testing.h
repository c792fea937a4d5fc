// Test hooks of the kernel services. Not for driver code.
#pragma once

#include <functional>

namespace qx::kernel::testing {
// Runs `hook` once, right after the next IoReleaseCancelSpinLock of the calling thread has
// released the lock (at the level it returned to): a test's way to complete, free or resend a
// request exactly where a cancel routine has let go of the cancel lock. Empty: off.
void SetCancelLockReleaseHook(std::function<void()> hook);
// Registry writes stop after this many bytes of the new store file, as if the machine died
// there (the rename never happens). -1 turns it off.
void SetRegistryCrashAfterBytes(long bytes);
// KeSaveFloatingPointState of the calling thread fails (STATUS_INSUFFICIENT_RESOURCES) while on.
void SetFloatingPointSaveFails(bool fails);
}  // namespace qx::kernel::testing
