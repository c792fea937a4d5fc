// The camera streaming framework as the device layer sees it: the callback table the device layer
// registers, the flags and words it passes, the framework entries it calls, the service table
// handed out on a query-interface request, and how the device layer finds its own data.
//
// The framework is the camera-independent middle of the driver: USB configuration, streams,
// isochronous and bulk transfers, frame assembly, recovery and power. It calls the camera-specific
// code only through the twelve slots of CamCallbacks; the device layer calls it only through the
// entries declared here.
//
// Records and sizes. The framework's records (device, stream, read, transfer, pipe entry) are its
// own (driver/framework/records.h). The stream class allocates them with the sizes given at
// registration: the device layer passes only its own shares (sizeof(CamDeviceData) and the 4
// bytes of its per-read frame context) to CamRegisterAdapter, which adds the framework's. Use
// sizeof for every record; the byte counts below are protocol values.
//
// Levels. Every slot is called at PASSIVE_LEVEL except DevParsePacket and DevBeginFrame (from the
// packet walk, DISPATCH_LEVEL) and DevFinishFrame when a bulk read in progress is cancelled.
// CamSelectAlternateSetting and CamControlRequest wait: call them at PASSIVE_LEVEL only, and never
// from a device callback that the framework runs while it holds a spin lock. CamControlRequestAsync
// may be called at any level up to DISPATCH_LEVEL.
#pragma once

#include "platform/kernel/io.h"
#include "platform/kernel/nt_status.h"
#include "platform/kernel/nt_types.h"
#include "platform/stream/ks.h"
#include "platform/stream/stream_class.h"
#include "platform/usb/usb.h"

// The platform's standard calling convention: every callback and service is declared with it, so
// define the device layer's callbacks as `NTSTATUS CAMAPI DevInitialize(...)`.
#define CAMAPI NTAPI

// ---- Versions, sizes and identifiers ----

// The callback interface version the framework speaks (and CamRegisterCallbacks returns).
#define CAM_INTERFACE_VERSION 0x200u

// Protocol values of the query interface: the Size the requester asks for and the framework writes
// into CamServiceTable.Size (the record itself is sizeof(CamServiceTable): 36 bytes only on 32-bit
// x86), and the version.
#define CAM_SERVICE_TABLE_SIZE 36u
#define CAM_SERVICE_TABLE_VERSION 0x200u

// Interface type of the query-interface request that returns CamServiceTable.
DEFINE_GUID(CAM_SERVICE_TABLE_GUID, 0x2BCB75C0, 0xB27F, 0x11D1, 0xBA, 0x41, 0x00, 0xA0, 0xC9, 0x0D,
            0x2B, 0x05);
// The device event set published in the stream header with CAMCTL_DEVICE_EVENTS (event 0: the
// still button).
DEFINE_GUID(CAM_DEVICE_EVENT_SET_GUID, 0xDB47DE20, 0xF628, 0x11D1, 0xBA, 0x41, 0x00, 0xA0, 0xC9,
            0x0D, 0x2B, 0x05);

// Memory tag of every framework and device-layer allocation: the bytes 'W' 'd' 'm' ' '.
#define CAM_POOL_TAG 0x206D6457u

// Bytes of the per-read frame context owned by the device layer (CamReadExtension's
// DeviceFrameContext): the PerRequestExtensionSize share it passes to CamRegisterAdapter.
#define CAM_FRAME_CONTEXT_SIZE 4u

// ---- Control flags (CamRegisterCallbacks' controlFlags) ----
// Stream 0 frames are collected straight into the client's buffer; DevFinishFrame is not called.
#define CAMCTL_NO_RAW_VIDEO 0x1u
// The same for stream 1.
#define CAMCTL_NO_RAW_STILL 0x2u
// A still stream that shares stream 0's pipe must be opened with stream 0's format.
#define CAMCTL_SAME_FORMAT 0x4u
// The adapter publishes one device event set (the still button) and signals it on still frames.
#define CAMCTL_DEVICE_EVENTS 0x8u

// ---- Packet flags (DevParsePacket's packetFlags out) ----
// Discard the frame in progress (the still stream's current read if it has one, else stream 0's).
#define PKT_DROP_FRAME 0x2u
// The frame that starts at this packet is taken from the still stream's pending reads.
#define PKT_NEXT_IS_STILL 0x4u
// The frame in progress is also to be copied to a waiting still read.
#define PKT_CURRENT_IS_STILL 0x8u

// ---- Pipe-configuration words (DevConfigure's out array): high byte the role, low the streams.
#define PIPECFG_VIDEO 0x0001u       // low-byte bit: the pipe feeds stream 0
#define PIPECFG_STILL 0x0002u       // low-byte bit: the pipe feeds stream 1
#define PIPECFG_ONE_STREAM 0x0100u  // a data pipe of one stream
#define PIPECFG_SHARED 0x0200u      // a data pipe that feeds stream 0 and a virtual still stream
#define PIPECFG_SYNC 0x0400u        // the isochronous sync pipe
#define PIPECFG_UNUSED 0x0800u      // the framework ignores the pipe

// ---- The twelve device callbacks ----
// busDevice is the bus device object every USB request goes to; deviceData is the address of the
// device layer's CamDeviceData; frameContext is the address of the read's 4-byte device frame
// context (null when no read is in progress); stream numbers are 0 (video) and 1 (still).

// Slot 1: at the end of USB configuration during device initialisation, after the configuration
// was selected and the pipes classified. A failure fails the initialisation.
typedef NTSTATUS(CAMAPI* PCAM_DEV_INITIALIZE)(PDEVICE_OBJECT BusDevice, PVOID DeviceData);
// Slot 2: once, when the device is uninitialised and no stream is open.
typedef NTSTATUS(CAMAPI* PCAM_DEV_UNINITIALIZE)(PDEVICE_OBJECT BusDevice, PVOID DeviceData);
// Slot 3: per isochronous packet, at DISPATCH_LEVEL. Returns the count of bytes to keep, taken from
// packetData + *ValidDataOffset. A nonzero *FrameComplete means this packet starts a new frame.
typedef ULONG(CAMAPI* PCAM_DEV_PARSE_PACKET)(
    PDEVICE_OBJECT BusDevice, PVOID DeviceData, PVOID FrameContext,
    PUSBD_ISO_PACKET_DESCRIPTOR SyncPacket, PUCHAR SyncByte, PUSBD_ISO_PACKET_DESCRIPTOR DataPacket,
    PUCHAR PacketData, PUCHAR FrameComplete, PULONG PacketFlags, PULONG ValidDataOffset);
// Slot 4: a read has just become the frame in progress (also before a bulk still read and before a
// stream-1 write). *FrameLength holds the raw buffer's size on entry.
typedef VOID(CAMAPI* PCAM_DEV_BEGIN_FRAME)(PVOID DeviceData, PVOID FrameContext, ULONG StreamNumber,
                                           PULONG FrameLength);
// Slot 5: per finished frame, in a work item at PASSIVE_LEVEL. *BytesReturned holds the received
// count on entry and the output length on return; the result becomes the read's status. Also
// called with all buffers and BytesReturned null and all lengths 0 when a bulk read in progress is
// cancelled, so the device layer can drop its frame state.
typedef NTSTATUS(CAMAPI* PCAM_DEV_FINISH_FRAME)(PDEVICE_OBJECT BusDevice, PVOID DeviceData,
                                                PVOID FrameContext, PVOID FrameBuffer,
                                                ULONG FrameBufferLength, PVOID RawBuffer,
                                                ULONG RawBufferSize, ULONG PacketCount,
                                                PULONG BytesReturned, ULONG BytesReceived,
                                                ULONG StreamNumber);
// Slot 6: when a stream's channel starts (after DevReserveBandwidth), when the isochronous pipe is
// restarted and after a reset (stream 0). A failure fails the start.
typedef NTSTATUS(CAMAPI* PCAM_DEV_START_CAPTURE)(PDEVICE_OBJECT BusDevice, PVOID DeviceData,
                                                 ULONG StreamNumber);
// Slot 7: when a channel stops (before DevReleaseBandwidth), before a restart, and with stream 0
// before power-down. Where a restart follows, a failure skips DevStartCapture.
typedef NTSTATUS(CAMAPI* PCAM_DEV_STOP_CAPTURE)(PDEVICE_OBJECT BusDevice, PVOID DeviceData,
                                                ULONG StreamNumber);
// Slot 8: once, before the configuration is selected. Interface is the first interface's
// information as it will be selected (the device layer may change its AlternateSetting and the
// pipes' MaximumTransferSize); PipeConfig receives one PIPECFG_ word per pipe. A failure fails the
// initialisation.
typedef NTSTATUS(CAMAPI* PCAM_DEV_CONFIGURE)(PDEVICE_OBJECT BusDevice, PVOID DeviceData,
                                             PUSBD_INTERFACE_INFORMATION Interface,
                                             PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                             ULONG NumberOfPipes, PUSHORT PipeConfig,
                                             PUSB_DEVICE_DESCRIPTOR DeviceDescriptor);
// Slot 9: on the change from D0 to D3. Result ignored.
typedef NTSTATUS(CAMAPI* PCAM_DEV_SAVE_STATE)(PDEVICE_OBJECT BusDevice, PVOID DeviceData);
// Slot 10: on the change from D3 to D0. Result ignored.
typedef NTSTATUS(CAMAPI* PCAM_DEV_RESTORE_STATE)(PDEVICE_OBJECT BusDevice, PVOID DeviceData);
// Slot 11: when a stream's channel starts, before DevStartCapture. *RawFrameSize becomes the
// stream's raw frame size (the raw buffer of every read). A failure fails the start.
typedef NTSTATUS(CAMAPI* PCAM_DEV_RESERVE_BANDWIDTH)(PDEVICE_OBJECT BusDevice, PVOID DeviceData,
                                                     PULONG RawFrameSize, PKSDATAFORMAT DataFormat,
                                                     ULONG StreamNumber);
// Slot 12: when a channel stops, after DevStopCapture. A failure is ignored.
typedef NTSTATUS(CAMAPI* PCAM_DEV_RELEASE_BANDWIDTH)(PDEVICE_OBJECT BusDevice, PVOID DeviceData,
                                                     ULONG StreamNumber);

// The table: a leading signature word (neither set nor checked; pass 0), then the twelve slots in
// this order. All slots must be filled: the framework calls them without checking for null. The
// table is copied into the device record; the framework calls the copies.
typedef struct _CamCallbacks {
  ULONG Signature;
  PCAM_DEV_INITIALIZE DevInitialize;
  PCAM_DEV_UNINITIALIZE DevUninitialize;
  PCAM_DEV_PARSE_PACKET DevParsePacket;
  PCAM_DEV_BEGIN_FRAME DevBeginFrame;
  PCAM_DEV_FINISH_FRAME DevFinishFrame;
  PCAM_DEV_START_CAPTURE DevStartCapture;
  PCAM_DEV_STOP_CAPTURE DevStopCapture;
  PCAM_DEV_CONFIGURE DevConfigure;
  PCAM_DEV_SAVE_STATE DevSaveState;
  PCAM_DEV_RESTORE_STATE DevRestoreState;
  PCAM_DEV_RESERVE_BANDWIDTH DevReserveBandwidth;
  PCAM_DEV_RELEASE_BANDWIDTH DevReleaseBandwidth;
} CamCallbacks, *PCamCallbacks;

// ---- Completion callbacks of the asynchronous entries and the bulk services ----
// Called as (deviceData, context, status): from CamControlRequestAsync at PASSIVE_LEVEL, from the
// bulk and interrupt services at the level the request completes (usually DISPATCH_LEVEL).
typedef VOID(CAMAPI* PCAM_COMPLETION_ROUTINE)(PVOID DeviceData, PVOID Context, NTSTATUS Status);

// ---- Stream handlers of the device layer ----
// The framework installs its own data and control handlers in a stream object at open and keeps
// the ones found there. For every stream request it first calls the kept handler (when there is
// one) with the request, the device data and a flag cleared to FALSE; a handler that sets the flag
// to TRUE has taken the request over, and the framework does nothing more with it. Install these
// in the stream object before passing SRB_OPEN_STREAM on, with CamSetDeviceStreamHandlers.
typedef VOID(CAMAPI* PCAM_STREAM_REQUEST_HANDLER)(PHW_STREAM_REQUEST_BLOCK Srb, PVOID DeviceData,
                                                  PBOOLEAN Handled);

inline void CamSetDeviceStreamHandlers(PHW_STREAM_OBJECT StreamObject,
                                       PCAM_STREAM_REQUEST_HANDLER DataHandler,
                                       PCAM_STREAM_REQUEST_HANDLER ControlHandler) {
  // The stream object's fields have the class's one-argument type; the framework calls the kept
  // handlers with their own type.
  using AnyRoutine = void (*)();
  StreamObject->ReceiveDataPacket =
      reinterpret_cast<PHW_RECEIVE_DEVICE_SRB>(reinterpret_cast<AnyRoutine>(DataHandler));
  StreamObject->ReceiveControlPacket =
      reinterpret_cast<PHW_RECEIVE_DEVICE_SRB>(reinterpret_cast<AnyRoutine>(ControlHandler));
}

// ---- The query-interface service table ----
typedef NTSTATUS(CAMAPI* PCAM_SVC_WAIT_DEVICE_EVENT)(PVOID DeviceData, ULONG Pipe, PVOID Buffer,
                                                     ULONG Length,
                                                     PCAM_COMPLETION_ROUTINE Completion,
                                                     PVOID Context, BOOLEAN Loop);
typedef NTSTATUS(CAMAPI* PCAM_SVC_BULK_TRANSFER)(PVOID DeviceData, USHORT Pipe, PVOID Buffer,
                                                 ULONG Length, PCAM_COMPLETION_ROUTINE Completion,
                                                 PVOID Context);
typedef BOOLEAN(CAMAPI* PCAM_SVC_CHANGE_FORMAT)(PVOID DeviceData, PHW_STREAM_REQUEST_BLOCK Srb);
typedef NTSTATUS(CAMAPI* PCAM_SVC_SET_ISO_STATE)(PVOID DeviceData, ULONG State);
typedef NTSTATUS(CAMAPI* PCAM_SVC_CANCEL_BULK)(PVOID DeviceData, ULONG Pipe);

// Filled by the framework on IRP_MN_QUERY_INTERFACE with CAM_SERVICE_TABLE_GUID, Size
// CAM_SERVICE_TABLE_SIZE and Version CAM_SERVICE_TABLE_VERSION. The first five fields are the
// platform's INTERFACE; Context and the two reference routines stay as the requester supplied them.
// A requester allocates sizeof(CamServiceTable) bytes.
typedef struct _CamServiceTable {
  USHORT Size;     // CAM_SERVICE_TABLE_SIZE
  USHORT Version;  // CAM_SERVICE_TABLE_VERSION
  PVOID Context;
  PINTERFACE_REFERENCE InterfaceReference;
  PINTERFACE_DEREFERENCE InterfaceDereference;
  PCAM_SVC_WAIT_DEVICE_EVENT WaitDeviceEvent;  // service 1
  PCAM_SVC_BULK_TRANSFER BulkTransfer;         // service 2
  PCAM_SVC_CHANGE_FORMAT ChangeFormat;         // service 3
  PCAM_SVC_SET_ISO_STATE SetIsoState;          // service 4
  PCAM_SVC_CANCEL_BULK CancelBulk;             // service 5
} CamServiceTable, *PCamServiceTable;

#if defined(__i386__) || defined(_M_IX86)
static_assert(sizeof(CamServiceTable) == CAM_SERVICE_TABLE_SIZE);
#endif

// Service 1: an interrupt-pipe read of Length bytes (at least one packet) into Buffer that signals
// the device event when it ends and, with Loop, starts again. STATUS_PENDING when it is with the
// bus (or, at DISPATCH_LEVEL, queued); STATUS_FILE_CLOSED after surprise removal;
// STATUS_INVALID_PARAMETER for a bad or busy pipe.
NTSTATUS CAMAPI CamSvcWaitDeviceEvent(PVOID DeviceData, ULONG Pipe, PVOID Buffer, ULONG Length,
                                      PCAM_COMPLETION_ROUTINE Completion, PVOID Context,
                                      BOOLEAN Loop);
// Service 2: a bulk transfer of Length bytes on Pipe; with a null Buffer, the still frame of the
// stream that reads from Pipe (into the head read of its queue).
NTSTATUS CAMAPI CamSvcBulkTransfer(PVOID DeviceData, USHORT Pipe, PVOID Buffer, ULONG Length,
                                   PCAM_COMPLETION_ROUTINE Completion, PVOID Context);
// Service 3: replaces the video format of the request's stream with the request's command data
// (a KSDATAFORMAT with its VIDEOINFOHEADER). TRUE when replaced; FALSE with the request's Status
// saying why.
BOOLEAN CAMAPI CamSvcChangeFormat(PVOID DeviceData, PHW_STREAM_REQUEST_BLOCK Srb);
// Service 4: State 1 stops stream 0's isochronous pipe (keeping its reads), 0 restarts it.
// STATUS_INVALID_PARAMETER when the pipe already is in that state; STATUS_PENDING when called at
// DISPATCH_LEVEL (the work is queued).
NTSTATUS CAMAPI CamSvcSetIsoState(PVOID DeviceData, ULONG State);
// Service 5: cancels the bulk transfer in flight on Pipe and waits for it (PASSIVE_LEVEL only).
NTSTATUS CAMAPI CamSvcCancelBulk(PVOID DeviceData, ULONG Pipe);

// ---- Framework entries called by the device layer ----

// The framework's share of driver entry: registers with the stream class (HW_INITIALIZATION_DATA
// with the device layer's adapter handler as HwReceivePacket, the framework's cancel and time-out
// routines, synchronisation turned off) and returns StreamClassRegisterAdapter's status.
// DeviceDataSize is sizeof(CamDeviceData) and FrameContextSize is CAM_FRAME_CONTEXT_SIZE; the
// framework adds the sizes of its own records.
NTSTATUS CamRegisterAdapter(PVOID DriverObject, PVOID RegistryPath,
                            PHW_RECEIVE_DEVICE_SRB AdapterHandler, ULONG DeviceDataSize,
                            ULONG FrameContextSize);

// Registers the device layer's callbacks while it handles SRB_INITIALIZE_DEVICE, before it passes
// the request on. Acts only when Version is CAM_INTERFACE_VERSION: copies the table into the
// device record, records the version and stores ControlFlags. Returns CAM_INTERFACE_VERSION always.
ULONG CamRegisterCallbacks(PVOID DeviceData, const CamCallbacks* Table, ULONG Version,
                           ULONG ControlFlags);

// Returns the device data of the request's device record, and stores BusDevice through
// BusDeviceOut when that is not null. With Process FALSE it does nothing else; with Process TRUE
// it handles the adapter request (stream info, open, close, initialise, power, uninitialise,
// query interface, paging out, surprise removal; anything else STATUS_NOT_IMPLEMENTED) and
// completes it with StreamClassDeviceNotification(DeviceRequestComplete). Table is used only by
// SRB_INITIALIZE_DEVICE when no CamRegisterCallbacks with the right version preceded it.
PVOID CamAdapterRequest(PHW_STREAM_REQUEST_BLOCK Srb, const CamCallbacks* Table,
                        PDEVICE_OBJECT* BusDeviceOut, BOOLEAN Process);

// Selects an alternate setting of the configured interface. Interface is prepared by the caller
// (Length, InterfaceNumber and AlternateSetting set, room for the pipes, no more pipes than the
// configured setting); on success it receives the selected setting's information with its pipe
// handles. Bulk and interrupt transfers in flight are suspended around the change. PASSIVE_LEVEL.
NTSTATUS CamSelectAlternateSetting(PVOID DeviceData, PUSBD_INTERFACE_INFORMATION Interface);

// A vendor device request on the default pipe (bRequest = Request, wValue = Value, wIndex = Index),
// sent and waited for (at most 9 s, then cancelled: STATUS_IO_TIMEOUT). Length points to the byte
// count of the data stage (null: no data stage) and receives the bytes moved; for a read that many
// bytes are copied into Buffer. STATUS_DEVICE_DATA_ERROR without touching the bus while the device
// is not initialised. PASSIVE_LEVEL.
NTSTATUS CamControlRequest(PVOID DeviceData, UCHAR Request, USHORT Value, USHORT Index,
                           PVOID Buffer, PULONG Length, BOOLEAN DirectionIn);

// Below DISPATCH_LEVEL the same as CamControlRequest, then Callback (deviceData, Context, status)
// when one is given. At DISPATCH_LEVEL the request and the callback are queued to the delayed work
// queue and STATUS_PENDING is returned (STATUS_INSUFFICIENT_RESOURCES when the work item cannot be
// had, STATUS_DEVICE_DATA_ERROR without touching the bus once the device is uninitialised; the
// callback is not called then): Buffer and *Length must then stay valid until the callback runs,
// and *Length receives the bytes moved before it runs. The device is not torn down (nor
// DevUninitialize called) before every queued request's callback has returned.
NTSTATUS CamControlRequestAsync(PVOID DeviceData, UCHAR Request, USHORT Value, USHORT Index,
                                PVOID Buffer, PULONG Length, BOOLEAN DirectionIn,
                                PCAM_COMPLETION_ROUTINE Callback, PVOID Context);

// ---- Finding the device layer's data ----
// The device data follows the framework's share of the device extension. HwDeviceExtension is the
// stream class's device extension (an SRB's HwDeviceExtension, a stream object's or a time
// context's).
PVOID CamDeviceDataFromExtension(PVOID HwDeviceExtension);
// The device extension that holds DeviceData (the inverse of CamDeviceDataFromExtension).
PVOID CamExtensionFromDeviceData(PVOID DeviceData);
// The device data of any request of the device (adapter or stream request): the same as
// CamAdapterRequest (Srb, nullptr, nullptr, FALSE).
PVOID CamDeviceDataFromSrb(PHW_STREAM_REQUEST_BLOCK Srb);
// The bus device object every USB request of the device goes to (null before initialisation).
PDEVICE_OBJECT CamBusDeviceFromDeviceData(PVOID DeviceData);
// The address of a read request's device frame context (CAM_FRAME_CONTEXT_SIZE bytes inside its
// per-request extension): the frameContext the callbacks receive for that read.
PVOID CamFrameContextFromSrb(PHW_STREAM_REQUEST_BLOCK Srb);
