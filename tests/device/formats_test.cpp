// The format catalogue, the offered list, the format check at open and the data intersection;
// the packet rule.
#include "driver/device/formats.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/device/packet.h"
#include "platform/usb/usb.h"

namespace {

// Widens the listed KSDATARANGE pointer to the whole video range that it heads. The index is not
// checked; the offered list has 15 entries, so i runs from 0 to 14.
const KS_DATARANGE_VIDEO& Offered(int i) {
  return *reinterpret_cast<const KS_DATARANGE_VIDEO*>(CamOfferedFormats()[i]);
}

// The expected numbers follow from the size: image is w * h * 3 for RGB24 and w * h * 3 / 2 for
// the 12-bit forms, and bitRate is image * 8 bits * 30 frames. For I420 at 160 x 120 that is 28800
// bytes and 28800 * 240 = 6912000. Row order matters, because other tests pick entries by index.
TEST(Formats, OfferedListInOrderWithSizesAndBitRates) {
  struct Row {
    ULONG fourcc;  // 0: RGB24
    LONG w, h;
    ULONG image, bitRate;
  };
  const ULONG i420 = 0x30323449, iyuv = 0x56555949;
  const Row rows[15] = {
      {0, 320, 240, 230400, 55296000},     {0, 160, 120, 57600, 13824000},
      {0, 176, 144, 76032, 18247680},      {0, 352, 288, 304128, 72990720},
      {0, 640, 480, 921600, 221184000},    {i420, 320, 240, 115200, 27648000},
      {i420, 160, 120, 28800, 6912000},    {i420, 176, 144, 38016, 9123840},
      {i420, 352, 288, 152064, 36495360},  {i420, 640, 480, 460800, 110592000},
      {iyuv, 320, 240, 115200, 27648000},  {iyuv, 160, 120, 28800, 6912000},
      {iyuv, 176, 144, 38016, 9123840},    {iyuv, 352, 288, 152064, 36495360},
      {iyuv, 640, 480, 460800, 110592000},
  };
  for (int i = 0; i < 15; ++i) {
    const KS_DATARANGE_VIDEO& e = Offered(i);
    const KS_BITMAPINFOHEADER& b = e.VideoInfoHeader.bmiHeader;
    SCOPED_TRACE(i);
    EXPECT_EQ(e.DataRange.FormatSize, 296u);
    EXPECT_EQ(e.DataRange.SampleSize, rows[i].image);
    EXPECT_TRUE(e.DataRange.MajorFormat == KSDATAFORMAT_TYPE_VIDEO);
    EXPECT_TRUE(e.DataRange.Specifier == KSDATAFORMAT_SPECIFIER_VIDEOINFO);
    // RGB24 has a subtype GUID of its own, while the other subtypes carry their fourcc in Data1.
    // The 0 in the table doubles as the expected biCompression of RGB24.
    if (rows[i].fourcc == 0)
      EXPECT_TRUE(e.DataRange.SubFormat == KSDATAFORMAT_SUBTYPE_RGB24);
    else
      EXPECT_EQ(e.DataRange.SubFormat.Data1, rows[i].fourcc);
    EXPECT_EQ(b.biCompression, rows[i].fourcc);
    EXPECT_EQ(b.biBitCount, rows[i].fourcc ? 12 : 24);
    EXPECT_EQ(b.biWidth, rows[i].w);
    EXPECT_EQ(b.biHeight, rows[i].h);
    EXPECT_EQ(b.biSizeImage, rows[i].image);
    EXPECT_EQ(b.biSize, 40u);
    EXPECT_EQ(e.VideoInfoHeader.dwBitRate, rows[i].bitRate);
    EXPECT_EQ(e.ConfigCaps.MaxBitsPerSecond, LONG(rows[i].bitRate));
    // Intervals are in units of 100 ns, so 333333 is about 30 frames per second; equal minimum and
    // maximum mean a single fixed rate.
    EXPECT_EQ(e.ConfigCaps.MinFrameInterval, 333333);
    EXPECT_EQ(e.ConfigCaps.MaxFrameInterval, 333333);
    EXPECT_EQ(e.ConfigCaps.MaxOutputSize.cx, rows[i].w);
    EXPECT_EQ(e.bFixedSizeSamples, 1);
    EXPECT_EQ(e.bTemporalCompression, 1);
    EXPECT_EQ(e.StreamDescriptionFlags, 2u);
  }
}

// These entries can be reached through CamCatalogueEntry, although the offered list holds only
// RGB24, I420 and IYUV. The second argument selects the size, 4 being 640 x 480 here. RGB565 does
// not have the same biCompression at every size, so indices 1 and 2 are pinned separately.
TEST(Formats, CatalogueHoldsTheStoredFormsAndRgb565) {
  const KS_DATARANGE_VIDEO& qxv3 = CamCatalogueEntry(CAM_FAMILY_QXV0 + 3, 2);
  EXPECT_EQ(qxv3.VideoInfoHeader.bmiHeader.biCompression, 0x33565851u);  // "QXV3"
  EXPECT_EQ(qxv3.DataRange.SubFormat.Data1, 0x33565851u);
  // Data1 holds just the fourcc; the last byte of the GUID shows that the standard fourcc GUID
  // tail follows it.
  EXPECT_EQ(qxv3.DataRange.SubFormat.Data4[7], 0x71);
  EXPECT_EQ(CamCatalogueEntry(CAM_FAMILY_RGB565, 2).VideoInfoHeader.bmiHeader.biCompression, 2u);
  EXPECT_EQ(CamCatalogueEntry(CAM_FAMILY_RGB565, 1).VideoInfoHeader.bmiHeader.biCompression, 0u);
  EXPECT_EQ(CamCatalogueEntry(CAM_FAMILY_RGB565, 4).VideoInfoHeader.bmiHeader.biSizeImage,
            640u * 480 * 2);
}

TEST(Formats, StreamInformation) {
  HW_STREAM_INFORMATION info;
  // Filling with a nonzero pattern makes the zero counts checked at the end meaningful: a field
  // that CamFillStreamInformation skipped would read 0xCCCCCCCC.
  std::memset(&info, 0xCC, sizeof info);
  CamFillStreamInformation(&info);
  EXPECT_EQ(info.NumberOfPossibleInstances, 1u);
  EXPECT_EQ(info.DataFlow, KSPIN_DATAFLOW_OUT);
  EXPECT_EQ(info.NumberOfFormatArrayEntries, 15u);
  EXPECT_EQ(info.StreamFormatsArray, CamOfferedFormats());
  ASSERT_EQ(info.NumStreamPropArrayEntries, 2u);
  EXPECT_TRUE(*info.StreamPropertiesArray[0].Set == KSPROPSETID_Connection);
  EXPECT_EQ(info.StreamPropertiesArray[0].PropertyItem[0].MinData, 24u);
  EXPECT_TRUE(*info.StreamPropertiesArray[1].Set == PROPSETID_VIDCAP_DROPPEDFRAMES);
  EXPECT_EQ(info.StreamPropertiesArray[1].PropertyItem[0].MinData, 48u);
  EXPECT_FALSE(KsItemSetSupported(info.StreamPropertiesArray[1].PropertyItem[0]));
  EXPECT_TRUE(*info.Category == PINNAME_VIDEO_CAPTURE);
  EXPECT_EQ(info.NumStreamEventArrayEntries, 0u);
  EXPECT_EQ(info.MediumsCount, 0u);
}

// Turns a range into the format a caller would pass at open. FormatSize has to be replaced,
// because the copied one describes the whole 296-byte range and not this 152-byte structure.
KS_DATAFORMAT_VIDEOINFOHEADER FormatOf(const KS_DATARANGE_VIDEO& e) {
  KS_DATAFORMAT_VIDEOINFOHEADER f{};
  f.DataFormat = e.DataRange;
  f.DataFormat.FormatSize = sizeof f;
  f.VideoInfoHeader = e.VideoInfoHeader;
  return f;
}

TEST(Formats, OpenCheckComparesTheGuidTripleOfTheOfferedList) {
  KS_DATAFORMAT_VIDEOINFOHEADER iyuv = FormatOf(Offered(13));  // IYUV 352 x 288
  EXPECT_TRUE(CamOpenFormatOffered(0, &iyuv.DataFormat));
  iyuv.VideoInfoHeader.bmiHeader.biWidth = 999;  // nothing but the GUIDs counts
  EXPECT_TRUE(CamOpenFormatOffered(0, &iyuv.DataFormat));
  EXPECT_FALSE(CamOpenFormatOffered(1, &iyuv.DataFormat));
  KS_DATAFORMAT_VIDEOINFOHEADER qxv3 = FormatOf(CamCatalogueEntry(CAM_FAMILY_QXV0 + 3, 2));
  EXPECT_FALSE(CamOpenFormatOffered(0, &qxv3.DataFormat));
  KS_DATAFORMAT_VIDEOINFOHEADER rgb565 = FormatOf(CamCatalogueEntry(CAM_FAMILY_RGB565, 2));
  EXPECT_FALSE(CamOpenFormatOffered(0, &rgb565.DataFormat));
  // A format too short for its bitmap header would be read past its end later.
  KS_DATAFORMAT_VIDEOINFOHEADER shortFormat = FormatOf(Offered(5));
  // The GUIDs still match here, so the refusal can only come from the length.
  shortFormat.DataFormat.FormatSize = sizeof(KSDATAFORMAT);
  EXPECT_FALSE(CamOpenFormatOffered(0, &shortFormat.DataFormat));
}

struct Intersection {
  NTSTATUS status;
  ULONG actual;
  std::vector<uint8_t> buffer;
};
// Runs one intersection into a buffer that is 16 bytes longer than the callee is told. The 0xEE
// fill shows which bytes were written, and the loop at the end fails the test if the call wrote
// past bufferSize, whatever status it returned. The range has to be a complete KS_DATARANGE_VIDEO,
// since only the address of its head is passed on.
Intersection Intersect(const KS_DATARANGE_VIDEO& range, ULONG bufferSize) {
  Intersection r;
  r.buffer.assign(bufferSize + 16, 0xEE);
  STREAM_DATA_INTERSECT_INFO info{};
  info.DataRange = const_cast<KSDATARANGE*>(&range.DataRange);
  info.DataFormatBuffer = r.buffer.data();
  info.SizeOfDataFormatBuffer = bufferSize;
  r.status = CamDataIntersection(&info, &r.actual);
  for (ULONG i = bufferSize; i < bufferSize + 16; ++i) EXPECT_EQ(r.buffer[i], 0xEE);
  return r;
}

// A four-byte buffer is a size query: it succeeds and receives just the needed size, 152. At 151
// bytes the call fails and the first byte keeps its fill; at 152 the whole format is written.
TEST(Formats, IntersectionSizesAndBuffers) {
  const KS_DATARANGE_VIDEO& rgb = Offered(0);
  Intersection four = Intersect(rgb, 4);
  EXPECT_EQ(four.status, STATUS_SUCCESS);
  EXPECT_EQ(four.actual, 4u);
  ULONG size = 0;
  std::memcpy(&size, four.buffer.data(), 4);
  EXPECT_EQ(size, 152u);
  Intersection small = Intersect(rgb, 151);
  EXPECT_EQ(small.status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(small.buffer[0], 0xEE);
  Intersection exact = Intersect(rgb, 152);
  ASSERT_EQ(exact.status, STATUS_SUCCESS);
  EXPECT_EQ(exact.actual, 152u);
  KS_DATAFORMAT_VIDEOINFOHEADER f;
  // The bytes are copied into a real structure because the vector's storage is only a byte array.
  std::memcpy(&f, exact.buffer.data(), sizeof f);
  EXPECT_EQ(f.DataFormat.FormatSize, 152u);
  EXPECT_TRUE(f.DataFormat.SubFormat == KSDATAFORMAT_SUBTYPE_RGB24);
  EXPECT_EQ(f.VideoInfoHeader.bmiHeader.biSizeImage, 230400u);
  EXPECT_EQ(f.VideoInfoHeader.bmiHeader.biWidth, 320);
  EXPECT_EQ(f.VideoInfoHeader.AvgTimePerFrame, 333333);
}

// The two changed fields tell copying from computing: dwBitErrorRate comes back as the caller's
// 77, while the bogus biSizeImage of 1 becomes 160 * 120 * 12 / 8 = 28800.
TEST(Formats, IntersectionTakesTheCallersHeaderAndRecomputesTheImageSize) {
  KS_DATARANGE_VIDEO range = Offered(6);  // I420 160 x 120
  range.VideoInfoHeader.bmiHeader.biSizeImage = 1;
  range.VideoInfoHeader.dwBitErrorRate = 77;
  Intersection r = Intersect(range, 200);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  KS_DATAFORMAT_VIDEOINFOHEADER f;
  std::memcpy(&f, r.buffer.data(), sizeof f);
  EXPECT_EQ(f.VideoInfoHeader.bmiHeader.biSizeImage, 28800u);
  EXPECT_EQ(f.VideoInfoHeader.dwBitErrorRate, 77u);
}

// Each of the first three ranges differs from an offered entry in one field only, so each refusal
// tests that one comparison. The fourth is a catalogue entry that is not in the offered list.
TEST(Formats, IntersectionRefusals) {
  KS_DATARANGE_VIDEO interval = Offered(6);
  interval.ConfigCaps.MaxFrameInterval = 666666;
  EXPECT_EQ(Intersect(interval, 200).status, STATUS_NO_MATCH);
  KS_DATARANGE_VIDEO size200 = Offered(6);
  size200.DataRange.FormatSize = 200;
  EXPECT_EQ(Intersect(size200, 200).status, STATUS_NO_MATCH);
  KS_DATARANGE_VIDEO flags = Offered(6);
  flags.MemoryAllocationFlags = 1;
  EXPECT_EQ(Intersect(flags, 200).status, STATUS_NO_MATCH);
  KS_DATARANGE_VIDEO qxv = CamCatalogueEntry(CAM_FAMILY_QXV0 + 1, 0);
  EXPECT_EQ(Intersect(qxv, 200).status, STATUS_NO_MATCH);
  // A bitmap header too short to hold biSizeImage (below 24 bytes) is no format; one of 24 to
  // 39 bytes is handed back cut to its size (F = biSize + 112), with biSizeImage in it; one
  // claiming more is handed back with zeros where the range holds nothing.
  for (ULONG bytes : {8u, 23u}) {
    KS_DATARANGE_VIDEO shortHeader = Offered(6);
    shortHeader.VideoInfoHeader.bmiHeader.biSize = bytes;
    EXPECT_EQ(Intersect(shortHeader, 200).status, STATUS_NO_MATCH) << bytes;
  }
  for (ULONG bytes : {24u, 39u}) {
    KS_DATARANGE_VIDEO cut = Offered(6);
    cut.VideoInfoHeader.bmiHeader.biSize = bytes;
    cut.VideoInfoHeader.bmiHeader.biSizeImage = 1;
    Intersection four = Intersect(cut, 4);
    ULONG size = 0;
    std::memcpy(&size, four.buffer.data(), 4);
    EXPECT_EQ(size, bytes + 112) << bytes;
    Intersection c = Intersect(cut, bytes + 112);  // the guard bytes behind it stay untouched
    ASSERT_EQ(c.status, STATUS_SUCCESS) << bytes;
    EXPECT_EQ(c.actual, bytes + 112);
    ULONG image = 0;
    // The bitmap header starts at byte 112 of the format and biSizeImage lies 20 bytes into it. It
    // therefore ends at byte 136, which is exactly the size returned for a 24-byte header.
    std::memcpy(&image, c.buffer.data() + 112 + 20, 4);
    EXPECT_EQ(image, 28800u) << bytes;
  }
  KS_DATARANGE_VIDEO longHeader = Offered(6);
  longHeader.VideoInfoHeader.bmiHeader.biSize = 48;
  Intersection r = Intersect(longHeader, 160);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.actual, 160u);
  // A size of 48 gives F = 160, but the range's own header ends at byte 152. The buffer was filled
  // with 0xEE, so zeros here mean the tail was really cleared.
  for (int i = 152; i < 160; ++i) EXPECT_EQ(r.buffer[i], 0);
}

// The packet rule, on a device whose interface copy gives S.
class PacketRule : public ::testing::Test {
 protected:
  // CamDriver is global and would otherwise carry its SnapshotCount from test to test. Of dev_,
  // only the two fields assigned here are set again when a test calls SetUp itself.
  void SetUp() override {
    CamDriver = {};
    iface_.Length = sizeof iface_;
    iface_.NumberOfPipes = 1;
    iface_.Pipes[0].MaximumPacketSize = 1023;
    dev_.InterfaceCopy = &iface_;
    dev_.FrameValid = 1;
  }
  // Passes one packet to the parser and returns how many bytes it keeps. Byte 0 is the sequence
  // byte and byte 2 carries the button bit. The array is only 8 bytes long although 1023 may be
  // returned, because the count comes from the pipe's packet size and the kept bytes are not read
  // here. Without a descriptor the parser gets neither length nor status.
  uint32_t Feed(uint8_t b, uint8_t byte2 = 0, uint8_t* complete = nullptr,
                USBD_ISO_PACKET_DESCRIPTOR* descriptor = nullptr) {
    uint8_t packet[8] = {b, 0, byte2, 0, 0, 0, 0, 0};
    uint8_t done = 0;
    uint32_t flags = 0, offset = 0;
    const uint32_t kept = DevParsePacket(nullptr, &dev_, nullptr, nullptr, nullptr, descriptor,
                                         packet, &done, &flags, &offset);
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(offset, 0u);
    if (complete) *complete = done;
    return kept;
  }
  USBD_INTERFACE_INFORMATION iface_{};
  CamDeviceData dev_{};
};

// Sequence byte 0 starts a frame and makes it valid again, even after a gap. A wrong number keeps
// nothing, clears FrameValid and leaves ExpectedSequence where it was: after 0, 1 the packets 3
// and 4 are both dropped and 2 is still expected. Byte 255 is dropped without harming the frame,
// so 0, 1, 255, 2 stays valid.
TEST_F(PacketRule, Sequences) {
  struct Case {
    std::vector<int> packets;
    std::vector<uint32_t> kept;
    uint8_t valid;
    uint8_t expected;
  };
  // Covers the wrap in a long frame: 254 is followed by 1, not by 255 or 0, since 0 would start a
  // new frame. After the final 1, 2 the parser expects 3.
  std::vector<int> long_frame{0};
  std::vector<uint32_t> long_kept{1023};
  for (int b = 1; b <= 254; ++b) long_frame.push_back(b), long_kept.push_back(1023);
  long_frame.insert(long_frame.end(), {1, 2});
  long_kept.insert(long_kept.end(), {1023, 1023});
  const Case cases[] = {
      {long_frame, long_kept, 1, 3},
      {{0, 1, 3, 4}, {1023, 1023, 0, 0}, 0, 2},
      {{0, 1, 255, 2}, {1023, 1023, 0, 1023}, 1, 3},
      {{0, 0}, {1023, 1023}, 1, 1},
      {{1, 0}, {0, 1023}, 1, 1},  // before any start packet
      {{0, 1, 3, 0, 1}, {1023, 1023, 0, 1023, 1023}, 1, 2},
  };
  for (const Case& c : cases) {
    SetUp();
    // SetUp does not clear this field. The 0, 0 case leaves it at 1, and the next case's leading
    // packet 1 would then be accepted instead of dropped.
    dev_.ExpectedSequence = 0;
    for (size_t i = 0; i < c.packets.size(); ++i)
      EXPECT_EQ(Feed(uint8_t(c.packets[i])), c.kept[i]) << "packet " << i;
    EXPECT_EQ(dev_.FrameValid, c.valid);
    EXPECT_EQ(dev_.ExpectedSequence, c.expected);
  }
}

TEST_F(PacketRule, StartPacketsEndTheFrameAndReportTheButton) {
  uint8_t complete = 0;
  Feed(0, 0, &complete);
  EXPECT_EQ(complete, 1);
  EXPECT_EQ(dev_.ButtonPressed, 0u);
  Feed(1, 0x80, &complete);  // byte 2 of a continuation packet means nothing
  EXPECT_EQ(complete, 0);
  EXPECT_EQ(dev_.ButtonPressed, 0u);
  // The counter is eight bits wide, so a press at 255 wraps it to 0. The next start packet with
  // the bit set counts again although ButtonPressed is already 1: presses are counted per start
  // packet, not per change.
  CamDriver.SnapshotCount = 255;
  Feed(0, 0x80, &complete);
  EXPECT_EQ(dev_.ButtonPressed, 1u);
  EXPECT_EQ(CamDriver.SnapshotCount, 0);
  Feed(0, 0x80);
  EXPECT_EQ(CamDriver.SnapshotCount, 1);
  // A start packet of two bytes holds no byte 2: what lies past it is not a button press.
  dev_.ButtonPressed = 0;
  USBD_ISO_PACKET_DESCRIPTOR twoBytes{0, 2, USBD_STATUS_SUCCESS};
  // The short start packet still ends the frame and keeps the full 1023 bytes; only its button bit
  // is ignored.
  EXPECT_EQ(Feed(0, 0x80, &complete, &twoBytes), 1023u);
  EXPECT_EQ(complete, 1);
  EXPECT_EQ(dev_.ButtonPressed, 0u);
  EXPECT_EQ(CamDriver.SnapshotCount, 1);
}

TEST_F(PacketRule, PacketsTheBusDidNotReceiveCarryNothing) {
  // The buffer of a packet that was not received holds stale bytes, here a start packet's.
  USBD_ISO_PACKET_DESCRIPTOR lost{0, 0, USBD_STATUS_ISO_NOT_ACCESSED_BY_HW};
  USBD_ISO_PACKET_DESCRIPTOR empty{0, 0, USBD_STATUS_SUCCESS};
  USBD_ISO_PACKET_DESCRIPTOR good{0, 1023, USBD_STATUS_SUCCESS};
  USBD_ISO_PACKET_DESCRIPTOR shortOne{0, 100, USBD_STATUS_SUCCESS};
  uint8_t complete = 0;
  EXPECT_EQ(Feed(0, 0x80, &complete, &good), 1023u);
  EXPECT_EQ(Feed(1, 0, &complete, &shortOne), 1023u);  // short packets are kept whole
  // The stale bytes look like a start packet with the button down. Acting on them would end the
  // frame early and raise SnapshotCount to 2.
  EXPECT_EQ(Feed(0, 0x80, &complete, &lost), 0u);
  EXPECT_EQ(complete, 0);
  EXPECT_EQ(Feed(0, 0, &complete, &empty), 0u);
  EXPECT_EQ(CamDriver.SnapshotCount, 1);
  // Neither missing packet moved the sequence on: after 0 and 1 the parser still waits for 2, so
  // the 3 below reveals the loss and invalidates the frame.
  EXPECT_EQ(dev_.ExpectedSequence, 2);
  EXPECT_EQ(Feed(3, 0, nullptr, &good), 0u);  // the gap shows at the next sequence byte
  EXPECT_EQ(dev_.FrameValid, 0);
}

// The kept count is 0 because the packet size is 0, not because the packets are rejected: the
// sequence still advances from 0 to 2.
TEST_F(PacketRule, AlternateSettingZeroKeepsNothing) {
  iface_.Pipes[0].MaximumPacketSize = 0;
  EXPECT_EQ(Feed(0), 0u);
  EXPECT_EQ(Feed(1), 0u);
  EXPECT_EQ(dev_.ExpectedSequence, 2);
}

}  // namespace
