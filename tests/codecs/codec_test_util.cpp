/*
 * Builds hand-made compressed frames and bitmap headers for the codec tests and runs a
 * decompressor on them through its driver procedure. Bits from the writer make up a stream, the
 * stored frame puts a ten-byte header before it, and a session sends the result through begin,
 * decompress and end. The session opens its record first, because those messages carry the
 * record's id.
 */
#include "tests/codecs/codec_test_util.h"

#include <algorithm>
#include <stdexcept>

namespace qx::codec::test {

void BitWriter::Value(int v) {
  // Zero has to be caught here: in the 8-bit form at the end, 111011 followed by a zero byte is
  // the end-of-frame mark.
  switch (v) {
    case 0:
      Put(0b00, 2);
      return;
    case 1:
      Put(0b1100, 4);
      return;
    case -1:
      Put(0b1101, 4);
      return;
    case 2:
      Put(0b111000, 6);
      return;
    case 3:
      Put(0b111001, 6);
      return;
    case 4:
      Put(0b111010, 6);
      return;
    case -2:
      Put(0b111100, 6);
      return;
    case -3:
      Put(0b111101, 6);
      return;
    case -4:
      Put(0b111110, 6);
      return;
    default:
      break;
  }
  // Values without a code of their own follow a prefix as raw two's complement, so -5 becomes
  // 111111 and then 111011 (0x3B).
  if (v >= -32 && v <= 31) {
    Put(0b111111, 6);
    Put(static_cast<std::uint32_t>(v) & 0x3F, 6);
  } else {
    Put(0b111011, 6);
    Put(static_cast<std::uint8_t>(v), 8);
  }
}

int BlocksFor(int width, int height) {
  // The two enlarged sizes count at the smaller size they are enlarged from: 176 wide becomes
  // 160x120, which is 28800 samples with chroma, or 900 blocks.
  if (width == 176) width = 160, height = 120;
  if (width == 352) width = 320, height = 240;
  return width * height * 3 / 2 / 32;
}

std::vector<std::uint8_t> StoredFrame(const std::vector<std::uint8_t>& stream, int gain,
                                      int orientation, int chromaRowsValid) {
  std::vector<std::uint8_t> f(10 + stream.size(), 0);
  f[0] = static_cast<std::uint8_t>(gain);
  f[1] = static_cast<std::uint8_t>(orientation);
  f[2] = static_cast<std::uint8_t>(chromaRowsValid);
  std::copy(stream.begin(), stream.end(), f.begin() + 10);
  return f;
}

std::vector<std::uint8_t> FlatStream(int blocks, int c0, int c1) {
  BitWriter w;
  for (int b = 0; b < blocks; ++b) {
    w.Raw(c0);
    w.Raw(c1);
    // The frame mark replaces the last block's own end mark; with zero blocks the stream stays
    // empty.
    if (b == blocks - 1)
      w.EndOfFrame();
    else
      w.EndOfBlock();
  }
  return w.Bytes();
}

BITMAPINFOHEADER InputHeader(int width, int height, FOURCC fcc, DWORD sizeImage) {
  BITMAPINFOHEADER h{};
  h.biSize = 40;
  h.biWidth = width;
  h.biHeight = height;
  h.biPlanes = 1;
  h.biBitCount = 12;
  h.biCompression = fcc;
  h.biSizeImage = sizeImage;
  return h;
}

BITMAPINFOHEADER OutputHeader(int width, int height, int bitCount) {
  BITMAPINFOHEADER h{};
  h.biSize = 40;
  h.biWidth = width;
  h.biHeight = height;
  h.biPlanes = 1;
  h.biBitCount = static_cast<WORD>(bitCount);
  h.biCompression = BI_RGB;
  // A negative height marks a top-down bitmap, so the size is taken from its magnitude.
  h.biSizeImage =
      static_cast<DWORD>(BitmapStride(width, bitCount) * (height < 0 ? -height : height));
  return h;
}

Session::Session(DriverProcFn proc, FOURCC handler) : proc_(proc) {
  proc_(0, nullptr, DRV_LOAD, 0, 0);
  ICOPEN open{};
  open.dwSize = sizeof open;
  open.fccType = ICTYPE_VIDEO;
  open.fccHandler = handler;
  open.dwFlags = 2;  // ICMODE_DECOMPRESS
  id_ = static_cast<DWORD_PTR>(proc_(0, nullptr, DRV_OPEN, 0, reinterpret_cast<LPARAM>(&open)));
  if (id_ == 0 || open.dwError != ICERR_OK) throw std::runtime_error("codec refused the open");
}

Session::~Session() {
  proc_(id_, nullptr, DRV_CLOSE, 0, 0);
  proc_(0, nullptr, DRV_FREE, 0, 0);
}

LRESULT Session::Decode(const std::vector<std::uint8_t>& frame, int width, int height, FOURCC fcc,
                        int bitCount, std::vector<std::uint8_t>& bitmap) {
  BITMAPINFOHEADER in = InputHeader(width, height, fcc, static_cast<DWORD>(frame.size()));
  BITMAPINFOHEADER out = OutputHeader(width, height, bitCount);
  // The fill lets a test tell bytes the codec never wrote from black ones.
  bitmap.assign(out.biSizeImage, 0xEE);
  if (LRESULT r = SendPtr(ICM_DECOMPRESS_BEGIN, &in, &out); r != ICERR_OK) return r;
  ICDECOMPRESS d{};
  d.lpbiInput = &in;
  d.lpInput = const_cast<std::uint8_t*>(frame.data());
  d.lpbiOutput = &out;
  d.lpOutput = bitmap.data();
  const LRESULT r = SendPtr(ICM_DECOMPRESS, &d);
  // End is sent even when the decompress failed, to match the begin; the caller still gets the
  // decompress result.
  Send(ICM_DECOMPRESS_END);
  return r;
}

}  // namespace qx::codec::test
