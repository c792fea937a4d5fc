/*
 * Reads and writes AVI files of stored frames through libavformat, and turns bottom-up bitmaps
 * into PNG, BMP and I420 pictures. AviReader selects the first video stream in Open, and ReadFrame
 * then copies out that stream's packets, so Open must have succeeded first. AviWriter needs Open,
 * then WriteFrame for each frame, then Close, which finishes the container and afterwards patches
 * header fields in the closed file by its path. The library's last log line is shared by the whole
 * process behind a mutex. PNG and BMP files are built completely in memory before a file is
 * created.
 */
#include "support/media_io.h"

#include <png.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace qxtool {
namespace {

std::string AvError(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

void PutLe16(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
void PutLe32(std::vector<uint8_t>& v, uint32_t x) {
  PutLe16(v, x & 0xFFFF);
  PutLe16(v, x >> 16);
}

std::mutex g_logMutex;
std::string g_lastLog;

// The container library's log lines ("[avi @ 0x...] Packet corrupt ...") are kept, not printed:
// the commands say what went wrong in their own words.
void KeepLibraryLog(void*, int level, const char* format, va_list args) {
  // Smaller levels are more severe in libavutil, so this drops info and debug lines.
  if (level > AV_LOG_WARNING) return;
  char line[512];
  // A message longer than 511 characters is cut here and still ends in a zero byte.
  std::vsnprintf(line, sizeof line, format, args);
  size_t n = std::strlen(line);
  while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
  std::lock_guard<std::mutex> lock(g_logMutex);
  g_lastLog.assign(line, n);
}

void QuietLibraryLog() {
  // The log callback is global to the process, so it is set once, however many readers and writers
  // are opened.
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(KeepLibraryLog); });
}

uint32_t GetLe32(const uint8_t* p) {
  // The top byte is widened to unsigned before the shift; as an int, a value of 128 or more would
  // be shifted into the sign bit.
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void SetLe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v), p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16), p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace

std::string LastLibraryMessage() {
  std::lock_guard<std::mutex> lock(g_logMutex);
  return g_lastLog;
}

AviReader::~AviReader() {
  av_packet_free(&packet_);
  if (ctx_) avformat_close_input(&ctx_);
}

bool AviReader::Open(const std::string& path) {
  QuietLibraryLog();
  if (path == "-") {
    error_ = "an AVI file cannot be read from standard input: it needs a seekable file";
    return false;
  }
  struct stat st {};
  // Directories and pipes are refused before libavformat sees them. A name that stat() cannot find
  // passes on, so that avformat_open_input reports the reason.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    error_ = path + (S_ISDIR(st.st_mode) ? " is a directory" : " is not a regular file") +
             " (an AVI file needs a seekable file)";
    usageError_ = true;
    return false;
  }
  // On failure libavformat frees the context and sets ctx_ to null, so the destructor has nothing
  // to close.
  if (int r = avformat_open_input(&ctx_, path.c_str(), nullptr, nullptr); r < 0) {
    error_ = "cannot open " + path + ": " + AvError(r);
    // AVERROR_INVALIDDATA means that the bytes were read but not understood; every other code
    // counts as an I/O error.
    ioError_ = r != AVERROR_INVALIDDATA;
    return false;
  }
  // A file that ends before its RIFF size was cut short (later RIFF lists of a large file are not
  // counted in the first size).
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    uint8_t head[12] = {};
    // The RIFF size leaves out its own 8-byte header, hence the + 8: a size field of 1000 needs a
    // file of at least 1008 bytes. A short file is only marked, and the frames it still holds can
    // be read.
    if (std::fread(head, 1, sizeof head, f) == sizeof head && std::memcmp(head, "RIFF", 4) == 0 &&
        uint64_t(GetLe32(head + 4)) + 8 > uint64_t(st.st_size))
      truncated_ = true;
    std::fclose(f);
  }
  if (std::strcmp(ctx_->iformat->name, "avi") != 0) {
    error_ = path + " is not an AVI file";
    return false;
  }
  for (unsigned i = 0; i < ctx_->nb_streams; ++i) {
    const AVCodecParameters* p = ctx_->streams[i]->codecpar;
    if (p->codec_type != AVMEDIA_TYPE_VIDEO) continue;
    stream_ = static_cast<int>(i);
    format_.fourcc = p->codec_tag;
    format_.width = p->width;
    format_.height = p->height;
    format_.bitCount = p->bits_per_coded_sample;
    declaredFrames_ = ctx_->streams[i]->nb_frames;
    // The average rate is preferred and r_frame_rate is the fallback. If neither is positive,
    // format_ keeps its default of 30/1.
    const AVRational rate = ctx_->streams[i]->avg_frame_rate.num > 0
                                ? ctx_->streams[i]->avg_frame_rate
                                : ctx_->streams[i]->r_frame_rate;
    if (rate.num > 0 && rate.den > 0) {
      format_.fpsNum = static_cast<uint32_t>(rate.num);
      format_.fpsDen = static_cast<uint32_t>(rate.den);
    }
    break;
  }
  if (stream_ < 0) {
    error_ = path + " has no video stream";
    return false;
  }
  packet_ = av_packet_alloc();
  return packet_ != nullptr;
}

bool AviReader::ReadFrame(std::vector<uint8_t>& frame) {
  // Cleared on each call, because an empty error_ is how the caller tells the end of the file from
  // a read failure.
  error_.clear();
  for (;;) {
    const int r = av_read_frame(ctx_, packet_);
    if (r == AVERROR_EOF) return false;
    if (r < 0) {
      error_ = "reading the AVI file failed: " + AvError(r);
      if (const std::string said = LastLibraryMessage(); !said.empty()) error_ += " (" + said + ")";
      return false;
    }
    // Packets of other streams, such as sound, are released and skipped until one of the chosen
    // stream arrives.
    if (packet_->stream_index == stream_) {
      // The damaged frame is still delivered; the caller learns of it through Truncated().
      if (packet_->flags & AV_PKT_FLAG_CORRUPT) truncated_ = true;  // a chunk cut short
      // The bytes are copied because the packet's buffer is given back on the next line.
      frame.assign(packet_->data, packet_->data + packet_->size);
      av_packet_unref(packet_);
      return true;
    }
    av_packet_unref(packet_);
  }
}

AviWriter::~AviWriter() {
  if (ctx_) {
    // avformat_free_context does not close the I/O context, so pb is closed first. No trailer is
    // written here: a writer destroyed without Close() leaves an unfinished file.
    if (ctx_->pb) avio_closep(&ctx_->pb);
    avformat_free_context(ctx_);
  }
  av_packet_free(&packet_);
}

bool AviWriter::Open(const std::string& path, const AviVideoFormat& format) {
  QuietLibraryLog();
  path_ = path;
  if (int r = avformat_alloc_output_context2(&ctx_, nullptr, "avi", path.c_str()); r < 0) {
    error_ = "cannot set up the AVI writer: " + AvError(r);
    return false;
  }
  // A custom FourCC on raw video is outside the codec tag list libavformat knows.
  ctx_->strict_std_compliance = FF_COMPLIANCE_UNOFFICIAL;
  AVStream* st = avformat_new_stream(ctx_, nullptr);
  packet_ = av_packet_alloc();
  if (st == nullptr || packet_ == nullptr) {
    error_ = "out of memory";
    return false;
  }
  AVCodecParameters* p = st->codecpar;
  p->codec_type = AVMEDIA_TYPE_VIDEO;
  p->codec_id = AV_CODEC_ID_RAWVIDEO;
  p->codec_tag = format.fourcc;
  p->width = format.width;
  p->height = format.height;
  p->bits_per_coded_sample = format.bitCount;
  // The time base is the inverse of the frame rate, so one tick is one frame: 30/1 frames per
  // second gives ticks of 1/30 second.
  st->time_base = AVRational{static_cast<int>(format.fpsDen), static_cast<int>(format.fpsNum)};
  st->avg_frame_rate = AVRational{static_cast<int>(format.fpsNum), static_cast<int>(format.fpsDen)};
  if (int r = avio_open(&ctx_->pb, path.c_str(), AVIO_FLAG_WRITE); r < 0) {
    error_ = "cannot create " + path + ": " + AvError(r);
    return false;
  }
  if (int r = avformat_write_header(ctx_, nullptr); r < 0) {
    error_ = "cannot write the AVI header: " + AvError(r);
    return false;
  }
  return true;
}

bool AviWriter::WriteFrame(std::span<const uint8_t> frame) {
  // The packet gets its own buffer, so the caller may reuse frame as soon as this returns.
  if (int r = av_new_packet(packet_, static_cast<int>(frame.size())); r < 0) {
    error_ = "out of memory";
    return false;
  }
  std::memcpy(packet_->data, frame.data(), frame.size());
  packet_->stream_index = 0;
  // The frame count serves as the timestamp. It advances only after a successful write, so a
  // failed frame leaves no gap in the numbering.
  packet_->pts = packet_->dts = frames_;
  packet_->duration = 1;
  packet_->flags |= AV_PKT_FLAG_KEY;
  const int r = av_write_frame(ctx_, packet_);
  av_packet_unref(packet_);
  if (r < 0) {
    error_ = "writing a frame failed: " + AvError(r);
    return false;
  }
  ++frames_;
  return true;
}

bool AviWriter::Close() {
  // ctx_ is null before Open() and after an earlier Close(), so a second call returns false
  // without touching the file.
  if (ctx_ == nullptr) return false;
  int r = av_write_trailer(ctx_);
  // The file is closed even when the trailer failed. This must come before the patches below,
  // which open it again by name and need all buffered data on disk.
  const int c = avio_closep(&ctx_->pb);
  avformat_free_context(ctx_);
  ctx_ = nullptr;
  if (r < 0 || c < 0) {
    error_ = "finishing " + path_ + " failed: " + AvError(r < 0 ? r : c);
    return false;
  }
  if (!ClearAviTrustChunkType(path_)) {
    error_ = "cannot mend the main header of " + path_;
    return false;
  }
  // Both numbers stay 0 unless SetMeasuredRate was called, and the rate given to Open() then
  // remains in the headers.
  if (rateNum_ > 0 && rateDen_ > 0 && !SetAviFrameRate(path_, rateNum_, rateDen_)) {
    error_ = "cannot write the frame rate into " + path_;
    return false;
  }
  return true;
}

void AviWriter::SetMeasuredRate(uint32_t framesNum, uint32_t framesDen) {
  rateNum_ = framesNum;
  rateDen_ = framesDen;
}

// Patches the start of the file in memory and writes the same number of bytes back, so the length
// and the frame data do not change. Both headers must lie within the first 2048 bytes; if either
// is not found, nothing is written.
bool SetAviFrameRate(const std::string& path, uint32_t num, uint32_t den) {
  if (num == 0 || den == 0) return false;
  // Euclid's algorithm leaves the greatest common divisor in a: 300 frames in 20 seconds has the
  // divisor 20 and is stored as 15/1.
  uint32_t a = num, b = den;
  while (b != 0) a = std::exchange(b, a % b);
  num /= a, den /= a;
  std::FILE* f = std::fopen(path.c_str(), "r+b");
  if (f == nullptr) return false;
  uint8_t head[2048] = {};
  const size_t n = std::fread(head, 1, sizeof head, f);
  bool avih = false, strh = false;
  // The scan starts after the 12 bytes of "RIFF", size and form type. Its bound keeps 36 bytes of
  // chunk data in the buffer, enough for the last field set below, which ends at byte 28.
  for (size_t i = 12; i + 8 + 36 <= n; ++i) {
    if (!avih && std::memcmp(head + i, "avih", 4) == 0) {
      // Microseconds per frame, rounded to nearest: 30/1 gives (1000000 + 15) / 30 = 33333. The
      // 64-bit product keeps a large den from overflowing.
      SetLe32(head + i + 8, static_cast<uint32_t>((uint64_t(den) * 1000000 + num / 2) / num));
      avih = true;
    } else if (!strh && std::memcmp(head + i, "strh", 4) == 0 &&
               std::memcmp(head + i + 8, "vids", 4) == 0) {
      SetLe32(head + i + 8 + 20, den);  // dwScale
      SetLe32(head + i + 8 + 24, num);  // dwRate
      strh = true;
    }
  }
  // A stream opened for update needs a seek between reading and writing.
  bool ok = avih && strh && std::fseek(f, 0, SEEK_SET) == 0 && std::fwrite(head, 1, n, f) == n;
  // Buffered bytes may reach the disk only in fclose, so its failure counts as a failed write.
  if (std::fclose(f) != 0) ok = false;
  return ok;
}

bool ClearAviTrustChunkType(const std::string& path) {
  constexpr uint32_t kTrustChunkType = 0x00000800;
  // "r+b" changes the file in place; "wb" would empty it.
  std::FILE* f = std::fopen(path.c_str(), "r+b");
  if (f == nullptr) return false;
  uint8_t head[256] = {};
  const size_t n = std::fread(head, 1, sizeof head, f);
  bool ok = false;
  if (n >= 64 && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "AVI ", 4) == 0) {
    // avih is the first chunk of the hdrl list; dwFlags is its fourth value.
    for (size_t i = 12; i + 8 + 16 <= n; ++i) {
      if (std::memcmp(head + i, "avih", 4) != 0) continue;
      // Skips the 8 bytes of chunk id and size and three 4-byte values. With avih at offset 24,
      // the flags are at 44.
      const size_t at = i + 8 + 12;
      uint32_t flags = head[at] | head[at + 1] << 8 | head[at + 2] << 16 |
                       static_cast<uint32_t>(head[at + 3]) << 24;
      // Only this bit changes: flags of 0x910 become 0x110.
      flags &= ~kTrustChunkType;
      const uint8_t bytes[4] = {static_cast<uint8_t>(flags), static_cast<uint8_t>(flags >> 8),
                                static_cast<uint8_t>(flags >> 16),
                                static_cast<uint8_t>(flags >> 24)};
      // Only the four flag bytes are rewritten. If no avih chunk is found, ok stays false.
      ok = std::fseek(f, static_cast<long>(at), SEEK_SET) == 0 && std::fwrite(bytes, 1, 4, f) == 4;
      break;
    }
  }
  if (std::fclose(f) != 0) ok = false;
  return ok;
}

namespace {

void AppendPngBytes(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

void FlushPngBytes(png_structp) {}

// libpng reports errors by longjmp, so this function holds nothing with a destructor.
bool WritePngRows(std::vector<uint8_t>* out, const uint8_t* bitmap, int width, int height,
                  int stride, uint8_t* row) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  // An error in any libpng call below returns here with a nonzero value. png and info were set
  // before setjmp and do not change afterwards, so both can still be destroyed.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, AppendPngBytes, FlushPngBytes);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < height; ++y) {
    // Bottom-up B, G, R rows become top-down R, G, B rows.
    const uint8_t* src = bitmap + static_cast<size_t>(height - 1 - y) * stride;
    for (int x = 0; x < width; ++x) {
      row[3 * x] = src[3 * x + 2];
      row[3 * x + 1] = src[3 * x + 1];
      row[3 * x + 2] = src[3 * x];
    }
    png_write_row(png, row);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

bool EncodePng(std::span<const uint8_t> bitmap, int width, int height, int stride,
               std::vector<uint8_t>& png) {
  png.clear();
  // Rows are read at multiples of stride without further checks, so the bitmap must cover all of
  // them.
  if (bitmap.size() < static_cast<size_t>(stride) * height) return false;
  // The row buffer is owned here, outside the function that longjmp leaves, so it is freed on
  // failure too. After a failure png may hold part of a file.
  std::vector<uint8_t> row(static_cast<size_t>(width) * 3);
  return WritePngRows(&png, bitmap.data(), width, height, stride, row.data());
}

namespace {

bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    if (error) *error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose runs first in the condition, so the file is closed even after a short write.
  if (std::fclose(f) != 0 || !ok) {
    if (error) *error = "writing " + path + " failed";
    return false;
  }
  return true;
}

}  // namespace

bool WritePngFromBitmap24(const std::string& path, std::span<const uint8_t> bitmap, int width,
                          int height, int stride, std::string* error) {
  std::vector<uint8_t> png;
  if (!EncodePng(bitmap, width, height, stride, png)) {
    if (error) *error = "bitmap too short";
    return false;
  }
  return WriteBytes(path, png, error);
}

bool WriteBmp(const std::string& path, std::span<const uint8_t> bitmap, int width, int height,
              int bitCount, std::string* error) {
  const std::vector<uint8_t> file = BmpFile(bitmap, width, height, bitCount);
  // A built file has at least its 54 header bytes, so empty can only mean a refused bitmap.
  if (file.empty()) {
    if (error) *error = "bitmap too short";
    return false;
  }
  return WriteBytes(path, file, error);
}

std::vector<uint8_t> BmpFile(std::span<const uint8_t> bitmap, int width, int height, int bitCount) {
  // BMP rows are padded to a multiple of 4 bytes: 5 pixels of 24 bits take 15 bytes and are stored
  // as 16. The input rows must have the same padding, since they are copied unchanged.
  const uint32_t stride = static_cast<uint32_t>(((bitCount * width / 8) + 3) & ~3);
  const uint32_t image = stride * static_cast<uint32_t>(height);
  if (bitmap.size() < image) return {};
  std::vector<uint8_t> file;
  file.reserve(54 + image);
  // The headers take 54 bytes: 14 for the file header and 40 for the info header. The order and
  // width of these writes are the file layout.
  file.push_back('B');
  file.push_back('M');
  PutLe32(file, 54 + image);
  PutLe32(file, 0);
  PutLe32(file, 54);
  PutLe32(file, 40);
  PutLe32(file, static_cast<uint32_t>(width));
  // A positive height declares bottom-up rows, which is the order of the input.
  PutLe32(file, static_cast<uint32_t>(height));
  PutLe16(file, 1);
  PutLe16(file, static_cast<uint32_t>(bitCount));
  PutLe32(file, 0);  // BI_RGB (16 bits: 5-5-5)
  PutLe32(file, image);
  PutLe32(file, 2835);
  PutLe32(file, 2835);
  PutLe32(file, 0);
  PutLe32(file, 0);
  file.insert(file.end(), bitmap.begin(), bitmap.begin() + image);
  return file;
}

// Width and height must be even, because chroma is taken from whole 2x2 blocks. The caller
// provides a bitmap of stride * height bytes and a picture of width * height * 3 / 2 bytes;
// neither size is tested here.
void BitmapToI420(std::span<const uint8_t> bitmap, int width, int height, int bitCount,
                  std::span<uint8_t> picture) {
  const int stride = ((bitCount * width / 8) + 3) & ~3;
  uint8_t* yPlane = picture.data();
  uint8_t* uPlane = yPlane + width * height;
  uint8_t* vPlane = uPlane + width * height / 4;
  auto pixel = [&](int x, int y, int& r, int& g, int& b) {
    const uint8_t* row = bitmap.data() + static_cast<size_t>(height - 1 - y) * stride;
    if (bitCount == 24) {
      b = row[3 * x], g = row[3 * x + 1], r = row[3 * x + 2];
    } else {
      const int w = row[2 * x] | row[2 * x + 1] << 8;
      // Five-bit values are stretched to the full range: 31 becomes 255 and 16 becomes 16 * 255 /
      // 31 = 131.
      r = ((w >> 10) & 31) * 255 / 31, g = ((w >> 5) & 31) * 255 / 31, b = (w & 31) * 255 / 31;
    }
  };
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      int r, g, b;
      pixel(x, y, r, g, b);
      // In 8-bit fixed point, 128 rounds and 4096 adds the offset of 16. Black gives 4224 >> 8 =
      // 16, and white gives 60324 >> 8 = 235.
      yPlane[y * width + x] =
          static_cast<uint8_t>(std::clamp((66 * r + 129 * g + 25 * b + 128 + 4096) >> 8, 0, 255));
    }
  }
  for (int y = 0; y < height; y += 2) {
    for (int x = 0; x < width; x += 2) {
      int sr = 0, sg = 0, sb = 0;
      // k counts through the block: bit 0 is the column and bit 1 the row.
      for (int k = 0; k < 4; ++k) {
        int r, g, b;
        pixel(x + (k & 1), y + (k >> 1), r, g, b);
        sr += r, sg += g, sb += b;
      }
      const int r = sr / 4, g = sg / 4, b = sb / 4;
      const int at = (y / 2) * (width / 2) + x / 2;
      // 32768 is the chroma offset of 128 times 256. It keeps the sum positive before the shift,
      // and grey gives 32896 >> 8 = 128.
      uPlane[at] =
          static_cast<uint8_t>(std::clamp((-38 * r - 74 * g + 112 * b + 128 + 32768) >> 8, 0, 255));
      vPlane[at] =
          static_cast<uint8_t>(std::clamp((112 * r - 94 * g - 18 * b + 128 + 32768) >> 8, 0, 255));
    }
  }
}

}  // namespace qxtool
