#include "codecs/qxvx/qxvx.h"

#include <atomic>
#include <cstring>

#include "codecs/common/convert.h"

namespace qx::codec::qxvx {
namespace {

// The codes of length 2 to 6 other than 00: (value, code, length). 19..22 are runs of 3..6 zeros.
struct CodeRow {
  std::uint8_t value, code, length;
};
constexpr CodeRow kCodeRows[] = {
    {19, 0b0100, 4},    {20, 0b0101, 4},    {21, 0b0110, 4},  {22, 0b0111, 4},   {1, 0b1100, 4},
    {2, 0b111000, 6},   {3, 0b111001, 6},   {4, 0b111010, 6}, {255, 0b1101, 4},  {254, 0b111100, 6},
    {253, 0b111101, 6}, {252, 0b111110, 6}, {33, 0b10, 2},    {34, 0b111111, 6}, {35, 0b111011, 6},
};

std::atomic<SynthesisFn> g_synthesis{SynthesizeRowPlain};

// Reads the stream from the most significant bit of each byte; bits past the end read as 0, and
// Take() refuses to consume them.
class BitReader {
 public:
  BitReader(const std::uint8_t* data, std::uint32_t length)
      : p_(data), end_(data + length), remaining_(static_cast<std::uint64_t>(length) * 8) {
    Refill();
  }
  unsigned Peek8() const { return window_ >> 24; }
  unsigned PeekBits(int n) const { return window_ >> (32 - n); }
  bool Take(int n) {
    if (static_cast<std::uint64_t>(n) > remaining_) return false;
    remaining_ -= n;
    window_ <<= n;
    bits_ -= n;
    if (bits_ < 16) Refill();
    return true;
  }

 private:
  // Three bytes at a time keep at least 16 bits in view: a code and its escape bits.
  void Refill() {
    while (bits_ <= 24) {
      const std::uint32_t b = p_ < end_ ? *p_++ : 0;
      window_ |= b << (24 - bits_);
      bits_ += 8;
    }
  }
  const std::uint8_t* p_;
  const std::uint8_t* end_;
  std::uint64_t remaining_;
  std::uint32_t window_ = 0;
  int bits_ = 0;
};

// Places the dequantised values of a run of R/16 blocks into rows a (low) and b (high).
void PlaceRun(const std::int8_t* c, int R, const std::int16_t dq[4][256], std::int16_t* a,
              std::int16_t* b) {
  const int b1 = R / 8, b2 = R / 4, b3 = R / 2;
  for (int j = 0; j < R / 16; ++j, c += 32) {
    auto q = [&](int band, int pos) { return dq[band][static_cast<std::uint8_t>(c[pos])]; };
    for (int k = 0; k < 2; ++k) {
      a[2 * j + k] = q(0, k);
      b[2 * j + k] = q(0, 2 + k);
      a[b1 + 2 * j + k] = q(1, 4 + k);
      b[b1 + 2 * j + k] = q(1, 6 + k);
    }
    for (int k = 0; k < 4; ++k) {
      a[b2 + 4 * j + k] = q(2, 8 + k);
      b[b2 + 4 * j + k] = q(2, 12 + k);
    }
    for (int k = 0; k < 8; ++k) {
      a[b3 + 8 * j + k] = q(3, 16 + k);
      b[b3 + 8 * j + k] = q(3, 24 + k);
    }
  }
}

// One run: the blocks of one row pair of a plane, reconstructed into picture rows 2p and 2p+1.
const std::int8_t* ReconstructRun(CodecInstance* inst, SynthesisFn synthesis, const std::int8_t* c,
                                  int R, std::int8_t* plane, int planeHeight, int pair) {
  std::int16_t* a = inst->rowA;
  std::int16_t* b = inst->rowB;
  PlaceRun(c, R, inst->dequant, a, b);
  for (int x = 0; x < R; ++x) {
    const auto upper = static_cast<std::int16_t>(a[x] - b[x]);
    const auto lower = static_cast<std::int16_t>(a[x] + b[x]);
    a[x] = upper;
    b[x] = lower;
  }
  synthesis(a, R, inst->work[0], inst->work[1], plane + (planeHeight - 1 - 2 * pair) * R);
  synthesis(b, R, inst->work[0], inst->work[1], plane + (planeHeight - 2 - 2 * pair) * R);
  return c + R * 2;  // R/16 blocks of 32 values
}

bool AcceptsCompression(DWORD fcc) {
  return fcc >= QxvFourCC(1) && fcc <= QxvFourCC(7);
}

bool AllocateBuffers(CodecInstance* inst) {
  g_synthesis.store(inst->useMmx ? SynthesizeRowVector : SynthesizeRowPlain,
                    std::memory_order_relaxed);
  inst->codeTable = static_cast<CodeEntry*>(CodecAlloc(256 * sizeof(CodeEntry)));
  if (inst->codeTable) BuildCodeTable(inst->codeTable);
  inst->coefficientBuffer = static_cast<std::int8_t*>(CodecAlloc(kFrameBufferBytes));
  inst->planeBuffer = static_cast<std::int8_t*>(CodecAlloc(kFrameBufferBytes));
  inst->scaledBuffer = static_cast<std::int8_t*>(CodecAlloc(kScaledBufferBytes));
  return inst->codeTable && inst->coefficientBuffer && inst->planeBuffer && inst->scaledBuffer;
}

void FreeBuffers(CodecInstance* inst) {
  CodecFree(inst->codeTable);
  CodecFree(inst->coefficientBuffer);
  CodecFree(inst->planeBuffer);
  CodecFree(inst->scaledBuffer);
  inst->codeTable = nullptr;
  inst->coefficientBuffer = inst->planeBuffer = inst->scaledBuffer = nullptr;
}

void Begin(CodecInstance* inst) {
  BuildDequantTables(inst->dequant, inst->geometry.compression);
}

bool Decode(CodecInstance* inst, const std::uint8_t* bits, std::uint32_t length, std::uint8_t* out,
            int stride, int bitCount) {
  if (length < sizeof(QxvFrameHeader)) return false;
  QxvFrameHeader h;
  std::memcpy(&h, bits, sizeof h);
  const CodecGeometry& g = inst->geometry;
  if (!DecodeCoefficients(inst->codeTable, bits + sizeof h,
                          length - static_cast<std::uint32_t>(sizeof h), inst->coefficientBuffer,
                          g.blocks))
    return false;
  ReconstructPlanes(inst, CurrentSynthesis());
  FinishFrame(inst, inst->planeBuffer, FrameFlags{h.gain, h.orientation, h.chromaRowsValid}, out,
              stride, bitCount);
  return true;
}

}  // namespace

void BuildCodeTable(CodeEntry table[256]) {
  for (unsigned w = 0; w < 256; ++w) {
    table[w] = CodeEntry{0, 0};
    if ((w & 0xC0) != 0xC0) continue;
    for (const CodeRow& row : kCodeRows) {
      if ((w >> (8 - row.length)) == row.code) {
        const int v = row.value;
        table[w].value = v >= 252 ? v - 256 : v;
        table[w].length = row.length;
        break;
      }
    }
  }
}

BandQuant QuantForFourCC(FOURCC fcc) {
  // Steps / offsets of bands 1, 2, 3 for "QXV1".."QXV7".
  static constexpr int kTable[7][6] = {
      {1, 0, 1, 0, 1, 0}, {2, 2, 2, 2, 2, 2}, {2, 2, 2, 2, 4, 2}, {1, 0, 2, 2, 4, 4},
      {2, 2, 2, 4, 4, 4}, {2, 2, 4, 4, 4, 4}, {4, 4, 4, 4, 4, 4},
  };
  int digit = 1;
  if (AcceptsCompression(fcc)) digit = static_cast<int>((fcc >> 24) - '0');
  const int* t = kTable[digit - 1];
  return BandQuant{{1, t[0], t[2], t[4]}, {0, t[1], t[3], t[5]}};
}

void BuildDequantTables(std::int16_t table[4][256], FOURCC fcc) {
  const BandQuant q = QuantForFourCC(fcc);
  for (int i = 0; i < 256; ++i) {
    const int v = static_cast<std::int8_t>(i);
    table[0][i] = static_cast<std::int16_t>(v > 96 ? 2 * v - 96 : v < -96 ? 2 * v + 96 : v);
    for (int band = 1; band < 4; ++band) {
      const int s = q.step[band], o = q.offset[band];
      table[band][i] = static_cast<std::int16_t>(v > 0 ? s * v + o : v < 0 ? s * v - o : 0);
    }
  }
}

bool DecodeCoefficients(const CodeEntry table[256], const std::uint8_t* data, std::uint32_t length,
                        std::int8_t* coefficients, int blocks) {
  BitReader br(data, length);
  const long n = static_cast<long>(blocks) * 32;
  for (int block = 0; block < blocks; ++block) {
    std::int8_t* c = coefficients + static_cast<long>(block) * 32;
    const long start = static_cast<long>(block) * 32;
    std::memset(c, 0, 32);
    for (int k = 0; k < 2; ++k) {
      const unsigned raw = br.PeekBits(8);
      if (!br.Take(8)) return false;
      c[k] = static_cast<std::int8_t>(raw);
    }
    long pos = 2;  // may run past 32: such values belong to no block
    for (;;) {
      const unsigned w = br.Peek8();
      int run = 0;
      int value = 0;
      bool isValue = false;
      if ((w & 0xC0) == 0x00) {
        if (!br.Take(2)) return false;
        run = 1;
      } else if ((w & 0xC0) == 0x40) {
        if (!br.Take(4)) return false;
        run = 3 + static_cast<int>((w >> 4) & 3);
      } else if ((w & 0xC0) == 0x80) {
        if (!br.Take(2)) return false;
        if (block == blocks - 1)
          return false;  // the last block must end with the end-of-frame mark
        break;
      } else {
        const CodeEntry& e = table[w];
        if (!br.Take(static_cast<int>(e.length))) return false;
        if (e.value == kEscape6) {
          const unsigned bits = br.PeekBits(6);
          if (!br.Take(6)) return false;
          value = static_cast<int>(bits) - ((bits & 0x20) ? 64 : 0);
        } else if (e.value == kEscape8) {
          const unsigned bits = br.PeekBits(8);
          if (!br.Take(8)) return false;
          if (bits == 0) return block == blocks - 1;  // end of frame
          value = static_cast<std::int8_t>(bits);
        } else {
          value = e.value;
        }
        isValue = true;
      }
      if (isValue) {
        if (start + pos >= n) return false;
        if (pos < 32) c[pos] = static_cast<std::int8_t>(value);
        ++pos;
      } else {
        if (start + pos + run > n) return false;
        pos += run;
      }
    }
  }
  return false;  // every block closed with end of block: no end-of-frame mark
}

void ReconstructPlanes(CodecInstance* inst, SynthesisFn synthesis) {
  const int cw = inst->geometry.codedWidth, ch = inst->geometry.codedHeight;
  std::int8_t* y = inst->planeBuffer;
  std::int8_t* u = y + cw * ch;
  std::int8_t* v = y + cw * ch * 5 / 4;
  const std::int8_t* c = inst->coefficientBuffer;
  for (int s = 0; s < ch / 4; ++s) {
    c = ReconstructRun(inst, synthesis, c, cw, y, ch, 2 * s);
    c = ReconstructRun(inst, synthesis, c, cw / 2, u, ch / 2, s);
    c = ReconstructRun(inst, synthesis, c, cw, y, ch, 2 * s + 1);
    c = ReconstructRun(inst, synthesis, c, cw / 2, v, ch / 2, s);
  }
}

SynthesisFn CurrentSynthesis() {
  return g_synthesis.load(std::memory_order_relaxed);
}

const CodecVariant kVariant = {
    kFourCCQxvx,     u"QXVX_32.DLL", true,  ICERR_ABORT, AcceptsCompression,
    AllocateBuffers, FreeBuffers,    Begin, Decode,
};

LRESULT CodecHandleMessage(DWORD_PTR dwDriverId, HDRVR hDriver, UINT uMsg, LPARAM lParam1,
                           LPARAM lParam2) {
  return CodecHandleMessageFor(kVariant, dwDriverId, hDriver, uMsg, lParam1, lParam2);
}

const CodecHandler CodecHandlerList[] = {CodecHandleMessage, nullptr};

LRESULT DriverProc(DWORD_PTR dwDriverId, HDRVR hDriver, UINT uMsg, LPARAM lParam1, LPARAM lParam2) {
  return CodecDriverProc(CodecHandlerList, dwDriverId, hDriver, uMsg, lParam1, lParam2);
}

}  // namespace qx::codec::qxvx
