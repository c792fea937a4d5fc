// qxcam props: the camera's properties with their ranges, defaults and current values, read
// through the driver the way a capture application reads them. A stream is configured first
// (the driver applies the stored picture settings then), so the values are the ones a capture
// starts with; --set changes them, and the driver saves them when the stream closes.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "qxcam/qxcam.h"
#include "support/camera_session.h"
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
  std::unique_ptr<qxtool::Session> session = qxtool::StartSession(a.session);
  qxcam_device_handle* h = session->Handle();
  if (qxcam_get_formats(h, nullptr, 0) <= 0)
    FailCommand("the driver offers no format", qxtool::kExitIo);
  for (const auto& s : sets) {
    bool usage = false;
    if (!qxtool::ApplyPropertySetting(h, s, &why, &usage))
      FailCommand(why + (usage ? "" : qxtool::StoredValueHint(a.session)),
                  usage ? qxtool::kExitUsage : qxtool::kExitIo);
  }

  std::printf("%-22s %-8s %-10s %-8s %-10s %s\n", "property", "set", "range", "default", "current",
              "meaning");
  std::vector<uint32_t> ids(size_t(std::max(0, qxcam_list_controls(h, nullptr, 0))));
  qxcam_list_controls(h, ids.data(), ids.size());
  for (uint32_t id : ids) {
    qxcam_control_info c{};
    qxcam_describe_control(nullptr, id, &c);
    std::string range = "-", def = "-", current = "-";
    const int r = qxcam_describe_control(h, id, &c);
    if (c.flags & QXCAM_CONTROL_PUBLISHED) {
      range = std::to_string(c.minimum) + ".." + std::to_string(c.maximum);
      def = std::to_string(c.default_value);
    } else if ((c.flags & QXCAM_CONTROL_CAMERA) && (c.flags & QXCAM_CONTROL_WRITABLE) &&
               c.maximum <= 0xFFFF) {
      range = std::to_string(c.minimum) + ".." + std::to_string(c.maximum);
    }
    if (!(c.flags & QXCAM_CONTROL_READABLE)) {
      current = "(set only)";
    } else if (r == QXCAM_SUCCESS) {
      current = std::to_string(c.current);
      if (c.flags & QXCAM_CONTROL_AUTO)
        current += (c.value_flags & QXCAM_CONTROL_VALUE_AUTO) ? " (auto)" : " (manual)";
    } else {
      current = "(" + qxtool::LibraryError(r) + ")";
    }
    std::printf("%-22s %-8s %-10s %-8s %-10s %s\n", c.name,
                (c.flags & QXCAM_CONTROL_CAMERA) ? "camera" : "procamp", range.c_str(), def.c_str(),
                current.c_str(), c.description);
  }
  const std::string findings = session->Close();
  if (!findings.empty()) std::fprintf(stderr, "qxcam: warning: %s", findings.c_str());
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
