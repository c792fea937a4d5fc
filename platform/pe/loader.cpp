/*
 * Turns the bytes of a 32-bit x86 driver file into a mapped image, relocated and bound to the
 * platform's export tables. LoadFile reads the file and passes it to Load, which checks the
 * headers and sections before it maps anything, then copies, relocates and binds while the pages
 * are still writable, and sets the page rights last. A failed check returns null with the reason
 * in `why`, and the local Mapping gives the memory back. When the stack is measured, imports go
 * through generated probes whose record DeepestStack reads. CallEntry enters the finished image.
 */
#include "platform/pe/loader.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

#include "platform/pe/pe_format.h"

namespace qx::pe {

std::string_view ConventionName(Convention c) {
  switch (c) {
    case Convention::kCdecl:
      return "cdecl";
    case Convention::kStdcall:
      return "stdcall";
    case Convention::kFastcall:
      return "fastcall";
    case Convention::kData:
      return "data";
  }
  return "?";
}

// Adds the file as little-endian 16-bit words with end-around carry, then adds its length. Bytes
// 01 02 03 outside the checksum field give 0x0201 + 0x0003 = 0x0204, plus 3 bytes = 0x0207. An odd
// last byte counts as a word with a zero high half.
uint32_t ImageChecksum(std::span<const uint8_t> file, size_t checkSumAt) {
  uint64_t sum = 0;
  for (size_t i = 0; i < file.size(); i += 2) {
    uint32_t word = file[i];
    if (i + 1 < file.size()) word |= uint32_t(file[i + 1]) << 8;
    // The stored checksum cannot cover itself, so its four bytes count as zero. This works on
    // whole words and so needs an even `checkSumAt`; Load ensures that by requiring a PE offset
    // divisible by 4.
    if (i >= checkSumAt && i < checkSumAt + 4) word = 0;
    sum += word;
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  sum = (sum & 0xFFFF) + (sum >> 16);
  return uint32_t(sum) + uint32_t(file.size());
}

namespace {

std::string Hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%X", v);
  return b;
}

// A record copied out of `bytes` at `offset`, if it lies wholly inside.
template <class T>
std::optional<T> ReadAt(std::span<const uint8_t> bytes, uint64_t offset) {
  // Compares by subtraction after the first test, so a huge offset cannot wrap round and pass. The
  // copy that follows also lets records lie at unaligned offsets.
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return std::nullopt;
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

std::string SectionName(const SectionHeader& s) {
  // A name that fills the whole field has no terminating NUL, hence the bounded length.
  return std::string(s.name, strnlen(s.name, sizeof s.name));
}

bool SameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// An import's name split into its undecorated name and, when decorated, what the decoration
// says: Name@8 (stdcall, 8 argument bytes), @Name@8 (fastcall).
struct ImportName {
  std::string_view name;
  std::optional<Convention> convention;
  int bytes = -1;
};

// "Name@8" gives Name, stdcall, 8; "@Name@8" gives Name, fastcall, 8. Whatever does not end in '@'
// and digits, or has its only '@' in front, comes back whole with no convention, and Load then
// binds it by name alone.
ImportName SplitDecoration(std::string_view full) {
  ImportName n;
  n.name = full;
  const size_t at = full.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == full.size()) return n;
  int bytes = 0;
  for (size_t i = at + 1; i < full.size(); ++i) {
    // The limit stops a long run of digits before `bytes` could overflow an int.
    if (full[i] < '0' || full[i] > '9' || bytes > 100000) return n;
    bytes = bytes * 10 + (full[i] - '0');
  }
  const bool fast = full[0] == '@';
  n.name = full.substr(fast ? 1 : 0, at - (fast ? 1 : 0));
  n.convention = fast ? Convention::kFastcall : Convention::kStdcall;
  n.bytes = bytes;
  return n;
}

// The mapping while it is being built; unmapped unless released.
struct Mapping {
  void* base = MAP_FAILED;
  size_t size = 0;
  ~Mapping() {
    if (base != MAP_FAILED) munmap(base, size);
  }
  uint8_t* At(uint32_t rva) const { return static_cast<uint8_t*>(base) + rva; }
  std::span<const uint8_t> Bytes() const { return {static_cast<const uint8_t*>(base), size}; }
};

// A NUL-terminated name inside the mapped image, of at most `limit` characters.
std::optional<std::string_view> NameAt(const Mapping& m, uint32_t rva, uint32_t imageSize,
                                       size_t limit = 256) {
  if (rva == 0 || rva >= imageSize) return std::nullopt;
  const char* p = reinterpret_cast<const char*>(m.At(rva));
  // Looks one character past the limit, so that a name of exactly `limit` characters is told from
  // a longer one, and never past the image's end. A name that reaches the end without a NUL is
  // refused below.
  const size_t n = strnlen(p, std::min<size_t>(limit + 1, imageSize - rva));
  if (n == 0 || n > limit || rva + n >= imageSize) return std::nullopt;
  return std::string_view(p, n);
}

}  // namespace

// The stack probes: one small piece of code per import that records the stack pointer at the
// image's call and goes on to the platform's function with every register the call passes
// (ECX and EDX for fastcall) as it was.
struct DriverImage::Probes {
  // Bytes reserved per probe. The code Make writes takes 36 of them; a longer sequence must still
  // fit or it would run into the next probe.
  static constexpr size_t kSlot = 48;
  void* code = MAP_FAILED;
  size_t size = 0;
  std::vector<std::string> names;                         // per import index
  std::vector<std::pair<uintptr_t, uintptr_t>> hostCode;  // the program's code
  std::mutex lock;
  StackRecord deepest;

  ~Probes() {
    if (code != MAP_FAILED) munmap(code, size);
  }

  // The program's own code (where the platform is): its executable mappings.
  void FindHostCode() {
    char exe[4096];
    // readlink adds no terminating NUL, so one byte is held back for it. If the link cannot be
    // read, `hostCode` stays empty: Record then finds no host frame and only the thread depth is
    // measured.
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return;
    exe[n] = '\0';
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
      unsigned long lo = 0, hi = 0;
      char rights[8] = {};
      int path = 0;
      // The three counted conversions are the two bounds and the rights; %n is not counted and
      // leaves the column where the path starts. The path must equal the executable's exactly, so
      // code in shared libraries is not host code here.
      if (std::sscanf(line.c_str(), "%lx-%lx %7s %*s %*s %*s %n", &lo, &hi, rights, &path) < 3 ||
          rights[2] != 'x' || path == 0 || line.compare(size_t(path), std::string::npos, exe) != 0)
        continue;
      hostCode.push_back({lo, hi});
    }
  }

  // True when `w` is an address in the platform's code right after a call instruction: a
  // return address into it.
  bool ReturnIntoHost(uint32_t w) const {
    for (const auto& [lo, hi] : hostCode) {
      // The tests below read up to seven bytes before `w`, so an address too near the start of the
      // mapping is skipped to keep those reads inside it.
      if (w < lo + 8 || w >= hi) continue;
      const auto* p = reinterpret_cast<const uint8_t*>(uintptr_t(w));
      // A return address points just after its call, so each test looks back by the length of one
      // call form: five bytes for E8 with its displacement, two for FF with a register, up to
      // seven for FF with a SIB byte and 32-bit displacement.
      if (p[-5] == 0xE8) return true;                            // call rel32
      if (p[-2] == 0xFF && (p[-1] & 0xF8) == 0xD0) return true;  // call reg
      if (p[-2] == 0xFF && (p[-1] & 0xF8) == 0x10 && (p[-1] & 7) != 4 && (p[-1] & 7) != 5)
        return true;                                                                 // call [reg]
      if (p[-3] == 0xFF && (p[-2] & 0xF8) == 0x50 && (p[-2] & 7) != 4) return true;  // [reg+d8]
      if (p[-4] == 0xFF && p[-3] == 0x54) return true;                               // [sib+d8]
      if (p[-6] == 0xFF && (p[-5] == 0x15 || (p[-5] & 0xF8) == 0x90)) return true;   // d32
      if (p[-7] == 0xFF && p[-6] == 0x94) return true;                               // [sib+d32]
      return false;
    }
    return false;
  }

  // Called by a probe with the stack pointer at the image's call.
  __attribute__((force_align_arg_pointer)) static void Record(Probes* self, uint32_t index,
                                                              uintptr_t esp) {
    // Kept per thread so that most calls need neither the stack lookup nor the lock. A different
    // Probes object resets the maxima and looks up the stack's top again.
    thread_local const Probes* owner = nullptr;
    thread_local uintptr_t top = 0;
    thread_local uint32_t deepestImage = 0, deepestThread = 0;
    if (owner != self) {
      owner = self;
      deepestImage = deepestThread = 0;
      pthread_attr_t attr;
      void* low = nullptr;
      size_t size = 0;
      if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstack(&attr, &low, &size);
        pthread_attr_destroy(&attr);
      }
      top = reinterpret_cast<uintptr_t>(low) + size;
    }
    if (top <= esp) return;
    uint32_t image = 0;
    // Starts above the image's own return address and climbs to the first word that looks like a
    // return into the host, which marks where the platform entered the image. With `esp` 0x1000
    // and that word at 0x1040, the image has used 0x40 bytes.
    for (uintptr_t at = esp + 4; at + 4 <= top; at += 4) {
      uint32_t word;
      std::memcpy(&word, reinterpret_cast<const void*>(at), 4);
      if (self->ReturnIntoHost(word)) {
        image = uint32_t(at - esp);
        break;
      }
    }
    const uint32_t thread = uint32_t(top - esp);
    // Only a new maximum for this thread goes on to the shared record, so the mutex is seldom
    // taken.
    if (image <= deepestImage && thread <= deepestThread) return;
    deepestImage = std::max(deepestImage, image);
    deepestThread = std::max(deepestThread, thread);
    std::lock_guard<std::mutex> hold(self->lock);
    StackRecord& r = self->deepest;
    // The two depths are kept apart, each with its own import, since the deepest use by the image
    // and by the whole thread may occur at different calls.
    if (image > r.imageBytes) r.imageBytes = image, r.imageImport = self->names[index];
    if (thread > r.threadBytes) r.threadBytes = thread, r.threadImport = self->names[index];
  }

  // The probe for import `index`, going on to `target`.
  const void* Make(uint32_t index, const void* target) {
    // Probe `index` sits at a fixed slot and reports that number, so its name must go into `names`
    // at the same index. The code also embeds this object's address, so a Probes must not move
    // once a probe is made.
    uint8_t* p = static_cast<uint8_t*>(code) + index * kSlot;
    auto imm = [&p](uint32_t v) {
      std::memcpy(p, &v, 4);
      p += 4;
    };
    // ECX and EDX are saved around Record because it may change them and fastcall passes arguments
    // there. The pushes are Record's arguments, last one first. Ending in a jump rather than a
    // call leaves the image's return address and arguments in place, so the target returns
    // straight to the image. EAX carries no argument in these conventions and is free to use.
    const uint8_t* start = p;
    *p++ = 0x51;                                         // push ecx
    *p++ = 0x52;                                         // push edx
    *p++ = 0x8D, *p++ = 0x44, *p++ = 0x24, *p++ = 0x08;  // lea eax, [esp+8]: the call's stack
    *p++ = 0x50;                                         // push eax
    *p++ = 0x68, imm(index);                             // push index
    *p++ = 0x68, imm(uint32_t(reinterpret_cast<uintptr_t>(this)));     // push this
    *p++ = 0xB8, imm(uint32_t(reinterpret_cast<uintptr_t>(&Record)));  // mov eax, Record
    *p++ = 0xFF, *p++ = 0xD0;                                          // call eax
    *p++ = 0x83, *p++ = 0xC4, *p++ = 0x0C;                             // add esp, 12
    *p++ = 0x5A;                                                       // pop edx
    *p++ = 0x59;                                                       // pop ecx
    *p++ = 0xB8, imm(uint32_t(reinterpret_cast<uintptr_t>(target)));   // mov eax, target
    *p++ = 0xFF, *p++ = 0xE0;                                          // jmp eax
    return start;
  }
};

StackRecord DriverImage::DeepestStack() const {
  if (!probes_) return {};
  // Probes on other threads may be updating the record, so it is copied under the lock.
  std::lock_guard<std::mutex> hold(probes_->lock);
  return probes_->deepest;
}

std::unique_ptr<DriverImage> DriverImage::LoadFile(const std::string& path,
                                                   std::span<const ExportModule> modules,
                                                   std::string* why, const LoadOptions& options) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *why = "cannot read " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) {
    *why = "cannot read " + path;
    return nullptr;
  }
  // Load copies what it keeps into its own mapping, so `bytes` may go when this function returns.
  auto image = Load(bytes, modules, why, options);
  if (!image) *why = path + ": " + *why;
  return image;
}

std::unique_ptr<DriverImage> DriverImage::Load(std::span<const uint8_t> file,
                                               std::span<const ExportModule> modules,
                                               std::string* why, const LoadOptions& options) {
  auto fail = [&](std::string reason) {
    *why = std::move(reason);
    return nullptr;
  };
  const std::string bad = "not a driver image: ";

  // Headers.
  const auto dos = ReadAt<DosHeader>(file, 0);
  if (!dos) return fail(bad + "the file is too short for a DOS header");
  if (dos->magic != kDosMagic) return fail(bad + "no MZ signature");
  // The offset is signed, so the lower bound also refuses negative values. Together with the upper
  // bound in 64 bits it makes the reads of the signature and file header below certain to succeed.
  if (dos->peOffset < int32_t(sizeof(DosHeader)) || dos->peOffset % 4 != 0 ||
      uint64_t(dos->peOffset) + 4 + sizeof(FileHeader) > file.size())
    return fail(bad + "the PE header offset " + Hex(uint32_t(dos->peOffset)) +
                " lies outside the file");
  const uint32_t peAt = uint32_t(dos->peOffset);
  if (ReadAt<uint32_t>(file, peAt) != kPeSignature) return fail(bad + "no PE signature");
  const FileHeader fh = *ReadAt<FileHeader>(file, peAt + 4);
  if (fh.machine != kMachineI386)
    return fail(bad + "machine " + Hex(fh.machine) + " is not 32-bit x86 (0x14C)");
  if ((fh.characteristics & kFileExecutable) == 0) return fail(bad + "not marked executable");
  if ((fh.characteristics & kFile32BitMachine) == 0)
    return fail(bad + "not marked for a 32-bit machine");
  const uint32_t optAt = peAt + 4 + sizeof(FileHeader);
  if (fh.sizeOfOptionalHeader < sizeof(OptionalHeader32) - sizeof(OptionalHeader32::directories))
    return fail(bad + "the optional header is too short for PE32");
  const auto magic = ReadAt<uint16_t>(file, optAt);
  if (!magic || *magic != kOptionalMagicPe32)
    return fail(bad + "no PE32 optional header (magic " + Hex(magic.value_or(0)) + ")");
  // A header with fewer directories reads the missing ones as empty.
  OptionalHeader32 oh{};
  // The header may be shorter or longer than the structure: only the common part is copied, and
  // the rest of `oh` stays zero.
  const size_t optBytes = std::min<size_t>(fh.sizeOfOptionalHeader, sizeof oh);
  if (uint64_t(optAt) + fh.sizeOfOptionalHeader > file.size())
    return fail(bad + "the optional header runs past the end of the file");
  std::memcpy(&oh, file.data() + optAt, optBytes);
  // Takes the smaller of the declared count and what the header has room for. An optional header
  // of 136 bytes, with directories from offset 96 and 8 bytes each, holds (136 - 96) / 8 = 5; the
  // others are cleared below.
  const uint32_t directoryCount = std::min<uint32_t>(
      oh.numberOfRvaAndSizes,
      uint32_t((optBytes - offsetof(OptionalHeader32, directories)) / sizeof(DataDirectory)));
  for (uint32_t i = directoryCount; i < 16; ++i) oh.directories[i] = {};

  if (oh.subsystem != kSubsystemNative)
    return fail(bad + "subsystem " + std::to_string(oh.subsystem) + " is not native (1)");
  const long page = sysconf(_SC_PAGESIZE);
  if (oh.fileAlignment < 512 || oh.fileAlignment > 65536 ||
      (oh.fileAlignment & (oh.fileAlignment - 1)) != 0)
    return fail(bad + "file alignment " + Hex(oh.fileAlignment) +
                " is not a power of two from 512 "
                "to 64K");
  // mprotect works on whole pages, so two sections sharing a page could not have different rights.
  if (oh.sectionAlignment < uint32_t(page) || oh.sectionAlignment % uint32_t(page) != 0)
    return fail(bad + "section alignment " + Hex(oh.sectionAlignment) +
                " is not a whole number of pages (each section gets its own page rights)");
  // The headers must fit in one alignment unit, because only that much is made read-only for them
  // at the end.
  if (oh.sizeOfHeaders == 0 || oh.sizeOfHeaders > file.size() ||
      oh.sizeOfHeaders > oh.sectionAlignment)
    return fail(bad + "the size of the headers " + Hex(oh.sizeOfHeaders) + " is out of range");
  // A whole number of alignment units: a section that fits in the image then still fits when its
  // length is rounded up for mprotect.
  if (oh.sizeOfImage == 0 || oh.sizeOfImage % oh.sectionAlignment != 0 ||
      oh.sizeOfImage > 256u * 1024 * 1024)
    return fail(bad + "the image size " + Hex(oh.sizeOfImage) + " is out of range");
  if (oh.checkSum != ImageChecksum(file, optAt + kCheckSumOffset))
    return fail(bad + "the checksum " + Hex(oh.checkSum) + " does not match the file (" +
                Hex(ImageChecksum(file, optAt + kCheckSumOffset)) + ")");
  const DataDirectory relocDir = oh.directories[kDirBaseReloc];
  if ((fh.characteristics & kFileRelocsStripped) != 0 || relocDir.size == 0)
    return fail(bad + "the image has no base relocations (a driver must load at any address)");
  if (oh.directories[kDirTls].size != 0)
    return fail(bad + "the image has thread-local storage, which a driver cannot use");
  // Checked once here, so the relocation loop can read its table straight from the mapping. The
  // size is compared with the room left, which cannot overflow.
  for (uint32_t d : {kDirImport, kDirBaseReloc, kDirExport}) {
    const DataDirectory& dir = oh.directories[d];
    if (dir.size != 0 &&
        (dir.virtualAddress >= oh.sizeOfImage || oh.sizeOfImage - dir.virtualAddress < dir.size))
      return fail(bad + "data directory " + std::to_string(d) + " lies outside the image");
  }

  // Sections.
  if (fh.numberOfSections == 0 || fh.numberOfSections > 96)
    return fail(bad + std::to_string(fh.numberOfSections) + " sections");
  const uint64_t sectionsAt = uint64_t(optAt) + fh.sizeOfOptionalHeader;
  if (sectionsAt + uint64_t(fh.numberOfSections) * sizeof(SectionHeader) > oh.sizeOfHeaders)
    return fail(bad + "the section table runs past the headers");
  std::vector<SectionHeader> sections;
  // First address a section may use: headers of 0x400 bytes with alignment 0x1000 give 0x1000.
  // Moved past each accepted section, it forces ascending addresses without overlap.
  uint32_t nextFree =
      (oh.sizeOfHeaders + oh.sectionAlignment - 1) / oh.sectionAlignment * oh.sectionAlignment;
  for (uint32_t i = 0; i < fh.numberOfSections; ++i) {
    SectionHeader s = *ReadAt<SectionHeader>(file, sectionsAt + i * sizeof(SectionHeader));
    const std::string name = "section " + std::to_string(i) + " (" + SectionName(s) + ")";
    const uint32_t virtualSize = s.virtualSize != 0 ? s.virtualSize : s.sizeOfRawData;
    if (s.virtualAddress % oh.sectionAlignment != 0 || s.virtualAddress < nextFree)
      return fail(bad + name + " at " + Hex(s.virtualAddress) +
                  " is not aligned or overlaps what comes before it");
    if (virtualSize == 0 || s.virtualAddress >= oh.sizeOfImage ||
        oh.sizeOfImage - s.virtualAddress < virtualSize)
      return fail(bad + name + " of " + Hex(virtualSize) + " bytes at " + Hex(s.virtualAddress) +
                  " does not fit in the image of " + Hex(oh.sizeOfImage) + " bytes");
    // Raw data is padded to the file alignment, so it may exceed the section: 0x200 raw bytes for
    // a virtual size of 0x123 copy only 0x123. When the virtual size is larger, the rest stays
    // zero from the anonymous mapping.
    const uint32_t raw = std::min(s.sizeOfRawData, virtualSize);
    if (raw != 0 && (s.pointerToRawData > file.size() || file.size() - s.pointerToRawData < raw))
      return fail(bad + name + "'s " + Hex(raw) + " bytes at file offset " +
                  Hex(s.pointerToRawData) + " lie past the end of the file");
    if ((s.characteristics & kSectionWrite) != 0 && (s.characteristics & kSectionExecute) != 0)
      return fail(bad + name + " is both writable and executable");
    // The settled sizes are stored back, so the copying, the entry check and the page rights below
    // all work with the same checked numbers.
    s.virtualSize = virtualSize;
    s.sizeOfRawData = raw;
    nextFree = s.virtualAddress +
               (virtualSize + oh.sectionAlignment - 1) / oh.sectionAlignment * oh.sectionAlignment;
    sections.push_back(s);
  }
  // The entry point must lie in an executable section, since CallEntry jumps there without another
  // check.
  bool entryInCode = false;
  for (const SectionHeader& s : sections)
    entryInCode |= (s.characteristics & kSectionExecute) != 0 &&
                   oh.addressOfEntryPoint >= s.virtualAddress &&
                   oh.addressOfEntryPoint - s.virtualAddress < s.virtualSize;
  if (!entryInCode)
    return fail(bad + "the entry point " + Hex(oh.addressOfEntryPoint) +
                " is not in an executable section");

  // Map: zeroed, writable; headers, then each section's data.
  Mapping m;
  m.size = oh.sizeOfImage;
  m.base = mmap(nullptr, m.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m.base == MAP_FAILED)
    return fail("cannot map " + std::to_string(m.size) +
                " bytes for the image: " + std::strerror(errno));
  std::memcpy(m.At(0), file.data(), oh.sizeOfHeaders);
  for (const SectionHeader& s : sections)
    if (s.sizeOfRawData != 0)
      std::memcpy(m.At(s.virtualAddress), file.data() + s.pointerToRawData, s.sizeOfRawData);

  // Base relocations.
  auto image = std::unique_ptr<DriverImage>(new DriverImage());
  // Difference between the real and the preferred base, modulo 2^32, so it works in both
  // directions. Preferred 0x10000 and mapped 0xF7A00000 give 0xF79F0000; a stored 0x11234 becomes
  // 0xF7A01234.
  const uint32_t delta = uint32_t(reinterpret_cast<uintptr_t>(m.base)) - oh.imageBase;
  // Each accepted block fits in what is left, so `at` never passes the size and the subtraction
  // cannot wrap. A tail too short for a block header ends the loop.
  for (uint32_t at = 0; relocDir.size - at >= sizeof(BaseRelocationBlock);) {
    BaseRelocationBlock block;
    std::memcpy(&block, m.At(relocDir.virtualAddress + at), sizeof block);
    if (block.virtualAddress == 0 && block.sizeOfBlock == 0) break;
    // A size below the header's would stall the walk or step back, and an odd one would split an
    // entry.
    if (block.sizeOfBlock < sizeof block || block.sizeOfBlock % 2 != 0 ||
        block.sizeOfBlock > relocDir.size - at)
      return fail(bad + "the relocation block at " + Hex(relocDir.virtualAddress + at) +
                  " is damaged (size " + Hex(block.sizeOfBlock) + ")");
    for (uint32_t e = sizeof block; e < block.sizeOfBlock; e += 2) {
      uint16_t entry;
      std::memcpy(&entry, m.At(relocDir.virtualAddress + at + e), 2);
      // The top four bits are the type, the low twelve the offset in the block's page: entry
      // 0x3010 in block 0x2000 is type 3 (HIGHLOW) at 0x2010. ABSOLUTE entries are padding and
      // change nothing.
      const uint16_t type = entry >> 12;
      const uint64_t rva = uint64_t(block.virtualAddress) + (entry & 0xFFF);
      if (type == kRelocAbsolute) continue;
      if (type != kRelocHighLow)
        return fail(bad + "relocation type " + std::to_string(type) + " at " + Hex(uint32_t(rva)) +
                    " is not supported (only ABSOLUTE and HIGHLOW are)");
      if (rva + 4 > oh.sizeOfImage)
        return fail(bad + "a relocation at " + Hex(uint32_t(rva)) + " lies outside the image");
      uint32_t value;
      std::memcpy(&value, m.At(uint32_t(rva)), 4);
      value += delta;
      std::memcpy(m.At(uint32_t(rva)), &value, 4);
      ++image->relocations_;
    }
    at += block.sizeOfBlock;
  }

  // Imports, by module and name.
  const DataDirectory importDir = oh.directories[kDirImport];
  if (options.measureStack) {
    image->probes_ = std::make_unique<Probes>();
    Probes& p = *image->probes_;
    p.size = 65536;  // 1365 probes
    p.code = mmap(nullptr, p.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p.code == MAP_FAILED)
      return fail(std::string("cannot map the stack probes: ") + std::strerror(errno));
  }
  // The directory's size only tells whether there is an import table; the walk ends at an all-zero
  // descriptor, and ReadAt stops it at the end of the image.
  for (uint32_t at = 0; importDir.size != 0; at += sizeof(ImportDescriptor)) {
    const auto d = ReadAt<ImportDescriptor>(m.Bytes(), uint64_t(importDir.virtualAddress) + at);
    if (!d) return fail(bad + "the import table runs past the image");
    if (d->name == 0 && d->firstThunk == 0 && d->originalFirstThunk == 0) break;
    const auto moduleName = NameAt(m, d->name, oh.sizeOfImage);
    if (!moduleName) return fail(bad + "an import's module name lies outside the image");
    const ExportModule* module = nullptr;
    for (const ExportModule& candidate : modules)
      if (SameNoCase(candidate.name, *moduleName)) module = &candidate;
    if (module == nullptr)
      return fail("cannot bind the image: it imports from " + std::string(*moduleName) +
                  ", which the platform does not provide");
    // The name table is optional. Without it the names are read from the address slots themselves,
    // which works because each entry is read before its slot is overwritten.
    const uint32_t names = d->originalFirstThunk != 0 ? d->originalFirstThunk : d->firstThunk;
    for (uint32_t i = 0;; ++i) {
      const auto thunk = ReadAt<uint32_t>(m.Bytes(), uint64_t(names) + 4ull * i);
      const uint64_t slot = uint64_t(d->firstThunk) + 4ull * i;
      if (!thunk || slot + 4 > oh.sizeOfImage)
        return fail(bad + "the imports of " + std::string(*moduleName) + " run past the image");
      if (*thunk == 0) break;
      // Must come before the name lookup: past this test the top bit is clear, so adding 2 for the
      // hint cannot wrap.
      if ((*thunk & kImportByOrdinal) != 0)
        return fail("cannot bind the image: it imports ordinal " + std::to_string(*thunk & 0xFFFF) +
                    " of " + std::string(*moduleName) + " (the platform binds names only)");
      const auto fullName = NameAt(m, *thunk + 2, oh.sizeOfImage);  // after the 16-bit hint
      if (!fullName)
        return fail(bad + "an import name of " + std::string(*moduleName) +
                    " lies outside the image");
      const std::string shown = std::string(*moduleName) + "!" + std::string(*fullName);
      const ImportName wanted = SplitDecoration(*fullName);
      const Export* found = nullptr;
      for (const Export& e : module->exports)
        if (e.name == wanted.name) found = &e;
      if (found == nullptr)
        return fail("cannot bind the image: " + shown + " is not exported by the platform");
      // A decorated import must agree in convention and argument bytes, as a mismatch would leave
      // the stack pointer wrong after the call. An undecorated name carries nothing to compare and
      // is accepted as it is.
      if (wanted.convention &&
          (*wanted.convention != found->convention || wanted.bytes != found->argumentBytes))
        return fail("cannot bind the image: " + shown + " is decorated for " +
                    std::string(ConventionName(*wanted.convention)) + " with " +
                    std::to_string(wanted.bytes) + " argument bytes, but the platform's " +
                    std::string(found->name) + " is " +
                    std::string(ConventionName(found->convention)) + " with " +
                    std::to_string(found->argumentBytes));
      const void* target = found->address();
      if (image->probes_) {
        Probes& p = *image->probes_;
        // Checked before Make writes: 65536 / 48 leaves room for 1365 whole slots, so import 1366
        // is refused.
        if ((p.names.size() + 1) * Probes::kSlot > p.size)
          return fail("cannot measure the stack: more imports than probes");
        target = p.Make(uint32_t(p.names.size()), target);
        p.names.push_back(shown);
      }
      const uint32_t address = uint32_t(reinterpret_cast<uintptr_t>(target));
      std::memcpy(m.At(uint32_t(slot)), &address, 4);
      image->imports_.push_back(shown);
    }
  }

  // The host's ranges have to be known before the first probe runs, and all probes must be written
  // by now, since the next step takes away write access to their code.
  if (image->probes_) image->probes_->FindHostCode();
  if (image->probes_ && mprotect(image->probes_->code, image->probes_->size, PROT_READ | PROT_EXEC))
    return fail(std::string("cannot protect the stack probes: ") + std::strerror(errno));

  // Page rights last: headers read-only, each section as it asks.
  if (mprotect(m.At(0), oh.sectionAlignment, PROT_READ) != 0)
    return fail(std::string("cannot protect the image's headers: ") + std::strerror(errno));
  // Only now, because relocations and import addresses were written into these pages. An
  // executable section is made readable too, and one with none of the three flags gets no access
  // at all.
  for (const SectionHeader& s : sections) {
    int prot = 0;
    if ((s.characteristics & (kSectionRead | kSectionExecute)) != 0) prot |= PROT_READ;
    if ((s.characteristics & kSectionWrite) != 0) prot |= PROT_READ | PROT_WRITE;
    if ((s.characteristics & kSectionExecute) != 0) prot |= PROT_EXEC;
    const uint32_t length =
        (s.virtualSize + oh.sectionAlignment - 1) / oh.sectionAlignment * oh.sectionAlignment;
    if (mprotect(m.At(s.virtualAddress), length, prot) != 0)
      return fail("cannot set the page rights of section " + SectionName(s) + ": " +
                  std::strerror(errno));
  }

  // Nothing can fail from here on, so the mapping changes owner. Clearing m.base keeps Mapping's
  // destructor from unmapping memory that the DriverImage now releases.
  image->base_ = reinterpret_cast<uintptr_t>(m.base);
  image->size_ = uint32_t(m.size);
  image->entry_ = oh.addressOfEntryPoint;
  image->preferredBase_ = oh.imageBase;
  m.base = MAP_FAILED;  // the image owns it now
  return image;
}

// No code of the image may still be running or be called later, and pointers into it become
// invalid. The probes are released after this body, with the members.
DriverImage::~DriverImage() {
  if (base_ != 0) munmap(reinterpret_cast<void*>(base_), size_);
}

NTSTATUS DriverImage::CallEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) const {
  using Entry = NTSTATUS(__attribute__((stdcall))*)(PDRIVER_OBJECT, PUNICODE_STRING);
  // The entry offset is relative to the image's base. The call must be stdcall because the
  // driver's entry takes its two arguments off the stack itself.
  const auto entry = reinterpret_cast<Entry>(base_ + entry_);
  return entry(driver, registryPath);
}

}  // namespace qx::pe
