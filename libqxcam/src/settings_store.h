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

// A value of the store a user may set, with the range the driver takes and uses it in (a value
// outside it is either refused by the driver or means the same as an end of the range).
struct StoredSetting {
  const char* key;  // relative to kSettingsRoot
  const char* name;
  uint32_t minimum, maximum;
};
const std::vector<StoredSetting>& StoredSettings();
// By "NAME" (when only one key has it) or "KEY\NAME" / "KEY/NAME", ignoring case. Null with a
// message when unknown or ambiguous.
const StoredSetting* FindStoredSetting(const std::string& name, std::string* why);

// `settings set NAME=VALUE`: checks the value against the range and writes it into the store,
// without the camera. False with a message; *code is the exit code (1 for a bad name or value,
// 3 when the store cannot be written).
bool SetStoredValue(const std::string& dir, const std::string& assignment, std::string* message,
                    int* code);

// Stored values outside their ranges, for the message of a camera that refuses to start because
// of one: "the settings store holds KEY\NAME = V (range A..B): qxcam settings set ... mends it".
// Empty when every value is in range.
std::string StoredValuesOutOfRange(const std::string& dir, const std::string& registryOption);

// The store as text: one "[key]" line per known key, then "  Name = value (0xhex)" lines, or
// "  (absent)" for a key that does not exist.
std::string DescribeSettings(const std::string& dir);

}  // namespace qxcam
