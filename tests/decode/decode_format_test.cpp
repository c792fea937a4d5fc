// The compressed frame: code lookup, QuantWord, dequantisation, the bit stream and the picture.
#include <gtest/gtest.h>

#include <cstring>

#include "driver/decode/frame_decode.h"
#include "tests/decode/decode_test_support.h"

namespace {

using qxtest::BitWriter;
using qxtest::Packetise;
using qxtest::TestDecoder;

constexpr uint32_t kQuantAllOnes = 1;  // compressed, all steps 1, offsets 0, knee 0

// The table is indexed by the next eight bits of the stream, and bits after the code must not
// matter: 10000000 and 10111111 both give value 33, length 2. Values 1 to 4 and 252 to 255 are
// coefficients, the latter being -4 to -1 as bytes. 22 is a run of six zeros, 33 the end of block,
// and 34 and 35 announce a 6-bit and an 8-bit escape, as the codes in ValueCodes show.
TEST(CodeLookup, EveryWindowFromTwoOnBitsDecodesItsCode) {
  TestDecoder d(160, 120, 1023);
  const CodeTableEntry* lookup = d->CodeLookup;
  struct Case {
    uint32_t window, value, length;
  } cases[] = {
      {0b01000000, 19, 4},  {0b01011111, 20, 4},  {0b01100000, 21, 4},  {0b01110101, 22, 4},
      {0b11000000, 1, 4},   {0b11010000, 255, 4}, {0b11100000, 2, 6},   {0b11100111, 3, 6},
      {0b11101000, 4, 6},   {0b11101100, 35, 6},  {0b11110000, 254, 6}, {0b11110100, 253, 6},
      {0b11111000, 252, 6}, {0b11111100, 34, 6},  {0b10000000, 33, 2},  {0b10111111, 33, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lookup[c.window].Value, c.value) << c.window;
    EXPECT_EQ(lookup[c.window].Length, c.length) << c.window;
  }
  // Windows below 64 begin with 00, the zero codes, which ValueCodes checks through the stream
  // instead.
  for (uint32_t w = 64; w < 256; ++w) EXPECT_NE(lookup[w].Length, 0u) << w;
}

// Bytes 5 and 6 are the low 16 bits, low byte first. The lower six bits of byte 7 become bits 16
// to 21, and the top two bits of byte 3 become bits 22 and 23. The two headers set these parts in
// turn, so a swapped mask or shift would show.
TEST(QuantWord, FormedFromHeaderBytes) {
  uint8_t header[8] = {0, 0, 0, 0x3F, 0, 0x34, 0x12, 0xFF};
  // Byte 7's top bits are not used; byte 3's low bits are not used.
  EXPECT_EQ(CamFormQuantWord(header), 0x3F1234u);
  header[3] = 0xC0;
  header[7] = 0x00;
  EXPECT_EQ(CamFormQuantWord(header), 0xC01234u);
}

// Above bit 0 the word holds seven 3-bit codes: the offsets of bands 3, 2 and 1 from bit 1, then
// the steps of bands 3, 2, 1 and 0 from bit 10. A 2-bit knee in units of 32 follows at bit 22. A
// code n stands for 2 to the power n, except for the special codes below and for offset code 0,
// which is 0. In the last case 4 << 19 gives band-0 step 16 and 3u << 22 gives knee 96.
TEST(Dequantisation, ParametersFromQuantWord) {
  TestDecoder d(160, 120, 1023);
  struct Case {
    uint32_t word;
    uint32_t b0, b1, b2, b3, o1, o2, o3, knee;
  } cases[] = {
      {1, 1, 1, 1, 1, 0, 0, 0, 0},
      // band-0 step code 5 is step 1, band-3 offset code 6 is offset 0.
      {1 | 6 << 1 | 5 << 19, 1, 1, 1, 1, 0, 0, 0, 0},
      {1 | 1 << 1 | 2 << 4 | 5 << 7 | 1 << 10 | 2 << 13 | 3 << 16 | 4 << 19 | 3u << 22, 16, 8, 4, 2,
       32, 4, 2, 96},
  };
  for (const Case& c : cases) {
    d->QuantWord = c.word;
    CamBuildDequantTables(d.get());
    EXPECT_EQ(d->Band0Step, c.b0);
    EXPECT_EQ(d->Band1Step, c.b1);
    EXPECT_EQ(d->Band2Step, c.b2);
    EXPECT_EQ(d->Band3Step, c.b3);
    EXPECT_EQ(d->Band1Offset, c.o1);
    EXPECT_EQ(d->Band2Offset, c.o2);
    EXPECT_EQ(d->Band3Offset, c.o3);
    EXPECT_EQ(d->Knee, c.knee);
  }
}

TEST(Dequantisation, TableEntries) {
  TestDecoder d(160, 120, 1023);
  d->QuantWord = kQuantAllOnes;
  CamBuildDequantTables(d.get());
  // With knee 0 the whole magnitude of a band-0 value lies beyond the knee and counts double; the
  // other bands have no knee. Tables are indexed by v + 128.
  for (int v = -128; v <= 127; ++v) {
    EXPECT_EQ(d->Dequant[0][v + 128], 2 * v);
    for (int band = 1; band < 4; ++band) EXPECT_EQ(d->Dequant[band][v + 128], v);
  }
  // Knee 32 with band-0 step 1; band 1 with step 4 and offset 8.
  d->QuantWord = 1 | 3 << 7 | 2 << 16 | 1u << 22;
  CamBuildDequantTables(d.get());
  // Beyond the knee band 0 grows twice as fast: 33 becomes 2 * 33 - 32 = 34. In band 1 the offset
  // moves a value away from zero, so 1 becomes 4 + 8 = 12 and -128 becomes -512 - 8 = -520, while
  // 0 stays 0. Entries can thus exceed a byte by far.
  struct Case {
    int band, v, entry;
  } cases[] = {{0, 32, 32}, {0, 33, 34},  {0, -33, -34}, {0, -32, -32}, {0, 0, 0},
               {1, 1, 12},  {1, -1, -12}, {1, 0, 0},     {1, 127, 516}, {1, -128, -520}};
  for (const Case& c : cases) EXPECT_EQ(d->Dequant[c.band][c.v + 128], c.entry) << c.v;
}

TEST(RowSynthesis, LiftRoundsTowardsMinusInfinity) {
  // Plane width 80: level sizes 10, 20, 40. One band-0 value 10 gives (10, 5, 0, ...) after the
  // first level, (10, 7, 5, 2, 0, ...) after the second; -1 gives -1 wherever the floor reaches.
  struct Case {
    int32_t s0;
    uint8_t expect[4];
  } cases[] = {{10, {138, 136, 135, 134}},
               {-1, {127, 127, 127, 127}},
               {-1000, {0, 0, 0, 0}},
               {1000, {255, 255, 255, 255}}};
  for (const Case& c : cases) {
    int32_t row[80] = {};
    row[0] = c.s0;
    int32_t w0[80], w1[80];
    uint8_t out[80];
    CamSynthesizeRow(80, row, out, 0, w0, w1);
    // The output is the value plus 128, clamped to a byte. The last level puts floor(17 / 2) = 8
    // between 10 and 7 and floor(12 / 2) = 6 between 7 and 5, hence 138, 136, 135, 134.
    for (int k = 0; k < 4; ++k) EXPECT_EQ(out[k], c.expect[k]) << c.s0 << " " << k;
    uint8_t mirrored[80];
    // The same row is used again, so the first call must have left it intact.
    CamSynthesizeRow(80, row, mirrored, 1, w0, w1);
    for (int k = 0; k < 80; ++k) EXPECT_EQ(mirrored[79 - k], out[k]);
  }
}

// A frame of all-zero blocks with the given values in its first block.
std::vector<uint8_t> FirstBlockFrame(uint32_t w, uint32_t h, uint32_t s,
                                     std::initializer_list<std::pair<int, int>> values) {
  std::vector<int8_t> coeffs(size_t(w) * h * 3 / 2, 0);
  for (auto [index, v] : values) coeffs[index] = int8_t(v);
  return Packetise(qxtest::CodeFrame(coeffs), s, kQuantAllOnes);
}

// The values 5 and 3 dequantise to 10 and 6. Row 0 starts from their difference 4 and row 1 from
// their sum 16. Three levels of halving towards the zero neighbour then give 4, 3, 3, 2, 2, 1, 1
// and 16, 14, 12 down to 2, each plus 128.
TEST(CompressedFrame, SingleBand0PairGivesKnownRows) {
  const std::vector<uint8_t> packets = FirstBlockFrame(160, 120, 1023, {{0, 5}, {2, 3}});
  const uint8_t row0[] = {132, 131, 131, 130, 130, 129, 129};
  const uint8_t row1[] = {144, 142, 140, 138, 136, 134, 132, 130};
  for (uint32_t hasMmx : {0u, 1u}) {
    for (uint32_t orientation : {1u, 0u}) {
      TestDecoder d(160, 120, 1023, hasMmx, orientation);
      std::vector<uint8_t> pic(28800, 0xEE);
      ASSERT_EQ(d.Decode(pic, packets), 28800u);
      size_t changed = 0;
      for (int k = 0; k < 8; ++k) {
        // Orientation 0 counts the columns from the right edge; the rows keep their order.
        const size_t c0 = orientation ? k : 159 - k;
        if (k < 7) {
          EXPECT_EQ(pic[c0], row0[k]) << k;
        }
        EXPECT_EQ(pic[160 + c0], row1[k]) << k;
      }
      // Catches stray output in the other rows and in the chroma planes. Row 0 has seven changed
      // samples and not eight, because floor(1 / 2) is 0.
      for (size_t i = 0; i < pic.size(); ++i) changed += pic[i] != 128;
      EXPECT_EQ(changed, 7u + 8u) << "every other sample is mid-grey";
    }
  }
}

TEST(CompressedFrame, MirroredIsExactMirrorOfNormal) {
  std::mt19937 rng(7);
  std::vector<int8_t> coeffs(28800);
  for (auto& c : coeffs) c = int8_t(int(rng() % 9) - 4);
  const std::vector<uint8_t> packets = Packetise(qxtest::CodeFrame(coeffs), 1023, kQuantAllOnes);
  TestDecoder normal(160, 120, 1023, 0, 1), mirrored(160, 120, 1023, 0, 0);
  std::vector<uint8_t> a(28800), b(28800);
  ASSERT_EQ(normal.Decode(a, packets), 28800u);
  ASSERT_EQ(mirrored.Decode(b, packets), 28800u);
  // Each plane is mirrored within its own width, so luma and the two chroma planes are checked
  // separately.
  auto check = [&](size_t offset, uint32_t width, uint32_t rows) {
    for (uint32_t r = 0; r < rows; ++r)
      for (uint32_t x = 0; x < width; ++x)
        ASSERT_EQ(a[offset + r * width + x], b[offset + r * width + width - 1 - x]);
  };
  check(0, 160, 120);
  check(19200, 80, 60);
  check(24000, 80, 60);
}

// Decodes a payload given as bits into coefficients (160 x 120 frame, 28800 values).
struct StreamCase {
  const char* name;
  std::vector<std::pair<uint32_t, uint32_t>> bits;  // (code, length) after c0, c1 of block 0
  int expectIndex;                                  // coefficient to check, or -1
  int expectValue;
  bool ok;
};

// The caller's tail must close block 0 itself, since block 1 follows it directly. The coefficients
// are copied out even when the frame is refused, so their contents count only on a true result.
bool DecodeBits(const std::vector<std::pair<uint32_t, uint32_t>>& blockTail,
                std::vector<int8_t>* coeffs, uint32_t s = 1023) {
  BitWriter w;
  // The first two coefficients of a block are plain bytes without a code. Distinct non-zero values
  // make a shifted read visible.
  w.Put(0x11, 8);
  w.Put(0x22, 8);
  for (auto [code, len] : blockTail) w.Put(code, len);
  // The remaining 899 blocks: zeros, the last one with the end-of-frame mark.
  const int8_t zero[32] = {};
  for (int b = 1; b < 900; ++b) qxtest::PutBlock(w, zero, b == 899);
  const std::vector<uint8_t> packets = Packetise(w.Bytes(), s, kQuantAllOnes);
  TestDecoder d(160, 120, s);
  const bool ok =
      CamUnpackCoefficients(d.get(), packets.data(), uint32_t(packets.size() / s), packets.size());
  coeffs->assign(d->Coefficients, d->Coefficients + 28800);
  return ok;
}

// A tail starts at coefficient 2, so a run of six zeros puts the next value at index 8. Escaped
// values are two's complement: 100000 in six bits is -32. An 8-bit escape with value 0 is the
// end-of-frame mark and not a zero coefficient, which is why the last case fails.
TEST(CompressedFrame, ValueCodes) {
  const StreamCase cases[] = {
      {"6-bit escape -32", {{0x3F, 6}, {0b100000, 6}, {0x2, 2}}, 2, -32, true},
      {"6-bit escape 31", {{0x3F, 6}, {0b011111, 6}, {0x2, 2}}, 2, 31, true},
      {"8-bit escape -128", {{0x3B, 6}, {0x80, 8}, {0x2, 2}}, 2, -128, true},
      {"8-bit escape 127", {{0x3B, 6}, {0x7F, 8}, {0x2, 2}}, 2, 127, true},
      {"run of six then -4", {{0x7, 4}, {0x3E, 6}, {0x2, 2}}, 8, -4, true},
      {"0000 is two zeros", {{0x0, 4}, {0xC, 4}, {0x2, 2}}, 4, 1, true},
      {"00 is one zero", {{0x0, 2}, {0xD, 4}, {0x2, 2}}, 3, -1, true},
      {"end of block fills thirty zeros", {{0x2, 2}}, 31, 0, true},
      // End of frame in the first block: the frame is short and is rejected.
      {"early end of frame", {{0x3B, 6}, {0x00, 8}}, -1, 0, false},
  };
  for (const StreamCase& c : cases) {
    std::vector<int8_t> coeffs;
    EXPECT_EQ(DecodeBits(c.bits, &coeffs), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(coeffs[0], 0x11) << c.name;
      EXPECT_EQ(coeffs[1], 0x22) << c.name;
      if (c.expectIndex >= 0) {
        EXPECT_EQ(coeffs[c.expectIndex], c.expectValue) << c.name;
      }
      // Block 1 begins with a zero, so this shows that the reader left block 0 at the right bit.
      EXPECT_EQ(coeffs[32], 0) << c.name;
    }
  }
}

TEST(CompressedFrame, FullBlockStillNeedsEndOfBlock) {
  // 30 explicit values +1 after c0, c1: the next block's c0, c1 follow only after 10.
  std::vector<std::pair<uint32_t, uint32_t>> tail(30, {0xC, 4});
  tail.push_back({0x2, 2});
  std::vector<int8_t> coeffs;
  ASSERT_TRUE(DecodeBits(tail, &coeffs));
  for (int i = 2; i < 32; ++i) EXPECT_EQ(coeffs[i], 1) << i;
  EXPECT_EQ(coeffs[32], 0);
  // Without the 10 the next block's plain bytes are read as codes: the frame no longer fits.
  tail.pop_back();
  EXPECT_FALSE(DecodeBits(tail, &coeffs));
}

TEST(CompressedFrame, EscapeValueInNextPacket) {
  // Place an 8-bit escape so that its prefix ends in the last byte of the start packet and its
  // value comes from the next packet, at every bit offset around the boundary.
  for (uint32_t s : {64u, 65u, 66u, 67u}) {
    for (int shift = 0; shift < 24; ++shift) {
      std::vector<std::pair<uint32_t, uint32_t>> tail;
      // Padding of one-zero codes moves the escape; payload of the start packet is s - 8 bytes.
      const int padBits = int(s - 8) * 8 - 16 - 6 - 12 + shift;
      if (padBits < 0) continue;
      for (int i = 0; i < padBits / 2 && i < 28; ++i) tail.push_back({0x0, 2});
      const int zerosSoFar = std::min(padBits / 2, 28);
      tail.push_back({0x3B, 6});
      tail.push_back({0x9C, 8});  // -100
      tail.push_back({0x2, 2});
      std::vector<int8_t> coeffs;
      ASSERT_TRUE(DecodeBits(tail, &coeffs, s)) << s << " " << shift;
      EXPECT_EQ(coeffs[2 + zerosSoFar], -100) << s << " " << shift;
    }
  }
}

TEST(CompressedFrame, SequenceBytes) {
  // A frame long enough for more than 254 continuation packets at a small packet size.
  std::mt19937 rng(3);
  std::vector<int8_t> coeffs(28800);
  // Values beyond 4 in magnitude have no code of their own and need an escape, which makes the
  // stream long enough for the sequence bytes to wrap.
  for (auto& c : coeffs) c = int8_t(int(rng() % 41) - 20);
  const uint32_t s = 64;
  std::vector<uint8_t> packets = Packetise(qxtest::CodeFrame(coeffs), s, kQuantAllOnes);
  const uint32_t count = uint32_t(packets.size() / s);
  ASSERT_GT(count, 300u);
  // Packet 0 carries 0 and packets 1 to 254 carry their own number, so packet 255 is the first
  // after the wrap.
  EXPECT_EQ(packets[255 * s], 1) << "254 is followed by 1";
  TestDecoder d(160, 120, s);
  std::vector<uint8_t> pic(28800);
  EXPECT_EQ(d.Decode(pic, packets), 28800u);
  struct Mutation {
    uint32_t packet;
    // The cases are the two values a counter could wrongly reach after 254, a skipped number, and
    // a first packet without its 0.
    uint8_t byte;
  } bad[] = {{255, 255}, {255, 0}, {1, 2}, {0, 1}};
  for (const Mutation& m : bad) {
    std::vector<uint8_t> broken = packets;
    broken[size_t(m.packet) * s] = m.byte;
    EXPECT_EQ(d.Decode(pic, broken), 0u) << m.packet;
  }
  // Packets after the one holding the end-of-frame mark are ignored, whatever they carry.
  std::vector<uint8_t> longer = packets;
  longer.resize(longer.size() + 2 * s, 0xAB);
  EXPECT_EQ(d.Decode(pic, longer), 28800u);
}

// The calls pass 777 as the value to return on success, so a result of 0 means refusal, and the
// 0x5A fill shows that nothing was written before the frame was found bad.
TEST(CompressedFrame, RejectedFrameLeavesPictureAlone) {
  std::vector<uint8_t> packets = FirstBlockFrame(160, 120, 1023, {{0, 5}});
  TestDecoder d(160, 120, 1023);
  struct Case {
    const char* name;
    uint32_t packetCount;
    size_t packetBytes;
    uint32_t pictureSize;
  } cases[] = {
      {"no packet", 0, packets.size(), 28800},
      {"truncated", uint32_t(packets.size() / 1023) - 1, packets.size(), 28800},
      {"count beyond the memory", uint32_t(packets.size() / 1023) + 1, packets.size(), 28800},
      {"picture too small", uint32_t(packets.size() / 1023), packets.size(), 28799},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> pic(28800, 0x5A);
    d->TablesStale = 1;
    EXPECT_EQ(CamDecodeCompressedFrame(d.get(), pic.data(), c.pictureSize, 777, packets.data(),
                                       c.packetCount, c.packetBytes),
              0u)
        << c.name;
    EXPECT_EQ(std::count(pic.begin(), pic.end(), 0x5A), 28800) << c.name;
  }
  // With packet size 0 a count of 3 needs 0 bytes and would pass a comparison with the memory
  // size, so this needs a refusal of its own.
  d->PacketSize = 0;
  std::vector<uint8_t> pic(28800);
  EXPECT_EQ(
      CamDecodeCompressedFrame(d.get(), pic.data(), 28800, 1, packets.data(), 3, packets.size()),
      0u);
}

TEST(CompressedFrame, TablesRebuiltOnlyWhenStale) {
  const std::vector<uint8_t> packets = FirstBlockFrame(160, 120, 1023, {{0, 5}});
  TestDecoder d(160, 120, 1023);
  std::vector<uint8_t> pic(28800);
  d->QuantWord = kQuantAllOnes;
  ASSERT_EQ(d->TablesStale, 1u);
  ASSERT_EQ(CamDecodeCompressedFrame(d.get(), pic.data(), 28800, 5, packets.data(),
                                     uint32_t(packets.size() / 1023), packets.size()),
            5u);
  EXPECT_EQ(d->TablesStale, 0u);
  EXPECT_EQ(d->Dequant[0][128 + 5], 10);
  // A word change without the stale flag keeps the tables of the previous word.
  d->QuantWord = kQuantAllOnes | 1 << 19;
  CamDecodeCompressedFrame(d.get(), pic.data(), 28800, 5, packets.data(),
                           uint32_t(packets.size() / 1023), packets.size());
  EXPECT_EQ(d->Dequant[0][128 + 5], 10);
}

// Widths 176 and 352 are decoded at 160 x 120 and 320 x 240 and then upscaled. DecodedBytes is the
// caller's image size when there is no upscaling, even an odd one such as 200000, and width *
// height * 3 / 2 of the decoded picture when there is.
TEST(Geometry, FromOpenedFormat) {
  struct Case {
    int32_t w, h;
    uint32_t sizeImage;
    uint32_t dw, dh, decodedBytes, upscale;
    CamGeometryStatus status;
  } cases[] = {
      {160, 120, 28800, 160, 120, 28800, 0, CAM_GEOMETRY_OK},
      {176, 144, 38016, 160, 120, 28800, 1, CAM_GEOMETRY_OK},
      {320, 240, 200000, 320, 240, 200000, 0, CAM_GEOMETRY_OK},
      {352, 288, 152064, 320, 240, 115200, 1, CAM_GEOMETRY_OK},
      {352, 100, 52800, 320, 240, 115200, 1, CAM_GEOMETRY_OK},  // only the width decides
      {640, 480, 921600, 640, 480, 921600, 0, CAM_GEOMETRY_OK},
      {650, 480, 0, 650, 480, 0, 0, CAM_GEOMETRY_BAD_SIZE},
      {1280, 960, 0, 1280, 960, 0, 0, CAM_GEOMETRY_BAD_SIZE},
      {-320, 240, 0, 0, 0, 0, 0, CAM_GEOMETRY_BAD_SIZE},
  };
  for (const Case& c : cases) {
    CamStreamGeometry g;
    EXPECT_EQ(CamComputeStreamGeometry(c.w, c.h, 1, 24, 0, c.sizeImage, &g), c.status) << c.w;
    // For a refused size the status alone is compared; the other numbers in those rows are not
    // used.
    if (c.status != CAM_GEOMETRY_OK) continue;
    EXPECT_EQ(g.DecodeWidth, c.dw);
    EXPECT_EQ(g.DecodeHeight, c.dh);
    EXPECT_EQ(g.DecodedBytes, c.decodedBytes);
    EXPECT_EQ(g.UpscaleOutput, c.upscale);
    // The output offsets follow the opened size, not the decoded one: 176 x 144 has U at 25344 and
    // V at 31680.
    EXPECT_EQ(g.OutputUOffset, uint32_t(c.w * c.h));
    EXPECT_EQ(g.OutputVOffset, uint32_t(c.w * c.h + c.w * c.h / 4));
    EXPECT_EQ(CamGetDecodeBufferSizes(&g).ConversionBytes, uint32_t(c.w * c.h * 36 / 8));
  }
  CamStreamGeometry g;
  // For I420 output the conversion buffer holds the upscaled picture, 352 * 288 * 3 / 2 bytes.
  // Without upscaling none is needed.
  CamComputeStreamGeometry(352, 288, 1, 12, CAM_FOURCC_I420, 152064, &g);
  EXPECT_EQ(CamGetDecodeBufferSizes(&g).ConversionBytes, 152064u);
  CamComputeStreamGeometry(320, 240, 1, 12, CAM_FOURCC_I420, 115200, &g);
  EXPECT_EQ(CamGetDecodeBufferSizes(&g).ConversionBytes, 0u);
  FrameDecodeState st = {};
  CamSetDecodeGeometry(&st, &g);
  EXPECT_EQ(st.FrameSize, 115200u);
  // A block spans 16 samples: 320 / 16 for luma and 160 / 16 for chroma. VOffset is 76800 luma
  // bytes plus 19200 of U.
  EXPECT_EQ(st.LumaBlocksPerRow, 20u);
  EXPECT_EQ(st.ChromaBlocksPerRow, 10u);
  EXPECT_EQ(st.VOffset, 96000u);
  // A header forms 24 bits at most, so this start value differs from the word of any first frame.
  EXPECT_EQ(st.QuantWord, 0xFFFFFFFFu);
  EXPECT_EQ(st.TablesStale, 1u);
}

TEST(Geometry, CoefficientsCarvedAtNextEightByteBoundary) {
  TestDecoder d(160, 120, 1023);
  // The start moves by up to 7 bytes and 28808 are declared from there, which ends within the
  // 28816 allocated.
  std::vector<uint8_t> buffer(28800 + 16);
  CodeTableEntry lookup[256];
  for (size_t start = 0; start < 8; ++start) {
    ASSERT_TRUE(
        CamAttachDecodeBuffers(d.get(), lookup, sizeof lookup, buffer.data() + start, 28800 + 8));
    const uintptr_t p = reinterpret_cast<uintptr_t>(d->Coefficients);
    EXPECT_EQ(p % 8, 0u);
    // The boundary lies strictly after the start, so an aligned buffer also moves on, by a full 8
    // bytes. That is why the buffer needs 8 bytes more than the frame.
    EXPECT_GT(p, reinterpret_cast<uintptr_t>(buffer.data() + start));
  }
  EXPECT_FALSE(CamAttachDecodeBuffers(d.get(), lookup, sizeof lookup, buffer.data() + 1, 28800));
  // A larger geometry without new buffers: frames are refused rather than overrun the buffer.
  ASSERT_TRUE(CamAttachDecodeBuffers(d.get(), lookup, sizeof lookup, buffer.data(), 28808));
  CamStreamGeometry g;
  CamComputeStreamGeometry(320, 240, 1, 12, CAM_FOURCC_I420, 115200, &g);
  // The frame size is now 115200 while the attached buffer still holds 28800 coefficients.
  CamSetDecodeGeometry(d.get(), &g);
  const std::vector<uint8_t> packets = FirstBlockFrame(320, 240, 1023, {{0, 5}});
  std::vector<uint8_t> pic(115200);
  EXPECT_EQ(d.Decode(pic, packets), 0u);
  // Here the coefficient buffer alone would do for the first geometry; the lookup memory is
  // declared one byte under 2048.
  EXPECT_FALSE(CamAttachDecodeBuffers(d.get(), lookup, 2047, buffer.data(), 28808));
}

}  // namespace
