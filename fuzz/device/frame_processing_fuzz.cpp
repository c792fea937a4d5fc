// Raw frames of any content through the frame processing of every output format: decoders,
// copier, packer, upscaler, the luma curve and the RGB conversions.
// Input: byte 0 picks the output format, byte 1 the output size, bytes 2-3 the packet size,
// byte 4 the settings (bit 0 orientation, bit 1 vector code, bit 2 buffer shorter than the
// format, bit 3 one packet more than the memory holds, bits 4-5 the tier of vector kernels,
// bit 6 contrast, bit 7 AEMETHOD); the rest is the raw frame as the framework hands it over.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "driver/decode/cpu.h"
#include "driver/device/frame_processing.h"
#include "platform/kernel/runtime.h"

namespace {

struct Size {
  uint32_t w, h;
};
constexpr Size kSizes[] = {{160, 120}, {176, 144}, {320, 240}, {352, 288}, {640, 480}};

CamVideoFormat FormatOf(uint8_t which, Size s) {
  CamVideoFormat f{int32_t(s.w), int32_t(s.h), 1, 12, 0, s.w * s.h * 3 / 2};
  switch (which % 7) {
    case 0:
      f.biCompression = CAM_FOURCC_I420;
      break;
    case 1:
      f.biCompression = CAM_FOURCC_IYUV;
      break;
    case 2:
      f.biBitCount = 24;
      f.biSizeImage = s.w * s.h * 3;
      break;
    case 3:
      f.biBitCount = 16;
      f.biCompression = s.w == 320 ? 2 : 0;
      f.biSizeImage = s.w * s.h * 2;
      break;
    case 4:
      f.biCompression = CAM_FOURCC_QXV0;
      break;
    case 5:
      f.biCompression = CamFourCC('Q', 'X', 'V', char('1' + which / 7 % 7));
      break;
    default:
      f.biCompression = CamFourCC('Y', 'U', 'Y', '2');
      break;
  }
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The frame buffers come from the kernel pool: one runtime for the whole run, never torn down
  // (the configured streams below live as long).
  static qx::kernel::Runtime* runtime = new qx::kernel::Runtime();
  (void)runtime;
  if (size < 5) return 0;
  const Size s = kSizes[data[1] % 5];
  const CamVideoFormat format = FormatOf(data[0], s);
  const uint32_t packetSize = 9 + (uint32_t(data[2]) | uint32_t(data[3]) << 8) % 1100;
  const uint8_t flags = data[4];
  const uint32_t tierBefore = CamSetCpuTierLimit((flags >> 4) & 3);
  CamBuildLumaCurve(flags & 0x40 ? 40 : 64);
  CamSetAeMethod(flags >> 7);
  // Configured streams are kept, as the driver keeps one while it streams (a configuration
  // builds the code lookup): one device per format, size, packet size and settings.
  struct Stream {
    std::unique_ptr<CamDeviceData> device = std::make_unique<CamDeviceData>();
    bool configured = false;
  };
  static auto& streams = *new std::map<uint64_t, Stream>;  // kept to the end of the run
  const uint64_t key = uint64_t(data[0] % 49) | uint64_t(data[1] % 5) << 8 |
                       uint64_t(packetSize) << 16 | uint64_t(flags & 3) << 32;
  auto it = streams.find(key);
  if (it == streams.end()) {
    if (streams.size() >= 48) {
      for (auto& [k, st] : streams) DevReleaseFrameBuffers(st.device.get());
      streams.clear();
    }
    it = streams.emplace(key, Stream{}).first;
    CamDeviceData* d = it->second.device.get();
    d->VideoSetting = flags & 1;
    d->HasMmx = (flags >> 1) & 1;
    uint32_t rawFrameSize = 0;
    it->second.configured =
        DevConfigureFrameProcessing(d, &format, packetSize, &rawFrameSize) == STATUS_SUCCESS;
  }
  CamDeviceData* device = it->second.device.get();
  if (it->second.configured) {
    const uint32_t length = (flags & 4) ? format.biSizeImage / 2 : format.biSizeImage;
    std::vector<uint8_t> out(length);
    // The raw frame in its own exactly sized allocation, so ASan sees every read past it.
    const size_t rawBytes = size - 5;
    std::unique_ptr<uint8_t[]> raw(new uint8_t[rawBytes ? rawBytes : 1]);
    if (rawBytes) std::memcpy(raw.get(), data + 5, rawBytes);
    const uint32_t packets = uint32_t(rawBytes / packetSize) + ((flags & 8) ? 1 : 0);
    // A frame starts valid, as the packet walk hands one over.
    CamStoreFrameValid(device, 1);
    const uint32_t n =
        DevProcessFrame(device, out.data(), length, raw.get(), uint32_t(rawBytes), packets);
    if (n > length) __builtin_trap();
  }
  CamSetCpuTierLimit(tierBefore);
  return 0;
}
