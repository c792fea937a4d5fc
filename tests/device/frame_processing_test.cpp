// The per-frame dispatch: output lengths per format, empty frames, the unlisted format, buffer
// lengths, mirror, upscaled sizes, snapshot and pacing. Frames come from the encoder.
#include "driver/device/frame_processing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "encoder/encoder.h"
#include "encoder/test_picture.h"
#include "tests/kernel/fixture.h"

namespace {

constexpr uint32_t kS = 1023;

CamVideoFormat Format(const std::string& name, uint32_t w, uint32_t h) {
  CamVideoFormat f{int32_t(w), int32_t(h), 1, 12, 0, w * h * 3 / 2};
  if (name == "RGB24") {
    f.biBitCount = 24;
    f.biSizeImage = w * h * 3;
  } else if (name == "RGB565") {
    f.biBitCount = 16;
    f.biCompression = (w == 320 && h == 240) ? 2 : 0;
    f.biSizeImage = w * h * 2;
  } else {
    f.biCompression = CamFourCC(name[0], name[1], name[2], name[3]);
  }
  return f;
}

// The test scene at a decode size, and camera frames of a picture.
std::vector<uint8_t> Scene(uint32_t w, uint32_t h) {
  std::vector<uint8_t> p(size_t(w) * h * 3 / 2);
  qx::GenerateTestPicture(w, h, p);
  return p;
}
std::vector<uint8_t> Frame(const std::vector<uint8_t>& pic, uint32_t w, uint32_t h, uint32_t word,
                           bool button = false) {
  qx::FrameEncoder enc;
  EXPECT_TRUE(enc.Configure(w, h, kS));
  std::vector<uint8_t> out(enc.MaxFrameBytes());
  out.resize(enc.Encode(pic, word, button, out));
  EXPECT_FALSE(out.empty());
  return out;
}

struct Calls {
  int events = 0, dumps = 0, exposure = 0, exposureAboveOne = 0, whiteBalance = 0;
  uint32_t dumpLength = 0;
};
Calls g_calls;

// Buffers come from the platform pool; the kernel fixture reports what is left at teardown.
class FrameProcessing : public qx::kernel::test::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    CamDriver = {};
    g_calls = {};
    CamFrameSteps = {
        [](CamDeviceData*) { ++g_calls.events; },
        [](CamDeviceData*, const uint8_t*, uint32_t n) -> NTSTATUS {
          ++g_calls.dumps;
          g_calls.dumpLength = n;
          CamStoreSnapshotCount(0);
          return STATUS_SUCCESS;
        },
        [](CamDeviceData*, bool above) {
          ++g_calls.exposure;
          g_calls.exposureAboveOne += above;
        },
        [](CamDeviceData*) { ++g_calls.whiteBalance; },
    };
    CamBuildLumaCurve(64);
    CamSetAeMethod(2);
    dev_.reset(new CamDeviceData());
    dev_->VideoSetting = 1;
  }
  void TearDown() override {
    DevReleaseFrameBuffers(dev_.get());
    CamFrameSteps = {};
    KernelTest::TearDown();
  }
  void Configure(const std::string& name, uint32_t w, uint32_t h, uint32_t bufferLength = 0) {
    const CamVideoFormat f = Format(name, w, h);
    uint32_t raw = 0;
    ASSERT_EQ(DevConfigureFrameProcessing(dev_.get(), &f, kS, &raw), STATUS_SUCCESS) << name;
    EXPECT_EQ(raw, kS * (dev_->FrameDecodeState.FrameSize / kS + 1));
    // Guard bytes behind the buffer catch writes past frameBufferLength.
    length_ = bufferLength ? bufferLength : f.biSizeImage;
    out_.assign(length_ + kGuard, 0xA5);
  }
  uint32_t Process(const std::vector<uint8_t>& raw, CamFrameOutcome* outcome = nullptr) {
    return Process(raw, uint32_t(raw.size() / kS), outcome);
  }
  uint32_t Process(const std::vector<uint8_t>& raw, uint32_t packets,
                   CamFrameOutcome* outcome = nullptr) {
    const uint32_t n = DevProcessFrame(dev_.get(), out_.data(), length_, raw.data(),
                                       uint32_t(raw.size()), packets, outcome);
    for (uint32_t i = 0; i < kGuard; ++i) EXPECT_EQ(out_[length_ + i], 0xA5) << "guard " << i;
    return n;
  }
  std::vector<uint8_t> Output(uint32_t n) const { return {out_.begin(), out_.begin() + n}; }

  static constexpr uint32_t kGuard = 64;
  std::unique_ptr<CamDeviceData> dev_;
  std::vector<uint8_t> out_;
  uint32_t length_ = 0;
};

TEST_F(FrameProcessing, OutputLengthsPerFormat) {
  const auto small = Scene(160, 120), mid = Scene(320, 240);
  const uint32_t comp = qx::StreamQuantWord(), unc = qx::kUncompressedQuantWord;
  struct Case {
    const char* format;
    uint32_t w, h, word, bufferLength, expect;
  };
  const Case cases[] = {
      {"I420", 320, 240, comp, 0, 115200},     {"I420", 320, 240, comp, 200000, 200000},
      {"I420", 320, 240, unc, 200000, 115200}, {"IYUV", 160, 120, unc, 0, 28800},
      {"IYUV", 176, 144, comp, 0, 38016},      {"I420", 352, 288, unc, 0, 152064},
      {"RGB24", 320, 240, comp, 0, 230400},    {"RGB24", 176, 144, comp, 0, 76032},
      {"RGB24", 320, 240, unc, 0, 230400},     {"RGB565", 320, 240, unc, 0, 153600},
      {"RGB565", 320, 240, comp, 0, 153600},   {"RGB565", 160, 120, comp, 0, 38400},
      {"RGB565", 352, 288, unc, 0, 202752},    {"QXV0", 320, 240, unc, 0, 115200},
      {"QXV0", 352, 288, unc, 0, 115200},      {"QXV3", 320, 240, qx::QxvQuantWord(3), 0, 115200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.format << " " << c.w << "x" << c.h << " word " << c.word
                                    << " buffer " << c.bufferLength);
    Configure(c.format, c.w, c.h, c.bufferLength);
    const bool upscale = c.w == 176 || c.w == 352;
    const uint32_t dw = upscale ? c.w * 10 / 11 : c.w, dh = upscale ? c.h * 5 / 6 : c.h;
    const auto raw = Frame(dw == 160 ? small : mid, dw, dh, c.word);
    CamFrameOutcome outcome;
    EXPECT_EQ(Process(raw, &outcome), c.expect);
    EXPECT_EQ(outcome, CamFrameOutcome::Delivered);
  }
}

TEST_F(FrameProcessing, PlanarOutputHoldsThePicture) {
  const auto pic = Scene(320, 240);
  Configure("I420", 320, 240);
  EXPECT_EQ(Process(Frame(pic, 320, 240, 0)), 115200u);
  EXPECT_EQ(Output(115200), pic);  // uncompressed, c = 64, AEMETHOD 2: untouched
  EXPECT_EQ(Process(Frame(pic, 320, 240, qx::StreamQuantWord())), 115200u);
  EXPECT_GT(qx::PicturePsnrI420(pic, Output(115200), 320, 240).all, 40.0);
  // QXV0 keeps the signed samples of the copy.
  Configure("QXV0", 320, 240);
  EXPECT_EQ(Process(Frame(pic, 320, 240, 0)), 115200u);
  for (size_t i = 0; i < pic.size(); i += 997) EXPECT_EQ(out_[i], pic[i] ^ 0x80) << i;
}

TEST_F(FrameProcessing, UpscaledFlatPictureStaysFlat) {
  std::vector<uint8_t> flat(28800);
  std::fill(flat.begin(), flat.begin() + 19200, 90);
  std::fill(flat.begin() + 19200, flat.end(), 160);
  for (uint32_t word : {qx::kUncompressedQuantWord, 0x000001u}) {
    Configure("I420", 176, 144);
    ASSERT_EQ(Process(Frame(flat, 160, 120, word)), 38016u);
    for (uint32_t i = 0; i < 176 * 144; ++i) ASSERT_EQ(out_[i], 90) << i;
    for (uint32_t i = 176 * 144; i < 38016; ++i) ASSERT_EQ(out_[i], 160) << i;
  }
}

TEST_F(FrameProcessing, MirrorGivesTheMirrorImage) {
  const auto pic = Scene(320, 240);
  for (uint32_t word : {qx::kUncompressedQuantWord, qx::QxvQuantWord(2)}) {
    SCOPED_TRACE(word);
    const auto raw = Frame(pic, 320, 240, word);
    dev_->VideoSetting = 1;
    Configure("I420", 320, 240);
    ASSERT_EQ(Process(raw), 115200u);
    const auto normal = Output(115200);
    dev_->VideoSetting = 0;
    Configure("I420", 320, 240);
    ASSERT_EQ(Process(raw), 115200u);
    const auto mirrored = Output(115200);
    auto row = [](const std::vector<uint8_t>& p, size_t off, uint32_t width, uint32_t r) {
      return std::vector<uint8_t>(p.begin() + long(off + size_t(r) * width),
                                  p.begin() + long(off + size_t(r + 1) * width));
    };
    for (uint32_t r = 0; r < 240; r += 7) {
      auto a = row(normal, 0, 320, r), b = row(mirrored, 0, 320, r);
      std::reverse(b.begin(), b.end());
      ASSERT_EQ(a, b) << "Y row " << r;
    }
    for (uint32_t r = 0; r < 120; r += 5) {
      auto a = row(normal, 76800, 160, r), b = row(mirrored, 76800, 160, r);
      std::reverse(b.begin(), b.end());
      ASSERT_EQ(a, b) << "U row " << r;
    }
  }
}

TEST_F(FrameProcessing, EmptyFramesAndPacing) {
  const auto pic = Scene(320, 240);
  const auto good = Frame(pic, 320, 240, qx::StreamQuantWord());
  const std::vector<uint8_t> cut(good.begin(), good.begin() + 5 * kS);  // stream cut short
  CamFrameOutcome outcome;

  // Not valid: nothing happens at all, not even the QuantWord update.
  Configure("I420", 320, 240);
  CamStoreFrameValid(dev_.get(), 0);
  EXPECT_EQ(Process(good, &outcome), 0u);
  EXPECT_EQ(outcome, CamFrameOutcome::NotValid);
  EXPECT_EQ(dev_->FrameDecodeState.QuantWord, 0xFFFFFFFFu);
  EXPECT_EQ(CamDriver.AeFrameCounter, 0u);
  CamStoreFrameValid(dev_.get(), 1);

  // Rejected planar frame (also upscaled): empty, no pacing.
  for (const char* name : {"I420", "IYUV"}) {
    Configure(name, 320, 240);
    EXPECT_EQ(Process(cut, &outcome), 0u);
    EXPECT_EQ(outcome, CamFrameOutcome::Rejected);
  }
  Configure("IYUV", 352, 288);
  EXPECT_EQ(Process(cut), 0u);
  EXPECT_EQ(CamDriver.AeFrameCounter + CamDriver.AwbFrameCounter, 0u);

  // Rejected RGB frame: empty, but paced.
  CamDriver.ExposureInterval = CamDriver.WhiteBalanceInterval = 5;
  Configure("RGB24", 320, 240);
  EXPECT_EQ(Process(cut), 0u);
  EXPECT_EQ(CamDriver.AeFrameCounter, 1u);
  EXPECT_EQ(CamDriver.AwbFrameCounter, 1u);

  // A packet out of sequence for the packer (paced too); no packet at all.
  auto bad = good;
  bad[kS] = 7;
  Configure("QXV5", 320, 240);
  EXPECT_EQ(Process(bad), 0u);
  EXPECT_EQ(CamDriver.AeFrameCounter, 2u);
  Configure("QXV0", 320, 240);
  EXPECT_EQ(Process(Frame(pic, 320, 240, 0), 0, &outcome), 0u);
  EXPECT_EQ(outcome, CamFrameOutcome::NoPackets);

  // A format frame processing does not list (its FourCC lies between "QXV1" and "QXV7" as a
  // number): empty, paced.
  Configure("YUY2", 320, 240);
  EXPECT_EQ(Process(good, &outcome), 0u);
  EXPECT_EQ(outcome, CamFrameOutcome::UnlistedFormat);
  EXPECT_EQ(CamDriver.AeFrameCounter, 3u);

  // The cancel path: null buffers, zero lengths.
  uint32_t returned = 77;
  EXPECT_EQ(
      DevFinishFrame(nullptr, dev_.get(), nullptr, nullptr, 0, nullptr, 0, 0, &returned, 0, 0),
      STATUS_SUCCESS);
  EXPECT_EQ(returned, 0u);
}

TEST_F(FrameProcessing, ShortBuffersAreRefusedWithoutWritingPastThem) {
  const auto pic = Scene(320, 240);
  const auto comp = Frame(pic, 320, 240, qx::StreamQuantWord());
  const auto unc = Frame(pic, 320, 240, 0);
  struct Case {
    const char* format;
    uint32_t w, h, bufferLength;
  };
  for (const Case& c : {Case{"I420", 320, 240, 100000}, Case{"I420", 352, 288, 150000},
                        Case{"RGB24", 320, 240, 200000}, Case{"RGB24", 320, 240, 100000},
                        Case{"QXV0", 320, 240, 115199}, Case{"QXV2", 320, 240, 9}}) {
    SCOPED_TRACE(testing::Message() << c.format << " " << c.w << " " << c.bufferLength);
    Configure(c.format, c.w, c.h, c.bufferLength);
    EXPECT_EQ(Process(comp), 0u);
    EXPECT_EQ(Process(unc), 0u);
  }
}

TEST_F(FrameProcessing, QuantWordIsFormedFromTheHeader) {
  const auto pic = Scene(320, 240);
  auto raw = Frame(pic, 320, 240, qx::QxvQuantWord(3));
  Configure("QXV3", 320, 240);  // the packer leaves the tables alone
  EXPECT_EQ(dev_->FrameDecodeState.TablesStale, 1u);
  dev_->FrameDecodeState.TablesStale = 0;
  Process(raw);
  EXPECT_EQ(dev_->FrameDecodeState.QuantWord, qx::QxvQuantWord(3));
  EXPECT_EQ(dev_->FrameDecodeState.TablesStale, 1u);  // first frame after configuration
  dev_->FrameDecodeState.TablesStale = 0;
  Process(raw);
  EXPECT_EQ(dev_->FrameDecodeState.TablesStale, 0u);  // same header bytes
  raw[7] = 0xFF;
  raw[3] = 0x3F;
  Process(raw);
  EXPECT_EQ(dev_->FrameDecodeState.QuantWord, 0x3F0000u | (qx::QxvQuantWord(3) & 0xFFFF));
  EXPECT_EQ(dev_->FrameDecodeState.TablesStale, 1u);
}

TEST_F(FrameProcessing, SnapshotEventDumpAndStoredCount) {
  const auto pic = Scene(320, 240);
  Configure("I420", 320, 240);
  dev_->ButtonPressed = 1;
  CamStoreSnapshotCount(2);
  EXPECT_EQ(Process(Frame(pic, 320, 240, qx::StreamQuantWord())), 115200u);
  EXPECT_EQ(dev_->ButtonPressed, 0u);
  EXPECT_EQ(g_calls.events, 1);
  EXPECT_EQ(g_calls.dumps, 1);
  EXPECT_EQ(g_calls.dumpLength, 115200u);
  Process(Frame(pic, 320, 240, qx::StreamQuantWord()));
  EXPECT_EQ(g_calls.events, 1);
  EXPECT_EQ(g_calls.dumps, 1);  // the dump set the count back to 0

  // RGB: the event, no dump; the count waits.
  Configure("RGB24", 320, 240);
  dev_->ButtonPressed = 1;
  CamStoreSnapshotCount(1);
  Process(Frame(pic, 320, 240, qx::StreamQuantWord()));
  EXPECT_EQ(g_calls.events, 2);
  EXPECT_EQ(g_calls.dumps, 1);
  EXPECT_EQ(CamLoadSnapshotCount(), 1);

  // The stored QXV form carries the settings and the count, and takes one off the count.
  Configure("QXV4", 320, 240);
  CamStoreSnapshotCount(3);
  CamBuildLumaCurve(70);
  CamSetAeMethod(1);
  dev_->VideoSetting = 0x1F1;
  ASSERT_EQ(Process(Frame(pic, 320, 240, qx::QxvQuantWord(4))), 115200u);
  EXPECT_EQ(out_[0], 70);
  EXPECT_EQ(out_[1], 0xF1);
  EXPECT_EQ(out_[2], 1);
  EXPECT_EQ(out_[3], 3);
  EXPECT_EQ(CamLoadSnapshotCount(), 2);
}

TEST_F(FrameProcessing, PacingRunsTheStepsEveryFewFrames) {
  const auto raw = Frame(Scene(160, 120), 160, 120, qx::StreamQuantWord());
  Configure("I420", 160, 120);
  CamDriver.AEiSetting = CamDriver.ExposureInterval = 2;
  CamDriver.AutoWhiteBalanceSetting = 2;  // never runs, the counter still cycles
  CamDriver.AWBiSetting = CamDriver.WhiteBalanceInterval = 0;
  for (int i = 1; i <= 9; ++i) {
    Process(raw);
    EXPECT_EQ(g_calls.exposure, i / 3) << "frame " << i;
  }
  EXPECT_EQ(g_calls.exposureAboveOne, 3);
  EXPECT_EQ(g_calls.whiteBalance, 0);
  CamDriver.AutoWhiteBalanceSetting = 1;
  CamDriver.EXPOSURE = 1;
  for (int i = 0; i < 3; ++i) Process(raw);
  EXPECT_EQ(g_calls.exposure, 3);  // held
  EXPECT_EQ(g_calls.whiteBalance, 3);
}

// Damaged frames of every kind (random bytes behind a start packet, correct or broken sequence
// bytes, any packet count, a raw buffer shorter than the packets it claims) through every output
// format: never a write outside the client's buffer (the guard bytes; ASan sees reads).
TEST_F(FrameProcessing, DamagedFramesStayInsideTheBuffers) {
  std::mt19937 rng(11);
  const char* formats[] = {"I420", "IYUV", "RGB24", "RGB565", "QXV0", "QXV1", "QXV7"};
  const auto good = Frame(Scene(160, 120), 160, 120, qx::StreamQuantWord());
  for (const char* name : formats) {
    for (uint32_t w : {160u, 176u}) {
      SCOPED_TRACE(testing::Message() << name << " " << w);
      Configure(name, w, w == 160 ? 120 : 144);
      for (int i = 0; i < 60; ++i) {
        std::vector<uint8_t> raw(good.size() + (rng() % 3) * kS);
        if (i % 3 == 0) {
          std::copy(good.begin(), good.end(), raw.begin());
          for (int k = 0; k < 20; ++k) raw[rng() % raw.size()] = uint8_t(rng());  // bit damage
        } else {
          for (auto& b : raw) b = uint8_t(rng());
          for (size_t p = 0, e = 0; p < raw.size(); p += kS, e = e >= 254 ? 1 : e + 1)
            if (i % 3 == 1) raw[p] = uint8_t(e);  // sequence bytes in order
        }
        raw[0] = 0;
        const uint32_t claimed = uint32_t(raw.size() / kS) + (i % 5 == 0 ? 3 : 0);
        DevProcessFrame(dev_.get(), out_.data(), length_, raw.data(), uint32_t(raw.size()),
                        claimed);
        for (uint32_t g = 0; g < kGuard; ++g) ASSERT_EQ(out_[length_ + g], 0xA5);
      }
    }
  }
}

// The packet walk reports button presses while frames are processed: no press is lost and the
// packer's decrements and the walk's increments of the shared count all land.
TEST_F(FrameProcessing, SharedFlagsWithThePacketWalk) {
  const auto raw = Frame(Scene(160, 120), 160, 120, qx::QxvQuantWord(4));
  Configure("QXV4", 160, 120);
  constexpr int kPresses = 200;
  std::atomic<bool> done{false};
  std::thread walk([&] {
    for (int i = 0; i < kPresses; ++i) {
      CamStoreButtonPressed(dev_.get(), 1);
      std::atomic_ref<uint8_t>(CamDriver.SnapshotCount).fetch_add(1, std::memory_order_relaxed);
      CamStoreFrameValid(dev_.get(), 1);
      std::this_thread::yield();
    }
    done = true;
  });
  int stored = 0;
  while (!done) {
    ASSERT_EQ(Process(raw), length_);
    stored += out_[3] != 0;  // the count travelled in this frame and was taken off by one
  }
  walk.join();
  ASSERT_EQ(Process(raw), length_);
  stored += out_[3] != 0;
  EXPECT_EQ(int(CamLoadSnapshotCount()), kPresses - stored);
  EXPECT_GE(g_calls.events, 1);
  EXPECT_LE(g_calls.events, kPresses);
}

TEST_F(FrameProcessing, ConfigurationReplacesBuffersByRole) {
  Configure("RGB24", 640, 480);
  EXPECT_EQ(dev_->ConversionBufferSize, 640u * 480 * 36 / 8);
  uint32_t raw = 0;
  const CamVideoFormat i420 = Format("I420", 640, 480);
  ASSERT_EQ(DevConfigureFrameProcessing(dev_.get(), &i420, 1023, &raw), STATUS_SUCCESS);
  EXPECT_EQ(raw, 461373u);
  EXPECT_EQ(dev_->ConversionBufferSize, 640u * 480 * 36 / 8);  // kept for planar, no upscale
  const CamVideoFormat up = Format("IYUV", 176, 144);
  ASSERT_EQ(DevConfigureFrameProcessing(dev_.get(), &up, 0, &raw), STATUS_SUCCESS);
  EXPECT_EQ(raw, 0u);  // no packet size yet
  EXPECT_EQ(dev_->ConversionBufferSize, 152064u);
  EXPECT_GE(dev_->CoefficientBufferSize, 28800u + 8);
  EXPECT_EQ(uintptr_t(dev_->FrameDecodeState.Coefficients) % 8, 0u);
  const CamVideoFormat bad{100, 100, 1, 12, CAM_FOURCC_I420, 15000};
  EXPECT_EQ(DevConfigureFrameProcessing(dev_.get(), &bad, 1023, &raw), STATUS_INVALID_PARAMETER);
  DevReleaseFrameBuffers(dev_.get());
  EXPECT_EQ(dev_->ConversionBuffer, nullptr);
  EXPECT_EQ(dev_->CoefficientBuffer, nullptr);
}

TEST_F(FrameProcessing, BuffersComeFromThePoolAndAFailedOneIsReported) {
  const CamVideoFormat rgb = Format("RGB24", 320, 240);
  uint32_t raw = 0;
  const uint64_t before = rt_->Pool().allocations;
  ASSERT_EQ(DevConfigureFrameProcessing(dev_.get(), &rgb, kS, &raw), STATUS_SUCCESS);
  EXPECT_EQ(rt_->Pool().allocations - before, 3u);  // code table, coefficients, conversion
  for (const auto& block : rt_->LiveBlocks()) EXPECT_EQ(qx::kernel::TagName(block.tag), "Wdm ");
  for (uint64_t n = 1; n <= 3; ++n) {
    rt_->FailNthAllocation(n);
    EXPECT_EQ(DevConfigureFrameProcessing(dev_.get(), &rgb, kS, &raw), STATUS_NO_MEMORY) << n;
    rt_->ClearFaults();
  }
  // A configuration after the failures works again; nothing leaked on the way (teardown).
  ASSERT_EQ(DevConfigureFrameProcessing(dev_.get(), &rgb, kS, &raw), STATUS_SUCCESS);
}

}  // namespace

namespace {

// A frame of one start packet whose bytes are all zero (a transfer buffer the camera never
// wrote): no output in any format.
TEST_F(FrameProcessing, ALoneBlankStartPacketGivesNoFrame) {
  const std::vector<uint8_t> blank(kS, 0);
  for (const char* format : {"I420", "IYUV", "RGB24"}) {
    SCOPED_TRACE(format);
    Configure(format, 320, 240);
    EXPECT_EQ(Process(blank), 0u);
  }
}

}  // namespace
