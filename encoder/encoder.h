// The camera side of the frame format: turns a planar 4:2:0 picture into one camera frame, a run
// of S-byte isochronous packets (start packet with the 8-byte header, then continuation packets
// with sequence bytes 1..254 cyclically), either compressed with the camera's wavelet code or as
// uncompressed signed samples.
//
// Usage (allocate once, encode many):
//   qx::FrameEncoder enc;
//   if (!enc.Configure(320, 240, 1023)) { ... enc.LastError() ... }
//   std::vector<uint8_t> packets(enc.MaxFrameBytes());
//   size_t n = enc.Encode(picture, qx::QxvQuantWord(4), /*snapshot=*/false, packets);
//   // n is a multiple of S: n / S packets, the start packet first; 0 on error.
//
// Encode() allocates nothing and is not thread-safe per object: one encoder per producer thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qx {

// --- Quantisation word (24 bits; travels in header bytes 3, 5, 6 and 7) ---------------------

inline constexpr uint32_t kQuantCompressed = 0x000001;  // bit 0: payload is the compressed stream
inline constexpr uint32_t kQuantWordMask = 0xFFFFFF;

// Uncompressed frames: bit 0 clear, the rest unused.
inline constexpr uint32_t kUncompressedQuantWord = 0;

// Builds a word from its fields. Step and offset codes are 3-bit codes (step code 0..4 = step
// 1, 2, 4, 8, 16; offset code 0..5 = offset 0, 2, 4, 8, 16, 32), knee code 0..3 = 0, 32, 64, 96.
constexpr uint32_t MakeQuantWord(bool compressed, uint32_t band3OffsetCode,
                                 uint32_t band2OffsetCode, uint32_t band1OffsetCode,
                                 uint32_t band3StepCode, uint32_t band2StepCode,
                                 uint32_t band1StepCode, uint32_t band0StepCode,
                                 uint32_t kneeCode) {
  return (compressed ? 1u : 0u) | (band3OffsetCode & 7) << 1 | (band2OffsetCode & 7) << 4 |
         (band1OffsetCode & 7) << 7 | (band3StepCode & 7) << 10 | (band2StepCode & 7) << 13 |
         (band1StepCode & 7) << 16 | (band0StepCode & 7) << 19 | (kneeCode & 3) << 22;
}

// The knee code the camera sends with its fixed per-format settings (knee 96).
inline constexpr uint32_t kCameraKneeCode = 3;

// The camera's fixed compression setting for "QXV<digit>", digit 1..7 (compression registers
// 6 and 7 with the knee in bits 22..23); 0 for any other digit.
uint32_t QxvQuantWord(int digit);

// The setting the camera is programmed with for "I420", "IYUV" and the RGB outputs (the same
// steps and offsets as "QXV4").
uint32_t StreamQuantWord();

// Decoded fields of a word, as the decoder's dequantisation sees them.
struct QuantParams {
  bool compressed;
  int band0Step, band1Step, band2Step, band3Step;
  int band1Offset, band2Offset, band3Offset;
  int knee;
};
QuantParams DecodeQuantWord(uint32_t quantWord);

// --- Frame header -------------------------------------------------------------------------

inline constexpr uint32_t kFrameHeaderBytes = 8;
inline constexpr uint8_t kSnapshotBit = 0x80;  // header byte 2, bit 7

// Writes the 8-byte header of a start packet (byte 0 = 0).
void WriteFrameHeader(uint8_t* header, uint32_t quantWord, bool snapshot);
// Reads the word back from a start packet's header, as the driver forms it.
uint32_t ReadQuantWord(const uint8_t* header);

// Sequence byte that follows `sequence` in a frame: 1..254 cyclically (0 is the start packet).
constexpr uint8_t NextSequence(uint8_t sequence) {
  return sequence >= 254 ? uint8_t{1} : uint8_t(sequence + 1);
}

// --- Geometry -----------------------------------------------------------------------------

// The sizes the camera itself sends: 160x120, 320x240, 640x480.
bool IsDecodeSize(uint32_t width, uint32_t height);

// Packets of a complete uncompressed frame at packet size S.
uint32_t UncompressedPacketCount(uint32_t frameSize, uint32_t packetSize);

// Payload bytes that k packets carry: (S - 8) + (k - 1) x (S - 1).
uint64_t PayloadCapacity(uint32_t packets, uint32_t packetSize);

inline constexpr uint32_t kMinPacketSize = 16;
inline constexpr uint32_t kMaxPacketSize = 65535;

namespace detail {
// Step, offset and knee of one band at the encoder's analysis scale; stepShift is log2(step)
// when the step is a power of two (every step the quantisation words give), else -1.
struct BandQuantiser {
  int32_t step, offset, knee;
  bool band0;
  int32_t stepShift = -1;
};
using QuantisePairsFn = void (*)(const int32_t* table, const BandQuantiser& q, const int32_t* t,
                                 const int32_t* d, uint32_t n, uint32_t group, uint32_t highOffset,
                                 int32_t bias, int8_t* out);
}  // namespace detail

// --- The encoder --------------------------------------------------------------------------

class FrameEncoder {
 public:
  struct Stats {
    uint32_t packets = 0;       // packets written
    uint32_t payloadBytes = 0;  // bytes of the bit stream (or samples) in them
    uint32_t blocks = 0;        // 32-value blocks coded (compressed frames)
    uint32_t deadZone = 0;      // 0: as quantised; n > 0: values |v| <= n of the detail bands
                                // were dropped to make the frame fit its packet budget
  };

  FrameEncoder() = default;

  // Sets the picture size (a decode size) and packet size S (kMinPacketSize..kMaxPacketSize)
  // and makes all buffers. maxPackets bounds a compressed frame (0: the default, the most the
  // driver keeps of a frame, FrameSize / S + 1 packets, and a stream no longer than
  // FrameSize - 10 bytes so that the stored "QXV1".."QXV7" form fits its buffer). An
  // uncompressed frame always takes UncompressedPacketCount() packets. False (with
  // LastError()) on a bad size.
  bool Configure(uint32_t width, uint32_t height, uint32_t packetSize, uint32_t maxPackets = 0);

  bool Configured() const { return width_ != 0; }
  uint32_t Width() const { return width_; }
  uint32_t Height() const { return height_; }
  uint32_t PacketSize() const { return packetSize_; }
  // Bytes of the input picture: W x H x 3/2 (Y, then U, then V, rows top to bottom).
  uint32_t PictureBytes() const { return frameSize_; }
  // Most packets / bytes Encode() can produce (size the output buffer with this).
  uint32_t MaxPackets() const { return maxOutPackets_; }
  size_t MaxFrameBytes() const { return size_t(maxOutPackets_) * packetSize_; }

  // Encodes one picture (PictureBytes() bytes of unsigned samples) as a frame with the given
  // quantisation word (bit 0 clear: uncompressed) and the snapshot bit. Writes the packets to
  // out and returns the bytes written (a multiple of S), or 0 when not configured, the picture
  // is short or out is too small (LastError() says which).
  size_t Encode(std::span<const uint8_t> picture, uint32_t quantWord, bool snapshot,
                std::span<uint8_t> out);

  const Stats& LastStats() const { return stats_; }
  const char* LastError() const { return error_; }

  // The quantised values of the last compressed frame, block after block in stream order
  // (PictureBytes() signed values). For tests and tools.
  std::span<const int8_t> Coefficients() const { return {coeffs_.data(), frameSize_}; }

 private:
  void BuildTables(uint32_t quantWord);
  void AnalyseAndQuantise(const uint8_t* picture);
  void AnalyseRowPair(const uint8_t* top, const uint8_t* bottom, uint32_t width, int8_t* blocks);
  size_t WriteCompressed(uint32_t quantWord, bool snapshot, std::span<uint8_t> out);
  size_t WriteUncompressed(const uint8_t* picture, uint32_t quantWord, bool snapshot,
                           std::span<uint8_t> out);
  // Entropy-codes the coefficient buffer with the given dead zone into the bit-stream buffer;
  // returns its length in bytes, or 0 when it exceeds maxBytes.
  size_t CodeStream(uint32_t deadZone, size_t maxBytes);

  uint32_t width_ = 0, height_ = 0, packetSize_ = 0, frameSize_ = 0;
  uint32_t maxCompressedPackets_ = 0, maxStreamBytes_ = 0, maxOutPackets_ = 0;
  uint32_t tablesWord_ = 0xFFFFFFFF;
  Stats stats_;
  const char* error_ = "not configured";

  // Dequantisation tables of the decoder (index v + 128), for choosing the nearest value.
  int32_t dequant_[4][256] = {};
  detail::BandQuantiser quantisers_[4] = {};
  int32_t dcBias_ = 0;  // added to the lowest band's low part (analysis scale)
  detail::QuantisePairsFn quantise_ = nullptr;  // chosen by Configure
  std::vector<int8_t> coeffs_;                  // FrameSize quantised values
  std::vector<uint8_t> stream_;   // coded bit stream (worst case per block, plus slack)
  std::vector<int32_t> rowWork_;  // analysis rows
};

}  // namespace qx
