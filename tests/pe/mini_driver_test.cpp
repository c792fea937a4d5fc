// A driver image made by the mingw-w64 toolchain (tests/pe/mini_driver.c) loads with the
// checksum its linker wrote, binds its stdcall and fastcall imports to the platform's own
// functions and runs on a kernel runtime.
#include <gtest/gtest.h>

#include <string>

#include "platform/pe/loader.h"
#include "tests/kernel/fixture.h"

namespace {

using MiniDriver = qx::kernel::test::KernelTest;

TEST_F(MiniDriver, LoadsBindsAndRunsOnThePlatform) {
  std::string why;
  auto image = qx::pe::DriverImage::LoadFile(QXCAM_MINI_DRIVER, qx::pe::PlatformExports(), &why);
  ASSERT_TRUE(image) << why;
  EXPECT_EQ(image->Imports(),
            (std::vector<std::string>{"HAL.dll!KeGetCurrentIrql", "HAL.dll!KfLowerIrql",
                                      "HAL.dll!KfRaiseIrql", "ntoskrnl.exe!ExAllocatePoolWithTag",
                                      "ntoskrnl.exe!ExFreePoolWithTag"}));
  EXPECT_GT(image->RelocationsApplied(), 0u);
  DRIVER_OBJECT driver{};
  // 3 read through a relocated pointer, DISPATCH_LEVEL while raised, PASSIVE_LEVEL after.
  EXPECT_EQ(image->CallEntry(&driver, nullptr), 0x320);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

}  // namespace
