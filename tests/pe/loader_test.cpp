// The driver-image loader on small images written by the test: a good image loads at an address
// of the loader's choosing, its relocations, imports and page rights are right and its entry
// runs; each damaged or unbindable image fails with its own message.
#include "platform/pe/loader.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "tests/pe/pe_writer.h"

namespace qx::pe::test {
namespace {

// The image calls TestCombine through its import table with no context to carry results, so the
// arguments it receives are left in these globals for the tests to compare.
PDRIVER_OBJECT seenDriver = nullptr;
PUNICODE_STRING seenPath = nullptr;

// With stdcall the callee removes its own arguments, so the convention and the 8 bytes declared in
// kKernel must match this signature, or the image's stack would be off after the call. The return
// value 0x20 is one of the two parts of the entry's result.
NTSTATUS __attribute__((stdcall)) TestCombine(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
  seenDriver = driver;
  seenPath = path;
  return 0x20;
}
// A second export, so that a layout can import more than one function.
void __attribute__((stdcall)) TestOther(int) {}

// The byte counts are those of a 32-bit build: two pointers make 8, one int makes 4. The loader
// compares them with decorated import names, which is how TestCombine@12 gets refused below.
constexpr Export kKernel[] = {
    MakeExport<&TestCombine, Convention::kStdcall, 8>("TestCombine"),
    MakeExport<&TestOther, Convention::kStdcall, 4>("TestOther"),
};
constexpr ExportModule kModules[] = {{"ntoskrnl.exe", kKernel}};

// The page rights /proc/self/maps shows for an address ("r-xp"), or "".
std::string RightsAt(uintptr_t address) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long lo = 0, hi = 0;
    char rights[8] = {};
    // A mapping includes lo but not hi. That matters where sections touch: base + 0x2000 is the
    // end of the code mapping and the start of the data mapping, and must report the data's
    // rights. The width in %7s leaves room for the terminating zero.
    if (std::sscanf(line.c_str(), "%lx-%lx %7s", &lo, &hi, rights) == 3 && address >= lo &&
        address < hi)
      return rights;
  }
  // An unmapped address gives an empty string, which equals none of the expected rights.
  return "";
}

TEST(DriverImage, LoadsRelocatesBindsProtectsAndRuns) {
  ImageLayout layout;
  layout.imports.push_back({"NTOSKRNL.EXE", "TestOther"});  // module names compare without case
  std::string why;
  auto image = DriverImage::Load(WriteImage(layout), kModules, &why);
  ASSERT_TRUE(image) << why;
  EXPECT_NE(image->Base(), layout.imageBase);  // so the relocations mattered
  EXPECT_EQ(image->RelocationsApplied(), 2u);
  // Imports are listed in the layout's order, and the module name keeps the image's spelling
  // although it was matched without case.
  EXPECT_EQ(image->Imports(),
            (std::vector<std::string>{"ntoskrnl.exe!TestCombine", "NTOSKRNL.EXE!TestOther"}));
  // One address from the headers and from each of the three sections, at steps of 0x1000. The code
  // page is executable but not writable, the data page writable but not executable, and the other
  // two can just be read.
  EXPECT_EQ(RightsAt(image->Base()), "r--p");
  EXPECT_EQ(RightsAt(image->Base() + 0x1000), "r-xp");
  EXPECT_EQ(RightsAt(image->Base() + 0x2000), "rw-p");
  EXPECT_EQ(RightsAt(image->Base() + 0x3000), "r--p");

  DRIVER_OBJECT driver{};
  UNICODE_STRING path{};
  EXPECT_EQ(image->CallEntry(&driver, &path), 0x120);  // the import's 0x20 + the data word
  // The entry must hand both of its arguments on to the import unchanged.
  EXPECT_EQ(seenDriver, &driver);
  EXPECT_EQ(seenPath, &path);
}

TEST(DriverImage, StackProbesPassTheCallThroughAndRecordItsDepth) {
  LoadOptions measure;
  measure.measureStack = true;
  std::string why;
  auto image = DriverImage::Load(WriteImage({}), kModules, &why, measure);
  ASSERT_TRUE(image) << why;
  // Loading runs none of the image's code, so the record is still empty.
  EXPECT_EQ(image->DeepestStack().threadBytes, 0u);
  DRIVER_OBJECT driver{};
  UNICODE_STRING path{};
  // A local of this frame; its address marks how deep the stack is before the entry is called.
  uint8_t here = 0;
  EXPECT_EQ(image->CallEntry(&driver, &path), 0x120);
  EXPECT_EQ(seenDriver, &driver);
  EXPECT_EQ(seenPath, &path);
  const StackRecord deepest = image->DeepestStack();
  // The entry pushed the two arguments, so the call's stack pointer lies two words below its own
  // return address into the loader; then come the pushed return address and the arguments.
  EXPECT_EQ(deepest.imageBytes, 12u);
  EXPECT_EQ(deepest.imageImport, "ntoskrnl.exe!TestCombine");
  // The image makes a single imported call, so both depths were reached at the same import.
  EXPECT_EQ(deepest.threadImport, "ntoskrnl.exe!TestCombine");
  // This thread's stack down to here, and then only the entry call's frames deeper.
  pthread_attr_t attr;
  void* low = nullptr;
  size_t size = 0;
  // Gives the lowest address of this thread's stack and its size. The stack grows down, so its top
  // is low + size, and the distance from there to here is the depth. With low 0x1000, size 0x9000
  // and here at 0x9F00, that is 0x100 bytes.
  ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
  pthread_attr_getstack(&attr, &low, &size);
  pthread_attr_destroy(&attr);
  const uintptr_t depthHere =
      reinterpret_cast<uintptr_t>(low) + size - reinterpret_cast<uintptr_t>(&here);
  // threadBytes counts from the top of the thread's stack and so includes the test's and the
  // loader's frames, which imageBytes leaves out. It must exceed the depth here, because the call
  // starts from this frame, but by less than 1024 bytes.
  EXPECT_GT(deepest.threadBytes, depthHere);
  EXPECT_LT(deepest.threadBytes, depthHere + 1024);
}

TEST(DriverImage, ChecksumIsTheFilesOnesComplementSumPlusItsLength) {
  // Words 0x0201 + 0x0403 + 0xFFFF = 0x10603, the carry folded in: 0x0604; the field's four
  // bytes count as zero; the odd last byte 0x0009; then the length, 11.
  const std::vector<uint8_t> file = {1, 2, 3, 4, 0xFF, 0xFF, 0x55, 0x66, 0x77, 0x88, 9};
  // The 6 is the offset of the checksum field, the bytes 0x55 to 0x88. The sum goes on as 0x0604 +
  // 0x0009 = 0x060D, and adding 0x0B gives 0x0618.
  EXPECT_EQ(ImageChecksum(file, 6), 0x0618u);
}

// One fault and the message it must cause. layout edits the description before the file is
// written, damage edits the finished bytes, and an empty function skips that step. message need
// only be a part of the loader's text.
struct BadImage {
  const char* what;
  std::function<void(ImageLayout&)> layout;
  std::function<void(std::vector<uint8_t>&)> damage;
  const char* message;
};

TEST(DriverImage, EachFaultFailsTheLoadWithItsOwnMessage) {
  const BadImage cases[] = {
      {"missing import",
       [](ImageLayout& s) { s.imports[0].name = "TestAbsent"; },
       {},
       "ntoskrnl.exe!TestAbsent is not exported by the platform"},
      {"unknown module",
       [](ImageLayout& s) {
         // The default import stays in front and can be bound, so the loader has to get as far as
         // the second module to fail.
         s.imports.push_back({"ks.sys", "KsGet"});
       },
       {},
       "it imports from ks.sys, which the platform does not provide"},
      {"wrong decoration",
       [](ImageLayout& s) { s.imports[0].name = "TestCombine@12"; },
       {},
       "ntoskrnl.exe!TestCombine@12 is decorated for stdcall with 12 argument bytes, but the "
       "platform's TestCombine is stdcall with 8"},
      {"wrong convention",
       [](ImageLayout& s) { s.imports[0].name = "@TestCombine@8"; },
       {},
       "is decorated for fastcall with 8 argument bytes"},
      {"by ordinal",
       [](ImageLayout& s) { s.imports[0].byOrdinal = true; },
       {},
       "imports ordinal 7 of ntoskrnl.exe"},
      {"no relocations",
       [](ImageLayout& s) { s.relocations = false; },
       {},
       "the image has no base relocations"},
      {"damaged checksum",
       {},
       [](std::vector<uint8_t>& f) { f[kCodeFileOffset + 1] ^= 1; },
       "does not match the file"},
      {"section does not fit",
       [](ImageLayout& s) { s.dataVirtualSize = 0x3000; },
       {},
       "section 1 (.data) of 0x3000 bytes at 0x2000 does not fit in the image of 0x4000 bytes"},
      {"section data past the file",
       [](ImageLayout& s) { s.dataRawPointer = 0x700; },
       {},
       "section 1 (.data)'s 0x200 bytes at file offset 0x700 lie past the end of the file"},
      {"writable code",
       [](ImageLayout& s) { s.dataCharacteristics |= kSectionExecute; },
       {},
       "section 1 (.data) is both writable and executable"},
      {"relocation type",
       [](ImageLayout& s) { s.extraRelocationType = 10; },
       {},
       "relocation type 10 at 0x1000 is not supported"},
      {"thread-local storage", [](ImageLayout& s) { s.tlsSize = 24; }, {}, "thread-local storage"},
      {"not native", [](ImageLayout& s) { s.subsystem = 2; }, {}, "subsystem 2 is not native"},
      {"64-bit machine",
       [](ImageLayout& s) { s.machine = 0x8664; },
       {},
       "machine 0x8664 is not 32-bit x86"},
      {"not 32-bit",
       [](ImageLayout& s) { s.characteristics &= ~kFile32BitMachine; },
       {},
       "not marked for a 32-bit machine"},
      {"small sections",
       [](ImageLayout& s) { s.sectionAlignment = 0x200; },
       {},
       "section alignment 0x200 is not a whole number of pages"},
      {"no MZ", {}, [](std::vector<uint8_t>& f) { f[0] = 'X'; }, "no MZ signature"},
      {"PE offset outside",
       {},
       [](std::vector<uint8_t>& f) { f[0x3D] = 0x40; },
       "the PE header offset 0x4040 lies outside the file"},
      {"no PE signature", {}, [](std::vector<uint8_t>& f) { f[0x41] = 'X'; }, "no PE signature"},
      {"cut short",
       {},
       [](std::vector<uint8_t>& f) { f.resize(40); },
       "too short for a DOS header"},
  };
  for (const BadImage& c : cases) {
    // A fresh layout for each case, so that one fault does not carry over into the next.
    ImageLayout layout;
    if (c.layout) c.layout(layout);
    std::vector<uint8_t> file = WriteImage(layout);
    // Changed bytes also put the checksum out, yet the cases that damage the DOS or PE header
    // expect messages about the header. The loader must therefore check the headers before the
    // checksum. The offset case sets the second byte of the field at 0x3C, turning 0x40 into
    // 0x4040.
    if (c.damage) c.damage(file);
    std::string why;
    EXPECT_EQ(DriverImage::Load(file, kModules, &why), nullptr) << c.what;
    // Checks that do not abort let the remaining cases run, and the case name shows which one
    // failed.
    EXPECT_NE(why.find(c.message), std::string::npos) << c.what << ": " << why;
  }
}

TEST(DriverImage, AFileThatCannotBeReadIsNamed) {
  std::string why;
  EXPECT_EQ(DriverImage::LoadFile("/nonexistent/qxcam710.sys", kModules, &why), nullptr);
  // Compared whole: the path and then the system's own text for a missing file, so the reason for
  // the failure must reach the caller too.
  EXPECT_EQ(why, "cannot read /nonexistent/qxcam710.sys: No such file or directory");
}

}  // namespace
}  // namespace qx::pe::test
