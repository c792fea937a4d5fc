// The camera's packet rule for the isochronous packet walk, and the begin-frame callback.
#pragma once

#include "driver/device/device_data.h"

// Per packet at dispatch level: returns the bytes to keep (0 or S, the current packet size) and
// sets *frameComplete to 1 for a start packet. packetFlags and validDataOffset are not touched.
uint32_t DevParsePacket(void* busDevice, void* deviceData, void* frameContext, void* syncPacket,
                        void* syncByte, void* dataPacket, void* packetData, uint8_t* frameComplete,
                        uint32_t* packetFlags, uint32_t* validDataOffset);

// Does nothing: the camera keeps no per-frame context and leaves the frame length alone.
void DevBeginFrame(void* deviceData, void* frameContext, uint32_t streamNumber,
                   uint32_t* frameLength);

// S: MaximumPacketSize of the first pipe in the device's interface copy (0 without one).
uint16_t CamCurrentPacketSize(CamDeviceData* deviceData);
