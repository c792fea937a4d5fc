// The provider lists the cameras the capture library finds (without claiming any) with the caps
// of their offered formats; each device makes a qxcamsrc with its `device` set.
#include "media/gstreamer/device_provider.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/camera/camera.h"
#include "media/gstreamer/qxcamsrc.h"

struct _GstQxcamDeviceProvider {
  GstDeviceProvider parent;
  // The watch for cameras coming and going, while the provider is started.
  std::thread* watch;
  std::mutex* lock;
  std::condition_variable* wake;
  bool stopping;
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

// How often a started provider looks for cameras plugged in or pulled out.
constexpr auto kWatchPeriod = std::chrono::seconds(2);

// Adds the devices in `now` that the provider does not have, and removes those it has that are
// gone (`now` is consumed).
void Reconcile(GstDeviceProvider* provider, GList* now) {
  // Not gst_device_provider_get_devices: it takes the lock that start and stop hold.
  GST_OBJECT_LOCK(provider);
  GList* had = g_list_copy_deep(
      provider->devices,
      [](gconstpointer d, gpointer) -> gpointer { return gst_object_ref(const_cast<gpointer>(d)); },
      nullptr);
  GST_OBJECT_UNLOCK(provider);
  for (GList* l = had; l != nullptr; l = l->next) {
    bool still = false;
    for (GList* n = now; n != nullptr && !still; n = n->next)
      still = g_strcmp0(GST_QXCAM_DEVICE(n->data)->device, GST_QXCAM_DEVICE(l->data)->device) == 0;
    if (!still) gst_device_provider_device_remove(provider, GST_DEVICE(l->data));
  }
  for (GList* n = now; n != nullptr; n = n->next) {
    bool known = false;
    for (GList* l = had; l != nullptr && !known; l = l->next)
      known = g_strcmp0(GST_QXCAM_DEVICE(n->data)->device, GST_QXCAM_DEVICE(l->data)->device) == 0;
    // The provider takes a reference of its own.
    if (!known) gst_device_provider_device_add(provider, GST_DEVICE(n->data));
  }
  g_list_free_full(now, gst_object_unref);
  g_list_free_full(had, gst_object_unref);
}

gboolean Start(GstDeviceProvider* provider) {
  auto* self = GST_QXCAM_DEVICE_PROVIDER(provider);
  // The first listing is there when start returns, as applications expect.
  Reconcile(provider, Probe(provider));
  self->stopping = false;
  self->watch = new std::thread([self, provider] {
    std::unique_lock<std::mutex> lock(*self->lock);
    while (!self->wake->wait_for(lock, kWatchPeriod, [self] { return self->stopping; })) {
      lock.unlock();
      Reconcile(provider, Probe(provider));
      lock.lock();
    }
  });
  return TRUE;
}

void Stop(GstDeviceProvider* provider) {
  auto* self = GST_QXCAM_DEVICE_PROVIDER(provider);
  if (self->watch == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(*self->lock);
    self->stopping = true;
  }
  self->wake->notify_all();
  self->watch->join();
  delete self->watch;
  self->watch = nullptr;
}

void ProviderFinalize(GObject* object) {
  auto* self = GST_QXCAM_DEVICE_PROVIDER(object);
  Stop(GST_DEVICE_PROVIDER(object));
  delete self->lock;
  delete self->wake;
  G_OBJECT_CLASS(gst_qxcam_device_provider_parent_class)->finalize(object);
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

static void gst_qxcam_device_provider_init(GstQxcamDeviceProvider* self) {
  self->watch = nullptr;
  self->lock = new std::mutex;
  self->wake = new std::condition_variable;
  self->stopping = false;
}

static void gst_qxcam_device_provider_class_init(GstQxcamDeviceProviderClass* klass) {
  GST_DEVICE_PROVIDER_CLASS(klass)->probe = Probe;
  GST_DEVICE_PROVIDER_CLASS(klass)->start = Start;
  GST_DEVICE_PROVIDER_CLASS(klass)->stop = Stop;
  G_OBJECT_CLASS(klass)->finalize = ProviderFinalize;
  gst_device_provider_class_set_static_metadata(GST_DEVICE_PROVIDER_CLASS(klass),
                                                "qxcam camera provider", "Source/Video",
                                                "Lists the qxcam cameras", "qxcam");
}
