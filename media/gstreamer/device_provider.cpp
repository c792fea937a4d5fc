// The provider lists the cameras the capture library finds (without claiming any) with the caps
// of their offered formats; each device makes a qxcamsrc with its `device` set.
#include "media/gstreamer/device_provider.h"

#include <string>
#include <vector>

#include "media/camera/camera.h"
#include "media/gstreamer/qxcamsrc.h"

struct _GstQxcamDeviceProvider {
  GstDeviceProvider parent;
};

struct _GstQxcamDevice {
  GstDevice parent;
  gchar* device;
};

G_DEFINE_TYPE(GstQxcamDeviceProvider, gst_qxcam_device_provider, GST_TYPE_DEVICE_PROVIDER)
G_DEFINE_TYPE(GstQxcamDevice, gst_qxcam_device, GST_TYPE_DEVICE)

namespace {

GstElement* CreateElement(GstDevice* device, const gchar* name) {
  GstElement* element = gst_element_factory_make("qxcamsrc", name);
  if (element != nullptr)
    g_object_set(element, "device", GST_QXCAM_DEVICE(device)->device, nullptr);
  return element;
}

gboolean ReconfigureElement(GstDevice* device, GstElement* element) {
  if (g_strcmp0(G_OBJECT_TYPE_NAME(element), "GstQxcamSrc") != 0) return FALSE;
  g_object_set(element, "device", GST_QXCAM_DEVICE(device)->device, nullptr);
  return TRUE;
}

void DeviceFinalize(GObject* object) {
  g_free(GST_QXCAM_DEVICE(object)->device);
  G_OBJECT_CLASS(gst_qxcam_device_parent_class)->finalize(object);
}

GList* Probe(GstDeviceProvider* provider) {
  std::vector<qx::media::Listed> cameras;
  std::string why;
  if (!qx::media::ListCameras(&cameras, &why)) {
    GST_WARNING_OBJECT(provider, "cannot list the cameras: %s", why.c_str());
    return nullptr;
  }
  GList* devices = nullptr;
  for (const qx::media::Listed& c : cameras) {
    // Every camera offers the same formats; listing them needs no open (which would claim it).
    GstCaps* caps = qx::media::TemplateCaps();
    const bool usb = c.usb;
    GstStructure* props = gst_structure_new(
        "qxcam-proplist", "device.api", G_TYPE_STRING, "qxcam", "device.path", G_TYPE_STRING,
        c.device.c_str(), "device.bus", G_TYPE_STRING, usb ? "usb" : "virtual", "device.vendor.id",
        G_TYPE_STRING, "f0c7", "device.product.id", G_TYPE_STRING, "0710", nullptr);
    auto* d = GST_QXCAM_DEVICE(g_object_new(GST_TYPE_QXCAM_DEVICE, "display-name",
                                            c.displayName.c_str(), "device-class", "Video/Source",
                                            "caps", caps, "properties", props, nullptr));
    d->device = g_strdup(c.device.c_str());
    gst_caps_unref(caps);
    gst_structure_free(props);
    devices = g_list_append(devices, gst_object_ref_sink(d));
  }
  return devices;
}

}  // namespace

static void gst_qxcam_device_init(GstQxcamDevice* self) {
  self->device = nullptr;
}

static void gst_qxcam_device_class_init(GstQxcamDeviceClass* klass) {
  GST_DEVICE_CLASS(klass)->create_element = CreateElement;
  GST_DEVICE_CLASS(klass)->reconfigure_element = ReconfigureElement;
  G_OBJECT_CLASS(klass)->finalize = DeviceFinalize;
}

static void gst_qxcam_device_provider_init(GstQxcamDeviceProvider*) {}

static void gst_qxcam_device_provider_class_init(GstQxcamDeviceProviderClass* klass) {
  GST_DEVICE_PROVIDER_CLASS(klass)->probe = Probe;
  gst_device_provider_class_set_static_metadata(GST_DEVICE_PROVIDER_CLASS(klass),
                                                "qxcam camera provider", "Source/Video",
                                                "Lists the qxcam cameras", "qxcam");
}
