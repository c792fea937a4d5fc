// What `qxcam capture` makes of delivered frames: a y4m video (file or stdout), one PNG per
// frame, the frame bytes as delivered, and the JSON records (usb log lines, stats).
//
// Delivered frames are either planar 4:2:0 (I420/IYUV: Y, then U, then V, rows top to bottom)
// or bottom-up 24-bit RGB (B, G, R). The camera's YUV is full range (the driver converts it to
// RGB with Y + 1.402 Cr and so on), so RGB frames go into y4m as full-range 4:4:4 with the
// same equations inverted, and PNGs of planar frames use the driver's equations.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "support/output_file.h"

namespace qxtool {

enum class PixelLayout { kPlanar420, kRgb24 };

// Bytes of one delivered frame.
size_t FrameBytes(PixelLayout layout, uint32_t width, uint32_t height);

// Bottom-up BGR rows (stride 3W rounded up to 4 bytes) to full-range planar 4:4:4 (Y, Cb, Cr
// planes of W x H, top to bottom).
void Rgb24ToYuv444(std::span<const uint8_t> bitmap, uint32_t width, uint32_t height,
                   std::span<uint8_t> out);
// Planar 4:2:0 (full range) to bottom-up BGR rows of stride 3W rounded up to 4.
void Yuv420ToRgb24(std::span<const uint8_t> picture, uint32_t width, uint32_t height,
                   std::span<uint8_t> bitmap);

// Whole frames into an output (support/output_file.h: a replacement renamed into place at
// the end, or a stream). After a failed write a file is cut back to the end of the last whole
// frame, so that what is kept never ends inside a frame.
class FrameFile {
 public:
  // False with Error() and ErrorCode() (the shared exit codes).
  bool Open(const std::string& path);
  // Writes the pieces of one frame together; false (and the frame left out) on failure.
  bool Write(std::span<const uint8_t> a, std::span<const uint8_t> b = {});
  bool Commit() { return file_.Commit(); }
  bool CommitWithoutReplacing(std::string* kept) { return file_.CommitWithoutReplacing(kept); }
  void Abandon() { file_.Abandon(); }
  const std::string& Error() const { return file_.Error(); }
  int ErrorCode() const { return file_.ErrorCode(); }

 private:
  OutputFile file_;
  uint64_t whole_ = 0;  // bytes of whole frames
};

// A y4m stream of delivered frames: planar frames as they are (C420jpeg), RGB frames as 4:4:4
// (C444); both marked full range.
class Y4mVideo {
 public:
  // False with Error() and ErrorCode().
  bool Open(const std::string& path, PixelLayout layout, uint32_t width, uint32_t height);
  // False when the frame is short or the write failed (see Error()).
  bool WriteFrame(std::span<const uint8_t> frame);
  bool Commit() { return file_.Commit(); }
  bool CommitWithoutReplacing(std::string* kept) { return file_.CommitWithoutReplacing(kept); }
  void Abandon() { file_.Abandon(); }
  const std::string& Error() const { return file_.Error(); }
  int ErrorCode() const { return file_.ErrorCode(); }
  uint64_t Frames() const { return frames_; }
  static std::string Header(PixelLayout layout, uint32_t width, uint32_t height);

 private:
  FrameFile file_;
  PixelLayout layout_ = PixelLayout::kPlanar420;
  uint32_t width_ = 0, height_ = 0;
  std::vector<uint8_t> scratch_;  // 4:4:4 planes of an RGB frame
  uint64_t frames_ = 0;
};

// One PNG per frame in a directory: DIR/frame-000000.png, ... (each one an output of its own).
class PngFrames {
 public:
  bool Open(const std::string& dir, PixelLayout layout, uint32_t width, uint32_t height,
            std::string* why);
  bool WriteFrame(std::span<const uint8_t> frame, std::string* why);
  std::string NameOf(uint64_t index) const;
  uint64_t Frames() const { return frames_; }

 private:
  std::string dir_;
  PixelLayout layout_ = PixelLayout::kPlanar420;
  uint32_t width_ = 0, height_ = 0;
  std::vector<uint8_t> bitmap_;
  uint64_t frames_ = 0;
};

// One control request the camera received, as a JSON line (no newline):
// {"bmRequestType":N,"bRequest":N,"wValue":N,"wIndex":N,"wLength":N,"data":"HEX"}
// `failure` non-empty adds "result":failure (a request the camera stalled or never answered).
std::string UsbLogLine(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                       uint16_t length, std::span<const uint8_t> data,
                       const std::string& failure = {});

// A flat JSON object of named numbers, in the order given.
std::string JsonObject(const std::vector<std::pair<std::string, double>>& fields);

}  // namespace qxtool
