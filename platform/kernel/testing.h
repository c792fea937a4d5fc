// Test hooks of the kernel services. Not for driver code.
#pragma once

namespace qx::kernel::testing {
// Registry writes stop after this many bytes of the new store file, as if the machine died
// there (the rename never happens). -1 turns it off.
void SetRegistryCrashAfterBytes(long bytes);
}  // namespace qx::kernel::testing
