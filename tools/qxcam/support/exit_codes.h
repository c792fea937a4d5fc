// The exit codes of every qxcam command, and the text that --help and the README show for them.
#pragma once

namespace qxtool {

enum ExitCode : int {
  kExitOk = 0,
  kExitUsage = 1,         // unknown command or option, a bad value, a refused output target
  kExitInput = 2,         // the input was rejected or is damaged
  kExitIo = 3,            // a file or device operation failed (cannot open, disk full, removed)
  kExitInterrupted = 130  // stopped by Ctrl-C or SIGTERM (what was finished is kept)
};

inline constexpr const char* kExitCodeHelp =
    "Exit codes: 0 success; 1 bad usage (unknown command or option, bad value); 2 input rejected "
    "or damaged; 3 device or I/O failure; 130 interrupted (Ctrl-C, SIGTERM).";

}  // namespace qxtool
