// Output conversion: luma curve, chroma repair, upscaler, RGB conversions.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "driver/decode/frame_decode.h"

namespace {

// The driver-wide settings are shared: every test sets what it relies on.
struct Settings {
  Settings(uint32_t contrast, uint32_t aeMethod) {
    CamBuildLumaCurve(contrast);
    CamSetAeMethod(aeMethod);
  }
  // Puts back the identity curve and AEMETHOD 0, also when a failed ASSERT leaves the test early.
  ~Settings() {
    CamBuildLumaCurve(64);
    CamSetAeMethod(0);
  }
};

// The expected values follow (127 * (64 - c) + c * y) >> 6, clamped to a byte. At c = 128, y = 64
// gives (-8128 + 8192) >> 6 = 1, y = 200 gives 273 and is held at 255, and y = 0 gives -127 and is
// held at 0.
TEST(LumaCurve, Values) {
  struct Case {
    uint32_t contrast;
    int in, out;
  } cases[] = {{32, 0, 63},  {32, 127, 127},  {32, 255, 191}, {128, 0, 0},
               {128, 64, 1}, {128, 200, 255}, {64, 0, 0},     {64, 255, 255}};
  uint8_t curve[256];
  for (const Case& c : cases) {
    Settings s(c.contrast, 0);
    CamGetLumaCurve(curve);
    EXPECT_EQ(curve[c.in], c.out) << c.contrast << " " << c.in;
  }
  Settings s(64, 0);
  CamGetLumaCurve(curve);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(curve[i], i);
}

std::vector<uint8_t> RandomPicture(uint32_t w, uint32_t h, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> pic(size_t(w) * h * 3 / 2);
  for (auto& b : pic) b = uint8_t(rng());
  return pic;
}

TEST(LumaCurve, FinishingSteps) {
  const uint32_t w = 32, h = 16;
  const std::vector<uint8_t> original = RandomPicture(w, h, 1);
  // Byte offsets of the planes in the packed picture: 512 luma bytes, then U at 512 and V at 640,
  // each with 8 rows of 16 bytes.
  const size_t u = w * h, v = w * h * 5 / 4, chromaRow = w / 2;
  {
    // c = 64: I420 luma untouched; QXV0 luma through the identity curve. AEMETHOD 1: no repair.
    Settings s(64, 1);
    std::vector<uint8_t> a = original, b = original;
    CamApplyLumaCurve(a.data(), uint32_t(a.size()), w, h);
    CamRemapRawLuma(b.data(), uint32_t(b.size()), w, h);
    EXPECT_EQ(a, original);
    EXPECT_EQ(b, original);
  }
  {
    // AEMETHOD 0: U and V rows 0 and 1 become rows 2 and 3; c = 32 on the luma.
    Settings s(32, 0);
    std::vector<uint8_t> a = original, b = original;
    CamApplyLumaCurve(a.data(), uint32_t(a.size()), w, h);
    CamRemapRawLuma(b.data(), uint32_t(b.size()), w, h);
    for (size_t i = 0; i < w * h; ++i) {
      const int y = original[i];
      EXPECT_EQ(a[i], (127 * 32 + 32 * y) >> 6);
      // Raw luma has its top bit inverted, so the curve is applied between two flips of that bit.
      // A stored 0 counts as 128, becomes (4064 + 4096) >> 6 = 127 and is stored as 255.
      EXPECT_EQ(b[i], uint8_t(((127 * 32 + 32 * (y ^ 0x80)) >> 6) ^ 0x80));
    }
    for (size_t plane : {u, v}) {
      for (size_t k = 0; k < 2 * chromaRow; ++k) {
        EXPECT_EQ(a[plane + k], original[plane + 2 * chromaRow + k]);
        EXPECT_EQ(b[plane + k], original[plane + 2 * chromaRow + k]);
      }
      // The repair copies rows 2 and 3 upwards and must leave them and the rows below as they
      // were: 6 rows of 16 bytes in each chroma plane.
      EXPECT_EQ(0, std::memcmp(&a[plane + 2 * chromaRow], &original[plane + 2 * chromaRow],
                               (h / 2 - 2) * chromaRow));
    }
  }
  // A buffer shorter than the picture is left alone.
  Settings s(32, 0);
  // The declared size is 767 instead of 768. With these settings both the curve and the chroma
  // repair would change the picture, so equality shows that neither step ran in part.
  std::vector<uint8_t> a = original;
  CamApplyLumaCurve(a.data(), uint32_t(a.size() - 1), w, h);
  EXPECT_EQ(a, original);
}

FrameDecodeState UpscaleState(uint32_t dw, uint32_t dh, uint32_t ow, uint32_t oh) {
  FrameDecodeState st = {};
  st.DecodeWidth = dw;
  st.DecodeHeight = dh;
  st.OutputWidth = ow;
  st.OutputHeight = oh;
  return st;
}

// Ten input pixels become eleven and five rows become six, so 320 x 240 gives 32 groups across and
// 48 down, which is 352 x 288. The ramp fills exactly the first group of row 0: its end pixels
// pass through as 0 and 90, and those between are blends of neighbours.
TEST(Upscale, RampAndFlatPlanes) {
  const FrameDecodeState st = UpscaleState(320, 240, 352, 288);
  std::vector<uint8_t> pic(115200, 77);
  for (int k = 0; k < 10; ++k) pic[k] = uint8_t(10 * k);
  std::vector<uint8_t> out(152064, 0xEE);
  ASSERT_EQ(CamUpscaleFrame(&st, out.data(), 152064, 152064, pic.data(), 115200), 152064u);
  const uint8_t expect[11] = {0, 9, 17, 27, 35, 45, 54, 62, 72, 80, 90};
  for (int k = 0; k < 11; ++k) EXPECT_EQ(out[k], expect[k]) << k;
  // Everything outside the ramp's influence stays flat, chroma planes included.
  for (size_t i = 11; i < out.size(); ++i) {
    const bool nearRamp = i < 352 * 2 && (i % 352) < 11;  // rows 0 and 1 blend with the ramp
    if (!nearRamp) {
      ASSERT_EQ(out[i], 77) << i;
    }
  }
}

TEST(Upscale, RowPhasesBlendWithPreviousRow) {
  // 160 x 120 luma whose rows are 0, 100, 200, 50, 150, then again: each group of five rows
  // becomes six rows: r0, (819 r1 + 205 r0) >> 10, (614 r2 + 410 r1) >> 10, (410 r3 + 614 r2) >>
  // 10, (205 r4 + 819 r3) >> 10, r4.
  const FrameDecodeState st = UpscaleState(160, 120, 176, 144);
  std::vector<uint8_t> pic(28800, 128);
  const int rows[5] = {0, 100, 200, 50, 150};
  for (int r = 0; r < 120; ++r) std::memset(&pic[r * 160], rows[r % 5], 160);
  std::vector<uint8_t> out(38016);
  // A successful call returns its fourth argument, here 1. That value does not limit what is
  // written: the rows checked below reach down to the last of the 144.
  ASSERT_EQ(CamUpscaleFrame(&st, out.data(), 38016, 1, pic.data(), 28800), 1u);
  // The two weights of a blended row add up to 1024, so the shift by 10 keeps the level, and the
  // fraction is dropped. The rows come out as 0, 79, 159, 139, 70 and 150; the second leaves out
  // 205 * r0 because r0 is 0.
  const int expect[6] = {0,
                         (819 * 100) >> 10,
                         (614 * 200 + 410 * 100) >> 10,
                         (410 * 50 + 614 * 200) >> 10,
                         (205 * 150 + 819 * 50) >> 10,
                         150};
  // 120 input rows are 24 groups of five. One column is enough because each input row holds a
  // single value.
  for (int group = 0; group < 24; ++group)
    for (int k = 0; k < 6; ++k) ASSERT_EQ(out[(group * 6 + k) * 176 + 5], expect[k]) << k;
}

// The first two calls are one byte short, in the output and then in the picture. The third has
// room for the data, but 320 to 320 is not the ratio of ten to eleven.
TEST(Upscale, RefusesWhatDoesNotFit) {
  std::vector<uint8_t> pic(115200), out(152064);
  const FrameDecodeState good = UpscaleState(320, 240, 352, 288);
  EXPECT_EQ(CamUpscaleFrame(&good, out.data(), 152063, 9, pic.data(), 115200), 0u);
  EXPECT_EQ(CamUpscaleFrame(&good, out.data(), 152064, 9, pic.data(), 115199), 0u);
  const FrameDecodeState wrongWidth = UpscaleState(320, 240, 320, 240);
  EXPECT_EQ(CamUpscaleFrame(&wrongWidth, out.data(), 152064, 9, pic.data(), 115200), 0u);
  // 640 is 64 groups of ten and gives 704; 480 is 96 groups of five and gives 576.
  const FrameDecodeState notTen = UpscaleState(640, 480, 704, 576);
  std::vector<uint8_t> big(640 * 480 * 3 / 2), bigOut(704 * 576 * 3 / 2);
  EXPECT_EQ(CamUpscaleFrame(&notTen, bigOut.data(), uint32_t(bigOut.size()), 9, big.data(),
                            uint32_t(big.size())),
            9u)
      << "any width of whole groups works";
}

// A picture of one colour in a buffer big enough for its RGB form.
std::vector<uint8_t> FlatPicture(uint32_t w, uint32_t h, uint8_t y, uint8_t u, uint8_t v,
                                 size_t bufferSize) {
  // The conversions work in place: the planes lie packed at the start of the buffer and the pixels
  // replace them, so the buffer takes the size of the output, which is larger than the picture.
  std::vector<uint8_t> buf(bufferSize, 0);
  std::memset(buf.data(), y, w * h);
  std::memset(buf.data() + w * h, u, w * h / 4);
  std::memset(buf.data() + w * h * 5 / 4, v, w * h / 4);
  return buf;
}

// The two paths are meant to differ. The vector path turns grey 128 into 128 in all three
// channels, while the scalar path also corrects the colour and gives 100, 108, 108. An expected
// value therefore belongs to one setting of mmx.
TEST(Rgb, FlatColours) {
  Settings s(64, 0);
  const uint32_t w = 32, h = 8;
  struct Case {
    const char* name;
    uint8_t y, u, v;
    uint32_t mmx;
    uint8_t b, g, r;
  } cases[] = {
      {"grey, vector", 128, 128, 128, 1, 128, 128, 128},
      {"grey, scalar with colour correction", 128, 128, 128, 0, 100, 108, 108},
      {"Cb +40, vector", 128, 168, 128, 1, 199, 114, 128},
      {"black, vector", 0, 128, 128, 1, 0, 0, 0},
      {"white, vector", 255, 128, 128, 1, 255, 255, 255},
      {"strong red clamps, scalar", 200, 60, 250, 0, 64, 97, 255},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> buf = FlatPicture(w, h, c.y, c.u, c.v, w * h * 3);
    // 4.5 bytes a pixel, the size CamGetDecodeBufferSizes gives for 24-bit output. The conversion
    // itself accepts w * h * 3 / 2, as BottomUpRowsEndAtOutputSize shows.
    std::vector<uint8_t> conv(w * h * 36 / 8);
    ASSERT_EQ(CamConvertToRgb24(nullptr, buf.data(), uint32_t(buf.size()), conv.data(),
                                uint32_t(conv.size()), w, h, w * h * 3 / 2, c.mmx),
              buf.size());
    for (size_t p = 0; p < size_t(w) * h; ++p) {
      ASSERT_EQ(buf[3 * p], c.b) << c.name;
      ASSERT_EQ(buf[3 * p + 1], c.g) << c.name;
      ASSERT_EQ(buf[3 * p + 2], c.r) << c.name;
    }
  }
}

// The words hold five bits of red, six of green and five of blue, from the top down. With Cb +40
// the 24-bit colour is blue 199, green 114, red 128; shifted down these are 24, 28 and 16, which
// pack to 0x8398.
TEST(Rgb, SixteenBit) {
  Settings s(64, 0);
  const uint32_t w = 32, h = 8;
  struct Case {
    uint8_t y, u, v;
    uint16_t word;
  } cases[] = {{128, 128, 128, 0x8410},
               {128, 168, 128, 0x8398},
               {255, 128, 128, 0xFFFF},
               {0, 128, 128, 0x0000}};
  for (const Case& c : cases) {
    std::vector<uint8_t> buf = FlatPicture(w, h, c.y, c.u, c.v, w * h * 2);
    std::vector<uint8_t> conv(w * h * 36 / 8);
    ASSERT_EQ(CamConvertToRgb16(nullptr, buf.data(), uint32_t(buf.size()), conv.data(),
                                uint32_t(conv.size()), w, h, w * h * 3 / 2, 1),
              buf.size());
    for (size_t p = 0; p < size_t(w) * h; ++p) {
      // The low byte of the word comes first in memory.
      ASSERT_EQ(buf[2 * p], c.word & 0xFF);
      ASSERT_EQ(buf[2 * p + 1], c.word >> 8);
    }
  }
}

TEST(Rgb, BottomUpRowsEndAtOutputSize) {
  Settings s(64, 1);
  const uint32_t w = 16, h = 4;
  // Y rows 10, 20, 30, 40 with grey chroma; a buffer 7 bytes longer than the pixels.
  for (uint32_t mmx : {0u, 1u}) {
    const size_t size = w * h * 3 + 7;
    std::vector<uint8_t> buf(size, 0xCC);
    for (uint32_t r = 0; r < h; ++r) std::memset(&buf[r * w], int(10 * (r + 1)), w);
    std::memset(&buf[w * h], 128, w * h / 2);
    std::vector<uint8_t> conv(w * h * 3 / 2);
    ASSERT_EQ(CamConvertToRgb24(nullptr, buf.data(), uint32_t(size), conv.data(),
                                uint32_t(conv.size()), w, h, w * h * 3 / 2, mmx),
              size);
    for (uint32_t r = 0; r < h; ++r) {
      // Rows are placed back from the end of the declared size, not from the start of the buffer.
      // With 199 bytes and 48 a row, picture row 0 starts at 151 and row 3 at 7, so the 7 spare
      // bytes lie in front of the pixels.
      const size_t pixelRow = size - (r + 1) * w * 3;
      const int y = int(10 * (r + 1));
      // Green of a grey pixel: the vector path keeps y, the scalar one takes 54/64 of it.
      const int g = mmx ? y : (54 * y) / 64;
      EXPECT_EQ(buf[pixelRow + 1], g) << r;
      EXPECT_EQ(buf[pixelRow + 3 * w - 2], g) << r;
    }
  }
}

TEST(Rgb, ChromaRepairAndContrastInConversion) {
  const uint32_t w = 16, h = 8;
  std::vector<uint8_t> conv(w * h * 36 / 8);
  // U rows 0 and 1 hold 255, the rest 128: with AEMETHOD 0 the top two row pairs lose it.
  for (uint32_t ae : {0u, 1u}) {
    Settings s(64, ae);
    std::vector<uint8_t> buf = FlatPicture(w, h, 128, 128, 128, w * h * 3);
    std::memset(&buf[w * h], 255, w);
    ASSERT_NE(CamConvertToRgb24(nullptr, buf.data(), uint32_t(buf.size()), conv.data(),
                                uint32_t(conv.size()), w, h, w * h * 3 / 2, 1),
              0u);
    // The top picture row is the last one in the buffer, and blue is the first byte of a pixel.
    // Repaired chroma gives 128; with the 255 left in place, blue is far above that.
    const uint8_t blueOfRow0 = buf[buf.size() - 3 * w];
    EXPECT_EQ(blueOfRow0 == 128, ae == 0) << ae;
  }
  // Contrast applies in both 24-bit variants.
  Settings s(128, 1);
  for (uint32_t mmx : {0u, 1u}) {
    std::vector<uint8_t> buf = FlatPicture(w, h, 64, 128, 128, w * h * 3);
    CamConvertToRgb24(nullptr, buf.data(), uint32_t(buf.size()), conv.data(), uint32_t(conv.size()),
                      w, h, w * h * 3 / 2, mmx);
    // The scalar path takes 54/64 of the 1 and rounds down to 0. Without the curve, green would be
    // 64 or 54.
    EXPECT_EQ(buf[1], mmx ? 1 : 0) << mmx;  // curve[64] = 1 at c = 128
  }
}

TEST(Rgb, RefusesWhatDoesNotFit) {
  const uint32_t w = 16, h = 8;
  // The vectors keep their full size throughout; a case varies the sizes and the width it
  // declares.
  std::vector<uint8_t> buf(w * h * 3), conv(w * h * 36 / 8);
  // The 16-bit form needs only 2 bytes a pixel of output.
  struct Case {
    const char* name;
    uint32_t outputSize, convSize, pictureBytes, width;
    uint32_t rgb16;  // what the 16-bit conversion returns
  } cases[] = {
      {"output too small", w * h * 3 - 1, uint32_t(conv.size()), w * h * 3 / 2, w, w * h * 3 - 1},
      {"output too small for 16 bits", w * h * 2 - 1, uint32_t(conv.size()), w * h * 3 / 2, w, 0},
      {"conversion buffer too small", w * h * 3, w * h * 3 / 2 - 1, w * h * 3 / 2, w, 0},
      {"picture bytes short of the planes", w * h * 3, uint32_t(conv.size()), w * h, w, 0},
      {"odd width", w * h * 3, uint32_t(conv.size()), w * h * 3 / 2, w - 1, 0},
  };
  for (const Case& c : cases) {
    for (uint32_t mmx : {0u, 1u}) {
      if (c.outputSize >= w * h * 3 || c.rgb16 == 0) {
        EXPECT_EQ(CamConvertToRgb24(nullptr, buf.data(), c.outputSize, conv.data(), c.convSize,
                                    c.width, h, c.pictureBytes, mmx),
                  0u)
            << c.name;
      }
      // Success returns the declared output size, not the bytes used: the first case expects 383
      // although 128 pixels of 16 bits fill 256.
      EXPECT_EQ(CamConvertToRgb16(nullptr, buf.data(), c.outputSize, conv.data(), c.convSize,
                                  c.width, h, c.pictureBytes, mmx),
                c.rgb16)
          << c.name << " mmx " << mmx;
    }
  }
}

}  // namespace
