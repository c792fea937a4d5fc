// A small reader of 32-bit PE images, for the build machine's tools that finish and check the
// kernel image: headers, sections, the checksum, base relocations and imports. Every read is
// bounds-checked; a damaged file gives an error text, never a read outside it.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace qx::image {

struct PeSection {
  std::string name;
  uint32_t virtualAddress = 0, virtualSize = 0, rawOffset = 0, rawSize = 0, characteristics = 0;
};

struct PeImport {
  std::string module;
  std::string name;  // empty for an import by ordinal
};

class PeFile {
 public:
  // False with error() set when the file is no 32-bit PE image.
  bool Load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Fail("cannot open " + path);
    bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (U16(0) != 0x5A4D) return Fail("no MZ header");
    pe_ = U32(0x3C);
    if (pe_ > bytes_.size() || U32(pe_) != 0x00004550) return Fail("no PE signature");
    sectionCount_ = U16(pe_ + 6);
    optionalSize_ = U16(pe_ + 20);
    opt_ = pe_ + 24;
    if (U16(opt_) != 0x10B) return Fail("not a PE32 (32-bit) image");
    const uint32_t first = opt_ + optionalSize_;
    for (uint32_t i = 0; i < sectionCount_; ++i) {
      const uint32_t at = first + 40 * i;
      if (at + 40 > bytes_.size()) return Fail("section table runs past the file");
      PeSection s;
      s.name.assign(reinterpret_cast<const char*>(&bytes_[at]), strnlen_(at, 8));
      s.virtualSize = U32(at + 8);
      s.virtualAddress = U32(at + 12);
      s.rawSize = U32(at + 16);
      s.rawOffset = U32(at + 20);
      s.characteristics = U32(at + 36);
      sections_.push_back(s);
    }
    return error_.empty();
  }
  const std::string& error() const { return error_; }
  std::vector<uint8_t>& bytes() { return bytes_; }

  uint16_t Machine() const { return U16(pe_ + 4); }
  uint16_t Characteristics() const { return U16(pe_ + 22); }
  uint32_t SymbolTable() const { return U32(pe_ + 12); }
  uint32_t SymbolCount() const { return U32(pe_ + 16); }
  uint32_t EntryPoint() const { return U32(opt_ + 16); }
  uint32_t ImageBase() const { return U32(opt_ + 28); }
  uint32_t ChecksumOffset() const { return opt_ + 64; }
  uint32_t Checksum() const { return U32(ChecksumOffset()); }
  uint16_t Subsystem() const { return U16(opt_ + 68); }
  uint16_t DllCharacteristics() const { return U16(opt_ + 70); }
  uint32_t DirectoryCount() const { return U32(opt_ + 92); }
  // Data directory `index` (0 export, 1 import, 5 base relocation, 9 TLS, ...): RVA and size.
  uint32_t DirectoryRva(uint32_t index) const {
    return index < DirectoryCount() ? U32(opt_ + 96 + 8 * index) : 0;
  }
  uint32_t DirectorySize(uint32_t index) const {
    return index < DirectoryCount() ? U32(opt_ + 100 + 8 * index) : 0;
  }
  const std::vector<PeSection>& Sections() const { return sections_; }

  // The checksum the system computes: 16-bit one's-complement-style sum of the file with the
  // checksum field taken as 0, plus the file's length.
  uint32_t ComputeChecksum() const {
    uint64_t sum = 0;
    const uint32_t skip = ChecksumOffset();
    for (size_t i = 0; i < bytes_.size(); i += 2) {
      if (i == skip || i == skip + 2) continue;
      uint32_t word = bytes_[i];
      if (i + 1 < bytes_.size()) word |= uint32_t(bytes_[i + 1]) << 8;
      sum += word;
      sum = (sum & 0xFFFF) + (sum >> 16);
    }
    sum = (sum & 0xFFFF) + (sum >> 16);
    return uint32_t(sum + bytes_.size());
  }
  void SetChecksum(uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes_[ChecksumOffset() + i] = uint8_t(value >> (8 * i));
  }

  // File offset of an RVA, or 0 when no section holds it.
  uint32_t Offset(uint32_t rva) const {
    for (const PeSection& s : sections_)
      if (rva >= s.virtualAddress && rva < s.virtualAddress + s.rawSize)
        return s.rawOffset + (rva - s.virtualAddress);
    return 0;
  }

  // Number of base relocations (entries other than padding), -1 if the table is damaged.
  long CountRelocations() const {
    uint32_t at = Offset(DirectoryRva(5));
    uint32_t left = DirectorySize(5);
    long count = 0;
    while (left >= 8) {
      if (at == 0 || at + 8 > bytes_.size()) return -1;
      const uint32_t blockSize = U32(at + 4);
      if (blockSize < 8 || blockSize > left || at + blockSize > bytes_.size()) return -1;
      for (uint32_t e = 8; e + 2 <= blockSize; e += 2)
        if ((U16(at + e) >> 12) != 0) ++count;
      at += blockSize;
      left -= blockSize;
    }
    return count;
  }

  // The imports by module, or false with error() set.
  bool Imports(std::vector<PeImport>& out) {
    uint32_t at = Offset(DirectoryRva(1));
    if (DirectoryRva(1) == 0) return true;
    for (;; at += 20) {
      if (at == 0 || at + 20 > bytes_.size()) return Fail("import directory damaged");
      const uint32_t lookup = U32(at) != 0 ? U32(at) : U32(at + 16);
      const uint32_t nameRva = U32(at + 12);
      if (lookup == 0 && nameRva == 0) return true;
      const std::string module = String(nameRva);
      for (uint32_t t = Offset(lookup);; t += 4) {
        if (t == 0 || t + 4 > bytes_.size()) return Fail("import table of " + module + " damaged");
        const uint32_t entry = U32(t);
        if (entry == 0) break;
        if (entry & 0x80000000u) {
          out.push_back({module, ""});
        } else {
          out.push_back({module, String(entry + 2)});
        }
      }
    }
  }

 private:
  bool Fail(const std::string& text) {
    if (error_.empty()) error_ = text;
    return false;
  }
  uint16_t U16(uint32_t at) const {
    return at + 2 <= bytes_.size() ? uint16_t(bytes_[at] | bytes_[at + 1] << 8) : 0;
  }
  uint32_t U32(uint32_t at) const {
    return at + 4 <= bytes_.size() ? uint32_t(U16(at)) | uint32_t(U16(at + 2)) << 16 : 0;
  }
  size_t strnlen_(uint32_t at, size_t most) const {
    size_t n = 0;
    while (n < most && at + n < bytes_.size() && bytes_[at + n] != 0) ++n;
    return n;
  }
  std::string String(uint32_t rva) const {
    const uint32_t at = Offset(rva);
    if (at == 0) return "?";
    return std::string(reinterpret_cast<const char*>(&bytes_[at]), strnlen_(at, 256));
  }

  std::vector<uint8_t> bytes_;
  std::string error_;
  uint32_t pe_ = 0, opt_ = 0;
  uint16_t sectionCount_ = 0, optionalSize_ = 0;
  std::vector<PeSection> sections_;
};

}  // namespace qx::image
