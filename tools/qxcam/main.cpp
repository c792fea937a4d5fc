// qxcam: capture, decode, convert and play what the camera system handles.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>

void RegisterCommands(CLI::App& app);

int main(int argc, char** argv) {
  CLI::App app{"qxcam: the USB camera system's command-line tool"};
  app.require_subcommand(1);
  RegisterCommands(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qxcam: %s\n", e.what());
    return 1;
  }
  return 0;
}
