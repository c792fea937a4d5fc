// Loads a decompressor library (qxvx_32.so, qxv0_32.so) and drives it through its DriverProc the
// way a Video for Windows manager does: DRV_LOAD, DRV_OPEN (first as a plain driver, then with an
// ICOPEN), ICM_DECOMPRESS_QUERY / BEGIN / DECOMPRESS / END, DRV_CLOSE, DRV_FREE.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/vfw/vfw.h"

namespace qxtool {

class VfwCodec {
 public:
  VfwCodec() = default;
  ~VfwCodec();
  VfwCodec(const VfwCodec&) = delete;
  VfwCodec& operator=(const VfwCodec&) = delete;

  // The library that serves a FourCC ("QXV0" -> qxv0_32.so, "QXV1".."QXV7" -> qxvx_32.so); empty
  // for any other.
  static std::string LibraryFor(uint32_t fourcc);
  // Where the libraries are: $QXCAM_CODEC_DIR, else the lib folder beside the program's bin folder.
  static std::string LibraryDir();

  // Loads the library for fourcc from LibraryDir() and opens a record for it. False with Error().
  bool Open(uint32_t fourcc);
  bool OpenLibrary(const std::string& path, uint32_t fccHandler);

  // Negotiates and begins a stream of width x height frames into bitCount-bit RGB. Returns the
  // codec's answer (ICERR_OK on success).
  LRESULT Begin(uint32_t fourcc, int width, int height, int bitCount);
  // Decodes one stored frame into bitmap (resized to the output's biSizeImage).
  LRESULT Decode(std::span<const uint8_t> frame, std::vector<uint8_t>& bitmap);
  LRESULT End();
  void Close();

  LRESULT Send(UINT msg, LPARAM a = 0, LPARAM b = 0);
  const BITMAPINFOHEADER& OutputHeader() const { return out_; }
  const std::string& Error() const { return error_; }

 private:
  using DriverProcFn = LRESULT (*)(DWORD_PTR, HDRVR, UINT, LPARAM, LPARAM);
  void* library_ = nullptr;
  DriverProcFn proc_ = nullptr;
  DWORD_PTR id_ = 0;
  bool begun_ = false;
  BITMAPINFOHEADER in_{};
  BITMAPINFOHEADER out_{};
  std::string error_;
};

// "QXV4" from its four characters; empty when fourcc is not printable.
std::string FourCCText(uint32_t fourcc);
// Parses four characters into a FourCC; false when text is not four characters.
bool ParseFourCC(const std::string& text, uint32_t& fourcc);

}  // namespace qxtool
