// qxcamsrc: opens the camera when going to READY (so its colour balance channels are there),
// starts the stream in the format negotiated, and copies each frame the camera completes into a
// buffer of downstream's pool (RGB rows turned upright on the way), stamped on the pipeline
// clock from the camera's own completion time.
#include "media/gstreamer/qxcamsrc.h"

#include <gst/video/colorbalance.h>
#include <gst/video/gstvideometa.h>
#include <gst/video/gstvideopool.h>
#include <gst/video/video.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "media/camera/camera.h"

// Runs a live push source around one Camera. Going to READY opens the camera and builds the colour
// balance channels, SetCaps starts the stream or keeps the running one, and Create then waits for
// a frame, copies it, gives it back, stamps it and counts losses. Control values arrive as
// properties or through colour balance; both routes store them in `requested`, which is applied
// when the camera opens. The object lock covers the property fields and cameraLock the camera
// pointer. Create waits without cameraLock, because Unlock needs that lock to break the wait.
GST_DEBUG_CATEGORY_STATIC(qxcamsrc_debug);
#define GST_CAT_DEFAULT qxcamsrc_debug

namespace {

using qx::media::Camera;
using qx::media::Format;
using qx::media::PixelFormat;

// The picture controls the element names as properties; the first four are also the colour
// balance channels. `fallback*` describe a control before the camera is open.
struct ControlProp {
  const char* property;  // GObject property name
  const char* camera;    // the camera's control name
  const char* channel;   // colour balance channel label, or nullptr
  const char* blurb;
  int fallbackMax;
};
// The position in this table is the control's index throughout: in `requested`, in the property
// ids and in the lookups by channel. Adding an entry extends all of them.
constexpr ControlProp kControls[] = {
    {"brightness", "Brightness", "BRIGHTNESS", "Target brightness of the exposure loop", 255},
    {"contrast", "Contrast", "CONTRAST", "Contrast", 128},
    {"hue", "Hue", "HUE", "Hue", 360},
    {"saturation", "Saturation", "SATURATION", "Colour saturation", 128},
    {"sharpness", "Sharpness", nullptr, "Sharpness", 4},
    {"gamma", "Gamma", nullptr, "Gamma curve on (1) or off (0)", 1},
    {"white-balance", "WhiteBalance", nullptr, "White balance preset", 48},
    {"backlight-compensation", "BacklightCompensation", nullptr,
     "Backlight compensation on (1) or off (0)", 1},
};
constexpr int kControlCount = static_cast<int>(std::size(kControls));

// GObject property ids start at 1, so PROP_0 is a placeholder. PROP_CONTROL0 must stay last: it is
// 7, which makes "hue" at index 2 property 9, and an id added after it would collide with a
// control.
enum {
  PROP_0,
  PROP_DEVICE,
  PROP_SCENE,
  PROP_SIM_FAULTS,
  PROP_Y4M,
  PROP_DEVICE_NAME,
  PROP_DROPPED,
  PROP_CONTROL0,  // then one per kControls entry
};

// One frame at 30 frames per second, 33333333 ns after integer division. Durations, latency and
// the drift limit are all counted in it.
constexpr int64_t kFrameNs = GST_SECOND / 30;

// Reads the same clock as Frame::monotonicNs, so the two can be subtracted to get a frame's age.
int64_t MonotonicNowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

struct _GstQxcamSrc {
  GstPushSrc parent;

  // Properties (under the object lock).
  gchar* device;
  gchar* scene;
  gchar* simFaults;
  gchar* y4m;
  // A value asked for by the application (-1: none): applied when the camera opens and again
  // once a stream has started (the camera takes its stored settings when a stream starts).
  gint requested[kControlCount];
  // Frames lost since Start, kept under the object lock because the streaming thread adds to it
  // while applications read it.
  guint64 dropped;

  // The open camera. Opened and closed only in state changes; `cameraLock` guards the pointer
  // against property and colour balance calls from other threads.
  std::mutex* cameraLock;
  // GObject allocates this struct without running C++ constructors, so the members that need one
  // are pointers, created in the instance init and deleted in Finalize.
  std::unique_ptr<Camera>* camera;
  // Owned by the element: filled when the camera opens and emptied when it closes.
  GList* channels;

  // Streaming thread only.
  Format* format;  // the running stream's format (bytes 0: none)
  // Layout of the negotiated output, used to map buffers. The camera's own row layout is in
  // `format`.
  GstVideoInfo info;
  // False until the first frame of a stream; `lastSequence` means nothing before that.
  bool haveSequence;
  guint64 lastSequence;
  guint64 lastDropped;  // the highest drop count the driver gave
  guint64 delivered;    // buffers made since the element started
  GstClockTime lastTimestamp;
  bool haveAnchor;
  // A pair of times for the same frame, on the pipeline's running time and on the driver's stream
  // time. Later frames are placed by their distance from it.
  int64_t anchorRunning, anchorPresentation;
};

static void gst_qxcam_src_color_balance_init(GstColorBalanceInterface* iface);

G_DEFINE_TYPE_WITH_CODE(GstQxcamSrc, gst_qxcam_src, GST_TYPE_PUSH_SRC,
                        G_IMPLEMENT_INTERFACE(GST_TYPE_COLOR_BALANCE,
                                              gst_qxcam_src_color_balance_init))

namespace qx::media {

// The caller owns the result. The outer loop puts I420 ahead of BGR whatever order the camera
// lists them in, and since default negotiation settles on the first structure that fits, this
// order is the preference.
GstCaps* CapsForFormats(const std::vector<Format>& formats) {
  GstCaps* caps = gst_caps_new_empty();
  for (PixelFormat want : {PixelFormat::kI420, PixelFormat::kRgb24}) {
    for (const Format& f : formats) {
      if (f.pixels != want) continue;
      // The 24-bit format is announced as BGR, after the order of its bytes in memory.
      GstStructure* s = gst_structure_new("video/x-raw", "format", G_TYPE_STRING,
                                          want == PixelFormat::kI420 ? "I420" : "BGR", "width",
                                          G_TYPE_INT, f.width, "height", G_TYPE_INT, f.height,
                                          "framerate", GST_TYPE_FRACTION, f.fpsNum, f.fpsDen,
                                          "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr);
      // Takes over `s`, and drops it when the caps already cover it, so a format listed twice
      // appears once.
      caps = gst_caps_merge_structure(caps, s);
    }
  }
  return caps;
}

// Needs no camera: five sizes in two pixel layouts give ten structures, at the 30/1 rate that
// Format starts with. The device provider uses these caps as well, so they must cover what a
// camera can offer.
GstCaps* TemplateCaps() {
  std::vector<Format> all;
  for (PixelFormat p : {PixelFormat::kI420, PixelFormat::kRgb24}) {
    for (auto [w, h] : {std::pair{320, 240}, {160, 120}, {176, 144}, {352, 288}, {640, 480}}) {
      Format f;
      f.pixels = p;
      f.width = w;
      f.height = h;
      all.push_back(f);
    }
  }
  return CapsForFormats(all);
}

}  // namespace qx::media

namespace {

GstQxcamSrc* Self(gpointer p) {
  return GST_QXCAM_SRC(p);
}

// Text for messages, such as "I420 320x240 at 30/1".
std::string FormatText(const Format& f) {
  return std::string(f.pixels == PixelFormat::kI420 ? "I420" : "BGR") + " " +
         std::to_string(f.width) + "x" + std::to_string(f.height) + " at " +
         std::to_string(f.fpsNum) + "/" + std::to_string(f.fpsDen);
}

// Lists formats in the order CapsForFormats prefers them, so the message matches what negotiation
// tried. Empty for an empty list.
std::string OfferedText(const std::vector<Format>& formats) {
  std::string out;
  for (PixelFormat want : {PixelFormat::kI420, PixelFormat::kRgb24}) {
    for (const Format& f : formats) {
      if (f.pixels != want) continue;
      out += (out.empty() ? "" : ", ") + FormatText(f);
    }
  }
  return out;
}

// The channel of a colour balance control, or nullptr.
GstColorBalanceChannel* ChannelFor(GstQxcamSrc* self, int index) {
  // Call with the object lock held, and take a reference before letting it go, because closing the
  // camera frees the list.
  for (GList* l = self->channels; l != nullptr; l = l->next) {
    auto* ch = GST_COLOR_BALANCE_CHANNEL(l->data);
    if (g_strcmp0(ch->label, kControls[index].channel) == 0) return ch;
  }
  return nullptr;
}

// Finds the table entry by label, so a channel object from elsewhere works if its label matches.
// Entries without a channel are passed over, as g_strcmp0 treats two nulls as equal and an
// unlabelled channel would otherwise match "sharpness".
int ControlIndexOfChannel(GstColorBalanceChannel* channel) {
  for (int i = 0; i < kControlCount; ++i) {
    if (kControls[i].channel != nullptr && g_strcmp0(channel->label, kControls[i].channel) == 0)
      return i;
  }
  return -1;
}

// Sets control `index` on the open camera (camera lock held); false when closed or refused.
bool SetOnCamera(GstQxcamSrc* self, int index, gint value, std::string* why) {
  // A closed camera is an ordinary case; callers either warn or keep the value for the next open.
  if (!*self->camera) {
    *why = "the camera is not open";
    return false;
  }
  return (*self->camera)->SetControl(kControls[index].camera, value, why);
}

// Copies the requests under the object lock and lets it go before taking cameraLock. Neither may
// be held by the caller, since both are taken here. A refused value costs a warning and the
// remaining ones are still tried.
void ApplyRequested(GstQxcamSrc* self) {
  gint values[kControlCount];
  GST_OBJECT_LOCK(self);
  std::copy(std::begin(self->requested), std::end(self->requested), values);
  GST_OBJECT_UNLOCK(self);
  std::lock_guard<std::mutex> lock(*self->cameraLock);
  for (int i = 0; i < kControlCount; ++i) {
    // -1 means the application asked for nothing, so the camera keeps its own value.
    if (values[i] < 0) continue;
    std::string why;
    if (!SetOnCamera(self, i, values[i], &why)) {
      GST_ELEMENT_WARNING(self, RESOURCE, SETTINGS,
                          ("Cannot set %s to %d", kControls[i].property, values[i]),
                          ("%s", why.c_str()));
    }
  }
}

// Needs the object lock. Drops the list's references; a channel that someone else has referenced
// lives on.
void FreeChannels(GstQxcamSrc* self) {
  g_list_free_full(self->channels, g_object_unref);
  self->channels = nullptr;
}

// Copies the settings under the object lock and opens the camera outside it, since opening may
// take time and posting an error needs that lock. The camera is published once it is fully open.
bool OpenCamera(GstQxcamSrc* self) {
  qx::media::OpenOptions o;
  GST_OBJECT_LOCK(self);
  // A device property set to null falls back to the simulated camera.
  o.device = self->device != nullptr ? self->device : "sim";
  o.scene = self->scene != nullptr ? self->scene : "";
  o.faults = self->simFaults != nullptr ? self->simFaults : "";
  o.y4m = self->y4m != nullptr ? self->y4m : "";
  GST_OBJECT_UNLOCK(self);
  std::string why;
  std::unique_ptr<Camera> camera = Camera::Open(o, &why);
  if (!camera) {
    GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ, ("Cannot open camera '%s'", o.device.c_str()),
                      ("%s", why.c_str()));
    return false;
  }
  GList* channels = nullptr;
  for (const qx::media::ControlInfo& c : camera->Controls()) {
    for (const ControlProp& p : kControls) {
      // A channel appears when the camera reports a control of that name, and takes its range from
      // the camera and not from the table's fallback.
      if (p.channel == nullptr || c.name != p.camera) continue;
      auto* ch = GST_COLOR_BALANCE_CHANNEL(g_object_new(GST_TYPE_COLOR_BALANCE_CHANNEL, nullptr));
      ch->label = g_strdup(p.channel);
      ch->min_value = c.min;
      ch->max_value = c.max;
      channels = g_list_append(channels, ch);
    }
  }
  {
    std::lock_guard<std::mutex> lock(*self->cameraLock);
    *self->camera = std::move(camera);
  }
  GST_OBJECT_LOCK(self);
  self->channels = channels;
  GST_OBJECT_UNLOCK(self);
  // Comes after the camera is in place and both locks are free: it goes through self->camera and
  // takes the locks itself.
  ApplyRequested(self);
  return true;
}

// Moves the camera out under the lock and destroys it after, so other threads find it closed at
// once and do not wait for the shutdown. Does nothing harmful when no camera is open, as Finalize
// needs.
void CloseCamera(GstQxcamSrc* self) {
  std::unique_ptr<Camera> camera;
  {
    std::lock_guard<std::mutex> lock(*self->cameraLock);
    camera = std::move(*self->camera);
  }
  camera.reset();
  GST_OBJECT_LOCK(self);
  FreeChannels(self);
  GST_OBJECT_UNLOCK(self);
}

// ---- colour balance

const GList* ListChannels(GstColorBalance* balance) {
  // The list stays the element's and must not be freed by the caller. It is empty while the camera
  // is closed.
  return Self(balance)->channels;
}

void SetChannelValue(GstColorBalance* balance, GstColorBalanceChannel* channel, gint value) {
  GstQxcamSrc* self = Self(balance);
  const int index = ControlIndexOfChannel(channel);
  if (index < 0) return;
  // Out-of-range values are pulled to the nearest end: 300 on a channel of 0 to 255 becomes 255.
  value = std::clamp(value, channel->min_value, channel->max_value);
  GST_OBJECT_LOCK(self);
  // Stored before the camera is asked, so the request survives a refusal or a closed camera and is
  // tried at the next open.
  self->requested[index] = value;
  GST_OBJECT_UNLOCK(self);
  std::string why;
  bool ok;
  {
    std::lock_guard<std::mutex> lock(*self->cameraLock);
    ok = SetOnCamera(self, index, value, &why);
  }
  if (!ok) {
    GST_WARNING_OBJECT(self, "%s = %d: %s", kControls[index].property, value, why.c_str());
    return;
  }
  // Both views of the control are told: listeners of the colour balance interface here, and those
  // of the GObject property in the next call. No lock is held, since handlers may call back into
  // the element.
  gst_color_balance_value_changed(balance, channel, value);
  g_object_notify(G_OBJECT(self), kControls[index].property);
}

// Control `index` as the camera has it now, or as asked for while the camera is closed.
gint ReadControl(GstQxcamSrc* self, int index) {
  {
    std::lock_guard<std::mutex> lock(*self->cameraLock);
    int32_t value = 0;
    std::string why;
    // A failed read falls through as if the camera were closed, so the result is then the
    // requested value, or -1 when there is none.
    if (*self->camera && (*self->camera)->GetControl(kControls[index].camera, &value, &why))
      return value;
  }
  GST_OBJECT_LOCK(self);
  const gint value = self->requested[index];
  GST_OBJECT_UNLOCK(self);
  return value;
}

gint GetChannelValue(GstColorBalance* balance, GstColorBalanceChannel* channel) {
  const int index = ControlIndexOfChannel(channel);
  // A channel that matches no table entry reads as 0.
  return index < 0 ? 0 : ReadControl(Self(balance), index);
}

GstColorBalanceType BalanceType(GstColorBalance*) {
  return GST_COLOR_BALANCE_HARDWARE;
}

}  // namespace

static void gst_qxcam_src_color_balance_init(GstColorBalanceInterface* iface) {
  iface->list_channels = ListChannels;
  iface->set_value = SetChannelValue;
  iface->get_value = GetChannelValue;
  iface->get_balance_type = BalanceType;
}

namespace {

// ---- properties

// The string a string property keeps (object lock held).
gchar** StringField(GstQxcamSrc* self, guint id) {
  switch (id) {
    case PROP_DEVICE:
      return &self->device;
    case PROP_SCENE:
      return &self->scene;
    case PROP_Y4M:
      return &self->y4m;
    default:
      return &self->simFaults;
  }
}

// The control of a control property, or -1 (with a warning) for an id the element does not have.
int ControlOfProperty(GObject* object, guint id, GParamSpec* pspec) {
  // Undoes the numbering of the class init: id 9 less 7 is index 2. An id below the controls gives
  // a negative index and ends in the warning.
  const int index = static_cast<int>(id) - PROP_CONTROL0;
  if (index >= 0 && index < kControlCount) return index;
  G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  return -1;
}

void SetProperty(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  GstQxcamSrc* self = Self(object);
  switch (id) {
    // These are stored and nothing more. OpenCamera reads them, so a change takes effect the next
    // time the camera is opened.
    case PROP_DEVICE:
    case PROP_SCENE:
    case PROP_SIM_FAULTS:
    case PROP_Y4M: {
      GST_OBJECT_LOCK(self);
      gchar** field = StringField(self, id);
      g_free(*field);
      *field = g_value_dup_string(value);
      GST_OBJECT_UNLOCK(self);
      break;
    }
    default: {
      const int index = ControlOfProperty(object, id, pspec);
      if (index < 0) return;
      const gint v = g_value_get_int(value);
      GST_OBJECT_LOCK(self);
      self->requested[index] = v;
      GST_OBJECT_UNLOCK(self);
      // A negative value withdraws the request; the open camera keeps the value it has.
      if (v < 0) return;
      std::string why;
      bool open, ok;
      {
        std::lock_guard<std::mutex> lock(*self->cameraLock);
        // Open and accepted are recorded apart: a closed camera is no reason for a warning, as the
        // stored value waits for the open.
        open = *self->camera != nullptr;
        ok = open && SetOnCamera(self, index, v, &why);
      }
      if (open && !ok) {
        GST_ELEMENT_WARNING(self, RESOURCE, SETTINGS,
                            ("Cannot set %s to %d", kControls[index].property, v),
                            ("%s", why.c_str()));
      } else if (ok && kControls[index].channel != nullptr) {
        // The property's own notification comes from GObject, so colour balance listeners are the
        // ones left to tell.
        GST_OBJECT_LOCK(self);
        GstColorBalanceChannel* ch = ChannelFor(self, index);
        // The reference keeps the channel alive once the lock is gone, when a closing camera may
        // free the list. The signal itself has to be sent without the lock.
        if (ch != nullptr) g_object_ref(ch);
        GST_OBJECT_UNLOCK(self);
        if (ch != nullptr) {
          gst_color_balance_value_changed(GST_COLOR_BALANCE(self), ch, v);
          g_object_unref(ch);
        }
      }
      break;
    }
  }
}

void GetProperty(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  GstQxcamSrc* self = Self(object);
  switch (id) {
    case PROP_DEVICE:
    case PROP_SCENE:
    case PROP_SIM_FAULTS:
    case PROP_Y4M:
      GST_OBJECT_LOCK(self);
      g_value_set_string(value, *StringField(self, id));
      GST_OBJECT_UNLOCK(self);
      break;
    case PROP_DEVICE_NAME: {
      std::lock_guard<std::mutex> lock(*self->cameraLock);
      // Null while the camera is closed. The value copies the string, so the name need not outlive
      // the lock.
      g_value_set_string(value, *self->camera ? (*self->camera)->Name().c_str() : nullptr);
      break;
    }
    case PROP_DROPPED:
      GST_OBJECT_LOCK(self);
      g_value_set_uint64(value, self->dropped);
      GST_OBJECT_UNLOCK(self);
      break;
    default: {
      const int index = ControlOfProperty(object, id, pspec);
      if (index < 0) return;
      g_value_set_int(value, ReadControl(self, index));
      break;
    }
  }
}

// ---- state, caps and allocation

GstStateChangeReturn ChangeState(GstElement* element, GstStateChange transition) {
  GstQxcamSrc* self = Self(element);
  if (transition == GST_STATE_CHANGE_NULL_TO_READY && !OpenCamera(self))
    return GST_STATE_CHANGE_FAILURE;
  const GstStateChangeReturn ret =
      GST_ELEMENT_CLASS(gst_qxcam_src_parent_class)->change_state(element, transition);
  // A step up that the parent fails is undone here, because no step back to NULL need follow to
  // close the camera.
  if (transition == GST_STATE_CHANGE_READY_TO_NULL ||
      (transition == GST_STATE_CHANGE_NULL_TO_READY && ret == GST_STATE_CHANGE_FAILURE)) {
    CloseCamera(self);
  }
  return ret;
}

// Answers with the camera's real formats once it is open and with the pad template before that.
// The caller owns the result.
GstCaps* GetCaps(GstBaseSrc* src, GstCaps* filter) {
  GstQxcamSrc* self = Self(src);
  GstCaps* caps;
  {
    std::lock_guard<std::mutex> lock(*self->cameraLock);
    caps = *self->camera ? qx::media::CapsForFormats((*self->camera)->Formats())
                         : gst_pad_get_pad_template_caps(GST_BASE_SRC_PAD(src));
  }
  if (filter != nullptr) {
    // Keeps the order of the filter, so the asker's preference comes before the camera's.
    GstCaps* both = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);
    gst_caps_unref(caps);
    caps = both;
  }
  return caps;
}

// The default negotiation, with a message that says what the camera offers when nothing
// downstream wants fits.
gboolean Negotiate(GstBaseSrc* src) {
  // Runs without cameraLock: the parent's negotiation calls GetCaps and SetCaps, which take it,
  // and the mutex cannot be locked twice by one thread.
  if (GST_BASE_SRC_CLASS(gst_qxcam_src_parent_class)->negotiate(src)) return TRUE;
  GstQxcamSrc* self = Self(src);
  std::string offered;
  {
    std::lock_guard<std::mutex> lock(*self->cameraLock);
    if (*self->camera) offered = OfferedText((*self->camera)->Formats());
  }
  GstCaps* peer = gst_pad_peer_query_caps(GST_BASE_SRC_PAD(src), nullptr);
  // Both branches allocate the string, so one g_free serves either.
  gchar* wanted = peer != nullptr ? gst_caps_to_string(peer) : g_strdup("nothing");
  GST_ELEMENT_ERROR(
      self, STREAM, FORMAT,
      ("The camera cannot deliver any format downstream accepts; it offers %s", offered.c_str()),
      ("downstream accepts %s", wanted));
  g_free(wanted);
  if (peer != nullptr) gst_caps_unref(peer);
  return FALSE;
}

// Compares what caps can express and leaves out frame size, row length and row order, which the
// camera alone knows. Rates compare term by term, so 60/2 does not equal 30/1.
bool SameFormat(const Format& a, const Format& b) {
  return a.pixels == b.pixels && a.width == b.width && a.height == b.height &&
         a.fpsNum == b.fpsNum && a.fpsDen == b.fpsDen;
}

// Turns caps back into one of the camera's offered formats. The match supplies the byte counts and
// row order that the caps lack, which is why the camera's entry is kept and not `want`.
gboolean SetCaps(GstBaseSrc* src, GstCaps* caps) {
  GstQxcamSrc* self = Self(src);
  GstVideoInfo info;
  if (!gst_video_info_from_caps(&info, caps)) {
    GST_ELEMENT_ERROR(self, STREAM, FORMAT, ("Cannot use caps %" GST_PTR_FORMAT, caps), (nullptr));
    return FALSE;
  }
  Format want;
  want.pixels = GST_VIDEO_INFO_FORMAT(&info) == GST_VIDEO_FORMAT_I420 ? PixelFormat::kI420
                                                                      : PixelFormat::kRgb24;
  want.width = GST_VIDEO_INFO_WIDTH(&info);
  want.height = GST_VIDEO_INFO_HEIGHT(&info);
  want.fpsNum = GST_VIDEO_INFO_FPS_N(&info);
  want.fpsDen = GST_VIDEO_INFO_FPS_D(&info);
  // `want` has two pixel layouts to choose from and would call any third one RGB; this flag keeps
  // such caps from matching.
  const bool knownPixels = GST_VIDEO_INFO_FORMAT(&info) == GST_VIDEO_FORMAT_I420 ||
                           GST_VIDEO_INFO_FORMAT(&info) == GST_VIDEO_FORMAT_BGR;

  std::lock_guard<std::mutex> lock(*self->cameraLock);
  Camera* camera = self->camera->get();
  if (camera == nullptr) return FALSE;
  const Format* offered = nullptr;
  for (const Format& f : camera->Formats()) {
    if (knownPixels && SameFormat(f, want)) offered = &f;
  }
  if (offered == nullptr) {
    GST_ELEMENT_ERROR(self, STREAM, FORMAT,
                      ("The camera does not offer %s; it offers %s", FormatText(want).c_str(),
                       OfferedText(camera->Formats()).c_str()),
                      (nullptr));
    return FALSE;
  }
  // Negotiation may run again with an unchanged format. Restarting then would cost frames, so the
  // stream and its timing state are kept.
  if (self->format->bytes != 0 && SameFormat(*self->format, *offered)) {
    self->info = info;
    return TRUE;  // the running stream goes on
  }
  if (self->format->bytes != 0) camera->Stop();
  // Marked as not running before the attempt, so that after a failed start Create reports "not
  // negotiated" and does not wait for frames.
  self->format->bytes = 0;
  std::string why;
  if (!camera->Start(*offered, &why)) {
    GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS,
                      ("Cannot start the camera in %s", FormatText(*offered).c_str()),
                      ("%s", why.c_str()));
    return FALSE;
  }
  *self->format = *offered;
  self->info = info;
  // Picture numbers and presentation times belong to one stream, so those of the old one say
  // nothing about the new one.
  self->haveSequence = false;
  self->lastTimestamp = GST_CLOCK_TIME_NONE;
  self->haveAnchor = false;
  return TRUE;
}

// Uses downstream's first proposed pool when there is one and creates a video pool otherwise. The
// chosen pool goes back into the query with parameters that fit one whole frame.
gboolean DecideAllocation(GstBaseSrc* src, GstQuery* query) {
  GstQxcamSrc* self = Self(src);
  GstCaps* caps = nullptr;
  gst_query_parse_allocation(query, &caps, nullptr);
  GstVideoInfo info;
  if (caps == nullptr || !gst_video_info_from_caps(&info, caps)) return FALSE;
  GstBufferPool* pool = nullptr;
  guint size = 0, min = 0, max = 0;
  const bool have = gst_query_get_n_allocation_pools(query) > 0;
  if (have) gst_query_parse_nth_allocation_pool(query, 0, &pool, &size, &min, &max);
  // An allocation entry may carry sizes without a pool, so the pointer is tested and not `have`.
  if (pool == nullptr) pool = gst_video_buffer_pool_new();
  // A proposal can be raised but not lowered. I420 at 320x240 needs 320 * 240 * 3 / 2 = 115200
  // bytes, so an offer of 100000 becomes 115200.
  size = std::max<guint>(size, static_cast<guint>(GST_VIDEO_INFO_SIZE(&info)));
  min = std::max<guint>(min, 2);
  GstStructure* config = gst_buffer_pool_get_config(pool);
  gst_buffer_pool_config_set_params(config, caps, size, min, max);
  // Padded planes are allowed when downstream reads the video meta that describes them. CopyFrame
  // copes, as it goes by the strides of the mapped buffer.
  if (gst_query_find_allocation_meta(query, GST_VIDEO_META_API_TYPE, nullptr))
    gst_buffer_pool_config_add_option(config, GST_BUFFER_POOL_OPTION_VIDEO_META);
  // Hands over `config` even on failure, hence the fresh copy fetched in the branch.
  if (!gst_buffer_pool_set_config(pool, config)) {
    // A pool that wants other parameters: take what it settled on if it is big enough.
    config = gst_buffer_pool_get_config(pool);
    // Accepts the pool's changes as long as caps, size and buffer count still meet the request. On
    // refusal `config` is still ours and has to be freed.
    if (!gst_buffer_pool_config_validate_params(config, caps, size, min, max)) {
      gst_structure_free(config);
      gst_object_unref(pool);
      GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS, ("Downstream's buffer pool does not fit"),
                        (nullptr));
      return FALSE;
    }
    gst_buffer_pool_set_config(pool, config);
  }
  // Replaces the entry that was read, or adds one if there was none. The query takes its own
  // reference, so ours is dropped below.
  if (have)
    gst_query_set_nth_allocation_pool(query, 0, pool, size, min, max);
  else
    gst_query_add_allocation_pool(query, pool, size, min, max);
  gst_object_unref(pool);
  return TRUE;
}

// Ends the stream but leaves the camera open, so controls still work in READY. Zero bytes marks
// that no stream runs, and the next SetCaps then starts one even in the same format.
gboolean Stop(GstBaseSrc* src) {
  GstQxcamSrc* self = Self(src);
  std::lock_guard<std::mutex> lock(*self->cameraLock);
  if (*self->camera && self->format->bytes != 0) (*self->camera)->Stop();
  self->format->bytes = 0;
  return TRUE;
}

// Resets the counts and timing for a new run. The camera's stream starts later, in SetCaps, when
// the format is known. `lastSequence` may keep its old value, as it is not read while
// `haveSequence` is false.
gboolean Start(GstBaseSrc* src) {
  GstQxcamSrc* self = Self(src);
  GST_OBJECT_LOCK(self);
  self->dropped = 0;
  GST_OBJECT_UNLOCK(self);
  self->haveSequence = false;
  self->lastDropped = 0;
  self->delivered = 0;
  self->lastTimestamp = GST_CLOCK_TIME_NONE;
  self->haveAnchor = false;
  return TRUE;
}

// Called from another thread while Create may be waiting. The interrupt stays in force, so a
// Create that begins afterwards returns at once as well, until UnlockStop.
gboolean Unlock(GstBaseSrc* src) {
  GstQxcamSrc* self = Self(src);
  std::lock_guard<std::mutex> lock(*self->cameraLock);
  if (*self->camera) (*self->camera)->Interrupt();
  return TRUE;
}

gboolean UnlockStop(GstBaseSrc* src) {
  GstQxcamSrc* self = Self(src);
  std::lock_guard<std::mutex> lock(*self->cameraLock);
  if (*self->camera) (*self->camera)->Resume();
  return TRUE;
}

gboolean Query(GstBaseSrc* src, GstQuery* query) {
  // Reports one frame as the least latency and four as the most: 33333333 and 133333332 ns.
  if (GST_QUERY_TYPE(query) == GST_QUERY_LATENCY) {
    // Live: a frame is late by at most its own time on the wire and in the driver.
    gst_query_set_latency(query, TRUE, kFrameNs, 4 * kFrameNs);
    return TRUE;
  }
  return GST_BASE_SRC_CLASS(gst_qxcam_src_parent_class)->query(src, query);
}

// Copies one frame into `buffer`, honouring the pool's plane layout; RGB rows arrive bottom
// up and leave top down.
bool CopyFrame(GstQxcamSrc* self, const qx::media::Frame& frame, GstBuffer* buffer) {
  GstVideoFrame out;
  // Mapping through the video frame gives the real plane addresses and strides, which a pool may
  // choose differently from the caps' default layout.
  if (!gst_video_frame_map(&out, &self->info, buffer, GST_MAP_WRITE)) return false;
  const int w = GST_VIDEO_INFO_WIDTH(&self->info), h = GST_VIDEO_INFO_HEIGHT(&self->info);
  if (self->format->pixels == PixelFormat::kI420) {
    const uint8_t* in = frame.data;
    for (int plane = 0; plane < 3; ++plane) {
      // I420 stores colour at half size both ways: for 320x240, a 320x240 Y plane and two planes
      // of 160x120. The camera's planes are read as following each other without padding.
      const int pw = plane == 0 ? w : w / 2, ph = plane == 0 ? h : h / 2;
      auto* dst = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&out, plane));
      const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&out, plane);
      // A plane without padding goes in one copy. With a wider output stride, rows are placed one
      // by one so that the padding does not shift the picture.
      if (stride == pw) {
        std::memcpy(dst, in, static_cast<size_t>(pw) * ph);
      } else {
        for (int y = 0; y < ph; ++y)
          std::memcpy(dst + static_cast<size_t>(y) * stride, in + y * pw, pw);
      }
      in += static_cast<size_t>(pw) * ph;
    }
  } else {
    // `row` is the picture part, `inRow` the camera's full row with any padding. At 320 pixels 960
    // bytes are copied, however far apart the source rows lie.
    const size_t row = static_cast<size_t>(w) * 3, inRow = self->format->rowBytes;
    auto* dst = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&out, 0));
    const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&out, 0);
    for (int y = 0; y < h; ++y) {
      // For a bottom-up picture of 240 rows, output row 0 comes from input row 239 and output row
      // 239 from input row 0.
      const int from = self->format->bottomUp ? h - 1 - y : y;
      std::memcpy(dst + static_cast<size_t>(y) * stride, frame.data + from * inRow, row);
    }
  }
  gst_video_frame_unmap(&out);
  return true;
}

// The buffer's time on the running clock. The first frame is placed at now less its age by the
// camera's completion stamp (less one frame when that looks wrong); later frames follow the
// driver's presentation times from there, re-placed the same way when they drift from that
// estimate by more than two frames. Never at or before the previous buffer.
GstClockTime Timestamp(GstQxcamSrc* self, const qx::media::Frame& frame) {
  // Without a clock there is no running time, so the buffer goes out unstamped and the timing
  // state is left alone.
  GstClock* clock = gst_element_get_clock(GST_ELEMENT(self));
  if (clock == nullptr) return GST_CLOCK_TIME_NONE;
  const GstClockTime base = gst_element_get_base_time(GST_ELEMENT(self));
  const GstClockTime now = gst_clock_get_time(clock);
  gst_object_unref(clock);
  // The age is a difference on the monotonic clock alone, so the pipeline may run on another
  // clock. With 5000 ms of running time and an age of 12 ms the estimate is 4988 ms.
  const int64_t age = MonotonicNowNs() - frame.monotonicNs;
  // An age below zero or of a second and more is not believed; one frame time stands in for it.
  const int64_t back = age >= 0 && age < static_cast<int64_t>(GST_SECOND) ? age : kFrameNs;
  // Held at 0 for a frame that was completed before the pipeline's running time began.
  const int64_t estimate =
      std::max<int64_t>(0, static_cast<int64_t>(now) - static_cast<int64_t>(base) - back);
  int64_t ts = estimate;
  if (self->haveAnchor) {
    const int64_t followed =
        self->anchorRunning + (frame.presentationNs - self->anchorPresentation);
    // Presentation times are followed because they lack the jitter of arrival. Anchored at 1000
    // ms, a frame 33 ms later on the stream gets 1033 ms even if the estimate says 1040. With an
    // estimate of 1200 the gap exceeds two frames (about 67 ms) and the estimate is used.
    if (std::abs(followed - estimate) <= 2 * kFrameNs) ts = followed;
  }
  // The first frame, or one placed anew, becomes the reference for those that follow.
  if (ts == estimate) {
    self->haveAnchor = true;
    self->anchorRunning = estimate;
    self->anchorPresentation = frame.presentationNs;
  }
  // Moves a time that would repeat or run backwards to 1 ns after the last one, so timestamps
  // strictly rise within a stream.
  if (GST_CLOCK_TIME_IS_VALID(self->lastTimestamp) &&
      ts <= static_cast<int64_t>(self->lastTimestamp)) {
    ts = static_cast<int64_t>(self->lastTimestamp) + 1;
  }
  self->lastTimestamp = static_cast<GstClockTime>(ts);
  return self->lastTimestamp;
}

// Counts frames lost before this one (the camera's own count, or a gap in the picture numbers)
// and tells downstream through a QoS message.
void AccountDrops(GstQxcamSrc* self, const qx::media::Frame& frame, GstClockTime timestamp) {
  // The driver's count follows its picture clock and may step back by one when a frame comes
  // early: only a count above the highest so far is a loss.
  guint64 lost = frame.dropped > self->lastDropped ? frame.dropped - self->lastDropped : 0;
  // From picture 10 to 14 three are missing. If the driver's count rose by 2 as well, the result
  // is 3 and not 5, since both can describe the same loss. The first frame of a stream has nothing
  // to compare with.
  if (self->haveSequence && frame.sequence > self->lastSequence + 1)
    lost = std::max<guint64>(lost, frame.sequence - self->lastSequence - 1);
  self->lastDropped = std::max<guint64>(self->lastDropped, frame.dropped);
  self->lastSequence = frame.sequence;
  self->haveSequence = true;
  if (lost == 0) return;
  GST_OBJECT_LOCK(self);
  self->dropped += lost;
  // Copied under the lock for use in the message, which is posted after the lock is released.
  const guint64 total = self->dropped;
  GST_OBJECT_UNLOCK(self);
  GST_DEBUG_OBJECT(self, "%" G_GUINT64_FORMAT " frames lost before picture %" G_GUINT64_FORMAT,
                   lost, frame.sequence);
  GstMessage* qos = gst_message_new_qos(GST_OBJECT(self), TRUE, GST_CLOCK_TIME_NONE,
                                        GST_CLOCK_TIME_NONE, timestamp, kFrameNs * lost);
  // `delivered` does not include the current buffer yet, as Create raises it after this call.
  gst_message_set_qos_stats(qos, GST_FORMAT_BUFFERS, self->delivered, total);
  gst_element_post_message(GST_ELEMENT(self), qos);
  g_object_notify(G_OBJECT(self), "dropped");
}

GstFlowReturn Failed(GstQxcamSrc* self, Camera* camera, qx::media::WaitResult got,
                     const std::string& why) {
  // An interrupted wait is part of flushing or stopping and posts no message. The other results
  // are fatal and post an error that applications see.
  switch (got) {
    case qx::media::WaitResult::kInterrupted:
      return GST_FLOW_FLUSHING;
    case qx::media::WaitResult::kGone:
      GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND,
                        ("The camera %s was unplugged", camera->Name().c_str()),
                        ("%s", why.c_str()));
      return GST_FLOW_ERROR;
    default:
      GST_ELEMENT_ERROR(self, RESOURCE, READ,
                        ("The camera %s stopped sending frames", camera->Name().c_str()),
                        ("%s", why.c_str()));
      return GST_FLOW_ERROR;
  }
}

// Makes one buffer per call. The camera's frame is borrowed from NextFrame until ReleaseFrame, and
// every way out in between has to give it back.
GstFlowReturn Create(GstPushSrc* src, GstBuffer** out) {
  GstQxcamSrc* self = Self(src);
  Camera* camera;
  {
    std::lock_guard<std::mutex> lock(*self->cameraLock);
    // The pointer is used after the lock is released. That holds because the camera is closed only
    // once streaming has ended, and keeping the lock would block Unlock for the whole wait.
    camera = self->camera->get();
  }
  if (camera == nullptr || self->format->bytes == 0) return GST_FLOW_NOT_NEGOTIATED;
  qx::media::Frame frame;
  std::string why;
  for (;;) {
    const qx::media::WaitResult got = camera->NextFrame(&frame, &why);
    if (got != qx::media::WaitResult::kFrame) return Failed(self, camera, got, why);
    // CopyFrame reads a whole picture without checking the length, so a shorter frame must not get
    // there. The next NextFrame gives the skipped one back.
    if (frame.bytes >= self->format->bytes) break;
    GST_ELEMENT_WARNING(self, STREAM, DECODE, ("A short frame was skipped"),
                        ("%zu bytes, %zu expected", frame.bytes, self->format->bytes));
  }
  GstBuffer* buffer = nullptr;
  // The base class takes the buffer from the pool settled in DecideAllocation. This may block or
  // fail while flushing, and its result is passed on unchanged.
  GstFlowReturn ret = GST_BASE_SRC_CLASS(gst_qxcam_src_parent_class)
                          ->alloc(GST_BASE_SRC(src), frame.sequence,
                                  static_cast<guint>(GST_VIDEO_INFO_SIZE(&self->info)), &buffer);
  if (ret != GST_FLOW_OK) {
    camera->ReleaseFrame();
    return ret;
  }
  const bool copied = CopyFrame(self, frame, buffer);
  // Given back right after the copy so the driver can fill it again. What is used of `frame` from
  // here on are plain values, not its data.
  camera->ReleaseFrame();
  if (!copied) {
    gst_buffer_unref(buffer);
    GST_ELEMENT_ERROR(self, RESOURCE, WRITE, ("Cannot map an output buffer"), (nullptr));
    return GST_FLOW_ERROR;
  }
  const GstClockTime ts = Timestamp(self, frame);
  AccountDrops(self, frame, ts);
  ++self->delivered;
  GST_BUFFER_PTS(buffer) = ts;
  GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
  GST_BUFFER_DURATION(buffer) = kFrameNs;
  // Buffers carry the camera's picture number, so a loss shows downstream as a gap in the offsets.
  GST_BUFFER_OFFSET(buffer) = frame.sequence;
  GST_BUFFER_OFFSET_END(buffer) = frame.sequence + 1;
  *out = buffer;
  return GST_FLOW_OK;
}

void Finalize(GObject* object) {
  GstQxcamSrc* self = Self(object);
  // Comes first, because it still uses the camera pointer and the mutex deleted below.
  CloseCamera(self);
  delete self->camera;
  delete self->cameraLock;
  delete self->format;
  g_free(self->device);
  g_free(self->scene);
  g_free(self->simFaults);
  g_free(self->y4m);
  G_OBJECT_CLASS(gst_qxcam_src_parent_class)->finalize(object);
}

}  // namespace

static void gst_qxcam_src_init(GstQxcamSrc* self) {
  self->device = g_strdup("sim");
  self->scene = nullptr;
  self->simFaults = nullptr;
  self->y4m = nullptr;
  for (gint& r : self->requested) r = -1;
  self->dropped = 0;
  self->cameraLock = new std::mutex;
  self->camera = new std::unique_ptr<Camera>;
  self->channels = nullptr;
  self->format = new Format;
  // Zero bytes is the mark for "no stream" that SetCaps, Stop and Create test.
  self->format->bytes = 0;
  gst_video_info_init(&self->info);
  self->haveSequence = false;
  self->lastSequence = 0;
  self->lastDropped = 0;
  self->delivered = 0;
  self->lastTimestamp = GST_CLOCK_TIME_NONE;
  self->haveAnchor = false;
  self->anchorRunning = self->anchorPresentation = 0;
  // A live source produces nothing while paused and takes part in the pipeline's latency
  // calculation.
  gst_base_src_set_live(GST_BASE_SRC(self), TRUE);
  gst_base_src_set_format(GST_BASE_SRC(self), GST_FORMAT_TIME);
  // Create stamps buffers from the camera's completion time, so the base class's own stamping
  // stays off.
  gst_base_src_set_do_timestamp(GST_BASE_SRC(self), FALSE);
}

static void gst_qxcam_src_class_init(GstQxcamSrcClass* klass) {
  GST_DEBUG_CATEGORY_INIT(qxcamsrc_debug, "qxcamsrc", 0, "qxcam camera source");
  auto* object = G_OBJECT_CLASS(klass);
  auto* element = GST_ELEMENT_CLASS(klass);
  auto* base = GST_BASE_SRC_CLASS(klass);
  auto* push = GST_PUSH_SRC_CLASS(klass);
  object->set_property = SetProperty;
  object->get_property = GetProperty;
  object->finalize = Finalize;

  const auto rw = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                           GST_PARAM_MUTABLE_READY);
  g_object_class_install_property(
      object, PROP_DEVICE,
      g_param_spec_string("device", "Device",
                          "The camera: sim (the simulated camera), usb (the first USB camera), "
                          "usb:VID:PID (hex ids) or usb:BUS:ADDR",
                          "sim", rw));
  g_object_class_install_property(
      object, PROP_SCENE,
      g_param_spec_string("scene", "Scene", "The simulated camera's scene (empty: the default)",
                          nullptr, rw));
  g_object_class_install_property(
      object, PROP_SIM_FAULTS,
      g_param_spec_string("sim-faults", "Simulated faults",
                          "Faults of the simulated camera, as qxcam capture --sim-faults takes "
                          "them (drop=0.01,...)",
                          nullptr, rw));
  g_object_class_install_property(
      object, PROP_Y4M,
      g_param_spec_string("y4m", "y4m scene",
                          "The simulated camera shows the frames of this 4:2:0 y4m file", nullptr,
                          rw));
  g_object_class_install_property(
      object, PROP_DEVICE_NAME,
      g_param_spec_string("device-name", "Device name", "The open camera's name", nullptr,
                          static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property(
      object, PROP_DROPPED,
      g_param_spec_uint64("dropped", "Dropped frames",
                          "Frames the camera completed that were lost before reaching the element",
                          0, G_MAXUINT64, 0,
                          static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));
  const auto live = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                             GST_PARAM_CONTROLLABLE | GST_PARAM_MUTABLE_PLAYING);
  // Ids follow the table order, which ControlOfProperty reverses. The range starts at -1 so that
  // "nothing asked for" can be set and is the default; white-balance thus takes -1 to 48.
  for (int i = 0; i < kControlCount; ++i) {
    g_object_class_install_property(
        object, PROP_CONTROL0 + i,
        g_param_spec_int(kControls[i].property, kControls[i].camera, kControls[i].blurb, -1,
                         kControls[i].fallbackMax, -1, live));
  }

  gst_element_class_set_static_metadata(element, "qxcam camera source", "Source/Video",
                                        "Captures video from a qxcam USB camera or the simulated "
                                        "camera",
                                        "qxcam");
  GstCaps* caps = qx::media::TemplateCaps();
  gst_element_class_add_pad_template(
      element, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, caps));
  // The pad template holds its own reference to the caps.
  gst_caps_unref(caps);
  element->change_state = ChangeState;

  base->get_caps = GetCaps;
  base->negotiate = Negotiate;
  base->set_caps = SetCaps;
  base->decide_allocation = DecideAllocation;
  base->start = Start;
  base->stop = Stop;
  base->unlock = Unlock;
  base->unlock_stop = UnlockStop;
  base->query = Query;
  push->create = Create;
}
