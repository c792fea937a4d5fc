// The qxcam GStreamer plugin: the qxcamsrc element and its device provider.
#include <gst/gst.h>

#include "media/gstreamer/device_provider.h"
#include "media/gstreamer/qxcamsrc.h"

#ifndef PACKAGE
#define PACKAGE "qxcam"
#endif

namespace {

gboolean PluginInit(GstPlugin* plugin) {
  // Marginal: a program that picks any camera by rank prefers the system's own sources.
  if (!gst_element_register(plugin, "qxcamsrc", GST_RANK_MARGINAL, GST_TYPE_QXCAM_SRC))
    return FALSE;
  return gst_device_provider_register(plugin, "qxcamdeviceprovider", GST_RANK_SECONDARY,
                                      GST_TYPE_QXCAM_DEVICE_PROVIDER);
}

}  // namespace

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, qxcam,
                  "The qxcam camera: a live source and its device provider", PluginInit,
                  QXCAM_VERSION, "LGPL", "qxcam", "https://qxcam.invalid/")
