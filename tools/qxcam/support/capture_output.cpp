/*
 * Turns delivered camera frames into y4m streams and PNG files, and formats control requests and
 * statistics as JSON text. Y4mVideo and PngFrames are opened with a layout and a size, which they
 * keep and use to check the length of each later frame, so Open must come before WriteFrame.
 * Frames in the other colour form are converted through a buffer sized at Open. Y4mVideo writes
 * through one FrameFile, which tracks the bytes of complete writes, while PngFrames opens and
 * commits a separate OutputFile for each picture.
 */
#include "support/capture_output.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "support/file_io.h"
#include "support/yuv444_kernel.h"

namespace qxtool {

namespace {

uint8_t Clamp8(int v) {
  return static_cast<uint8_t>(std::clamp(v, 0, 255));
}

// Rounds three bytes per pixel up to a multiple of 4: width 2 needs 6 bytes and gets 8, width 320
// needs 960 and stays there.
size_t RgbStride(uint32_t width) {
  return (size_t(width) * 3 + 3) & ~size_t(3);
}

}  // namespace

// For 320x240 this gives 230400 bytes of RGB or 115200 planar: a full Y plane and two quarter-size
// chroma planes.
size_t FrameBytes(PixelLayout layout, uint32_t width, uint32_t height) {
  return layout == PixelLayout::kRgb24 ? RgbStride(width) * height : size_t(width) * height * 3 / 2;
}

void Rgb24ToYuv444(std::span<const uint8_t> bitmap, uint32_t width, uint32_t height,
                   std::span<uint8_t> out) {
  const size_t stride = RgbStride(width), plane = size_t(width) * height;
  // Short buffers return without a message and leave out untouched, so callers check sizes
  // beforehand.
  if (bitmap.size() < stride * height || out.size() < plane * 3) return;
  uint8_t* yp = out.data();
  uint8_t* up = yp + plane;
  uint8_t* vp = up + plane;
  // Fetched once, outside the loop, as the same row function serves the whole picture.
  const Yuv444RowFn row = Yuv444RowKernel();
  for (uint32_t y = 0; y < height; ++y) {
    const size_t at = size_t(y) * width;
    row(bitmap.data() + (height - 1 - y) * stride, width, yp + at, up + at, vp + at);  // bottom-up
  }
}

// The plane offsets and the chroma index assume an even width and height. A short buffer leaves
// bitmap unchanged.
void Yuv420ToRgb24(std::span<const uint8_t> picture, uint32_t width, uint32_t height,
                   std::span<uint8_t> bitmap) {
  const size_t stride = RgbStride(width), plane = size_t(width) * height;
  if (picture.size() < plane * 3 / 2 || bitmap.size() < stride * height) return;
  const uint8_t* yp = picture.data();
  const uint8_t* up = yp + plane;
  const uint8_t* vp = up + plane / 4;
  for (uint32_t y = 0; y < height; ++y) {
    // Picture row 0 goes to the last row of the bitmap, which is stored bottom-up.
    uint8_t* row = bitmap.data() + (height - 1 - y) * stride;
    for (uint32_t x = 0; x < width; ++x) {
      // Each 2x2 block of pixels shares one chroma sample: at width 320, pixel (5, 3) uses index 1
      // x 160 + 2 = 162.
      const size_t c = size_t(y / 2) * (width / 2) + x / 2;
      // Fixed point with 10 fraction bits: 1436/1024 is about 1.402 and 1815/1024 about 1.772.
      // With Y 100, Cb 138 and Cr 128, blue is (102400 + 18150) >> 10 = 117, green 96 and red 100.
      // Sums can leave 0..255, hence Clamp8.
      const int l = yp[size_t(y) * width + x] * 1024, cb = up[c] - 128, cr = vp[c] - 128;
      row[3 * x] = Clamp8((l + 1815 * cb) >> 10);
      row[3 * x + 1] = Clamp8((l - 731 * cr - 352 * cb) >> 10);
      row[3 * x + 2] = Clamp8((l + 1436 * cr) >> 10);
    }
  }
}

// --- FrameFile -------------------------------------------------------------------------------

bool FrameFile::Open(const std::string& path) {
  whole_ = 0;
  return file_.Open(path);
}

// whole_ grows only once both pieces are written, so it marks the last point the file can be cut
// back to.
bool FrameFile::Write(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (file_.Write(a) && file_.Write(b)) {
    whole_ += a.size() + b.size();
    return true;
  }
  // Just a regular file can be cut back; bytes sent to a pipe are gone. The seek is needed because
  // ftruncate does not move the file offset, and a later write would otherwise leave a gap of
  // zeros.
  struct stat st {};
  if (file_.Fd() >= 0 && ::fstat(file_.Fd(), &st) == 0 && S_ISREG(st.st_mode) &&
      ::ftruncate(file_.Fd(), off_t(whole_)) == 0)
    ::lseek(file_.Fd(), off_t(whole_), SEEK_SET);
  return false;
}

// --- y4m ---------------------------------------------------------------------------------------

std::string Y4mVideo::Header(PixelLayout layout, uint32_t width, uint32_t height) {
  return "YUV4MPEG2 W" + std::to_string(width) + " H" + std::to_string(height) + " F30:1 Ip A1:1 " +
         (layout == PixelLayout::kRgb24 ? "C444" : "C420jpeg") + " XCOLORRANGE=FULL\n";
}

bool Y4mVideo::Open(const std::string& path, PixelLayout layout, uint32_t width, uint32_t height) {
  layout_ = layout;
  width_ = width;
  height_ = height;
  frames_ = 0;
  // Planar frames are written as they come, so the conversion buffer is allocated for RGB alone.
  if (layout == PixelLayout::kRgb24) scratch_.assign(size_t(width) * height * 3, 0);
  if (!file_.Open(path)) return false;
  const std::string header = Header(layout, width, height);
  // The header goes through FrameFile too and counts as whole bytes, so a failed first frame is
  // cut back to the end of the header, not to an empty file.
  return file_.Write({reinterpret_cast<const uint8_t*>(header.data()), header.size()});
}

bool Y4mVideo::WriteFrame(std::span<const uint8_t> frame) {
  static constexpr uint8_t kFrame[] = {'F', 'R', 'A', 'M', 'E', '\n'};
  if (frame.size() < FrameBytes(layout_, width_, height_)) return false;
  std::span<const uint8_t> body;
  if (layout_ == PixelLayout::kRgb24) {
    Rgb24ToYuv444(frame, width_, height_, scratch_);
    body = scratch_;
  } else {
    // Bytes past the frame size are left out, since a y4m reader finds the next FRAME marker by
    // counting.
    body = frame.first(FrameBytes(layout_, width_, height_));
  }
  // Marker and picture go in one call, so a failure removes both and no lone marker stays behind.
  if (!file_.Write(kFrame, body)) return false;
  ++frames_;
  return true;
}

// --- PNG ---------------------------------------------------------------------------------------

namespace {

struct PngSink {
  OutputFile* file;
  bool failed = false;
};

// Notes a failure instead of raising a libpng error. Later output is then discarded, and WritePng
// sees the flag.
void PngWrite(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  if (!sink->failed && !sink->file->Write({data, length})) sink->failed = true;
}

// Passed explicitly because libpng would otherwise use its default flush, which treats the io
// pointer as a FILE*.
void PngFlush(png_structp) {}

// Writes bottom-up BGR rows as a top-down RGB PNG into the file.
bool WritePng(OutputFile& file, const uint8_t* bitmap, uint32_t width, uint32_t height,
              size_t stride, std::vector<uint8_t>& row) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  PngSink sink{&file};
  // On an error libpng jumps back here and setjmp returns nonzero. Both png and info are set
  // before this point, so the clean-up can rely on them. The row buffer belongs to the caller, so
  // the jump skips no destructor of it.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return false;
  }
  png_set_write_fn(png, &sink, PngWrite, PngFlush);
  png_set_compression_level(png, 3);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  row.resize(size_t(width) * 3);
  // Stops at the first failed write rather than compressing rows that would be thrown away.
  for (uint32_t y = 0; y < height && !sink.failed; ++y) {
    const uint8_t* src = bitmap + (height - 1 - y) * stride;
    for (uint32_t x = 0; x < width; ++x) {
      row[3 * x] = src[3 * x + 2];
      row[3 * x + 1] = src[3 * x + 1];
      row[3 * x + 2] = src[3 * x];
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return !sink.failed;
}

}  // namespace

bool PngFrames::Open(const std::string& dir, PixelLayout layout, uint32_t width, uint32_t height,
                     std::string* why) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  struct stat st {};
  // The directory's state decides, not ec, which just supplies the reason for the message.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *why = dir + (ec ? ": " + ec.message() : std::string(" is not a directory"));
    return false;
  }
  WarnOfEarlierPictures(dir, "png");
  dir_ = dir;
  layout_ = layout;
  width_ = width;
  height_ = height;
  frames_ = 0;
  bitmap_.assign(RgbStride(width) * height, 0);
  return true;
}

std::string PngFrames::NameOf(uint64_t index) const {
  return PictureName(dir_, index, "png");
}

// A false return leaves frames_ unchanged, so the next frame takes the same number and the names
// have no gap.
bool PngFrames::WriteFrame(std::span<const uint8_t> frame, std::string* why) {
  if (frame.size() < FrameBytes(layout_, width_, height_)) {
    *why = "frame too short";
    return false;
  }
  const uint8_t* bitmap = frame.data();
  if (layout_ == PixelLayout::kPlanar420) {
    Yuv420ToRgb24(frame, width_, height_, bitmap_);
    bitmap = bitmap_.data();
  }
  OutputFile file;
  std::vector<uint8_t> row;
  if (!file.Open(NameOf(frames_))) {
    *why = file.Error();
    return false;
  }
  if (!WritePng(file, bitmap, width_, height_, RgbStride(width_), row)) {
    *why = file.Error().empty() ? "cannot write " + NameOf(frames_) : file.Error();
    return false;
  }
  // The picture is committed only when it is complete, and it is counted only after that.
  if (!file.Commit()) {
    *why = file.Error();
    return false;
  }
  ++frames_;
  return true;
}

// --- JSON --------------------------------------------------------------------------------------

std::string UsbLogLine(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                       uint16_t length, std::span<const uint8_t> data, const std::string& failure) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(data.size() * 2);
  // High half first, two digits per byte: 0xA5 becomes "a5".
  for (uint8_t b : data) {
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  std::string line = "{\"bmRequestType\":" + std::to_string(requestType) +
                     ",\"bRequest\":" + std::to_string(request) +
                     ",\"wValue\":" + std::to_string(value) +
                     ",\"wIndex\":" + std::to_string(index) +
                     ",\"wLength\":" + std::to_string(length) + ",\"data\":\"" + hex + "\"";
  // The text goes in unescaped, so it must hold no quotes, backslashes or control characters.
  if (!failure.empty()) line += ",\"result\":\"" + failure + "\"";
  return line + "}";
}

// Field names are also copied unescaped. An empty list gives "{}".
std::string JsonObject(const std::vector<std::pair<std::string, double>>& fields) {
  std::string out = "{";
  for (size_t i = 0; i < fields.size(); ++i) {
    const double v = fields[i].second;
    char number[40];
    // Whole numbers print without a fraction, so 30 gives 30 while 29.97 gives 29.970. The 9e15
    // limit lies just below 2^53, up to which a double holds each integer exactly. NaN and
    // infinity become null, as JSON has no number for them.
    if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 9e15)
      std::snprintf(number, sizeof number, "%.0f", v);
    else if (std::isfinite(v))
      std::snprintf(number, sizeof number, "%.3f", v);
    else
      std::snprintf(number, sizeof number, "null");
    out += (i ? ",\"" : "\"") + fields[i].first + "\":" + number;
  }
  return out + "}";
}

}  // namespace qxtool
