#include "libqxcam/src/settings_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/kernel/runtime.h"

namespace qxcam {

namespace reg = qx::kernel::registry;

const char* const kSettingsRoot = "\\Registry\\MACHINE\\SOFTWARE\\QX710B";

std::string SettingsKey(const std::string& relative) {
  return std::string(kSettingsRoot) + "\\" + relative;
}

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

bool SettingsWritable(const std::string& dir, std::string* why) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    *why = dir + ": " + (ec ? ec.message() : std::strerror(errno));
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *why = dir + " is not a directory";
    return false;
  }
  const std::string store = dir + "/registry.txt";
  if (::lstat(store.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    *why = store + " is not a regular file";
    return false;
  }
  // The store is rewritten beside itself and renamed over: try exactly that kind of write.
  std::string probe = dir + "/.write-test.XXXXXX";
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

InstallResult InstallSettingsIfMissing(const std::string& dir, std::string* why) {
  bool complete = true;
  for (const SettingsKeyDefaults& key : InstalledSettings())
    complete = complete && reg::KeyExists(dir, SettingsKey(key.key));
  if (complete) return InstallResult::kAlreadyInstalled;
  if (!SettingsWritable(dir, why)) return InstallResult::kFailed;
  // Values already stored (by an earlier run, or an installation cut short) keep what they
  // hold; only the missing ones are written.
  for (const SettingsKeyDefaults& key : InstalledSettings()) {
    SettingsKeyDefaults missing{key.key, {}};
    for (const SettingsValue& v : key.values)
      if (!reg::ReadDword(dir, SettingsKey(key.key), v.name)) missing.values.push_back(v);
    errno = 0;
    if (!WriteKey(dir, missing, why)) return InstallResult::kFailed;
  }
  return InstallResult::kInstalled;
}

bool ResetSettings(const std::string& dir, std::string* why) {
  if (!SettingsWritable(dir, why)) return false;
  for (const SettingsKeyDefaults& key : InstalledSettings()) {
    errno = 0;
    if (!WriteKey(dir, key, why)) return false;
  }
  for (const auto& [name, value] : reg::ListValues(dir, SettingsKey("VIDEOPROCAMP"))) {
    if (!reg::DeleteValue(dir, SettingsKey("VIDEOPROCAMP"), name)) {
      *why = "cannot remove VIDEOPROCAMP\\" + name + " from the settings store " + dir;
      return false;
    }
  }
  return true;
}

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
      std::snprintf(line, sizeof line, "  %-24s = %" PRId32 " (0x%08" PRIX32 ")\n", name.c_str(),
                    int32_t(value), value);
      out += line;
    }
  }
  return out;
}

}  // namespace qxcam
