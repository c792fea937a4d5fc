// Unpacking of the compressed bit stream into the coefficient buffer.
//
// The payload bytes of all packets form one stream, read most significant bit first through an
// 8-bit window. An item is decoded only while more than 8 bits remain from its start; an escape
// whose value bits are not there yet waits for the next packet. The reader below keeps up to 64
// bits buffered and walks the packets as it needs their bytes; a packet with the wrong sequence
// byte ends the usable stream, and the frame fails only if decoding needs bits beyond it (a
// frame that ends before such a packet is complete).
#include <cstring>

#include "driver/decode/frame_decode.h"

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

  uint32_t Count() const { return count_; }
  uint32_t Window() const { return uint32_t(bits_ >> 56); }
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
  const uint32_t packetSize = state->PacketSize;
  if (!packets || packetCount == 0 || packetSize <= CAM_PACKET_HEADER_BYTES ||
      !state->Coefficients || !state->CodeLookup) {
    return false;
  }
  if (uint64_t(packetCount) * packetSize > packetBytes) return false;

  PacketBitReader reader(packets, packetCount, packetSize);
  if (!reader.Start()) return false;

  const CodeTableEntry* lookup = state->CodeLookup;
  int8_t* out = state->Coefficients;
  uint32_t remaining = state->FrameSize;  // R
  int32_t open = 32;                      // n: values still open in the current block

  auto zeros = [&](uint32_t k) -> bool {
    if (k > remaining) return false;
    remaining -= k;
    if (k <= 8 && remaining >= 8) {
      std::memset(out, 0, 8);  // room for a full word: cheaper than a variable count
    } else {
      std::memset(out, 0, k);
    }
    out += k;
    open -= int32_t(k);
    return true;
  };
  auto value = [&](int32_t v) -> bool {
    if (remaining == 0) return false;
    --remaining;
    *out++ = int8_t(v);
    --open;
    return true;
  };

  for (;;) {
    if (reader.Count() < 32) {
      reader.Refill();
      if (reader.Count() <= 8) break;  // 8 bits or fewer left: the stream has ended
    }
    const uint32_t w = reader.Window();
    if (open >= 31) {
      if (!value(int8_t(w))) return false;
      reader.Skip(8);
      continue;
    }
    if (w < 16) {
      if (!zeros(2)) return false;
      reader.Skip(4);
      continue;
    }
    if (w < 64) {
      if (!zeros(1)) return false;
      reader.Skip(2);
      continue;
    }
    const CodeTableEntry entry = lookup[w];
    switch (entry.Value) {
      case CAM_CODE_RUN3:
      case CAM_CODE_RUN4:
      case CAM_CODE_RUN5:
      case CAM_CODE_RUN6:
        if (!zeros(entry.Value - CAM_CODE_RUN3 + 3)) return false;
        reader.Skip(4);
        break;
      case CAM_CODE_END_OF_BLOCK:
        if (open > 0 && !zeros(uint32_t(open))) return false;
        reader.Skip(2);
        open = 32;
        break;
      case CAM_CODE_ESCAPE6:
      case CAM_CODE_ESCAPE8: {
        reader.Skip(6);
        if (reader.Count() < 8) {
          reader.Refill();
          // The value bits are not in the stream: the escape stays pending at the end.
          if (reader.Count() < 8) goto end_of_stream;
        }
        const uint32_t v = reader.Window();
        if (entry.Value == CAM_CODE_ESCAPE6) {
          if (!value(int8_t(v) >> 2)) return false;
          reader.Skip(6);
        } else if (v == 0) {
          // End of frame: the rest of the block is 0, everything after the mark is ignored.
          if (open > 0 && !zeros(uint32_t(open))) return false;
          return remaining == 0;
        } else {
          if (!value(int8_t(v))) return false;
          reader.Skip(8);
        }
        break;
      }
      default:
        if (entry.Length == 0 || !value(int8_t(entry.Value))) return false;
        reader.Skip(entry.Length);
        break;
    }
  }
end_of_stream:
  if (reader.BrokenTail()) return false;
  return remaining == 0;
}
