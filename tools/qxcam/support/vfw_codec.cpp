/*
 * Loads a codec library and sends it messages through one entry point, proc_, with id_ naming the
 * opened instance. The order is Open or OpenLibrary, Begin, Decode for each frame, End, Close; in_
 * and out_ carry the agreed formats from Begin to Decode. Close also cleans up after a failed
 * open. Loading problems are described in error_, while Begin, Decode and End return the codec's
 * own result code.
 */
#include "support/vfw_codec.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace qxtool {

VfwCodec::~VfwCodec() {
  Close();
}

std::string VfwCodec::LibraryFor(uint32_t fourcc) {
  if (fourcc == MakeFourCC('Q', 'X', 'V', '0')) return "qxv0_32.so";
  if (fourcc >= MakeFourCC('Q', 'X', 'V', '1') && fourcc <= MakeFourCC('Q', 'X', 'V', '7'))
    return "qxvx_32.so";
  return "";
}

std::string VfwCodec::LibraryDir() {
  // A variable that is set but empty counts as not set.
  if (const char* dir = std::getenv("QXCAM_CODEC_DIR"); dir != nullptr && *dir) return dir;
  char exe[PATH_MAX] = {};
  // readlink adds no terminator, so its result is used as the length. /opt/qx/bin/qxcam is cut to
  // /opt/qx/bin, then to /opt/qx, giving /opt/qx/lib. If the link cannot be read, the result is
  // ./lib.
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string path = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string(".");
  path = path.substr(0, path.find_last_of('/'));  // .../bin
  const size_t up = path.find_last_of('/');
  return (up == std::string::npos ? std::string(".") : path.substr(0, up)) + "/lib";
}

bool VfwCodec::Open(uint32_t fourcc) {
  const std::string lib = LibraryFor(fourcc);
  if (lib.empty()) {
    error_ = "no codec for FourCC \"" + FourCCText(fourcc) + "\" (QXV0..QXV7)";
    return false;
  }
  return OpenLibrary(LibraryDir() + "/" + lib, fourcc);
}

bool VfwCodec::OpenLibrary(const std::string& path, uint32_t fccHandler) {
  Close();
  library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library_ == nullptr) {
    error_ =
        "cannot load the codec " + path + ": " + dlerror() + " (set QXCAM_CODEC_DIR to its folder)";
    return false;
  }
  proc_ = reinterpret_cast<DriverProcFn>(dlsym(library_, "DriverProc"));
  if (proc_ == nullptr) {
    error_ = path + " has no DriverProc";
    // proc_ is null here, so Close sends no driver messages and only unloads the library.
    Close();
    return false;
  }
  if (proc_(0, nullptr, DRV_LOAD, 0, 0) == 0) {
    error_ = path + " refused DRV_LOAD";
    Close();
    return false;
  }
  proc_(0, nullptr, DRV_ENABLE, 0, 0);
  proc_(0, nullptr, DRV_OPEN, 0, 0);  // the manager's open as a plain driver
  ICOPEN open{};
  open.dwSize = sizeof open;
  open.fccType = ICTYPE_VIDEO;
  open.fccHandler = fccHandler;
  open.dwFlags = 2;  // decompress
  id_ = static_cast<DWORD_PTR>(proc_(0, nullptr, DRV_OPEN, 0, reinterpret_cast<LPARAM>(&open)));
  // Both 0 and 1 are taken as a refusal. id_ is cleared before Close so that no DRV_CLOSE goes out
  // for an instance that was never opened.
  if (id_ == 0 || id_ == 1) {
    error_ = "the codec refused to open (error " + std::to_string(open.dwError) + ")";
    id_ = 0;
    Close();
    return false;
  }
  return true;
}

LRESULT VfwCodec::Send(UINT msg, LPARAM a, LPARAM b) {
  return proc_ ? proc_(id_, nullptr, msg, a, b) : ICERR_BADHANDLE;
}

LRESULT VfwCodec::Begin(uint32_t fourcc, int width, int height, int bitCount) {
  in_ = BITMAPINFOHEADER{};
  in_.biSize = 40;
  in_.biWidth = width;
  in_.biHeight = height;
  in_.biPlanes = 1;
  in_.biBitCount = 12;
  in_.biCompression = fourcc;
  // Twelve bits a pixel: 320 x 240 gives 115200 bytes.
  in_.biSizeImage = static_cast<DWORD>(width * height * 3 / 2);
  out_ = in_;
  out_.biBitCount = static_cast<WORD>(bitCount);
  out_.biCompression = BI_RGB;
  out_.biSizeImage = 0;  // the begin fills it in
  if (LRESULT r = Send(ICM_DECOMPRESS_QUERY, reinterpret_cast<LPARAM>(&in_),
                       reinterpret_cast<LPARAM>(&out_));
      r != ICERR_OK)
    return r;
  const LRESULT r =
      Send(ICM_DECOMPRESS_BEGIN, reinterpret_cast<LPARAM>(&in_), reinterpret_cast<LPARAM>(&out_));
  // Only an accepted begin sets the flag, which lets End know whether there is a stream to end.
  begun_ = r == ICERR_OK;
  return r;
}

LRESULT VfwCodec::Decode(std::span<const uint8_t> frame, std::vector<uint8_t>& bitmap) {
  // Needs a successful Begin: until the codec has filled in biSizeImage it is 0, and the bitmap
  // would have no room. The resize comes before data() is taken, as it may move the buffer.
  bitmap.resize(out_.biSizeImage);
  in_.biSizeImage = static_cast<DWORD>(frame.size());  // the chunk's real length
  ICDECOMPRESS d{};
  d.lpbiInput = &in_;
  d.lpInput = const_cast<uint8_t*>(frame.data());
  d.lpbiOutput = &out_;
  d.lpOutput = bitmap.data();
  return Send(ICM_DECOMPRESS, reinterpret_cast<LPARAM>(&d));
}

LRESULT VfwCodec::End() {
  if (!begun_) return ICERR_OK;
  // Cleared before sending, so the End inside Close does not end the same stream twice.
  begun_ = false;
  return Send(ICM_DECOMPRESS_END);
}

void VfwCodec::Close() {
  // The teardown runs in reverse order of the opening. dlclose comes last because proc_ points
  // into the library. A second call finds everything null and does nothing.
  if (proc_) {
    End();
    if (id_) proc_(id_, nullptr, DRV_CLOSE, 0, 0);
    proc_(0, nullptr, DRV_DISABLE, 0, 0);
    proc_(0, nullptr, DRV_FREE, 0, 0);
  }
  id_ = 0;
  proc_ = nullptr;
  if (library_) dlclose(library_);
  library_ = nullptr;
}

std::string FourCCText(uint32_t fourcc) {
  std::string s;
  for (int i = 0; i < 4; ++i) {
    // The first character is in the low byte: 0x34565851 reads "QXV4". A byte outside 32..126
    // becomes '?', so the text is four characters long for any value.
    const char c = static_cast<char>((fourcc >> (8 * i)) & 0xFF);
    s += (c >= 32 && c < 127) ? c : '?';
  }
  return s;
}

bool ParseFourCC(const std::string& text, uint32_t& fourcc) {
  if (text.size() != 4) return false;
  fourcc = MakeFourCC(text[0], text[1], text[2], text[3]);
  return true;
}

}  // namespace qxtool
