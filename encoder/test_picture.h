// A built-in test picture: a natural-looking scene (sky gradient, a hill with texture, colour
// bars, a sharp-edged disc and fine stripes) as planar 4:2:0 unsigned samples, for the simulated
// camera, the demo and the benchmarks.
#pragma once

#include <cstdint>
#include <span>

namespace qx {

// Fills out (at least width x height x 3/2 bytes: Y, then U, then V, rows top to bottom) with
// the scene. width and height must be even, width at most 1024. `frame` moves the scene a little (a
// drifting disc and a moving texture phase) so that successive frames differ; frame 0 is the still
// picture. Returns false (writing nothing) when out is too short or the size is odd or zero.
// Allocates nothing.
bool GenerateTestPicture(uint32_t width, uint32_t height, std::span<uint8_t> out,
                         uint32_t frame = 0);

// PSNR in dB of two planes of the same size (99.0 when identical).
double PlanePsnr(std::span<const uint8_t> a, std::span<const uint8_t> b);

// PSNR over the whole 4:2:0 picture (all three planes together) and of the luma plane alone.
struct PicturePsnr {
  double all;
  double luma;
};
PicturePsnr PicturePsnrI420(std::span<const uint8_t> a, std::span<const uint8_t> b, uint32_t width,
                            uint32_t height);

}  // namespace qx
