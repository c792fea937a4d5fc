#include "support/y4m.h"

#include <algorithm>

namespace qxtool {

std::string Y4mHeader(uint32_t width, uint32_t height, uint32_t fpsNum, uint32_t fpsDen) {
  return "YUV4MPEG2 W" + std::to_string(width) + " H" + std::to_string(height) + " F" +
         std::to_string(fpsNum) + ":" + std::to_string(fpsDen) + " Ip A1:1 C420jpeg\n";
}

void AppendY4mFrame(std::vector<uint8_t>& out, std::span<const uint8_t> picture) {
  static constexpr char kFrame[] = "FRAME\n";
  out.insert(out.end(), kFrame, kFrame + 6);
  out.insert(out.end(), picture.begin(), picture.end());
}

std::vector<uint8_t> Y4mStill(uint32_t width, uint32_t height, std::span<const uint8_t> picture) {
  const std::string header = Y4mHeader(width, height);
  std::vector<uint8_t> out(header.begin(), header.end());
  AppendY4mFrame(out, picture.first(std::min(picture.size(), size_t(width) * height * 3 / 2)));
  return out;
}

Y4mWriter::~Y4mWriter() {
  Close();
}

bool Y4mWriter::Open(const std::string& path, uint32_t width, uint32_t height, uint32_t fpsNum,
                     uint32_t fpsDen) {
  Close();
  if (path == "-") {
    file_ = stdout;
    ownsFile_ = false;
  } else {
    file_ = std::fopen(path.c_str(), "wb");
    ownsFile_ = true;
    if (file_ == nullptr) return false;
  }
  frameBytes_ = size_t(width) * height * 3 / 2;
  frames_ = 0;
  const std::string header = Y4mHeader(width, height, fpsNum, fpsDen);
  return std::fwrite(header.data(), 1, header.size(), file_) == header.size();
}

bool Y4mWriter::WriteFrame(std::span<const uint8_t> picture) {
  if (file_ == nullptr || picture.size() < frameBytes_) return false;
  if (std::fwrite("FRAME\n", 1, 6, file_) != 6) return false;
  if (std::fwrite(picture.data(), 1, frameBytes_, file_) != frameBytes_) return false;
  ++frames_;
  return true;
}

bool Y4mWriter::Close() {
  if (file_ == nullptr) return true;
  bool ok = std::fflush(file_) == 0;
  if (ownsFile_) ok = std::fclose(file_) == 0 && ok;
  file_ = nullptr;
  return ok;
}

}  // namespace qxtool
