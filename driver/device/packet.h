// The camera's packet rule for the isochronous packet walk, and the begin-frame callback.
#pragma once

#include "driver/device/device_data.h"

// Per packet at dispatch level: returns the bytes to keep (0 or S, the current packet size) and
// sets *frameComplete to 1 for a start packet. packetFlags and validDataOffset are not touched.
ULONG CAMAPI DevParsePacket(PDEVICE_OBJECT busDevice, PVOID deviceData, PVOID frameContext,
                            PUSBD_ISO_PACKET_DESCRIPTOR syncPacket, PUCHAR syncByte,
                            PUSBD_ISO_PACKET_DESCRIPTOR dataPacket, PUCHAR packetData,
                            PUCHAR frameComplete, PULONG packetFlags, PULONG validDataOffset);

// Does nothing: the camera keeps no per-frame context and leaves the frame length alone.
VOID CAMAPI DevBeginFrame(PVOID deviceData, PVOID frameContext, ULONG streamNumber,
                          PULONG frameLength);

// S: MaximumPacketSize of the first pipe in the device's interface copy (0 without one).
uint16_t CamCurrentPacketSize(CamDeviceData* deviceData);
