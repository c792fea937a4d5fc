// The driver's entry: what the system calls when it loads qxcam710.
#pragma once

#include "platform/kernel/io.h"

// Sets the driver-wide values to their built-in state and registers the driver with the stream
// class (the device layer's adapter handler, its device-data and frame-context sizes).
EXTERN_C NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);
