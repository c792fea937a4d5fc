// Output conversion: the luma curve, the chroma first-row repair, the upscaler and the RGB
// conversions.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "driver/decode/decode_internal.h"
#include "driver/decode/frame_decode.h"

namespace {

// Driver-wide settings of the conversions. A property may change them from another thread while
// a frame is converted: each value is atomic, and a conversion copies what it needs first.
struct PictureSettings {
  std::atomic<uint32_t> contrast{64};
  std::atomic<uint32_t> aeMethod{0};
  std::atomic<uint8_t> curve[256];
  // The identity curve, at compile time (the image runs no constructors). The constructor that
  // builds it comes first: clang evaluates a delegation only to a constructor already defined.
  template <size_t... I>
  constexpr explicit PictureSettings(std::index_sequence<I...>) : curve{uint8_t(I)...} {}
  constexpr PictureSettings() : PictureSettings(std::make_index_sequence<256>()) {}
};

constinit PictureSettings g_pictureSettings;

PictureSettings& Settings() {
  return g_pictureSettings;
}

struct Snapshot {
  uint32_t contrast;
  uint32_t aeMethod;
  uint8_t curve[256];
};

void TakeSnapshot(Snapshot* s) {
  PictureSettings& g = Settings();
  s->contrast = g.contrast.load(std::memory_order_acquire);
  s->aeMethod = g.aeMethod.load(std::memory_order_relaxed);
  for (int i = 0; i < 256; ++i) s->curve[i] = g.curve[i].load(std::memory_order_relaxed);
}

// U rows 0 and 1 become rows 2 and 3, and the same for V (chroma rows are W/2 long).
void RepairChromaRows(uint8_t* picture, uint32_t width, uint32_t height) {
  if (height < 8) return;
  uint8_t* u = picture + size_t(width) * height;
  uint8_t* v = picture + size_t(width) * height * 5 / 4;
  std::memcpy(u, u + width, width);
  std::memcpy(v, v + width, width);
}

bool PictureFits(uint32_t pictureSize, uint32_t width, uint32_t height) {
  return width > 0 && height > 0 && width % 2 == 0 && height % 2 == 0 &&
         uint64_t(width) * height * 3 / 2 <= pictureSize;
}

// Y of the 24-bit and 16-bit plain conversions: R, G, B before the correction.
inline void PlainRgb(uint32_t y, int32_t cb, int32_t cr, int32_t* r, int32_t* g, int32_t* b) {
  const int32_t Y = int32_t(y) * 1024;
  *r = (Y + 1436 * cr) >> 10;
  *g = (Y - 731 * cr - 352 * cb) >> 10;
  *b = (Y + 1815 * cb) >> 10;
}

inline uint8_t Clamp255(int32_t v) {
  return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
}

// The sizes a conversion needs: the picture inside the output buffer and the copy, the pixel
// rows ending at the output size.
bool ConversionFits(uint8_t* output, uint32_t outputSize, uint8_t* conversionBuffer,
                    uint32_t conversionBufferSize, uint32_t width, uint32_t height,
                    uint32_t pictureBytes, uint32_t bytesPerPixel) {
  if (!output || !conversionBuffer || !PictureFits(pictureBytes, width, height)) return false;
  if (pictureBytes > outputSize || pictureBytes > conversionBufferSize) return false;
  return uint64_t(width) * height * bytesPerPixel <= outputSize;
}

}  // namespace

void CamBuildLumaCurve(uint32_t contrast) {
  PictureSettings& g = Settings();
  const int32_t c = int32_t(contrast & 0xFFFF);
  for (int32_t i = 0; i < 256; ++i) {
    g.curve[i].store(CamLumaCurveValue(c, i), std::memory_order_relaxed);
  }
  g.contrast.store(contrast, std::memory_order_release);
}

uint32_t CamGetContrast() {
  return Settings().contrast.load(std::memory_order_acquire);
}
void CamSetAeMethod(uint32_t aeMethod) {
  Settings().aeMethod.store(aeMethod);
}
uint32_t CamGetAeMethod() {
  return Settings().aeMethod.load();
}

void CamGetLumaCurve(uint8_t curve[256]) {
  for (int i = 0; i < 256; ++i) curve[i] = Settings().curve[i].load(std::memory_order_relaxed);
}

void CamApplyLumaCurve(uint8_t* picture, uint32_t pictureSize, uint32_t width, uint32_t height) {
  if (!picture || !PictureFits(pictureSize, width, height)) return;
  Snapshot s;
  TakeSnapshot(&s);
  if (s.contrast != 64) {
    const int32_t c = int32_t(s.contrast & 0xFFFF);
    qxdecode::GetLumaCurveKernel(c)(picture, picture, width * height, c, 0, 0);
  }
  if (s.aeMethod == 0) RepairChromaRows(picture, width, height);
}

void CamRemapRawLuma(uint8_t* picture, uint32_t pictureSize, uint32_t width, uint32_t height) {
  if (!picture || !PictureFits(pictureSize, width, height)) return;
  Snapshot s;
  TakeSnapshot(&s);
  // Contrast 64 maps every sample to itself.
  if (s.contrast != 64) {
    const int32_t c = int32_t(s.contrast & 0xFFFF);
    qxdecode::GetLumaCurveKernel(c)(picture, picture, width * height, c, 0x80, 0x80);
  }
  if (s.aeMethod == 0) RepairChromaRows(picture, width, height);
}

uint32_t CamUpscaleFrame(const FrameDecodeState* state, uint8_t* output, uint32_t outputSize,
                         uint32_t resultValue, const uint8_t* picture, uint32_t pictureSize) {
  if (!state || !output || !picture) return 0;
  const uint32_t dw = state->DecodeWidth, dh = state->DecodeHeight;
  if (dw == 0 || dw % 20 != 0 || dh == 0 || dh % 10 != 0 || dw > CAM_MAX_DECODE_WIDTH) return 0;
  if (uint64_t(dw) * dh * 3 / 2 > pictureSize) return 0;
  const uint32_t ow = dw / 10 * 11, oh = dh / 5 * 6;
  if (state->OutputWidth != ow || state->OutputHeight == 0) return 0;
  // Output planes at the output size's offsets; every plane must lie inside the buffer.
  const uint64_t outPixels = uint64_t(state->OutputWidth) * state->OutputHeight;
  const uint64_t yEnd = uint64_t(ow) * oh;
  const uint64_t uStart = outPixels, vStart = outPixels * 5 / 4;
  const uint64_t chroma = uint64_t(ow / 2) * (oh / 2);
  if (yEnd > outputSize || uStart + chroma > outputSize || vStart + chroma > outputSize) return 0;
  uint8_t blend[CAM_MAX_DECODE_WIDTH];
  CamEnlargePlaneBytes(picture, dw, dh, output, blend, 0);
  CamEnlargePlaneBytes(picture + size_t(dw) * dh, dw / 2, dh / 2, output + uStart, blend, 0);
  CamEnlargePlaneBytes(picture + size_t(dw) * dh * 5 / 4, dw / 2, dh / 2, output + vStart, blend,
                       0);
  return resultValue;
}

uint32_t CamConvertToRgb24(const FrameDecodeState* state, uint8_t* output, uint32_t outputSize,
                           uint8_t* conversionBuffer, uint32_t conversionBufferSize, uint32_t width,
                           uint32_t height, uint32_t pictureBytes, uint32_t hasMmx) {
  if (!ConversionFits(output, outputSize, conversionBuffer, conversionBufferSize, width, height,
                      pictureBytes, 3)) {
    return 0;
  }
  Snapshot s;
  TakeSnapshot(&s);
  const uint32_t cw = width / 2;
  const size_t stride = size_t(width) * 3;
  const size_t lumaBytes = size_t(width) * height;
  uint8_t* lastRow = output + outputSize - stride;  // picture row 0

  // A curve other than the neutral one runs on each row pair on its way to the kernel, into two
  // rows of the conversion buffer behind the copy.
  const bool curve = s.contrast != 64;
  if (hasMmx && (!curve || conversionBufferSize - pictureBytes >= 2 * size_t(width))) {
    // The copy is needed only for the row pairs whose pixels would land on picture bytes not
    // read yet: the first k0 pairs write above the whole picture and read the output buffer
    // directly; the inputs of the others are copied (at the same offsets) before anything is
    // written. The chroma repair picks rows 2 and 3 for rows 0 and 1 instead of copying them.
    const size_t pairStride = 2 * stride;
    const size_t roomAbove = outputSize - size_t(pictureBytes);
    const uint32_t k0 = uint32_t(std::min<size_t>(roomAbove / pairStride, height / 2));
    const size_t uOffset = lumaBytes, vOffset = lumaBytes * 5 / 4;
    if (k0 < height / 2) {
      const size_t yFrom = size_t(2 * k0) * width, cFrom = size_t(k0) * cw;
      qxdecode::CopyBytes(conversionBuffer + yFrom, output + yFrom, lumaBytes - yFrom);
      qxdecode::CopyBytes(conversionBuffer + uOffset + cFrom, output + uOffset + cFrom,
                          lumaBytes / 4 - cFrom);
      qxdecode::CopyBytes(conversionBuffer + vOffset + cFrom, output + vOffset + cFrom,
                          lumaBytes / 4 - cFrom);
    }
    const qxdecode::RowPairFn kernel = qxdecode::GetRowPairKernel();
    const int32_t c = int32_t(s.contrast & 0xFFFF);
    const qxdecode::LumaCurveFn curveRow = qxdecode::GetLumaCurveKernel(c);
    uint8_t* curved = conversionBuffer + pictureBytes;
    for (uint32_t k = 0; k < height / 2; ++k) {
      const uint8_t* src = k < k0 ? output : conversionBuffer;
      const uint32_t chromaRow = (s.aeMethod == 0 && k < 2 && height >= 8) ? k + 2 : k;
      const uint8_t* y0 = src + size_t(2 * k) * width;
      const uint8_t* y1 = y0 + width;
      if (curve) {
        curveRow(y0, curved, 2 * width, c, 0, 0);
        y0 = curved;
        y1 = curved + width;
      }
      kernel(y0, y1, src + vOffset + size_t(chromaRow) * cw, src + uOffset + size_t(chromaRow) * cw,
             lastRow - 2 * k * stride, lastRow - (2 * k + 1) * stride, width, 0, 0x80);
    }
    return outputSize;
  }

  uint8_t* pic = conversionBuffer;
  qxdecode::CopyBytes(pic, output, pictureBytes);
  if (s.aeMethod == 0) RepairChromaRows(pic, width, height);
  const uint8_t* yPlane = pic;
  const uint8_t* uPlane = pic + lumaBytes;
  const uint8_t* vPlane = pic + lumaBytes * 5 / 4;

  if (hasMmx) {
    for (size_t i = 0; i < lumaBytes; ++i) pic[i] = s.curve[pic[i]];
    // The kernel takes signed chroma; it sees the copy's chroma with bit 7 flipped.
    const qxdecode::RowPairFn kernel = qxdecode::GetRowPairKernel();
    for (uint32_t k = 0; k < height / 2; ++k) {
      kernel(yPlane + size_t(2 * k) * width, yPlane + size_t(2 * k + 1) * width,
             vPlane + size_t(k) * cw, uPlane + size_t(k) * cw, lastRow - 2 * k * stride,
             lastRow - (2 * k + 1) * stride, width, 0, 0x80);
    }
    return outputSize;
  }

  for (uint32_t r = 0; r < height; ++r) {
    const uint8_t* y = yPlane + size_t(r) * width;
    const uint8_t* u = uPlane + size_t(r / 2) * cw;
    const uint8_t* v = vPlane + size_t(r / 2) * cw;
    uint8_t* px = lastRow - r * stride;
    for (uint32_t x = 0; x < width; ++x) {
      const int32_t cb = int32_t(u[x / 2]) - 128, cr = int32_t(v[x / 2]) - 128;
      int32_t R, G, B;
      PlainRgb(s.curve[y[x]], cb, cr, &R, &G, &B);
      const int32_t r2 = (63 * R + 10 * G - 19 * B) / 64;
      const int32_t g2 = (60 * G - 5 * R - B) / 64;
      const int32_t b2 = (11 * R - 53 * G + 92 * B) / 64;
      px[3 * x] = Clamp255(b2);
      px[3 * x + 1] = Clamp255(g2);
      px[3 * x + 2] = Clamp255(r2);
    }
  }
  return outputSize;
}

uint32_t CamConvertToRgb16(const FrameDecodeState* state, uint8_t* output, uint32_t outputSize,
                           uint8_t* conversionBuffer, uint32_t conversionBufferSize, uint32_t width,
                           uint32_t height, uint32_t pictureBytes, uint32_t) {
  if (!ConversionFits(output, outputSize, conversionBuffer, conversionBufferSize, width, height,
                      pictureBytes, 2)) {
    return 0;
  }
  Snapshot s;
  TakeSnapshot(&s);
  uint8_t* pic = conversionBuffer;
  qxdecode::CopyBytes(pic, output, pictureBytes);
  if (s.aeMethod == 0) RepairChromaRows(pic, width, height);
  const uint8_t* uPlane = pic + size_t(width) * height;
  const uint8_t* vPlane = pic + size_t(width) * height * 5 / 4;
  const uint32_t cw = width / 2;
  const size_t stride = size_t(width) * 2;
  uint8_t* lastRow = output + outputSize - stride;
  for (uint32_t r = 0; r < height; ++r) {
    const uint8_t* y = pic + size_t(r) * width;
    const uint8_t* u = uPlane + size_t(r / 2) * cw;
    const uint8_t* v = vPlane + size_t(r / 2) * cw;
    uint8_t* px = lastRow - r * stride;
    for (uint32_t x = 0; x < width; ++x) {
      int32_t R, G, B;
      PlainRgb(s.curve[y[x]], int32_t(u[x / 2]) - 128, int32_t(v[x / 2]) - 128, &R, &G, &B);
      const uint32_t r8 = Clamp255(R), g8 = Clamp255(G), b8 = Clamp255(B);
      const uint32_t word = ((r8 & 0xF8) << 8) | ((g8 & 0xFC) << 3) | (b8 >> 3);
      px[2 * x] = uint8_t(word);
      px[2 * x + 1] = uint8_t(word >> 8);
    }
  }
  return outputSize;
}

void CamLumaCurveRow(const uint8_t* in, uint8_t* out, uint32_t n, int32_t c, uint8_t inXor,
                     uint8_t outXor) {
  qxdecode::GetLumaCurveKernel(c)(in, out, n, c, inXor, outXor);
}

void CamConvertRowPairMmx(const uint8_t* yRow0, const uint8_t* yRow1, const uint8_t* vRow,
                          const uint8_t* uRow, uint8_t* pixelRow0, uint8_t* pixelRow1,
                          uint32_t width, uint32_t lumaUnsigned) {
  // Pixels come in pairs sharing a chroma sample; an odd last pixel would need a chroma sample
  // beyond the row, so it is left alone.
  qxdecode::GetRowPairKernel()(yRow0, yRow1, vRow, uRow, pixelRow0, pixelRow1, width & ~1u,
                               lumaUnsigned == 1 ? 0 : 0x80, 0);
}

namespace qxdecode {

void LumaCurvePlain(const uint8_t* in, uint8_t* out, uint32_t n, int32_t c, uint8_t inXor,
                    uint8_t outXor) {
  for (uint32_t k = 0; k < n; ++k) out[k] = uint8_t(CamLumaCurveValue(c, in[k] ^ inXor) ^ outXor);
}

LumaCurveFn GetLumaCurveKernel(int32_t c) {
  const CpuFeatures f = GetCpuFeatures();
  if (!LumaCurveVectorFits(c) || !f.sse2) return LumaCurvePlain;
  CheckVectorUse();
  return f.avx2 ? LumaCurveAvx2 : LumaCurveSse2;
}

void RowPairPlain(const uint8_t* y0, const uint8_t* y1, const uint8_t* v, const uint8_t* u,
                  uint8_t* out0, uint8_t* out1, uint32_t width, uint8_t lumaXor,
                  uint8_t chromaXor) {
  for (uint32_t x = 0; x < width; ++x) {
    const int cb = int8_t(u[x / 2] ^ chromaXor), cr = int8_t(v[x / 2] ^ chromaXor);
    RowPairPixel(uint8_t(y0[x] ^ lumaXor), cb, cr, out0 + 3 * x);
    RowPairPixel(uint8_t(y1[x] ^ lumaXor), cb, cr, out1 + 3 * x);
  }
}

// The kernels of the row-pair family and the copy: the best the tier in use allows.
void CopyBytes(uint8_t* dst, const uint8_t* src, size_t n) {
  if (GetCpuFeatures().sse2) {
    CheckVectorUse();
    CopyBytesSse2(dst, src, n);
    return;
  }
  std::memcpy(dst, src, n);
}

RowPairFn GetRowPairKernel() {
  const CpuFeatures f = GetCpuFeatures();
  if (f.ssse3) CheckVectorUse();
#if CAM_X86_AVX2
  if (f.avx2) return RowPairAvx2;
#endif
  if (f.ssse3) return RowPairSsse3;
  return RowPairPlain;
}

}  // namespace qxdecode
