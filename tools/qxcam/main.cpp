// qxcam: capture, decode, convert and play what the camera system handles.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <new>
#include <string>

#include "support/exit_codes.h"
#include "support/interrupt.h"
#include "support/progress.h"

void RegisterCommands(CLI::App& app);

namespace {

// "qxcam frame decode" for the deepest command the parser reached.
std::string CommandPath(const CLI::App& app) {
  std::string path = app.get_name().empty() ? "qxcam" : app.get_name();
  const CLI::App* at = &app;
  for (;;) {
    const auto chosen = at->get_subcommands();
    if (chosen.empty()) break;
    at = chosen.front();
    path += " " + at->get_name();
  }
  return path;
}

std::string CommandNames(const CLI::App& app) {
  std::string names;
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
    names += (names.empty() ? "" : ", ") + sub->get_name();
  return names;
}

// Finds a command word that names no command (CLI11 would say "A subcommand is required" or
// that the word was not expected) and a missing command. Returns the message, or "".
std::string CheckCommandWords(CLI::App& app, int argc, char** argv) {
  CLI::App* at = &app;
  std::string path = "qxcam";
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (at->get_subcommands([](const CLI::App*) { return true; }).empty()) return "";
    if (!word.empty() && word[0] == '-') {
      // --help, --version and the like are the parser's; anything else here is unknown.
      const std::string name = word.substr(0, word.find('='));
      if (word == "--" || at->get_option_no_throw(name) != nullptr) return "";
      return "unknown option '" + name + "' (see " + path + " --help)";
    }
    CLI::App* next = nullptr;
    try {
      next = at->get_subcommand(word);
    } catch (const CLI::OptionNotFound&) {
      next = nullptr;
    }
    if (next == nullptr) {
      const std::string prefix = at == &app ? "" : path.substr(6) + " ";
      return "unknown command '" + prefix + word + "' (" + path + " has: " + CommandNames(*at) +
             "; see " + path + " --help)";
    }
    at = next;
    path += " " + word;
  }
  if (!at->get_subcommands([](const CLI::App*) { return true; }).empty())
    return "give a command: " + CommandNames(*at) + " (see " + path + " --help)";
  return "";
}

void AddFooters(CLI::App& app) {
  app.footer(std::string("\n") + qxtool::kExitCodeHelp + "\n");
  for (CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) AddFooters(*sub);
}

// What main() returns once the command is done: a report that did not reach standard output
// (a full disk, a reader that went away) is an I/O failure, whatever the command thought.
int Finish(int code) {
  errno = 0;
  std::cout.flush();
  const bool failed = std::fflush(stdout) != 0 || std::ferror(stdout) != 0 || !std::cout;
  if (failed && (code == qxtool::kExitOk || code == qxtool::kExitInterrupted)) {
    qxtool::EndProgressLine();
    std::fprintf(stderr, "qxcam: cannot write standard output: %s\n",
                 std::strerror(errno != 0 ? errno : EIO));
    return qxtool::kExitIo;
  }
  return code;
}

int Run(int argc, char** argv) {
  qxtool::InstallInterruptHandlers();
  CLI::App app{"qxcam: the USB camera system's command-line tool"};
  app.name("qxcam");
  app.set_version_flag("--version", "qxcam " QXCAM_VERSION, "Print the version and exit");
  app.require_subcommand(1);
  RegisterCommands(app);
  AddFooters(app);
  if (const std::string problem = CheckCommandWords(app, argc, argv); !problem.empty()) {
    std::fprintf(stderr, "qxcam: %s\n", problem.c_str());
    return qxtool::kExitUsage;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::RuntimeError& e) {
    // A command's own failure (its message is printed) or its exit code.
    return e.get_exit_code();
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    const std::string command = CommandPath(app);
    const std::string where = command == "qxcam" ? "" : command.substr(6) + ": ";
    std::fprintf(stderr, "qxcam: %s%s (see %s --help)\n", where.c_str(), e.what(), command.c_str());
    return qxtool::kExitUsage;
  } catch (const std::bad_alloc&) {
    qxtool::EndProgressLine();
    std::fprintf(stderr, "qxcam: out of memory\n");
    return qxtool::kExitIo;
  } catch (const std::exception& e) {
    qxtool::EndProgressLine();
    std::fprintf(stderr, "qxcam: %s\n", e.what());
    return qxtool::kExitIo;
  }
  return qxtool::kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that goes away shows as a failed write (exit 3), not as death by SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  return Finish(Run(argc, argv));
}
