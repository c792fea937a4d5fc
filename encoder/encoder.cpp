#include "encoder/encoder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "encoder/quantise_kernel.h"

namespace qx {
namespace {

constexpr int kStepOfCode[8] = {1, 2, 4, 8, 16, 1, 1, 1};
constexpr int kOffsetOfCode[8] = {0, 2, 4, 8, 16, 32, 0, 0};

// Compression registers 6 and 7 of the camera for "QXV1".."QXV7" (the decode-width bits of
// register 7 are not part of the word).
constexpr uint32_t kQxvRegister6[8] = {0, 0x001, 0x093, 0x093, 0x015, 0x0A5, 0x0A5, 0x125};
constexpr uint32_t kQxvRegister7[8] = {0, 0x00, 0x49, 0x4A, 0x0A, 0x4A, 0x52, 0x92};

// Fixed-point scale of the analysis (detail::kScale): with samples scaled by 1024 every division
// of the three lifting levels and of the vertical step is exact.
using detail::kScale;

// Worst case of one coded block: c0, c1 (16 bits), 30 values as 8-bit escapes (14 bits each),
// the closing code (at most 14 bits).
constexpr uint32_t kMaxBlockBytes = (16 + 30 * 14 + 14 + 7) / 8;

// MSB-first bit writer over a caller buffer that is known to be large enough.
struct BitWriter {
  uint8_t* out;
  size_t pos = 0;
  uint64_t acc = 0;
  int bits = 0;  // bits held in acc

  void Put(uint32_t value, int length) {
    acc = (acc << length) | (value & ((1u << length) - 1));
    bits += length;
    while (bits >= 8) {
      bits -= 8;
      out[pos++] = uint8_t(acc >> bits);
    }
  }
  size_t Finish() {
    if (bits > 0) {
      out[pos++] = uint8_t(acc << (8 - bits));
      bits = 0;
    }
    return pos;
  }
};

void PutZeroRun(BitWriter& w, int run) {
  for (; run >= 6; run -= 6) w.Put(0b0111, 4);
  switch (run) {
    case 5:
      w.Put(0b0110, 4);
      break;
    case 4:
      w.Put(0b0101, 4);
      break;
    case 3:
      w.Put(0b0100, 4);
      break;
    case 2:
      w.Put(0b0000, 4);
      break;
    case 1:
      w.Put(0b00, 2);
      break;
    default:
      break;
  }
}

void PutValue(BitWriter& w, int v) {
  switch (v) {
    case 1:
      w.Put(0b1100, 4);
      return;
    case -1:
      w.Put(0b1101, 4);
      return;
    case 2:
      w.Put(0b111000, 6);
      return;
    case 3:
      w.Put(0b111001, 6);
      return;
    case 4:
      w.Put(0b111010, 6);
      return;
    case -2:
      w.Put(0b111100, 6);
      return;
    case -3:
      w.Put(0b111101, 6);
      return;
    case -4:
      w.Put(0b111110, 6);
      return;
    default:
      break;
  }
  if (v >= -32 && v <= 31) {
    w.Put(0b111111, 6);
    w.Put(uint32_t(v) & 0x3F, 6);
  } else {
    w.Put(0b111011, 6);  // never 0 here: eight zero bits would end the frame
    w.Put(uint32_t(v) & 0xFF, 8);
  }
}

// Writes bytes into consecutive S-byte packets, inserting the sequence bytes.
struct PacketWriter {
  uint8_t* out;
  uint32_t packetSize;
  size_t pos;     // next byte of out
  uint32_t room;  // bytes left in the current packet
  uint32_t packets;
  uint8_t sequence;

  PacketWriter(uint8_t* o, uint32_t s)
      : out(o), packetSize(s), pos(0), room(0), packets(0), sequence(0) {}

  void StartFrame(uint32_t quantWord, bool snapshot) {
    WriteFrameHeader(out, quantWord, snapshot);
    pos = kFrameHeaderBytes;
    room = packetSize - kFrameHeaderBytes;
    packets = 1;
  }
  void NextPacket() {
    sequence = NextSequence(sequence);
    out[pos++] = sequence;
    room = packetSize - 1;
    ++packets;
  }
  template <bool kFlip>
  void Write(const uint8_t* data, size_t n) {
    while (n > 0) {
      if (room == 0) NextPacket();
      size_t chunk = std::min<size_t>(n, room);
      if constexpr (kFlip) {
        for (size_t i = 0; i < chunk; ++i) out[pos + i] = data[i] ^ 0x80;
      } else {
        std::memcpy(out + pos, data, chunk);
      }
      pos += chunk;
      data += chunk;
      room -= uint32_t(chunk);
      n -= chunk;
    }
  }
  // Zero-fills the rest of the last packet; returns the frame's length.
  size_t Close() {
    std::memset(out + pos, 0, room);
    pos += room;
    room = 0;
    return pos;
  }
};

// One analysis level, the inverse of the decoder's lifting step: x (2m values) becomes the
// low half s (m values, in x[0..m)) and the detail d (m values, in x[m..2m)). Exact at the
// fixed-point scale used (all inputs multiples of 8 or more).
void AnalyseLevel(int32_t* x, int32_t* tmp, uint32_t n) {
  const uint32_t m = n / 2;
  int32_t* s = tmp;
  int32_t* d = tmp + m;
  for (uint32_t k = 0; k + 1 < m; ++k) d[k] = (x[2 * k] + x[2 * k + 2] - 2 * x[2 * k + 1]) / 4;
  d[m - 1] = (x[2 * m - 2] - x[2 * m - 1]) / 2;
  s[0] = x[0] - d[0];
  for (uint32_t k = 1; k < m; ++k) s[k] = x[2 * k] - (d[k - 1] + d[k]) / 2;
  std::memcpy(x, tmp, n * sizeof(int32_t));
}

// Three levels: band 0 at [0, P/8), band 1 at [P/8, P/4), band 2 at [P/4, P/2), band 3 at
// [P/2, P).
void AnalyseRow(const uint8_t* row, uint32_t width, int32_t* x, int32_t* tmp) {
  for (uint32_t i = 0; i < width; ++i) x[i] = (int32_t(row[i]) - 128) * kScale;
  AnalyseLevel(x, tmp, width);
  AnalyseLevel(x, tmp, width / 2);
  AnalyseLevel(x, tmp, width / 4);
}

}  // namespace

uint32_t QxvQuantWord(int digit) {
  if (digit < 1 || digit > 7) return 0;
  return kQxvRegister6[digit] | kQxvRegister7[digit] << 10 | kCameraKneeCode << 22;
}

uint32_t StreamQuantWord() {
  return QxvQuantWord(4);
}

QuantParams DecodeQuantWord(uint32_t q) {
  QuantParams p;
  p.compressed = (q & 1) != 0;
  p.band3Offset = kOffsetOfCode[(q >> 1) & 7];
  p.band2Offset = kOffsetOfCode[(q >> 4) & 7];
  p.band1Offset = kOffsetOfCode[(q >> 7) & 7];
  p.band3Step = kStepOfCode[(q >> 10) & 7];
  p.band2Step = kStepOfCode[(q >> 13) & 7];
  p.band1Step = kStepOfCode[(q >> 16) & 7];
  p.band0Step = kStepOfCode[(q >> 19) & 7];
  p.knee = int((q >> 22) & 3) * 32;
  return p;
}

void WriteFrameHeader(uint8_t* h, uint32_t quantWord, bool snapshot) {
  h[0] = 0;
  h[1] = 0;
  h[2] = snapshot ? kSnapshotBit : 0;
  h[3] = uint8_t((quantWord >> 16) & 0xC0);
  h[4] = 0;
  h[5] = uint8_t(quantWord);
  h[6] = uint8_t(quantWord >> 8);
  h[7] = uint8_t((quantWord >> 16) & 0x3F);
}

uint32_t ReadQuantWord(const uint8_t* h) {
  return uint32_t(h[5]) | uint32_t(h[6]) << 8 | uint32_t((h[7] & 0x3F) | (h[3] & 0xC0)) << 16;
}

bool IsDecodeSize(uint32_t w, uint32_t h) {
  return (w == 160 && h == 120) || (w == 320 && h == 240) || (w == 640 && h == 480);
}

uint32_t UncompressedPacketCount(uint32_t frameSize, uint32_t s) {
  const uint32_t first = s - kFrameHeaderBytes;
  if (frameSize <= first) return 1;
  return 1 + (frameSize - first + (s - 2)) / (s - 1);
}

uint64_t PayloadCapacity(uint32_t packets, uint32_t s) {
  if (packets == 0) return 0;
  return uint64_t(s - kFrameHeaderBytes) + uint64_t(packets - 1) * (s - 1);
}

bool FrameEncoder::Configure(uint32_t width, uint32_t height, uint32_t packetSize,
                             uint32_t maxPackets) {
  width_ = 0;
  if (!IsDecodeSize(width, height)) {
    error_ = "picture size must be 160x120, 320x240 or 640x480";
    return false;
  }
  if (packetSize < kMinPacketSize || packetSize > kMaxPacketSize) {
    error_ = "packet size must be 16 to 65535 bytes";
    return false;
  }
  const uint32_t frameSize = width * height * 3 / 2;
  uint32_t packetsLimit = maxPackets ? maxPackets : frameSize / packetSize + 1;
  uint64_t streamLimit = PayloadCapacity(packetsLimit, packetSize);
  if (maxPackets == 0) streamLimit = std::min<uint64_t>(streamLimit, frameSize - 10);
  // Even a frame of nothing but the lowest band needs 18 bits a block.
  if (streamLimit < uint64_t(frameSize / 32) * 18 / 8 + 2) {
    error_ = "packet budget too small for a compressed frame";
    return false;
  }
  streamLimit = std::min<uint64_t>(streamLimit, uint64_t(frameSize / 32) * kMaxBlockBytes + 8);

  width_ = width;
  height_ = height;
  packetSize_ = packetSize;
  frameSize_ = frameSize;
  maxStreamBytes_ = uint32_t(streamLimit);
  maxCompressedPackets_ = 1;
  while (PayloadCapacity(maxCompressedPackets_, packetSize) < maxStreamBytes_)
    ++maxCompressedPackets_;
  maxOutPackets_ = std::max(maxCompressedPackets_, UncompressedPacketCount(frameSize, packetSize));
  tablesWord_ = 0xFFFFFFFF;
  coeffs_.assign(frameSize, 0);
  stream_.assign(maxStreamBytes_ + kMaxBlockBytes + 8, 0);
  rowWork_.assign(4 * size_t(width), 0);
  quantise_ = detail::QuantisePairsKernel();
  stats_ = {};
  error_ = "";
  return true;
}

void FrameEncoder::BuildTables(uint32_t quantWord) {
  const QuantParams p = DecodeQuantWord(quantWord);
  const int steps[4] = {p.band0Step, p.band1Step, p.band2Step, p.band3Step};
  const int offsets[4] = {0, p.band1Offset, p.band2Offset, p.band3Offset};
  for (int b = 0; b < 4; ++b)
    detail::FillDequantTable(steps[b], offsets[b], p.knee, b == 0, dequant_[b]);
  // The decoder's synthesis rounds down at every level, which darkens the picture by most of a
  // level with fine steps; the lowest band is lifted to make up for it. Coarser steps in the
  // detail bands leave less of that bias.
  const int maxStep = std::max({steps[1], steps[2], steps[3]});
  dcBias_ = 3 * kScale / 4 / maxStep;
  for (int b = 0; b < 4; ++b) {
    const int32_t step = steps[b] * kScale;
    int32_t shift = 0;
    while (shift < 30 && (int32_t(1) << shift) < step) ++shift;
    quantisers_[b] = {step, offsets[b] * kScale, p.knee * kScale, b == 0,
                      (int32_t(1) << shift) == step ? shift : -1};
  }
  tablesWord_ = quantWord;
}

void FrameEncoder::AnalyseRowPair(const uint8_t* top, const uint8_t* bottom, uint32_t p,
                                  int8_t* blocks) {
  int32_t* t = rowWork_.data();
  int32_t* d = t + p;
  int32_t* tmp = d + p;
  AnalyseRow(top, p, t, tmp);
  AnalyseRow(bottom, p, d, tmp);
  const uint32_t b1 = p / 8, b2 = p / 4, b3 = p / 2;
  const uint32_t nblocks = p / 16;
  // Per block of 32: band 0 low values at 0, 1 (with the bias) and high at 2, 3; band 1 at 4, 5
  // and 6, 7; band 2 at 8..11 and 12..15; band 3 at 16..23 and 24..31. The decoder forms
  // top = L - H, bottom = L + H.
  quantise_(dequant_[0], quantisers_[0], t, d, 2 * nblocks, 2, 2, dcBias_, blocks);
  quantise_(dequant_[1], quantisers_[1], t + b1, d + b1, 2 * nblocks, 2, 2, 0, blocks + 4);
  quantise_(dequant_[2], quantisers_[2], t + b2, d + b2, 4 * nblocks, 4, 4, 0, blocks + 8);
  quantise_(dequant_[3], quantisers_[3], t + b3, d + b3, 8 * nblocks, 8, 8, 0, blocks + 16);
}

void FrameEncoder::AnalyseAndQuantise(const uint8_t* picture) {
  const uint32_t w = width_, hw = width_ / 2;
  const uint8_t* y = picture;
  const uint8_t* u = picture + size_t(w) * height_;
  const uint8_t* v = u + size_t(hw) * (height_ / 2);
  int8_t* out = coeffs_.data();
  for (uint32_t s = 0; s < height_ / 4; ++s) {
    AnalyseRowPair(y + size_t(4 * s) * w, y + size_t(4 * s + 1) * w, w, out);
    out += 2 * w;
    AnalyseRowPair(u + size_t(2 * s) * hw, u + size_t(2 * s + 1) * hw, hw, out);
    out += 2 * hw;
    AnalyseRowPair(y + size_t(4 * s + 2) * w, y + size_t(4 * s + 3) * w, w, out);
    out += 2 * w;
    AnalyseRowPair(v + size_t(2 * s) * hw, v + size_t(2 * s + 1) * hw, hw, out);
    out += 2 * hw;
  }
}

size_t FrameEncoder::CodeStream(uint32_t deadZone, size_t maxBytes) {
  BitWriter bw{stream_.data()};
  const uint32_t nblocks = frameSize_ / 32;
  const int firstCoded = deadZone > 128 ? 2 : 4;  // above 128 even band 0's high part goes
  int8_t vals[32];
  for (uint32_t b = 0; b < nblocks; ++b) {
    std::memcpy(vals, coeffs_.data() + 32 * size_t(b), 32);
    if (deadZone > 0) {
      for (int i = firstCoded; i < 32; ++i)
        if (deadZone > 128 || std::abs(int(vals[i])) <= int(deadZone)) vals[i] = 0;
    }
    bw.Put(uint8_t(vals[0]), 8);
    bw.Put(uint8_t(vals[1]), 8);
    int last = 1;
    for (int i = 31; i >= 2; --i) {
      if (vals[i] != 0) {
        last = i;
        break;
      }
    }
    int run = 0;
    for (int i = 2; i <= last; ++i) {
      if (vals[i] == 0) {
        ++run;
        continue;
      }
      PutZeroRun(bw, run);
      run = 0;
      PutValue(bw, vals[i]);
    }
    if (b + 1 < nblocks) {
      bw.Put(0b10, 2);  // end of block
    } else {
      bw.Put(0b111011, 6);  // end of frame: the 8-bit escape with a zero value
      bw.Put(0, 8);
    }
    if (bw.pos > maxBytes) return 0;
  }
  const size_t n = bw.Finish();
  return n > maxBytes ? 0 : n;
}

size_t FrameEncoder::WriteCompressed(uint32_t quantWord, bool snapshot, std::span<uint8_t> out) {
  static constexpr uint32_t kDeadZones[] = {0, 1, 2, 3, 4, 6, 8, 12, 16, 24, 32, 64, 128, 255};
  size_t n = 0;
  uint32_t dz = 0;
  for (uint32_t z : kDeadZones) {
    n = CodeStream(z, maxStreamBytes_);
    if (n != 0) {
      dz = z;
      break;
    }
  }
  if (n == 0) {
    error_ = "compressed frame does not fit its packet budget";
    return 0;
  }
  uint32_t packets = 1;
  while (PayloadCapacity(packets, packetSize_) < n) ++packets;
  if (out.size() < size_t(packets) * packetSize_) {
    error_ = "output buffer too small for the frame";
    return 0;
  }
  if (dz != 0) {  // keep Coefficients() equal to what was coded
    for (size_t i = 0; i < frameSize_; ++i) {
      const int pos = int(i % 32);
      if (pos >= (dz > 128 ? 2 : 4) && (dz > 128 || std::abs(int(coeffs_[i])) <= int(dz)))
        coeffs_[i] = 0;
    }
  }
  PacketWriter pw(out.data(), packetSize_);
  pw.StartFrame(quantWord, snapshot);
  pw.Write<false>(stream_.data(), n);
  const size_t bytes = pw.Close();
  stats_ = {pw.packets, uint32_t(n), frameSize_ / 32, dz};
  return bytes;
}

size_t FrameEncoder::WriteUncompressed(const uint8_t* picture, uint32_t quantWord, bool snapshot,
                                       std::span<uint8_t> out) {
  const uint32_t packets = UncompressedPacketCount(frameSize_, packetSize_);
  if (out.size() < size_t(packets) * packetSize_) {
    error_ = "output buffer too small for the frame";
    return 0;
  }
  const uint32_t w = width_, hw = width_ / 2;
  const uint8_t* y = picture;
  const uint8_t* u = picture + size_t(w) * height_;
  const uint8_t* v = u + size_t(hw) * (height_ / 2);
  PacketWriter pw(out.data(), packetSize_);
  pw.StartFrame(quantWord, snapshot);
  // Y row, then a chroma row: U after even Y rows, V after odd ones; samples in signed form.
  for (uint32_t r = 0; r < height_; ++r) {
    pw.Write<true>(y + size_t(r) * w, w);
    pw.Write<true>(((r & 1) ? v : u) + size_t(r / 2) * hw, hw);
  }
  const size_t bytes = pw.Close();
  stats_ = {pw.packets, frameSize_, 0, 0};
  return bytes;
}

size_t FrameEncoder::Encode(std::span<const uint8_t> picture, uint32_t quantWord, bool snapshot,
                            std::span<uint8_t> out) {
  stats_ = {};
  if (!Configured()) {
    error_ = "encoder not configured";
    return 0;
  }
  if (picture.size() < frameSize_) {
    error_ = "picture shorter than width x height x 3/2 bytes";
    return 0;
  }
  quantWord &= kQuantWordMask;
  error_ = "";
  if ((quantWord & kQuantCompressed) == 0)
    return WriteUncompressed(picture.data(), quantWord, snapshot, out);
  if (quantWord != tablesWord_) BuildTables(quantWord);
  AnalyseAndQuantise(picture.data());
  return WriteCompressed(quantWord, snapshot, out);
}

}  // namespace qx
