// A minimal YUV4MPEG2 writer (planar 4:2:0, progressive, square pixels).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "support/output_file.h"

namespace qxtool {

// "YUV4MPEG2 W<w> H<h> F<num>:<den> Ip A1:1 C420jpeg\n"
std::string Y4mHeader(uint32_t width, uint32_t height, uint32_t fpsNum = 30, uint32_t fpsDen = 1);

// Appends one frame ("FRAME\n" and the I420 picture, width x height x 3/2 bytes).
void AppendY4mFrame(std::vector<uint8_t>& out, std::span<const uint8_t> picture);

// A whole single-picture file in memory.
std::vector<uint8_t> Y4mStill(uint32_t width, uint32_t height, std::span<const uint8_t> picture);

// Streams frames to a file or to standard output ("-"), through OutputFile: a file is replaced
// only by Close(); a writer destroyed without Close() leaves what was there before.
class Y4mWriter {
 public:
  Y4mWriter() = default;
  ~Y4mWriter() = default;
  Y4mWriter(const Y4mWriter&) = delete;
  Y4mWriter& operator=(const Y4mWriter&) = delete;

  // False (Error()) when the output cannot be opened or the header not written.
  bool Open(const std::string& path, uint32_t width, uint32_t height, uint32_t fpsNum = 30,
            uint32_t fpsDen = 1);
  // False when the picture is short or the write fails.
  bool WriteFrame(std::span<const uint8_t> picture);
  // Makes the output final. False (Error()) when that fails.
  bool Close();
  // Drops the output (a file keeps its old contents).
  void Abandon() { out_.Abandon(); }
  uint32_t Frames() const { return frames_; }
  // True for standard output, a FIFO or a device (written straight through).
  bool IsStream() const { return out_.IsStream(); }
  const std::string& Error() const { return out_.Error(); }
  int ErrorCode() const { return out_.ErrorCode(); }

 private:
  OutputFile out_;
  std::vector<uint8_t> buffer_;
  size_t frameBytes_ = 0;
  uint32_t frames_ = 0;
};

}  // namespace qxtool
