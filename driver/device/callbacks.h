// The device layer's side of the framework: the adapter request handler, the twelve callbacks,
// and the register sequences they run (device start-up, register defaults, stream set-up, the
// sensor restart and the AE-method set-up).
#pragma once

#include "driver/device/device_data.h"

// The adapter request handler registered with the stream class (HwReceivePacket).
VOID NTAPI DevReceivePacket(PHW_STREAM_REQUEST_BLOCK srb);

// The callback table registered at SRB_INITIALIZE_DEVICE (signature word 0, twelve slots).
extern const CamCallbacks CamDeviceCallbacks;
// The control flags registered with it: CAMCTL_SAME_FORMAT | CAMCTL_DEVICE_EVENTS.
constexpr ULONG CAM_DEVICE_CONTROL_FLAGS = CAMCTL_SAME_FORMAT | CAMCTL_DEVICE_EVENTS;

NTSTATUS CAMAPI DevInitialize(PDEVICE_OBJECT busDevice, PVOID deviceData);
NTSTATUS CAMAPI DevUninitialize(PDEVICE_OBJECT busDevice, PVOID deviceData);
NTSTATUS CAMAPI DevStartCapture(PDEVICE_OBJECT busDevice, PVOID deviceData, ULONG streamNumber);
NTSTATUS CAMAPI DevStopCapture(PDEVICE_OBJECT busDevice, PVOID deviceData, ULONG streamNumber);
NTSTATUS CAMAPI DevConfigure(PDEVICE_OBJECT busDevice, PVOID deviceData,
                             PUSBD_INTERFACE_INFORMATION interfaceInfo,
                             PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor,
                             ULONG numberOfPipes, PUSHORT pipeConfig,
                             PUSB_DEVICE_DESCRIPTOR deviceDescriptor);
NTSTATUS CAMAPI DevSaveState(PDEVICE_OBJECT busDevice, PVOID deviceData);
NTSTATUS CAMAPI DevRestoreState(PDEVICE_OBJECT busDevice, PVOID deviceData);
NTSTATUS CAMAPI DevReserveBandwidth(PDEVICE_OBJECT busDevice, PVOID deviceData, PULONG rawFrameSize,
                                    PKSDATAFORMAT dataFormat, ULONG streamNumber);
NTSTATUS CAMAPI DevReleaseBandwidth(PDEVICE_OBJECT busDevice, PVOID deviceData, ULONG streamNumber);

// Raw frame size given to streams other than stream 0.
constexpr ULONG CAM_OTHER_STREAM_RAW_FRAME_SIZE = 460800;

// Register sequences used by the exposure loop and the custom properties.
NTSTATUS CamRestartSensor(CamDeviceData* deviceData);
NTSTATUS CamApplyAeMethod(CamDeviceData* deviceData);

// The sequences on their own (for the stream configuration and tests).
void CamRunStartupSequence(CamDeviceData* deviceData);
void CamLoadRegisterDefaults(CamDeviceData* deviceData);
NTSTATUS CamRunStreamSetup(CamDeviceData* deviceData);

// The service query of SRB_INITIALIZATION_COMPLETE: the framework's service table into the
// device's ServiceTable. STATUS_INSUFFICIENT_RESOURCES when its buffer cannot be had.
NTSTATUS CamQueryServiceTable(CamDeviceData* deviceData);

// The frame-processing steps of this driver (snapshot, exposure, white balance) into
// CamFrameSteps; done at driver entry.
void CamInstallFrameSteps();
