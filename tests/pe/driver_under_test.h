// The driver the whole-driver tests run: the linked one, or, when QXCAM_DRIVER_IMAGE names a
// file, that kernel image (qxcam710.sys) loaded into the process and bound to the platform. The
// 32-bit x86 build runs those tests once each way.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "driver/device/driver_entry.h"
#if QXCAM_TEST_DRIVER_IMAGE
#include "platform/pe/loader.h"
#endif

namespace qx::pe::test {

class DriverUnderTest {
 public:
  DriverUnderTest() = default;
  DriverUnderTest(const DriverUnderTest&) = delete;
  DriverUnderTest& operator=(const DriverUnderTest&) = delete;
#if QXCAM_TEST_DRIVER_IMAGE
  // With QXCAM_IMAGE_STACK set, prints the deepest stack the image reached.
  ~DriverUnderTest() {
    if (!image_ || std::getenv("QXCAM_IMAGE_STACK") == nullptr) return;
    const StackRecord r = image_->DeepestStack();
    std::fprintf(stderr,
                 "image stack: %u bytes of the image's own frames (at %s), %u from the "
                 "thread's top (at %s)\n",
                 r.imageBytes, r.imageImport.c_str(), r.threadBytes, r.threadImport.c_str());
  }
#endif

  static const char* ImagePath() {
    const char* p = std::getenv("QXCAM_DRIVER_IMAGE");
    return p != nullptr && *p != '\0' ? p : nullptr;
  }
  // True when the tests run the image: the linked driver's own globals are then not the ones
  // that run, so checks that read them are left out.
  static bool Loaded() {
    return ImagePath() != nullptr;
  }

  // Calls DriverEntry of the driver under test. A loaded image stays mapped until this object
  // goes, which must be after the kernel runtime is down.
  NTSTATUS Enter(PDRIVER_OBJECT driver) {
    if (!Loaded()) return DriverEntry(driver, nullptr);
#if QXCAM_TEST_DRIVER_IMAGE
    std::string why;
    LoadOptions options;
    options.measureStack = std::getenv("QXCAM_IMAGE_STACK") != nullptr;
    image_ = DriverImage::LoadFile(ImagePath(), PlatformExports(), &why, options);
    if (!image_) {
      ADD_FAILURE() << why;
      return STATUS_UNSUCCESSFUL;
    }
    static const WCHAR kServiceKey[] =
        u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\qxcam710";
    RtlInitUnicodeString(&path_, kServiceKey);
    return image_->CallEntry(driver, &path_);
#else
    ADD_FAILURE() << "this build cannot load a driver image (QXCAM_DRIVER_IMAGE is set)";
    return STATUS_NOT_SUPPORTED;
#endif
  }

 private:
#if QXCAM_TEST_DRIVER_IMAGE
  std::unique_ptr<DriverImage> image_;
#endif
  UNICODE_STRING path_{};
};

}  // namespace qx::pe::test
