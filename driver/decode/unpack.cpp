// Unpacking of the compressed bit stream into the coefficient buffer.
//
// The payload bytes of all packets form one stream, read most significant bit first through an
// 8-bit window. An item is decoded only while more than 8 bits remain from its start; an escape
// whose value bits are not there yet waits for the next packet. The reader below keeps up to 64
// bits buffered and walks the packets as it needs their bytes; a packet with the wrong sequence
// byte ends the usable stream, and the frame fails only if decoding needs bits beyond it (a
// frame that ends before such a packet is complete).
//
// Every code writes its values, zeros included, so no block is cleared in advance; a block
// without its end code simply runs on into the positions after its 32.
#include <cstring>

#include "driver/decode/decode_internal.h"
#include "driver/decode/frame_decode.h"

namespace qxdecode {

void BuildUnpackLookup(FrameDecodeState* state) {
  for (uint32_t w = 0; w < CAM_CODE_LOOKUP_ENTRIES; ++w) {
    uint32_t length, count, value = 0, kind = 0;
    if (w < 16) {  // 0000: two zeros
      length = 4, count = 2;
    } else if (w < 64) {  // 00: one zero
      length = 2, count = 1;
    } else {
      const CodeTableEntry e = state->CodeLookup[w];
      length = e.Length;
      switch (e.Value) {
        case CAM_CODE_RUN3:
        case CAM_CODE_RUN4:
        case CAM_CODE_RUN5:
        case CAM_CODE_RUN6:
          count = e.Value - CAM_CODE_RUN3 + 3;
          break;
        case CAM_CODE_END_OF_BLOCK:
          count = 0, kind = kUnpackEndOfBlock;
          break;
        case CAM_CODE_ESCAPE6:
          count = 0, kind = kUnpackEscape6;
          break;
        case CAM_CODE_ESCAPE8:
          count = 0, kind = kUnpackEscape8;
          break;
        default:
          count = 1, value = e.Value & 0xFF;
          break;
      }
    }
    state->UnpackLookup[w] = length | count << 4 | value << 8 | kind << 16;
  }
  // The multi-code windows. Unknown bits past the window are read as zeros, and a code is taken
  // only when its whole length lies within the 12 bits.
  uint32_t patterns = 0;
  for (uint32_t i = 0; i < 4096; ++i) {
    int8_t pattern[16] = {};
    uint32_t pos = 0, count = 0, flags = 0;
    while (pos < 12) {
      const uint32_t w = ((i << pos) >> 4) & 0xFF;
      const uint32_t e = state->UnpackLookup[w];
      uint32_t length = e & 15, n = (e >> 4) & 15;
      const uint32_t kind = e >> 16;
      if (w < 16 && pos + 4 > 12) length = 2, n = 1;  // only 00 is known: one zero
      if (pos + length > 12) break;
      if (kind == kUnpackEscape6) {
        if (pos == 0) {
          pattern[0] = int8_t(int8_t((i & 0x3F) << 2) >> 2);
          pos = 12, count = 1;
        }
        break;
      }
      if (kind == kUnpackEscape8) break;
      if (kind == kUnpackEndOfBlock) {
        pos += length;
        flags = kMultiEndOfBlock;
        break;
      }
      if (count + n > 16) break;
      pattern[count] = int8_t((e >> 8) & 0xFF);  // 0 for the zero codes and runs
      count += n;
      pos += length;
    }
    if (pos == 0) {
      state->UnpackMulti[i] = 0;
      continue;
    }
    uint32_t index = 0;
    while (index < patterns && std::memcmp(state->UnpackPatterns[index], pattern, 16) != 0) ++index;
    if (index == patterns) {
      if (patterns == CAM_UNPACK_PATTERNS) {  // cannot happen with the fixed code table
        state->UnpackMulti[i] = 0;
        continue;
      }
      std::memcpy(state->UnpackPatterns[patterns++], pattern, 16);
    }
    const uint32_t skip = pos + (flags ? 16 : 0);
    state->UnpackMulti[i] = skip | count << 6 | flags | index << 16;
  }
}

}  // namespace qxdecode

namespace {

class PacketBitReader {
 public:
  PacketBitReader(const uint8_t* packets, uint32_t packetCount, uint32_t packetSize)
      : packets_(packets), packetCount_(packetCount), packetSize_(packetSize) {}

  // Opens the first packet. False when it is not a start packet.
  bool Start() {
    if (packets_[0] != 0) return false;
    expected_ = 1;
    next_ = 1;
    cur_ = packets_ + CAM_PACKET_HEADER_BYTES;
    end_ = packets_ + packetSize_;
    return true;
  }

  // Tops the buffer up to more than 56 bits, or to what the stream still holds.
  void Refill() {
    while (count_ <= 56) {
      if (end_ - cur_ >= 8) {
        uint64_t v;
        std::memcpy(&v, cur_, 8);
        v = __builtin_bswap64(v);
        bits_ |= v >> count_;
        cur_ += (63 - count_) >> 3;
        count_ |= 56;
        return;
      }
      if (cur_ == end_ && !NextPacket()) return;
      bits_ |= uint64_t(*cur_++) << (56 - count_);
      count_ += 8;
    }
  }

  // Tops the buffer up to more than 56 bits from the current packet, whatever it holds now;
  // false, doing nothing, when fewer than 8 bytes of the packet remain.
  bool TopUp() {
    if (end_ - cur_ < 8) return false;
    uint64_t v;
    std::memcpy(&v, cur_, 8);
    v = __builtin_bswap64(v);
    bits_ |= v >> count_;
    cur_ += (63 - count_) >> 3;
    count_ |= 56;
    return true;
  }

  uint32_t Count() const { return count_; }
  uint32_t Window() const { return uint32_t(bits_ >> 56); }
  uint32_t Peek16() const { return uint32_t(bits_ >> 48); }
  uint64_t Bits() const { return bits_; }
  void Skip(uint32_t n) {
    bits_ <<= n;
    count_ -= n;
  }
  // A later packet broke the sequence: the stream ends there and needing more bits is a failure.
  bool BrokenTail() const { return broken_; }

 private:
  bool NextPacket() {
    if (exhausted_) return false;
    if (next_ >= packetCount_) {
      exhausted_ = true;
      return false;
    }
    const uint8_t* p = packets_ + size_t(next_) * packetSize_;
    if (p[0] != expected_) {
      exhausted_ = true;
      broken_ = true;
      return false;
    }
    expected_ = expected_ == 254 ? 1 : expected_ + 1;
    ++next_;
    cur_ = p + 1;
    end_ = p + packetSize_;
    return true;
  }

  const uint8_t* packets_;
  uint32_t packetCount_;
  uint32_t packetSize_;
  uint32_t next_ = 0;
  uint8_t expected_ = 0;
  bool exhausted_ = false;
  bool broken_ = false;
  const uint8_t* cur_ = nullptr;
  const uint8_t* end_ = nullptr;
  uint64_t bits_ = 0;
  uint32_t count_ = 0;
};

}  // namespace

bool CamUnpackCoefficients(FrameDecodeState* state, const uint8_t* packets, uint32_t packetCount,
                           size_t packetBytes) {
  using namespace qxdecode;
  const uint32_t packetSize = state->PacketSize;
  if (!packets || packetCount == 0 || packetSize <= CAM_PACKET_HEADER_BYTES ||
      !state->Coefficients || !state->CodeLookup || state->FrameSize > state->CoefficientCapacity) {
    return false;
  }
  if (uint64_t(packetCount) * packetSize > packetBytes) return false;

  PacketBitReader reader(packets, packetCount, packetSize);
  if (!reader.Start()) return false;

  const uint32_t* lookup = state->UnpackLookup;
  const uint32_t* multi = state->UnpackMulti;
  const int8_t(*patterns)[16] = state->UnpackPatterns;
  int8_t* out = state->Coefficients;
  int8_t* const end = out + state->FrameSize;  // R = end - out
  // Every value before out is final; what lies at out and after is overwritten before it is
  // final. Far enough from the end, a step stores 16 values (its pattern) and an end of block 32
  // zeros at out: no block is cleared in advance.
  constexpr ptrdiff_t kFastRoom = 48;
  int32_t open = 32;  // n: values still open in the current block
  // The last position from which a fast step may store (out stays at least kFastRoom from end);
  // 0 when the frame is too small for any.
  const uintptr_t fastEnd =
      state->FrameSize > uint32_t(kFastRoom) ? uintptr_t(end - kFastRoom) : uintptr_t(0);

  // Produces count values, the first one v and the others 0. False when the frame would hold
  // more than FrameSize values.
  auto produce = [&](uint32_t count, int8_t v) -> bool {
    if (count > uint32_t(end - out)) return false;
    std::memset(out, 0, count);
    *out = v;
    out += count;
    open -= int32_t(count);
    return true;
  };
  // Fills the rest of the block with zeros (end of block, end of frame).
  auto closeBlock = [&]() -> bool {
    if (open > 0) {
      if (end - out >= kFastRoom) {
        std::memset(out, 0, 32);
      } else {
        if (uint32_t(open) > uint32_t(end - out)) return false;
        std::memset(out, 0, size_t(open));
      }
      out += open;
    }
    open = 32;
    return true;
  };

  for (;;) {
    // Start of a block (n = 32): its first two values are plain bytes.
    if (reader.Count() < 32) {
      reader.Refill();
      if (reader.Count() <= 8) goto end_of_stream;
    }
    if (reader.Count() >= 17 && end - out >= 2) {
      const uint32_t two = reader.Peek16();
      out[0] = int8_t(two >> 8);
      out[1] = int8_t(two);
      out += 2;
      open = 30;
      reader.Skip(16);
    } else {
      for (int i = 0; i < 2; ++i) {
        if (reader.Count() <= 8) goto end_of_stream;  // no refill can help here
        if (!produce(1, int8_t(reader.Window()))) return false;
        reader.Skip(8);
      }
    }
    // The codes of the block, until its end code.
    for (;;) {
      if (reader.Count() < 32) {
        reader.Refill();
        if (reader.Count() <= 8) goto end_of_stream;
      }
      // The codes of a 12-bit window at once while 40 bits are buffered: more than 8 remain
      // after each of them, and after an end of block for both plain values of the next block,
      // which are taken in the same step, so the loop runs on across block ends.
      //
      // One step: false when the fast loop must stop (the 8-bit escape, or too near the end of
      // the frame), the buffer left as it was.
      auto step = [&]() -> bool {
        if (uintptr_t(out) > fastEnd) return false;
        const uint64_t bits = reader.Bits();
        const uint32_t e = multi[bits >> 52];
        if (e == 0) return false;
        std::memcpy(out, patterns[e >> 16], 16);
        const uint32_t count = (e >> 6) & 31;
        out += count;
        open -= int32_t(count);
        reader.Skip(e & 63);
        if (e & kMultiEndOfBlock) {
          static constexpr int8_t kZeros[32] = {};
          std::memcpy(out, kZeros, 32);
          if (open > 0) out += open;
          const uint32_t two = uint32_t((bits << (e & 15)) >> 48);
          out[0] = int8_t(two >> 8);
          out[1] = int8_t(two);
          out += 2;
          open = 30;
        }
        return true;
      };
      for (;;) {
        // Every other step tops up (no branch on how many bits are left); the packet's end is
        // rare.
        if (!reader.TopUp()) {
          reader.Refill();
          if (reader.Count() < 40) break;
        }
        if (!step()) break;
        // A step takes at most 28 bits: after a top-up (56 or more) the next step mostly needs
        // none, which keeps the top-up off the chain from one lookup to the next.
        if (reader.Count() >= 40 && !step()) break;
      }
      if (reader.Count() <= 8) goto end_of_stream;
      const uint32_t entry = lookup[reader.Window()];
      const uint32_t count = (entry >> 4) & 15;
      if (count != 0) {
        if (!produce(count, int8_t(entry >> 8))) return false;
        reader.Skip(entry & 15);
        continue;
      }
      const uint32_t kind = entry >> 16;
      if (kind == kUnpackEndOfBlock) {
        if (!closeBlock()) return false;
        reader.Skip(2);
        break;
      }
      if (kind == 0) return false;  // not a code of the table
      reader.Skip(6);
      if (reader.Count() < 8) {
        reader.Refill();
        // The value bits are not in the stream: the escape stays pending at the end.
        if (reader.Count() < 8) goto end_of_stream;
      }
      const uint32_t v = reader.Window();
      if (kind == kUnpackEscape6) {
        if (!produce(1, int8_t(int8_t(v) >> 2))) return false;
        reader.Skip(6);
      } else if (v == 0) {
        // End of frame: the rest of the block is 0, everything after the mark is ignored.
        if (!closeBlock()) return false;
        return out == end;
      } else {
        if (!produce(1, int8_t(v))) return false;
        reader.Skip(8);
      }
    }
  }
end_of_stream:
  if (reader.BrokenTail()) return false;
  return out == end;
}
