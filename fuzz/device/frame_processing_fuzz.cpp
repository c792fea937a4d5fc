// Input: byte 0 picks the output format, byte 1 the output size, bytes 2-3 the packet size,
// byte 4 the settings (mirror, vector code, buffer shorter than the format); the rest is the raw
// frame as the framework hands it over.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "driver/device/frame_processing.h"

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
  if (size < 5) return 0;
  const Size s = kSizes[data[1] % 5];
  const CamVideoFormat format = FormatOf(data[0], s);
  const uint32_t packetSize = 9 + (uint32_t(data[2]) | uint32_t(data[3]) << 8) % 1100;
  const uint8_t flags = data[4];
  static auto* device = new CamDeviceData();
  device->VideoSetting = flags & 1;
  device->HasMmx = (flags >> 1) & 1;
  uint32_t rawFrameSize = 0;
  if (DevConfigureFrameProcessing(device, &format, packetSize, &rawFrameSize) != STATUS_SUCCESS)
    return 0;
  const uint32_t length = (flags & 4) ? format.biSizeImage / 2 : format.biSizeImage;
  std::vector<uint8_t> out(length);
  // The raw frame in its own exactly sized allocation, so ASan sees every read past it.
  const size_t rawBytes = size - 5;
  std::unique_ptr<uint8_t[]> raw(new uint8_t[rawBytes ? rawBytes : 1]);
  if (rawBytes) std::memcpy(raw.get(), data + 5, rawBytes);
  const uint32_t packets = uint32_t(rawBytes / packetSize) + ((flags & 8) ? 1 : 0);
  DevProcessFrame(device, out.data(), length, raw.get(), uint32_t(rawBytes), packets);
  return 0;
}
