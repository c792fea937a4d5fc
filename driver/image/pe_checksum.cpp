// pe_checksum FILE: writes the image checksum into a 32-bit PE file's optional header (the
// system refuses a driver whose checksum is wrong; the linker leaves it 0).
#include <cstdio>
#include <fstream>

#include "driver/image/pe_file.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: pe_checksum FILE\n");
    return 2;
  }
  qx::image::PeFile pe;
  if (!pe.Load(argv[1])) {
    std::fprintf(stderr, "pe_checksum: %s: %s\n", argv[1], pe.error().c_str());
    return 1;
  }
  pe.SetChecksum(pe.ComputeChecksum());
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(pe.bytes().data()), std::streamsize(pe.bytes().size()));
  if (!out.flush()) {
    std::fprintf(stderr, "pe_checksum: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
