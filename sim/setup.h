// Making a simulated camera from the options a command line gives (`--scene NAME`,
// `--y4m FILE`, `--sim-faults LIST`), so every command that runs the simulated camera takes the
// same options with the same meaning.
#pragma once

#include <memory>
#include <string>

#include "sim/camera.h"

namespace qx::sim {

struct SimOptions {
  std::string scene = "test";  // see MakeNamedScene (sim/scene.h); light modifiers apply to y4m too
  std::string y4m;             // frames of this file instead of a built-in scene
  std::string faults;          // the fault language of sim/faults.h
  CameraConfig config;
};

// Help texts for the options, for command lines.
inline constexpr const char* kSceneHelp =
    "Scene: test or grey, with -dark (half the light) and/or -blue (a cold light), e.g. "
    "test-dark";
inline constexpr const char* kY4mHelp = "Show the frames of this y4m file (4:2:0) instead";
inline constexpr const char* kFaultsHelp =
    "Faults, e.g. drop=0.01,stall=ep81@500,unplug@2s,replug@3s,ctl-never=5:0x03,busy=never,"
    "nocal (items: drop miss crc reorder corrupt fail-transfer fail-packets stall unplug replug "
    "disable button ctl-delay ctl-never ctl-stall refuse-alt busy nocal seed)";

// The camera, or null with a one-line message.
std::unique_ptr<SimCamera> MakeCamera(const SimOptions& options, std::string* error);

}  // namespace qx::sim
