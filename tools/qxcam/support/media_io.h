// Media files of the qxcam tool: AVI files of stored camera frames (through libavformat), and
// PNG (libpng) and BMP pictures of decoded frames.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

struct AVFormatContext;
struct AVPacket;

namespace qxtool {

// The video stream of an AVI file as the codecs see it.
struct AviVideoFormat {
  uint32_t fourcc = 0;  // the stream's biCompression
  int width = 0;
  int height = 0;
  int bitCount = 0;  // biBitCount (12 for the camera's stored forms)
  uint32_t fpsNum = 30, fpsDen = 1;
};

// Reads the chunks of the first video stream, in order. The container library's own log lines
// are kept off stderr; what it last said is in LastLibraryMessage().
class AviReader {
 public:
  AviReader() = default;
  ~AviReader();
  AviReader(const AviReader&) = delete;
  AviReader& operator=(const AviReader&) = delete;

  // False with Error() when the file cannot be opened (also "-" and pipes: an AVI file needs a
  // seekable file), is not an AVI file or has no video stream.
  bool Open(const std::string& path);
  const AviVideoFormat& Format() const { return format_; }
  // The next frame's bytes (its chunk) into frame; false at the end or on a read error (Error()
  // is empty at the end).
  bool ReadFrame(std::vector<uint8_t>& frame);
  const std::string& Error() const { return error_; }
  // The frames the file's headers announce (0: not known).
  int64_t DeclaredFrames() const { return declaredFrames_; }
  // True when the file ends before its RIFF size says, or a chunk was cut short (seen so far).
  bool Truncated() const { return truncated_; }
  // After a failed Open(): true when the file could not be read at all (missing, no access),
  // false when it was read and refused.
  bool IoError() const { return ioError_; }
  // Open failed on a name that is no file to read (a directory, a pipe): bad usage.
  bool UsageError() const { return usageError_; }

 private:
  AVFormatContext* ctx_ = nullptr;
  AVPacket* packet_ = nullptr;
  int stream_ = -1;
  int64_t declaredFrames_ = 0;
  bool truncated_ = false, ioError_ = false, usageError_ = false;
  AviVideoFormat format_;
  std::string error_;
};

// Writes one video stream of stored frames. Every frame is marked as a key frame, in the index
// and, for readers that would take the chunk type instead, in the main header (see Close()).
class AviWriter {
 public:
  AviWriter() = default;
  ~AviWriter();
  AviWriter(const AviWriter&) = delete;
  AviWriter& operator=(const AviWriter&) = delete;

  // path must be a regular file or a new name (the command writes to a temporary file that it
  // renames when Close() succeeded; see output_file.h).
  bool Open(const std::string& path, const AviVideoFormat& format);
  bool WriteFrame(std::span<const uint8_t> frame);
  // The frame rate to put in the headers at Close() in place of the one given to Open(): the rate
  // the frames were delivered at, framesNum frames in framesDen seconds (both above 0).
  void SetMeasuredRate(uint32_t framesNum, uint32_t framesDen);
  // Writes the index and the trailer, then clears the main header's "trust chunk type" flag so
  // that readers take the index's key-frame marks, and writes a measured rate.
  bool Close();
  uint32_t Frames() const { return frames_; }
  const std::string& Error() const { return error_; }

 private:
  AVFormatContext* ctx_ = nullptr;
  AVPacket* packet_ = nullptr;
  std::string path_;
  uint32_t frames_ = 0;
  uint32_t rateNum_ = 0, rateDen_ = 0;
  std::string error_;
};

// Sets the frame rate in the headers of an AVI file written by AviWriter: num frames per den
// seconds (avih dwMicroSecPerFrame, the video strh dwScale and dwRate). False when the file has
// no such headers.
bool SetAviFrameRate(const std::string& path, uint32_t num, uint32_t den);

// The container library's last log message at warning level or above ("" when none); its log
// lines are not printed.
std::string LastLibraryMessage();

// Clears AVIF_TRUSTCKTYPE in the main header of an AVI file. False when the file is not an AVI
// file with a main header.
bool ClearAviTrustChunkType(const std::string& path);

// A bottom-up 24-bit bitmap (rows of stride bytes) as a top-down RGB PNG, in memory.
bool EncodePng(std::span<const uint8_t> bitmap, int width, int height, int stride,
               std::vector<uint8_t>& png);
// A bottom-up bitmap of 24 or 16 bits as a BMP file in memory (empty when the bitmap is short).
std::vector<uint8_t> BmpFile(std::span<const uint8_t> bitmap, int width, int height, int bitCount);
// The same written to a file.
bool WritePngFromBitmap24(const std::string& path, std::span<const uint8_t> bitmap, int width,
                          int height, int stride, std::string* error);
// A bottom-up bitmap of 24 or 16 bits as a BMP file.
bool WriteBmp(const std::string& path, std::span<const uint8_t> bitmap, int width, int height,
              int bitCount, std::string* error);

// Converts a bottom-up 24-bit (B, G, R) or 16-bit (5-5-5) bitmap into a top-down I420 picture
// with BT.601 studio-range equations (for y4m output).
void BitmapToI420(std::span<const uint8_t> bitmap, int width, int height, int bitCount,
                  std::span<uint8_t> picture);

}  // namespace qxtool
