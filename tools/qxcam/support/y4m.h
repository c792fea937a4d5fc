// A minimal YUV4MPEG2 writer (planar 4:2:0, progressive, square pixels).
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

namespace qxtool {

// "YUV4MPEG2 W<w> H<h> F<num>:<den> Ip A1:1 C420jpeg\n"
std::string Y4mHeader(uint32_t width, uint32_t height, uint32_t fpsNum = 30, uint32_t fpsDen = 1);

// Appends one frame ("FRAME\n" and the I420 picture, width x height x 3/2 bytes).
void AppendY4mFrame(std::vector<uint8_t>& out, std::span<const uint8_t> picture);

// A whole single-picture file in memory.
std::vector<uint8_t> Y4mStill(uint32_t width, uint32_t height, std::span<const uint8_t> picture);

// Streams frames to a file or to stdout ("-").
class Y4mWriter {
 public:
  Y4mWriter() = default;
  ~Y4mWriter();
  Y4mWriter(const Y4mWriter&) = delete;
  Y4mWriter& operator=(const Y4mWriter&) = delete;

  // False (errno set) when the file cannot be created.
  bool Open(const std::string& path, uint32_t width, uint32_t height, uint32_t fpsNum = 30,
            uint32_t fpsDen = 1);
  // False when the picture is short or the write fails.
  bool WriteFrame(std::span<const uint8_t> picture);
  // False when flushing or closing fails.
  bool Close();
  uint32_t Frames() const { return frames_; }

 private:
  std::FILE* file_ = nullptr;
  bool ownsFile_ = false;
  size_t frameBytes_ = 0;
  uint32_t frames_ = 0;
};

}  // namespace qxtool
