/*
 * Builds a complete PE32 driver image in a 0x800-byte buffer: headers first, code at 0x200, data
 * at 0x400 and relocations at 0x600, which map to RVAs 0x1000, 0x2000 and 0x3000. WriteImage
 * writes the section contents first, since the import tables settle the directory sizes, then the
 * headers. The checksum comes last because it covers all the other bytes.
 */
#include "tests/pe/pe_writer.h"

#include <algorithm>
#include <cstring>

#include "platform/pe/loader.h"

namespace qx::pe::test {
namespace {

template <class T>
void Put(std::vector<uint8_t>& f, size_t at, const T& v) {
  // Copies bytes, so the offset need not be aligned. There is no bounds check: at + sizeof v must
  // stay inside the buffer.
  std::memcpy(f.data() + at, &v, sizeof v);
}

constexpr uint32_t kText = 0x1000, kData = 0x2000, kReloc = 0x3000;
// Inside the data section.
constexpr uint32_t kDescriptors = kData + 0x10, kLookup = kData + 0x80, kAddresses = kData + 0xC0;
// The areas are fixed: 0x70 bytes hold five 20-byte descriptors, the ending zero one included, and
// each thunk table has 16 slots, counting one zero per module.
constexpr uint32_t kStrings = kData + 0x100;

}  // namespace

std::vector<uint8_t> WriteImage(const ImageLayout& layout) {
  std::vector<uint8_t> f(0x800, 0);
  DosHeader dos{};
  dos.magic = kDosMagic;
  dos.peOffset = 0x40;
  Put(f, 0, dos);
  Put(f, 0x40, kPeSignature);
  FileHeader fh{};
  fh.machine = layout.machine;
  fh.numberOfSections = 3;
  fh.sizeOfOptionalHeader = sizeof(OptionalHeader32);
  fh.characteristics = layout.characteristics;
  Put(f, 0x44, fh);

  // Code: push [esp+8]; push [esp+8]; call [Import0]; add eax, [DataWord]; ret 8
  const uint8_t code[] = {0xFF, 0x74, 0x24, 0x08, 0xFF, 0x74, 0x24, 0x08, 0xFF, 0x15, 0,   0,
                          0,    0,    0x03, 0x05, 0,    0,    0,    0,    0xC2, 0x08, 0x00};
  std::memcpy(f.data() + 0x200, code, sizeof code);
  // The operand of FF 15 starts at code byte 10 and that of 03 05 at byte 16. The relocation
  // entries below name the same two offsets, so all must change together.
  Put(f, 0x200 + 10, layout.imageBase + kAddresses);
  Put(f, 0x200 + 16, layout.imageBase + kData);

  // Data: the word, the import descriptors (one per module), lookup and address tables, names.
  auto fileOf = [](uint32_t rva) { return rva - kData + 0x400; };
  Put(f, fileOf(kData), layout.dataWord);
  std::vector<std::string> modules;
  for (const auto& i : layout.imports)
    if (std::find(modules.begin(), modules.end(), i.module) == modules.end())
      modules.push_back(i.module);
  // Slots run on across modules. Modules are in order of first use, so the layout's first import
  // gets slot 0, the one the code calls through.
  uint32_t strings = kStrings, slot = 0;
  for (size_t m = 0; m < modules.size(); ++m) {
    ImportDescriptor d{};
    d.originalFirstThunk = kLookup + slot * 4;
    d.firstThunk = kAddresses + slot * 4;
    d.name = strings;
    std::memcpy(f.data() + fileOf(strings), modules[m].c_str(), modules[m].size() + 1);
    // Name plus its zero, rounded up to even: "ntoskrnl.exe" needs 13 bytes and takes 14.
    strings += uint32_t(modules[m].size() + 2) & ~1u;
    for (const auto& i : layout.imports) {
      if (i.module != modules[m]) continue;
      uint32_t thunk = kImportByOrdinal | 7;
      if (!i.byOrdinal) {
        thunk = strings;
        std::memcpy(f.data() + fileOf(strings) + 2, i.name.c_str(), i.name.size() + 1);
        // Two hint bytes, name and zero, rounded up to even: "TestCombine" takes 14.
        strings += uint32_t(i.name.size() + 4) & ~1u;
      }
      Put(f, fileOf(kLookup + slot * 4), thunk);
      Put(f, fileOf(kAddresses + slot * 4), thunk);
      ++slot;
    }
    ++slot;  // the zero that ends this module's tables
    Put(f, fileOf(kDescriptors + uint32_t(m) * sizeof d), d);
  }

  // Relocations: the two absolute addresses of the code, and one more entry.
  const uint16_t relocs[] = {uint16_t(kRelocHighLow << 12 | 10), uint16_t(kRelocHighLow << 12 | 16),
                             uint16_t(layout.extraRelocationType << 12 | 0), 0};
  Put(f, 0x600, BaseRelocationBlock{kText, 8 + sizeof relocs});
  std::memcpy(f.data() + 0x608, relocs, sizeof relocs);

  OptionalHeader32 oh{};
  oh.magic = kOptionalMagicPe32;
  oh.sizeOfCode = 0x200;
  oh.addressOfEntryPoint = kText;
  oh.imageBase = layout.imageBase;
  oh.sectionAlignment = layout.sectionAlignment;
  oh.fileAlignment = 0x200;
  oh.sizeOfImage = 0x4000;
  oh.sizeOfHeaders = 0x200;
  oh.subsystem = layout.subsystem;
  oh.dllCharacteristics = kDllWdmDriver;
  oh.numberOfRvaAndSizes = 16;
  oh.directories[kDirImport] = {kDescriptors, uint32_t(modules.size() + 1) * 20};
  if (layout.relocations) oh.directories[kDirBaseReloc] = {kReloc, 8 + sizeof relocs};
  if (layout.tlsSize != 0) oh.directories[kDirTls] = {kData + 0x1F0, layout.tlsSize};
  // Known only now, so the file header is written a second time over the first copy.
  if (!layout.relocations) fh.characteristics |= kFileRelocsStripped;
  Put(f, 0x44, fh);

  auto section = [&](int n, const char* name, uint32_t rva, uint32_t size, uint32_t raw,
                     uint32_t flags) {
    SectionHeader s{};
    std::strncpy(s.name, name, sizeof s.name);
    s.virtualSize = size;
    s.virtualAddress = rva;
    s.sizeOfRawData = 0x200;
    s.pointerToRawData = raw;
    s.characteristics = flags;
    Put(f, 0x40 + 4 + 20 + sizeof(OptionalHeader32) + n * sizeof s, s);
  };
  section(0, ".text", kText, sizeof code, 0x200, kSectionCode | kSectionRead | kSectionExecute);
  // The layout's size and pointer change only this header; the data itself stays at file offset
  // 0x400.
  section(1, ".data", kData, layout.dataVirtualSize, layout.dataRawPointer,
          layout.dataCharacteristics);
  section(2, ".reloc", kReloc, 8 + sizeof relocs, 0x600, kSectionRead | kSectionDiscardable);

  Put(f, 0x58, oh);  // 0x40 + 4 + 20
  // The header must already be in the buffer here, as the sum is taken over the file; the second
  // Put then stores the result.
  oh.checkSum = ImageChecksum(f, kCheckSumFileOffset);
  Put(f, 0x58, oh);
  return f;
}

}  // namespace qx::pe::test
