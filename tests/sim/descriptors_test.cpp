/*
 * Checks the camera's answers to standard USB requests through a simulated host: descriptors,
 * selection of configuration and interface, and the log of control requests. Each test makes its
 * own camera and host, so no state passes between them. Most read raw descriptor bytes through
 * GetDescriptor, while the random test sends arbitrary requests and watches the memory behind the
 * buffer it offered.
 */
#include "sim/descriptors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "sim/camera.h"
#include "sim/host.h"

namespace qx::sim {
namespace {

struct Read {
  usb::WireResult result;
  std::vector<uint8_t> bytes;
};

Read GetDescriptor(SimHost& host, uint8_t type, uint8_t index, uint16_t length) {
  std::vector<uint8_t> buf(length, 0xEE);
  // The value field holds the type in its high byte and the index in its low one: type 2, index 0
  // is sent as 0x0200.
  const usb::ControlReply r =
      host.Control(0x80, usb::kReqGetDescriptor, uint16_t(type << 8 | index), 0, buf);
  // Cut to the reply's length, so bytes.size() tells how much the camera sent and none of the 0xEE
  // filler is left.
  buf.resize(r.length);
  return {r.result, buf};
}

TEST(Descriptors, DeviceDescriptorNamesTheCamera) {
  SimCamera cam;
  SimHost host(cam);
  const Read d = GetDescriptor(host, 1, 0, 18);
  ASSERT_EQ(d.result, usb::WireResult::kOk);
  ASSERT_EQ(d.bytes.size(), 18u);
  EXPECT_EQ(d.bytes[0], 18);
  EXPECT_EQ(d.bytes[1], 1);
  EXPECT_EQ(d.bytes[8] | d.bytes[9] << 8, kVendorId);
  EXPECT_EQ(d.bytes[10] | d.bytes[11] << 8, kProductId);
  EXPECT_EQ(d.bytes[17], 1);  // one configuration
  // A short read gets the first bytes only.
  EXPECT_EQ(GetDescriptor(host, 1, 0, 8).bytes,
            std::vector<uint8_t>(d.bytes.begin(), d.bytes.begin() + 8));
}

TEST(Descriptors, ConfigurationIsAnsweredForTheLengthAsked) {
  SimCamera cam;
  SimHost host(cam);
  const Read full = GetDescriptor(host, 2, 0, 1024);
  ASSERT_EQ(full.result, usb::WireResult::kOk);
  const uint16_t total = full.bytes[2] | full.bytes[3] << 8;
  // Equal sizes also show that 1024 was enough and the answer was not cut short.
  ASSERT_EQ(total, full.bytes.size());
  ASSERT_GT(total, 64);
  // A 64-byte read returns 64 bytes carrying the real wTotalLength.
  const Read head = GetDescriptor(host, 2, 0, 64);
  ASSERT_EQ(head.bytes.size(), 64u);
  EXPECT_EQ(head.bytes[2] | head.bytes[3] << 8, total);
  EXPECT_TRUE(std::equal(head.bytes.begin(), head.bytes.end(), full.bytes.begin()));
  // Only configuration 0 exists.
  EXPECT_EQ(GetDescriptor(host, 2, 1, 64).result, usb::WireResult::kStall);
}

TEST(Descriptors, AlternateSettingsOfferGrowingIsochronousPacketsAndTwoPipes) {
  SimCamera cam;
  SimHost host(cam);
  const Read cfg = GetDescriptor(host, 2, 0, 1024);
  std::vector<int> alts;
  std::vector<uint16_t> videoSizes;
  int endpointsInAlt = 0;
  for (size_t at = 0; at + 2 <= cfg.bytes.size(); at += cfg.bytes[at]) {
    // Each descriptor starts with its own length, which is the loop's step; a zero would keep the
    // loop in place forever.
    ASSERT_GT(cfg.bytes[at], 0);
    const uint8_t* d = &cfg.bytes[at];
    if (d[1] == 4) {
      // An alternate setting's endpoints follow its interface descriptor, so they are counted up
      // when the next interface begins. The last one has no successor and is checked after the
      // loop.
      if (!alts.empty()) {
        EXPECT_EQ(endpointsInAlt, 2);
      }
      alts.push_back(d[3]);
      EXPECT_EQ(d[4], 2);
      endpointsInAlt = 0;
    } else if (d[1] == 5) {
      ++endpointsInAlt;
      if (d[2] == kVideoEndpoint) {
        EXPECT_EQ(d[3] & 3, 1);  // isochronous
        videoSizes.push_back(uint16_t(d[4] | d[5] << 8));
      } else {
        EXPECT_EQ(d[2], kButtonEndpoint);
      }
    }
  }
  EXPECT_EQ(endpointsInAlt, 2);
  EXPECT_EQ(alts, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  ASSERT_EQ(videoSizes.size(), 8u);
  // Alternate setting 0 carries no video, so a host can select it without reserving bandwidth.
  EXPECT_EQ(videoSizes.front(), 0);
  EXPECT_EQ(videoSizes.back(), 1023);
  EXPECT_TRUE(std::is_sorted(videoSizes.begin(), videoSizes.end()));
}

TEST(Descriptors, AreReadOnlyAndUnknownOnesStall) {
  SimCamera cam;
  SimHost host(cam);
  uint8_t buf[18] = {};
  // SET_DESCRIPTOR (7) is refused.
  EXPECT_EQ(host.Control(0x00, 7, 0x0100, 0, buf).result, usb::WireResult::kStall);
  EXPECT_EQ(GetDescriptor(host, 1, 0, 18).bytes[0], 18);
  EXPECT_EQ(GetDescriptor(host, 6, 0, 10).result, usb::WireResult::kStall);
  EXPECT_EQ(GetDescriptor(host, 3, 9, 255).result, usb::WireResult::kStall);
  const Read product = GetDescriptor(host, 3, 2, 255);
  ASSERT_EQ(product.result, usb::WireResult::kOk);
  // Two header bytes, then two bytes for each UTF-16 character.
  EXPECT_EQ(product.bytes.size(), 2 + 2 * kProduct.size());
}

TEST(Descriptors, ConfigurationAndInterfaceSelection) {
  SimCamera cam;
  SimHost host(cam);
  EXPECT_FALSE(host.SetInterface(1)) << "not configured yet";
  EXPECT_FALSE(host.SetConfiguration(2));
  ASSERT_TRUE(host.SetConfiguration(1));
  EXPECT_EQ(cam.Configuration(), 1);
  for (uint8_t alt = 0; alt < 8; ++alt) {
    ASSERT_TRUE(host.SetInterface(alt));
    uint8_t v = 0xEE;
    ASSERT_EQ(host.Control(0x81, usb::kReqGetInterface, 0, 0, {&v, 1}).result,
              usb::WireResult::kOk);
    EXPECT_EQ(v, alt);
  }
  EXPECT_FALSE(host.SetInterface(8));
  // The refused setting 8 leaves the last good one in force.
  EXPECT_EQ(cam.AlternateSetting(), 7);
}

// Whatever a host sends, the camera answers within the buffer it was given.
TEST(Descriptors, RandomRequestsAreAnsweredWithinTheirBuffers) {
  SimCamera cam;
  SimHost host(cam);
  ASSERT_TRUE(host.SetConfiguration(1));
  // A fixed seed gives the same requests on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::vector<uint8_t> buf(1100);
  for (int i = 0; i < 20000; ++i) {
    // The mask keeps the direction bit, the two type bits and recipients 0 to 3.
    const uint8_t type = uint8_t(rng() & 0xE3);
    const uint8_t request = uint8_t(i % 3 == 0 ? rng() % 12 : rng() % 8);
    const uint16_t value = uint16_t(rng()), index = uint16_t(i % 2 ? rng() % 256 : rng());
    // At most 1099 of the 1100 bytes, so at least one 0xA5 byte is left behind the buffer to show
    // an overrun.
    const uint16_t length = uint16_t(rng() % 1100);
    std::fill(buf.begin(), buf.end(), 0xA5);
    const usb::ControlReply r =
        host.Control(type, request, value, index, std::span(buf).first(length));
    ASSERT_LE(r.length, length);
    ASSERT_TRUE(std::all_of(buf.begin() + length, buf.end(), [](uint8_t b) { return b == 0xA5; }));
    if (i % 100 == 0) host.Tick(1023);
  }
  // The 20000 random requests and the SetConfiguration before them; stalled ones are logged too.
  EXPECT_EQ(cam.ControlLog().size(), 20001u);
  EXPECT_FALSE(DescribeRecord(cam.ControlLog().back()).empty());
}

TEST(Descriptors, RecordsDescribeThemselves) {
  SimCamera cam;
  SimHost host(cam);
  host.WriteRegister(2, 7, 0x1234);
  host.ReadRegister(5, 3);
  host.WriteRegister(3, 0x21, 1);
  const auto log = cam.ControlLog();
  ASSERT_EQ(log.size(), 3u);
  // No bus frame is ticked in this test, so all three records carry 0 ms. The third write is
  // refused but still gets its number and its line.
  EXPECT_EQ(DescribeRecord(log[0]), "#1 @0ms OUT 2:0007 = 1234");
  EXPECT_EQ(DescribeRecord(log[1]), "#2 @0ms IN 5:0003 -> 0000 (2 bytes)");
  EXPECT_EQ(DescribeRecord(log[2]), "#3 @0ms OUT 3:0021 = 0001 STALL");
}

}  // namespace
}  // namespace qx::sim
