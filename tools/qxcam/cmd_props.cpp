// qxcam props: the camera's properties with their ranges, defaults and current values, read
// through the driver the way a capture application reads them. A stream is configured first
// (the driver applies the stored picture settings then), so the values are the ones a capture
// starts with; --set changes them, and the driver saves them when the stream closes.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/camera_props.h"
#include "support/camera_session.h"
#include "support/driver_host.h"
#include "support/file_io.h"

namespace {

using qxtool::FailCommand;

struct PropsArgs {
  qxtool::SessionArgs session;
  std::vector<std::string> sets;
};

void RunProps(const PropsArgs& a) {
  std::vector<qxtool::PropertySetting> sets;
  std::string why;
  for (const std::string& s : a.sets) {
    qxtool::PropertySetting p;
    if (!qxtool::ParsePropertySetting(s, &p, &why)) FailCommand(why, qxtool::kExitUsage);
    sets.push_back(p);
  }
  std::unique_ptr<qxtool::DriverHost> host = qxtool::StartSession(a.session);
  if (host->Formats().empty()) FailCommand("the driver offers no format", qxtool::kExitIo);
  std::unique_ptr<qx::stream::Pin> pin =
      qxtool::OpenPinOrFail(*host, host->Formats().front(), a.session);
  for (const auto& s : sets) {
    bool usage = false;
    if (!qxtool::ApplyPropertySetting(host->Device(), s, &why, &usage))
      FailCommand(why, usage ? qxtool::kExitUsage : qxtool::kExitIo);
  }

  std::printf("%-22s %-8s %-10s %-8s %-10s %s\n", "property", "set", "range", "default", "current",
              "meaning");
  for (const qxtool::CameraProperty& p : qxtool::CameraProperties()) {
    std::string range = "-", def = "-", current = "-";
    if (const auto r = qxtool::PublishedRangeOf(host->Device(), p)) {
      range = std::to_string(r->minimum) + ".." + std::to_string(r->maximum);
      if (r->defaultValue) def = std::to_string(*r->defaultValue);
    } else if (p.custom && p.settable && p.id != 6) {
      range = std::to_string(p.minimum) + ".." + std::to_string(p.maximum);
    }
    qxtool::PropertyValue v;
    // The camera set's items 6 to 8 only act when set; a get of them answers a constant.
    const bool setOnly = p.custom && p.id >= 6;
    const NTSTATUS status =
        setOnly ? STATUS_SUCCESS : qxtool::GetCameraProperty(host->Device(), p, &v);
    if (setOnly) {
      current = "(set only)";
    } else if (NT_SUCCESS(status)) {
      current = std::to_string(v.value);
      if (!p.custom && p.id == 7)
        current += (v.flags & KSPROPERTY_VIDEOPROCAMP_FLAGS_AUTO) ? " (auto)" : " (manual)";
    } else {
      current = "(" + qxtool::StatusText(status) + ")";
    }
    std::printf("%-22s %-8s %-10s %-8s %-10s %s\n", p.name, p.custom ? "camera" : "procamp",
                range.c_str(), def.c_str(), current.c_str(), p.meaning);
  }
  pin->Close();
  pin.reset();
  const std::string findings = host->Shutdown();
  if (!findings.empty())
    std::fprintf(stderr, "qxcam: warning: the driver left things behind at teardown:\n%s",
                 findings.c_str());
}

}  // namespace

void RegisterCommand_props(CLI::App& app) {
  auto args = std::make_shared<PropsArgs>();
  CLI::App* p = app.add_subcommand(
      "props",
      "List the camera's properties (ranges, defaults, current values); --set changes them");
  p->add_option("--set", args->sets,
                "NAME=VALUE, repeatable, as for qxcam capture; the driver saves the picture "
                "settings when the stream closes");
  qxtool::AddSessionOptions(p, args->session);
  p->callback([args] { RunProps(*args); });
}
