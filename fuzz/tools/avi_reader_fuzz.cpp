// A file of any content through the AVI reader of `qxcam play` (the video stream's format and
// its chunks) and through the main-header mend of the writer.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/media_io.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

const std::string& FilePath() {
  static const std::string path = [] {
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string t = std::string(base) + "/qxcam-avi-fuzz-XXXXXX";
    if (!mkdtemp(t.data())) std::abort();
    return t + "/input.avi";
  }();
  return path;
}

void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  av_log_set_level(AV_LOG_QUIET);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = FilePath();
  WriteFile(path, data, size);
  {
    qxtool::AviReader reader;
    if (reader.Open(path)) {
      std::vector<uint8_t> frame;
      size_t total = 0;
      for (int i = 0; i < 64 && reader.ReadFrame(frame); ++i) total += frame.size();
      if (total > (size_t(1) << 31)) __builtin_trap();
    } else if (reader.Error().empty()) {
      __builtin_trap();  // a refusal always says why
    }
  }
  qxtool::ClearAviTrustChunkType(path);
  return 0;
}
