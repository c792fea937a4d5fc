// The camera's packet rule alone: one packet and its descriptor, with the device's state before
// it (frame valid, expected sequence byte, the packet size in its interface copy) taken from the
// input. The packet's bytes are exactly the ones the descriptor says were received, so a read
// past them shows.
// Input: byte 0 FrameValid, byte 1 ExpectedSequence, bytes 2-3 the packet size, byte 4 the
// settings (bit 0 no interface copy, bit 1 a copy too short for a pipe, bit 2 no descriptor,
// bit 3 an error status), bytes 5-6 the received Length (capped at the bytes that follow); the
// rest is the packet.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "driver/device/packet.h"
#include "platform/usb/usb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 7) return 0;
  const uint16_t packetSize = uint16_t(data[2] | data[3] << 8);
  const uint8_t flags = data[4];
  const size_t rest = size - 7;
  const ULONG length =
      ULONG(data[5] | data[6] << 8) < rest ? ULONG(data[5] | data[6] << 8) : ULONG(rest);

  std::vector<uint8_t> copy(GET_USBD_INTERFACE_SIZE(1), 0);
  auto* info = reinterpret_cast<USBD_INTERFACE_INFORMATION*>(copy.data());
  info->Length = USHORT(flags & 2 ? GET_USBD_INTERFACE_SIZE(0) : GET_USBD_INTERFACE_SIZE(1));
  info->NumberOfPipes = 1;
  info->Pipes[0].MaximumPacketSize = packetSize;
  auto device = std::make_unique<CamDeviceData>();
  device->InterfaceCopy = flags & 1 ? nullptr : info;
  device->FrameValid = data[0];
  device->ExpectedSequence = data[1];
  const uint8_t snapshotsBefore = CamLoadSnapshotCount();

  // Exactly the received bytes (a packet the bus reports as empty or failed still points at
  // its slot, which holds one byte here).
  const bool received = length != 0 && !(flags & 8);
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[received ? length : 1]);
  if (received) {
    std::memcpy(bytes.get(), data + 7, length);
  } else {
    bytes[0] = rest != 0 ? data[7] : 0;
  }
  USBD_ISO_PACKET_DESCRIPTOR packet{};
  packet.Offset = 0;
  packet.Length = length;
  packet.Status = flags & 8 ? USBD_STATUS_CRC : 0;
  // Without a descriptor nothing says how much was received: the slot holds a whole packet.
  if (flags & 4 && (!received || length < 3)) return 0;
  UCHAR frameComplete = 0;
  ULONG packetFlags = 0x5a5a5a5a, validDataOffset = 0xa5a5a5a5;
  const ULONG kept = DevParsePacket(nullptr, device.get(), nullptr, nullptr, nullptr,
                                    flags & 4 ? nullptr : &packet, bytes.get(), &frameComplete,
                                    &packetFlags, &validDataOffset);

  const uint16_t s = flags & 3 ? 0 : packetSize;
  if (kept != 0 && kept != s) std::abort();  // nothing or the packet size
  if (frameComplete > 1) std::abort();
  if (packetFlags != 0x5a5a5a5a || validDataOffset != 0xa5a5a5a5) std::abort();
  if (!received && !(flags & 4)) {
    // A packet not received changes nothing.
    if (kept != 0 || frameComplete != 0 || device->FrameValid != data[0] ||
        device->ExpectedSequence != data[1])
      std::abort();
  }
  if (frameComplete && (device->FrameValid != 1 || device->ExpectedSequence != 1)) std::abort();
  if (CamLoadSnapshotCount() != snapshotsBefore && CamLoadButtonPressed(device.get()) != 1)
    std::abort();
  return 0;
}
