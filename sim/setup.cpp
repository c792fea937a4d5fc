/*
 * Builds a camera from options, giving up with null at the first bad scene, file or fault list.
 */
#include "sim/setup.h"

namespace qx::sim {

std::unique_ptr<SimCamera> MakeCamera(const SimOptions& options, std::string* error) {
  SceneChoice scene;
  if (!MakeNamedScene(options.scene, &scene, error)) return nullptr;
  if (!options.y4m.empty()) {
    // Replaces only the source; the light parsed from the scene name stays.
    scene.source = LoadY4mScene(options.y4m, error);
    if (!scene.source) return nullptr;
  }
  FaultPlan plan;
  if (!plan.Parse(options.faults, error)) return nullptr;
  auto camera = std::make_unique<SimCamera>(options.config);
  camera->SetScene(std::move(scene.source), scene.light);
  camera->ApplyFaults(plan);
  return camera;
}

}  // namespace qx::sim
