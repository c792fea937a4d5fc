/*
 * Gives the commands their file input and output and ends them on failure. A failed check or read
 * prints one line and throws CLI::RuntimeError with the exit code, so control leaves through stack
 * unwinding and not through exit(). Reads work on raw descriptors, which have to be closed before
 * that throw. Writes go through OutputFile in the order Open, Write, Commit, with Abandon after a
 * failure at any of the three steps.
 */
#include "support/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "support/output_file.h"
#include "support/progress.h"

namespace qxtool {

void FailCommand(const std::string& message, int code) {
  EndProgressLine();
  std::fprintf(stderr, "qxcam: %s\n", message.c_str());
  throw CLI::RuntimeError(code);
}

void EndCommand(int code) {
  throw CLI::RuntimeError(code);
}

// This only proves that the file can be opened now; a later open can still fail and must be
// handled there.
void CheckInputFile(const std::string& path, const std::string& what) {
  if (path == "-") return;
  struct stat st {};
  // The directory test comes first because open() with O_RDONLY succeeds on a directory.
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    FailCommand(what + path + " is a directory", kExitUsage);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) FailCommand(what + "cannot open " + path + ": " + std::strerror(errno), kExitIo);
  ::close(fd);
}

std::string PictureName(const std::string& dir, uint64_t index, const char* ext) {
  char name[48];
  // Six digits are a minimum: index 7 gives frame-000007, index 1234567 keeps all seven digits.
  // The buffer leaves 20 characters for ext beside the longest 64-bit index.
  std::snprintf(name, sizeof name, "frame-%06llu.%s", static_cast<unsigned long long>(index), ext);
  return JoinPath(dir, name);
}

void WarnOfEarlierPictures(const std::string& dir, const char* ext) {
  std::error_code ec;
  uint64_t found = 0;
  const std::string suffix = std::string(".") + ext;
  // With ec, a directory that cannot be opened gives an empty loop, so there is no warning and no
  // exception.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("frame-", 0) == 0 && name.size() > suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      ++found;
  }
  if (found > 0)
    std::fprintf(stderr,
                 "qxcam: warning: %s already holds %llu pictures frame-*%s of an earlier run; "
                 "this run writes over them from frame-000000%s and leaves the rest\n",
                 dir.c_str(), static_cast<unsigned long long>(found), suffix.c_str(),
                 suffix.c_str());
}

std::vector<uint8_t> ReadWholeFile(const std::string& path, size_t maxBytes) {
  const std::string name = InputName(path);
  const bool standardInput = path == "-";
  const int fd = standardInput ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) FailCommand("cannot open " + name + ": " + std::strerror(errno), kExitIo);
  // FailCommand throws and fd has no owner, so the failure paths below call this first. Standard
  // input is left open.
  auto finish = [&] {
    if (!standardInput) ::close(fd);
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close() may change errno, so it is saved before finish().
    const int err = errno;
    finish();
    FailCommand("cannot read " + name + ": " + std::strerror(err), kExitIo);
  }
  if (S_ISDIR(st.st_mode)) {
    finish();
    FailCommand(name + " is a directory");
  }
  const bool regular = S_ISREG(st.st_mode);
  // Tested before the buffer is allocated, so an oversized file costs no memory.
  if (regular && uint64_t(st.st_size) > maxBytes) {
    finish();
    FailCommand(name + " is too large (" + std::to_string(st.st_size) + " bytes)", kExitInput);
  }
  // A regular file is read to its size; anything else (a pipe) to its end, in steps.
  std::vector<uint8_t> data(regular ? size_t(st.st_size) : size_t(64) << 10);
  size_t got = 0;
  for (;;) {
    // A pipe's buffer doubles from 64 KiB and may pass maxBytes. With a limit of 100000 it grows
    // from 65536 to 131072, so an input of 120000 bytes ends inside it and is caught by the test
    // after the loop.
    if (got == data.size()) {
      if (regular) break;
      if (data.size() > maxBytes) {
        finish();
        FailCommand(name + " is too large (more than " + std::to_string(maxBytes) + " bytes)",
                    kExitInput);
      }
      data.resize(data.size() * 2);
    }
    const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      finish();
      FailCommand("cannot read " + name + ": " + std::strerror(err), kExitIo);
    }
    if (n == 0) {
      if (regular) {
        finish();
        FailCommand("cannot read " + name + ": the file shrank while it was read", kExitIo);
      }
      break;
    }
    got += size_t(n);
  }
  finish();
  if (got > maxBytes)
    FailCommand(name + " is too large (more than " + std::to_string(maxBytes) + " bytes)",
                kExitInput);
  data.resize(got);
  return data;
}

namespace {

bool WriteWhole(const std::string& path, std::span<const uint8_t> data, std::string* error,
                int* code) {
  OutputFile out;
  // The first step that fails stops the chain. Its errno, text and code are taken before Abandon()
  // can disturb them.
  if (out.Open(path) && out.Write(data) && out.Commit()) return true;
  const int err = errno;
  *error = out.Error();
  *code = out.ErrorCode();
  out.Abandon();
  errno = err;
  return false;
}

}  // namespace

bool WriteFileAtomic(const std::string& path, std::span<const uint8_t> data) {
  std::string error;
  int code = 0;
  return WriteWhole(path, data, &error, &code);
}

void WriteFileOrFail(const std::string& path, std::span<const uint8_t> data) {
  std::string error;
  int code = 0;
  if (!WriteWhole(path, data, &error, &code)) FailCommand(error, code);
}

// width and height are written only when both numbers parse. "640x480" splits at index 3;
// "640x480x2" fails because the second number contains an 'x'.
bool ParseSize(const std::string& text, uint32_t& width, uint32_t& height) {
  const size_t x = text.find_first_of("xX");
  if (x == std::string::npos || x == 0 || x + 1 >= text.size()) return false;
  auto number = [](const std::string& s, uint32_t& out) {
    // At most five digits keeps v at 99999 or below, so the sum cannot overflow before the range
    // test.
    if (s.empty() || s.size() > 5) return false;
    uint32_t v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + uint32_t(c - '0');
    }
    if (v == 0 || v > 65535) return false;
    out = v;
    return true;
  };
  uint32_t w = 0, h = 0;
  if (!number(text.substr(0, x), w) || !number(text.substr(x + 1), h)) return false;
  width = w;
  height = h;
  return true;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  // An empty dir must not become "/name", which would point at the root directory.
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::string Upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return text;
}

}  // namespace qxtool
