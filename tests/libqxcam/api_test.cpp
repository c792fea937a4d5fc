// The capture library through its C header only, on the shared library: the device list, the
// formats, polled and callback streams, the controls, two cameras at once, an unplug mid-stream
// and arguments it must refuse.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qxcam/qxcam.h"

namespace {

// The camera and the driver's clock run this much faster than real time; frame processing
// takes real time, and the sanitizers slow it most.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr double kSpeed = 2;
#else
// At 5, the 33.3 ms between two frames passes in about 6.7 ms of real time. Handles open together
// must share one speed: TwoCamerasStreamAtOnceAndShareTheDriver opens a third at kSpeed + 1 and
// gets QXCAM_ERROR_BUSY.
constexpr double kSpeed = 5;
#endif

// Gives each test its own context over a new temporary directory, so a control stored by one test
// cannot change the defaults another expects. Handles made by Open are recorded in handles_ and
// closed by TearDown, which also checks that the close succeeded; a handle opened directly must be
// closed by the test itself.
class Library : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's in place, so it gets the string's own buffer, and
    // dir_ takes the name only afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "qxlib-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // These strings live until SetUp returns. The options hold bare pointers into them, so they
    // need names here and cannot be temporaries inside the assignments below.
    const std::string registry = dir_ + "/registry", state = dir_ + "/root";
    qxcam_init_options o{};
    // The size field must be filled in even when the rest stays zero: RefusesBadArguments shows
    // that qxcam_init rejects a struct whose size is 0.
    o.size = sizeof o;
    o.settings_dir = registry.c_str();
    o.state_dir = state.c_str();
    ASSERT_EQ(qxcam_init(&context_, &o), QXCAM_SUCCESS) << qxcam_error_detail();
  }
  // The order matters: handles belong to the context, and the context has its registry and state
  // below dir_, so the handles go first, then the context, then the directory.
  void TearDown() override {
    for (qxcam_device_handle* h : handles_)
      EXPECT_EQ(qxcam_close(h), QXCAM_SUCCESS) << qxcam_error_detail();
    qxcam_exit(context_);
    std::filesystem::remove_all(dir_);
  }

  // The faults text is passed on as a bare pointer, so it must last until the open is done; the
  // tests give string literals. Null asks for no faults.
  static qxcam_open_options Options(const char* faults = nullptr) {
    qxcam_open_options o{};
    o.size = sizeof o;
    o.speed = kSpeed;
    o.faults = faults;
    return o;
  }
  // Returns null when the open fails. ASSERT macros cannot be used in a function that returns a
  // value, so the failure is only recorded here and each caller has to check the pointer before
  // going on.
  qxcam_device_handle* Open(const char* faults = nullptr) {
    const qxcam_open_options o = Options(faults);
    qxcam_device_handle* h = nullptr;
    EXPECT_EQ(qxcam_open_by_name(context_, "sim", &o, &h), QXCAM_SUCCESS) << qxcam_error_detail();
    if (h != nullptr) handles_.push_back(h);
    return h;
  }
  // Closes a handle of Open now; the close must find nothing left behind.
  void Close(qxcam_device_handle* h) {
    // Taken out of the list first, so TearDown does not close it a second time. h must be in
    // handles_, because erasing the end iterator is undefined.
    handles_.erase(std::find(handles_.begin(), handles_.end(), h));
    EXPECT_EQ(qxcam_close(h), QXCAM_SUCCESS) << qxcam_error_detail();
  }
  // What is not set here stays zero: a null callback makes the stream a polled one, and buffers 0
  // leaves their number to the library.
  static qxcam_stream_params Params(qxcam_pixel_format pixel, uint32_t w, uint32_t h) {
    qxcam_stream_params p{};
    p.size = sizeof p;
    p.pixel = pixel;
    p.width = w;
    p.height = h;
    return p;
  }

  std::string dir_;
  qxcam_context* context_ = nullptr;
  // The handles TearDown still has to close. A handle is added by Open after a successful open and
  // removed by Close.
  std::vector<qxcam_device_handle*> handles_;
};

// Averages the first width * height bytes, which are the Y plane in I420 and IYUV; in RGB24 they
// would be a mix of colour bytes. For 160x120 that is 19200 of the 28800 bytes. The frame must not
// have a zero dimension, since the sum is divided by the pixel count.
uint32_t MeanLuma(const qxcam_frame& f) {
  uint64_t sum = 0;
  const size_t n = size_t(f.width) * f.height;
  for (size_t i = 0; i < n; ++i) sum += f.data[i];
  return uint32_t(sum / n);
}

TEST(LibqxcamErrors, EveryCodeHasItsOwnNameAndASentence) {
  const int codes[] = {QXCAM_SUCCESS,
                       QXCAM_ERROR_IO,
                       QXCAM_ERROR_INVALID_ARG,
                       QXCAM_ERROR_ACCESS,
                       QXCAM_ERROR_NO_DEVICE,
                       QXCAM_ERROR_NOT_FOUND,
                       QXCAM_ERROR_BUSY,
                       QXCAM_ERROR_TIMEOUT,
                       QXCAM_ERROR_OVERFLOW,
                       QXCAM_ERROR_INTERRUPTED,
                       QXCAM_ERROR_NO_MEM,
                       QXCAM_ERROR_NOT_SUPPORTED,
                       QXCAM_ERROR_OUT_OF_RANGE,
                       QXCAM_ERROR_INVALID_MODE,
                       QXCAM_ERROR_CALLBACK_THREAD,
                       QXCAM_ERROR_DRIVER,
                       QXCAM_ERROR_TEARDOWN,
                       QXCAM_ERROR_OTHER};
  // A set drops duplicates, so two codes that share a name or a sentence leave it smaller than the
  // array, and the size checks below fail. A code missing from the array goes unnoticed, so a new
  // one has to be added there by hand.
  std::set<std::string> names, sentences;
  for (int c : codes) {
    names.insert(qxcam_error_name(c));
    sentences.insert(qxcam_strerror(c));
  }
  EXPECT_EQ(names.size(), std::size(codes));
  EXPECT_EQ(sentences.size(), std::size(codes));
  // The fallback name is distinct too, so a single code without a name of its own would pass the
  // size check; this line catches it.
  EXPECT_EQ(names.count("QXCAM_ERROR_UNKNOWN"), 0u);
  EXPECT_STREQ(qxcam_error_name(QXCAM_ERROR_NO_DEVICE), "QXCAM_ERROR_NO_DEVICE");
  EXPECT_STREQ(qxcam_error_name(-1234), "QXCAM_ERROR_UNKNOWN");
  EXPECT_STREQ(qxcam_version(), QXCAM_VERSION_STRING);
}

TEST_F(Library, ListsTheSimulatedCameraFirstAndDevicesOutliveTheList) {
  qxcam_device** list = nullptr;
  const int n = qxcam_get_device_list(context_, &list);
  ASSERT_GE(n, 1) << qxcam_error_detail();
  // The list has one entry more than the count, a null that ends it.
  EXPECT_EQ(list[n], nullptr);
  qxcam_device_info info{};
  ASSERT_EQ(qxcam_get_device_info(list[0], &info), QXCAM_SUCCESS);
  EXPECT_EQ(info.kind, QXCAM_DEVICE_SIM);
  EXPECT_STREQ(info.name, "sim");
  EXPECT_EQ(info.vendor_id, 0xF0C7);
  EXPECT_EQ(info.product_id, 0x0710);
  // With no USB camera attached n is 1 and the loop does not run, so the test needs no hardware.
  for (int i = 1; i < n; ++i) {
    ASSERT_EQ(qxcam_get_device_info(list[i], &info), QXCAM_SUCCESS);
    EXPECT_EQ(info.kind, QXCAM_DEVICE_USB);
  }
  // The list goes, the device kept stays and opens.
  qxcam_device* sim = qxcam_ref_device(list[0]);
  // From here on only the reference taken above keeps sim valid; list and its entries must not be
  // used again.
  qxcam_free_device_list(list, 1);
  const qxcam_open_options o = Options();
  qxcam_device_handle* h = nullptr;
  ASSERT_EQ(qxcam_open(sim, &o, &h), QXCAM_SUCCESS) << qxcam_error_detail();
  EXPECT_EQ(qxcam_get_device(h), sim);
  qxcam_unref_device(sim);  // the handle holds its own reference
  // A null array with a capacity of 0 asks for the count alone. It also shows that the handle
  // still works after the test gave up its reference to the device.
  EXPECT_EQ(qxcam_get_formats(h, nullptr, 0), 15);
  // This handle did not come from Open, so TearDown does not know it and it is closed here, while
  // the context still exists.
  EXPECT_EQ(qxcam_close(h), QXCAM_SUCCESS) << qxcam_error_detail();
}

TEST_F(Library, OffersFifteenFormatsAtThirtyFramesPerSecond) {
  qxcam_device_handle* h = Open();
  ASSERT_NE(h, nullptr);
  // Larger than the 15 formats, so a result that merely echoed the capacity would fail.
  std::vector<qxcam_format> f(20);
  ASSERT_EQ(qxcam_get_formats(h, f.data(), f.size()), 15);
  const uint32_t sizes[5][2] = {{320, 240}, {160, 120}, {176, 144}, {352, 288}, {640, 480}};
  const qxcam_pixel_format pixels[3] = {QXCAM_PIXEL_RGB24, QXCAM_PIXEL_I420, QXCAM_PIXEL_IYUV};
  // The order is by pixel format first, then by size. Index 7 gives 7 / 5 = 1, I420, and 7 % 5 =
  // 2, 176x144: its image size is 176 * 144 * 3 / 2 = 38016 bytes, its stride 176 and its bit rate
  // 38016 * 8 * 30 = 9123840.
  for (uint32_t i = 0; i < 15; ++i) {
    const qxcam_format& x = f[i];
    const uint32_t w = sizes[i % 5][0], ht = sizes[i % 5][1];
    SCOPED_TRACE(x.name + std::string(" ") + std::to_string(x.width));
    EXPECT_EQ(x.index, i);
    EXPECT_EQ(x.pixel, pixels[i / 5]);
    EXPECT_EQ(x.width, w);
    EXPECT_EQ(x.height, ht);
    const bool rgb = x.pixel == QXCAM_PIXEL_RGB24;
    // RGB24 takes three bytes a pixel. The planar formats take one luma byte a pixel and two
    // chroma planes of a quarter of the size each, so one and a half; their stride is that of the
    // luma plane.
    EXPECT_EQ(x.image_size, rgb ? w * ht * 3 : w * ht * 3 / 2);
    EXPECT_EQ(x.stride, rgb ? w * 3 : w);
    EXPECT_EQ(x.flags, rgb ? QXCAM_FORMAT_BOTTOM_UP : 0u);
    EXPECT_EQ(x.bit_rate, x.image_size * 8 * 30);
    // 10000000 units of 100 ns divided by 30 is 333333.33, cut to a whole number; the exact rate
    // is in the fraction 30/1.
    EXPECT_EQ(x.frame_interval_100ns, 333333u);
    EXPECT_EQ(x.fps_numerator, 30u);
    EXPECT_EQ(x.fps_denominator, 1u);
  }
  EXPECT_STREQ(f[5].name, "I420");
  // The first letter is in the lowest byte, so the value is 0x30323449 and its bytes read I420 in
  // little-endian memory.
  EXPECT_EQ(f[5].fourcc, uint32_t('I' | '4' << 8 | '2' << 16 | '0' << 24));
  // A short array gets the first ones, and the count of all.
  std::vector<qxcam_format> two(2);
  EXPECT_EQ(qxcam_get_formats(h, two.data(), two.size()), 15);
  EXPECT_EQ(two[1].width, 160u);
}

TEST_F(Library, PolledStreamDeliversWholeFramesInOrder) {
  qxcam_device_handle* h = Open();
  ASSERT_NE(h, nullptr);
  qxcam_stream_params p = Params(QXCAM_PIXEL_I420, 160, 120);
  // The number matters further down, where holding three frames leaves the stream without a free
  // buffer.
  p.buffers = 3;
  qxcam_format got{};
  ASSERT_EQ(qxcam_start(h, &p, &got), QXCAM_SUCCESS) << qxcam_error_detail();
  EXPECT_EQ(got.pixel, QXCAM_PIXEL_I420);
  EXPECT_EQ(got.width, 160u);
  EXPECT_EQ(got.image_size, 28800u);
  // A second start is refused and must not disturb the running stream, which the state check after
  // it confirms.
  EXPECT_EQ(qxcam_start(h, &p, nullptr), QXCAM_ERROR_INVALID_MODE);
  EXPECT_EQ(qxcam_get_stream_state(h), QXCAM_SUCCESS);

  // A copy and not a pointer, because the frame's buffer goes back to the stream before the next
  // round compares against it.
  qxcam_frame last{};
  for (int i = 0; i < 8; ++i) {
    qxcam_frame* f = nullptr;
    ASSERT_EQ(qxcam_get_frame(h, 10000, &f), QXCAM_SUCCESS) << qxcam_error_detail();
    EXPECT_EQ(f->bytes_used, 28800u);
    EXPECT_EQ(f->capacity, 28800u);
    EXPECT_EQ(f->width, 160u);
    if (i > 0) {
      // Greater and not exactly one more: frames may be skipped, but they must not repeat or come
      // out of order.
      EXPECT_GT(f->sequence, last.sequence);
      EXPECT_GE(f->picture_number, last.picture_number);  // the driver counts by time
      EXPECT_GT(f->presentation_ns, last.presentation_ns);
      EXPECT_GT(f->monotonic_ns, last.monotonic_ns);
    }
    last = *f;
    const uint32_t mean = MeanLuma(*f);
    EXPECT_GT(mean, 20u);  // the test scene, not an empty buffer
    EXPECT_LT(mean, 235u);
    ASSERT_EQ(qxcam_release_frame(h, f), QXCAM_SUCCESS);
    EXPECT_EQ(qxcam_release_frame(h, f), QXCAM_ERROR_INVALID_ARG);  // once only
  }
  // Holding every buffer: the next get says so instead of waiting for ever.
  std::vector<qxcam_frame*> held;
  for (int i = 0; i < 3; ++i) {
    qxcam_frame* f = nullptr;
    ASSERT_EQ(qxcam_get_frame(h, 10000, &f), QXCAM_SUCCESS) << qxcam_error_detail();
    held.push_back(f);
  }
  qxcam_frame* none = nullptr;
  // A time-out of -1 waits without limit. With all three buffers in the caller's hands no frame
  // could be filled, so the wait would never end unless the library checked for this first.
  EXPECT_EQ(qxcam_get_frame(h, -1, &none), QXCAM_ERROR_OVERFLOW);
  EXPECT_EQ(none, nullptr);
  for (qxcam_frame* f : held) EXPECT_EQ(qxcam_release_frame(h, f), QXCAM_SUCCESS);

  ASSERT_EQ(qxcam_stop(h), QXCAM_SUCCESS) << qxcam_error_detail();
  qxcam_stats s{};
  ASSERT_EQ(qxcam_get_stats(h, &s), QXCAM_SUCCESS);
  // Each read given to the driver has come back by the time the stop returns, with or without a
  // picture in it.
  EXPECT_EQ(s.reads_queued, s.reads_completed);
  // Eight frames from the loop and the three held ones. More may have been delivered that nobody
  // fetched before the stop, hence no exact count.
  EXPECT_GE(s.frames_delivered, 11u);
  EXPECT_GT(s.control_requests, 0u);
  EXPECT_GT(s.iso_transfers, 0u);
  EXPECT_EQ(qxcam_stop(h), QXCAM_ERROR_INVALID_MODE);
  qxcam_frame* f = nullptr;
  EXPECT_EQ(qxcam_get_frame(h, 0, &f), QXCAM_ERROR_INVALID_MODE);

  // Again, in another format, on the same handle.
  p = Params(QXCAM_PIXEL_RGB24, 176, 144);
  ASSERT_EQ(qxcam_start(h, &p, &got), QXCAM_SUCCESS) << qxcam_error_detail();
  ASSERT_EQ(qxcam_get_frame(h, 10000, &f), QXCAM_SUCCESS) << qxcam_error_detail();
  EXPECT_EQ(f->bytes_used, 176u * 144 * 3);
  EXPECT_EQ(f->flags, QXCAM_FORMAT_BOTTOM_UP);
  // f is still held here. The stop must succeed all the same, and the pointer is not used after
  // it.
  ASSERT_EQ(qxcam_stop(h), QXCAM_SUCCESS);
}

TEST_F(Library, StartRefusesWhatTheDriverDoesNotOffer) {
  qxcam_device_handle* h = Open();
  ASSERT_NE(h, nullptr);
  // Two kinds of refusal are told apart: a well-formed size the driver does not list gives
  // NOT_FOUND, while a value that makes no sense gives INVALID_ARG. A single zero dimension, as in
  // 320x0, belongs to the second kind; only 0x0 asks for a default size.
  struct Case {
    qxcam_pixel_format pixel;
    uint32_t w, h;
    int code;
  } cases[] = {
      {QXCAM_PIXEL_RGB24, 100, 100, QXCAM_ERROR_NOT_FOUND},
      {QXCAM_PIXEL_I420, 640, 481, QXCAM_ERROR_NOT_FOUND},
      {QXCAM_PIXEL_I420, 320, 0, QXCAM_ERROR_INVALID_ARG},
      {qxcam_pixel_format(9), 320, 240, QXCAM_ERROR_INVALID_ARG},
  };
  for (const Case& c : cases) {
    const qxcam_stream_params p = Params(c.pixel, c.w, c.h);
    EXPECT_EQ(qxcam_start(h, &p, nullptr), c.code) << c.w << "x" << c.h;
    EXPECT_STRNE(qxcam_error_detail(), "");
  }
  qxcam_stream_params p = Params(QXCAM_PIXEL_I420, 0, 0);
  // 1 and 17 buffers are both refused, while 0 is taken below as no wish. The size is 0x0 in all
  // three calls, so only the buffer count can make the first two fail.
  p.buffers = 1;
  EXPECT_EQ(qxcam_start(h, &p, nullptr), QXCAM_ERROR_INVALID_ARG);
  p.buffers = 17;
  EXPECT_EQ(qxcam_start(h, &p, nullptr), QXCAM_ERROR_INVALID_ARG);
  // No size given: the first offered size of the format.
  p.buffers = 0;
  qxcam_format got{};
  ASSERT_EQ(qxcam_start(h, &p, &got), QXCAM_SUCCESS) << qxcam_error_detail();
  EXPECT_EQ(got.width, 320u);
  EXPECT_EQ(got.pixel, QXCAM_PIXEL_I420);
  // The detail text describes the latest call: the failures above left one, and the successful
  // start has emptied it.
  EXPECT_STREQ(qxcam_error_detail(), "");
}

// Shared between the stream's thread, which counts, and the test's thread, which polls the counts,
// so those fields are atomic. caller and handle are plain because they are written before the
// stream starts and only read afterwards. otherThread starts true and a single callback on the
// starting thread turns it false for good.
struct CallbackRecord {
  std::atomic<int> frames{0}, ends{0}, refusedCalls{0}, badFrames{0};
  std::atomic<bool> otherThread{true};
  std::thread::id caller;
  qxcam_device_handle* handle = nullptr;
};

// A null frame marks the end of the stream, as after an unplug, and is counted apart from the
// pictures because there is nothing to read in it.
void OnFrame(const qxcam_frame* f, void* user) {
  auto* r = static_cast<CallbackRecord*>(user);
  if (std::this_thread::get_id() == r->caller) r->otherThread = false;
  if (f == nullptr) {
    ++r->ends;
    return;
  }
  // The size of 160x120 in I420 or IYUV: 19200 * 3 / 2. RGB24 would have 57600 bytes and count as
  // bad, so StartCallbackStream is to be called with the planar formats only.
  if (f->bytes_used != 28800) ++r->badFrames;
  // No library call may be made from here: each is refused.
  qxcam_stats s{};
  if (qxcam_get_stats(r->handle, &s) == QXCAM_ERROR_CALLBACK_THREAD) ++r->refusedCalls;
  // Counted last, so a test that sees n frames also finds the other counts of those n frames
  // complete.
  ++r->frames;
}

// Starts a 160x120 callback stream of `pixel` on h that reports to r.
int StartCallbackStream(qxcam_device_handle* h, qxcam_pixel_format pixel, CallbackRecord* r) {
  // The record is filled before qxcam_start because the first callback may run before that call
  // returns.
  r->caller = std::this_thread::get_id();
  r->handle = h;
  qxcam_stream_params p{};
  p.size = sizeof p;
  p.pixel = pixel;
  p.width = 160;
  p.height = 120;
  p.callback = OnFrame;
  p.user = r;
  return qxcam_start(h, &p, nullptr);
}

TEST_F(Library, CallbackStreamRunsOnItsOwnThreadAndEndsAtStop) {
  qxcam_device_handle* h = Open();
  ASSERT_NE(h, nullptr);
  CallbackRecord r;
  ASSERT_EQ(StartCallbackStream(h, QXCAM_PIXEL_IYUV, &r), QXCAM_SUCCESS) << qxcam_error_detail();
  qxcam_frame* f = nullptr;
  EXPECT_EQ(qxcam_get_frame(h, 0, &f), QXCAM_ERROR_INVALID_MODE);
  // Waits at most 2000 * 10 ms, 20 seconds, and leaves as soon as six frames are there. Running
  // out of time is not an error here; the check on frames after the stop reports it.
  for (int i = 0; i < 2000 && r.frames < 6; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(qxcam_stop(h), QXCAM_SUCCESS);
  // Taken after the stop has returned, so it must be the final count; the comparison after the 100
  // ms pause would show a late callback.
  const int frames = r.frames;
  EXPECT_GE(frames, 6);
  EXPECT_EQ(r.refusedCalls, frames);
  EXPECT_EQ(r.badFrames, 0);
  EXPECT_TRUE(r.otherThread);
  EXPECT_EQ(r.ends, 0);  // a stop is no end of the stream
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(r.frames, frames);  // nothing after the stop
}

TEST_F(Library, StopEndsAWaitForAFrame) {
  // No packet is answered, so no frame comes: the wait can only end through the stop.
  qxcam_device_handle* h = Open("miss=1");
  ASSERT_NE(h, nullptr);
  const qxcam_stream_params p = Params(QXCAM_PIXEL_I420, 160, 120);
  ASSERT_EQ(qxcam_start(h, &p, nullptr), QXCAM_SUCCESS) << qxcam_error_detail();
  // 1 means that the get has not returned yet, which is how the check before the stop tells a
  // waiting thread from a finished one.
  std::atomic<int> result{1};
  std::atomic<bool> waiting{false};
  std::thread waiter([&] {
    qxcam_frame* f = nullptr;
    // Set just before the call, so it proves only that the thread runs. The 200 ms pause below
    // gives it time to get into the wait itself.
    waiting = true;
    result = qxcam_get_frame(h, -1, &f);
  });
  while (!waiting) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(result, 1);  // still waiting
  ASSERT_EQ(qxcam_stop(h), QXCAM_SUCCESS) << qxcam_error_detail();
  // The join comes before the result is read, so the value checked is the one the get returned.
  waiter.join();
  EXPECT_EQ(result, QXCAM_ERROR_INTERRUPTED);
  qxcam_stats s{};
  ASSERT_EQ(qxcam_get_stats(h, &s), QXCAM_SUCCESS);
  EXPECT_EQ(s.frames_delivered, 0u);
  EXPECT_EQ(s.reads_queued, s.reads_completed);
}

TEST_F(Library, ControlsDescribeTheirRangesAndRoundTrip) {
  qxcam_device_handle* h = Open();
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(qxcam_list_controls(h, nullptr, 0), 17);
  // Holds only what differs between the controls; minimum 0 and step 1 are the same for all eight
  // and are checked directly in the loop.
  struct Published {
    uint32_t id;
    const char* name;
    int64_t max, def;
  } published[] = {
      {QXCAM_CONTROL_BRIGHTNESS, "Brightness", 255, 128},
      {QXCAM_CONTROL_CONTRAST, "Contrast", 128, 64},
      {QXCAM_CONTROL_HUE, "Hue", 360, 180},
      {QXCAM_CONTROL_SATURATION, "Saturation", 128, 64},
      {QXCAM_CONTROL_SHARPNESS, "Sharpness", 4, 3},
      {QXCAM_CONTROL_GAMMA, "Gamma", 1, 0},
      {QXCAM_CONTROL_WHITE_BALANCE, "WhiteBalance", 48, 39},
      {QXCAM_CONTROL_BACKLIGHT_COMPENSATION, "BacklightCompensation", 1, 0},
  };
  for (const Published& c : published) {
    SCOPED_TRACE(c.name);
    qxcam_control_info info{};
    ASSERT_EQ(qxcam_describe_control(h, c.id, &info), QXCAM_SUCCESS) << qxcam_error_detail();
    EXPECT_STREQ(info.name, c.name);
    EXPECT_EQ(info.minimum, 0);
    EXPECT_EQ(info.maximum, c.max);
    EXPECT_EQ(info.step, 1);
    EXPECT_EQ(info.default_value, c.def);
    // CAMERA is in the mask but not in the expected value, so the check also fails if a published
    // control is marked as one of the camera's own.
    EXPECT_EQ(info.flags & (QXCAM_CONTROL_READABLE | QXCAM_CONTROL_WRITABLE |
                            QXCAM_CONTROL_PUBLISHED | QXCAM_CONTROL_CAMERA),
              QXCAM_CONTROL_READABLE | QXCAM_CONTROL_WRITABLE | QXCAM_CONTROL_PUBLISHED);
    // A fresh store: the stream is configured with the defaults.
    EXPECT_EQ(info.current, c.def);
    uint32_t id = 0;
    ASSERT_EQ(qxcam_find_control(c.name, &id), QXCAM_SUCCESS);
    EXPECT_EQ(id, c.id);
    // The ends of the range are taken, one past them is refused and changes nothing.
    const int64_t ends[] = {c.max, 0};
    // The maximum is set first and 0 last, so the control stands at 0 when the out-of-range sets
    // are tried, and the final read of 0 shows that neither changed it.
    for (int64_t v : ends) {
      ASSERT_EQ(qxcam_set_control(h, c.id, v, 0), QXCAM_SUCCESS) << v << qxcam_error_detail();
      // Starts outside the range, so a get that reports success without writing a value fails the
      // comparison.
      int64_t now = -1;
      ASSERT_EQ(qxcam_get_control(h, c.id, &now, nullptr), QXCAM_SUCCESS);
      EXPECT_EQ(now, v);
    }
    EXPECT_EQ(qxcam_set_control(h, c.id, c.max + 1, 0), QXCAM_ERROR_OUT_OF_RANGE);
    // The message has to tell the caller the allowed range, for Brightness the text 0..255.
    EXPECT_NE(std::string(qxcam_error_detail()).find("0.." + std::to_string(c.max)),
              std::string::npos);
    EXPECT_EQ(qxcam_set_control(h, c.id, -1, 0), QXCAM_ERROR_OUT_OF_RANGE);
    int64_t now = -1;
    ASSERT_EQ(qxcam_get_control(h, c.id, &now, nullptr), QXCAM_SUCCESS);
    EXPECT_EQ(now, 0);
  }

  // WhiteBalance: automatic on and off through the flags.
  uint32_t flags = 0;
  int64_t v = 0;
  ASSERT_EQ(qxcam_set_control(h, QXCAM_CONTROL_WHITE_BALANCE, 0, QXCAM_CONTROL_VALUE_AUTO),
            QXCAM_SUCCESS)
      << qxcam_error_detail();
  ASSERT_EQ(qxcam_get_control(h, QXCAM_CONTROL_WHITE_BALANCE, &v, &flags), QXCAM_SUCCESS);
  EXPECT_EQ(flags, QXCAM_CONTROL_VALUE_AUTO);
  // A set without the flag turns automatic off again and makes the given value count, so the flags
  // read back as 0.
  ASSERT_EQ(qxcam_set_control(h, QXCAM_CONTROL_WHITE_BALANCE, 20, 0), QXCAM_SUCCESS);
  ASSERT_EQ(qxcam_get_control(h, QXCAM_CONTROL_WHITE_BALANCE, &v, &flags), QXCAM_SUCCESS);
  EXPECT_EQ(v, 20);
  EXPECT_EQ(flags, 0u);
  EXPECT_EQ(qxcam_set_control(h, QXCAM_CONTROL_HUE, 10, QXCAM_CONTROL_VALUE_AUTO),
            QXCAM_ERROR_INVALID_ARG);

  // The camera's own controls: the values the driver takes and uses, read-only and set-only ones.
  // A value outside them (BandWidthSetting 0 would leave the next stream without bandwidth) is
  // refused before it reaches the driver.
  for (const auto& [control, value] :
       {std::pair{QXCAM_CONTROL_AE_METHOD, 4}, std::pair{QXCAM_CONTROL_BANDWIDTH_SETTING, 0},
        std::pair{QXCAM_CONTROL_BANDWIDTH_SETTING, 8}, std::pair{QXCAM_CONTROL_VIDEO_SETTING, 16},
        std::pair{QXCAM_CONTROL_REGISTRY_REQUEST, 22 << 16}})
    EXPECT_EQ(qxcam_set_control(h, control, value, 0), QXCAM_ERROR_OUT_OF_RANGE) << control;
  ASSERT_EQ(qxcam_set_control(h, QXCAM_CONTROL_AEI_SETTING, 5, 0), QXCAM_SUCCESS);
  ASSERT_EQ(qxcam_get_control(h, QXCAM_CONTROL_AEI_SETTING, &v, nullptr), QXCAM_SUCCESS);
  EXPECT_EQ(v, 5);
  // Reading and writing are refused separately: this control can be read but not set, and the
  // snapshot count below cannot be read.
  EXPECT_EQ(qxcam_set_control(h, QXCAM_CONTROL_CHIP_ID, 1, 0), QXCAM_ERROR_NOT_SUPPORTED);
  EXPECT_EQ(qxcam_get_control(h, QXCAM_CONTROL_CHIP_ID, &v, nullptr), QXCAM_SUCCESS);
  EXPECT_EQ(qxcam_get_control(h, QXCAM_CONTROL_SNAPSHOT_COUNT, &v, nullptr),
            QXCAM_ERROR_NOT_SUPPORTED);
  qxcam_control_info info{};
  ASSERT_EQ(qxcam_describe_control(h, QXCAM_CONTROL_REGISTRY_REQUEST, &info), QXCAM_SUCCESS);
  EXPECT_EQ(info.minimum, 1 << 16);  // codes 1..21 in the high 16 bits
  // 21 * 65536 + 65535 = 1441791. The value 22 << 16 refused above is 1441792, the first one past
  // this end.
  EXPECT_EQ(info.maximum, 21 << 16 | 0xFFFF);
  EXPECT_EQ(info.flags & (QXCAM_CONTROL_CAMERA | QXCAM_CONTROL_READABLE | QXCAM_CONTROL_PUBLISHED),
            QXCAM_CONTROL_CAMERA);
  EXPECT_EQ(qxcam_describe_control(h, 7, &info), QXCAM_ERROR_NOT_FOUND);
  uint32_t id = 0;
  // Names are matched without regard to case.
  EXPECT_EQ(qxcam_find_control("backlightCOMPENSATION", &id), QXCAM_SUCCESS);
  EXPECT_EQ(id, uint32_t(QXCAM_CONTROL_BACKLIGHT_COMPENSATION));
  EXPECT_EQ(qxcam_find_control("Zoom", &id), QXCAM_ERROR_NOT_FOUND);
}

TEST_F(Library, SetsBeforeTheStreamHoldOnItAndChangeThePicture) {
  qxcam_device_handle* h = Open();
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(qxcam_set_control(h, QXCAM_CONTROL_BRIGHTNESS, 40, 0), QXCAM_SUCCESS)
      << qxcam_error_detail();
  // The stream opens in another format than the one the controls were set on.
  const qxcam_stream_params p = Params(QXCAM_PIXEL_I420, 160, 120);
  ASSERT_EQ(qxcam_start(h, &p, nullptr), QXCAM_SUCCESS) << qxcam_error_detail();
  int64_t v = 0;
  ASSERT_EQ(qxcam_get_control(h, QXCAM_CONTROL_BRIGHTNESS, &v, nullptr), QXCAM_SUCCESS);
  EXPECT_EQ(v, 40);
  uint32_t dark = 0, bright = 0;
  // Each round overwrites dark, so only the last of 45 frames counts, about 1.5 seconds of camera
  // time after the start. Earlier frames could still show the picture settling, and the same holds
  // for the second loop after the new value.
  for (int i = 0; i < 45; ++i) {
    qxcam_frame* f = nullptr;
    ASSERT_EQ(qxcam_get_frame(h, 10000, &f), QXCAM_SUCCESS) << qxcam_error_detail();
    dark = MeanLuma(*f);
    qxcam_release_frame(h, f);
  }
  ASSERT_EQ(qxcam_set_control(h, QXCAM_CONTROL_BRIGHTNESS, 220, 0), QXCAM_SUCCESS);
  for (int i = 0; i < 45; ++i) {
    qxcam_frame* f = nullptr;
    ASSERT_EQ(qxcam_get_frame(h, 10000, &f), QXCAM_SUCCESS) << qxcam_error_detail();
    bright = MeanLuma(*f);
    qxcam_release_frame(h, f);
  }
  // The margin is added to dark instead of taking the difference, because both are unsigned: with
  // bright below dark, bright - dark would wrap to a huge number and pass.
  EXPECT_LT(dark + 40, bright);
}

TEST_F(Library, TwoCamerasStreamAtOnceAndShareTheDriver) {
  qxcam_device_handle* a = Open();
  qxcam_device_handle* b = Open("seed=7");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // The driver runs at one speed for both.
  qxcam_open_options other = Options();
  // Differs from the speed of the two open cameras, and must be refused while they are open
  // because the driver has a single clock.
  other.speed = kSpeed + 1;
  qxcam_device_handle* c = nullptr;
  EXPECT_EQ(qxcam_open_by_name(context_, "sim", &other, &c), QXCAM_ERROR_BUSY);
  EXPECT_EQ(c, nullptr);

  // Each reads until both have 10 whole frames, so the two streams run at the same time; the
  // frames one takes while the other is reading too are counted.
  struct Side {
    // Each thread writes its own Side and reads the other's while both run, hence atomics.
    std::atomic<int> frames{0}, whileOtherReads{0};
    std::atomic<bool> reading{false};
  } sideA, sideB;
  auto capture = [](qxcam_device_handle* h, qxcam_pixel_format pixel, uint32_t w, uint32_t ht,
                    Side* me, Side* other) {
    const qxcam_stream_params p = Params(pixel, w, ht);
    if (qxcam_start(h, &p, nullptr) != QXCAM_SUCCESS) return;
    me->reading = true;
    // A side that has its ten frames keeps reading until the other has them too. The limit of 3000
    // rounds ends the loop if the other side never gets there, for example because its start
    // failed.
    for (int i = 0; i < 3000 && (me->frames < 10 || other->frames < 10); ++i) {
      qxcam_frame* f = nullptr;
      if (qxcam_get_frame(h, 10000, &f) != QXCAM_SUCCESS) break;
      if (f->bytes_used == size_t(w) * ht * 3 / 2) ++me->frames;
      // Proves real overlap: two streams that ran one after the other would both reach ten frames
      // but leave this count at 0.
      if (other->reading && other->frames < 10) ++me->whileOtherReads;
      qxcam_release_frame(h, f);
    }
    me->reading = false;
    qxcam_stop(h);
  };
  std::thread tb(capture, b, QXCAM_PIXEL_I420, 160, 120, &sideB, &sideA);
  // One camera is read on the test's own thread and the other on tb. A failed start or get only
  // ends that side's loop, and shows up in the frame counts checked after the join.
  capture(a, QXCAM_PIXEL_IYUV, 320, 240, &sideA, &sideB);
  tb.join();
  EXPECT_GE(sideA.frames, 10);
  EXPECT_GE(sideB.frames, 10);
  EXPECT_GT(sideA.whileOtherReads + sideB.whileOtherReads, 0);
  // The camera set's values are the driver's: set through one camera, read through the other.
  ASSERT_EQ(qxcam_set_control(a, QXCAM_CONTROL_AEI_SETTING, 9, 0), QXCAM_SUCCESS);
  int64_t v = 0;
  ASSERT_EQ(qxcam_get_control(b, QXCAM_CONTROL_AEI_SETTING, &v, nullptr), QXCAM_SUCCESS);
  EXPECT_EQ(v, 9);
  // The first closes; the second still runs.
  Close(a);
  const qxcam_stream_params p = Params(QXCAM_PIXEL_I420, 160, 120);
  ASSERT_EQ(qxcam_start(b, &p, nullptr), QXCAM_SUCCESS) << qxcam_error_detail();
  qxcam_frame* f = nullptr;
  // The stream is left running with f still held, so TearDown also checks that closing such a
  // handle succeeds.
  ASSERT_EQ(qxcam_get_frame(b, 10000, &f), QXCAM_SUCCESS) << qxcam_error_detail();
}

TEST_F(Library, UnplugMidStreamEndsWithNoDeviceAndLeavesNothingBehind) {
  qxcam_device_handle* h = Open();
  ASSERT_NE(h, nullptr);
  const qxcam_stream_params p = Params(QXCAM_PIXEL_I420, 160, 120);
  ASSERT_EQ(qxcam_start(h, &p, nullptr), QXCAM_SUCCESS) << qxcam_error_detail();
  qxcam_frame* f = nullptr;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(qxcam_get_frame(h, 10000, &f), QXCAM_SUCCESS) << qxcam_error_detail();
    qxcam_release_frame(h, f);
  }
  ASSERT_EQ(qxcam_sim(h, QXCAM_SIM_UNPLUG), QXCAM_SUCCESS);
  int r = QXCAM_SUCCESS;
  int after = 0;  // frames already on their way when the camera went
  // Frames completed before the unplug may still be handed out. The bound of 50 turns a stream
  // that never reports the loss into a failure instead of an endless loop.
  for (; after < 50; ++after) {
    r = qxcam_get_frame(h, 10000, &f);
    if (r != QXCAM_SUCCESS) break;
    qxcam_release_frame(h, f);
  }
  EXPECT_EQ(r, QXCAM_ERROR_NO_DEVICE) << qxcam_error_detail();
  EXPECT_LT(after, 50);
  // The loss is lasting: a get that does not wait reports it again, and so does the stream state.
  EXPECT_EQ(qxcam_get_frame(h, 0, &f), QXCAM_ERROR_NO_DEVICE);
  EXPECT_EQ(qxcam_get_stream_state(h), QXCAM_ERROR_NO_DEVICE);
  // An unplugged stream still has to be stopped, and that stop succeeds; it is not treated as
  // already stopped, which would give INVALID_MODE.
  EXPECT_EQ(qxcam_stop(h), QXCAM_SUCCESS) << qxcam_error_detail();
  qxcam_stats s{};
  ASSERT_EQ(qxcam_get_stats(h, &s), QXCAM_SUCCESS);
  EXPECT_EQ(s.reads_queued, s.reads_completed);
  // Closing takes the machine down: no request, timer or pool block of the driver is left.
  Close(h);
}

TEST_F(Library, UnplugEndsACallbackStreamWithOneLastCall) {
  qxcam_device_handle* h = Open();
  ASSERT_NE(h, nullptr);
  CallbackRecord r;
  ASSERT_EQ(StartCallbackStream(h, QXCAM_PIXEL_I420, &r), QXCAM_SUCCESS) << qxcam_error_detail();
  for (int i = 0; i < 3000 && r.frames < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(r.frames, 2);
  EXPECT_EQ(r.ends, 0);
  ASSERT_EQ(qxcam_sim(h, QXCAM_SIM_UNPLUG), QXCAM_SUCCESS);
  for (int i = 0; i < 3000 && r.ends == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Exactly one end call. The stream state and the stop below then behave as they do for a polled
  // stream after an unplug.
  EXPECT_EQ(r.ends, 1);
  EXPECT_EQ(qxcam_get_stream_state(h), QXCAM_ERROR_NO_DEVICE);
  EXPECT_EQ(qxcam_stop(h), QXCAM_SUCCESS);
  Close(h);
}

TEST_F(Library, RefusesBadArguments) {
  qxcam_device_handle* h = Open();
  ASSERT_NE(h, nullptr);
  qxcam_open_options o = Options();
  qxcam_device_handle* none = nullptr;
  // From here to the end of the test this name hides the fixture's Open, so h has to be opened
  // above it.
  struct Open {
    const char* name;
    const char* faults;
    double speed;
    const char* y4m;
    int code;
  } opens[] = {
      {"bogus", nullptr, kSpeed, nullptr, QXCAM_ERROR_INVALID_ARG},
      {"usb:zz", nullptr, kSpeed, nullptr,
       qxcam_has_capability(QXCAM_CAP_USB) ? QXCAM_ERROR_INVALID_ARG : QXCAM_ERROR_NOT_SUPPORTED},
      {"sim", "wobble=1", kSpeed, nullptr, QXCAM_ERROR_INVALID_ARG},
      {"sim", nullptr, 0.5, nullptr, QXCAM_ERROR_INVALID_ARG},
      {"sim", nullptr, 1001, nullptr, QXCAM_ERROR_INVALID_ARG},
      {"sim", nullptr, kSpeed, "/nonexistent/a.y4m", QXCAM_ERROR_IO},
  };
  // One options struct serves all cases, so each round sets faults, speed and y4m anew, and
  // nothing of the previous case remains. The handle must stay null and a message must be left
  // after each refusal.
  for (const Open& c : opens) {
    o.faults = c.faults;
    o.speed = c.speed;
    o.y4m = c.y4m;
    EXPECT_EQ(qxcam_open_by_name(context_, c.name, &o, &none), c.code) << c.name;
    EXPECT_EQ(none, nullptr);
    EXPECT_STRNE(qxcam_error_detail(), "") << c.name;
  }
  o = Options();
  o.size = sizeof o.size;  // shorter than any version of the struct
  EXPECT_EQ(qxcam_open_by_name(context_, "sim", &o, &none), QXCAM_ERROR_INVALID_ARG);
  EXPECT_EQ(qxcam_open_by_name(context_, nullptr, nullptr, &none), QXCAM_ERROR_INVALID_ARG);
  EXPECT_EQ(qxcam_open_by_name(context_, "sim", nullptr, nullptr), QXCAM_ERROR_INVALID_ARG);
  EXPECT_EQ(qxcam_open(nullptr, nullptr, &none), QXCAM_ERROR_INVALID_ARG);
  EXPECT_EQ(qxcam_init(nullptr, nullptr), QXCAM_ERROR_INVALID_ARG);
  qxcam_init_options io{};
  qxcam_context* ctx = nullptr;
  EXPECT_EQ(qxcam_init(&ctx, &io), QXCAM_ERROR_INVALID_ARG);  // size not set
  EXPECT_EQ(qxcam_get_device_list(nullptr, nullptr), QXCAM_ERROR_INVALID_ARG);
  EXPECT_EQ(qxcam_get_device_info(nullptr, nullptr), QXCAM_ERROR_INVALID_ARG);
  EXPECT_EQ(qxcam_get_formats(nullptr, nullptr, 0), QXCAM_ERROR_INVALID_ARG);
  // Null with room for three formats is a mistake, unlike null with 0, which asks for the count.
  EXPECT_EQ(qxcam_get_formats(h, nullptr, 3), QXCAM_ERROR_INVALID_ARG);
  EXPECT_EQ(qxcam_start(h, nullptr, nullptr), QXCAM_ERROR_INVALID_ARG);
  qxcam_stream_params p = Params(QXCAM_PIXEL_I420, 160, 120);
  p.size = 0;
  EXPECT_EQ(qxcam_start(h, &p, nullptr), QXCAM_ERROR_INVALID_ARG);
  // No stream is running, yet the answer is INVALID_ARG and not INVALID_MODE: the arguments are
  // checked before the state.
  EXPECT_EQ(qxcam_get_frame(h, 0, nullptr), QXCAM_ERROR_INVALID_ARG);
  int64_t v = 0;
  EXPECT_EQ(qxcam_get_control(h, QXCAM_CONTROL_BRIGHTNESS, nullptr, nullptr),
            QXCAM_ERROR_INVALID_ARG);
  EXPECT_EQ(qxcam_get_control(nullptr, QXCAM_CONTROL_BRIGHTNESS, &v, nullptr),
            QXCAM_ERROR_INVALID_ARG);
  EXPECT_EQ(qxcam_get_stats(h, nullptr), QXCAM_ERROR_INVALID_ARG);
  EXPECT_EQ(qxcam_sim(h, qxcam_sim_action(99)), QXCAM_ERROR_INVALID_ARG);
  // Null is accepted by close and by exit, so cleanup code may call them for something that was
  // never opened.
  EXPECT_EQ(qxcam_close(nullptr), QXCAM_SUCCESS);
  qxcam_exit(nullptr);

  // A frame that is not the stream's, and a wait with a bad time-out.
  p = Params(QXCAM_PIXEL_I420, 160, 120);
  ASSERT_EQ(qxcam_start(h, &p, nullptr), QXCAM_SUCCESS) << qxcam_error_detail();
  // Zeroed and on the test's stack, not handed out by qxcam_get_frame, so the stream has to refuse
  // it.
  qxcam_frame foreign{};
  EXPECT_EQ(qxcam_release_frame(h, &foreign), QXCAM_ERROR_INVALID_ARG);
  qxcam_frame* f = nullptr;
  // Only -1 is shown to mean an unlimited wait; -2 is refused and does not count as the same.
  EXPECT_EQ(qxcam_get_frame(h, -2, &f), QXCAM_ERROR_INVALID_ARG);
  ASSERT_EQ(qxcam_get_frame(h, 10000, &f), QXCAM_SUCCESS);
  EXPECT_STREQ(qxcam_error_detail(), "");
}

TEST_F(Library, UnwritableSettingsStoreFailsTheOpen) {
  const std::string file = dir_ + "/file";
  ASSERT_TRUE(std::fopen(file.c_str(), "w") != nullptr);
  // The path leads through a regular file, so no directory can be made below it, even when the
  // test runs as root, whom permission bits would not stop.
  const std::string store = file + "/registry";
  qxcam_init_options io{};
  io.size = sizeof io;
  io.settings_dir = store.c_str();
  qxcam_context* ctx = nullptr;
  // The context is created without complaint; the unusable store is reported only when a camera is
  // opened.
  ASSERT_EQ(qxcam_init(&ctx, &io), QXCAM_SUCCESS);
  const qxcam_open_options o = Options();
  qxcam_device_handle* h = nullptr;
  EXPECT_EQ(qxcam_open_by_name(ctx, "sim", &o, &h), QXCAM_ERROR_IO);
  EXPECT_NE(std::string(qxcam_error_detail()).find("settings store"), std::string::npos);
  // This context is separate from the fixture's context_ and no handle was opened on it, so it is
  // released here.
  qxcam_exit(ctx);
}

}  // namespace
