// The device property requests (get and set of the video proc amp, custom and compression sets)
// with any property id, flags, value and buffer size, on a configured device whose control
// requests go to a stand-in for the framework (with random ones failing). The property data is
// an allocation of exactly the size the request says it has.
// Input: byte 0 the failing control requests (bit n fails every request of bRequest n), then
// 11 bytes per request: byte 0 bit 0 set or get, bits 1-2 the set (proc amp, custom,
// compression, another), bits 3-7 the buffer size in 2-byte steps; byte 1 the id; 4 bytes value;
// 4 bytes flags; byte 10 the KSPROPERTY flags.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "driver/chip/registers.h"
#include "driver/decode/frame_decode.h"
#include "driver/device/callbacks.h"
#include "driver/device/properties.h"
#include "platform/kernel/runtime.h"
#include "tests/device/fake_framework.h"

namespace {

using qx::device::test::Fake;

qx::kernel::Runtime* MakeRuntime() {
  // The registry the custom sets write lives in a folder of this run's own.
  std::string dir = (std::filesystem::temp_directory_path() / "qxcam-properties-fuzz-XXXXXX");
  if (mkdtemp(dir.data()) == nullptr) std::abort();
  static std::string folder = dir;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  });
  qx::kernel::Options o;
  o.registryDir = dir + "/registry";
  o.systemRootDir = dir + "/systemroot";
  return new qx::kernel::Runtime(o);  // never torn down
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static qx::kernel::Runtime* runtime = MakeRuntime();
  (void)runtime;
  if (size < 1) return 0;
  qx::device::test::ResetFake();
  for (uint8_t n = 0; n < 8; ++n)
    if (data[0] >> n & 1)
      for (uint16_t index = 0; index < 0x20; ++index) Fake().failing.insert({n, index});
  CamResetDriverValues();
  CamResetDefaultRegisters();
  CamBuildLumaCurve(64);
  CamSetAeMethod(2);
  auto device = std::make_unique<CamDeviceData>();
  Fake().deviceData = device.get();
  std::vector<uint8_t> iface(GET_USBD_INTERFACE_SIZE(2), 0);
  auto* info = reinterpret_cast<USBD_INTERFACE_INFORMATION*>(iface.data());
  info->Length = USHORT(iface.size());
  info->NumberOfPipes = 2;
  info->AlternateSetting = 5;
  USHORT words[2] = {0xFFFF, 0xFFFF};
  if (DevConfigure(nullptr, device.get(), info, nullptr, 2, words, nullptr) == STATUS_SUCCESS) {
    static const GUID kOther = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
    const GUID* sets[4] = {&PROPSETID_VIDCAP_VIDEOPROCAMP, &CamCustomPropertySet,
                           &PROPSETID_VIDCAP_VIDEOCOMPRESSION, &kOther};
    for (const uint8_t* r = data + 1; r + 11 <= data + size; r += 11) {
      const bool set = r[0] & 1;
      const ULONG bytes = ULONG(r[0] >> 3) * 2;  // 0..62 (the data is 40)
      std::unique_ptr<uint8_t[]> buffer(
          new uint8_t[bytes < sizeof(KSPROPERTY) ? sizeof(KSPROPERTY) : bytes]);
      std::memset(buffer.get(), 0, bytes);
      KSPROPERTY property{};
      property.Set = *sets[(r[0] >> 1) & 3];
      property.Id = r[1];
      property.Flags = r[10];
      std::memcpy(buffer.get(), &property, sizeof property < bytes ? sizeof property : bytes);
      if (bytes >= 32) std::memcpy(buffer.get() + 24, r + 2, 8);  // Value and Flags
      STREAM_PROPERTY_DESCRIPTOR desc{};
      desc.Property = &property;
      desc.PropertyInfo = bytes != 0 ? buffer.get() : nullptr;
      desc.PropertyOutputSize = bytes;
      desc.PropertyInputSize = bytes;
      HW_STREAM_REQUEST_BLOCK srb{};
      srb.CommandData.PropertyInfo = &desc;
      CamDevicePropertyRequest(device.get(), &srb, set);
      if (srb.ActualBytesTransferred > bytes) std::abort();
      Fake().ClearLog();
    }
  }
  DevUninitialize(nullptr, device.get());
  return 0;
}
