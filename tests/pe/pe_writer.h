// Writes small 32-bit x86 driver images for the loader's tests: a DriverEntry that calls its
// first import with both of its arguments and adds a word of its data section
// (return Import0(driver, path) + DataWord), through absolute addresses that the base
// relocations move. Every field the loader checks can be set, so each check can be made to fail.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/pe/pe_format.h"

namespace qx::pe::test {

struct ImageLayout {
  struct Import {
    std::string module, name;
    bool byOrdinal = false;
  };
  std::vector<Import> imports = {{"ntoskrnl.exe", "TestCombine"}};
  uint32_t dataWord = 0x100;
  uint32_t imageBase = 0x10000000;
  uint16_t machine = kMachineI386;
  uint16_t characteristics = kFileExecutable | kFile32BitMachine | kFileDll;
  uint16_t subsystem = kSubsystemNative;
  uint32_t sectionAlignment = 0x1000;
  bool relocations = true;
  uint16_t extraRelocationType = kRelocAbsolute;  // one more entry of this type (at code + 0)
  uint32_t tlsSize = 0;
  uint32_t dataCharacteristics = kSectionRead | kSectionWrite;
  uint32_t dataVirtualSize = 0x200;
  uint32_t dataRawPointer = 0x400;
};

// The file; its checksum is right unless damaged afterwards.
std::vector<uint8_t> WriteImage(const ImageLayout& layout);

// The file offset of the code and of the optional header's checksum field.
inline constexpr uint32_t kCodeFileOffset = 0x200;
inline constexpr uint32_t kCheckSumFileOffset = 0x40 + 4 + 20 + kCheckSumOffset;

}  // namespace qx::pe::test
