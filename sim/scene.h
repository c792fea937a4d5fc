// What the simulated camera looks at: a source of planar 4:2:0 pictures over time (the built-in
// moving test scene, a flat grey card, or the frames of a y4m file), and the light that falls on
// it (its brightness and colour). The picture model (sim/picture.h) turns a scene picture into
// what the sensor and the bridge make of it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qx::sim {

// The light on the scene, per channel in 1/256 (256: the light the camera is calibrated for).
struct SceneLight {
  uint32_t red = 256, green = 256, blue = 256;
};

class SceneSource {
 public:
  virtual ~SceneSource() = default;
  // Renders the scene at time `ms` (milliseconds of bus time) as width x height x 3/2 bytes of
  // planar 4:2:0 samples (Y, U, V, rows top to bottom). width and height are even. Allocates
  // nothing once a picture of that size has been made.
  virtual void Render(uint32_t width, uint32_t height, uint64_t ms, std::span<uint8_t> out) = 0;
  // A picture changes every this many milliseconds (the scene's frame period); pictures of the
  // same period are identical.
  virtual uint32_t PeriodMs() const { return 33; }
  virtual std::string Describe() const = 0;
};

// The built-in scene (sky, hill, colour bars, a disc, fine stripes) seen by a camera that pans
// slowly across it and back.
std::unique_ptr<SceneSource> MakeTestScene();
// A still, neutral grey card with a gentle left-to-right ramp (Y 96..160, no colour).
std::unique_ptr<SceneSource> MakeGreyScene();

// Frames of a y4m file (4:2:0 only), loaded at once, played in a loop at the file's rate and
// scaled (nearest sample) to the size asked for. At most maxBytes of frames are kept.
std::unique_ptr<SceneSource> LoadY4mScene(const std::string& path, std::string* error,
                                          size_t maxBytes = size_t(256) << 20);

// A scene by name: BASE[-MOD...] with BASE "test" or "grey" and modifiers "dark" (half the
// light) and "blue" (a cold light: red 0.7, blue 1.4). "dark" and "blue" alone mean the test
// scene with that modifier. False with a message for an unknown name.
struct SceneChoice {
  std::unique_ptr<SceneSource> source;
  SceneLight light;
};
bool MakeNamedScene(std::string_view name, SceneChoice* choice, std::string* error);

}  // namespace qx::sim
