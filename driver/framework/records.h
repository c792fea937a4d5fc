// The framework's own records and the operations its parts call on each other. The device layer
// sees none of this (framework.h is its interface).
//
// Records keep a fixed field order. On 32-bit x86 with the platform's Windows
// sized kernel objects they come out at the sizes the stream class is told about there; on other
// targets the layout is natural and every size is taken with sizeof.
//
// Locks, in the order they may nest: DeviceSemaphore, then UsbRequestSemaphore (both waited for
// at PASSIVE_LEVEL only); a stream's CurrentReadLock, then the device's WorkItemLock. PendingLock
// is used only through the interlocked list calls; ControlQueueLock and PipeTableLock are taken
// alone. No stream request is completed while a spin lock is held: the client's completion may
// queue the next read.
#pragma once

#include "driver/framework/framework.h"
#include "platform/kernel/kernel.h"

// ---- Signatures ("DEVE", "NAHC", "NART", "SRBE" in memory order) ----
#define CAM_DEVICE_EXTENSION_SIGNATURE 0x45564544u
#define CAM_STREAM_EXTENSION_SIGNATURE 0x4348414Eu
#define CAM_TRANSFER_SIGNATURE 0x5452414Eu
#define CAM_READ_EXTENSION_SIGNATURE 0x45425253u

// ---- Constants ----
#define CAM_ISO_PACKETS 32u
#define CAM_ISO_URB_BYTES 480u
#define CAM_SYNC_BUFFER_BYTES 32u
#define CAM_MAX_STREAMS 2u
#define CAM_NO_PIPE (-1)
#define CAM_NO_STREAM 0xFFu
#define CAM_PIPE_KIND_ISO 1u
#define CAM_PIPE_KIND_BULK 2u

// InitState
#define CAM_INIT_NONE 0u
#define CAM_INIT_STARTING 1u
#define CAM_INIT_DONE 2u

// WaitFlags
#define CAM_WAIT_STOP 0x1u
#define CAM_WAIT_RESET 0x4u
#define CAM_WATCHDOG_ARMED 0x8u

// Times in 100-ns units (negative: relative).
#define CAM_RESUBMIT_DELAY (-20000LL)
#define CAM_WATCHDOG_PERIOD_VIDEO (-2500000LL)
#define CAM_WATCHDOG_PERIOD_STILL (-2900000LL)
#define CAM_SYNC_REQUEST_LIMIT (-90000000LL)
#define CAM_PORT_REQUEST_LIMIT (-300000LL)
#define CAM_WATCHDOG_WAIT_LIMIT (-80000000LL)
#define CAM_CLOSE_POLL_INTERVAL (-20000LL)
// Read time-outs, seconds.
#define CAM_VIDEO_READ_TIMEOUT 9u
#define CAM_STILL_READ_TIMEOUT 4100u
// Raw buffers made for a stream when its channel starts: the reads a client keeps queued.
#define CAM_RAW_SET_VIDEO 8u
#define CAM_RAW_SET_STILL 2u

struct _CamStreamExtension;
struct _CamTransfer;

// ---- One pipe of the selected interface ----
typedef struct _CamPipeEntry {
  UCHAR PipeType;     // PipeType & 3: 0 control, 1 isochronous, 2 bulk, 3 interrupt
  UCHAR DirectionIn;  // bit 7 of the endpoint address
  USHORT MaxPacketSize;
  USHORT PipeConfig;                       // the word DevConfigure gave the pipe
  struct _CamTransfer* ActiveTransfer;     // bulk or interrupt transfer in flight
  struct _CamTransfer* SuspendedTransfer;  // held over an alternate-setting change
} CamPipeEntry, *PCamPipeEntry;

// ---- One transfer slot: isochronous (two per stream), bulk or interrupt ----
typedef struct _CamTransfer {
  ULONG Signature;
  LONG PendingIrps;  // requests of this slot still with the bus
  ULONG PacketFlags;
  ULONG ValidDataOffset;
  UCHAR FrameComplete;
  ULONG BufferSize;
  PUCHAR DataBuffer;
  PUCHAR SyncBuffer;
  PURB SyncUrb;
  PURB DataUrb;
  PIRP SyncIrp;  // CAM_NO_IRP when there is no sync pipe
  PIRP DataIrp;
  PUCHAR UrbBlock;
  KTIMER ResubmitTimer;
  KDPC ResubmitDpc;
  struct _CamDeviceExtension* Device;
  struct _CamStreamExtension* Stream;  // null for a transfer of the service table
  // Bulk and interrupt use.
  PURB BulkUrb;
  PUCHAR BounceBuffer;
  ULONG Remaining;
  ULONG ChunkLength;
  ULONG Total;
  PUCHAR Position;
  PUCHAR SavedPosition;
  ULONG PipeIndex;
  UCHAR Bounced;
  KEVENT CancelEvent;
  UCHAR CancelWait;
  PCAM_COMPLETION_ROUTINE Completion;
  PVOID CompletionContext;
  UCHAR Loop;
  UCHAR SignalEvent;
  // Working field of this implementation (it sits in the record's tail padding): resubmissions
  // under way, from the completion that decides to walk the slot until the resubmission has put
  // its requests in PendingIrps. A slot is busy while either count is not 0.
  UCHAR ResubmitArmed;
} CamTransfer, *PCamTransfer;

#define CAM_NO_IRP (reinterpret_cast<PIRP>(~static_cast<ULONG_PTR>(0)))

// ---- The per-read record (the stream class's per-request extension) ----
typedef struct _CamReadExtension {
  ULONG Signature;
  LIST_ENTRY Link;
  PIRP Irp;
  PHW_STREAM_REQUEST_BLOCK Srb;
  ULONG PacketCount;
  PUCHAR RawBuffer;
  ULONG RawBufferSize;
  ULONG FrameLength;
  ULONG BytesReceived;
  ULONG WriteOffset;
  UCHAR DropFrame;
  UCHAR DeviceFrameContext[CAM_FRAME_CONTEXT_SIZE];
} CamReadExtension, *PCamReadExtension;

// ---- The per-stream record (the stream class's per-stream extension) ----
typedef struct _CamStreamExtension {
  ULONG Signature;
  struct _CamDeviceExtension* Device;
  LONG WaitFlags;
  LONG NeedsReset;
  LONG Streaming;
  LONG Started;
  ULONG SharesVideoPipe;
  LONG CurrentIsStill;
  KEVENT ResetDoneEvent;
  KEVENT StopDoneEvent;
  KTIMER WatchdogTimer;
  PCamReadExtension CurrentRead;
  KSPIN_LOCK CurrentReadLock;
  CamTransfer Transfers[2];
  KDPC WatchdogDpc;
  LIST_ENTRY PendingReads;
  KSPIN_LOCK PendingLock;
  ULONG RawFrameSize;
  KSEMAPHORE CompletionSemaphore;
  UCHAR StreamNumber;
  UCHAR PipeKind;
  LONG SyncPipe;
  LONG DataPipe;
  HANDLE MasterClock;
  KS_FRAME_INFO FrameInfo;
  struct _CamWorkItem* ResetWorkItem;
  PKS_VIDEOINFOHEADER VideoFormat;
  KSSTATE State;
  PCAM_STREAM_REQUEST_HANDLER DeviceControlHandler;
  PCAM_STREAM_REQUEST_HANDLER DeviceDataHandler;
  PKSDATAFORMAT OpenFormat;
  LONGLONG FrameCounter;
  ULONGLONG StartTime;
  UCHAR FirstFrame;
  UCHAR NoRawProcessing;
  UCHAR IsoPaused;
  // Working fields of this implementation: frame completions and bulk cancellations queued to
  // work items and not yet finished (close waits for them), and the finished frames in the order
  // the walk finished them (guarded by the device's WorkItemLock): each completion work item
  // completes the oldest, so reads complete in the order their frames arrived.
  // Also counted: a packet walk of stream 0 or a still copy that uses this record while it is
  // not the stream being walked or completed (taken under the device's WorkItemLock together
  // with the record's entry in Streams, which the close clears under that lock).
  LONG FramesInFlight;
  LIST_ENTRY FinishedFrames;
  // The stream's raw buffers, made when its channel starts (RawSetBytes each, at least
  // RawFrameSize): the free ones are linked through their first bytes under RawSetLock. A read
  // takes one when it is queued and gives it back when it completes or is cancelled; a read that
  // finds none free adds one (counted in RawSetGrowth). Once the set is closed (the channel
  // stopped), buffers given back are freed.
  KSPIN_LOCK RawSetLock;
  PVOID RawSetFree;
  ULONG RawSetBytes;
  ULONG RawSetBuffers;  // made and not yet freed, free or with a read
  ULONG RawSetGrowth;
  UCHAR RawSetOpen;
  // Work items for the stream's frame completions, not in use: one is made with each raw buffer
  // and a completion gives its item back before its read gives back the buffer, so a stream with
  // a raw buffer set never makes one per frame (linked through their Context, under the device's
  // WorkItemLock; freed at close).
  struct _CamWorkItem* FrameItemsFree;
  // Guards the VideoFormat pointer: readers (the data handler, queueing and completing reads,
  // the stream properties) take what they need of the format under it, and a format change
  // swaps the copy under it and frees the old one after.
  KSPIN_LOCK FormatLock;
  // Set when a change to D3 stopped the isochronous pipe of this streaming stream: only then
  // does the change back to D0 start it again.
  UCHAR PowerPaused;
} CamStreamExtension, *PCamStreamExtension;

// ---- The per-device record: the framework's share, then the device layer's CamDeviceData at
// an 8-byte boundary ----
typedef struct alignas(8) _CamDeviceExtension {
  ULONG Signature;
  PCamStreamExtension Streams[CAM_MAX_STREAMS];
  LIST_ENTRY ControlQueue[CAM_MAX_STREAMS];
  LONG ControlBusy[CAM_MAX_STREAMS];
  KSPIN_LOCK ControlQueueLock;
  KSPIN_LOCK WorkItemLock;
  LONG ResetCount[CAM_MAX_STREAMS];
  KSEMAPHORE DeviceSemaphore;
  KSEMAPHORE UsbRequestSemaphore;
  ULONG StreamCount;
  LONG InitState;
  ULONG OpenCount[CAM_MAX_STREAMS];
  PDEVICE_OBJECT BusDevice;
  PDEVICE_OBJECT ClassDevice;
  PDEVICE_OBJECT RealPhysicalDevice;
  KSPIN_LOCK PipeTableLock;
  USBD_CONFIGURATION_HANDLE ConfigurationHandle;
  PUSB_DEVICE_DESCRIPTOR DeviceDescriptor;
  PUSBD_INTERFACE_INFORMATION InterfaceInfo;
  LONG SyncPipe;
  LONG IsoPipe;
  UCHAR IsoStream;
  LONG BulkPipe;
  UCHAR BulkStream;
  UCHAR StillIsVirtual;
  UCHAR Removed;
  ULONG PowerState;
  ULONG ControlFlags;
  CamCallbacks Callbacks;
  ULONG InterfaceVersion;
  PCamPipeEntry PipeTable;
  LONG EventEnableCount;
  // Working field of this implementation (it sits in the record's tail padding): work items of
  // the device queued and not yet finished. The device is torn down only once it is 0.
  LONG WorkItemsInFlight;
} CamDeviceExtension, *PCamDeviceExtension;

// ---- Work items (the record queued to a system work queue) ----
enum CamWorkKind : ULONG {
  CamWorkFrame = 1,     // CamCompleteFrame
  CamWorkReset,         // CamResetWork
  CamWorkControl,       // a deferred CamControlRequestAsync
  CamWorkIsoState,      // a deferred CamSvcSetIsoState
  CamWorkBulkService,   // a deferred CamSvcBulkTransfer / CamSvcWaitDeviceEvent
  CamWorkBulkFrame,     // completion of a frame read over a bulk pipe
  CamWorkBulkCancel,    // a cancelled bulk read in progress
  CamWorkControlQueue,  // a stream's control requests that arrived at DISPATCH_LEVEL
};

typedef struct _CamWorkItem {
  WORK_QUEUE_ITEM Item;
  LIST_ENTRY Link;  // in the stream's FinishedFrames
  ULONG Kind;
  PCamDeviceExtension Device;
  PCamStreamExtension Stream;
  PCamReadExtension Read;
  PHW_STREAM_REQUEST_BLOCK Srb;
  UCHAR StreamNumber;
  UCHAR StillCopy;
  NTSTATUS Status;
  ULONG Bytes;
  // Deferred requests.
  UCHAR Request;
  USHORT Value;
  USHORT Index;
  PVOID Buffer;
  PULONG Length;
  ULONG Length32;
  ULONG Pipe;
  BOOLEAN DirectionIn;
  BOOLEAN Loop;
  BOOLEAN Interrupt;
  PCAM_COMPLETION_ROUTINE Callback;
  PVOID Context;
} CamWorkItem, *PCamWorkItem;

#if defined(__i386__) || defined(_M_IX86)
// The 32-bit layout with the system's kernel objects (KEVENT 16, KSEMAPHORE 20, KTIMER 40, KDPC
// 32 bytes). The device share is 232 bytes (228 of fields, CamDeviceData at the next 8-byte
// boundary), a read record 48 bytes of the framework and the device layer's 4. A transfer slot is
// 208 bytes rather than 200: KTIMER is 8-byte aligned, which puts 4 bytes of padding before
// ResubmitTimer and 4 after the last byte field; the stream record, which holds two slots, is 728
// bytes with its own fields and 736 with the two working fields of the completions; the raw
// buffer set follows them.
static_assert(sizeof(CamDeviceExtension) == 232);
static_assert(sizeof(CamReadExtension) == 52);
static_assert(offsetof(CamReadExtension, DeviceFrameContext) + 3 == 48);
static_assert(sizeof(CamPipeEntry) == 16);
static_assert(sizeof(CamTransfer) == 208);
static_assert(offsetof(CamStreamExtension, FramesInFlight) == 724);
static_assert(offsetof(CamStreamExtension, RawSetLock) == 736);
#endif

// ---- Small helpers ----
inline PVOID CamDeviceDataOf(PCamDeviceExtension d) {
  return reinterpret_cast<PUCHAR>(d) + sizeof(CamDeviceExtension);
}
inline PCamDeviceExtension CamDeviceOf(PVOID deviceData) {
  return reinterpret_cast<PCamDeviceExtension>(static_cast<PUCHAR>(deviceData) -
                                               sizeof(CamDeviceExtension));
}
inline PVOID CamAlloc(SIZE_T bytes) {
  return ExAllocatePoolWithTag(NonPagedPool, bytes, CAM_POOL_TAG);
}
inline PVOID CamAllocZero(SIZE_T bytes) {
  PVOID p = CamAlloc(bytes);
  if (p != nullptr) std::memset(p, 0, bytes);
  return p;
}
inline void CamFree(PVOID p) {
  if (p != nullptr) ExFreePoolWithTag(p, CAM_POOL_TAG);
}
inline LONG CamLoad(const volatile LONG* p) {
  return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
inline void CamStore(volatile LONG* p, LONG v) {
  __atomic_store_n(p, v, __ATOMIC_RELEASE);
}
inline UCHAR CamLoadByte(const volatile UCHAR* p) {
  return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
inline void CamStoreByte(volatile UCHAR* p, UCHAR v) {
  __atomic_store_n(p, v, __ATOMIC_RELEASE);
}
inline PCamReadExtension CamReadOf(PHW_STREAM_REQUEST_BLOCK srb) {
  return static_cast<PCamReadExtension>(srb->SRBExtension);
}
inline PCamStreamExtension CamStreamOf(PHW_STREAM_REQUEST_BLOCK srb) {
  return static_cast<PCamStreamExtension>(srb->StreamObject->HwStreamExtension);
}
void CamDelay(LONGLONG hundredNs);
// Points a stream at its pipes again (after a reset or a restart), writing only what changed:
// the time-out handler and the watchdog read these fields without a lock.
inline void CamSetStreamPipe(PCamStreamExtension s, LONG syncPipe, LONG dataPipe, UCHAR kind) {
  if (s->SyncPipe != syncPipe) s->SyncPipe = syncPipe;
  if (s->DataPipe != dataPipe) s->DataPipe = dataPipe;
  if (s->PipeKind != kind) s->PipeKind = kind;
}
void CamCompleteStreamSrb(PHW_STREAM_REQUEST_BLOCK srb, NTSTATUS status);
// What the readers use of a stream's video format, taken under its FormatLock: FALSE (and 0s)
// while the stream has no format. Either pointer may be null.
BOOLEAN CamFormatFacts(PCamStreamExtension s, PULONG imageSize, PLONGLONG frameTime);

// ---- Driver entry, adapter requests (entry.cpp) ----
VOID CamCancelRequest(PHW_STREAM_REQUEST_BLOCK srb);
VOID CamTimeoutHandler(PHW_STREAM_REQUEST_BLOCK srb);
void CamDeviceTeardown(PCamDeviceExtension d);
// Marks the device uninitialised (nothing new reaches the bus or a work queue from now on).
void CamMarkUninitialised(PCamDeviceExtension d);
// Waits until every work item the device queued has finished. PASSIVE_LEVEL.
void CamWaitForWorkItems(PCamDeviceExtension d);
NTSTATUS CamDeviceEventRoutine(PHW_EVENT_DESCRIPTOR event);
void CamSignalDeviceEvent(PCamDeviceExtension d);

// ---- USB configuration and synchronous requests (usb_config.cpp) ----
// Waits for a request sent down with `event`, at most `limit` (100 ns units, negative: from now).
// One that does not finish by then is cancelled and waited for: FALSE then. PASSIVE_LEVEL.
BOOLEAN CamWaitForRequest(PIRP irp, PKEVENT event, LONGLONG limit);
NTSTATUS CamSendUrbSync(PCamDeviceExtension d, PURB urb);
NTSTATUS CamConfigureDevice(PCamDeviceExtension d);
NTSTATUS CamClassifyPipes(PCamDeviceExtension d, ULONG pipes);
void CamControlWork(PCamWorkItem item);

// ---- Streams (stream.cpp) ----
NTSTATUS CamGetStreamInfo(PCamDeviceExtension d, PHW_STREAM_REQUEST_BLOCK srb);
NTSTATUS CamOpenStream(PCamDeviceExtension d, PHW_STREAM_REQUEST_BLOCK srb);
NTSTATUS CamCloseStream(PCamDeviceExtension d, PHW_STREAM_REQUEST_BLOCK srb);
NTSTATUS CamInitChannel(PCamDeviceExtension d, PCamStreamExtension s, PKSDATAFORMAT format);
NTSTATUS CamStartChannel(PCamDeviceExtension d, PCamStreamExtension s);
NTSTATUS CamStopChannel(PCamDeviceExtension d, PCamStreamExtension s);
void CamTeardownChannel(PCamDeviceExtension d, PCamStreamExtension s);
VOID CamStreamDataHandler(PHW_STREAM_REQUEST_BLOCK srb);
VOID CamStreamControlHandler(PHW_STREAM_REQUEST_BLOCK srb);
void CamCancelStreamRequest(PHW_STREAM_REQUEST_BLOCK srb);
void CamControlWorkItem(PCamWorkItem item);

// ---- Frame assembly (assembly.cpp) ----
NTSTATUS CamQueueRead(PCamDeviceExtension d, PCamStreamExtension s, PCamReadExtension r);
void CamProcessIsoTransfer(PCamTransfer t);
BOOLEAN CamQueueFrameCompletion(PCamStreamExtension x, PCamReadExtension f, BOOLEAN stillCopy);
void CamCompleteFrame(PCamWorkItem item);
void CamCompleteRead(PCamStreamExtension x, PCamReadExtension f, NTSTATUS status, ULONG bytes);
ULONGLONG CamStreamTime(PCamStreamExtension x, PHW_STREAM_REQUEST_BLOCK srb);
void CamQueueBulkFrameCompletion(PCamStreamExtension s, NTSTATUS status, ULONG bytes);
void CamCompleteBulkFrame(PCamWorkItem item);
void CamCompletePendingReads(PCamStreamExtension s);
void CamPushFrontRead(PCamStreamExtension s, PCamReadExtension r);
PCamReadExtension CamPopRead(PCamStreamExtension s);
// The stream's raw buffer set: made (and opened) when the channel starts, closed when it stops.
void CamOpenRawSet(PCamStreamExtension s, ULONG count);
void CamCloseRawSet(PCamStreamExtension s);
// A buffer of the set, or a new one when none is free (null when that cannot be had).
PUCHAR CamTakeRawBuffer(PCamStreamExtension s);
// Gives a buffer back to the set of the stream it was taken from (frees it once the set closed).
void CamGiveRawBuffer(PCamStreamExtension s, PUCHAR buffer);
// Frees the stream's kept frame-completion work items (at close, once none is in flight).
void CamFreeFrameItems(PCamStreamExtension s);

// ---- Isochronous transfers (iso.cpp) ----
NTSTATUS CamSetupIsoTransfer(PCamDeviceExtension d, PCamStreamExtension s,
                             PUSBD_INTERFACE_INFORMATION itf, PCamTransfer t, ULONG slot);
void CamFreeIsoTransfer(PCamTransfer t);
void CamStartIso(PCamDeviceExtension d, PCamStreamExtension s, BOOLEAN rebuild);
void CamSubmitIsoTransfer(PCamDeviceExtension d, PCamTransfer t, BOOLEAN fromTimer);
NTSTATUS CamIsoComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context);
VOID CamResubmitDpc(PKDPC dpc, PVOID context, PVOID, PVOID);
NTSTATUS CamStartStreaming(PCamDeviceExtension d, PCamStreamExtension s);
NTSTATUS CamStopStreaming(PCamDeviceExtension d, PCamStreamExtension s);
NTSTATUS CamStopStreamingLocked(PCamDeviceExtension d, PCamStreamExtension s);
NTSTATUS CamResetPipes(PCamDeviceExtension d, PCamStreamExtension s, BOOLEAN abort);
NTSTATUS CamAbortPipe(PCamDeviceExtension d, USBD_PIPE_HANDLE pipe);
NTSTATUS CamIsoStateWork(PCamDeviceExtension d, ULONG state);
// The power paths' share of the pipe stop and restart (each under the device semaphore): at D3
// stream 0's pipe is stopped only when it streams, and at D0 it is started again only when the
// D3 stopped it, the stream is not stopped since and the device is not removed.
void CamPowerDownIso(PCamDeviceExtension d);
void CamPowerUpIso(PCamDeviceExtension d);
BOOLEAN CamSlotBusy(const CamTransfer* t);

// ---- Recovery, power (recovery.cpp) ----
VOID CamWatchdogDpc(PKDPC dpc, PVOID context, PVOID, PVOID);
void CamArmWatchdog(PCamStreamExtension s);
BOOLEAN CamScheduleReset(PCamDeviceExtension d, PCamStreamExtension s,
                         PHW_STREAM_REQUEST_BLOCK srb);
void CamResetWork(PCamWorkItem item);
// The second half of CamScheduleReset, with the stream's ResetCount already raised to 0: queues
// the reset work (or, without memory for it, lowers the count again).
void CamQueueReset(PCamDeviceExtension d, PCamStreamExtension s, PHW_STREAM_REQUEST_BLOCK srb);
NTSTATUS CamGetPortStatus(PCamDeviceExtension d, PCamStreamExtension s, PULONG status);
NTSTATUS CamResetPort(PCamDeviceExtension d);
// The same as CamGetPortStatus with the device semaphore already held.
NTSTATUS CamGetPortStatusLocked(PCamDeviceExtension d, PULONG status);
NTSTATUS CamResetStream(PCamDeviceExtension d, PCamStreamExtension s, ULONG portStatus,
                        NTSTATUS portStatusResult);
NTSTATUS CamSetPowerState(PCamDeviceExtension d, PHW_STREAM_REQUEST_BLOCK srb);

// ---- Bulk and interrupt transfers (bulk.cpp) ----
NTSTATUS CamStartBulkTransfer(PCamDeviceExtension d, PCamStreamExtension s, PVOID buffer,
                              ULONG length, ULONG pipe, PCAM_COMPLETION_ROUTINE completion,
                              PVOID context, BOOLEAN loop, BOOLEAN signalEvent);
// As CamStartBulkTransfer; *sent tells whether the request reached the bus (its completion then
// reports the outcome).
NTSTATUS CamStartBulkTransferEx(PCamDeviceExtension d, PCamStreamExtension s, PVOID buffer,
                                ULONG length, ULONG pipe, PCAM_COMPLETION_ROUTINE completion,
                                PVOID context, BOOLEAN loop, BOOLEAN signalEvent, BOOLEAN* sent);
NTSTATUS CamBulkComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context);
NTSTATUS CamCancelPipeTransfer(PCamDeviceExtension d, ULONG pipe, BOOLEAN suspend);
// Cancels and waits for every transfer started through the service table (those of no stream)
// that is still on a pipe. PASSIVE_LEVEL, once the device is marked uninitialised.
void CamCancelServiceTransfers(PCamDeviceExtension d);
NTSTATUS CamSuspendAllTransfers(PCamDeviceExtension d);
void CamResumeAllTransfers(PCamDeviceExtension d);
void CamBulkServiceWork(PCamWorkItem item);
void CamBulkCancelWork(PCamWorkItem item);
NTSTATUS CamStartBulkFrame(PCamDeviceExtension d, ULONG pipe);

// ---- Work items ----
PCamWorkItem CamNewWorkItem(ULONG kind, PCamDeviceExtension d);
// Makes a work item (new or kept for reuse) ready for its kind: zeroed, pointed at its device.
void CamInitWorkItem(PCamWorkItem item, ULONG kind, PCamDeviceExtension d);
// Queues a work item; the device counts it until its routine has returned.
void CamQueueWork(PCamWorkItem item, WORK_QUEUE_TYPE queue);
// The same while the device is initialised (or being initialised): FALSE, with the item freed
// and nothing queued, once it is not.
BOOLEAN CamQueueWorkWhileInitialised(PCamWorkItem item, WORK_QUEUE_TYPE queue);
