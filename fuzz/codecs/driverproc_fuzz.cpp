// A decompressor's DriverProc as a Video for Windows manager drives it, with headers, sizes and
// frame bytes from the input: open, query, get format, begin, decompress (plain and with a
// destination rectangle), end, close. The frame and the bitmap are exactly sized allocations.
// Input: byte 0 the input size, byte 1 the output (bit count, orientation, size), byte 2 the
// input FourCC, byte 3 how short biSizeImage is, byte 4 the tier of vector kernels, the destination
// offset and a reopen; the rest is the stored frame.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "codecs/common/codec.h"
#include "driver/decode/cpu.h"
#include "platform/vfw/vfw.h"
#if defined(QXCAM_FUZZ_QXVX)
#include "codecs/qxvx/qxvx.h"
#else
#include "codecs/qxv0/qxv0.h"
#endif

namespace {

using namespace qx::codec;

#if defined(QXCAM_FUZZ_QXVX)
constexpr auto kProc = qxvx::DriverProc;
constexpr FOURCC kHandler = kFourCCQxvx;
#else
constexpr auto kProc = qxv0::DriverProc;
constexpr FOURCC kHandler = kFourCCQxv0;
#endif

// The admitted sizes, and some that are not.
constexpr int kSizes[][2] = {{160, 120},  {176, 144},  {320, 240},   {352, 288},
                             {640, 480},  {32, 8},     {162, 120},   {0, 0},
                             {-160, 120}, {160, -120}, {4096, 4096}, {640, 481}};
constexpr int kBitCounts[] = {24, 16, 12, 8, 32, 0, 24, 24};

LRESULT Send(DWORD_PTR id, UINT msg, const void* a = nullptr, const void* b = nullptr) {
  return kProc(id, nullptr, msg, reinterpret_cast<LPARAM>(a), reinterpret_cast<LPARAM>(b));
}
LRESULT SendEx(DWORD_PTR id, UINT msg, const ICDECOMPRESSEX* x) {
  return kProc(id, nullptr, msg, reinterpret_cast<LPARAM>(x), sizeof *x);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const auto& inSize = kSizes[data[0] % 12];
  const uint8_t o = data[1];
  const FOURCC fcc = data[2] < 0xF8 ? QxvFourCC(data[2] % 8) : MakeFourCC('Q', 'X', 'V', 'X');
  const uint8_t shortBy = data[3];
  const uint8_t extra = data[4];
  const uint32_t tierBefore = CamSetCpuTierLimit(extra & 3);
  const size_t frameBytes = size - 5;
  std::unique_ptr<uint8_t[]> frame(new uint8_t[frameBytes ? frameBytes : 1]);
  if (frameBytes) std::memcpy(frame.get(), data + 5, frameBytes);

  // One open record for the run, as a player keeps one; bit 7 of byte 4 closes and opens it
  // again before this frame.
  static DWORD_PTR id = 0;
  if (id != 0 && (extra & 0x80)) {
    kProc(id, nullptr, DRV_CLOSE, 0, 0);
    kProc(0, nullptr, DRV_FREE, 0, 0);
    id = 0;
  }
  if (id == 0) {
    kProc(0, nullptr, DRV_LOAD, 0, 0);
    ICOPEN open{};
    open.dwSize = sizeof open;
    open.fccType = ICTYPE_VIDEO;
    open.fccHandler = kHandler;
    open.dwFlags = 2;  // decompress
    id = static_cast<DWORD_PTR>(kProc(0, nullptr, DRV_OPEN, 0, reinterpret_cast<LPARAM>(&open)));
  }
  if (id != 0) {
    BITMAPINFOHEADER in{};
    in.biSize = 40;
    in.biWidth = inSize[0];
    in.biHeight = inSize[1];
    in.biPlanes = 1;
    in.biBitCount = 12;
    in.biCompression = fcc;
    // The caller's buffer is what biSizeImage says, or less said than there is.
    in.biSizeImage = static_cast<DWORD>(frameBytes > shortBy ? frameBytes - shortBy : 0);

    BITMAPINFOHEADER out{};
    Send(id, ICM_DECOMPRESS_GET_FORMAT, &in, nullptr);
    Send(id, ICM_DECOMPRESS_GET_FORMAT, &in, &out);
    Send(id, ICM_DECOMPRESS_QUERY, &in, nullptr);
    // The output header: the suggested one, or a bit count, orientation and size of the input.
    if (o & 1) {
      out = {};
      out.biSize = 40;
      out.biWidth = kSizes[(o >> 4) % 12][0];
      out.biHeight = kSizes[(o >> 4) % 12][1];
      out.biPlanes = 1;
      out.biBitCount = static_cast<WORD>(kBitCounts[(o >> 1) & 7]);
      out.biCompression = BI_RGB;
    }
    if (o & 0x08) out.biHeight = -out.biHeight;
    const int bits = out.biBitCount;
    const long long w = out.biWidth, h = out.biHeight < 0 ? -(long long)out.biHeight : out.biHeight;
    const long long bitmapBytes =
        w > 0 && w <= 4096 && h <= 4096 && bits > 0 ? (long long)BitmapStride(int(w), bits) * h : 0;
    out.biSizeImage = static_cast<DWORD>(bitmapBytes);
    if (Send(id, ICM_DECOMPRESS_QUERY, &in, &out) == ICERR_OK &&
        Send(id, ICM_DECOMPRESS_BEGIN, &in, &out) == ICERR_OK) {
      std::vector<uint8_t> bitmap(static_cast<size_t>(bitmapBytes));
      ICDECOMPRESS d{};
      d.lpbiInput = &in;
      d.lpInput = frame.get();
      d.lpbiOutput = &out;
      d.lpOutput = bitmap.empty() ? nullptr : bitmap.data();
      Send(id, ICM_DECOMPRESS, &d);
      // The same frame again into a destination rectangle of the bitmap.
      ICDECOMPRESSEX x{};
      x.lpbiSrc = &in;
      x.lpSrc = frame.get();
      x.lpbiDst = &out;
      x.lpDst = d.lpOutput;
      x.xDst = (extra >> 2) & 7;
      x.yDst = (extra >> 5) & 7;
      x.dxDst = in.biWidth;
      x.dyDst = in.biHeight;
      x.dxSrc = in.biWidth;
      x.dySrc = in.biHeight;
      SendEx(id, ICM_DECOMPRESSEX_QUERY, &x);
      SendEx(id, ICM_DECOMPRESSEX, &x);
      Send(id, ICM_DECOMPRESS_END);
    }
  }
  CamSetCpuTierLimit(tierBefore);
  return 0;
}
