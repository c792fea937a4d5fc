// File helpers of the qxcam tool: whole-file reads, atomic writes, WxH sizes, command errors.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qxtool {

// Prints "qxcam: <message>" on stderr and ends the command with exit code `code`.
[[noreturn]] void FailCommand(const std::string& message, int code = 1);

// Reads a whole file; FailCommand with a clear message when it cannot be opened or read, or is
// larger than maxBytes.
std::vector<uint8_t> ReadWholeFile(const std::string& path, size_t maxBytes = size_t(1) << 30);

// Writes a file atomically: a temporary file next to it, then renamed over it. False (with
// errno set) on failure; WriteFileOrFail ends the command instead.
bool WriteFileAtomic(const std::string& path, std::span<const uint8_t> data);
void WriteFileOrFail(const std::string& path, std::span<const uint8_t> data);

// Parses "WxH" (also "WXH"); both positive and at most 65535. False on anything else.
bool ParseSize(const std::string& text, uint32_t& width, uint32_t& height);

// Joins a directory and a file name.
std::string JoinPath(const std::string& dir, const std::string& name);

}  // namespace qxtool
