// qxcamsrc on the simulated camera through GstHarness: every offered format and refused ones,
// buffer sizes and timestamps, upright pictures, the colour balance, num-buffers, a flush while
// the element waits for a frame, an unplug, and the device provider.
#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gst/video/colorbalance.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

// A private state folder for the camera's settings, and GStreamer set up once.
class GstEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // string literal.
    char dir[] = "/tmp/qxcam-gst-test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    // Set before gst_init and before the first element exists, so the plugin cannot pick up the
    // user's own state folder. The final 1 replaces a value already in the environment.
    setenv("XDG_STATE_HOME", dir, 1);
    gst_init(nullptr, nullptr);
    // Fatal on purpose: after a fatal failure in a global SetUp googletest runs none of the tests,
    // which would otherwise go on with null elements.
    ASSERT_NE(gst_element_factory_find("qxcamsrc"), nullptr)
        << "the qxcam plugin was not found (GST_PLUGIN_PATH=" << getenv("GST_PLUGIN_PATH") << ")";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};
// Registered during static initialisation, ahead of RUN_ALL_TESTS; googletest owns the object and
// deletes it. The pointer is kept for WriteTopWhiteY4m, which writes into dir_. That member is
// empty until SetUp has run, so use it from test bodies and not from another static initialiser.
GstEnvironment* const env =
    static_cast<GstEnvironment*>(::testing::AddGlobalTestEnvironment(new GstEnvironment));

// Teardown takes the element to NULL and stops its streaming thread, so a test that leaves early
// through a failed ASSERT still shuts the camera stream down.
struct HarnessDeleter {
  void operator()(GstHarness* h) const { gst_harness_teardown(h); }
};
using Harness = std::unique_ptr<GstHarness, HarnessDeleter>;

// A harness on qxcamsrc with the given properties ("scene=grey sim-faults=...") and sink caps;
// its element posts to a bus of its own.
Harness MakeHarness(const std::string& caps, const std::string& props = "") {
  // Properties go into the launch line because several, such as num-buffers and sim-faults, have
  // to be in place before the element starts.
  GstHarness* h =
      gst_harness_new_parse(("qxcamsrc " + props).c_str());  // the element is the harness's own
  // The sink caps must be set before gst_harness_play, since the source negotiates against them as
  // it starts.
  if (!caps.empty()) gst_harness_set_sink_caps_str(h, caps.c_str());
  GstBus* bus = gst_bus_new();
  // There is no pipeline to supply a bus, and without one WaitForError would have nothing to read.
  // The element takes its own reference, so the local one is dropped next.
  gst_element_set_bus(h->element, bus);
  gst_object_unref(bus);
  return Harness(h);
}

// The harness wraps the parsed launch line in a bin, so h->element is not qxcamsrc itself. Tests
// that need its properties, pad or interfaces look it up here by factory name and unref it at
// their end.
GstElement* Source(GstHarness* h) {
  return gst_harness_find_element(h, "qxcamsrc");  // a new reference
}

// The first error on the element's bus within `seconds`, as "message | debug", or "".
std::string WaitForError(GstHarness* h, int seconds) {
  GstBus* bus = gst_element_get_bus(h->element);
  // A filtered pop discards the messages it passes over, so a test that also wants QoS messages
  // must read them before calling this. With 0 seconds it reports an error already posted and does
  // not wait.
  GstMessage* m = gst_bus_timed_pop_filtered(bus, seconds * GST_SECOND, GST_MESSAGE_ERROR);
  gst_object_unref(bus);
  if (m == nullptr) return "";
  GError* e = nullptr;
  gchar* debug = nullptr;
  gst_message_parse_error(m, &e, &debug);
  // The debug part may be null. Callers search the joined text, so it does not matter which half
  // holds the words they look for.
  std::string text = std::string(e->message) + " | " + (debug != nullptr ? debug : "");
  g_error_free(e);
  g_free(debug);
  gst_message_unref(m);
  return text;
}

struct Offered {
  const char* format;
  int width, height;
};
// Two formats at five sizes. The device provider test expects the same ten as caps structures, so
// a format added here has to be added to its count too.
constexpr Offered kOffered[] = {
    {"I420", 160, 120}, {"I420", 176, 144}, {"I420", 320, 240}, {"I420", 352, 288},
    {"I420", 640, 480}, {"BGR", 160, 120},  {"BGR", 176, 144},  {"BGR", 320, 240},
    {"BGR", 352, 288},  {"BGR", 640, 480},
};

std::string CapsOf(const Offered& o) {
  return std::string("video/x-raw,format=") + o.format + ",width=" + std::to_string(o.width) +
         ",height=" + std::to_string(o.height) + ",framerate=30/1";
}

// I420 is a full luma plane and two quarter-size chroma planes: 160x120 gives 19200 * 3 / 2 =
// 28800 bytes. BGR takes three bytes a pixel: 176x144 gives 76032. There is no term for row
// padding, which holds because the widths in kOffered are multiples of 8 and their rows already
// end on four-byte boundaries.
size_t FrameBytes(const Offered& o) {
  const size_t pixels = static_cast<size_t>(o.width) * o.height;
  return std::strcmp(o.format, "I420") == 0 ? pixels * 3 / 2 : pixels * 3;
}

TEST(GstQxcamSrc, DeliversEveryOfferedFormatWithIncreasingTimestamps) {
  for (const Offered& o : kOffered) {
    SCOPED_TRACE(CapsOf(o));
    // The harness lives for one round, so the camera is closed again before the next format opens
    // it.
    Harness h = MakeHarness(CapsOf(o));
    gst_harness_play(h.get());
    GstClockTime last = GST_CLOCK_TIME_NONE;
    for (int i = 0; i < 4; ++i) {
      GstBuffer* b = gst_harness_pull(h.get());
      ASSERT_NE(b, nullptr) << WaitForError(h.get(), 0);
      EXPECT_EQ(gst_buffer_get_size(b), FrameBytes(o));
      ASSERT_TRUE(GST_BUFFER_PTS_IS_VALID(b));
      // The first buffer has no predecessor, so comparison starts with the second.
      if (GST_CLOCK_TIME_IS_VALID(last)) {
        EXPECT_GT(GST_BUFFER_PTS(b), last);
        // Far above the 33 ms between frames, so a slow machine passes while a jump in the time
        // base does not.
        EXPECT_LT(GST_BUFFER_PTS(b) - last, 10 * GST_SECOND);
      }
      // Integer division: 33333333 ns.
      EXPECT_EQ(GST_BUFFER_DURATION(b), GST_SECOND / 30);
      last = GST_BUFFER_PTS(b);
      gst_buffer_unref(b);
    }
    GstCaps* caps = gst_pad_get_current_caps(h->srcpad == nullptr ? h->sinkpad : h->sinkpad);
    ASSERT_NE(caps, nullptr);
    GstCaps* want = gst_caps_from_string(CapsOf(o).c_str());
    // A subset and not equality, because negotiated caps may carry further fields, such as the
    // pixel aspect ratio, that the wanted caps leave open.
    EXPECT_TRUE(gst_caps_is_subset(caps, want)) << gst_caps_to_string(caps);
    gst_caps_unref(want);
    gst_caps_unref(caps);
  }
}

TEST(GstQxcamSrc, PrefersI420AndRefusesWhatItDoesNotOffer) {
  {
    // Caps without a format or size leave the choice to the source, so the buffer's caps show what
    // it prefers.
    Harness h = MakeHarness("video/x-raw");
    gst_harness_play(h.get());
    GstBuffer* b = gst_harness_pull(h.get());
    ASSERT_NE(b, nullptr);
    gst_buffer_unref(b);
    GstCaps* caps = gst_pad_get_current_caps(h->sinkpad);
    GstVideoInfo info;
    ASSERT_TRUE(gst_video_info_from_caps(&info, caps));
    EXPECT_EQ(GST_VIDEO_INFO_FORMAT(&info), GST_VIDEO_FORMAT_I420);
    gst_caps_unref(caps);
  }
  // One mismatch apiece: the size, the pixel format, the frame rate and the media type.
  const char* refused[] = {
      "video/x-raw,format=I420,width=800,height=600",
      "video/x-raw,format=YUY2,width=320,height=240",
      "video/x-raw,format=I420,width=320,height=240,framerate=15/1",
      "image/jpeg",
  };
  for (const char* caps : refused) {
    SCOPED_TRACE(caps);
    Harness h = MakeHarness(caps);
    gst_harness_play(h.get());
    // Negotiation fails on the streaming thread after gst_harness_play has returned, so the
    // refusal has to be awaited on the bus.
    const std::string error = WaitForError(h.get(), 60);
    // The message puts 320x240 ahead of 160x120, so the element's own order differs from that of
    // kOffered. Changing that order changes this text.
    EXPECT_NE(error.find("it offers I420 320x240 at 30/1, I420 160x120 at 30/1"), std::string::npos)
        << error;
    EXPECT_NE(error.find("BGR 640x480"), std::string::npos) << error;
    EXPECT_EQ(gst_harness_try_pull(h.get()), nullptr);
  }
}

// A y4m file of a picture whose top half is white and bottom half black.
std::string WriteTopWhiteY4m(int w, int h) {
  const std::string path = env->dir_ + "/top-white.y4m";
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fprintf(f, "YUV4MPEG2 W%d H%d F30:1 Ip A1:1 C420jpeg\n", w, h);
  for (int frame = 0; frame < 2; ++frame) {
    std::fputs("FRAME\n", f);
    // Luma 235 and 16 are white and black in video range. At height 240, rows 0 to 119 are white
    // and 120 to 239 black.
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) std::fputc(y < h / 2 ? 235 : 16, f);
    // Both chroma planes together are half the luma size, 38400 bytes at 320x240; 128 is neutral,
    // so the picture has no colour.
    for (int i = 0; i < w * h / 2; ++i) std::fputc(128, f);
  }
  // Closing writes out what stdio still buffers, which must happen before a camera opens the file
  // by its path.
  std::fclose(f);
  return path;
}

// Counts bytes and not pixels: a BGR row of 320 pixels is 960 bytes, averaged over the three
// colours.
double RowMean(const uint8_t* row, int bytes) {
  double sum = 0;
  for (int i = 0; i < bytes; ++i) sum += row[i];
  return sum / bytes;
}

TEST(GstQxcamSrc, PicturesAreUprightInBothFormats) {
  const std::string y4m = WriteTopWhiteY4m(320, 240);
  for (const char* format : {"I420", "BGR"}) {
    SCOPED_TRACE(format);
    Harness h = MakeHarness(std::string("video/x-raw,format=") + format + ",width=320,height=240",
                            "y4m=" + y4m);
    gst_harness_play(h.get());
    GstBuffer* b = nullptr;
    for (int i = 0; i < 5; ++i) {  // let the exposure settle a little
      // Drops the previous buffer before the next pull, so after the loop b holds the fifth frame
      // and one reference.
      if (b != nullptr) gst_buffer_unref(b);
      b = gst_harness_pull(h.get());
      ASSERT_NE(b, nullptr) << WaitForError(h.get(), 0);
    }
    GstMapInfo map;
    ASSERT_TRUE(gst_buffer_map(b, &map, GST_MAP_READ));
    const int row = std::strcmp(format, "I420") == 0 ? 320 : 320 * 3;
    // Rows 10 and 230 lie well inside the white and the black half. For I420 both are in the luma
    // plane, as 230 * 320 = 73600 is below 76800. A bottom-up BGR picture would swap the two
    // means.
    const double top = RowMean(map.data + 10 * row, row);
    const double bottom = RowMean(map.data + 230 * row, row);
    // A margin and not exact levels, since exposure shifts the brightness; a flipped picture makes
    // the difference negative.
    EXPECT_GT(top, bottom + 60) << "top " << top << ", bottom " << bottom;
    gst_buffer_unmap(b, &map);
    gst_buffer_unref(b);
  }
}

// Mean distance of the chroma planes from grey, over a frame of 320x240 I420.
double ChromaSpread(GstBuffer* b) {
  GstMapInfo map;
  // A mean distance cannot be negative, so -1 marks a failure.
  if (!gst_buffer_map(b, &map, GST_MAP_READ)) return -1;
  // y = 76800 and c = 19200, so the loop below covers bytes 76800 to 115199, both chroma planes.
  // If one plane were 148 throughout and the other 118, the result would be (20 + 10) / 2 = 15.
  const size_t y = 320 * 240, c = y / 4;
  double sum = 0;
  for (size_t i = y; i < y + 2 * c; ++i) sum += std::abs(static_cast<int>(map.data[i]) - 128);
  gst_buffer_unmap(b, &map);
  return sum / (2 * c);
}

// Returns the spread of the last frame pulled. The earlier ones are measured and overwritten,
// because frames captured before a control change may still be queued and show the old colours.
double SpreadAfter(GstHarness* h, int frames) {
  double spread = -1;
  for (int i = 0; i < frames; ++i) {
    GstBuffer* b = gst_harness_pull(h);
    if (b == nullptr) return -1;
    spread = ChromaSpread(b);
    gst_buffer_unref(b);
  }
  return spread;
}

TEST(GstQxcamSrc, ColourBalanceChannelsSetReadBackAndChangeThePicture) {
  Harness h = MakeHarness("video/x-raw,format=I420,width=320,height=240");
  GstElement* src = Source(h.get());
  gst_harness_play(h.get());
  GstColorBalance* balance = GST_COLOR_BALANCE(src);
  struct Want {
    const char* label;
    int max;
  };
  const Want want[] = {{"BRIGHTNESS", 255}, {"CONTRAST", 128}, {"HUE", 360}, {"SATURATION", 128}};
  GstColorBalanceChannel* saturation = nullptr;
  // The list and its channels belong to the element and are not freed here; the saturation pointer
  // taken from it is used while src is still referenced.
  const GList* channels = gst_color_balance_list_channels(balance);
  ASSERT_EQ(g_list_length(const_cast<GList*>(channels)), 4u);
  for (const Want& w : want) {
    bool found = false;
    for (const GList* l = channels; l != nullptr; l = l->next) {
      auto* ch = GST_COLOR_BALANCE_CHANNEL(l->data);
      if (std::strcmp(ch->label, w.label) != 0) continue;
      found = true;
      EXPECT_EQ(ch->min_value, 0) << w.label;
      EXPECT_EQ(ch->max_value, w.max) << w.label;
      if (std::strcmp(w.label, "SATURATION") == 0) saturation = ch;
    }
    EXPECT_TRUE(found) << w.label;
  }
  ASSERT_NE(saturation, nullptr);
  int changed = 0;
  g_signal_connect(balance, "value-changed",
                   G_CALLBACK(+[](GstColorBalance*, GstColorBalanceChannel*, gint, gpointer n) {
                     // The leading plus turns the lambda into a plain function pointer, which
                     // G_CALLBACK needs; without captures, the counter has to come in as user
                     // data.
                     ++*static_cast<int*>(n);
                   }),
                   &changed);

  // The baseline at the default saturation, taken before the first change; the two limits at the
  // end are relative to it.
  const double normal = SpreadAfter(h.get(), 5);
  gst_color_balance_set_value(balance, saturation, 0);
  EXPECT_EQ(gst_color_balance_get_value(balance, saturation), 0);
  int viaProperty = -1;
  // The interface and the property must show one shared value, so a change through the first is
  // read back through the second.
  g_object_get(src, "saturation", &viaProperty, nullptr);
  EXPECT_EQ(viaProperty, 0);
  const double grey = SpreadAfter(h.get(), 5);
  gst_color_balance_set_value(balance, saturation, 128);
  EXPECT_EQ(gst_color_balance_get_value(balance, saturation), 128);
  const double vivid = SpreadAfter(h.get(), 5);
  // One signal for each of the two set calls; reading a value must not emit one.
  EXPECT_EQ(changed, 2);
  // With a baseline of 10, grey has to fall below 5 and vivid has to rise above 13.
  EXPECT_LT(grey, normal * 0.5) << "default " << normal << ", saturation 0 " << grey;
  EXPECT_GT(vivid, normal * 1.3) << "default " << normal << ", saturation 128 " << vivid;
  gst_object_unref(src);
}

TEST(GstQxcamSrc, PictureControlPropertiesReachTheCamera) {
  // Set before the camera opens, they are made when it opens; set while it streams, at once.
  GstElement* src = gst_element_factory_make("qxcamsrc", nullptr);
  g_object_set(src, "sharpness", 1, "gamma", 1, nullptr);
  // Going to READY opens the camera without starting a stream, so this test needs no harness and
  // no caps.
  ASSERT_EQ(gst_element_set_state(src, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
  struct Case {
    const char* property;
    int value;
  };
  const Case cases[] = {{"brightness", 150}, {"contrast", 20},      {"hue", 300},
                        {"saturation", 100}, {"white-balance", 20}, {"backlight-compensation", 1}};
  for (const Case& c : cases) g_object_set(src, c.property, c.value, nullptr);
  // Reading begins after the last write, so a control that disturbs another one is noticed as
  // well.
  for (const Case& c : cases) {
    int got = -1;
    g_object_get(src, c.property, &got, nullptr);
    EXPECT_EQ(got, c.value) << c.property;
  }
  for (const char* opened : {"sharpness", "gamma"}) {
    int got = -1;
    g_object_get(src, opened, &got, nullptr);
    EXPECT_EQ(got, 1) << opened;
  }
  // An element has to be in NULL before its last reference goes.
  gst_element_set_state(src, GST_STATE_NULL);
  gst_object_unref(src);
}

TEST(GstQxcamSrc, EndsWithEosAfterNumBuffers) {
  Harness h = MakeHarness("video/x-raw,format=I420,width=160,height=120", "num-buffers=5");
  gst_harness_play(h.get());
  for (int i = 0; i < 5; ++i) {
    GstBuffer* b = gst_harness_pull(h.get());
    ASSERT_NE(b, nullptr) << i;
    gst_buffer_unref(b);
  }
  bool eos = false;
  // Stream-start, caps and segment events queue up ahead of EOS, so they are pulled and dropped
  // first. The loop ends at EOS, or when the pull times out and returns null.
  for (GstEvent* e; !eos && (e = gst_harness_pull_event(h.get())) != nullptr;) {
    eos = GST_EVENT_TYPE(e) == GST_EVENT_EOS;
    gst_event_unref(e);
  }
  EXPECT_TRUE(eos);
  EXPECT_EQ(gst_harness_try_pull(h.get()), nullptr);
}

// Polls `done` for up to `seconds`.
template <typename F>
bool Within(int seconds, F done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A last look after the deadline, for a condition that came true during the final sleep.
  return done();
}

TEST(GstQxcamSrc, FlushWhileWaitingForAFrameReturnsAtOnce) {
  // No packet of the camera is ever answered: no frame ever comes.
  Harness h = MakeHarness("video/x-raw,format=I420,width=160,height=120", "sim-faults=miss=1");
  GstElement* src = Source(h.get());
  gst_harness_play(h.get());
  GstPad* pad = gst_element_get_static_pad(src, "src");
  // STARTED means the task runs, not that it has reached the wait; the sleep below gives it time
  // to get there.
  ASSERT_TRUE(Within(60, [&] { return gst_pad_get_task_state(pad) == GST_TASK_STARTED; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // into the wait for a frame
  ASSERT_EQ(gst_harness_buffers_received(h.get()), 0u);

  ASSERT_TRUE(gst_element_send_event(src, gst_event_new_flush_start()));
  // The streaming thread leaves the wait and pauses its task. If it does not, it never will:
  // the test ends here rather than hang in the teardown.
  if (!Within(20, [&] { return gst_pad_get_task_state(pad) == GST_TASK_PAUSED; })) {
    ADD_FAILURE() << "the streaming thread still waits for a frame after a flush";
    // _Exit skips destructors, and with them the harness teardown, but it also skips the stdio
    // flush, so the failure text has to be written out first.
    std::fflush(nullptr);
    std::_Exit(1);
  }
  // Going down to NULL from the wait does not hang either.
  ASSERT_TRUE(gst_element_send_event(src, gst_event_new_flush_stop(TRUE)));
  // The state change blocks until the streaming thread has stopped, so it runs on a thread of its
  // own while this one watches with a deadline.
  std::thread down([&] { gst_element_set_state(h->element, GST_STATE_NULL); });
  GstState state = GST_STATE_VOID_PENDING;
  EXPECT_TRUE(Within(20, [&] {
    // A timeout of 0 returns the present state at once, which keeps Within in charge of the
    // waiting.
    gst_element_get_state(h->element, &state, nullptr, 0);
    return state == GST_STATE_NULL;
  }));
  // The thread uses h, so it has to end before the harness is torn down.
  down.join();
  gst_object_unref(pad);
  gst_object_unref(src);
}

TEST(GstQxcamSrc, UnplugEndsTheStreamWithAnErrorNamingTheCamera) {
  Harness h = MakeHarness("video/x-raw,format=I420,width=160,height=120", "sim-faults=unplug@5s");
  gst_harness_play(h.get());
  // A first frame proves the stream was running, so the error that follows is not a failure to
  // open.
  GstBuffer* b = gst_harness_pull(h.get());
  ASSERT_NE(b, nullptr);
  gst_buffer_unref(b);
  const std::string error = WaitForError(h.get(), 120);
  EXPECT_NE(error.find("The camera sim was unplugged"), std::string::npos) << error;
}

TEST(GstQxcamSrc, CountsDroppedFramesAndPostsQos) {
  Harness h =
      MakeHarness("video/x-raw,format=I420,width=160,height=120", "sim-faults=drop=0.02,seed=3");
  GstElement* src = Source(h.get());
  gst_harness_play(h.get());
  for (int i = 0; i < 40; ++i) {
    GstBuffer* b = gst_harness_pull(h.get());
    ASSERT_NE(b, nullptr) << WaitForError(h.get(), 0);
    gst_buffer_unref(b);
  }
  // The property is 64 bits wide and g_object_get writes through the bare pointer, so the variable
  // must have the same width.
  guint64 dropped = 0;
  g_object_get(src, "dropped", &dropped, nullptr);
  // A healthy stream loses at most its first frame (the driver counts one as it starts); the
  // damaged one loses a frame in every few.
  EXPECT_GE(dropped, 5u);
  GstBus* bus = gst_element_get_bus(h->element);
  // Looks without waiting, as the drops counted above have already happened.
  GstMessage* qos = gst_bus_pop_filtered(bus, GST_MESSAGE_QOS);
  EXPECT_NE(qos, nullptr);
  if (qos != nullptr) gst_message_unref(qos);
  gst_object_unref(bus);
  gst_object_unref(src);
}

TEST(GstQxcamSrc, ABadDeviceFailsToOpenWithAMessage) {
  for (const char* device : {"usb:zz", "camera0", "usb:1:2:3"}) {
    SCOPED_TRACE(device);
    GstElement* src = gst_element_factory_make("qxcamsrc", nullptr);
    GstBus* bus = gst_bus_new();
    gst_element_set_bus(src, bus);
    g_object_set(src, "device", device, nullptr);
    // The open fails inside the state change itself, so the error is already on the bus and the
    // pop below need not wait.
    EXPECT_EQ(gst_element_set_state(src, GST_STATE_READY), GST_STATE_CHANGE_FAILURE);
    GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
    ASSERT_NE(m, nullptr);
    GError* e = nullptr;
    gst_message_parse_error(m, &e, nullptr);
    EXPECT_NE(std::string(e->message).find(device), std::string::npos) << e->message;
    g_error_free(e);
    gst_message_unref(m);
    // A failed change still leaves the element to be taken to NULL before it is released.
    gst_element_set_state(src, GST_STATE_NULL);
    gst_object_unref(bus);
    gst_object_unref(src);
  }
}

TEST(GstQxcamSrc, DeviceProviderListsTheSimulatedCamera) {
  GstDeviceMonitor* monitor = gst_device_monitor_new();
  gst_device_monitor_add_filter(monitor, "Video/Source", nullptr);
  ASSERT_TRUE(gst_device_monitor_start(monitor));
  GList* devices = gst_device_monitor_get_devices(monitor);
  GstDevice* sim = nullptr;
  for (GList* l = devices; l != nullptr; l = l->next) {
    gchar* name = gst_device_get_display_name(GST_DEVICE(l->data));
    // sim borrows the list's reference, so the list is freed after the last use of sim.
    if (std::strcmp(name, "qxcam simulated camera") == 0) sim = GST_DEVICE(l->data);
    g_free(name);
  }
  ASSERT_NE(sim, nullptr);
  EXPECT_TRUE(gst_device_has_classes(sim, "Video/Source"));
  GstCaps* caps = gst_device_get_caps(sim);
  // One structure for each entry of kOffered.
  EXPECT_EQ(gst_caps_get_size(caps), 10u);
  gst_caps_unref(caps);
  GstElement* element = gst_device_create_element(sim, nullptr);
  ASSERT_NE(element, nullptr);
  gchar* device = nullptr;
  g_object_get(element, "device", &device, nullptr);
  // The provider must have set the property itself, so that the new element opens the camera the
  // device stands for.
  EXPECT_STREQ(device, "sim");
  g_free(device);
  gst_object_unref(element);
  g_list_free_full(devices, gst_object_unref);
  gst_device_monitor_stop(monitor);
  gst_object_unref(monitor);
}

}  // namespace
