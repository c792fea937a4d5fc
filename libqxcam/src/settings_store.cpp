/*
 * Keeps the camera's settings as DWORD values in a registry-like store held in a directory. Two
 * tables drive the code: one gives the values an installation writes, the other the range accepted
 * for each value that can be set by name. Installing and resetting copy the first table into the
 * store, after a trial write has shown that the directory accepts files. Setting a value resolves
 * its name and checks its number against the second table, and the out-of-range report uses both
 * tables to suggest a repair. Functions that can fail return a result and put the reason in a
 * caller-supplied string.
 */
#include "libqxcam/src/settings_store.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#include "platform/kernel/runtime.h"

namespace qxcam {

namespace reg = qx::kernel::registry;

// Has no trailing backslash, because SettingsKey adds the separator. Values already stored are
// found only under this exact path, so changing it hides them.
const char* const kSettingsRoot = "\\Registry\\MACHINE\\SOFTWARE\\QX710B";

// Turns a key such as OPTION\MANUAL into the full path
// \Registry\MACHINE\SOFTWARE\QX710B\OPTION\MANUAL. The tables hold the short form, so each store
// call must pass through here.
std::string SettingsKey(const std::string& relative) {
  return std::string(kSettingsRoot) + "\\" + relative;
}

// Order matters, since installation writes the keys from top to bottom. Each value here also has a
// row in StoredSettings with the same spelling and a range that includes it.
// StoredValuesOutOfRange relies on that: it matches names exactly and offers these numbers as
// repairs.
const std::vector<SettingsKeyDefaults>& InstalledSettings() {
  static const std::vector<SettingsKeyDefaults> tree = {
      {"DEFAULT",
       {{"Brightness", 128},
        {"Hue", 180},
        {"Contrast", 64},
        {"Saturation", 64},
        {"Sharpness", 3},
        {"Whitebalance", 39},
        {"MaxWhitebalance", 48}}},
      {"OPTION\\MANUAL", {{"EXPOSURE", 0}, {"WHITEBALANCE", 0}}},
      {"OPTION\\AESETTING",
       {{"MaxShutterValue", 3846},
        {"MinShutterValue", 10},
        {"AETYPE", 2},
        {"AEMETHOD", 2},
        {"MaxPixelRate", 15}}},
      // The control key last: its presence marks a finished installation.
      {"QX710BCONTROL",
       {{"VideoSetting", 0},
        {"NotInitialize", 0},
        {"ControlStatus1", 0},
        {"ControlStatus6", 21},
        {"ControlStatus7", 10},
        {"AutoWhiteBalanceSetting", 1},
        {"AEiSetting", 2},
        {"74xx74", 0},
        {"AWBiSetting", 4},
        {"BandWidthSetting", 7},
        {"ColorMatrix", 0},
        {"GPIO_ON", 7},
        {"AUTOPOWER_INITIALIZE", 1},
        {"AUTOPOWER_FREEBANDWIDTH", 1},
        {"AUTOPOWER_RESTORE", 1},
        {"AUTOPOWER_PROGRAM", 1},
        {"ApplyRegistryValues", 1}}},
  };
  return tree;
}

// Sets which keys DescribeSettings prints, and in what order. It is wider than the installed tree:
// VIDEOPROCAMP, for one, is not created by installation and shows as absent until something is
// stored there.
const std::vector<std::string>& KnownSettingsKeys() {
  static const std::vector<std::string> keys = {
      "QX710BCONTROL", "OPTION\\MANUAL", "OPTION\\AESETTING", "DEFAULT",
      "VIDEOPROCAMP",  "STANDARD",       "HWSTATE",           "SNAP",
      "HWSNAP",        "BUFFER"};
  return keys;
}

std::string SettingsDir(const std::string& option) {
  return option.empty() ? reg::DefaultDir() : option;
}

// Finds out by trying, and creates the directory as a side effect. On false, why holds the reason;
// on true it is left untouched.
bool SettingsWritable(const std::string& dir, std::string* why) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  struct stat st {};
  // The outcome is judged by stat rather than by ec, so a directory that already exists passes
  // whatever creation reported. ec only supplies the better message when there is nothing there.
  if (::stat(dir.c_str(), &st) != 0) {
    *why = dir + ": " + (ec ? ec.message() : std::strerror(errno));
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *why = dir + " is not a directory";
    return false;
  }
  const std::string store = dir + "/registry.txt";
  // lstat does not follow links, so a symbolic link is refused even when it points to a regular
  // file: a rename would replace the link, not its target. A store that does not exist yet makes
  // lstat fail and is accepted.
  if (::lstat(store.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    *why = store + " is not a regular file";
    return false;
  }
  // The store is rewritten beside itself and renamed over: try exactly that kind of write.
  std::string probe = dir + "/.write-test.XXXXXX";
  // mkstemp overwrites the six X characters in place, so probe must be a writable string, and
  // unlink later needs the changed name.
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) {
    *why = dir + ": " + std::strerror(errno);
    return false;
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

namespace {

// Stops at the first failed write and leaves the earlier ones in place. Callers clear errno
// beforehand, because a nonzero value is added to the message as the cause and a stale one would
// mislead. An empty value list succeeds without touching the store.
bool WriteKey(const std::string& dir, const SettingsKeyDefaults& key, std::string* why) {
  for (const SettingsValue& v : key.values) {
    if (!reg::WriteDword(dir, SettingsKey(key.key), v.name, v.value)) {
      *why = "cannot write " + std::string(key.key) + "\\" + v.name + " in the settings store " +
             dir + (errno ? std::string(": ") + std::strerror(errno) : std::string());
      return false;
    }
  }
  return true;
}

}  // namespace

// Checks only that the keys exist; single values are examined once some key turns out to be
// absent. With all keys present it returns before the trial write, so a read-only store that is
// already installed is no failure.
InstallResult InstallSettingsIfMissing(const std::string& dir, std::string* why) {
  bool complete = true;
  for (const SettingsKeyDefaults& key : InstalledSettings())
    complete = complete && reg::KeyExists(dir, SettingsKey(key.key));
  if (complete) return InstallResult::kAlreadyInstalled;
  if (!SettingsWritable(dir, why)) return InstallResult::kFailed;
  // Values already stored (by an earlier run, or an installation cut short) keep what they
  // hold; only the missing ones are written.
  for (const SettingsKeyDefaults& key : InstalledSettings()) {
    // Collects what the key lacks. If Hue is stored as 200 and Contrast is absent, Contrast gets
    // 64 and Hue stays 200.
    SettingsKeyDefaults missing{key.key, {}};
    for (const SettingsValue& v : key.values)
      if (!reg::ReadDword(dir, SettingsKey(key.key), v.name)) missing.values.push_back(v);
    errno = 0;
    if (!WriteKey(dir, missing, why)) return InstallResult::kFailed;
  }
  return InstallResult::kInstalled;
}

// Overwrites installed values whatever they hold, unlike InstallSettingsIfMissing. A failure
// midway leaves the store partly reset, and running it again starts from the top.
bool ResetSettings(const std::string& dir, std::string* why) {
  if (!SettingsWritable(dir, why)) return false;
  for (const SettingsKeyDefaults& key : InstalledSettings()) {
    errno = 0;
    if (!WriteKey(dir, key, why)) return false;
  }
  // VIDEOPROCAMP has no installed values to go back to, so its values are deleted instead of
  // rewritten.
  for (const auto& [name, value] : reg::ListValues(dir, SettingsKey("VIDEOPROCAMP"))) {
    if (!reg::DeleteValue(dir, SettingsKey("VIDEOPROCAMP"), name)) {
      *why = "cannot remove VIDEOPROCAMP\\" + name + " from the settings store " + dir;
      return false;
    }
  }
  return true;
}

// Each row gives key, name, minimum and maximum, both ends included. The same name may appear
// under several keys, which FindStoredSetting reports as ambiguous. Names missing here cannot be
// set through SetStoredValue.
const std::vector<StoredSetting>& StoredSettings() {
  constexpr uint32_t kAny = 0xFFFFFFFFu;
  static const std::vector<StoredSetting> list = {
      {"QX710BCONTROL", "VideoSetting", 0, 15},  // bit 0: orientation; the low 4 bits are kept
      {"QX710BCONTROL", "NotInitialize", 0, 1},
      {"QX710BCONTROL", "ControlStatus1", 0, kAny},  // replaced by the format's value
      {"QX710BCONTROL", "ControlStatus6", 0, kAny},
      {"QX710BCONTROL", "ControlStatus7", 0, kAny},
      {"QX710BCONTROL", "ApplyRegistryValues", 0, 1},
      {"QX710BCONTROL", "AutoWhiteBalanceSetting", 0, 1},
      {"QX710BCONTROL", "AEiSetting", 0, 255},
      {"QX710BCONTROL", "74xx74", 0, 4},
      {"QX710BCONTROL", "AWBiSetting", 0, 255},
      // 0 leaves the stream no bandwidth (the camera cannot stream); above 7 means 7.
      {"QX710BCONTROL", "BandWidthSetting", 1, 7},
      {"QX710BCONTROL", "ColorMatrix", 0, 4},
      {"QX710BCONTROL", "GPIO_ON", 0, 7},
      {"QX710BCONTROL", "AUTOPOWER_INITIALIZE", 0, 1},
      {"QX710BCONTROL", "AUTOPOWER_FREEBANDWIDTH", 0, 1},
      {"QX710BCONTROL", "AUTOPOWER_RESTORE", 0, 1},
      {"QX710BCONTROL", "AUTOPOWER_PROGRAM", 0, 1},
      {"OPTION\\MANUAL", "EXPOSURE", 0, 1},
      {"OPTION\\MANUAL", "WHITEBALANCE", 0, 1},
      {"OPTION\\AESETTING", "MaxShutterValue", 0, 65535},
      {"OPTION\\AESETTING", "MinShutterValue", 0, 65535},
      {"OPTION\\AESETTING", "AETYPE", 0, 5},
      {"OPTION\\AESETTING", "AEMETHOD", 0, 3},
      {"OPTION\\AESETTING", "MaxPixelRate", 0, 15},
      {"DEFAULT", "Brightness", 0, 255},
      {"DEFAULT", "Hue", 0, 360},
      {"DEFAULT", "Contrast", 0, 128},
      {"DEFAULT", "Saturation", 0, 128},
      {"DEFAULT", "Sharpness", 0, 4},
      {"DEFAULT", "Whitebalance", 0, 48},
      {"DEFAULT", "MaxWhitebalance", 0, 48},
      {"VIDEOPROCAMP", "Brightness", 0, 255},
      {"VIDEOPROCAMP", "Contrast", 0, 128},
      {"VIDEOPROCAMP", "Hue", 0, 360},
      {"VIDEOPROCAMP", "Saturation", 0, 128},
      {"VIDEOPROCAMP", "Sharpness", 0, 4},
      {"VIDEOPROCAMP", "Gamma", 0, 1},
      {"VIDEOPROCAMP", "Colorenable", 0, 1},
      {"VIDEOPROCAMP", "Whitebalance", 0, 48},
      {"VIDEOPROCAMP", "BacklightCompensation", 0, 1},
      {"VIDEOPROCAMP", "ApplyRegistryValues", 0, 1},
  };
  return list;
}

// Accepts a bare name or one with its key, ignoring case. The result points into the static table,
// so the caller must not free it; null means no match or more than one, with why filled in.
const StoredSetting* FindStoredSetting(const std::string& text, std::string* why) {
  std::string key, name = text;
  // Splits at the last separator, since keys can contain one: OPTION/MANUAL/EXPOSURE gives key
  // OPTION\MANUAL and name EXPOSURE.
  if (const size_t cut = text.find_last_of("\\/"); cut != std::string::npos) {
    key = text.substr(0, cut);
    name = text.substr(cut + 1);
    for (char& c : key)
      if (c == '/') c = '\\';
  }
  const StoredSetting* found = nullptr;
  std::string where;
  int matches = 0;
  for (const StoredSetting& s : StoredSettings()) {
    if (::strcasecmp(s.name, name.c_str()) != 0) continue;
    // An empty key matches all keys. Thus "whitebalance" alone finds three rows and is refused,
    // while "default/whitebalance" finds one.
    if (!key.empty() && ::strcasecmp(s.key, key.c_str()) != 0) continue;
    found = &s;
    ++matches;
    where += (where.empty() ? "" : " and ") + std::string(s.key) + "\\" + s.name;
  }
  if (matches == 1) return found;
  if (matches == 0) {
    *why = "no stored setting \"" + text + "\" (qxcam settings show lists them)";
  } else {
    *why = "\"" + text + "\" is " + where + ": give the key too";
  }
  return nullptr;
}

// On failure, code is 1 for a bad request and 3 when the store cannot be written. It is also 1
// after success, so read it only when the result is false.
bool SetStoredValue(const std::string& dir, const std::string& assignment, std::string* message,
                    int* code) {
  *code = 1;
  const size_t eq = assignment.find('=');
  if (eq == std::string::npos || eq == 0 || eq + 1 == assignment.size()) {
    *message = "settings set takes NAME=VALUE (got \"" + assignment + "\")";
    return false;
  }
  const std::string value = assignment.substr(eq + 1);
  const StoredSetting* s = FindStoredSetting(assignment.substr(0, eq), message);
  if (s == nullptr) return false;
  errno = 0;
  char* end = nullptr;
  // Base 0 accepts decimal, 0x10 as 16 and 010 as 8. errno was cleared first because strtoll
  // reports overflow only through it; the check on end rejects trailing text such as "5x".
  const long long v = std::strtoll(value.c_str(), &end, 0);
  const std::string range = std::to_string(s->minimum) + ".." + std::to_string(s->maximum);
  if (errno != 0 || end == value.c_str() || *end != '\0') {
    *message = std::string(s->name) + ": \"" + value + "\" is not a number (" + range + ")";
    return false;
  }
  // Comparing before the cast matters: -1 is refused here instead of wrapping to 4294967295. No
  // maximum exceeds 32 bits, so the later uint32_t cast loses nothing.
  if (v < s->minimum || v > s->maximum) {
    *message = std::string(s->name) + "=" + value + " is out of range " + range;
    return false;
  }
  if (!SettingsWritable(dir, message)) {
    *message = "the settings store cannot be written: " + *message;
    *code = 3;
    return false;
  }
  if (!reg::WriteDword(dir, SettingsKey(s->key), s->name, uint32_t(v))) {
    *message =
        "cannot write " + std::string(s->key) + "\\" + s->name + " in the settings store " + dir;
    *code = 3;
    return false;
  }
  *message = std::string(s->key) + "\\" + s->name + " = " + std::to_string(v);
  return true;
}

// Returns an empty string when all is well. Values that are not stored are skipped, and only the
// first bad one is described; the others are just counted, so three bad values read as one plus "2
// more".
std::string StoredValuesOutOfRange(const std::string& dir, const std::string& registryOption) {
  std::string held, mend;
  int count = 0;
  for (const StoredSetting& s : StoredSettings()) {
    const std::optional<uint32_t> v = reg::ReadDword(dir, SettingsKey(s.key), s.name);
    if (!v || (*v >= s.minimum && *v <= s.maximum)) continue;
    if (count++ > 0) continue;
    held = std::string(s.key) + "\\" + s.name + " = " + std::to_string(*v) + " (range " +
           std::to_string(s.minimum) + ".." + std::to_string(s.maximum) + ")";
    // The installation's value where there is one.
    uint32_t good = s.maximum;
    // A value with no installed counterpart keeps the maximum as its suggestion. A stored
    // BandWidthSetting of 0 yields 7 from the installed tree, while a bad VIDEOPROCAMP\Gamma
    // yields its maximum, 1.
    for (const SettingsKeyDefaults& key : InstalledSettings())
      for (const SettingsValue& d : key.values)
        if (std::strcmp(key.key, s.key) == 0 && std::strcmp(d.name, s.name) == 0) good = d.value;
    mend = "qxcam settings set '" + std::string(s.key) + "\\" + s.name + "=" +
           std::to_string(good) + "'" +
           (registryOption.empty() ? "" : " --registry " + registryOption);
  }
  if (count == 0) return "";
  return "the settings store holds " + held +
         (count > 1 ? " and " + std::to_string(count - 1) + " more values out of range" : "") +
         ": " + mend + " mends it (qxcam settings reset restores every value)";
}

// Lists whatever the store holds under the known keys, including names that have no row in
// StoredSettings.
std::string DescribeSettings(const std::string& dir) {
  std::string out;
  for (const std::string& key : KnownSettingsKeys()) {
    out += "[" + key + "]\n";
    if (!reg::KeyExists(dir, SettingsKey(key))) {
      out += "  (absent)\n";
      continue;
    }
    const auto values = reg::ListValues(dir, SettingsKey(key));
    if (values.empty()) out += "  (no values)\n";
    for (const auto& [name, value] : values) {
      char line[160];
      // Shows the same 32 bits as signed decimal and as hex, so 0xFFFFFFFF appears as -1
      // (0xFFFFFFFF). snprintf keeps a long name from overrunning the buffer.
      std::snprintf(line, sizeof line, "  %-24s = %" PRId32 " (0x%08" PRIX32 ")\n", name.c_str(),
                    int32_t(value), value);
      out += line;
    }
  }
  return out;
}

}  // namespace qxcam
