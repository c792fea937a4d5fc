/*
 * Turns camera packets back into pictures along two paths. A compressed frame passes through
 * ReferenceUnpack, which yields signed values in stream order, then through ReferenceReconstruct,
 * which scales them, combines them into row pairs and runs three lifting levels per row. An
 * uncompressed frame needs ReferenceCopy alone. The stages share only constant tables, so values
 * from another source can be given straight to ReferenceReconstruct. Both packet readers keep a
 * running expected number, starting with packet 0 and its 8-byte header.
 */
#include "tests/encoder/reference_decoder.h"

#include <algorithm>

namespace qxtest {
namespace {

struct Code {
  uint32_t value, code, length;
};
// Values 1 to 4 and 252 to 255 are the signed bytes 1 to 4 and -4 to -1, 19 to 22 are runs of 3 to
// 6 zeros, 33 closes a block, and 34 and 35 introduce 6-bit and 8-bit literals.
constexpr Code kCodes[] = {{19, 0x4, 4},  {20, 0x5, 4},   {21, 0x6, 4},   {22, 0x7, 4},
                           {1, 0xC, 4},   {2, 0x38, 6},   {3, 0x39, 6},   {4, 0x3A, 6},
                           {255, 0xD, 4}, {254, 0x3C, 6}, {253, 0x3D, 6}, {252, 0x3E, 6},
                           {33, 0x2, 2},  {34, 0x3F, 6},  {35, 0x3B, 6}};

// Indexed by the next 8 bits: a shorter code fills each index it prefixes, so 0xC of length 4
// covers 0xC0 to 0xCF. Indexes below 0x40 stay zero because ReferenceUnpack handles them before
// looking here.
struct Lookup {
  uint32_t value[256] = {};
  uint32_t length[256] = {};
  Lookup() {
    for (const Code& c : kCodes)
      for (uint32_t i = 0; i < (1u << (8 - c.length)); ++i) {
        value[(c.code << (8 - c.length)) + i] = c.value;
        length[(c.code << (8 - c.length)) + i] = c.length;
      }
  }
};

}  // namespace

UnpackResult ReferenceUnpack(const uint8_t* packets, uint32_t count, uint32_t s,
                             uint32_t frameSize) {
  static const Lookup lut;
  UnpackResult r;
  r.values.reserve(frameSize);
  uint32_t B = 0;
  // Counts the bits of B below the 8-bit window; a negative count means the window is not yet
  // full. Bytes are loaded only when c is 0 or less, so three more still fit B's 32 bits.
  int c = 0;
  int64_t R = frameSize;
  int n = 32;
  uint32_t e = 0;
  bool pend6 = false, pend8 = false, done = false, fail = false;
  auto out = [&](int k, int8_t v) {
    R -= k;
    // A run that would pass the frame's end fails whole, with none of it written.
    if (R < 0) {
      fail = true;
      return;
    }
    for (int i = 0; i < k; ++i) r.values.push_back(v);
  };
  for (uint32_t p = 0; p < count && !done && !fail; ++p) {
    const uint8_t* pk = packets + size_t(p) * s;
    uint32_t at, left;
    if (pk[0] == 0) {
      e = 1;
      B = pk[8];
      at = 9;
      left = s - 9;
    } else {
      // With e still 0, a stream that does not begin with packet 0 stops here. The numbers wrap
      // from 254 to 1, as 0 marks the first packet.
      if (pk[0] != e) return r;
      e = e >= 254 ? 1 : e + 1;
      at = 1;
      left = s - 1;
    }
    while (left > 0 && !done && !fail) {
      const uint32_t take = std::min<uint32_t>(3, left);
      for (uint32_t i = 0; i < take; ++i) {
        B = (B << 8) | pk[at++];
        c += 8;
      }
      left -= take;
      auto window = [&] { return (B >> c) & 0xFF; };
      // A literal cut off by the end of the loaded bits is finished before any new code is read.
      // The flags outlive the packet loop, so it may straddle two packets.
      if (pend6) {
        out(1, int8_t(int8_t(window()) >> 2));
        c -= 6;
        n -= 1;
        pend6 = false;
      }
      if (pend8) {
        if (window() == 0) {
          if (n > 0) out(n, 0);
          done = true;
          r.endMarkSeen = true;
        } else {
          out(1, int8_t(window()));
          c -= 8;
          n -= 1;
        }
        pend8 = false;
      }
      while (c > 0 && !done && !fail) {
        const uint32_t w = window();
        // The first two values of a block are bare bytes, so no code, not even the end mark, is
        // recognised there.
        if (n == 32 || n == 31) {
          out(1, int8_t(w));
          c -= 8;
          n -= 1;
        } else if (w < 16) {
          out(2, 0);
          n -= 2;
          c -= 4;
        } else if (w < 64) {
          out(1, 0);
          n -= 1;
          c -= 2;
        } else {
          const uint32_t v = lut.value[w];
          if (v >= 19 && v <= 22) {
            out(int(v) - 16, 0);
            n -= int(v) - 16;
            c -= 4;
          } else if (v == 33) {
            // A full block needs this code too, since nothing else sets n back to 32; with n at 0
            // it adds no values.
            if (n > 0) out(n, 0);
            c -= 2;
            n = 32;
            ++r.blocksClosedByEob;
          } else if (v == 34) {
            c -= 6;
            if (c < 0) {
              pend6 = true;
            } else {
              out(1, int8_t(int8_t(window()) >> 2));
              c -= 6;
              n -= 1;
            }
          } else if (v == 35) {
            c -= 6;
            if (c < 0) {
              pend8 = true;
            } else if (window() == 0) {
              if (n > 0) out(n, 0);
              done = true;
              r.endMarkSeen = true;
            } else {
              out(1, int8_t(window()));
              c -= 8;
              n -= 1;
            }
          } else {
            out(1, int8_t(uint8_t(v)));
            c -= int(lut.length[w]);
            n -= 1;
          }
        }
      }
    }
  }
  r.ok = !fail && R == 0;
  return r;
}

namespace {

// Merges m low and m high values into 2m samples; m must be at least 2 because the right border
// reads d[m - 2]. With d all zero, s = {10, 13} gives {10, 11, 13, 13}, the shifts rounding down.
std::vector<int32_t> Lift(const std::vector<int32_t>& s, const std::vector<int32_t>& d) {
  const size_t m = s.size();
  std::vector<int32_t> x(2 * m);
  auto D = [&](long k) { return k < 0 ? d[0] : k >= long(m) ? d[m - 2] : d[k]; };
  auto S = [&](long k) { return k >= long(m) ? s[m - 1] : s[k]; };
  for (long k = 0; k < long(m); ++k) {
    x[2 * k] = S(k) + ((D(k - 1) + D(k)) >> 1);
    x[2 * k + 1] = ((D(k - 1) - 6 * D(k) + D(k + 1)) >> 2) + ((S(k) + S(k + 1)) >> 1);
  }
  return x;
}

// A row of 160 holds bands of 20, 20, 40 and 80 values, and each lift doubles the low part: 40,
// 80, then 160.
void Synthesize(const std::vector<int32_t>& row, uint8_t* out) {
  const size_t p = row.size();
  auto part = [&](size_t a, size_t b) {
    return std::vector<int32_t>(row.begin() + long(a), row.begin() + long(b));
  };
  auto x1 = Lift(part(0, p / 8), part(p / 8, p / 4));
  auto x2 = Lift(x1, part(p / 4, p / 2));
  auto x3 = Lift(x2, part(p / 2, p));
  for (size_t k = 0; k < p; ++k) out[k] = uint8_t(std::clamp(x3[k], -128, 127) + 128);
}

}  // namespace

std::vector<uint8_t> ReferenceReconstruct(const std::vector<int8_t>& values, uint32_t q, uint32_t w,
                                          uint32_t h) {
  static constexpr int kStep[8] = {1, 2, 4, 8, 16, 1, 1, 1};
  static constexpr int kOff[8] = {0, 2, 4, 8, 16, 32, 0, 0};
  const int step[4] = {kStep[(q >> 19) & 7], kStep[(q >> 16) & 7], kStep[(q >> 13) & 7],
                       kStep[(q >> 10) & 7]};
  const int off[4] = {0, kOff[(q >> 7) & 7], kOff[(q >> 4) & 7], kOff[(q >> 1) & 7]};
  const int knee = int((q >> 22) & 3) * 32;
  auto deq = [&](int band, int v) {
    const int x = v * step[band];
    // Band 0 doubles its slope past the knee: with knee 64 and step 2, value 40 becomes 80, then
    // 96. The other bands move nonzero values away from zero by the offset.
    if (band == 0) return x > knee ? 2 * x - knee : x < -knee ? 2 * x + knee : x;
    return x > 0 ? x + off[band] : x < 0 ? x - off[band] : 0;
  };
  std::vector<uint8_t> pic(size_t(w) * h * 3 / 2);
  uint8_t* Y = pic.data();
  uint8_t* U = Y + size_t(w) * h;
  uint8_t* V = U + size_t(w) * h / 4;
  size_t at = 0;
  // Each 32 values give 16 columns of two rows. Dequantising comes before the sum and difference,
  // because it is not linear.
  auto pair = [&](uint8_t* plane, uint32_t p, uint32_t row) {
    std::vector<int32_t> T(p), D(p);
    for (uint32_t j = 0; j < p / 16; ++j, at += 32) {
      const int8_t* c = values.data() + at;
      auto place = [&](int band, uint32_t pos, int lo, int hi) {
        const int L = deq(band, c[lo]), H = deq(band, c[hi]);
        T[pos] = L - H;
        D[pos] = L + H;
      };
      place(0, 2 * j, 0, 2);
      place(0, 2 * j + 1, 1, 3);
      place(1, p / 8 + 2 * j, 4, 6);
      place(1, p / 8 + 2 * j + 1, 5, 7);
      for (uint32_t t = 0; t < 4; ++t) place(2, p / 4 + 4 * j + t, int(8 + t), int(12 + t));
      for (uint32_t t = 0; t < 8; ++t) place(3, p / 2 + 8 * j + t, int(16 + t), int(24 + t));
    }
    Synthesize(T, plane + size_t(row) * p);
    Synthesize(D, plane + size_t(row + 1) * p);
  };
  // `at` runs on across these calls, so their order must match the stream's.
  for (uint32_t s = 0; s < h / 4; ++s) {
    pair(Y, w, 4 * s);
    pair(U, w / 2, 2 * s);
    pair(Y, w, 4 * s + 2);
    pair(V, w / 2, 2 * s);
  }
  return pic;
}

std::vector<uint8_t> ReferenceCopy(const uint8_t* packets, uint32_t count, uint32_t s, uint32_t w,
                                   uint32_t h) {
  std::vector<uint8_t> payload;
  const size_t frameSize = size_t(w) * h * 3 / 2;
  uint32_t e = 0;
  for (uint32_t p = 0; p < count && payload.size() < frameSize; ++p) {
    const uint8_t* pk = packets + size_t(p) * s;
    if (pk[0] == 0) {
      e = 1;
      payload.insert(payload.end(), pk + 8, pk + s);
    } else {
      // The last packet's number is not compared.
      if (p + 1 < count && pk[0] != e) return {};
      e = e >= 254 ? 1 : e + 1;
      payload.insert(payload.end(), pk + 1, pk + s);
    }
  }
  if (payload.size() < frameSize) return {};
  std::vector<uint8_t> pic(frameSize);
  uint8_t* Y = pic.data();
  uint8_t* U = Y + size_t(w) * h;
  uint8_t* V = U + size_t(w) * h / 4;
  size_t at = 0;
  // Each luma row is followed by half a row of chroma, U after even rows and V after odd ones.
  // Flipping the top bit turns signed samples into unsigned: 0x00 becomes 0x80.
  for (uint32_t r = 0; r < h; ++r) {
    for (uint32_t x = 0; x < w; ++x) Y[size_t(r) * w + x] = payload[at++] ^ 0x80;
    uint8_t* C = (r & 1) ? V : U;
    for (uint32_t x = 0; x < w / 2; ++x) C[size_t(r / 2) * (w / 2) + x] = payload[at++] ^ 0x80;
  }
  return pic;
}

}  // namespace qxtest
