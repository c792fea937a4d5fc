/*
 * Puts the driver-wide values, default registers and frame steps in place before registering
 * DevReceivePacket, so they are ready when its first request arrives.
 */
#include "driver/device/driver_entry.h"

#include "driver/chip/registers.h"
#include "driver/device/callbacks.h"
#include "driver/device/properties.h"

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
  CamResetDriverValues();
  CamResetDefaultRegisters();
  CamInstallFrameSteps();
  return CamRegisterAdapter(driverObject, registryPath, DevReceivePacket, sizeof(CamDeviceData),
                            CAM_FRAME_CONTEXT_SIZE);
}
