// The cameras for GStreamer's device monitor, under Video/Source.
#pragma once

#include <gst/gst.h>

// Declares the provider type and the type of the devices it lists, with the cast macros that
// device_provider.cpp uses to reach their fields.
G_BEGIN_DECLS

#define GST_TYPE_QXCAM_DEVICE_PROVIDER (gst_qxcam_device_provider_get_type())
G_DECLARE_FINAL_TYPE(GstQxcamDeviceProvider, gst_qxcam_device_provider, GST, QXCAM_DEVICE_PROVIDER,
                     GstDeviceProvider)

#define GST_TYPE_QXCAM_DEVICE (gst_qxcam_device_get_type())
G_DECLARE_FINAL_TYPE(GstQxcamDevice, gst_qxcam_device, GST, QXCAM_DEVICE, GstDevice)

G_END_DECLS
