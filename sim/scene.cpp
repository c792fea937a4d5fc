/*
 * Produces planar 4:2:0 pictures for a requested size and time from a panned canvas, a grey ramp
 * or the looped frames of a y4m file. A picture follows from the arguments of Render and from data
 * loaded beforehand or cached per size, so no playback position is stored. The name parser picks a
 * built-in source and works out a light, which is handed back beside the source and not applied to
 * the samples here.
 */
#include "sim/scene.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "encoder/test_picture.h"

namespace qx::sim {
namespace {

// The built-in picture, drawn once per size on a canvas a quarter wider than the view, seen
// through a view that pans slowly across it and back (4 s each way), so that every frame differs
// while costing only a copy.
class TestScene final : public SceneSource {
 public:
  void Render(uint32_t width, uint32_t height, uint64_t ms, std::span<uint8_t> out) override {
    const size_t luma = size_t(width) * height;
    // Odd sizes are turned away because the plane offsets and half-width copies below need exact
    // halves; the buffer is then left as it was.
    if (out.size() < luma * 3 / 2 || width == 0 || height == 0 || width % 2 || height % 2) return;
    Canvas* canvas = CanvasFor(width, height);
    const uint32_t extra = canvas->width - width;
    const uint64_t phase = ms % 8000;
    const uint64_t pos = phase < 4000 ? phase : 8000 - phase;
    // At 640 wide the canvas is 800, so extra is 160: 1000 ms and 7000 ms both give offset 40, and
    // 4000 ms gives 160, where the view ends exactly at the canvas edge. The offset is kept even
    // so that offset / 2 names the matching chroma column.
    const uint32_t offset = uint32_t(pos * extra / 4000) & ~1u;
    const uint8_t* cy = canvas->pixels.data();
    const uint8_t* cu = cy + size_t(canvas->width) * height;
    const uint8_t* cv = cu + size_t(canvas->width / 2) * (height / 2);
    uint8_t* y = out.data();
    uint8_t* u = y + luma;
    uint8_t* v = u + luma / 4;
    for (uint32_t r = 0; r < height; ++r)
      std::memcpy(y + size_t(r) * width, cy + size_t(r) * canvas->width + offset, width);
    for (uint32_t r = 0; r < height / 2; ++r) {
      const size_t from = size_t(r) * (canvas->width / 2) + offset / 2;
      std::memcpy(u + size_t(r) * (width / 2), cu + from, width / 2);
      std::memcpy(v + size_t(r) * (width / 2), cv + from, width / 2);
    }
  }
  uint32_t PeriodMs() const override { return 33; }
  std::string Describe() const override { return "test"; }

 private:
  struct Canvas {
    uint32_t width = 0, height = 0, viewWidth = 0;
    std::vector<uint8_t> pixels;
  };
  // Made on the first picture at a size (a stream's configuration), kept for later ones.
  Canvas* CanvasFor(uint32_t width, uint32_t height) {
    // The returned pointer holds only until another size is added, as push_back may move the
    // elements; Render uses it at once.
    for (Canvas& c : canvases_)
      if (c.viewWidth == width && c.height == height) return &c;
    Canvas c;
    c.viewWidth = width;
    // Rounded up to a multiple of 4, so the chroma stride is a whole number: 642 gives 804.
    c.width = (width + width / 4 + 3) & ~3u;
    c.height = height;
    c.pixels.resize(size_t(c.width) * height * 3 / 2);
    qx::GenerateTestPicture(c.width, height, c.pixels, 0);
    canvases_.push_back(std::move(c));
    return &canvases_.back();
  }
  std::vector<Canvas> canvases_;
};

class GreyScene final : public SceneSource {
 public:
  void Render(uint32_t width, uint32_t height, uint64_t ms, std::span<uint8_t> out) override {
    const size_t luma = size_t(width) * height;
    if (out.size() < luma * 3 / 2) return;
    // At 640 wide, column 320 gets 128 and the last column 159.
    for (uint32_t x = 0; x < width; ++x) out[x] = uint8_t(96 + 64 * x / width);
    for (uint32_t y = 1; y < height; ++y) std::memcpy(&out[size_t(y) * width], &out[0], width);
    // U and V lie back to back, luma / 4 bytes each, so one fill makes both neutral.
    std::memset(&out[luma], 128, luma / 2);
  }
  uint32_t PeriodMs() const override { return 1000; }
  std::string Describe() const override { return "grey"; }
};

class Y4mScene final : public SceneSource {
 public:
  // Size and rate of the file, not of the picture asked for; 30/1 stands when the header has no F
  // field.
  uint32_t width = 0, height = 0, rateNum = 30, rateDen = 1;
  std::vector<std::vector<uint8_t>> frames;
  std::string path;

  void Render(uint32_t w, uint32_t h, uint64_t ms, std::span<uint8_t> out) override {
    if (out.size() < size_t(w) * h * 3 / 2 || frames.empty()) return;
    // At 30000/1001, 1000 ms gives 29, which with 10 frames loaded wraps to frame 9.
    const uint64_t index = ms * rateNum / (uint64_t(1000) * rateDen) % frames.size();
    const uint8_t* src = frames[index].data();
    // Chroma sizes round up for odd files (5 wide has 3 samples) and must agree with frameBytes in
    // LoadY4mScene.
    const uint32_t cw = (width + 1) / 2, ch = (height + 1) / 2;
    const uint8_t* srcU = src + size_t(width) * height;
    const uint8_t* srcV = srcU + size_t(cw) * ch;
    uint8_t* y = out.data();
    uint8_t* u = y + size_t(w) * h;
    uint8_t* v = u + size_t(w / 2) * (h / 2);
    for (uint32_t r = 0; r < h; ++r) {
      // The division rounds down, so scaling 240 rows to 480 reads row 239 for the last one and
      // stays inside the source.
      const uint8_t* row = src + size_t(uint64_t(r) * height / h) * width;
      for (uint32_t c = 0; c < w; ++c) y[size_t(r) * w + c] = row[uint64_t(c) * width / w];
    }
    for (uint32_t r = 0; r < h / 2; ++r) {
      const size_t sr = size_t(uint64_t(r) * ch / (h / 2)) * cw;
      for (uint32_t c = 0; c < w / 2; ++c) {
        const size_t sc = size_t(uint64_t(c) * cw / (w / 2));
        u[size_t(r) * (w / 2) + c] = srcU[sr + sc];
        v[size_t(r) * (w / 2) + c] = srcV[sr + sc];
      }
    }
  }
  uint32_t PeriodMs() const override {
    // 30000/1001 gives 33 ms; rates above 1000 a second would round to 0 and are held at 1.
    return std::max<uint32_t>(1,
                              uint32_t(uint64_t(1000) * rateDen / std::max<uint32_t>(1, rateNum)));
  }
  std::string Describe() const override { return "y4m " + path; }
};

// Succeeds only when the whole text is a number that fits: "640x", an empty value and an overflow
// fail. *out may have changed even on failure.
bool ParseUint(std::string_view s, uint32_t* out) {
  const auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace

std::unique_ptr<SceneSource> MakeTestScene() {
  return std::make_unique<TestScene>();
}
std::unique_ptr<SceneSource> MakeGreyScene() {
  return std::make_unique<GreyScene>();
}

std::unique_ptr<SceneSource> LoadY4mScene(const std::string& path, std::string* error,
                                          size_t maxBytes) {
  auto fail = [&](const std::string& why) {
    if (error) *error = path + ": " + why;
    return std::unique_ptr<SceneSource>();
  };
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return fail(std::string("cannot open: ") + std::strerror(errno));
  auto readLine = [&](std::string* line) {
    line->clear();
    for (int c; (c = std::fgetc(f.get())) != EOF;) {
      if (c == '\n') return true;
      if (line->size() > 4096) return false;
      line->push_back(char(c));
    }
    return false;
  };
  auto scene = std::make_unique<Y4mScene>();
  scene->path = path;
  std::string line;
  if (!readLine(&line) || line.rfind("YUV4MPEG2", 0) != 0) return fail("not a y4m file");
  std::string_view rest(line);
  rest.remove_prefix(9);
  while (!rest.empty()) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const size_t end = std::min(rest.find(' '), rest.size());
    const std::string_view token = rest.substr(0, end);
    rest.remove_prefix(end);
    // Trailing spaces leave an empty token, which has no first character to switch on.
    if (token.empty()) continue;
    const std::string_view value = token.substr(1);
    switch (token[0]) {
      case 'W':
        if (!ParseUint(value, &scene->width)) return fail("bad width");
        break;
      case 'H':
        if (!ParseUint(value, &scene->height)) return fail("bad height");
        break;
      case 'F': {
        const size_t colon = value.find(':');
        if (colon == std::string_view::npos ||
            !ParseUint(value.substr(0, colon), &scene->rateNum) ||
            !ParseUint(value.substr(colon + 1), &scene->rateDen) || scene->rateNum == 0 ||
            scene->rateDen == 0)
          return fail("bad frame rate");
        break;
      }
      case 'C':
        // Tags such as 420jpeg pass; 420p10 is refused because its samples need more than the one
        // byte that frameBytes counts.
        if (value.rfind("420", 0) != 0 || value.find("p1") != std::string_view::npos)
          return fail("colour space C" + std::string(value) + " is not supported (4:2:0 only)");
        break;
      default:
        break;  // interlacing, aspect, comments: not needed
    }
  }
  if (scene->width == 0 || scene->height == 0 || scene->width > 8192 || scene->height > 8192)
    return fail("missing or unsupported picture size");
  const size_t frameBytes = size_t(scene->width) * scene->height +
                            2 * size_t((scene->width + 1) / 2) * ((scene->height + 1) / 2);
  while (readLine(&line)) {
    if (line.rfind("FRAME", 0) != 0) return fail("damaged frame marker");
    // Reaching the limit ends loading but keeps the earlier frames: 640x480 takes 460800 bytes a
    // frame, so the default limit holds 582.
    if ((scene->frames.size() + 1) * frameBytes > maxBytes) break;
    std::vector<uint8_t> frame(frameBytes);
    if (std::fread(frame.data(), 1, frameBytes, f.get()) != frameBytes) break;  // cut short
    scene->frames.push_back(std::move(frame));
  }
  if (scene->frames.empty()) return fail("no complete frame");
  return scene;
}

bool MakeNamedScene(std::string_view name, SceneChoice* choice, std::string* error) {
  std::string_view base;
  SceneLight light;
  bool first = true;
  while (!name.empty()) {
    const size_t dash = std::min(name.find('-'), name.size());
    const std::string_view part = name.substr(0, dash);
    name.remove_prefix(std::min(dash + 1, name.size()));
    if (first && (part == "test" || part == "grey" || part == "gray")) {
      base = part;
    } else if (part == "dark") {
      light.red /= 2, light.green /= 2, light.blue /= 2;
    } else if (part == "blue") {
      // From full light this gives red 179 and blue 358; after "dark" it gives 89 and 179.
      // Modifiers act in turn, and a repeated one acts again.
      light.red = light.red * 7 / 10;
      light.blue = light.blue * 14 / 10;
    } else {
      if (error)
        *error = "unknown scene '" + std::string(part) +
                 "' (test, grey, with -dark or -blue, e.g. grey-dark-blue)";
      return false;
    }
    first = false;
  }
  // An empty base, from an empty name or modifiers alone, falls to the test scene. choice is
  // written only here, so a failed parse leaves it unchanged.
  choice->source = base == "grey" || base == "gray" ? MakeGreyScene() : MakeTestScene();
  choice->light = light;
  return true;
}

}  // namespace qx::sim
