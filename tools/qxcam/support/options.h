// Options that several qxcam commands share, with one range and one help text each.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>

namespace qxtool {

inline constexpr uint32_t kMaxContrast = 128;  // the camera's Contrast property: 0..128
inline constexpr uint32_t kMaxAeMethod = 3;    // 0, 1, 2; 3 selects the long-exposure form

inline CLI::Option* AddContrastOption(CLI::App* app, uint32_t& value) {
  return app->add_option("--contrast", value, "Contrast 0..128 (64 = neutral)")
      ->check(CLI::Range(0u, kMaxContrast))
      ->capture_default_str();
}

inline CLI::Option* AddAeMethodOption(CLI::App* app, uint32_t& value) {
  return app
      ->add_option("--aemethod", value,
                   "AEMETHOD 0..3 (0 repairs the first chroma rows; 3: long exposures)")
      ->check(CLI::Range(0u, kMaxAeMethod))
      ->capture_default_str();
}

// The help of --scalar wherever the plain code can be chosen.
inline constexpr const char* kScalarHelp =
    "Use the plain code paths (sets QXCAM_NO_VECTOR). The plain RGB path uses the camera's other "
    "colour conversion, so RGB colours differ slightly from the vector path by design";

}  // namespace qxtool
