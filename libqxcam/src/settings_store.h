// The camera's settings store as an installation leaves it: the keys and values the driver
// reads when a stream starts, written with their installation defaults on first use, shown and
// reset by `qxcam settings`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qxcam {

// "\Registry\MACHINE\SOFTWARE\QX710B" and its keys.
extern const char* const kSettingsRoot;
std::string SettingsKey(const std::string& relative);  // kSettingsRoot + "\" + relative

struct SettingsValue {
  const char* name;
  uint32_t value;
};
struct SettingsKeyDefaults {
  const char* key;  // relative to kSettingsRoot
  std::vector<SettingsValue> values;
};

// The installed key tree in the order it is written: DEFAULT, OPTION\MANUAL, OPTION\AESETTING,
// and the control key last, so that an installation cut short leaves no control key and is
// made again at the next run.
const std::vector<SettingsKeyDefaults>& InstalledSettings();

// Every key the driver reads or writes, in the order `settings show` prints them.
const std::vector<std::string>& KnownSettingsKeys();

// The directory of the store for a --registry option (empty: the default place).
std::string SettingsDir(const std::string& option);

// Whether `dir` (and the store file in it, when present) can be written: the store is replaced
// by a file written beside it, so the directory must be writable. False with a reason.
bool SettingsWritable(const std::string& dir, std::string* why);

enum class InstallResult { kAlreadyInstalled, kInstalled, kFailed };

// Writes the installed key tree unless all its keys exist (first use, an installation cut
// short, or a store the driver made on its own without them): values already stored keep what
// they hold, the missing ones get their installation defaults. kFailed with a reason when the
// store cannot be written.
InstallResult InstallSettingsIfMissing(const std::string& dir, std::string* why);

// Writes every value of the installed tree again and forgets the stored picture settings (the
// values of VIDEOPROCAMP), as a new installation would leave the store. False with a reason.
bool ResetSettings(const std::string& dir, std::string* why);

// The store as text: one "[key]" line per known key, then "  Name = value (0xhex)" lines, or
// "  (absent)" for a key that does not exist.
std::string DescribeSettings(const std::string& dir);

}  // namespace qxcam
