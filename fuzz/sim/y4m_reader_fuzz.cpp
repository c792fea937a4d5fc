// The y4m reader of the simulated camera's scenes on bytes of any content (written to an
// in-memory file, as the reader takes a path), and a loaded scene rendered at a size and time
// taken from the input.
// Input: byte 0 the render size (bits 0-3 width / 2, bits 4-7 height / 2, each plus one), byte 1
// the time in frames; the rest is the file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/scene.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int fd = memfd_create("y4m", 0);
  if (fd < 0) std::abort();
  const uint8_t* file = data + 2;
  for (size_t left = size - 2; left != 0;) {
    const ssize_t n = write(fd, file, left);
    if (n <= 0) std::abort();
    file += n;
    left -= size_t(n);
  }
  std::string error;
  // A small limit on the frames kept: large pictures are refused or cut short quickly.
  auto scene = qx::sim::LoadY4mScene("/proc/self/fd/" + std::to_string(fd), &error, 1 << 20);
  close(fd);
  if (scene == nullptr) {
    if (error.empty()) std::abort();  // a refusal says why
    return 0;
  }
  const uint32_t w = 2 * ((data[0] & 15) + 1), h = 2 * ((data[0] >> 4) + 1);
  std::vector<uint8_t> out(size_t(w) * h * 3 / 2);
  scene->Render(w, h, uint64_t(data[1]) * scene->PeriodMs(), out);
  return 0;
}
