// qxcamsrc: the camera as a live GStreamer video source.
#pragma once

#include <gst/base/gstpushsrc.h>
#include <gst/gst.h>

#include <vector>

G_BEGIN_DECLS

#define GST_TYPE_QXCAM_SRC (gst_qxcam_src_get_type())
G_DECLARE_FINAL_TYPE(GstQxcamSrc, gst_qxcam_src, GST, QXCAM_SRC, GstPushSrc)

G_END_DECLS

namespace qx::media {
// The caps of every format GStreamer can take from the camera (I420 first, then BGR), for the
// element's template and the device provider's devices.
struct Format;
GstCaps* CapsForFormats(const std::vector<Format>& formats);
GstCaps* TemplateCaps();
}  // namespace qx::media
