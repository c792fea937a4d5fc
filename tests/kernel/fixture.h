// A kernel runtime per test, with its own registry and system-root directories, fatal errors
// thrown (so tests can catch them) and the clock running fast.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "platform/kernel/kernel.h"

namespace qx::kernel::test {

inline std::string MakeTempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qxkernel-XXXXXX").string();
  char* made = mkdtemp(pattern.data());
  EXPECT_NE(made, nullptr);
  return pattern;
}

class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override { Start({}); }
  void TearDown() override {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
      ADD_FAILURE() << "test ended at IRQL " << int(KeGetCurrentIrql());
      KeLowerIrql(PASSIVE_LEVEL);
    }
    if (rt_) {
      TeardownReport report = rt_->Shutdown();
      EXPECT_TRUE(report.clean() || !expectCleanTeardown_) << report.text;
      EXPECT_EQ(report.fatalErrors, expectedFatals_);
      rt_.reset();
    }
    std::filesystem::remove_all(dir_);
  }
  // Restarts the runtime with the given options (fast clock and throwing fatals by default).
  void Start(Options o, double scale = 1000.0) {
    if (rt_) {
      rt_->Shutdown();
      rt_.reset();
    }
    if (dir_.empty()) dir_ = MakeTempDir();
    o.clockScale = scale;
    o.fatalMode = FatalMode::kThrow;
    o.teardownProblemsFatal = false;
    if (o.registryDir.empty()) o.registryDir = dir_ + "/registry";
    if (o.systemRootDir.empty()) o.systemRootDir = dir_ + "/systemroot";
    rt_ = std::make_unique<Runtime>(o);
  }

  // Polls `done` for up to `seconds` of real time. In virtual time the polls wait through the
  // clock (1 ms of it), so the clock moves on while the test waits.
  template <typename F>
  static bool Eventually(F done, double seconds = 5.0) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      if (Clock::Virtual())
        Clock::SleepFor(10000);
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  }

  static LARGE_INTEGER Relative(LONGLONG hundredNs) {
    LARGE_INTEGER t;
    t.QuadPart = -hundredNs;
    return t;
  }

  std::unique_ptr<Runtime> rt_;
  std::string dir_;
  bool expectCleanTeardown_ = true;
  size_t expectedFatals_ = 0;
};

}  // namespace qx::kernel::test
