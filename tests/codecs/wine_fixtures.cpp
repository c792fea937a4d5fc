// Makes the fixtures of the Windows codec tests: stored frames from the encoder and the driver's
// packer, AVI files of them, and the bitmaps the Linux libraries decode them into (vector and
// plain forms). The Wine test decodes the same files through the system's manager and compares.
//
//   qx_codec_fixtures OUTDIR        (the libraries are found like qxcam finds them)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "driver/decode/frame_decode.h"
#include "encoder/encoder.h"
#include "encoder/test_picture.h"
#include "support/media_io.h"
#include "support/vfw_codec.h"

namespace {

struct Case {
  const char* name;
  int digit;  // 0: QXV0
  int width, height, bits;
  int contrast, videoSetting, aeMethod;
  int frame;  // test picture frame number
};

const Case kCases[] = {
    {"qxv1_160_24", 1, 160, 120, 24, 64, 1, 1, 0},  {"qxv2_176_24", 2, 176, 144, 24, 64, 1, 0, 1},
    {"qxv3_320_16", 3, 320, 240, 16, 80, 1, 1, 2},  {"qxv4_352_24", 4, 352, 288, 24, 64, 0, 1, 3},
    {"qxv5_640_24", 5, 640, 480, 24, 40, 1, 1, 4},  {"qxv6_160_16", 6, 160, 120, 16, 100, 0, 0, 5},
    {"qxv7_320_24", 7, 320, 240, 24, 255, 3, 1, 6}, {"qxv4_640_16", 4, 640, 480, 16, 64, 1, 1, 7},
    {"qxv0_160_24", 0, 160, 120, 24, 64, 1, 1, 0},  {"qxv0_176_16", 0, 176, 144, 16, 64, 1, 1, 1},
    {"qxv0_640_24", 0, 640, 480, 24, 64, 1, 1, 2},  {"qxv0_352_24", 0, 352, 288, 24, 64, 1, 1, 3},
};

// trimmed: each chunk holds only the bytes of the stored frame's packets (as qxcam record writes
// it) instead of the whole output buffer (as older recordings do).
struct Avi {
  const char* name;
  int digit, width, height, frames;
  bool trimmed;
};
const Avi kAvis[] = {{"qxv4_320.avi", 4, 320, 240, 5, false},
                     {"qxv0_160.avi", 0, 160, 120, 4, false},
                     {"qxv2_176.avi", 2, 176, 144, 3, false},
                     {"qxv7_640_trimmed.avi", 7, 640, 480, 3, true},
                     {"qxv3_176_trimmed.avi", 3, 176, 144, 2, true}};

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "qx_codec_fixtures: %s\n", what.c_str());
  std::exit(1);
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!f) Die("cannot write " + path);
}

// One stored frame of the given output size, as the driver's frame processing delivers it; with
// trimmed, cut to the bytes its packets fill: 10 + (S - 8) + (k - 1) x (S - 1) for k packets.
std::vector<uint8_t> StoredFrame(int digit, int width, int height, int contrast, int videoSetting,
                                 int aeMethod, int frameNo, bool trimmed = false) {
  const int cw = width == 176 ? 160 : width == 352 ? 320 : width;
  const int ch = width == 176 ? 120 : width == 352 ? 240 : height;
  std::vector<uint8_t> picture(static_cast<size_t>(cw) * ch * 3 / 2);
  if (!qx::GenerateTestPicture(cw, ch, picture, static_cast<uint32_t>(frameNo)))
    Die("test picture");
  std::vector<uint8_t> stored(static_cast<size_t>(width) * height * 3 / 2, 0);
  if (digit == 0) {
    for (size_t i = 0; i < picture.size(); ++i) stored[i] = picture[i] ^ 0x80;
    return stored;
  }
  qx::FrameEncoder enc;
  constexpr uint32_t kPacket = 1023;
  if (!enc.Configure(cw, ch, kPacket)) Die(std::string("encoder: ") + enc.LastError());
  std::vector<uint8_t> packets(enc.MaxFrameBytes());
  const size_t n = enc.Encode(picture, qx::QxvQuantWord(digit), false, packets);
  if (n == 0) Die(std::string("encoder: ") + enc.LastError());
  FrameDecodeState state{};
  state.PacketSize = kPacket;
  CamQxvHeaderValues header{static_cast<uint32_t>(contrast), static_cast<uint32_t>(videoSetting),
                            static_cast<uint32_t>(aeMethod), nullptr};
  if (CamPackQxvFrame(&state, stored.data(), static_cast<uint32_t>(stored.size()), packets.data(),
                      static_cast<uint32_t>(n / kPacket), packets.size(), &header) == 0)
    Die("packer refused the frame");
  if (trimmed)
    stored.resize(std::min(stored.size(), 10 + (kPacket - 8) + (n / kPacket - 1) * (kPacket - 1)));
  return stored;
}

std::vector<uint8_t> Decode(const std::vector<uint8_t>& frame, uint32_t fourcc, int width,
                            int height, int bits, bool vector) {
  if (vector)
    unsetenv("QXCAM_NO_VECTOR");
  else
    setenv("QXCAM_NO_VECTOR", "1", 1);
  qxtool::VfwCodec codec;
  if (!codec.Open(fourcc)) Die(codec.Error());
  if (codec.Begin(fourcc, width, height, bits) != ICERR_OK) Die("the codec refused the format");
  std::vector<uint8_t> bitmap;
  if (LRESULT r = codec.Decode(frame, bitmap); r != ICERR_OK)
    Die("decode failed: " + std::to_string(r));
  return bitmap;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) Die("usage: qx_codec_fixtures OUTDIR");
  const std::string dir = argv[1];
  std::ofstream cases(dir + "/cases.txt");
  for (const Case& c : kCases) {
    const uint32_t fcc = MakeFourCC('Q', 'X', 'V', static_cast<char>('0' + c.digit));
    const auto frame =
        StoredFrame(c.digit, c.width, c.height, c.contrast, c.videoSetting, c.aeMethod, c.frame);
    WriteFile(dir + "/" + c.name + ".frame", frame);
    WriteFile(dir + "/" + c.name + ".v", Decode(frame, fcc, c.width, c.height, c.bits, true));
    WriteFile(dir + "/" + c.name + ".s", Decode(frame, fcc, c.width, c.height, c.bits, false));
    cases << c.name << " " << qxtool::FourCCText(fcc) << " " << c.width << " " << c.height << " "
          << c.bits << "\n";
  }
  std::ofstream avis(dir + "/avis.txt");
  for (const Avi& a : kAvis) {
    const uint32_t fcc = MakeFourCC('Q', 'X', 'V', static_cast<char>('0' + a.digit));
    qxtool::AviWriter writer;
    if (!writer.Open(dir + "/" + a.name, qxtool::AviVideoFormat{fcc, a.width, a.height, 12, 30, 1}))
      Die(writer.Error());
    for (int i = 0; i < a.frames; ++i) {
      const auto frame =
          StoredFrame(a.digit, a.width, a.height, 64 + 8 * i, 1, 1, 10 * i, a.trimmed);
      if (!writer.WriteFrame(frame)) Die(writer.Error());
      const std::string base = dir + "/" + a.name + "." + std::to_string(i);
      WriteFile(base + ".v", Decode(frame, fcc, a.width, a.height, 24, true));
      WriteFile(base + ".s", Decode(frame, fcc, a.width, a.height, 24, false));
    }
    if (!writer.Close()) Die(writer.Error());
    avis << a.name << " " << qxtool::FourCCText(fcc) << " " << a.width << " " << a.height << " "
         << a.frames << "\n";
  }
  if (!cases || !avis) Die("cannot write the manifests");
  return 0;
}
