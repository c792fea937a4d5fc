// The records of a 32-bit x86 PE image as the file holds them (little-endian, packed as
// published). The loader reads them only after checking that they lie inside the file or the
// mapped image.
#pragma once

#include <cstdint>

namespace qx::pe {

inline constexpr uint16_t kDosMagic = 0x5A4D;         // "MZ"
inline constexpr uint32_t kPeSignature = 0x00004550;  // "PE\0\0"
inline constexpr uint16_t kMachineI386 = 0x014C;
inline constexpr uint16_t kOptionalMagicPe32 = 0x010B;

// File header characteristics.
inline constexpr uint16_t kFileRelocsStripped = 0x0001;
inline constexpr uint16_t kFileExecutable = 0x0002;
inline constexpr uint16_t kFile32BitMachine = 0x0100;
inline constexpr uint16_t kFileDll = 0x2000;

inline constexpr uint16_t kSubsystemNative = 1;
inline constexpr uint16_t kDllWdmDriver = 0x2000;  // DllCharacteristics

// Data directory slots.
inline constexpr uint32_t kDirExport = 0;
inline constexpr uint32_t kDirImport = 1;
inline constexpr uint32_t kDirBaseReloc = 5;
inline constexpr uint32_t kDirTls = 9;

// Section characteristics.
inline constexpr uint32_t kSectionCode = 0x00000020;
inline constexpr uint32_t kSectionUninitialized = 0x00000080;
inline constexpr uint32_t kSectionDiscardable = 0x02000000;
inline constexpr uint32_t kSectionExecute = 0x20000000;
inline constexpr uint32_t kSectionRead = 0x40000000;
inline constexpr uint32_t kSectionWrite = 0x80000000;

// Base relocation types.
inline constexpr uint16_t kRelocAbsolute = 0;
inline constexpr uint16_t kRelocHighLow = 3;

inline constexpr uint32_t kImportByOrdinal = 0x80000000;

#pragma pack(push, 1)
struct DosHeader {
  uint16_t magic;
  uint16_t unused[29];
  int32_t peOffset;  // e_lfanew
};
static_assert(sizeof(DosHeader) == 64);

struct FileHeader {
  uint16_t machine;
  uint16_t numberOfSections;
  uint32_t timeDateStamp;
  uint32_t pointerToSymbolTable;
  uint32_t numberOfSymbols;
  uint16_t sizeOfOptionalHeader;
  uint16_t characteristics;
};
static_assert(sizeof(FileHeader) == 20);

struct DataDirectory {
  uint32_t virtualAddress;
  uint32_t size;
};

struct OptionalHeader32 {
  uint16_t magic;
  uint8_t majorLinkerVersion, minorLinkerVersion;
  uint32_t sizeOfCode, sizeOfInitializedData, sizeOfUninitializedData;
  uint32_t addressOfEntryPoint;
  uint32_t baseOfCode, baseOfData;
  uint32_t imageBase;
  uint32_t sectionAlignment, fileAlignment;
  uint16_t majorOsVersion, minorOsVersion, majorImageVersion, minorImageVersion;
  uint16_t majorSubsystemVersion, minorSubsystemVersion;
  uint32_t win32VersionValue;
  uint32_t sizeOfImage, sizeOfHeaders;
  uint32_t checkSum;
  uint16_t subsystem, dllCharacteristics;
  uint32_t sizeOfStackReserve, sizeOfStackCommit, sizeOfHeapReserve, sizeOfHeapCommit;
  uint32_t loaderFlags;
  uint32_t numberOfRvaAndSizes;
  DataDirectory directories[16];
};
static_assert(sizeof(OptionalHeader32) == 224);
inline constexpr uint32_t kCheckSumOffset = 64;  // of checkSum within the optional header

struct SectionHeader {
  char name[8];
  uint32_t virtualSize;
  uint32_t virtualAddress;
  uint32_t sizeOfRawData;
  uint32_t pointerToRawData;
  uint32_t pointerToRelocations, pointerToLinenumbers;
  uint16_t numberOfRelocations, numberOfLinenumbers;
  uint32_t characteristics;
};
static_assert(sizeof(SectionHeader) == 40);

struct ImportDescriptor {
  uint32_t originalFirstThunk;  // the names (import lookup table); 0: use firstThunk
  uint32_t timeDateStamp;
  uint32_t forwarderChain;
  uint32_t name;        // RVA of the module's name
  uint32_t firstThunk;  // the address table the loader fills in
};
static_assert(sizeof(ImportDescriptor) == 20);

struct BaseRelocationBlock {
  uint32_t virtualAddress;  // of the page
  uint32_t sizeOfBlock;     // with this header
};
static_assert(sizeof(BaseRelocationBlock) == 8);
#pragma pack(pop)

}  // namespace qx::pe
