/*
 * Models the camera's picture path in two stages. Update folds exposure, light, gains, offsets and
 * gamma into one lookup table per colour channel and copies the colour matrix. Render then needs
 * only those tables: it converts scene samples to R, G, B with a fixed inverse matrix, looks them
 * up and converts back. The statistics functions measure a finished picture and take only window
 * positions from the registers. Update has to run again after a register or light change for
 * Render to show it.
 */
#include "sim/picture.h"

#include <algorithm>

namespace qx::sim {
namespace {

// Full scale is 16 curve segments of 256 steps each.
constexpr int kLinMax = 4096;
// Equal to the power-on values of group 1 registers 0x40..0x50, so that at power-on the gamma step
// undoes Linear.
constexpr std::array<int, 17> kDefaultCurve = {0x00, 0x35, 0x53, 0x69, 0x7C, 0x8C, 0x9A, 0xA8, 0xB4,
                                               0xBF, 0xCA, 0xD4, 0xDD, 0xE7, 0xEF, 0xF8, 0xFF};
constexpr std::array<int, 3> kResponse = {44, 64, 50};
// The chip's default colour matrix, rows Y, V, U (1/64 units).
constexpr int kDefaultMatrix[3][3] = {{15, 45, 5}, {35, -32, -3}, {-12, -28, 40}};

// Interpolates between two curve points, with 128 added to round to nearest. For the default curve
// and g = 384, k is 1 and frac 128, giving 53 + 15 = 68. Capping k at 15 lets g = 4096 use frac
// 256 and land exactly on the last point.
int Curve(const std::array<int, 17>& p, int g) {
  const int k = std::min(g >> 8, 15);
  const int frac = g - k * 256;
  return p[k] + (((p[k + 1] - p[k]) * frac + 128) >> 8);
}

// Scene value (0..255) to linear light (0..4096): the inverse of the default curve.
const std::array<int, 256>& Linear() {
  static const std::array<int, 256> table = [] {
    std::array<int, 256> t{};
    for (int v = 0; v < 256; ++v) {
      int lo = 0, hi = kLinMax;  // smallest g with Curve(g) >= v
      // The binary search relies on the curve never falling, and on its last point being 255 so
      // that a match exists for every v. For v = 53 it ends at 254, because rounding already lifts
      // the curve to 53 there; for v = 255 it ends at 4078.
      while (lo < hi) {
        const int mid = (lo + hi) / 2;
        if (Curve(kDefaultCurve, mid) >= v)
          hi = mid;
        else
          lo = mid + 1;
      }
      t[v] = lo;
    }
    return t;
  }();
  return table;
}

// The inverse of the default matrix in 1/65536 units: R, G, B from Y, V - 128, U - 128.
struct Inverse {
  int32_t y;        // the same for R, G and B (the chroma rows sum to zero)
  int32_t c[3][2];  // per channel: V and U coefficients
};
const Inverse& SceneInverse() {
  static const Inverse inv = [] {
    double m[3][3], r[3][3];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) m[i][j] = kDefaultMatrix[i][j] / 64.0;
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        // Cofactor indices for the transposed minor. Taking them cyclically supplies the
        // alternating signs, so no separate sign factor is needed.
        const int i1 = (j + 1) % 3, i2 = (j + 2) % 3, j1 = (i + 1) % 3, j2 = (i + 2) % 3;
        r[i][j] = (m[i1][j1] * m[i2][j2] - m[i1][j2] * m[i2][j1]) / det;
      }
    Inverse out{};
    // The luma row sums to 65/64 and the chroma rows to zero, so the first column of the inverse
    // is 64/65 throughout, stored as 64528.
    out.y = int32_t(r[0][0] * 65536 + 0.5);
    for (int ch = 0; ch < 3; ++ch) {
      // The cast truncates toward zero, so the half is added with the coefficient's sign to round
      // to nearest.
      out.c[ch][0] = int32_t(r[ch][1] * 65536 + (r[ch][1] >= 0 ? 0.5 : -0.5));
      out.c[ch][1] = int32_t(r[ch][2] * 65536 + (r[ch][2] >= 0 ? 0.5 : -0.5));
    }
    return out;
  }();
  return inv;
}

inline int Clamp255(int v) {
  return v < 0 ? 0 : v > 255 ? 255 : v;
}

struct Window {
  int x0, x1, y0, y1;  // luma pixels, half-open
};

// Maps a centre and half size on a 256 x 176 grid to pixels, cut off at the picture's edges. On
// 160 x 120, centre (50, 35) with half size 24 x 20 gives x 16..46 and y 10..37. A window wholly
// outside comes out empty.
Window Place(int h, int v, int halfW, int halfH, uint32_t width, uint32_t height) {
  Window w;
  w.x0 = std::clamp((h - halfW) * int(width) / 256, 0, int(width));
  w.x1 = std::clamp((h + halfW) * int(width) / 256, 0, int(width));
  w.y0 = std::clamp((v - halfH) * int(height) / 176, 0, int(height));
  w.y1 = std::clamp((v + halfH) * int(height) / 176, 0, int(height));
  return w;
}

Window StatsWindow(const RegisterFile& regs, int i, uint32_t width, uint32_t height) {
  const int h = regs.Bridge(kGroupImage, 0x17 + 2 * i) & 0xFF;
  const int v = regs.Bridge(kGroupImage, 0x18 + 2 * i) & 0xFF;
  return Place(h, v, 24, 20, width, height);
}

uint8_t MeanLuma(std::span<const uint8_t> p, uint32_t width, const Window& w) {
  uint64_t sum = 0, n = 0;
  for (int y = w.y0; y < w.y1; ++y)
    for (int x = w.x0; x < w.x1; ++x) sum += p[size_t(y) * width + x];
  // The count comes from the window's size; an empty window reports 0 instead of dividing by zero.
  n = uint64_t(std::max(0, w.x1 - w.x0)) * std::max(0, w.y1 - w.y0);
  return n ? uint8_t(sum / n) : 0;
}

}  // namespace

void PictureModel::Update(const RegisterFile& regs, const SceneLight& light) {
  const uint64_t exposure = regs.ExposureValue();
  const uint64_t unit = (regs.Sensor(0x01) & 1) ? 1024 : 1;
  const uint32_t lights[3] = {light.red, light.green, light.blue};
  const int global = regs.Bridge(kGroupImage, 0x54) & 0xFF;
  std::array<int, 17> curve;
  for (int k = 0; k < 17; ++k) curve[k] = regs.Bridge(kGroupImage, 0x40 + k) & 0xFF;
  const std::array<int, 256>& lin = Linear();
  for (int c = 0; c < 3; ++c) {
    const int gain = regs.Bridge(kGroupImage, 0x51 + c) & 0xFF;
    const int offset = int8_t(regs.Bridge(kGroupImage, 0x11 + c) & 0xFF);
    const uint64_t num = uint64_t(lights[c]) * exposure * kResponse[c];
    // With light 256, exposure 600, unit 1 and response 64, num equals den and the sensor value is
    // the linear scene value. The products are 64-bit because the exposure alone can take 24 bits.
    const uint64_t den = uint64_t(256) * kReferenceExposure * unit * 64;
    for (int v = 0; v < 256; ++v) {
      // Clipping comes before the gain, so lost highlights stay lost: with gain 0x20 and global
      // 0x40 a saturated sample reaches only 2048 before the offset.
      const uint64_t sensor = std::min<uint64_t>(uint64_t(lin[v]) * num / den, kLinMax);
      const int gained = std::clamp(int(sensor * gain * global / 4096) + 2 * offset, 0, kLinMax);
      lut_[c][v] = uint8_t(Clamp255(Curve(curve, gained)));
    }
  }
  // Entry i stands for scene value i - 512, so entry 500 repeats the output for 0 and entry 800
  // the one for 255. This spares Render a clamp per sample.
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < int(wideLut_[c].size()); ++i)
      wideLut_[c][i] = lut_[c][Clamp255(i - kLutBias)];
  for (int k = 0; k < 9; ++k) matrix_[k] = int8_t(regs.Bridge(kGroupImage, 0x08 + k) & 0xFF);
}

// Both pictures hold Y, then U, then V. Width and height should be even, as luma is written in 2 x
// 2 blocks. If either span is too short, out stays untouched.
void PictureModel::Render(std::span<const uint8_t> scene, uint32_t width, uint32_t height,
                          std::span<uint8_t> out) const {
  const size_t luma = size_t(width) * height;
  if (scene.size() < luma * 3 / 2 || out.size() < luma * 3 / 2) return;
  const Inverse& inv = SceneInverse();
  const uint8_t* sy = scene.data();
  const uint8_t* su = sy + luma;
  const uint8_t* sv = su + luma / 4;
  uint8_t* oy = out.data();
  uint8_t* ou = oy + luma;
  uint8_t* ov = ou + luma / 4;
  const int32_t* m = matrix_.data();
  const uint8_t* lutR = wideLut_[0].data();
  const uint8_t* lutG = wideLut_[1].data();
  const uint8_t* lutB = wideLut_[2].data();
  const uint32_t cw = width / 2;
  for (uint32_t r = 0; r < height / 2; ++r) {
    for (uint32_t c = 0; c < cw; ++c) {
      const int v = sv[size_t(r) * cw + c] - 128;
      const int u = su[size_t(r) * cw + c] - 128;
      // The chroma terms are shared by the four pixels of a block. Adding 32768, half of 65536,
      // makes the later shift by 16 round to nearest.
      const int cr = inv.c[0][0] * v + inv.c[0][1] * u + 32768;
      const int cg = inv.c[1][0] * v + inv.c[1][1] * u + 32768;
      const int cb = inv.c[2][0] * v + inv.c[2][1] * u + 32768;
      int sr = 0, sg = 0, sb = 0;
      for (int dy = 0; dy < 2; ++dy) {
        const size_t row = (size_t(r) * 2 + dy) * width + size_t(c) * 2;
        for (int dx = 0; dx < 2; ++dx) {
          // Scene values stay within -kLutBias..1023 (|chroma terms| < 2 x 255).
          const int yy = inv.y * sy[row + dx] + (kLutBias << 16);
          const int R = lutR[(yy + cr) >> 16];
          const int G = lutG[(yy + cg) >> 16];
          const int B = lutB[(yy + cb) >> 16];
          oy[row + dx] = uint8_t(Clamp255((m[0] * R + m[1] * G + m[2] * B) >> 6));
          sr += R, sg += G, sb += B;
        }
      }
      // The sums cover four pixels, so the shift by 8 divides by 64 for the matrix and by 4 for
      // the mean. With row 35, -32, -3 and four pixels of (200, 100, 100), 14000 >> 8 is 54 and V
      // becomes 182.
      ov[size_t(r) * cw + c] = uint8_t(Clamp255(128 + ((m[3] * sr + m[4] * sg + m[5] * sb) >> 8)));
      ou[size_t(r) * cw + c] = uint8_t(Clamp255(128 + ((m[6] * sr + m[7] * sg + m[8] * sb) >> 8)));
    }
  }
}

std::array<uint8_t, 8> PictureModel::ExposureStats(std::span<const uint8_t> picture, uint32_t width,
                                                   uint32_t height, const RegisterFile& regs) {
  std::array<uint8_t, 8> s{};
  for (int i = 0; i < 4; ++i) s[i] = MeanLuma(picture, width, StatsWindow(regs, i, width, height));
  s[4] = MeanLuma(picture, width, {0, int(width), 0, int(height)});
  // On 160 x 120 this covers x 60..100 and y 40..79.
  s[5] = MeanLuma(picture, width, Place(128, 88, 32, 28, width, height));
  return s;
}

std::array<uint8_t, 8> PictureModel::ColourStats(std::span<const uint8_t> picture, uint32_t width,
                                                 uint32_t height, const RegisterFile& regs) {
  std::array<uint8_t, 8> s{};
  const size_t luma = size_t(width) * height;
  const uint8_t* u = picture.data() + luma;
  const uint8_t* v = u + luma / 4;
  const uint32_t cw = width / 2;
  for (int i = 0; i < 4; ++i) {
    const Window w = StatsWindow(regs, i, width, height);
    int64_t su = 0, sv = 0, n = 0;
    // Chroma has half the resolution, and the window is widened to whole chroma samples: luma x
    // 16..46, y 10..37 becomes 8..23, 5..19.
    for (int y = w.y0 / 2; y < (w.y1 + 1) / 2; ++y)
      for (int x = w.x0 / 2; x < (w.x1 + 1) / 2; ++x, ++n) {
        su += u[size_t(y) * cw + x] - 128;
        sv += v[size_t(y) * cw + x] - 128;
      }
    // An empty window leaves its pair at zero.
    if (n == 0) continue;
    // V comes first in each pair, and a mean of -3 is stored as 0xFD.
    s[2 * i] = uint8_t(int8_t(std::clamp<int64_t>(sv / n, -128, 127)));
    s[2 * i + 1] = uint8_t(int8_t(std::clamp<int64_t>(su / n, -128, 127)));
  }
  return s;
}

}  // namespace qx::sim
