/*
 * Answers the device layer's framework calls from one process-wide FakeFramework, which tests
 * prepare and inspect through Fake(). Both control-request entries go through Control, which logs
 * a request before deciding its outcome, so refused requests appear in the log too. Tests set
 * failures, read answers and deviceData first, run the code, then look at what was recorded. State
 * carries over from one test to the next until ResetFake is called.
 */
#include "tests/device/fake_framework.h"

#include <cstdio>
#include <cstring>

namespace qx::device::test {

namespace {
FakeFramework* g_fake = new FakeFramework;

NTSTATUS Control(UCHAR request, USHORT value, USHORT index, PVOID buffer, PULONG length,
                 BOOLEAN in) {
  FakeFramework& f = Fake();
  f.log.push_back({in != 0, request, value, index, length ? *length : 0});
  // A refused request reports zero bytes and leaves the buffer alone. It returns before the busy
  // counter below, so it uses up no busy read.
  if (f.failing.count({request, index})) {
    if (length) *length = 0;
    return STATUS_UNSUCCESSFUL;
  }
  if (in && buffer && length) {
    uint16_t word = 0;
    auto it = f.words.find({request, index});
    if (it != f.words.end()) word = it->second;
    // This pair bypasses the words table: with sensorBusyReads at 2, three reads give 1, 1, 0.
    if (request == 5 && index == 3) {
      word = f.sensorBusyReads > 0 ? 1 : 0;
      if (f.sensorBusyReads > 0) --f.sensorBusyReads;
    }
    std::memset(buffer, 0, *length);
    std::memcpy(buffer, &word, std::min<ULONG>(*length, 2));
  }
  return STATUS_SUCCESS;
}
}  // namespace

FakeFramework& Fake() {
  return *g_fake;
}
// Assigns into the existing object, so references obtained earlier from Fake() stay valid.
void ResetFake() {
  *g_fake = FakeFramework{};
}

std::string Describe(const ControlRequest& r) {
  char text[80];
  std::snprintf(text, sizeof text, "%s req %u value 0x%X index 0x%X len %u", r.in ? "R" : "W",
                r.request, r.value, r.index, r.length);
  return text;
}

std::vector<ControlRequest> FakeFramework::Writes() const {
  std::vector<ControlRequest> out;
  for (const auto& r : log)
    if (!r.in) out.push_back(r);
  return out;
}

// Refused writes count as well, since they are logged. A 16-bit value cannot collide with -1.
int FakeFramework::LastWrite(uint8_t request, uint16_t index) const {
  int value = -1;
  for (const auto& r : log)
    if (!r.in && r.request == request && r.index == index) value = r.value;
  return value;
}

}  // namespace qx::device::test

using qx::device::test::Fake;

NTSTATUS CamControlRequestAsync(PVOID deviceData, UCHAR request, USHORT value, USHORT index,
                                PVOID buffer, PULONG length, BOOLEAN directionIn,
                                PCAM_COMPLETION_ROUTINE callback, PVOID context) {
  const NTSTATUS status =
      qx::device::test::Control(request, value, index, buffer, length, directionIn);
  // The callback runs before this function returns, on failure too, so the caller's state must be
  // ready for it beforehand.
  if (callback) callback(deviceData, context, status);
  return status;
}

NTSTATUS CamControlRequest(PVOID deviceData, UCHAR request, USHORT value, USHORT index,
                           PVOID buffer, PULONG length, BOOLEAN directionIn) {
  return qx::device::test::Control(request, value, index, buffer, length, directionIn);
}

NTSTATUS CamSelectAlternateSetting(PVOID deviceData, PUSBD_INTERFACE_INFORMATION interfaceInfo) {
  auto& f = Fake();
  const uint8_t a = interfaceInfo->AlternateSetting;
  f.selected.push_back(a);
  // packetSizes has eight entries, hence the limit of 7. A refused setting is still recorded, but
  // the pipe keeps its old packet size.
  if (a > 7 || f.failingSettings.count(a)) return STATUS_UNSUCCESSFUL;
  interfaceInfo->Pipes[0].MaximumPacketSize = f.packetSizes[a];
  return STATUS_SUCCESS;
}

ULONG CamRegisterCallbacks(PVOID deviceData, const CamCallbacks* table, ULONG version,
                           ULONG controlFlags) {
  auto& f = Fake();
  f.registeredVersion = version;
  f.registeredFlags = controlFlags;
  f.registeredTable = table;
  return CAM_INTERFACE_VERSION;
}

PVOID CamAdapterRequest(PHW_STREAM_REQUEST_BLOCK srb, const CamCallbacks* table,
                        PDEVICE_OBJECT* busDeviceOut, BOOLEAN process) {
  auto& f = Fake();
  if (busDeviceOut) *busDeviceOut = nullptr;
  if (process) {
    f.passedOn.push_back(srb->Command);
    srb->Status = STATUS_SUCCESS;
  }
  return f.deviceData;
}

NTSTATUS CamRegisterAdapter(PVOID driverObject, PVOID registryPath,
                            PHW_RECEIVE_DEVICE_SRB adapterHandler, ULONG deviceDataSize,
                            ULONG frameContextSize) {
  return STATUS_SUCCESS;
}
