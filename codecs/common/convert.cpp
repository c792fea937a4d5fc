/*
 * Turns a decoder's signed, bottom-up 4:2:0 planes into the rows of a 24-bit or 5-5-5 bitmap.
 * FinishFrame sets the order: enlarge into the record's scaledBuffer if the geometry asks for it,
 * repair the chroma, fetch the gain table, then run one converter. Enlargement comes first because
 * the later steps work at the output size. The gain table lives in the CodecInstance and is reused
 * until the gain changes. The chroma repair and the 24-bit vector path's gain write into the
 * planes themselves, so the planes may be altered afterwards.
 */
#include "codecs/common/convert.h"

#include <algorithm>
#include <cstring>

#include "codecs/common/codec.h"
#include "driver/decode/shared.h"

namespace qx::codec {
namespace {

inline int Clip(int x) {
  // The sums are scaled by 1024 and 262144 is 256 x 1024: a sum of 133504 gives 130, while 284888
  // is past the limit and gives 255.
  return x < 0 ? 0 : x >= 262144 ? 255 : x >> 10;
}

}  // namespace

void BuildGainTable(std::uint8_t table[256], int gain) {
  // (127 x 64 + (i - 127) x g) >> 6 is the driver's luma curve for c = g.
  for (int i = 0; i < 256; ++i) table[i] = CamLumaCurveValue(gain, i);
}

void EnlargePlane(const std::int8_t* src, int sw, int sh, std::int8_t* dst) {
  std::uint8_t blend[kMaxWidth];
  CamEnlargePlaneBytes(reinterpret_cast<const std::uint8_t*>(src), static_cast<std::uint32_t>(sw),
                       static_cast<std::uint32_t>(sh), reinterpret_cast<std::uint8_t*>(dst), blend,
                       0x80);
}

void EnlargePlanes(const std::int8_t* src, int cw, int ch, std::int8_t* dst) {
  // 320 x 240 becomes 352 x 288, whose three planes take 152064 bytes, exactly kScaledBufferBytes.
  const int w = cw * 11 / 10, h = ch * 6 / 5;
  EnlargePlane(src, cw, ch, dst);
  EnlargePlane(src + cw * ch, cw / 2, ch / 2, dst + w * h);
  EnlargePlane(src + cw * ch * 5 / 4, cw / 2, ch / 2, dst + w * h * 5 / 4);
}

void RepairTopChroma(std::int8_t* planes, int width, int height) {
  const int cw = width / 2, chh = height / 2;
  // With bottom-up rows the last ones in memory are the picture's top. At height 288 each chroma
  // plane has 144 rows, and rows 140 and 141 replace 142 and 143; the ranges do not overlap, as
  // memcpy requires.
  for (std::int8_t* plane : {planes + width * height, planes + width * height * 5 / 4})
    std::memcpy(plane + (chh - 2) * cw, plane + (chh - 4) * cw, 2 * static_cast<size_t>(cw));
}

namespace {

// Bits, Mirror and Gain are template parameters so that the pixel loop carries no run-time test
// for them.
template <int Bits, bool Mirror, bool Gain>
void ConvertPlainRows(const std::int8_t* planes, int w, int h, const std::uint8_t* gain,
                      std::uint8_t* out, int stride) {
  const std::int8_t* u = planes + w * h;
  const std::int8_t* v = planes + w * h * 5 / 4;
  constexpr int bpp = Bits / 8;
  for (int r = 0; r < h; ++r) {
    const std::int8_t* yRow = planes + r * w;
    const std::int8_t* uRow = u + (r / 2) * (w / 2);
    const std::int8_t* vRow = v + (r / 2) * (w / 2);
    std::uint8_t* row = out + static_cast<long long>(r) * stride;
    for (int x = 0; x < w; ++x) {
      // 128 makes the signed sample unsigned and 16 is taken off for black, so y runs from -16 to
      // 239.
      int y = yRow[x] + 112;
      // A negative y would index before the table. Without a gain it stays negative and Clip
      // limits the sums.
      if constexpr (Gain) y = gain[y < 0 ? 0 : y];
      const int cb = uRow[x / 2], cr = vRow[x / 2];
      const int b = Clip(1192 * y + 2065 * cb);
      const int g = Clip(1192 * y - 401 * cb - 833 * cr);
      const int rr = Clip(1192 * y + 1634 * cr);
      std::uint8_t* px = row + (Mirror ? w - 1 - x : x) * bpp;
      if constexpr (Bits == 24) {
        px[0] = static_cast<std::uint8_t>(b);
        px[1] = static_cast<std::uint8_t>(g);
        px[2] = static_cast<std::uint8_t>(rr);
      } else {
        // Grey with b, g and rr all 130 gives 16 in each field, the word 0x4210, stored low byte
        // first.
        const unsigned word = ((rr >> 3) << 10) | ((g >> 3) << 5) | (b >> 3);
        px[0] = static_cast<std::uint8_t>(word);
        px[1] = static_cast<std::uint8_t>(word >> 8);
      }
    }
  }
}

template <int Bits>
void ConvertPlainBits(const std::int8_t* planes, const ConvertParams& p, std::uint8_t* out,
                      int stride) {
  if (p.mirror) {
    if (p.gain)
      ConvertPlainRows<Bits, true, true>(planes, p.width, p.height, p.gain, out, stride);
    else
      ConvertPlainRows<Bits, true, false>(planes, p.width, p.height, p.gain, out, stride);
  } else {
    if (p.gain)
      ConvertPlainRows<Bits, false, true>(planes, p.width, p.height, p.gain, out, stride);
    else
      ConvertPlainRows<Bits, false, false>(planes, p.width, p.height, p.gain, out, stride);
  }
}

}  // namespace

void ConvertPlain(const std::int8_t* planes, const ConvertParams& p, int bitCount,
                  std::uint8_t* out, int stride) {
  if (bitCount == 24)
    ConvertPlainBits<24>(planes, p, out, stride);
  else
    ConvertPlainBits<16>(planes, p, out, stride);
}

// The gain is applied in place, so each row may pass through here just once per decoded frame.
// Luma outside first..end-1 is not touched.
void ConvertVector24Rows(std::int8_t* planes, const ConvertParams& p, std::uint8_t* out, int stride,
                         int first, int end) {
  const int w = p.width, h = p.height;
  auto* bytes = reinterpret_cast<std::uint8_t*>(planes);
  std::uint32_t lumaUnsigned = 0;
  if (p.gain) {
    const auto n = static_cast<std::uint32_t>((end - first) * w);
    std::uint8_t* luma = bytes + first * w;
    if (p.gainValue >= 0) {
      CamLumaCurveRow(luma, luma, n, p.gainValue, 0x80, 0);
    } else {
      // Flipping the top bit maps the signed sample -128..127 to the index 0..255; 0 becomes 128.
      for (std::uint32_t i = 0; i < n; ++i) luma[i] = p.gain[luma[i] ^ 0x80];
    }
    lumaUnsigned = 1;
  }
  const std::uint8_t* u = bytes + w * h;
  const std::uint8_t* v = bytes + w * h * 5 / 4;
  for (int r = first; r < end; r += 2) {
    std::uint8_t* row0 = out + static_cast<long long>(r) * stride;
    std::uint8_t* row1 = row0 + stride;
    // One chroma row serves both luma rows, which is why first and end must be even. V is passed
    // before U.
    CamConvertRowPairMmx(bytes + r * w, bytes + (r + 1) * w, v + (r / 2) * (w / 2),
                         u + (r / 2) * (w / 2), row0, row1, static_cast<std::uint32_t>(w),
                         lumaUnsigned);
    if (p.mirror) {
      for (std::uint8_t* row : {row0, row1}) {
        // Swaps whole 3-byte pixels, keeping the byte order inside each; the middle pixel of an
        // odd width stays put.
        for (int a = 0, b = w - 1; a < b; ++a, --b)
          std::swap_ranges(row + 3 * a, row + 3 * a + 3, row + 3 * b);
      }
    }
  }
}

void ConvertVector24(std::int8_t* planes, const ConvertParams& p, std::uint8_t* out, int stride) {
  ConvertVector24Rows(planes, p, out, stride, 0, p.height);
}

const std::uint8_t* GainTableFor(CodecInstance* inst, int gain) {
  // At gain 64 the curve returns its index unchanged: (127 x 64 + (i - 127) x 64) >> 6 = i.
  if (gain == 64) return nullptr;
  if (inst->gainBuilt != gain) {
    BuildGainTable(inst->gainTable, gain);
    inst->gainBuilt = gain;
  }
  return inst->gainTable;
}

void FinishFrame(CodecInstance* inst, std::int8_t* coded, const FrameFlags& flags,
                 std::uint8_t* out, int stride, int bitCount) {
  const CodecGeometry& g = inst->geometry;
  std::int8_t* planes = coded;
  if (g.enlarge) {
    EnlargePlanes(coded, g.codedWidth, g.codedHeight, inst->scaledBuffer);
    planes = inst->scaledBuffer;
  }
  if (flags.chromaRowsValid == 0) RepairTopChroma(planes, g.width, g.height);
  // Passing the gain along with its table lets the vector paths compute the curve instead of
  // reading the table.
  const ConvertParams p{g.width, g.height, GainTableFor(inst, flags.gain), flags.orientation == 0,
                        flags.gain};
  if (bitCount == 24 && inst->useMmx)
    ConvertVector24(planes, p, out, stride);
  else if (bitCount == 16 && inst->useMmx && Vector16Usable(p))
    ConvertVector16(planes, p, out, stride);
  else
    ConvertPlain(planes, p, bitCount, out, stride);
}

}  // namespace qx::codec
