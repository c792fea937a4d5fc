// The snapshot button: the registry events the companion application watches and the dump of
// the next planar frame to \SystemRoot\snap.dat.
#pragma once

#include "driver/device/device_data.h"

// HEVENT = 1 under SNAP. Frame processing calls it when it finds ButtonPressed set.
void CamSignalSnapshotEvent(CamDeviceData* deviceData);

// Writes length bytes of the buffer to \SystemRoot\snap.dat (replacing the file). On success
// SnapshotCount becomes 0 and Buffer = 1 is written under BUFFER; the status is that write's.
// A failed create or write returns its status and leaves SnapshotCount for the next frame.
NTSTATUS CamDumpSnapshot(CamDeviceData* deviceData, const uint8_t* buffer, uint32_t length);

// The hardware-polled button: HWHEVENT = 1, then HWSNAP = 1, under HWSNAP.
void CamSignalHardwareSnapshot(CamDeviceData* deviceData);
