// The uncompressed copier and the packer of the stored QXV1..QXV7 form.
#include <cstring>

#include "driver/decode/decode_internal.h"
#include "driver/decode/frame_decode.h"

namespace {

// Distributes the payload bytes (Y row, chroma row alternating U and V, Y row, ...) into the
// planes, keeping the position within the current Y-plus-chroma unit between packets.
class RowDistributor {
 public:
  // A unit is one Y row plus one half-width chroma row, 480 bytes at width 320. add is added to
  // each sample modulo 256: 0x80 turns signed samples into unsigned ones, 0 keeps them.
  RowDistributor(const FrameDecodeState* state, uint8_t* picture, bool mirrored, uint8_t add)
      : w_(state->DecodeWidth),
        cw_(state->DecodeWidth / 2),
        unit_(state->DecodeWidth + state->DecodeWidth / 2),
        limit_(state->FrameSize),
        y_(picture + state->YOffset),
        u_(picture + state->UOffset),
        v_(picture + state->VOffset),
        mirrored_(mirrored),
        add_(add) {}

  uint32_t Stored() const { return stored_; }

  // Stores up to the frame size; bytes beyond it are dropped.
  void Put(const uint8_t* src, uint32_t n) {
    while (n > 0 && stored_ < limit_) {
      // The running count alone gives the position, so a packet may end anywhere in a row. At
      // width 320, stored_ = 1800 is unit 3, offset 360: past the 320 Y samples, hence column 40
      // of a chroma row.
      const uint32_t unitIndex = stored_ / unit_;
      const uint32_t offset = stored_ % unit_;
      uint8_t* row;
      uint32_t rowLength, column;
      if (offset < w_) {
        row = y_ + size_t(unitIndex) * w_;
        rowLength = w_;
        column = offset;
      } else {
        // Even units carry U and odd ones V, so two units share a chroma row number: units 2 and 3
        // fill row 1 of U and of V.
        row = ((unitIndex & 1) ? v_ : u_) + size_t(unitIndex / 2) * cw_;
        rowLength = cw_;
        column = offset - w_;
      }
      // One pass never crosses the end of a row, the source or the frame; the loop picks the next
      // row for what is left.
      uint32_t take = rowLength - column;
      if (take > n) take = n;
      if (take > limit_ - stored_) take = limit_ - stored_;
      if (!mirrored_) {
        uint8_t* dst = row + column;
        if (add_ == 0) {
          std::memcpy(dst, src, take);
        } else {
          for (uint32_t i = 0; i < take; ++i) dst[i] = uint8_t(src[i] + add_);
        }
      } else {
        // Mirroring runs within the row being filled: column 0 goes to rowLength - 1 and dst walks
        // backwards. The chroma rows turn about their own half width.
        uint8_t* dst = row + (rowLength - 1 - column);
        for (uint32_t i = 0; i < take; ++i) *(dst - i) = uint8_t(src[i] + add_);
      }
      stored_ += take;
      src += take;
      n -= take;
    }
  }

  // Mid-grey for the samples that a short frame lacks.
  void FillRest() {
    // Zero is the middle of the signed range. It goes through Put, so add_ makes it 0x80 in
    // unsigned output, and mirroring still places it in the columns that are missing.
    static const uint8_t kGrey[64] = {};
    while (stored_ < limit_) {
      const uint32_t n = limit_ - stored_ < 64 ? limit_ - stored_ : 64;
      Put(kGrey, n);
    }
  }

 private:
  uint32_t w_, cw_, unit_, limit_;
  uint8_t *y_, *u_, *v_;
  bool mirrored_;
  uint8_t add_;
  // Counts samples in arrival order over all three planes, whether or not rows are mirrored; it
  // never exceeds limit_.
  uint32_t stored_ = 0;
};

// Checks everything before the first write, so the copying loop needs no bounds tests of its own
// on packets or picture.
bool CopyArgumentsUsable(const FrameDecodeState* state, const uint8_t* picture,
                         uint32_t pictureSize, const uint8_t* packets, uint32_t packetCount,
                         size_t packetBytes) {
  if (!state || !picture || !packets || packetCount == 0) return false;
  const uint32_t w = state->DecodeWidth, h = state->DecodeHeight;
  // The distributor relies on even sizes and on planes lying back to back. For 320 x 240 that
  // means U at 76800, V at 96000 and a FrameSize of 115200.
  if (w == 0 || w % 2 != 0 || h == 0 || h % 2 != 0 || state->FrameSize != w * h * 12 / 8 ||
      state->YOffset != 0 || state->UOffset != w * h || state->VOffset != w * h * 5 / 4) {
    return false;
  }
  if (pictureSize < state->FrameSize) return false;
  // Keeps s - 8 at least 1, so the payload lengths below cannot wrap.
  if (state->PacketSize <= CAM_PACKET_HEADER_BYTES) return false;
  // The product is formed in 64 bits, where two 32-bit factors cannot overflow.
  return uint64_t(packetCount) * state->PacketSize <= packetBytes;
}

// Rows are stored while the sequence is being checked, so a mismatch in a later packet returns 0
// with the earlier rows already in the picture.
uint32_t CopyRawFrame(FrameDecodeState* state, uint8_t* picture, uint32_t pictureSize,
                      const uint8_t* packets, uint32_t packetCount, size_t packetBytes,
                      uint32_t toUnsigned, bool mirrored) {
  if (!CopyArgumentsUsable(state, picture, pictureSize, packets, packetCount, packetBytes)) {
    return 0;
  }
  const uint32_t s = state->PacketSize;
  const uint32_t frameSize = state->FrameSize;
  RowDistributor rows(state, picture, mirrored, toUnsigned == 1 ? 0x80 : 0);
  uint64_t taken = 0;
  uint32_t expected = 0;
  for (uint32_t i = 0; i < packetCount; ++i) {
    const uint8_t* p = packets + size_t(i) * s;
    // Sequence byte 0 marks a start packet: its header is 8 bytes instead of 1, and the packet
    // after it must carry 1.
    if (p[0] == 0) {
      expected = 1;
      rows.Put(p + 8, s - 8);
      taken += s - 8;
    } else if (i == packetCount - 1) {
      // The last packet holds only what is still missing; its sequence byte is not checked.
      // A short frame asks more than the packet holds: the rest is stored as mid-grey.
      const uint64_t missing = taken < frameSize ? frameSize - taken : 0;
      const uint32_t available = s - 1;
      rows.Put(p + 1, missing < available ? uint32_t(missing) : available);
      rows.FillRest();
      // Counts the whole shortfall, including what was filled with grey, which is why a short
      // frame also returns FrameSize.
      taken += missing;
    } else {
      if (p[0] != expected) return 0;
      // Numbers run 1..254 and then return to 1, leaving 0 to start packets.
      expected = expected == 254 ? 1 : expected + 1;
      rows.Put(p + 1, s - 1);
      taken += s - 1;
    }
  }
  // Packets beyond a complete frame add nothing that was stored.
  return taken > frameSize ? frameSize : uint32_t(taken);
}

}  // namespace

// The unnamed parameter is resultValue: unused here, but needed to match CamCopyFrameFn.
uint32_t CamCopyRawFrameNormal(FrameDecodeState* state, uint8_t* picture, uint32_t pictureSize,
                               uint32_t, const uint8_t* packets, uint32_t packetCount,
                               size_t packetBytes, uint32_t toUnsigned) {
  return CopyRawFrame(state, picture, pictureSize, packets, packetCount, packetBytes, toUnsigned,
                      false);
}

uint32_t CamCopyRawFrameMirrored(FrameDecodeState* state, uint8_t* picture, uint32_t pictureSize,
                                 uint32_t, const uint8_t* packets, uint32_t packetCount,
                                 size_t packetBytes, uint32_t toUnsigned) {
  return CopyRawFrame(state, picture, pictureSize, packets, packetCount, packetBytes, toUnsigned,
                      true);
}

uint32_t CamCopyRawFrame(FrameDecodeState* state, uint8_t* picture, uint32_t pictureSize,
                         uint32_t resultValue, const uint8_t* packets, uint32_t packetCount,
                         size_t packetBytes, uint32_t toUnsigned) {
  // The state is tested here because CopyFrame is read from it; the other arguments are left to
  // the chosen copier.
  if (!state) return 0;
  CamCopyFrameFn fn = state->CopyFrame ? state->CopyFrame : CamCopyRawFrameNormal;
  return fn(state, picture, pictureSize, resultValue, packets, packetCount, packetBytes,
            toUnsigned);
}

// Stores the payload as it came, without decoding it. One pass checks the sequence, and only then
// does a second one write.
uint32_t CamPackQxvFrame(const FrameDecodeState* state, uint8_t* output, uint32_t outputSize,
                         const uint8_t* packets, uint32_t packetCount, size_t packetBytes,
                         const CamQxvHeaderValues* header) {
  if (!state || !output || !packets || packetCount == 0 || outputSize < CAM_QXV_HEADER_BYTES) {
    return 0;
  }
  const uint32_t s = state->PacketSize;
  if (s <= CAM_PACKET_HEADER_BYTES || uint64_t(packetCount) * s > packetBytes) return 0;
  // Check every sequence byte first, so that a refused frame leaves the buffer and the snapshot
  // count as they were.
  uint32_t expected = 0;
  for (uint32_t i = 0; i < packetCount; ++i) {
    // Stricter than the raw copier: the last packet is checked too, and since expected never
    // returns to 0, only the first packet may be a start packet.
    if (packets[size_t(i) * s] != expected) return 0;
    expected = expected == 254 ? 1 : expected + 1;
  }
  uint8_t snapshots = header && header->SnapshotCount ? *header->SnapshotCount : 0;
  // Without header values the contrast is the neutral 64 and the other fields are 0.
  output[0] = header ? uint8_t(header->Contrast) : 64;
  output[1] = header ? uint8_t(header->VideoSetting) : 0;
  output[2] = header ? uint8_t(header->AeMethod) : 0;
  output[3] = snapshots;
  // The count is stored before it drops: 3 writes 3 and leaves 2. A nonzero value also proves that
  // header and SnapshotCount are not null.
  if (snapshots != 0) *header->SnapshotCount = uint8_t(snapshots - 1);
  // A payload longer than the buffer is cut at its end.
  uint8_t* dst = output + CAM_QXV_HEADER_BYTES;
  uint32_t room = outputSize - CAM_QXV_HEADER_BYTES;
  for (uint32_t i = 0; i < packetCount && room > 0; ++i) {
    const uint8_t* p = packets + size_t(i) * s;
    const uint32_t skip = i == 0 ? CAM_PACKET_HEADER_BYTES : 1;
    // With outputSize 1000 and s = 600, room starts at 990: the first packet gives 592 bytes, the
    // second only 398 of its 599, and the loop ends.
    const uint32_t n = s - skip < room ? s - skip : room;
    std::memcpy(dst, p + skip, n);
    dst += n;
    room -= n;
  }
  return outputSize;
}
