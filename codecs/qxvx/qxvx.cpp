#include "codecs/qxvx/qxvx.h"

#include <cstring>
#include <type_traits>

#include "codecs/common/convert.h"
#include "driver/decode/shared.h"

namespace qx::codec::qxvx {
namespace {

static_assert(std::is_same_v<SynthesisFn, RowSynthesisFn> && std::is_same_v<PlaceFn, RowPlaceFn>);

// Reads the stream from the most significant bit of each byte through a 64-bit buffer; bits past
// the end read as 0, and Take() refuses to consume them. Refill() leaves at least 56 bits in view:
// with 8 bytes left it loads them at once (every bit of the buffer is then stream data), else it
// adds byte by byte.
class BitReader {
 public:
  BitReader(const std::uint8_t* data, std::uint32_t length)
      : p_(data), end_(data + length), remaining_(static_cast<std::uint64_t>(length) * 8) {
    Refill();
  }
  void Refill() {
    if (end_ - p_ >= 8) {
      std::uint64_t v;
      std::memcpy(&v, p_, 8);
      buffer_ |= __builtin_bswap64(v) >> count_;
      p_ += (63 - count_) >> 3;
      count_ |= 56;
      return;
    }
    while (count_ <= 56) {
      const std::uint64_t b = p_ < end_ ? *p_++ : 0;
      buffer_ |= b << (56 - count_);
      count_ += 8;
    }
  }
  std::uint64_t Bits() const { return buffer_; }
  unsigned PeekBits(int n) const { return static_cast<unsigned>(buffer_ >> (64 - n)); }
  std::uint64_t Remaining() const { return remaining_; }
  // Consumes n bits known to be in the stream.
  void Skip(unsigned n) {
    remaining_ -= n;
    buffer_ <<= n;
    count_ -= n;
  }
  bool Take(unsigned n) {
    if (n > remaining_) return false;
    Skip(n);
    return true;
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
  std::uint64_t remaining_;
  std::uint64_t buffer_ = 0;
  unsigned count_ = 0;
};

// The reader of the one-code-at-a-time decoder: a 32-bit window refilled a byte at a time; bits
// past the end read as 0, and Take() refuses to consume them.
class CodeBitReader {
 public:
  CodeBitReader(const std::uint8_t* data, std::uint32_t length)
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

// The value after an escape code: six bits as a signed number, or eight bits as a signed byte
// where 0 marks the end of the frame (`*endOfFrame` is set, `*value` left). False when the data
// ends first. Both decoders share it, so it stays inline in their loops.
template <class Reader>
inline bool TakeEscapedValue(Reader& br, std::int32_t escape, int* value, bool* endOfFrame) {
  if (escape == kEscape6) {
    const unsigned bits = br.PeekBits(6);
    if (!br.Take(6)) return false;
    *value = static_cast<int>(bits) - ((bits & 0x20) ? 64 : 0);
    return true;
  }
  const unsigned bits = br.PeekBits(8);
  if (!br.Take(8)) return false;
  if (bits == 0) {
    *endOfFrame = true;
    return true;
  }
  *value = static_cast<std::int8_t>(bits);
  return true;
}

constexpr int kMultiCodePatterns = 384;  // the code table gives 302 distinct patterns

// The codes of a 12-bit window at once. An entry covers the codes that lie whole in the window, up
// to 16 values: bits 0..3 their length, 4..8 the number of values, bit 9 set when the last code is
// the end of block, 16..31 the index of the 16 values (runs as zeros) in `patterns`. A 6-bit
// escape with its value is an entry of its own; 0 when the window starts with the 8-bit escape
// (its value needs 14 bits), which is decoded one code at a time.
struct MultiCodeTable {
  std::uint32_t entry[4096];
  alignas(16) std::int8_t patterns[kMultiCodePatterns][16];
};
constexpr std::uint32_t kMultiEndOfBlock = 1u << 9;

void BuildMultiCodeTable(MultiCodeTable* t) {
  CodeEntry table[256];
  BuildCodeTable(table);
  int patterns = 0;
  for (unsigned i = 0; i < 4096; ++i) {
    std::int8_t pattern[16] = {};
    unsigned pos = 0, count = 0, flags = 0;
    while (pos < 12) {
      const unsigned w = ((i << pos) >> 4) & 0xFF;  // bits past the window read as 0
      unsigned length = 0, n = 0;
      int value = 0;
      if ((w & 0xC0) == 0x00) {
        length = 2, n = 1;
      } else if ((w & 0xC0) == 0x40) {
        length = 4, n = 3 + ((w >> 4) & 3);
      } else if ((w & 0xC0) == 0x80) {
        length = 2;
      } else {
        length = table[w].length, n = 1, value = table[w].value;
      }
      if (pos + length > 12) break;
      if (value == kEscape6) {
        if (pos == 0) {
          pattern[0] = static_cast<std::int8_t>(static_cast<std::int8_t>((i & 0x3F) << 2) >> 2);
          pos = 12, count = 1;
        }
        break;
      }
      if (value == kEscape8) break;
      if ((w & 0xC0) == 0x80) {
        pos += length;
        flags = kMultiEndOfBlock;
        break;
      }
      if (count + n > 16) break;
      pattern[count] = static_cast<std::int8_t>(value);
      count += n;
      pos += length;
    }
    int index = 0;
    while (index < patterns && std::memcmp(t->patterns[index], pattern, 16) != 0) ++index;
    if (pos == 0 || index == kMultiCodePatterns) {  // the second cannot happen with these codes
      t->entry[i] = 0;
      continue;
    }
    if (index == patterns) std::memcpy(t->patterns[patterns++], pattern, 16);
    t->entry[i] = pos | count << 4 | flags | static_cast<unsigned>(index) << 16;
  }
}

const MultiCodeTable& GetMultiCodeTable() {
  static const MultiCodeTable* const table = [] {
    static MultiCodeTable t;
    BuildMultiCodeTable(&t);
    return &t;
  }();
  return *table;
}

// One run: the blocks of one row pair of a plane, reconstructed into picture rows 2p and 2p+1.
const std::int8_t* ReconstructRun(CodecInstance* inst, SynthesisFn synthesis, PlaceFn place,
                                  const std::int8_t* c, int R, std::int8_t* plane, int planeHeight,
                                  int pair) {
  std::int16_t* a = inst->rowA;
  std::int16_t* b = inst->rowB;
  place(c, R, inst->dequant, a, b);
  synthesis(a, R, inst->work[0], inst->work[1], plane + (planeHeight - 1 - 2 * pair) * R);
  synthesis(b, R, inst->work[0], inst->work[1], plane + (planeHeight - 2 - 2 * pair) * R);
  return c + R * 2;  // R/16 blocks of 32 values
}

// The four runs of stripe s: luma row pair 2s, U row pair s, luma row pair 2s+1, V row pair s.
const std::int8_t* ReconstructStripe(CodecInstance* inst, SynthesisFn synthesis, PlaceFn place,
                                     const std::int8_t* c, int s) {
  const int cw = inst->geometry.codedWidth, ch = inst->geometry.codedHeight;
  std::int8_t* y = inst->planeBuffer;
  std::int8_t* u = y + cw * ch;
  std::int8_t* v = y + cw * ch * 5 / 4;
  c = ReconstructRun(inst, synthesis, place, c, cw, y, ch, 2 * s);
  c = ReconstructRun(inst, synthesis, place, c, cw / 2, u, ch / 2, s);
  c = ReconstructRun(inst, synthesis, place, c, cw, y, ch, 2 * s + 1);
  return ReconstructRun(inst, synthesis, place, c, cw / 2, v, ch / 2, s);
}

// Reconstruction and the vector 24-bit conversion stripe by stripe, each stripe converted while
// its rows are still in the cache. A stripe (picture rows 4s..4s+3, memory rows ch-4-4s..ch-1-4s)
// is converted once the next one is reconstructed: the top chroma repair copies the second
// stripe's chroma rows over the first's.
void ReconstructAndConvert(CodecInstance* inst, SynthesisFn synthesis, PlaceFn place,
                           const FrameFlags& flags, std::uint8_t* out, int stride) {
  const int cw = inst->geometry.codedWidth, ch = inst->geometry.codedHeight;
  const ConvertParams p{cw, ch, GainTableFor(inst, flags.gain), flags.orientation == 0, flags.gain};
  const std::int8_t* c = inst->coefficientBuffer;
  const int stripes = ch / 4;
  for (int s = 0; s < stripes; ++s) {
    c = ReconstructStripe(inst, synthesis, place, c, s);
    if (s == 0) continue;
    if (s == 1 && flags.chromaRowsValid == 0) RepairTopChroma(inst->planeBuffer, cw, ch);
    ConvertVector24Rows(inst->planeBuffer, p, out, stride, ch - 4 * s, ch - 4 * s + 4);
  }
  ConvertVector24Rows(inst->planeBuffer, p, out, stride, 0, 4);
}

bool AcceptsCompression(DWORD fcc) {
  return fcc >= QxvFourCC(1) && fcc <= QxvFourCC(7);
}

bool AllocateBuffers(CodecInstance* inst) {
  inst->synthesis = inst->useMmx ? BestVectorSynthesis() : SynthesizeRowPlain;
  inst->place = inst->useMmx ? BestPlace() : PlaceRowPairPlain;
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
  const FrameFlags flags{h.gain, h.orientation, h.chromaRowsValid};
  if (!g.enlarge && bitCount == 24 && inst->useMmx) {
    ReconstructAndConvert(inst, inst->synthesis, inst->place, flags, out, stride);
    return true;
  }
  ReconstructPlanes(inst, inst->synthesis, inst->place);
  FinishFrame(inst, inst->planeBuffer, flags, out, stride, bitCount);
  return true;
}

}  // namespace

void BuildCodeTable(CodeEntry table[256]) {
  for (unsigned w = 0; w < 256; ++w) {
    table[w] = CodeEntry{0, 0};
    if ((w & 0xC0) != 0xC0) continue;
    for (const CamCodeRow& row : CAM_CODE_TABLE) {
      if ((w >> (8 - row.Length)) == row.Code) {
        const int v = row.Value;
        table[w].value = v >= 252 ? v - 256 : v;
        table[w].length = row.Length;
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
  const MultiCodeTable& multi = GetMultiCodeTable();
  BitReader br(data, length);
  const long n = static_cast<long>(blocks) * 32;
  // Far from the end of the data every code of a step, and the next block's two plain bytes after
  // an end of block, lie in the stream: the fast steps skip the length checks.
  constexpr std::uint64_t kFastBits = 48;
  int block = 0;
  std::int8_t* c = coefficients;
  long pos = 0;    // may run past 32: such values belong to no block
  long limit = 0;  // values left in the frame from the block's start
  auto startBlock = [&](unsigned two) {
    std::memset(c, 0, 32);
    c[0] = static_cast<std::int8_t>(two >> 8);
    c[1] = static_cast<std::int8_t>(two);
    pos = 2;
    limit = n - static_cast<long>(block) * 32;
  };
  // Every block but the last has the next block's 32 values after it: a step stores its 16
  // values at most 16 places past the block's end (values past 32 go there too and are
  // discarded when the next block is cleared). 1: the codes were taken; 0: the window starts with
  // the 8-bit escape, left for the one-code path; -1: the frame is damaged.
  auto fastStep = [&]() -> int {
    const std::uint64_t bits = br.Bits();
    const std::uint32_t e = multi.entry[bits >> 52];
    if (e == 0) return 0;
    std::memcpy(c + (pos < 32 ? pos : 32), multi.patterns[e >> 16], 16);
    pos += (e >> 4) & 31;
    if (pos > limit) return -1;
    const unsigned len = e & 15;
    if (e & kMultiEndOfBlock) {
      ++block;
      c += 32;
      startBlock(static_cast<unsigned>((bits << len) >> 48));
      br.Skip(len + 16);
    } else {
      br.Skip(len);
    }
    return 1;
  };
  if (blocks <= 0 || br.Remaining() < 16) return false;
  startBlock(br.PeekBits(16));
  br.Skip(16);
  for (;;) {
    br.Refill();
    if (block < blocks - 1 && br.Remaining() >= kFastBits) {
      int r = fastStep();
      if (r < 0) return false;
      if (r > 0) {
        // A step takes at most 28 bits of the 56 or more a refill leaves, so a second one runs
        // without refilling, which keeps the refill off the chain from one lookup to the next.
        if (block == blocks - 1 || br.Remaining() < kFastBits) continue;
        r = fastStep();
        if (r < 0) return false;
        if (r > 0) continue;
      }
    }
    // One code, every bit checked against the end of the data.
    const unsigned w = br.PeekBits(8);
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
      if (block == blocks - 1) return false;  // the last block must end with the end-of-frame mark
      ++block;
      c += 32;
      if (br.Remaining() < 16) return false;
      br.Refill();
      startBlock(br.PeekBits(16));
      br.Skip(16);
      continue;
    } else {
      const CodeEntry& e = table[w];
      if (!br.Take(e.length)) return false;
      if (e.value == kEscape6 || e.value == kEscape8) {
        bool endOfFrame = false;
        if (!TakeEscapedValue(br, e.value, &value, &endOfFrame)) return false;
        if (endOfFrame) return block == blocks - 1;
      } else {
        value = e.value;
      }
      isValue = true;
    }
    if (isValue) {
      if (pos >= limit) return false;
      if (pos < 32) c[pos] = static_cast<std::int8_t>(value);
      ++pos;
    } else {
      if (pos + run > limit) return false;
      pos += run;
    }
  }
}

bool DecodeCoefficientsOneByOne(const CodeEntry table[256], const std::uint8_t* data,
                                std::uint32_t length, std::int8_t* coefficients, int blocks) {
  CodeBitReader br(data, length);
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
        if (e.value == kEscape6 || e.value == kEscape8) {
          bool endOfFrame = false;
          if (!TakeEscapedValue(br, e.value, &value, &endOfFrame)) return false;
          if (endOfFrame) return block == blocks - 1;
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

void PlaceRowPairPlain(const std::int8_t* c, int R, const std::int16_t dq[4][256], std::int16_t* a,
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
  for (int x = 0; x < R; ++x) {
    const auto upper = static_cast<std::int16_t>(a[x] - b[x]);
    const auto lower = static_cast<std::int16_t>(a[x] + b[x]);
    a[x] = upper;
    b[x] = lower;
  }
}

PlaceFn BestPlace() {
  return VectorSynthesisAvx2Usable() ? PlaceRowPairAvx2 : PlaceRowPairPlain;
}

void ReconstructPlanes(CodecInstance* inst, SynthesisFn synthesis, PlaceFn place) {
  const std::int8_t* c = inst->coefficientBuffer;
  for (int s = 0; s < inst->geometry.codedHeight / 4; ++s)
    c = ReconstructStripe(inst, synthesis, place, c, s);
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
