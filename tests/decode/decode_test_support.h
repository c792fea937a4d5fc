// Helpers of the decoder tests: a bit writer and block coder for hand-made frames, the
// packetiser, a configured decoder with exactly sized buffers, and a literal model of the
// stream unpacking (3-byte loads into a 32-bit buffer) to compare the real reader with.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "driver/decode/frame_decode.h"

namespace qxtest {

// The thread sanitizer slows every memory access several times and has nothing to find in the
// single-threaded loops: they run a quarter of their rounds there.
#if defined(__SANITIZE_THREAD__)
constexpr int kRoundsDivisor = 4;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr int kRoundsDivisor = 4;
#else
constexpr int kRoundsDivisor = 1;
#endif
#else
constexpr int kRoundsDivisor = 1;
#endif
// The floor of 1 keeps short loops running: with a divisor of 4, Rounds(3) is 1, not 0.
constexpr int Rounds(int n) {
  return n / kRoundsDivisor > 0 ? n / kRoundsDivisor : 1;
}

// The low pending_ bits of acc_ are the ones not yet in bytes_, fewer than 8 between calls; bits
// above them are already stored and are simply shifted out. Put(0x3F, 6) then Put(0x3D, 6) stores
// 0xFF and leaves 1101 pending, which Bytes() returns as 0xD0.
class BitWriter {
 public:
  // Appends the low `count` bits of `bits` (at most 24), most significant first.
  void Put(uint32_t bits, uint32_t count) {
    // The mask drops the high bits of a wider argument, which would otherwise overwrite pending
    // bits.
    acc_ = (acc_ << count) | (uint64_t(bits) & ((1ull << count) - 1));
    pending_ += count;
    while (pending_ >= 8) {
      pending_ -= 8;
      bytes_.push_back(uint8_t(acc_ >> pending_));
    }
    used_ += count;
  }
  void PutBit(uint32_t bit) { Put(bit & 1, 1); }
  size_t BitCount() const { return used_; }
  // The bytes written, the last one padded with zero bits.
  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> out = bytes_;
    // Works on a copy and leaves the pending bits in place, so writing can go on after a call.
    if (pending_ > 0) out.push_back(uint8_t(acc_ << (8 - pending_)));
    return out;
  }

 private:
  std::vector<uint8_t> bytes_;
  uint64_t acc_ = 0;
  uint32_t pending_ = 0;
  size_t used_ = 0;
};

// Codes one value (c2..c31) with the shortest code for it.
inline void PutValue(BitWriter& w, int v) {
  switch (v) {
    case 1:
      w.Put(0xC, 4);
      return;
    case -1:
      w.Put(0xD, 4);
      return;
    case 2:
      w.Put(0x38, 6);
      return;
    case 3:
      w.Put(0x39, 6);
      return;
    case 4:
      w.Put(0x3A, 6);
      return;
    case -2:
      w.Put(0x3C, 6);
      return;
    case -3:
      w.Put(0x3D, 6);
      return;
    case -4:
      w.Put(0x3E, 6);
      return;
    default:
      break;
  }
  // Six-bit two's complement behind a 6-bit prefix, 12 bits in all: 5 becomes 111111 000101.
  if (v >= -32 && v <= 31) {
    w.Put(0x3F, 6);
    w.Put(uint32_t(v) & 0x3F, 6);
  } else {
    // An 8-bit payload of zero means end of frame to the reader. Zero falls in the range above, so
    // no value of a coefficient can form that mark here.
    w.Put(0x3B, 6);
    w.Put(uint32_t(v) & 0xFF, 8);
  }
}

// A run of 13 becomes two codes for six zeros and the 2-bit code for one; a run of 0 writes
// nothing. The single zero comes last, so the value code that follows it, which starts with 11,
// keeps it from reading as the 4-bit pair 0000.
inline void PutZeros(BitWriter& w, int run) {
  while (run >= 6) w.Put(0x7, 4), run -= 6;
  if (run == 5) w.Put(0x6, 4);
  if (run == 4) w.Put(0x5, 4);
  if (run == 3) w.Put(0x4, 4);
  if (run == 2) w.Put(0x0, 4);
  if (run == 1) w.Put(0x0, 2);
}

inline void PutEndOfFrame(BitWriter& w) {
  w.Put(0x3B, 6), w.Put(0, 8);
}

// Codes one block; the last block of a frame ends with the end-of-frame mark instead of 10.
inline void PutBlock(BitWriter& w, const int8_t* c, bool last) {
  w.Put(uint8_t(c[0]), 8);
  w.Put(uint8_t(c[1]), 8);
  // Starting at 1 makes the loop below write nothing when c2..c31 are all zero. Zeros after the
  // last nonzero value are not coded either: the reader fills them in at the closing mark.
  int lastNonZero = 1;
  for (int i = 2; i < 32; ++i)
    if (c[i] != 0) lastNonZero = i;
  int run = 0;
  for (int i = 2; i <= lastNonZero; ++i) {
    if (c[i] == 0) {
      ++run;
      continue;
    }
    PutZeros(w, run);
    run = 0;
    PutValue(w, c[i]);
  }
  if (last) {
    PutEndOfFrame(w);
  } else {
    w.Put(0x2, 2);
  }
}

inline std::vector<uint8_t> CodeFrame(const std::vector<int8_t>& values) {
  BitWriter w;
  // Values beyond the last whole block of 32 are dropped, and an input without a whole block gives
  // no bytes, not even an end mark.
  const size_t blocks = values.size() / 32;
  for (size_t b = 0; b < blocks; ++b) PutBlock(w, values.data() + 32 * b, b + 1 == blocks);
  return w.Bytes();
}

// Splits a payload into packets of size s behind a start packet with the given QuantWord.
inline std::vector<uint8_t> Packetise(const std::vector<uint8_t>& payload, uint32_t s,
                                      uint32_t quantWord, uint8_t pad = 0) {
  // The header bytes 0 to 7 are written unconditionally, so s must be at least 8.
  std::vector<uint8_t> out(s, pad);
  out[0] = 0;
  for (int i = 1; i < 8; ++i) out[i] = 0;
  // The word's top two bits travel apart from the rest: 0xC02815 gives byte 3 = 0xC0, byte 5 =
  // 0x15, byte 6 = 0x28 and byte 7 = 0.
  out[3] = uint8_t((quantWord >> 16) & 0xC0);
  out[5] = uint8_t(quantWord);
  out[6] = uint8_t(quantWord >> 8);
  out[7] = uint8_t((quantWord >> 16) & 0x3F);
  size_t pos = 8, packetStart = 0;
  uint8_t seq = 0;
  for (uint8_t byte : payload) {
    // A packet is opened when a byte needs room, so a payload that exactly fills the last one adds
    // no empty packet.
    if (pos == packetStart + s) {
      // Sequence bytes run from 1 to 254 and back to 1; 0 stays reserved for the start packet.
      seq = seq == 254 ? 1 : uint8_t(seq + 1);
      packetStart = out.size();
      out.resize(out.size() + s, pad);
      out[packetStart] = seq;
      pos = packetStart + 1;
    }
    out[pos++] = byte;
  }
  return out;
}

// A decoder configured for one stream, with buffers of exactly the sizes it asks for.
struct TestDecoder {
  std::unique_ptr<FrameDecodeState> state = std::make_unique<FrameDecodeState>();
  std::vector<CodeTableEntry> lookup = std::vector<CodeTableEntry>(CAM_CODE_LOOKUP_ENTRIES);
  std::vector<uint8_t> coefficients;
  CamStreamGeometry geometry = {};

  TestDecoder(uint32_t width, uint32_t height, uint32_t packetSize, uint32_t hasMmx = 0,
              uint32_t videoSetting = 1, uint32_t compression = CAM_FOURCC_I420) {
    *state = FrameDecodeState{};
    CamComputeStreamGeometry(int32_t(width), int32_t(height), 1, 12, compression,
                             width * height * 3 / 2, &geometry);
    CamSetDecodeGeometry(state.get(), &geometry);
    state->PacketSize = packetSize;
    const CamDecodeBufferSizes sizes = CamGetDecodeBufferSizes(&geometry);
    // Must come before the attach call, which takes the raw pointer: a later resize could move the
    // storage.
    coefficients.resize(sizes.CoefficientBytes);
    CamAttachDecodeBuffers(state.get(), lookup.data(), CAM_CODE_LOOKUP_BYTES, coefficients.data(),
                           uint32_t(coefficients.size()));
    CamSelectDecoders(state.get(), hasMmx, videoSetting);
  }
  FrameDecodeState* operator->() { return state.get(); }
  FrameDecodeState* get() { return state.get(); }

  uint32_t Decode(std::vector<uint8_t>& picture, const std::vector<uint8_t>& packets) {
    // A partial packet at the end is not counted, though its bytes are in the size passed below.
    const uint32_t count = uint32_t(packets.size() / state->PacketSize);
    state->QuantWord = CamFormQuantWord(packets.data());
    state->TablesStale = 1;
    return CamDecodeCompressedFrame(state.get(), picture.data(), uint32_t(picture.size()),
                                    uint32_t(picture.size()), packets.data(), count,
                                    packets.size());
  }
};

// The unpacking as the camera's format describes it, step by step.
inline bool ModelUnpack(const uint8_t* packets, uint32_t count, uint32_t s, uint32_t frameSize,
                        const CodeTableEntry* lookup, std::vector<int8_t>* out) {
  // The next 8 unread bits sit just above the low c bits of b, so c + 8 bits are unread. Loads
  // happen at c <= 0, when at most 8 bits remain, so shifting in 24 more loses none. Decoding
  // takes c no lower than -8 and a load adds at least 8, so window() has no negative shift.
  uint32_t b = 0;
  int c = 0;
  int64_t r = frameSize;
  int n = 32;
  int e = 0;
  bool pending6 = false, pending8 = false, done = false;
  out->clear();
  auto emit = [&](int k, int v) {
    // Refuses before writing anything, so the output cannot grow past frameSize.
    if (r - k < 0) return false;
    r -= k;
    for (int i = 0; i < k; ++i) out->push_back(int8_t(v));
    return true;
  };
  auto window = [&] { return (b >> c) & 0xFF; };
  for (uint32_t i = 0; i < count && !done; ++i) {
    const uint8_t* p = packets + size_t(i) * s;
    size_t pos, end = s;
    if (p[0] == 0 && i == 0) {
      e = 1;
      // The first payload byte goes in without raising c: the first full load then gives c = 24,
      // with this byte in the window.
      b = p[8];
      pos = 9;
    } else {
      // As e starts at 0, a first packet with any nonzero byte here is refused too.
      if (p[0] != e) return false;
      e = e == 254 ? 1 : e + 1;
      pos = 1;
    }
    while (pos < end && !done) {
      if (end - pos >= 3) {
        b = (b << 24) | uint32_t(p[pos]) << 16 | uint32_t(p[pos + 1]) << 8 | p[pos + 2];
        pos += 3;
        c += 24;
      } else {
        while (pos < end) b = (b << 8) | p[pos++], c += 8;
      }
      // An escape whose payload was not fully loaded is finished here, after the next load, which
      // may come from the next packet.
      if (pending6) {
        // The payload is the window's top six bits, and the signed shift extends its sign:
        // 111011xx gives -5.
        if (!emit(1, int8_t(window()) >> 2)) return false;
        c -= 6, n -= 1, pending6 = false;
      }
      if (pending8) {
        pending8 = false;
        if (window() == 0) {
          if (n > 0 && !emit(n, 0)) return false;
          done = true;
        } else {
          if (!emit(1, int8_t(window()))) return false;
          c -= 8, n -= 1;
        }
      }
      while (c > 0 && !done) {
        const uint32_t w = window();
        // The first two values of a block are plain bytes, so they must be taken before any code
        // is looked up.
        if (n == 32 || n == 31) {
          if (!emit(1, int8_t(w))) return false;
          c -= 8, n -= 1;
        } else if (w < 16) {
          if (!emit(2, 0)) return false;
          c -= 4, n -= 2;
        } else if (w < 64) {
          if (!emit(1, 0)) return false;
          c -= 2, n -= 1;
        } else {
          const CodeTableEntry en = lookup[w];
          if (en.Value >= 19 && en.Value <= 22) {
            // Table values 19 to 22 stand for runs of 3 to 6 zeros.
            const int k = int(en.Value) - 16;
            if (!emit(k, 0)) return false;
            c -= 4, n -= k;
          } else if (en.Value == 33) {
            // The rest of the block is zero. A full block has n = 0 and adds nothing, but still
            // needs this mark to set n back to 32.
            if (n > 0 && !emit(n, 0)) return false;
            c -= 2, n = 32;
          } else if (en.Value == 34) {
            c -= 6;
            // Below zero, fewer than 8 unread bits remain, so the payload waits for a load even if
            // its six bits are already there.
            if (c < 0) {
              pending6 = true;
            } else {
              if (!emit(1, int8_t(window()) >> 2)) return false;
              c -= 6, n -= 1;
            }
          } else if (en.Value == 35) {
            c -= 6;
            if (c < 0) {
              pending8 = true;
            } else if (window() == 0) {
              if (n > 0 && !emit(n, 0)) return false;
              done = true;
            } else {
              if (!emit(1, int8_t(window()))) return false;
              c -= 8, n -= 1;
            }
          } else {
            if (!emit(1, int8_t(en.Value))) return false;
            c -= int(en.Length), n -= 1;
          }
        }
      }
    }
  }
  // A frame that ends early fails here, end mark or not.
  return r == 0;
}

}  // namespace qxtest
