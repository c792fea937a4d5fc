// qxcam settings show | reset: the camera's settings store (the registry the driver reads).
//   show:  every key the driver reads or writes, with its values;
//   reset: writes the installation's keys and defaults again and forgets the stored picture
//          settings;
//   set:   writes single values, checked against their ranges, without the camera.
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "libqxcam/src/settings_store.h"
#include "support/camera_session.h"
#include "support/file_io.h"

namespace {

using qxtool::FailCommand;

void RunShow(const std::string& option) {
  const std::string dir = qxcam::SettingsDir(option);
  struct stat st {};
  const std::string store = dir + "/registry.txt";
  if (::stat(store.c_str(), &st) != 0) {
    std::printf(
        "settings store: %s (none yet: the first capture, or qxcam settings reset, "
        "installs it)\n",
        store.c_str());
    return;
  }
  std::printf("settings store: %s\nkeys under %s:\n", store.c_str(), qxcam::kSettingsRoot);
  std::fputs(qxcam::DescribeSettings(dir).c_str(), stdout);
}

void RunReset(const std::string& option) {
  const std::string dir = qxcam::SettingsDir(option);
  std::string why;
  if (!qxcam::ResetSettings(dir, &why))
    FailCommand("the settings store cannot be written: " + why, qxtool::kExitIo);
  std::printf(
      "settings store %s/registry.txt: installation defaults written, stored picture "
      "settings removed\n",
      dir.c_str());
}

// Writes values straight into the store, without the camera: the way to mend a value that keeps
// the camera from starting. All are checked before any is written.
void RunSet(const std::string& option, const std::vector<std::string>& assignments) {
  const std::string dir = qxcam::SettingsDir(option);
  std::string why;
  for (const std::string& a : assignments) {
    const size_t eq = a.find('=');
    const qxcam::StoredSetting* s =
        qxcam::FindStoredSetting(eq == std::string::npos ? a : a.substr(0, eq), &why);
    if (s == nullptr) FailCommand(why, qxtool::kExitUsage);
  }
  for (const std::string& a : assignments) {
    int code = 0;
    if (!qxcam::SetStoredValue(dir, a, &why, &code)) FailCommand(why, code);
    std::printf("%s\n", why.c_str());
  }
}

}  // namespace

void RegisterCommand_settings(CLI::App& app) {
  CLI::App* s = app.add_subcommand("settings", "The camera's settings store (its registry)");
  s->require_subcommand(1);
  auto show = std::make_shared<std::string>();
  CLI::App* sh = s->add_subcommand("show", "Print the keys and values of the settings store");
  sh->add_option("--registry", *show,
                 "Settings store directory (default $XDG_STATE_HOME/qxcam/registry)");
  sh->callback([show] { RunShow(*show); });
  auto reset = std::make_shared<std::string>();
  CLI::App* r = s->add_subcommand(
      "reset",
      "Write the installation's keys and defaults again and forget the stored picture settings");
  r->add_option("--registry", *reset,
                "Settings store directory (default $XDG_STATE_HOME/qxcam/registry)");
  r->callback([reset] { RunReset(*reset); });
  struct SetArgs {
    std::string registry;
    std::vector<std::string> assignments;
  };
  auto set = std::make_shared<SetArgs>();
  CLI::App* st = s->add_subcommand(
      "set",
      "Write stored values (NAME=VALUE, or KEY\\NAME=VALUE where two keys have the name) without "
      "the camera, each checked against its range: e.g. BandWidthSetting=7, AEMETHOD=2");
  st->add_option("NAME=VALUE", set->assignments, "Values to store")->required();
  st->add_option("--registry", set->registry,
                 "Settings store directory (default $XDG_STATE_HOME/qxcam/registry)");
  st->callback([set] { RunSet(set->registry, set->assignments); });
}
