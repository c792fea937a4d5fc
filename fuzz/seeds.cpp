// Writes the seed corpus of every fuzz target under OUTDIR/<target>/: valid frames of every
// format and size from the encoder (and the simulated camera's descriptors, stored frames, AVI
// files and registry stores), and damaged variants of them. Run by scripts/fuzz.sh before a
// fuzzing run and by ctest before the corpus replays; nothing of it is committed.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "driver/decode/frame_decode.h"
#include "driver/device/formats.h"
#include "encoder/encoder.h"
#include "encoder/test_picture.h"
#include "sim/descriptors.h"
#include "support/media_io.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Set once by main before a seed function runs; Write and AviSeeds build their paths from it.
fs::path g_out;
// The fixed seed makes every run produce the same bytes. All seed functions draw from this one
// generator, so an added draw or a changed call order in main changes the random bytes of the
// seeds written after it.
std::mt19937 g_rng(2718);

void Write(const std::string& target, const std::string& name, const Bytes& bytes) {
  const fs::path dir = g_out / target;
  fs::create_directories(dir);
  // A stream that failed to open stays failed through the write, so the single check below covers
  // a bad path as well as a failed write.
  std::ofstream f(dir / name, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  if (!f) {
    std::fprintf(stderr, "qx_fuzz_seeds: cannot write %s\n", (dir / name).c_str());
    std::exit(1);
  }
}

Bytes Cat(const Bytes& head, const Bytes& tail) {
  Bytes out = head;
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

Bytes Picture(uint32_t w, uint32_t h, uint32_t frame) {
  Bytes pic(size_t(w) * h * 3 / 2);
  if (!qx::GenerateTestPicture(w, h, pic, frame)) std::exit(1);
  return pic;
}

// A camera frame from the encoder (packets of s bytes).
Bytes CameraFrame(uint32_t w, uint32_t h, uint32_t s, uint32_t quantWord, uint32_t frame = 0) {
  qx::FrameEncoder enc;
  if (!enc.Configure(w, h, s)) {
    std::fprintf(stderr, "qx_fuzz_seeds: %s\n", enc.LastError());
    std::exit(1);
  }
  // The buffer starts at the encoder's upper bound and is cut to the n bytes written, so callers
  // can take size() as the frame's length.
  Bytes out(enc.MaxFrameBytes());
  const size_t n = enc.Encode(Picture(w, h, frame), quantWord, frame % 2 == 1, out);
  if (n == 0) {
    std::fprintf(stderr, "qx_fuzz_seeds: %s\n", enc.LastError());
    std::exit(1);
  }
  out.resize(n);
  return out;
}

// The payload of a frame of blocks that hold only their two plain values, for the sizes the
// encoder does not make; endMark false closes the last block like the others (no end mark).
Bytes FlatPayload(uint32_t w, uint32_t h, bool endMark) {
  Bytes out;
  uint64_t acc = 0;
  uint32_t bits = 0;
  // Appends the low n bits of v, most significant first. Only the low `bits` bits of acc are still
  // pending; older ones stay above them and do no harm, because the cast to uint8_t drops them. At
  // most 7 bits wait between calls.
  auto put = [&](uint32_t v, uint32_t n) {
    acc = acc << n | (v & ((1u << n) - 1));
    bits += n;
    while (bits >= 8) bits -= 8, out.push_back(uint8_t(acc >> bits));
  };
  // One block stands for 32 samples of a 4:2:0 picture: 32x8 has 256 * 3 / 2 = 384 samples, so 12
  // blocks.
  const uint32_t blocks = w * h * 3 / 2 / 32;
  for (uint32_t b = 0; b < blocks; ++b) {
    put(g_rng() & 0xFF, 8), put(g_rng() & 0xFF, 8);
    // Without the mark every block takes 18 bits, so 12 blocks make 216 bits or exactly 27 bytes.
    // With it the last block takes 30 bits, giving 228 bits: 28 whole bytes and 4 bits left over.
    if (b + 1 == blocks && endMark) {
      put(0x3B, 6), put(0, 8);
    } else {
      put(0x2, 2);
    }
  }
  // The leftover bits move to the top of a last byte whose low bits are zero.
  if (bits) out.push_back(uint8_t(acc << (8 - bits)));
  return out;
}

// Cuts a payload into packets of s bytes. The first packet gives 8 bytes to the frame header, the
// others 1 byte to their sequence number, so with s = 16 a payload of 27 bytes goes out as 8, 15
// and 4 bytes in three packets. The unused end of the last packet stays zero. s must be at least
// 8, or the header does not fit.
Bytes Packetise(const Bytes& payload, uint32_t s, uint32_t quantWord) {
  Bytes out(s, 0);
  qx::WriteFrameHeader(out.data(), quantWord, false);
  size_t pos = 8, start = 0;
  uint8_t seq = 0;
  for (uint8_t b : payload) {
    // A packet is opened only when a byte is waiting for it, so a payload that ends on a packet's
    // edge adds no empty packet.
    if (pos == start + s) {
      seq = qx::NextSequence(seq);
      start = out.size();
      out.resize(out.size() + s, 0);
      out[start] = seq;
      pos = start + 1;
    }
    out[pos++] = b;
  }
  return out;
}

// The damages of the bus and the camera.
std::vector<std::pair<std::string, Bytes>> Damaged(const Bytes& frame, uint32_t s) {
  // Expects a frame of whole packets, at least one. Each variant starts from its own copy of the
  // frame, so the damages do not add up.
  std::vector<std::pair<std::string, Bytes>> out;
  const size_t packets = frame.size() / s;
  Bytes flipped = frame;
  for (int i = 0; i < 8; ++i) {
    const size_t at = g_rng() % frame.size();
    // Byte 0 of each packet is left alone, so that the packet order stays intact and the damage
    // reaches the picture data. A draw that hits such a byte flips nothing, so fewer than eight
    // bits may change.
    if (at % s) flipped[at] ^= uint8_t(1u << (g_rng() % 8));
  }
  out.emplace_back("flipped", flipped);
  // Whole packets are kept: 2 of 5, and still 1 when the frame has only one.
  out.emplace_back(
      "half", Bytes(frame.begin(), frame.begin() + long(std::max<size_t>(1, packets / 2) * s)));
  // With three packets or more, packets / 2 is at least 1, so the changed sequence byte is never
  // the start packet's, and there is a second packet to take out with another after it to show the
  // gap.
  if (packets > 2) {
    Bytes sequence = frame;
    sequence[(packets / 2) * s] ^= 0x40;
    out.emplace_back("sequence", sequence);
    Bytes lost = frame;
    lost.erase(lost.begin() + long(s), lost.begin() + long(2 * s));
    out.emplace_back("lost", lost);
  }
  Bytes tail = frame;
  for (size_t b = frame.size() / 2; b < frame.size(); ++b)
    if (b % s) tail[b] = 0xFF;
  out.emplace_back("ones", tail);
  Bytes noise = frame;
  const size_t at = noise.size();
  noise.resize(at + s);
  for (size_t b = at; b < noise.size(); ++b) noise[b] = uint8_t(g_rng());
  // The added packet carries the number that comes next, so its noise is not turned away as out of
  // sequence. Numbers run from 1 to 254 and start again: a frame of 254 packets is followed by
  // 254, one of 255 packets by 1.
  noise[at] = uint8_t((packets - 1) % 254 + 1);
  out.emplace_back("noise", noise);
  return out;
}

void DecodeSeeds() {
  const std::string t = "frame_decode_fuzz";
  // The four bytes in front of each decode seed: the size index, the packet size with its low byte
  // first (513 gives 0x01, 0x02) and the flags.
  auto head = [](uint32_t sizeIndex, uint32_t s, uint8_t flags) {
    return Bytes{uint8_t(sizeIndex), uint8_t(s), uint8_t(s >> 8), flags};
  };
  // The sizes only the hand-made frames have: with and without the end mark, and the frame that
  // fills up without it followed by a packet out of sequence.
  const uint32_t small[][2] = {{32, 8}, {64, 16}, {96, 40}};
  for (uint32_t i = 0; i < 3; ++i) {
    for (uint32_t s : {16u, 64u}) {
      const uint32_t word = qx::StreamQuantWord();
      Write(t, "flat-" + std::to_string(i) + "-" + std::to_string(s),
            Cat(head(i, s, 0x01), Packetise(FlatPayload(small[i][0], small[i][1], true), s, word)));
      Bytes full = Packetise(FlatPayload(small[i][0], small[i][1], false), s, word);
      Write(t, "nomark-" + std::to_string(i) + "-" + std::to_string(s),
            Cat(head(i, s, 0x03), full));
      full.resize(full.size() + s, 0x55);
      // The added packet's first byte is its sequence number. The longest frame here, 96x40 in
      // packets of 16, has 405 payload bytes in 28 packets, so 200 is never the number due.
      full[full.size() - s] = 200;
      Write(t, "nomark-broken-" + std::to_string(i) + "-" + std::to_string(s),
            Cat(head(i, s, 0x0D), full));
    }
  }
  const uint32_t sizes[][3] = {{160, 120, 3}, {320, 240, 4}, {640, 480, 5}};
  for (const auto& sz : sizes) {
    for (uint32_t s : {16u, 100u, 513u, 1023u}) {
      if (sz[0] == 640 && s < 513) continue;  // big seeds slow every run
      // The smallest size gets every digit from 0 to 7, the larger ones only 0 and 4. Digit 0
      // stands for the streaming quantiser word instead of a stored format's.
      for (int digit = 0; digit <= 7; digit += sz[0] == 160 ? 1 : 4) {
        const uint32_t word = digit ? qx::QxvQuantWord(digit) : qx::StreamQuantWord();
        const Bytes frame = CameraFrame(sz[0], sz[1], s, word, uint32_t(digit));
        // The digit's low two bits go into bits 0-1 and again into bits 2-3, with bit 6 always
        // set: digit 6 gives 0x4A. Digits four apart therefore share their flags.
        const uint8_t flags = uint8_t((digit & 1) | (digit & 2) | (digit % 4) << 2 | 0x40);
        const std::string name =
            std::to_string(sz[0]) + "-" + std::to_string(s) + "-q" + std::to_string(digit);
        Write(t, name, Cat(head(sz[2], s, flags), frame));
        // The damaged variants run with bit 0 of the flags turned over, so they differ from the
        // whole frame's seed in that setting too.
        if (sz[0] == 160 || digit == 0) {
          for (const auto& [kind, bytes] : Damaged(frame, s))
            Write(t, name + "-" + kind, Cat(head(sz[2], s, flags ^ 1), bytes));
        }
      }
      // An uncompressed frame, for the copier and the packer.
      if (sz[0] == 160)
        Write(t, "raw-" + std::to_string(s),
              Cat(head(sz[2], s, 0x80), CameraFrame(160, 120, s, 0)));
    }
  }
}

void ProcessingSeeds() {
  const std::string t = "frame_processing_fuzz";
  // Output sizes (index of the target's table) and the decode size behind them.
  const uint32_t sizes[][3] = {
      {0, 160, 120}, {1, 160, 120}, {2, 320, 240}, {3, 320, 240}, {4, 640, 480}};
  for (const auto& sz : sizes) {
    for (uint32_t format = 0; format < 7; ++format) {
      // The largest size is kept to two formats, which limits the number of big seeds.
      if (sz[0] == 4 && format != 0 && format != 2) continue;
      const uint32_t s = format == 3 ? 513 : 1023;
      const bool raw = format == 4;
      // Only format 5 has a digit, and it follows the size index: sizes 0 to 3 give digits 1 to 4.
      const uint32_t digit = format == 5 ? 1 + sz[0] % 7 : 0;
      const uint32_t word = raw ? 0 : digit ? qx::QxvQuantWord(int(digit)) : qx::StreamQuantWord();
      // Format and digit share one byte: the remainder by 7 is the format and the quotient is the
      // digit less one. Format 5 with digit 4 gives 5 + 7 * 3 = 26.
      const uint32_t which = format == 5 ? format + 7 * (digit - 1) : format;
      // The packet size is written as its distance from 9: 1023 becomes 1014, stored as 0xF6,
      // 0x03.
      const uint32_t v = s - 9;
      const Bytes head = {uint8_t(which), uint8_t(sz[0]), uint8_t(v), uint8_t(v >> 8),
                          uint8_t(0x03 | (format % 4) << 4 | (format & 1) << 6 | (sz[0] & 1) << 7)};
      const Bytes frame = CameraFrame(sz[1], sz[2], s, word, format);
      const std::string name = "f" + std::to_string(format) + "-s" + std::to_string(sz[0]);
      Write(t, name, Cat(head, frame));
      if (sz[0] < 2) {
        for (const auto& [kind, bytes] : Damaged(frame, s))
          Write(t, name + "-" + kind, Cat(head, bytes));
      }
    }
  }
}

// The stored form of a frame as the driver's packer writes it.
Bytes StoredQxv(uint32_t w, uint32_t h, int digit) {
  const uint32_t s = 1023;
  const Bytes frame = CameraFrame(w, h, s, qx::QxvQuantWord(digit), uint32_t(digit));
  // The packer takes the picture's layout and the packet size from this state, so both are filled
  // in before it is called.
  auto state = std::make_unique<FrameDecodeState>();
  CamStreamGeometry g;
  CamComputeStreamGeometry(int32_t(w), int32_t(h), 1, 12, CAM_FOURCC_I420, w * h * 3 / 2, &g);
  CamSetDecodeGeometry(state.get(), &g);
  state->PacketSize = s;
  // Room for the whole uncompressed picture, 28800 bytes at 160x120; the unused end is cut off
  // below.
  Bytes out(w * h * 3 / 2);
  const CamQxvHeaderValues header = {64, 1, 0, nullptr};
  const uint32_t n = CamPackQxvFrame(state.get(), out.data(), uint32_t(out.size()), frame.data(),
                                     uint32_t(frame.size() / s), frame.size(), &header);
  if (n == 0) std::exit(1);
  // The payload ends well before the buffer does; what follows the end mark is not read.
  out.resize(std::min(out.size(), size_t(CAM_QXV_HEADER_BYTES) + frame.size()));
  return out;
}

Bytes StoredQxv0(uint32_t w, uint32_t h) {
  Bytes pic = Picture(w, h, 3);
  // Turning over the top bit moves each sample by 128, so 0 becomes 128 and 200 becomes 72. Doing
  // it twice restores the sample.
  for (auto& b : pic) b ^= 0x80;
  return pic;
}

void CodecSeeds() {
  // Size index of the target's table: 160x120, 176x144, 320x240, 352x288, 640x480.
  const uint32_t sizes[][3] = {
      {0, 160, 120}, {1, 176, 144}, {2, 320, 240}, {3, 352, 288}, {4, 640, 480}};
  for (const auto& sz : sizes) {
    // The two sizes that are not 4:3 are stored from the next smaller camera size: 176x144 holds a
    // 160x120 frame and 352x288 a 320x240 one.
    const uint32_t dw = sz[1] == 176 ? 160 : sz[1] == 352 ? 320 : sz[1];
    const uint32_t dh = dw * 3 / 4;
    // Two output settings for each size: zero, and one that carries the size index in its high
    // four bits, such as 0x43 for 640x480.
    for (uint8_t out : {uint8_t(0), uint8_t(0x03 | sz[0] << 4)}) {
      for (int digit = 1; digit <= 7; digit += sz[0] == 0 ? 1 : 3) {
        const Bytes frame = StoredQxv(dw, dh, digit);
        const Bytes head = {uint8_t(sz[0]), out, uint8_t(digit), 0, uint8_t(digit & 3)};
        const std::string name =
            std::to_string(sz[1]) + "-o" + std::to_string(out) + "-q" + std::to_string(digit);
        Write("qxvx_driverproc_fuzz", name, Cat(head, frame));
        // The cut is by bytes and not by packets, so the stored data can stop inside a block.
        Bytes cut(frame.begin(), frame.begin() + long(frame.size() / 2));
        Write("qxvx_driverproc_fuzz", name + "-half", Cat(head, cut));
      }
      const Bytes head0 = {uint8_t(sz[0]), out, 0, 0, 3};
      // This form holds the picture at its full listed size, 176x144 included, and not at the
      // decode size used above.
      const Bytes raw = StoredQxv0(sz[1], sz[2]);
      Write("qxv0_driverproc_fuzz", std::to_string(sz[1]) + "-o" + std::to_string(out),
            Cat(head0, raw));
      // The picture is whole here too; only the header bytes in front of it differ.
      Write("qxv0_driverproc_fuzz", std::to_string(sz[1]) + "-o" + std::to_string(out) + "-short",
            Cat(Bytes{uint8_t(sz[0]), out, 0, 200, 1}, raw));
    }
  }
}

void DescriptorSeeds() {
  const std::string t = "usb_descriptors_fuzz";
  const auto d = qx::sim::ConfigurationDescriptor();
  const Bytes good(d.begin(), d.end());
  Write(t, "camera", good);
  Write(t, "short", Bytes(good.begin(), good.begin() + long(good.size() / 2)));
  Bytes longer = good;
  // Byte 2 is the low byte of the configuration's total length. The high byte in byte 3 stays as
  // it is.
  longer[2] = uint8_t(good.size() + 7);
  Write(t, "total-past-end", longer);
  Bytes zero = good;
  // The configuration descriptor takes 9 bytes, so byte 9 is the length of the descriptor after
  // it. A reader that steps by that length would stay in place on a zero.
  zero[9] = 0;
  Write(t, "zero-length", zero);
  // The first endpoint descriptor's address and packet size.
  for (size_t at = 9; at + 7 <= good.size(); at += good[at] ? good[at] : 1) {
    // Byte 1 of a descriptor is its type, and 5 is an endpoint. The loop's bound keeps all 7 bytes
    // of an endpoint descriptor inside the data, and its step of 1 over a zero length makes sure
    // that it ends.
    if (good[at + 1] != 5) continue;
    Bytes ep0 = good;
    // 0x80 is the IN direction with endpoint number 0, the number reserved for the control pipe.
    ep0[at + 2] = 0x80;
    Write(t, "endpoint-zero", ep0);
    Bytes big = good;
    // The packet size field is little endian: 0x07FF is 2047, above the 1023 bytes a full-speed
    // isochronous endpoint may have.
    big[at + 4] = 0xFF, big[at + 5] = 0x07;
    Write(t, "packet-size", big);
    break;
  }
}

void RegistrySeeds() {
  const std::string t = "registry_store_fuzz";
  auto text = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
  Write(t, "driver",
        text("[\\Registry\\Machine\\Software\\QX710B\\Snap]\nContrast=dword:00000040\n"
             "AeMethod=dword:00000001\n\n[\\Registry\\Machine\\Software\\QX710B]\n"
             "Lines=dword:000000f0\n"));
  // The value appears twice under names that differ only in case, which the target's name
  // comparison takes as the same.
  Write(t, "crlf",
        text("# comment\r\n[\\REGISTRY\\machine\\x]\r\nA=dword:FFFFFFFF\r\na=dword:0\r\n"));
  Write(t, "damaged", text("[\\Registry\\Machine\\x]\nA=dword:1234\n"));
  Write(t, "value-first", text("A=dword:00000001\n[\\Registry\\Machine\\x]\n"));
  // With no bracket in the text, the target falls back to the driver's own key.
  Write(t, "empty", {});
}

void AviSeeds() {
  const std::string t = "avi_reader_fuzz";
  // The AVI writer opens its path itself and does not go through Write, so the folder must exist
  // first.
  fs::create_directories(g_out / t);
  struct File {
    const char* name;
    uint32_t fourcc;
    Bytes frame;
  } files[] = {{"qxv1", CamFourCC('Q', 'X', 'V', '1'), StoredQxv(160, 120, 1)},
               {"qxv0", CAM_FOURCC_QXV0, StoredQxv0(160, 120)}};
  for (const File& f : files) {
    const fs::path path = g_out / t / f.name;
    qxtool::AviWriter w;
    qxtool::AviVideoFormat format;
    format.fourcc = f.fourcc;
    format.width = 160;
    format.height = 120;
    format.bitCount = 12;
    // The chain stops at the first step that fails, so Error() tells of that step. Close comes
    // before the file is read back below, so that the copy is cut from a finished file.
    if (!w.Open(path, format) || !w.WriteFrame(f.frame) || !w.WriteFrame(f.frame) || !w.Close()) {
      std::fprintf(stderr, "qx_fuzz_seeds: %s\n", w.Error().c_str());
      std::exit(1);
    }
    std::ifstream in(path, std::ios::binary);
    const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Write(t, std::string(f.name) + "-cut",
          Bytes(bytes.begin(), bytes.begin() + long(bytes.size() * 2 / 3)));
  }
}

// Transfers of 32 packets as the camera sends them (a start packet, continuations in sequence,
// a second frame starting inside the transfer), then lost, short and misplaced packets and raw
// buffers too small for a frame.
void PacketWalkSeeds() {
  const std::string t = "packet_walk_fuzz";
  constexpr uint32_t kPackets = 32, kSlot = 1023;
  struct Packet {
    uint16_t offset, length;
    uint8_t status;
  };
  auto seed = [&](const std::string& name, uint16_t s, uint8_t flags,
                  const std::vector<uint16_t>& raws, const std::vector<Packet>& packets,
                  const Bytes& bytes) {
    // The number of raw buffers shares this byte with the settings, in bits 0-2, so there can be
    // at most 7 and `flags` must leave those bits clear. `packets` must hold 32 entries, because
    // the target takes the transfer's bytes from a fixed place after them.
    Bytes b = {uint8_t(s), uint8_t(s >> 8), uint8_t(flags | raws.size())};
    for (uint16_t r : raws) b.insert(b.end(), {uint8_t(r), uint8_t(r >> 8)});
    for (const Packet& p : packets)
      b.insert(b.end(), {uint8_t(p.offset), uint8_t(p.offset >> 8), uint8_t(p.length),
                         uint8_t(p.length >> 8), p.status});
    Write(t, name, Cat(b, bytes));
  };
  // The camera's bytes: a start packet at `startAt` (and at 0), continuations in sequence.
  auto frames = [&](uint32_t startAt) {
    Bytes out(kPackets * kSlot);
    for (auto& v : out) v = uint8_t(g_rng());
    uint8_t seq = 0;
    for (uint32_t i = 0; i < kPackets; ++i) {
      // A start packet has 0 in byte 0, and the packet after it carries 1. A startAt of kPackets
      // is never reached and leaves one frame for the whole transfer.
      if (i == 0 || i == startAt) {
        out[i * kSlot] = 0;
        out[i * kSlot + 2] = 0;
        seq = 1;
      } else {
        out[i * kSlot] = seq;
        seq = seq == 254 ? 1 : uint8_t(seq + 1);
      }
    }
    return out;
  };
  std::vector<Packet> whole;
  for (uint32_t i = 0; i < kPackets; ++i) whole.push_back({uint16_t(i * kSlot), kSlot, 0});
  // The second transfer has a frame of 20 packets (20460 bytes) and the beginning of another in
  // the last 12 (12276 bytes).
  const Bytes one = frames(kPackets), two = frames(20);
  seed("frame", kSlot, 0, {uint16_t(kPackets * kSlot)}, whole, one);
  seed("two-frames", kSlot, 0, {20 * kSlot, 20 * kSlot}, whole, two);
  // The settings give a read already in progress, a valid frame and 1 as the expected sequence,
  // yet the first packet is a start packet: a new frame cuts off the one in progress.
  seed("in-progress", kSlot, 0x08 | 0x10 | 0x20, {60000, 60000, 60000}, whole, two);
  seed("small-packets", 256, 0, {8192, 8192}, whole, two);
  // The target adds 8 to each size, so these buffers hold 108 and 5008 bytes, less than either
  // frame needs.
  seed("raw-too-small", kSlot, 0, {100, 5000}, whole, two);
  seed("no-reads", kSlot, 0, {}, whole, two);
  std::vector<Packet> damaged = whole;
  // One fault per packet: an error status, nothing received, a short length, an offset past the
  // 32736 data bytes, an offset on their last byte with a full length after it, and a length
  // greater than the whole transfer.
  damaged[3].status = 1;
  damaged[5].length = 0;
  damaged[7].length = 17;
  damaged[9].offset = 65535;
  damaged[11].offset = uint16_t(kPackets * kSlot - 1);
  damaged[12].length = 65535;
  seed("damaged", kSlot, 0, {40000, 40000}, damaged, two);
  Bytes misordered = two;
  // Packet 4 should carry 4, and packet 22, the second after the new start, should carry 2. Each
  // of the two frames thus gets one wrong number.
  misordered[4 * kSlot] = 9;
  misordered[22 * kSlot] = 255;
  seed("out-of-sequence", kSlot, 0, {40000, 40000}, whole, misordered);
}

// One packet of each kind after a state the camera can be in: valid inputs first (a start
// packet, the next continuation, the end-of-sequence byte, an empty packet), then the damaged.
void ParsePacketSeeds() {
  const std::string t = "parse_packet_fuzz";
  auto seed = [&](const std::string& name, uint8_t valid, uint8_t seq, uint16_t s, uint8_t flags,
                  Bytes packet) {
    // The seven bytes the target reads before the packet, in its order. The length is the packet's
    // true size, so the target's cap does not shorten it.
    Bytes b = {valid,
               seq,
               uint8_t(s),
               uint8_t(s >> 8),
               flags,
               uint8_t(packet.size()),
               uint8_t(packet.size() >> 8)};
    Write(t, name, Cat(b, packet));
  };
  Bytes start(64, 0x40);
  start[0] = 0;
  start[2] = 0;
  seed("start", 0, 0, 1023, 0, start);
  Bytes next = start;
  // The same packet is used again with a new sequence byte for each case below, so the order of
  // these assignments and seeds matters.
  next[0] = 1;
  seed("continuation", 1, 1, 1023, 0, next);
  next[0] = 254;
  seed("last-sequence", 1, 254, 1023, 0, next);
  next[0] = 255;
  seed("no-picture", 1, 7, 1023, 0, next);
  Bytes button = start;
  button[2] = 0x80;
  // A start packet that comes while a frame is valid and sequence 9 is expected.
  seed("button", 1, 9, 1023, 0, button);
  next[0] = 5;
  seed("out-of-sequence", 1, 4, 1023, 0, next);
  seed("error-status", 1, 1, 1023, 8, start);
  // The input is then exactly the 7 bytes the target asks for at least.
  seed("empty", 1, 1, 1023, 0, {});
  // A start packet that ends before its byte 2.
  seed("short-start", 0, 0, 1023, 0, {0});
  seed("no-descriptor", 0, 0, 1023, 4, start);
  seed("no-interface", 0, 0, 1023, 1, start);
  seed("short-interface", 0, 0, 1023, 2, start);
}

// Every offered range with the buffers a caller gives (the size query, a whole format, one byte
// short), then ranges that claim a longer bitmap header, a wrong specifier or a short size.
void IntersectionSeeds() {
  const std::string t = "intersection_fuzz";
  auto seed = [&](const std::string& name, uint32_t buffer, const Bytes& range) {
    Write(t, name, Cat({uint8_t(buffer), uint8_t(buffer >> 8), uint8_t(buffer >> 16)}, range));
  };
  const KSDATAFORMAT* const* offered = CamOfferedFormats();
  // Copies the range, so the damage done below never reaches the driver's own table. The indexes
  // used here go up to 7, so the table must offer at least eight formats.
  auto rangeOf = [&](ULONG i) {
    const auto* p = reinterpret_cast<const uint8_t*>(offered[i]);
    return Bytes(p, p + sizeof(KS_DATARANGE_VIDEO));
  };
  // 152 bytes are a whole format: 112 before the bitmap header and 40 for the header itself.
  for (ULONG i = 0; i < CAM_OFFERED_FORMATS; ++i)
    seed("offered-" + std::to_string(i), 152, rangeOf(i));
  seed("size-query", 4, rangeOf(0));
  seed("one-short", 151, rangeOf(3));
  Bytes longer = rangeOf(7);
  auto* v = reinterpret_cast<KS_DATARANGE_VIDEO*>(longer.data());
  // Only the size field claims more; the range still has its normal length. The buffer of 1112
  // bytes is 112 + 1000, just enough for the header claimed.
  v->VideoInfoHeader.bmiHeader.biSize = 1000;
  seed("long-bitmap-header", 1112, longer);
  v->VideoInfoHeader.bmiHeader.biSize = 0x10000;
  // 0x10000 + 112 is below the 0x10000 + 256 at which the target wraps the buffer size, so it
  // arrives unchanged.
  seed("largest-bitmap-header", 0x10000 + 112, longer);
  Bytes other = rangeOf(1);
  reinterpret_cast<KSDATARANGE*>(other.data())->Specifier.Data1 ^= 1;
  seed("other-specifier", 152, other);
  Bytes cut = rangeOf(2);
  cut.resize(sizeof(KSDATARANGE));
  // The size field is made to match the cut range. This is also the shortest range the target
  // accepts.
  reinterpret_cast<KSDATARANGE*>(cut.data())->FormatSize = sizeof(KSDATARANGE);
  seed("bare-range", 152, cut);
}

// Small y4m files as writers make them (one frame, several, odd sizes, header tags in any
// order), then damaged ones: a cut frame, a bad marker, unsupported colour spaces, bad numbers.
void Y4mSeeds() {
  const std::string t = "y4m_reader_fuzz";
  auto file = [](const std::string& header, uint32_t w, uint32_t h, int frames, size_t cut = 0) {
    Bytes out(header.begin(), header.end());
    // The chroma planes round odd sizes up: 15x9 has 135 luma bytes and two planes of 8 * 5, 215
    // in all.
    const size_t bytes = size_t(w) * h + 2 * size_t((w + 1) / 2) * ((h + 1) / 2);
    for (int f = 0; f < frames; ++f) {
      const std::string marker = "FRAME\n";
      out.insert(out.end(), marker.begin(), marker.end());
      for (size_t i = 0; i < bytes; ++i) out.push_back(uint8_t(g_rng()));
    }
    out.resize(out.size() - std::min(cut, out.size()));
    return out;
  };
  auto seed = [&](const std::string& name, uint8_t size, uint8_t time, const Bytes& f) {
    Write(t, name, Cat({size, time}, f));
  };
  seed("one-frame", 0x57, 0, file("YUV4MPEG2 W16 H12 F30:1 Ip A1:1 C420jpeg\n", 16, 12, 1));
  seed("three-frames", 0x33, 2,
       file("YUV4MPEG2 W32 H24 F25:1 C420mpeg2 XYSCSS=420MPEG2\n", 32, 24, 3));
  seed("odd-size", 0xff, 1, file("YUV4MPEG2 C420 W15 H9 F30000:1001\n", 15, 9, 2));
  seed("no-colour-tag", 0x11, 0, file("YUV4MPEG2 W8 H8\n", 8, 8, 1));
  // A frame here has 288 bytes, so the second one ends after 268.
  seed("cut-frame", 0x11, 1, file("YUV4MPEG2 W16 H12 F30:1\n", 16, 12, 2, 20));
  Bytes marker = file("YUV4MPEG2 W8 H8 F30:1\n", 8, 8, 2);
  // Counted from the end: 96 bytes of the last frame, then three more back to the M of its marker,
  // which becomes FRAXE. The first frame stays whole.
  marker[marker.size() - 8 * 8 * 3 / 2 - 3] = 'X';
  seed("damaged-marker", 0x11, 0, marker);
  // The frame data keeps its 4:2:0 size here and in the next seed; only the tag names another
  // layout.
  seed("colour-444", 0x11, 0, file("YUV4MPEG2 W8 H8 C444\n", 8, 8, 1));
  seed("colour-420p10", 0x11, 0, file("YUV4MPEG2 W8 H8 C420p10\n", 8, 8, 1));
  seed("zero-rate", 0x11, 0, file("YUV4MPEG2 W8 H8 F0:1\n", 8, 8, 1));
  seed("huge-size", 0x11, 0, file("YUV4MPEG2 W8192 H8192\n", 0, 0, 0));
  seed("too-large", 0x11, 0, file("YUV4MPEG2 W8193 H2\n", 0, 0, 0));
  seed("bad-width", 0x11, 0, file("YUV4MPEG2 W-1 H8\n", 0, 0, 0));
  seed("not-y4m", 0x11, 0, file("RIFF\n", 0, 0, 0));
  seed("no-frames", 0x11, 0, file("YUV4MPEG2 W8 H8\n", 0, 0, 0));
}

// Requests as a client makes them: a get of every proc amp and custom property, sets of values
// inside their limits, white balance to auto and back, then bad ids, short buffers, the declared
// compression set and failing control requests.
void PropertySeeds() {
  const std::string t = "properties_fuzz";
  auto request = [](bool set, uint8_t which, uint8_t bytes, uint8_t id, int32_t value,
                    uint32_t flags) {
    // One request of 11 bytes as the target reads it. Bit 0 is set or get, bits 1-2 the property
    // set, and bits 3-7 half the buffer size, so sizes are even and at most 62: a set of 40 bytes
    // in property set 0 gives 0xA1.
    Bytes b = {uint8_t(uint8_t(set) | which << 1 | (bytes / 2) << 3), id};
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(uint32_t(value) >> (8 * i)));
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(flags >> (8 * i)));
    // The KSPROPERTY type flags: 2 is a set and 1 a get.
    b.push_back(set ? 2 : 1);
    return b;
  };
  // The leading zero of each file is the mask of failing control requests: none fail.
  Bytes gets = {0}, sets = {0}, custom = {0}, bad = {0};
  const int32_t values[9] = {128, 64, 180, 64, 3, 0, 1, 39, 0};
  for (uint8_t id = 0; id < 9; ++id) {
    gets = Cat(gets, request(false, 0, 40, id, 0, 0));
    sets = Cat(sets, request(true, 0, 40, id, values[id] + 1, 2));
    custom = Cat(custom, request(false, 1, 40, id, 0, 0));
    custom = Cat(custom, request(true, 1, 40, id, 0, id));
  }
  sets = Cat(sets, request(true, 0, 40, 7, 0, 1));  // white balance to auto
  sets = Cat(sets, request(false, 0, 40, 7, 0, 0));
  bad = Cat(bad, request(false, 0, 40, 9, 0, 0));
  // Two bytes short of the 40 that the property's data takes.
  bad = Cat(bad, request(true, 0, 38, 1, 5, 2));
  bad = Cat(bad, request(true, 0, 40, 0, -1000, 2));
  bad = Cat(bad, request(false, 2, 40, 0, 0, 0));
  bad = Cat(bad, request(true, 3, 40, 0, 0, 0));
  // With a size of zero the target passes no buffer at all.
  bad = Cat(bad, request(true, 1, 0, 200, 0, 0));
  Write(t, "gets", gets);
  Write(t, "sets", sets);
  Write(t, "custom", custom);
  Write(t, "bad", bad);
  // The same requests again with bRequest 0 to 3 failing. This changes `sets` itself, so it has to
  // come after the plain version is written.
  sets[0] = 0x0f;
  Write(t, "failing-requests", sets);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qx_fuzz_seeds OUTDIR\n");
    return 2;
  }
  g_out = argv[1];
  std::error_code ec;
  // Everything under OUTDIR is deleted first, so that no seed of an earlier run is left, and
  // inputs put there by hand go too. A folder that does not exist yet is no error.
  fs::remove_all(g_out, ec);
  DecodeSeeds();
  ProcessingSeeds();
  CodecSeeds();
  DescriptorSeeds();
  RegistrySeeds();
  AviSeeds();
  PacketWalkSeeds();
  ParsePacketSeeds();
  IntersectionSeeds();
  Y4mSeeds();
  PropertySeeds();
  return 0;
}
