/*
 * Builds YUV4MPEG2 data as one text header followed by marked raw pictures, either in memory for a
 * still or through an OutputFile for a stream. Y4mWriter writes the header in Open, so WriteFrame
 * adds only frames, and Close commits the output.
 */
#include "support/y4m.h"

#include <algorithm>

namespace qxtool {

std::string Y4mHeader(uint32_t width, uint32_t height, uint32_t fpsNum, uint32_t fpsDen) {
  return "YUV4MPEG2 W" + std::to_string(width) + " H" + std::to_string(height) + " F" +
         std::to_string(fpsNum) + ":" + std::to_string(fpsDen) + " Ip A1:1 C420jpeg\n";
}

void AppendY4mFrame(std::vector<uint8_t>& out, std::span<const uint8_t> picture) {
  static constexpr char kFrame[] = "FRAME\n";
  // Six bytes leave out the string's terminating zero.
  out.insert(out.end(), kFrame, kFrame + 6);
  out.insert(out.end(), picture.begin(), picture.end());
}

std::vector<uint8_t> Y4mStill(uint32_t width, uint32_t height, std::span<const uint8_t> picture) {
  const std::string header = Y4mHeader(width, height);
  std::vector<uint8_t> out(header.begin(), header.end());
  // Bytes beyond one picture are dropped; for 320 x 240 that is anything past 115200. A shorter
  // picture is appended as it is.
  AppendY4mFrame(out, picture.first(std::min(picture.size(), size_t(width) * height * 3 / 2)));
  return out;
}

bool Y4mWriter::Open(const std::string& path, uint32_t width, uint32_t height, uint32_t fpsNum,
                     uint32_t fpsDen) {
  frameBytes_ = size_t(width) * height * 3 / 2;
  frames_ = 0;
  if (!out_.Open(path)) return false;
  const std::string header = Y4mHeader(width, height, fpsNum, fpsDen);
  // Room for the marker and one picture, so WriteFrame can refill the buffer without allocating
  // again.
  buffer_.reserve(6 + frameBytes_);
  return out_.Write(std::span(reinterpret_cast<const uint8_t*>(header.data()), header.size()));
}

bool Y4mWriter::WriteFrame(std::span<const uint8_t> picture) {
  if (!out_.IsOpen() || picture.size() < frameBytes_) return false;
  buffer_.clear();
  AppendY4mFrame(buffer_, picture.first(frameBytes_));
  if (!out_.Write(buffer_)) return false;
  // Counts only frames that were written in full.
  ++frames_;
  return true;
}

bool Y4mWriter::Close() {
  if (!out_.IsOpen()) return true;
  return out_.Commit();
}

}  // namespace qxtool
