/*
 * Brings a camera up under the driver and keeps it running, either simulated on a virtual bus or
 * real through libusb. The driver's bus requests pass from the bus device through a counting
 * backend to the bus below; on the virtual bus they go on through a logging model to the simulated
 * camera. The kernel runtime and loaded driver form one Machine, shared by the hosts of the
 * process under a mutex and a use count. Start builds these layers from the bottom up, and
 * Shutdown takes them apart in a fixed order, the last host ending the Machine.
 */
#include "libqxcam/src/driver_host.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/kernel/kernel.h"
#include "platform/kernel/runtime.h"
#include "platform/usb/bus_device.h"
#include "platform/usb/virtual_bus.h"
#if QXCAM_HAVE_LIBUSB
#include "hosts/libusb/libusb_backend.h"
#endif
#include "sim/camera.h"
#include "sim/setup.h"

#ifndef QXCAM_HAVE_DRIVER
// Leaving the macro undefined means off; the default lets HaveDriver use it as a plain number.
#define QXCAM_HAVE_DRIVER 0
#endif
#if QXCAM_HAVE_DRIVER
#include "driver/device/driver_entry.h"  // the entry the system calls when it loads the driver
#endif
#ifndef QXCAM_HAVE_PE_LOADER
#define QXCAM_HAVE_PE_LOADER 0
#endif
#if QXCAM_HAVE_PE_LOADER
#include "platform/pe/loader.h"
#endif

namespace qxcam {

// False does not rule out Start: an entry passed in the options, or a driver image where one can
// be loaded, serves instead.
bool HaveDriver() {
  return QXCAM_HAVE_DRIVER != 0;
}

bool CanLoadDriverImage() {
  return QXCAM_HAVE_PE_LOADER != 0;
}

namespace {

// The camera as the bus sees it, with every control request handed to the log on the way (the
// bus calls a model one method at a time).
class LoggingModel final : public qx::usb::DeviceModel {
 public:
  using Log =
      std::function<void(const qx::usb::SetupPacket&, std::span<const uint8_t>, const char*)>;
  // Keeps a reference to inner, which must outlive this object. The log may be an empty function;
  // requests are then counted but not reported.
  LoggingModel(qx::usb::DeviceModel& inner, Log log) : inner_(inner), log_(std::move(log)) {}

  qx::usb::ControlReply Control(const qx::usb::SetupPacket& setup,
                                std::span<uint8_t> data) override {
    // The camera answers first, so the log can show the result and the bytes an IN request brought
    // back.
    const qx::usb::ControlReply reply = inner_.Control(setup, data);
    // Failed requests count too. Relaxed order is enough because no other data depends on the
    // counter.
    requests_.fetch_add(1, std::memory_order_relaxed);
    if (log_) {
      const char* failure = nullptr;
      if (reply.never)
        failure = "never answered";
      else if (reply.result == qx::usb::WireResult::kStall)
        failure = "stall";
      else if (reply.result != qx::usb::WireResult::kOk)
        failure = "no answer";
      std::span<const uint8_t> bytes;
      // On failure the span stays empty. An IN reply is cut to what was really returned, so 8
      // bytes in a 64-byte buffer log as 8; an OUT request logs the data that was sent.
      if (failure == nullptr)
        bytes = setup.In() ? data.first(std::min<size_t>(reply.length, data.size())) : data;
      log_(setup, bytes, failure);
    }
    return reply;
  }
  // Stream packets go through without being logged or counted; Requests covers control traffic
  // alone.
  qx::usb::PacketReply IsoIn(uint8_t endpoint, uint32_t frame, std::span<uint8_t> buffer) override {
    return inner_.IsoIn(endpoint, frame, buffer);
  }
  qx::usb::PacketReply BulkOrInterrupt(uint8_t endpoint, std::span<uint8_t> buffer) override {
    return inner_.BulkOrInterrupt(endpoint, buffer);
  }
  qx::usb::PortState Port() override { return inner_.Port(); }
  void ResetPort() override { inner_.ResetPort(); }
  void StartOfFrame(uint32_t frame) override { inner_.StartOfFrame(frame); }

  uint64_t Requests() const { return requests_.load(std::memory_order_relaxed); }

 private:
  qx::usb::DeviceModel& inner_;
  Log log_;
  std::atomic<uint64_t> requests_{0};
};

// The bus below the bus device object, counting the resets the driver asks for once
// isochronous transfers have begun (going to run resets the pipe first; later resets are the
// recovery path's).
class CountingBackend final : public qx::usb::BusBackend {
 public:
  explicit CountingBackend(qx::usb::BusBackend& inner) : inner_(inner) {}

  void Submit(qx::usb::BusRequest* request) override {
    // Read before this request is counted, so a reset counts only if an isochronous request came
    // earlier. Reset, isochronous, reset gives one pipe reset, not two.
    const bool streaming = iso_.load(std::memory_order_relaxed) != 0;
    switch (request->op) {
      case qx::usb::BusOp::kIsochronous:
        iso_.fetch_add(1, std::memory_order_relaxed);
        break;
      case qx::usb::BusOp::kResetEndpoint:
        if (streaming) pipeResets_.fetch_add(1, std::memory_order_relaxed);
        break;
      case qx::usb::BusOp::kResetPort:
        if (streaming) portResets_.fetch_add(1, std::memory_order_relaxed);
        break;
      default:
        break;
    }
    // The counting is done before the request is handed on, and the request is not touched
    // afterwards, so it does not matter if it completes inside this call.
    inner_.Submit(request);
  }
  void Cancel(qx::usb::BusRequest* request) override { inner_.Cancel(request); }
  void AbortEndpoint(uint8_t endpoint) override { inner_.AbortEndpoint(endpoint); }
  uint32_t PortStatus() override { return inner_.PortStatus(); }
  uint32_t FrameNumber() override { return inner_.FrameNumber(); }

  uint64_t Iso() const { return iso_.load(std::memory_order_relaxed); }
  uint64_t PipeResets() const { return pipeResets_.load(std::memory_order_relaxed); }
  uint64_t PortResets() const { return portResets_.load(std::memory_order_relaxed); }

 private:
  qx::usb::BusBackend& inner_;
  std::atomic<uint64_t> iso_{0}, pipeResets_{0}, portResets_{0};
};

// The two RGB subtypes are told by their whole GUID. Any other is read as a FOURCC from Data1,
// lowest byte first: 0x30323449 gives "I420".
std::string FormatName(const KS_DATARANGE_VIDEO& r) {
  if (std::memcmp(&r.DataRange.SubFormat, &KSDATAFORMAT_SUBTYPE_RGB24, sizeof(GUID)) == 0)
    return "RGB24";
  if (std::memcmp(&r.DataRange.SubFormat, &KSDATAFORMAT_SUBTYPE_RGB565, sizeof(GUID)) == 0)
    return "RGB565";
  const uint32_t fourcc = r.DataRange.SubFormat.Data1;
  std::string name;
  for (int i = 0; i < 4; ++i) {
    const char c = char((fourcc >> (8 * i)) & 0xFF);
    // Unprintable bytes become '?', so a name from this path has exactly four characters and is
    // fit to print.
    name += (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return name;
}

}  // namespace

// The runtime and the loaded driver, shared by every camera hosted at the same time (a process
// is one machine). It goes with the last camera.
struct Machine {
  // What the runtime was started with; SameMachine compares a later camera's options against it.
  qx::kernel::Options options;
  PDRIVER_INITIALIZE entry = nullptr;
  std::string imagePath;  // a driver image run in place of the linked driver
#if QXCAM_HAVE_PE_LOADER
  std::unique_ptr<qx::pe::DriverImage> image;  // unmapped after the runtime is down
  UNICODE_STRING registryPath{};
#endif
  // Declared after the image, so when a half-built Machine is destroyed the runtime goes before
  // the driver's code is unmapped.
  std::unique_ptr<qx::kernel::Runtime> runtime;
  DRIVER_OBJECT driver{};
  // Number of hosts holding this Machine. It changes under machineMutex, and the Machine is
  // destroyed when it reaches 0.
  size_t cameras = 0;
};

namespace {

std::mutex machineMutex;
Machine* machine = nullptr;  // under machineMutex

// Reports the first difference found and writes why only on a mismatch. Debug printing and the
// fatal mode are not compared: a camera that joins a running machine gets the settings it was
// started with.
bool SameMachine(const Machine& m, const qx::kernel::Options& k, PDRIVER_INITIALIZE entry,
                 const std::string& image, std::string* why) {
  const qx::kernel::Options& o = m.options;
  if (o.registryDir != k.registryDir)
    *why = "the driver already runs with the settings store " + o.registryDir;
  else if (o.systemRootDir != k.systemRootDir)
    *why = "the driver already runs with the system root " + o.systemRootDir;
  else if (o.clockScale != k.clockScale)
    *why = "the driver already runs at speed " + std::to_string(o.clockScale);
  else if (o.registryCreatesKeys != k.registryCreatesKeys)
    *why = "the driver already runs with another settings installation";
  else if (m.entry != entry || m.imagePath != image)
    *why = "another driver already runs in this process";
  else
    return true;
  *why += " (close the other camera first)";
  return false;
}

// The machine for a new camera: the running one when its settings agree, or a new one.
Machine* AcquireMachine(const qx::kernel::Options& k, PDRIVER_INITIALIZE entry,
                        const std::string& image, std::string* why, StartFailure* failure) {
  // Held through the whole load, so a second camera starting meanwhile waits and then joins the
  // finished machine, or tries a load of its own if this one failed.
  std::lock_guard<std::mutex> lock(machineMutex);
  if (machine != nullptr) {
    if (!SameMachine(*machine, k, entry, image, why)) {
      *failure = StartFailure::kBusy;
      return nullptr;
    }
    ++machine->cameras;
    return machine;
  }
  // No machine of this file is running at this point, so a current runtime must belong to other
  // code and cannot be shared.
  if (qx::kernel::Runtime::Current() != nullptr) {
    *why = "a kernel runtime of someone else runs in this process";
    *failure = StartFailure::kBusy;
    return nullptr;
  }
  auto m = std::make_unique<Machine>();
  m->options = k;
  m->entry = entry;
  m->imagePath = image;
  // The runtime has to exist before the driver's entry is called below, as the entry runs on its
  // services.
  m->runtime = std::make_unique<qx::kernel::Runtime>(k);
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  // The linked entry is called with a null registry path; a loaded image gets its service key.
  if (image.empty()) {
    status = entry(&m->driver, nullptr);
  } else {
#if QXCAM_HAVE_PE_LOADER
    // The image is mapped and bound against the platform's exports, then started as the system
    // starts a driver: DriverEntry with its driver object and its service key.
    m->image = qx::pe::DriverImage::LoadFile(image, qx::pe::PlatformExports(), why);
    if (!m->image) {
      *failure = StartFailure::kIo;
      m->runtime->Shutdown();
      return nullptr;
    }
    // Static because RtlInitUnicodeString stores a pointer to the characters and does not copy
    // them; they must last as long as registryPath.
    static const WCHAR kServiceKey[] =
        u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\qxcam710";
    RtlInitUnicodeString(&m->registryPath, kServiceKey);
    status = m->image->CallEntry(&m->driver, &m->registryPath);
#endif
  }
  if (!NT_SUCCESS(status)) {
    *why = "the driver did not load: DriverEntry returned " + StatusText(status);
    *failure = StartFailure::kIo;
    m->runtime->Shutdown();
    return nullptr;
  }
  // The machine is made known to others only after the driver has loaded. A failed load leaves the
  // global pointer null, so the next camera can try again.
  m->cameras = 1;
  machine = m.release();
  return machine;
}

// Drops one camera's hold; the last takes the machine down (before another may start) and
// returns its findings: what the teardown found, and fatal errors recorded on its threads.
std::string ReleaseMachine(Machine* m) {
  std::lock_guard<std::mutex> lock(machineMutex);
  // Other cameras still use the machine, so there is nothing to report yet.
  if (--m->cameras != 0) return {};
  std::unique_ptr<Machine> gone(m);
  machine = nullptr;
  std::string findings;
  // Collected while the runtime is still up, ahead of the teardown report.
  for (const std::string& e : gone->runtime->FatalErrors()) findings += "fatal error: " + e + "\n";
  const qx::kernel::TeardownReport report = gone->runtime->Shutdown();
  if (!report.clean()) findings += report.text;
  // The order matters: the runtime must be gone before the image with the driver's code is
  // unmapped.
  gone->runtime.reset();
#if QXCAM_HAVE_PE_LOADER
  gone->image.reset();
#endif
  return findings;
}

}  // namespace

// The layers of one host, each built on ones above it. Any of them may still be null when Start
// gives up early, so Shutdown has to cope with every stage.
struct DriverHost::Impl {
  Machine* machine = nullptr;
  std::unique_ptr<qx::sim::SimCamera> camera;
  std::unique_ptr<LoggingModel> model;
  std::unique_ptr<qx::usb::VirtualBus> bus;
  std::unique_ptr<qx::usb::BusBackend> usbBackend;  // a camera on real USB (--usb)
  std::unique_ptr<CountingBackend> backend;
  std::unique_ptr<qx::usb::BusDevice> busDevice;
  std::unique_ptr<qx::stream::Device> device;
  // Set once the virtual bus has been started; it stays false on real USB, where there is no bus
  // of ours to stop.
  bool busRunning = false;
  // Makes a second Shutdown do nothing, as when the destructor runs after an explicit call.
  bool down = false;
};

DriverHost::DriverHost() : impl_(std::make_unique<Impl>()) {}

DriverHost::~DriverHost() {
  Shutdown();
}

// Findings come back once, from the host that drops the last hold on the machine. A repeated call,
// or one made while other cameras run, gives an empty string, so a caller who wants them must call
// this before the destructor does.
std::string DriverHost::Shutdown() {
  Impl& m = *impl_;
  if (m.down) return {};
  m.down = true;
  // Done while the bus still runs, because closing may send requests to the camera that need an
  // answer.
  m.device.reset();  // closes the pins, uninitialises the adapter
  if (m.busRunning) m.bus->Stop();
  if (m.bus) m.bus->CancelAll();
  // Comes before the bus device and the layers below it are destroyed, so that driver work still
  // under way does not meet freed objects.
  if (m.machine) m.machine->runtime->Quiesce();
  // From here the layers go from the top down, since each refers to the one beneath it: bus
  // device, counting backend, then the bus and its model.
  m.busDevice.reset();
  m.backend.reset();
  m.usbBackend.reset();
  m.bus.reset();
  m.model.reset();
  std::string findings;
  if (m.machine) findings = ReleaseMachine(m.machine);
  m.machine = nullptr;
  // The simulated camera goes last, as the model held a reference to it.
  m.camera.reset();
  return findings;
}

// why must not be null; failure may be. Each early return destroys the half-built host, whose
// destructor runs Shutdown, so the error paths need no cleanup of their own and a hold on the
// machine is given back.
std::unique_ptr<DriverHost> DriverHost::Start(const HostOptions& options, std::string* why,
                                              StartFailure* failure) {
  StartFailure ignored;
  if (failure == nullptr) failure = &ignored;
  *failure = StartFailure::kIo;
  // An entry given in the options wins over the linked driver. If an image path is set as well,
  // the image is what gets started.
  auto entry = options.driverEntry;
#if QXCAM_HAVE_DRIVER
  if (entry == nullptr) entry = DriverEntry;
#endif
  if (entry == nullptr && options.driverImage.empty()) {
    *why = "this qxcam was built without the camera driver (the qxcam710 library)";
    return nullptr;
  }
  if (!options.driverImage.empty() && !CanLoadDriverImage()) {
    *why = "this qxcam cannot load a driver image (only its 32-bit x86 build can)";
    return nullptr;
  }
  std::unique_ptr<DriverHost> host(new DriverHost());
  Impl& m = *host->impl_;

  qx::sim::SimOptions sim;
  sim.scene = options.scene;
  sim.y4m = options.y4m;
  sim.faults = options.faults;
  // The simulated camera is made before the machine is acquired, so a bad scene or input file is
  // reported without loading the driver. It is made for real USB too, though no bus traffic
  // reaches it there.
  m.camera = qx::sim::MakeCamera(sim, why);
  if (!m.camera) {
    *failure = options.y4m.empty() ? StartFailure::kUsage : StartFailure::kInput;
    return nullptr;
  }
#if QXCAM_HAVE_LIBUSB
  qx::libusb::Selector selector;
  // Parsed this early for the same reason: a malformed device choice fails before the driver is
  // loaded.
  if (options.usb && !qx::libusb::ParseSelector(options.usbDevice, &selector, why)) {
    *failure = StartFailure::kUsage;
    return nullptr;
  }
#endif

  qx::kernel::Options k;
  k.clockScale = options.clockScale;
  k.registryDir = options.registryDir;
  k.systemRootDir = options.systemRootDir;
  k.registryCreatesKeys = options.registryCreatesKeys;
  // Teardown problems are to come back as text from Shutdown, not end the process.
  k.teardownProblemsFatal = false;
  k.debugPrint = options.debugPrint;
  k.fatalMode = options.fatalMode;
  // On a null result AcquireMachine has already set both the message and the kind of failure.
  m.machine = AcquireMachine(k, entry, options.driverImage, why, failure);
  if (m.machine == nullptr) return nullptr;
  *failure = StartFailure::kIo;

  // Only the virtual bus is connected to this model. With real USB the control log gets nothing
  // and the controlRequests counter stays at 0.
  m.model = std::make_unique<LoggingModel>(*m.camera, options.controlLog);
  if (options.usb) {
#if QXCAM_HAVE_LIBUSB
    qx::libusb::LibusbBackend::Options u;
    u.selector = selector;
    u.detachKernelDriver = options.usbDetach;
    m.usbBackend = qx::libusb::LibusbBackend::Open(u, why);
    if (!m.usbBackend) {
      // The kind of failure is taken from the wording of the message, tested in this order; text
      // that matches none of these stays kIo. Changing the messages changes the kind reported.
      if (why->find("Access denied") != std::string::npos)
        *failure = StartFailure::kAccess;
      else if (why->find("busy") != std::string::npos)
        *failure = StartFailure::kBusy;
      else if (why->find("no ") != std::string::npos || why->find("No ") != std::string::npos)
        *failure = StartFailure::kNoDevice;
      return nullptr;
    }
    m.backend = std::make_unique<CountingBackend>(*m.usbBackend);
#else
    *why = "this qxcam was built without USB support (libusb-1.0)";
    *failure = StartFailure::kNotSupported;
    return nullptr;
#endif
  } else {
    m.bus = std::make_unique<qx::usb::VirtualBus>(m.model.get());
    m.backend = std::make_unique<CountingBackend>(*m.bus);
  }
  NTSTATUS status = qx::usb::BusDevice::Create(m.backend.get(), &m.busDevice);
  if (!NT_SUCCESS(status)) {
    *why = "cannot create the bus device: " + StatusText(status);
    return nullptr;
  }
  // The virtual bus must be running before the device is created below, because the driver talks
  // to the camera while it starts.
  if (m.bus) {
    m.bus->Start();
    m.busRunning = true;
  }

  status = qx::stream::Device::Create(&m.machine->driver, m.busDevice->DeviceObject(), &m.device);
  if (!NT_SUCCESS(status)) {
    *why = "the driver did not start the camera: " + StatusText(status);
#if QXCAM_HAVE_LIBUSB
    // libusb's reason (an interface another program holds) says more than the driver's status.
    if (m.usbBackend) {
      const std::string e = static_cast<qx::libusb::LibusbBackend&>(*m.usbBackend).LastError();
      if (!e.empty()) *why = e;
    }
#endif
    return nullptr;
  }

  // Stream 0 is taken as the video pin; OpenPin uses the same number.
  const HW_STREAM_INFORMATION* info = m.device->StreamInfo(0);
  if (info == nullptr || info->StreamFormatsArray == nullptr) {
    *why = "the driver publishes no video pin";
    return nullptr;
  }
  for (ULONG i = 0; i < info->NumberOfFormatArrayEntries; ++i) {
    const KSDATAFORMAT* f = info->StreamFormatsArray[i];
    // The size is checked before the cast below, so a shorter kind of range is not read past its
    // end.
    if (f == nullptr || f->FormatSize < sizeof(KS_DATARANGE_VIDEO)) continue;
    const auto* r = reinterpret_cast<const KS_DATARANGE_VIDEO*>(f);
    OfferedFormat o;
    // The position in the driver's own array. It can differ from the position in formats_, as
    // skipped entries leave gaps.
    o.index = i;
    o.name = FormatName(*r);
    o.width = uint32_t(r->VideoInfoHeader.bmiHeader.biWidth);
    // A bitmap header may give a negative height for a top-down image; the list shows the plain
    // size.
    o.height = uint32_t(std::abs(r->VideoInfoHeader.bmiHeader.biHeight));
    o.bitCount = r->VideoInfoHeader.bmiHeader.biBitCount;
    o.imageSize = r->VideoInfoHeader.bmiHeader.biSizeImage;
    o.bitRate = r->VideoInfoHeader.dwBitRate;
    // Points at the driver's range instead of copying it, and OpenPin reads through it, so a
    // format must not be used after Shutdown.
    o.range = r;
    host->formats_.push_back(o);
  }
  *failure = StartFailure::kNone;
  return host;
}

// Good only between a successful Start and Shutdown, which destroys the device; the same holds for
// Camera.
qx::stream::Device& DriverHost::Device() {
  return *impl_->device;
}

qx::sim::SimCamera& DriverHost::Camera() {
  return *impl_->camera;
}

// Works in two steps: the driver first turns the offered range into one concrete format, then the
// pin is opened with exactly that. opened may be null; it receives the format's bytes only when
// the open succeeds.
NTSTATUS DriverHost::OpenPin(const OfferedFormat& format, std::unique_ptr<qx::stream::Pin>* pin,
                             std::string* why, std::vector<uint8_t>* opened) {
  std::vector<uint8_t> data;
  NTSTATUS status = impl_->device->Intersect(0, &format.range->DataRange, &data);
  if (!NT_SUCCESS(status)) {
    *why = "the driver found no format for " + FormatLabel(format) + ": " + StatusText(status);
    return status;
  }
  // The data is about to be used as a video format, so a reply too short to hold one is refused
  // even though the driver reported success.
  if (data.size() < sizeof(KS_DATAFORMAT_VIDEOINFOHEADER)) {
    *why = "the driver's format for " + FormatLabel(format) + " is too short (" +
           std::to_string(data.size()) + " bytes)";
    return STATUS_UNSUCCESSFUL;
  }
  status = impl_->device->Open(0, reinterpret_cast<const KSDATAFORMAT*>(data.data()), pin);
  if (!NT_SUCCESS(status))
    *why = "the driver refused to open the video pin with " + FormatLabel(format) + ": " +
           StatusText(status);
  else if (opened != nullptr)
    *opened = std::move(data);
  return status;
}

bool DriverHost::CameraConnected() {
  return (impl_->backend->PortStatus() & USBD_PORT_CONNECTED) != 0;
}

// The counters are read one after another while traffic may go on, so together they are not an
// exact picture of one moment.
HostCounters DriverHost::Counters() const {
  HostCounters c;
  c.controlRequests = impl_->model->Requests();
  c.isoSubmitted = impl_->backend->Iso();
  c.pipeResets = impl_->backend->PipeResets();
  c.portResets = impl_->backend->PortResets();
  return c;
}

bool DriverHost::Usb() const {
  return impl_->usbBackend != nullptr;
}

std::string FormatLabel(const OfferedFormat& f) {
  return f.name + " " + std::to_string(f.width) + "x" + std::to_string(f.height);
}

// The hex form needs 11 bytes with its ending zero, so 16 suffice. A name is added only if it
// begins with STATUS_, as in "0xC0000001 (STATUS_UNSUCCESSFUL)"; otherwise the number stands
// alone.
std::string StatusText(NTSTATUS status) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", uint32_t(status));
  const std::string name = qx::kernel::StatusName(status);
  return name.rfind("STATUS_", 0) == 0 ? std::string(hex) + " (" + name + ")" : std::string(hex);
}

}  // namespace qxcam
