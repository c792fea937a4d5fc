// File helpers of the qxcam tool: whole-file reads, safe writes, WxH sizes, names, command errors.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "support/exit_codes.h"

namespace qxtool {

// Prints "qxcam: <message>" on stderr and ends the command with exit code `code` (see
// exit_codes.h; main() turns the exception into the exit code).
[[noreturn]] void FailCommand(const std::string& message, int code = kExitUsage);
// Ends the command with `code` without a message (a summary was printed already).
[[noreturn]] void EndCommand(int code);

// Reads a whole file, or standard input for "-" (a FIFO or a device is read to its end too).
// FailCommand when it cannot be opened or read (kExitIo), is a directory (kExitUsage), or is
// larger than maxBytes (kExitInput).
std::vector<uint8_t> ReadWholeFile(const std::string& path, size_t maxBytes = size_t(1) << 30);

// Ends the command unless path ("-": standard input, always taken) can be opened for reading:
// "cannot open" (kExitIo) for a missing or unreadable file, kExitUsage for a directory. `what`
// starts the message ("--y4m: ").
void CheckInputFile(const std::string& path, const std::string& what = {});

// Writes a whole output the safe way (see output_file.h; "-" is standard output). False with
// errno set on failure; WriteFileOrFail ends the command instead (with the output's exit code).
bool WriteFileAtomic(const std::string& path, std::span<const uint8_t> data);
void WriteFileOrFail(const std::string& path, std::span<const uint8_t> data);

// Parses "WxH" (also "WXH"); both positive and at most 65535. False on anything else.
bool ParseSize(const std::string& text, uint32_t& width, uint32_t& height);

// The picture files of capture and play: DIR/frame-000000.EXT, frame-000001.EXT, ...
std::string PictureName(const std::string& dir, uint64_t index, const char* ext);
// Warns on stderr when DIR already holds pictures of that scheme (of an earlier run: those this
// run does not overwrite stay beside its own).
void WarnOfEarlierPictures(const std::string& dir, const char* ext);

// Joins a directory and a file name.
std::string JoinPath(const std::string& dir, const std::string& name);

// ASCII upper case (FourCC and format names are taken in any case).
std::string Upper(std::string text);

}  // namespace qxtool
