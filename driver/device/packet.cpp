#include "driver/device/packet.h"

#include "platform/usb/usb.h"

uint16_t CamCurrentPacketSize(CamDeviceData* d) {
  const auto* copy = static_cast<const USBD_INTERFACE_INFORMATION*>(d->InterfaceCopy);
  if (copy == nullptr || copy->Length < GET_USBD_INTERFACE_SIZE(1)) return 0;
  // The framework rewrites the copy's pipe table when it selects an alternate setting; the size
  // is one aligned 16-bit load.
  return std::atomic_ref<const uint16_t>(copy->Pipes[0].MaximumPacketSize)
      .load(std::memory_order_relaxed);
}

ULONG CAMAPI DevParsePacket(PDEVICE_OBJECT busDevice, PVOID deviceData, PVOID frameContext,
                            PUSBD_ISO_PACKET_DESCRIPTOR syncPacket, PUCHAR syncByte,
                            PUSBD_ISO_PACKET_DESCRIPTOR dataPacket, PUCHAR packetData,
                            PUCHAR frameComplete, PULONG packetFlags, PULONG validDataOffset) {
  auto* d = static_cast<CamDeviceData*>(deviceData);
  // A packet the bus reports as not received (an error status, or nothing moved) holds whatever
  // the transfer buffer held before: it carries nothing. A gap it leaves in a frame shows at the
  // next continuation packet's sequence byte.
  if (dataPacket != nullptr && (USBD_ERROR(dataPacket->Status) || dataPacket->Length == 0))
    return 0;
  const auto* p = static_cast<const uint8_t*>(packetData);
  const uint8_t b = p[0];
  if (b == 0) {
    // A start packet: bit 7 of its byte 2 reports the snapshot button (a packet too short to
    // hold that byte reports none; its bytes past the received ones are not read).
    if ((dataPacket == nullptr || dataPacket->Length > 2) && (p[2] & 0x80)) {
      CamStoreButtonPressed(d, 1);
      std::atomic_ref<uint8_t>(CamDriver.SnapshotCount).fetch_add(1, std::memory_order_relaxed);
    }
    *frameComplete = 1;
    CamStoreFrameValid(d, 1);
    CamStoreExpectedSequence(d, 1);
    return CamCurrentPacketSize(d);
  }
  if (b == 255) return 0;  // a packet without picture data
  if (b != CamLoadExpectedSequence(d)) {
    // The rest of the frame is dropped until the next start packet.
    CamStoreFrameValid(d, 0);
    return 0;
  }
  CamStoreExpectedSequence(d, b == 254 ? 1 : uint8_t(b + 1));
  return CamCurrentPacketSize(d);
}

VOID CAMAPI DevBeginFrame(PVOID deviceData, PVOID frameContext, ULONG streamNumber,
                          PULONG frameLength) {}
