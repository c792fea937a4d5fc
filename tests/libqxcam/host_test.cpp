// The host the capture commands run the driver in, with a stand-in minidriver (the stream
// class's toy): the machine comes up in order, the published formats are read, a pin opens and
// delivers reads, the camera's port is watched, and the teardown finds nothing left behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "libqxcam/src/driver_host.h"
#include "sim/camera.h"
#include "tests/stream/toy_driver.h"

namespace qxcam {
namespace {

constexpr LONGLONG kSecond = 10000000;

TEST(DriverHost, HostsAMinidriverThroughTheClient) {
  std::string pattern = (std::filesystem::temp_directory_path() / "qxhost-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  qx::stream::test::ResetToy();
  HostOptions o;
  o.registryDir = pattern + "/registry";
  o.systemRootDir = pattern + "/root";
  o.clockScale = 50;
  o.driverEntry = qx::stream::test::ToyDriverEntry;
  std::string why;
  std::unique_ptr<DriverHost> host = DriverHost::Start(o, &why);
  ASSERT_NE(host, nullptr) << why;

  ASSERT_EQ(host->Formats().size(), 1u);
  const OfferedFormat& f = host->Formats()[0];
  EXPECT_EQ(FormatLabel(f), "I420 160x120");
  EXPECT_EQ(f.imageSize, 28800u);

  std::unique_ptr<qx::stream::Pin> pin;
  ASSERT_EQ(host->OpenPin(f, &pin, &why), STATUS_SUCCESS) << why;
  ASSERT_EQ(pin->SetMasterClock(true), STATUS_SUCCESS);
  ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  std::vector<std::vector<uint8_t>> buffers(2, std::vector<uint8_t>(f.imageSize));
  for (size_t i = 0; i < buffers.size(); ++i)
    pin->QueueRead(buffers[i].data(), ULONG(buffers[i].size()), i);
  for (size_t i = 0; i < buffers.size(); ++i) {
    qx::stream::ReadCompletion c;
    ASSERT_TRUE(pin->WaitRead(&c, 5 * kSecond));
    EXPECT_EQ(c.status, STATUS_SUCCESS);
    EXPECT_GT(c.dataUsed, 0u);
  }

  EXPECT_TRUE(host->CameraConnected());
  host->Camera().Unplug();
  EXPECT_FALSE(host->CameraConnected());

  EXPECT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(pin->Close(), STATUS_SUCCESS);
  pin.reset();
  EXPECT_EQ(host->Shutdown(), "");
  EXPECT_EQ(host->Shutdown(), "");  // once only
  host.reset();
  std::filesystem::remove_all(pattern);
}

TEST(DriverHost, ReportsWhatStopsItFromStarting) {
  HostOptions o;
  o.faults = "wobble=1";
  o.driverEntry = qx::stream::test::ToyDriverEntry;
  std::string why;
  EXPECT_EQ(DriverHost::Start(o, &why), nullptr);
  EXPECT_FALSE(why.empty());
  EXPECT_EQ(StatusText(STATUS_INVALID_PARAMETER), "0xC000000D (STATUS_INVALID_PARAMETER)");
}

}  // namespace
}  // namespace qxcam
