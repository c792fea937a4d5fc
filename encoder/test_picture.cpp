#include "encoder/test_picture.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qx {
namespace {

constexpr double kPi = 3.14159265358979323846;

uint32_t Hash(uint32_t x, uint32_t y) {
  uint32_t h = x * 0x9E3779B1u ^ (y + 0x7F4A7C15u) * 0x85EBCA77u;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  h *= 0x297A2D39u;
  h ^= h >> 15;
  return h;
}

// Smooth value noise in [0, 1) on a lattice of `cell` pixels. The cache keeps the corners of
// the last lattice cell, which neighbouring pixels share.
struct NoiseCache {
  double ix = 1e300, iy = 1e300;
  double a = 0, b = 0, c = 0, d = 0;
};
double ValueNoise(double x, double y, double cell, NoiseCache& cache) {
  const double fx = x / cell, fy = y / cell;
  const double ix = std::floor(fx), iy = std::floor(fy);
  const double tx = fx - ix, ty = fy - iy;
  const double sx = tx * tx * (3 - 2 * tx), sy = ty * ty * (3 - 2 * ty);
  if (ix != cache.ix || iy != cache.iy) {
    auto at = [](double a, double b) {
      return double(Hash(uint32_t(int32_t(a)), uint32_t(int32_t(b))) >> 8) / double(1u << 24);
    };
    cache = {ix, iy, at(ix, iy), at(ix + 1, iy), at(ix, iy + 1), at(ix + 1, iy + 1)};
  }
  return (cache.a + (cache.b - cache.a) * sx) * (1 - sy) +
         (cache.c + (cache.d - cache.c) * sx) * sy;
}

struct Rgb {
  double r, g, b;
};

// What depends only on the column or only on the row, computed once per picture.
struct Column {
  float u, horizon, chirp, furrowSin, furrowCos;
};
struct Row {
  float v, furrowSin, furrowCos;
};
constexpr uint32_t kMaxWidth = 1024;

// The scene at pixel (x, y) of a picture `width` wide.
Rgb Scene(uint32_t x, uint32_t y, const Column& c, const Row& r, double scale, double sunX,
          double sunRadius2, uint32_t width, uint32_t frame, NoiseCache (&caches)[2]) {
  const double u = c.u, v = r.v, t = frame;
  // Colour bars along the bottom.
  if (v >= 0.84) {
    static constexpr Rgb kBars[8] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                                     {191, 0, 191},   {191, 0, 0},   {0, 0, 191},   {16, 16, 16}};
    return kBars[std::min(7, int(u * 8))];
  }
  // Fine stripes, getting finer to the right (a chirp), on the left of the middle band.
  if (u >= 0.05 && u < 0.33 && v >= 0.33 && v < 0.5) return {c.chirp, c.chirp, c.chirp};
  // A sharp-edged sun drifting slowly.
  const double dx = (u - sunX) * width, dy = (v - 0.2) * width * 0.75;
  if (dx * dx + dy * dy < sunRadius2) return {250, 220, 60};
  if (v < c.horizon) {  // sky: a vertical gradient with soft clouds
    const double cloud =
        std::max(0.0, ValueNoise(x / scale + t * 0.7, y / scale, 24, caches[0]) - 0.55) * 2.2;
    return {70 + 90 * v + 150 * cloud, 120 + 80 * v + 120 * cloud, 235 - 30 * v + 20 * cloud};
  }
  // Ground: green hills with coarse and fine texture and a dark furrow pattern.
  const double coarse = ValueNoise(x / scale, y / scale, 16, caches[1]);
  const double fine = double(Hash(uint32_t(x + frame), y) & 255) / 255.0;
  const double furrow = 0.5 + 0.5 * (c.furrowSin * r.furrowCos + c.furrowCos * r.furrowSin);
  const double shade = 0.55 + 0.35 * coarse + 0.1 * furrow + 0.12 * (fine - 0.5);
  return {60 * shade + 20, 150 * shade + 10, 50 * shade};
}

uint8_t Clamp8(double x) {
  return uint8_t(std::clamp(x, 0.0, 255.0) + 0.5);
}

}  // namespace

bool GenerateTestPicture(uint32_t width, uint32_t height, std::span<uint8_t> out, uint32_t frame) {
  if (width == 0 || height == 0 || (width | height) & 1 || width > kMaxWidth) return false;
  const size_t luma = size_t(width) * height;
  if (out.size() < luma * 3 / 2) return false;
  uint8_t* yp = out.data();
  uint8_t* up = yp + luma;
  uint8_t* vp = up + luma / 4;
  const uint32_t hw = width / 2;
  const double scale = width / 320.0;  // texture keeps its look at every size
  const double t = frame;
  Column columns[kMaxWidth];
  for (uint32_t x = 0; x < width; ++x) {
    Column& c = columns[x];
    const double u = double(x) / width, p = (u - 0.05) / 0.28;
    c.u = float(u);
    c.horizon = float(0.56 + 0.05 * std::sin(2 * kPi * u * 1.3 + 0.5));
    c.chirp = float(128 + 100 * std::sin(2 * kPi * (3 + 40 * p) * p + 0.2 * t));
    c.furrowSin = float(std::sin((x / scale) * 0.35));
    c.furrowCos = float(std::cos((x / scale) * 0.35));
  }
  const double sunX = 0.72 + 0.04 * std::sin(t * 0.05);
  const double sunRadius2 = (0.09 * width) * (0.09 * width);
  NoiseCache caches[2];
  // Full-range BT.601, the inverse of the driver's conversion; chroma averaged over 2x2.
  for (uint32_t y = 0; y < height; y += 2) {
    Row rows[2];
    for (uint32_t k = 0; k < 2; ++k) {
      const double yy = double(y + k);
      rows[k] = {float(yy / height), float(std::sin((yy / scale) * 0.9)),
                 float(std::cos((yy / scale) * 0.9))};
    }
    for (uint32_t x = 0; x < width; x += 2) {
      double cb = 0, cr = 0;
      for (uint32_t k = 0; k < 4; ++k) {
        const uint32_t px = x + (k & 1), py = y + (k >> 1);
        const Rgb c =
            Scene(px, py, columns[px], rows[k >> 1], scale, sunX, sunRadius2, width, frame, caches);
        const double r = std::clamp(c.r, 0.0, 255.0), g = std::clamp(c.g, 0.0, 255.0),
                     b = std::clamp(c.b, 0.0, 255.0);
        const double lumaValue = 0.299 * r + 0.587 * g + 0.114 * b;
        yp[size_t(py) * width + px] = Clamp8(lumaValue);
        cb += (b - lumaValue) * 0.564;
        cr += (r - lumaValue) * 0.713;
      }
      up[size_t(y / 2) * hw + x / 2] = Clamp8(128 + cb / 4);
      vp[size_t(y / 2) * hw + x / 2] = Clamp8(128 + cr / 4);
    }
  }
  return true;
}

double PlanePsnr(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  const size_t n = std::min(a.size(), b.size());
  if (n == 0) return 0;
  uint64_t sse = 0;
  for (size_t i = 0; i < n; ++i) {
    const int d = int(a[i]) - int(b[i]);
    sse += uint64_t(d * d);
  }
  if (sse == 0) return 99.0;
  const double mse = double(sse) / double(n);
  return 10.0 * std::log10(255.0 * 255.0 / mse);
}

PicturePsnr PicturePsnrI420(std::span<const uint8_t> a, std::span<const uint8_t> b, uint32_t width,
                            uint32_t height) {
  const size_t luma = size_t(width) * height, all = luma * 3 / 2;
  if (a.size() < all || b.size() < all) return {0, 0};
  return {PlanePsnr(a.first(all), b.first(all)), PlanePsnr(a.first(luma), b.first(luma))};
}

}  // namespace qx
