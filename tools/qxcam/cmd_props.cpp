// qxcam props: the camera's properties with their ranges, defaults and current values, read
// through the driver the way a capture application reads them. A stream is configured first
// (the driver applies the stored picture settings then), so the values are the ones a capture
// starts with; --set changes them, and the driver saves them when the stream closes.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libqxcam/src/settings_store.h"
#include "platform/kernel/runtime.h"
#include "qxcam/qxcam.h"
#include "support/camera_session.h"
#include "support/file_io.h"

namespace {

using qxtool::FailCommand;

// Parses the --set texts, starts a camera session, applies the settings and then reads the
// controls back, so the output shows the values after the changes. One path builds
// machine-readable text for --json and --get as a single string; the other prints a table row by
// row. Both describe a control first without and then with the camera, and replace the driver's
// answer by the stored value for the one control that needs it. Both end by closing the session
// and passing its findings to stderr as a warning.
struct PropsArgs {
  qxtool::SessionArgs session;
  std::vector<std::string> sets, gets;
  bool json = false;
};

// VideoSetting is a value the driver takes but does not give back (its get answers 0): what it
// holds is the stored value, which a stream start loads.
std::optional<uint32_t> StoredOnly(const qxcam_control_info& c, const qxtool::SessionArgs& a) {
  // An empty result tells the callers to use the value from the driver.
  if (c.id != QXCAM_CONTROL_VIDEO_SETTING) return std::nullopt;
  return qx::kernel::registry::ReadDword(qxtool::RegistryDirOf(a),
                                         qxcam::SettingsKey("QX710BCONTROL"), "VideoSetting");
}

// A JSON string of a control's name or description (plain ASCII text).
std::string JsonText(const char* text) {
  std::string out = "\"";
  for (const char* c = text; *c; ++c) {
    // Quotes and backslashes get a backslash in front, and control characters below 0x20 are
    // dropped. The cast keeps bytes from 0x80 up from counting as negative, which would drop them
    // too.
    if (*c == '"' || *c == '\\') out += '\\';
    if (static_cast<unsigned char>(*c) >= 0x20) out += *c;
  }
  return out + "\"";
}

// One control as a JSON object: what a camera program lists for each control.
std::string JsonControl(const qxcam_control_info& c, bool known) {
  // Being readable by its flags is not enough: if the query on the camera failed, the current
  // value is printed as null and not as a stale number.
  const bool readable = (c.flags & QXCAM_CONTROL_READABLE) && known;
  // There is no type field to consult; a range of exactly 0 to 1 is what makes a control a bool.
  const bool boolean = c.minimum == 0 && c.maximum == 1;
  std::string flags;
  for (const auto& [bit, name] :
       {std::pair{QXCAM_CONTROL_READABLE, "read"}, std::pair{QXCAM_CONTROL_WRITABLE, "write"},
        std::pair{QXCAM_CONTROL_AUTO, "auto"}})
    if (c.flags & bit) flags += std::string(flags.empty() ? "" : ",") + "\"" + name + "\"";
  std::string out = "{\"name\":" + JsonText(c.name) + ",\"set\":\"" +
                    ((c.flags & QXCAM_CONTROL_CAMERA) ? "camera" : "procamp") + "\",\"type\":\"" +
                    (boolean ? "bool" : "int") + "\",\"minimum\":" + std::to_string(c.minimum) +
                    ",\"maximum\":" + std::to_string(c.maximum) +
                    ",\"step\":" + std::to_string(c.step);
  // Without the published flag the default is printed as null, so a reader does not mistake it for
  // a real value.
  out += ",\"default\":" +
         ((c.flags & QXCAM_CONTROL_PUBLISHED) ? std::to_string(c.default_value) : "null");
  out += ",\"current\":" + (readable ? std::to_string(c.current) : "null");
  // The auto key is left out for controls that have no automatic mode, so its absence differs from
  // false.
  if (c.flags & QXCAM_CONTROL_AUTO)
    out +=
        std::string(",\"auto\":") + ((c.value_flags & QXCAM_CONTROL_VALUE_AUTO) ? "true" : "false");
  return out + ",\"flags\":[" + flags + "],\"meaning\":" + JsonText(c.description) + "}";
}

void RunProps(const PropsArgs& a) {
  std::vector<qxtool::PropertySetting> sets;
  std::string why;
  // Every setting is parsed before the session starts, so a mistyped one ends the command before
  // any property has changed.
  for (const std::string& s : a.sets) {
    qxtool::PropertySetting p;
    if (!qxtool::ParsePropertySetting(s, &p, &why)) FailCommand(why, qxtool::kExitUsage);
    sets.push_back(p);
  }
  std::unique_ptr<qxtool::Session> session = qxtool::StartSession(a.session);
  qxcam_device_handle* h = session->Handle();
  if (qxcam_get_formats(h, nullptr, 0) <= 0)
    FailCommand("the driver offers no format", qxtool::kExitIo);
  // Settings are applied in the order given. If one fails, those before it have already been
  // passed to the driver. A usage error gets its own exit code and goes without the hint on stored
  // values.
  for (const auto& s : sets) {
    bool usage = false;
    if (!qxtool::ApplyPropertySetting(h, s, &why, &usage))
      FailCommand(why + (usage ? "" : qxtool::StoredValueHint(a.session)),
                  usage ? qxtool::kExitUsage : qxtool::kExitIo);
  }

  // The first call, without a buffer, asks for the count. A negative error code is raised to 0,
  // since as a size_t it would ask for an enormous vector.
  std::vector<uint32_t> ids(size_t(std::max(0, qxcam_list_controls(h, nullptr, 0))));
  qxcam_list_controls(h, ids.data(), ids.size());
  // --get NAME...: only those, as NAME=VALUE lines (or JSON objects).
  if (!a.gets.empty()) {
    // The full list gives way to the requested names, in the order they were asked for; a name
    // given twice is printed twice.
    ids.clear();
    for (const std::string& name : a.gets) {
      uint32_t id = 0;
      if (qxcam_find_control(name.c_str(), &id) != QXCAM_SUCCESS)
        FailCommand("--get: no property \"" + name + "\" (qxcam props lists them)");
      ids.push_back(id);
    }
  }
  if (a.json || !a.gets.empty()) {
    // Brackets and commas belong to the full JSON list. With --get each object stands on its own
    // line instead, so the output is then a series of objects and not an array.
    std::string out = a.json && a.gets.empty() ? "[" : "";
    for (size_t i = 0; i < ids.size(); ++i) {
      qxcam_control_info c{};
      // The call without a camera fills in the general description, which gives the code below a
      // name and flags to work with if the call on the camera fails.
      qxcam_describe_control(nullptr, ids[i], &c);
      const bool known = qxcam_describe_control(h, ids[i], &c) == QXCAM_SUCCESS;
      if (a.json) {
        // Put in before formatting, but JsonControl still prints null if the control is not
        // readable or the query failed.
        if (const auto stored = StoredOnly(c, a.session)) c.current = *stored;
        out += (i && a.gets.empty() ? ",\n " : "") + JsonControl(c, known) +
               (a.gets.empty() ? "" : "\n");
      } else if (const auto stored = StoredOnly(c, a.session)) {
        out += std::string(c.name) + "=" + std::to_string(*stored) + "\n";
      } else if (!(c.flags & QXCAM_CONTROL_READABLE) || !known) {
        // Text is printed after the loop, so one unreadable name means that no values reach
        // stdout, not even those collected before it. JSON output shows null in this case and goes
        // on.
        FailCommand(std::string(c.name) + " cannot be read (it is only set)");
      } else {
        out += std::string(c.name) + "=" + std::to_string(c.current) + "\n";
      }
    }
    std::fputs((out + (a.json && a.gets.empty() ? "]\n" : "")).c_str(), stdout);
    const std::string findings = session->Close();
    if (!findings.empty()) std::fprintf(stderr, "qxcam: warning: %s", findings.c_str());
    return;
  }

  std::printf("%-22s %-8s %-10s %-8s %-10s %s\n", "property", "set", "range", "default", "current",
              "meaning");
  for (uint32_t id : ids) {
    qxcam_control_info c{};
    qxcam_describe_control(nullptr, id, &c);
    std::string range = "-", def = "-", current = "-";
    // The result code is kept because a failed read does not end the table; its error text takes
    // the place of the value in that row.
    const int r = qxcam_describe_control(h, id, &c);
    // Published controls show range and default. A writable camera control that is not published
    // shows its range if the maximum is at most 65535, but no default. The others keep the dashes.
    if (c.flags & QXCAM_CONTROL_PUBLISHED) {
      range = std::to_string(c.minimum) + ".." + std::to_string(c.maximum);
      def = std::to_string(c.default_value);
    } else if ((c.flags & QXCAM_CONTROL_CAMERA) && (c.flags & QXCAM_CONTROL_WRITABLE) &&
               c.maximum <= 0xFFFF) {
      range = std::to_string(c.minimum) + ".." + std::to_string(c.maximum);
    }
    // The first matching case wins, so a control without the readable flag shows as set only
    // before a stored value is looked up.
    if (!(c.flags & QXCAM_CONTROL_READABLE)) {
      current = "(set only)";
    } else if (const auto stored = StoredOnly(c, a.session)) {
      current = std::to_string(*stored) + " (stored)";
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
  // Closing is explicit so that its findings can be shown, after the table is complete.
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
  p->add_option("--get", args->gets,
                "NAME, repeatable: print only NAME=VALUE (the value the driver holds now)");
  p->add_flag("--json", args->json,
              "Print the controls as JSON: name, set, type, minimum, maximum, step, default, "
              "current, flags (one object a line with --get)");
  // Adds the shared session options to the same argument block, which the callback keeps alive
  // until the command runs.
  qxtool::AddSessionOptions(p, args->session);
  p->callback([args] { RunProps(*args); });
}
