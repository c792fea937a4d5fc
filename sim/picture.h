// How the simulated camera turns the scene into the picture it sends and into its statistics,
// from the registers the host programmed. Per colour channel c of the scene (its samples
// converted to R, G, B with the inverse of the chip's default colour matrix):
//
//   lin    = the scene value made linear (0..4095; the inverse of the chip's default gamma
//            curve, so that a camera at its defaults in calibrated light reproduces the scene)
//   sensor = lin x light_c/256 x X/Xref x response_c/64, clipped at 4095 (the sensor saturates)
//            X    = the exposure value of sensor registers 0x25..0x27; when bit 0 of sensor
//                   register 0x01 is set the sensor counts in 1/1024 units, so X = value/1024
//            Xref = the exposure at which the scene is exposed right (kReferenceExposure)
//            response = 44, 64, 50 for R, G, B (the sensor is weak in red and blue; gains of
//                   about 0x5D, 0x40, 0x52 balance it)
//   gained = sensor x gain_c/64 x global/64 + 2 x offset_c, clipped to 0..4095
//            gain_c = group 1 registers 0x51, 0x52, 0x53; global = group 1 register 0x54;
//            offset_c = group 1 registers 0x11, 0x12, 0x13 (signed bytes)
//   out_c  = the 17-point gamma curve of group 1 registers 0x40..0x50 at gained/256
//            (linear between the points)
//   Y = (m0 R + m1 G + m2 B) >> 6, V = 128 + (m3 R + m4 G + m5 B) >> 6,
//   U = 128 + (m6 R + m7 G + m8 B) >> 6, each clipped to 0..255, with m0..m8 the colour matrix of
//   group 1 registers 0x08..0x10 (signed bytes, 1/64 units); chroma from the mean of each 2 x 2.
//
// So raising the exposure (or the gains) brightens the picture until it saturates, the red gain
// 0x51 moves V (the colour statistics' a) and the blue gain 0x53 moves U (b) the same way, and a
// scene in dim or coloured light starts too dark or tinted until the host's loops correct it.
//
// Statistics (group 1 index 0x7F, 8 bytes): bytes 0..3 the mean Y of four windows centred at
// the (horizontal, vertical) pairs of group 1 registers 0x17..0x1E, in units of 1/256 of the
// width and 1/176 of the height, each 48 x 40 units; byte 4 the mean Y of the whole picture;
// byte 5 the mean Y of the centre area (64 x 56 units around (128, 88)); bytes 6, 7 zero.
// Colour statistics (index 0x7E): per window the pair (mean V - 128, mean U - 128) as signed
// bytes. Both are measured on a 160 x 120 rendition of the scene as the camera sees it now.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "sim/registers.h"
#include "sim/scene.h"

namespace qx::sim {

inline constexpr uint32_t kReferenceExposure = 600;
inline constexpr uint32_t kStatsWidth = 160, kStatsHeight = 120;

class PictureModel {
 public:
  // Takes the programmed state: exposure, gains, offsets, gamma curve and colour matrix.
  void Update(const RegisterFile& regs, const SceneLight& light);

  // Turns a scene picture into the camera's picture (both width x height planar 4:2:0).
  void Render(std::span<const uint8_t> scene, uint32_t width, uint32_t height,
              std::span<uint8_t> out) const;

  // The statistics blocks of a picture rendered by the camera (160 x 120), with the window
  // positions from the registers.
  static std::array<uint8_t, 8> ExposureStats(std::span<const uint8_t> picture, uint32_t width,
                                              uint32_t height, const RegisterFile& regs);
  static std::array<uint8_t, 8> ColourStats(std::span<const uint8_t> picture, uint32_t width,
                                            uint32_t height, const RegisterFile& regs);

  // The per-channel transfer of the current state: scene value (0..255) to output value.
  const std::array<uint8_t, 256>& Transfer(int channel) const { return lut_[channel]; }

  // Two models with the same transfer render every scene alike.
  bool operator==(const PictureModel&) const = default;

 private:
  std::array<std::array<uint8_t, 256>, 3> lut_{};
  // lut_ with the clamp to 0..255 folded in: index v + kLutBias for v in -kLutBias..
  static constexpr int kLutBias = 512;
  std::array<std::array<uint8_t, 1536>, 3> wideLut_{};
  std::array<int32_t, 9> matrix_{};
};

}  // namespace qx::sim
