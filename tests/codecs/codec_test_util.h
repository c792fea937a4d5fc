// Helpers of the codec tests: a bit writer for hand-made streams, stored frames, and a session
// that drives a decompressor through its DriverProc the way a Video for Windows manager does.
#pragma once

#include <cstdint>
#include <vector>

#include "codecs/common/codec.h"
#include "platform/vfw/vfw.h"

namespace qx::codec::test {

using DriverProcFn = LRESULT (*)(DWORD_PTR, HDRVR, UINT, LPARAM, LPARAM);

// Writes bits most significant first.
class BitWriter {
 public:
  void Put(std::uint32_t bits, int n) {
    for (int i = n - 1; i >= 0; --i) {
      if (fill_ == 0) bytes_.push_back(0);
      if ((bits >> i) & 1) bytes_.back() |= static_cast<std::uint8_t>(0x80 >> fill_);
      fill_ = (fill_ + 1) & 7;
    }
  }
  void Raw(int v) { Put(static_cast<std::uint8_t>(v), 8); }
  void EndOfBlock() { Put(0b10, 2); }
  void EndOfFrame() { Put(0b111011, 6), Put(0, 8); }
  // One value with the shortest code that carries it.
  void Value(int v);
  const std::vector<std::uint8_t>& Bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
  int fill_ = 0;
};

// The number of 32-value blocks of a frame of the given output size.
int BlocksFor(int width, int height);

// A stored QXV1..QXV7 frame: the 10-byte header and the stream.
std::vector<std::uint8_t> StoredFrame(const std::vector<std::uint8_t>& stream, int gain = 64,
                                      int orientation = 1, int chromaRowsValid = 1);

// A stream whose blocks carry the given raw pair (c0, c1) and nothing else, the last one closed
// by the end-of-frame mark.
std::vector<std::uint8_t> FlatStream(int blocks, int c0 = 0, int c1 = 0);

BITMAPINFOHEADER InputHeader(int width, int height, FOURCC fcc, DWORD sizeImage);
BITMAPINFOHEADER OutputHeader(int width, int height, int bitCount);

// One open record of a decompressor.
class Session {
 public:
  Session(DriverProcFn proc, FOURCC handler);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  DWORD_PTR id() const { return id_; }
  LRESULT Send(UINT msg, LPARAM a = 0, LPARAM b = 0) { return proc_(id_, nullptr, msg, a, b); }
  template <typename A, typename B = std::nullptr_t>
  LRESULT SendPtr(UINT msg, A* a, B* b = nullptr) {
    return Send(msg, reinterpret_cast<LPARAM>(a), reinterpret_cast<LPARAM>(b));
  }
  // Begin, one ICM_DECOMPRESS, end. The bitmap is sized for the output header.
  LRESULT Decode(const std::vector<std::uint8_t>& frame, int width, int height, FOURCC fcc,
                 int bitCount, std::vector<std::uint8_t>& bitmap);
  CodecInstance* record() const { return reinterpret_cast<CodecInstance*>(id_); }

 private:
  DriverProcFn proc_;
  DWORD_PTR id_ = 0;
};

}  // namespace qx::codec::test
