/*
 * Reports snapshot events as registry values and writes a frame to a file, setting the Buffer
 * value only once the data has been written.
 */
#include "driver/device/snapshot.h"

#include "driver/device/settings.h"
#include "platform/kernel/rtl.h"
#include "platform/kernel/zw.h"

void CamSignalSnapshotEvent(CamDeviceData* deviceData) {
  CamWriteRegistryValue(CAM_KEY_SNAP, u"HEVENT", 1);
}

void CamSignalHardwareSnapshot(CamDeviceData* deviceData) {
  CamWriteRegistryValue(CAM_KEY_HWSNAP, u"HWHEVENT", 1);
  CamWriteRegistryValue(CAM_KEY_HWSNAP, u"HWSNAP", 1);
}

// Must run at PASSIVE_LEVEL, as the Zw file calls require.
NTSTATUS CamDumpSnapshot(CamDeviceData* deviceData, const uint8_t* buffer, uint32_t length) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"\\SystemRoot\\snap.dat");
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  HANDLE file = nullptr;
  IO_STATUS_BLOCK io{};
  // Synchronous I/O makes the write finish before ZwWriteFile returns, so the buffer is free again
  // and io.Status is final.
  NTSTATUS status =
      ZwCreateFile(&file, GENERIC_WRITE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, 0,
                   FILE_OVERWRITE_IF, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (!NT_SUCCESS(status)) return status;
  // Tested after the create, so a null buffer still leaves an empty file behind.
  if (buffer == nullptr) {
    status = STATUS_INSUFFICIENT_RESOURCES;
  } else {
    LARGE_INTEGER offset;
    offset.QuadPart = 0;
    status = ZwWriteFile(file, nullptr, nullptr, nullptr, &io, const_cast<uint8_t*>(buffer), length,
                         &offset, nullptr);
    if (NT_SUCCESS(status)) status = io.Status;
    if (NT_SUCCESS(status)) {
      // Cleared only after a successful write; a failure of the registry write below does not
      // restore it.
      CamStoreSnapshotCount(0);
      status = CamWriteRegistryValue(CAM_KEY_BUFFER, u"Buffer", 1);
    }
  }
  ZwClose(file);
  return status;
}
