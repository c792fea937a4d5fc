// Loads a 32-bit x86 kernel-mode driver image (PE32, subsystem native) into this process and
// binds it to the platform: the headers are checked (each check has its own message), the
// sections mapped into zeroed memory, the base relocations applied, every import bound by module
// and name against the export tables given, and the page rights of each section set last. The
// image then runs on the platform like the linked driver: its DriverEntry (stdcall) is called with
// a driver object and a registry path, and from there the stream class calls it back.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/kernel/io.h"
#include "platform/pe/exports.h"

namespace qx::pe {

// The PE checksum of a file: 16-bit one's-complement sum of the file with its checksum field
// taken as zero, plus the file's length. `checkSumAt` is the field's offset.
uint32_t ImageChecksum(std::span<const uint8_t> file, size_t checkSumAt);

struct LoadOptions {
  // Binds every import through a probe that records how deep the stack is at the image's call
  // (see DeepestStacks); slower, for measuring.
  bool measureStack = false;
};

// How deep the stack went at the image's calls to the platform. `imageBytes`: the deepest run of
// the image's own frames, from where the platform last called into the image (found as the
// nearest return address into the platform's code above the call, so an estimate) down to the
// stack pointer at the call. `threadBytes`: the deepest stack from the top of the thread's stack
// at such a call (the platform's and the caller's frames count too: an upper bound). Each with
// the import called there.
struct StackRecord {
  uint32_t imageBytes = 0;
  std::string imageImport;
  uint32_t threadBytes = 0;
  std::string threadImport;
};

class DriverImage {
 public:
  // Null with a one-line reason ("not a driver image: ...", "cannot bind ...") on failure.
  static std::unique_ptr<DriverImage> Load(std::span<const uint8_t> file,
                                           std::span<const ExportModule> modules, std::string* why,
                                           const LoadOptions& options = {});
  // Reads the file first ("cannot read FILE: ..." when it cannot).
  static std::unique_ptr<DriverImage> LoadFile(const std::string& path,
                                               std::span<const ExportModule> modules,
                                               std::string* why, const LoadOptions& options = {});

  // With LoadOptions::measureStack: the deepest stack seen so far (zeros before any call).
  StackRecord DeepestStack() const;
  ~DriverImage();  // unmaps the image: nothing may still run in it
  DriverImage(const DriverImage&) = delete;
  DriverImage& operator=(const DriverImage&) = delete;

  uintptr_t Base() const { return base_; }
  uint32_t Size() const { return size_; }
  uint32_t PreferredBase() const { return preferredBase_; }
  uint32_t RelocationsApplied() const { return relocations_; }
  // Every bound import as "MODULE!Name".
  const std::vector<std::string>& Imports() const { return imports_; }

  // Calls the image's entry point (stdcall DriverEntry).
  NTSTATUS CallEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) const;

 private:
  DriverImage() = default;
  uintptr_t base_ = 0;
  uint32_t size_ = 0;   // mapped bytes (whole pages)
  uint32_t entry_ = 0;  // RVA
  uint32_t preferredBase_ = 0;
  uint32_t relocations_ = 0;
  std::vector<std::string> imports_;
  struct Probes;
  std::unique_ptr<Probes> probes_;  // the stack probes, when measuring
};

}  // namespace qx::pe
