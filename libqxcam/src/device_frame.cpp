/*
 * Sets up a device record for one stream format and runs raw frames through the driver's frame
 * processing into a buffer the object owns. Configure supplies the packet size, format and buffer
 * that Process works with, so it has to come first. When a frame yields no bytes, Diagnose goes
 * over the same raw data again to put the reason into words, without changing any state. The
 * devices of the process share one kernel runtime through a weak pointer.
 */
#include "libqxcam/src/device_frame.h"

#include <cstring>
#include <mutex>

namespace qxcam {

bool IsOutputSize(uint32_t w, uint32_t h) {
  return (w == 160 && h == 120) || (w == 176 && h == 144) || (w == 320 && h == 240) ||
         (w == 352 && h == 288) || (w == 640 && h == 480);
}

// The size is not checked against IsOutputSize here. f is overwritten even when the name is
// unknown, so a caller must not count on its old contents after false.
bool LookupOutputFormat(const std::string& name, uint32_t w, uint32_t h, CamVideoFormat& f) {
  f = {};
  f.biWidth = int32_t(w);
  f.biHeight = int32_t(h);
  f.biPlanes = 1;
  if (name == "RGB24") {
    f.biCompression = 0;
    f.biBitCount = 24;
    f.biSizeImage = w * h * 3;
    return true;
  }
  if (name == "RGB565") {  // the 16-bit family; its 320x240 entry carries biCompression 2
    f.biCompression = (w == 320 && h == 240) ? 2 : 0;
    f.biBitCount = 16;
    f.biSizeImage = w * h * 2;
    return true;
  }
  // Guards the indexing of name[0] to name[3] below.
  if (name.size() != 4) return false;
  const bool planar = name == "I420" || name == "IYUV";
  const bool qxv = name.compare(0, 3, "QXV") == 0 && name[3] >= '0' && name[3] <= '7';
  if (!planar && !qxv) return false;
  f.biCompression = CamFourCC(name[0], name[1], name[2], name[3]);
  f.biBitCount = 12;
  // Twelve bits a pixel: 320x240 gives 320 x 240 x 3 / 2 = 115200 bytes.
  f.biSizeImage = w * h * 3 / 2;
  return true;
}

namespace {

std::shared_ptr<qx::kernel::Runtime> SharedRuntime() {
  static std::mutex mutex;
  static std::weak_ptr<qx::kernel::Runtime> shared;
  std::lock_guard<std::mutex> lock(mutex);
  if (auto runtime = shared.lock()) return runtime;
  // Reached only when no frame device holds the shared runtime, so a current one belongs to the
  // caller. The device then keeps no reference to it, and the caller must keep it running until
  // the device is gone.
  if (qx::kernel::Runtime::Current()) return nullptr;  // the caller's own
  auto runtime = std::make_shared<qx::kernel::Runtime>();
  shared = runtime;
  return runtime;
}

}  // namespace

FrameDevice::FrameDevice() : runtime_(SharedRuntime()), data_(new CamDeviceData()) {}

FrameDevice::~FrameDevice() {
  // The destructor's body runs before the members go, so the record and the runtime are still
  // there while the buffers are released.
  DevReleaseFrameBuffers(data_.get());
}

bool FrameDevice::Configure(const CamVideoFormat& format, uint32_t packetSize,
                            const DeviceSettings& settings, std::string& error) {
  CamDeviceData* d = data_.get();
  d->Signature = CAM_DEVICE_SIGNATURE;
  d->HasMmx = CamCpuHasMmx();
  d->VideoSetting = settings.mirror ? 0 : 1;
  CamDriver.VideoSetting = d->VideoSetting;
  CamBuildLumaCurve(settings.contrast);
  CamSetAeMethod(settings.aeMethod);
  CamStoreSnapshotCount(settings.snapshotCount);
  const NTSTATUS status = DevConfigureFrameProcessing(d, &format, packetSize, &rawFrameSize_);
  if (!NT_SUCCESS(status)) {
    error = status == STATUS_INVALID_PARAMETER
                ? "the decoder cannot handle a " + std::to_string(format.biWidth) + "x" +
                      std::to_string(format.biHeight) + " stream"
                : "cannot allocate the frame buffers";
    return false;
  }
  // Process and Diagnose read these, so they are stored only once the driver has accepted the
  // format.
  packetSize_ = packetSize;
  format_ = format;
  output_.assign(settings.bufferLength ? settings.bufferLength : format.biSizeImage, 0);
  return true;
}

ProcessedFrame FrameDevice::Process(std::span<const uint8_t> raw) {
  ProcessedFrame r;
  // A trailing part of a packet is not counted: 2000 bytes in packets of 960 make 2. An unset
  // packet size gives 0 packets instead of a division by zero.
  const uint32_t packets = packetSize_ ? uint32_t(raw.size() / packetSize_) : 0;
  const uint32_t length = DevProcessFrame(data_.get(), output_.data(), uint32_t(output_.size()),
                                          raw.data(), uint32_t(raw.size()), packets, &r.outcome);
  r.bytes = std::span<const uint8_t>(output_.data(), length);
  if (length == 0) r.reason = Diagnose(raw, r.outcome);
  return r;
}

// Returns the first cause that fits, so the order of the checks matters. Past the switch it needs
// a non-zero packet size and at least one whole packet, as raw[0] and the division rely on them;
// the NoPackets case returns before that.
std::string FrameDevice::Diagnose(std::span<const uint8_t> raw, CamFrameOutcome outcome) const {
  switch (outcome) {
    case CamFrameOutcome::NotValid:
      return "the frame was marked invalid by the packet walk";
    case CamFrameOutcome::NoPackets:
      return "the frame holds no whole packet";
    case CamFrameOutcome::UnlistedFormat:
      return "frame processing does not produce this output format";
    default:
      break;
  }
  const uint32_t s = packetSize_;
  const uint32_t packets = uint32_t(raw.size() / s);
  if (raw[0] != 0)
    return "the first packet is not a start packet (its sequence byte is " +
           std::to_string(raw[0]) + ")";
  const FrameDecodeState& st = data_->FrameDecodeState;
  const uint32_t fmt = st.OutputCompression;
  const bool compressed = (CamFormQuantWord(raw.data()) & 1) != 0;
  // The FOURCC's first character is in the lowest byte, so the low 24 bits compare "QXV" and the
  // top byte is the digit; QXV3 has '3' there.
  const bool packs =
      (fmt & 0xFFFFFF) == (CAM_FOURCC_QXV0 & 0xFFFFFF) && (fmt >> 24) >= '1' && (fmt >> 24) <= '7';
  // QXV0 is copied whether compressed or not; the other formats that are not packed are copied
  // only when the stream is uncompressed.
  const bool copies = !packs && (fmt == CAM_FOURCC_QXV0 || !compressed);
  // The copier does not check the last packet; the decoder and the packer check every one.
  const uint32_t checked = copies ? packets - 1 : packets;
  // Sequence bytes run from 1 to 254 and then return to 1, since 0 marks the start packet. Packet
  // 254 carries 254 and packet 255 carries 1 again.
  uint8_t expect = 1;
  for (uint32_t p = 1; p < checked; ++p) {
    const uint8_t b = raw[size_t(p) * s];
    if (b != expect)
      return "packet " + std::to_string(p) + " carries sequence byte " + std::to_string(b) +
             " where " + std::to_string(expect) + " was expected";
    expect = expect >= 254 ? 1 : uint8_t(expect + 1);
  }
  const uint32_t need = format_.biSizeImage;
  if (output_.size() < need)
    return "the output buffer of " + std::to_string(output_.size()) +
           " bytes is smaller than the format's " + std::to_string(need) + " bytes";
  // By now the sequence is intact and the buffer large enough, so for a frame that needed decoding
  // the compressed data itself is left as the cause.
  if (!copies && !packs)
    return "the compressed stream does not decode to exactly " + std::to_string(st.FrameSize) +
           " values at " + std::to_string(st.DecodeWidth) + "x" + std::to_string(st.DecodeHeight) +
           " (damaged, cut short, or made for another size)";
  return "the decoder rejected the frame";
}

}  // namespace qxcam
