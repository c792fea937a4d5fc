// The capture library through its C header only, on the shared library.
#include <gtest/gtest.h>

#include "qxcam/qxcam.h"

namespace {

TEST(LibqxcamApi, VersionAndErrorStrings) {
  EXPECT_STREQ(qxcam_version(), QXCAM_VERSION_STRING);
  EXPECT_STREQ(qxcam_error_name(QXCAM_ERROR_NO_DEVICE), "QXCAM_ERROR_NO_DEVICE");
  EXPECT_STREQ(qxcam_error_name(12345), "QXCAM_ERROR_UNKNOWN");
}

}  // namespace
