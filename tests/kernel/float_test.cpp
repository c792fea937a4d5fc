// The floating-point save and restore: the system's rules, the checked builds' check that a
// vector kernel runs inside a save, and the plain path of a frame whose save failed.
#include "driver/decode/cpu.h"
#include "driver/decode/decode_internal.h"
#include "driver/device/float_window.h"
#include "platform/kernel/testing.h"
#include "tests/kernel/fixture.h"

namespace qx::kernel::test {
namespace {

using FloatTest = KernelTest;

TEST_F(FloatTest, SavesNestAndAreRestoredInnermostFirst) {
  KFLOATING_SAVE outer, inner;
  ASSERT_EQ(KeSaveFloatingPointState(&outer), STATUS_SUCCESS);
  EXPECT_TRUE(KxFloatingPointSaved());
  ASSERT_EQ(KeSaveFloatingPointState(&inner), STATUS_SUCCESS);
  EXPECT_THROW(KeRestoreFloatingPointState(&outer), FatalError);  // the inner one is open
  EXPECT_EQ(KeRestoreFloatingPointState(&inner), STATUS_SUCCESS);
  EXPECT_EQ(KeRestoreFloatingPointState(&outer), STATUS_SUCCESS);
  EXPECT_FALSE(KxFloatingPointSaved());
  EXPECT_THROW(KeRestoreFloatingPointState(&outer), FatalError);  // restored already
  KFLOATING_SAVE never{};
  EXPECT_THROW(KeRestoreFloatingPointState(&never), FatalError);  // no save filled it
}

TEST_F(FloatTest, AllowedUpToDispatchLevelOnly) {
  KFLOATING_SAVE save;
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  EXPECT_EQ(KeSaveFloatingPointState(&save), STATUS_SUCCESS);
  EXPECT_EQ(KeRestoreFloatingPointState(&save), STATUS_SUCCESS);
  KIRQL dispatch;
  KeRaiseIrql(HIGH_LEVEL, &dispatch);
  EXPECT_THROW(KeSaveFloatingPointState(&save), FatalError);
  KeLowerIrql(dispatch);
  KeLowerIrql(old);
}

TEST_F(FloatTest, AVectorKernelAtDispatchLevelNeedsASave) {
#if defined(NDEBUG)
  GTEST_SKIP() << "checked builds only";
#endif
  if (CamCpuTierInUse() < CAM_CPU_SSE2) GTEST_SKIP() << "no vector kernels on this processor";
  uint8_t from[256] = {1, 2, 3}, to[256] = {};
  qxdecode::CopyBytes(to, from, sizeof from);  // at PASSIVE_LEVEL: not checked
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  EXPECT_THROW(qxdecode::CopyBytes(to, from, sizeof from), FatalError);
  {
    CamFloatWindow window;
    ASSERT_TRUE(window.Saved());
    qxdecode::CopyBytes(to, from, sizeof from);
  }
  EXPECT_EQ(to[2], 3);
  KeLowerIrql(old);
}

TEST_F(FloatTest, AFailedSaveGivesThePlainPathUntilTheWindowCloses) {
  const uint32_t tier = CamCpuTierInUse();
  testing::SetFloatingPointSaveFails(true);
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  {
    CamFloatWindow window;
    EXPECT_FALSE(window.Saved());
    EXPECT_EQ(CamCpuTierInUse(), uint32_t(CAM_CPU_PLAIN));
    uint8_t from[64] = {7}, to[64] = {};
    qxdecode::CopyBytes(to, from, sizeof from);  // plain: no vector kernel, no fatal error
    EXPECT_EQ(to[0], 7);
    window.Close();
    EXPECT_EQ(CamCpuTierInUse(), tier);
  }
  EXPECT_EQ(CamCpuTierInUse(), tier);
  KeLowerIrql(old);
  testing::SetFloatingPointSaveFails(false);
}

}  // namespace
}  // namespace qx::kernel::test
