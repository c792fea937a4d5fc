// The stream class as a minidriver sees it: the registration record, the port configuration,
// the stream request block (SRB) and stream object, the published stream header and stream
// information, property, intersection, time and event records, and the calls a minidriver makes
// (registration, notifications, master-clock query).
//
// Every SRB the class hands to a minidriver must come back exactly once through
// StreamClassDeviceNotification(DeviceRequestComplete) (adapter requests) or
// StreamClassStreamNotification(StreamRequestComplete) (stream requests). The class checks this:
// a second completion, a completion of a request it never sent, or a request still pending at
// teardown is a fatal error naming the command and the stream (qx::stream::Device).
#pragma once

#include "platform/kernel/io.h"
#include "platform/kernel/nt_types.h"
#include "platform/stream/ks.h"

EXTERN_C_START

// ---- SRB commands ----
typedef enum _SRB_COMMAND {
  // Stream requests (data and control).
  SRB_READ_DATA = 1,
  SRB_WRITE_DATA = 2,
  SRB_GET_STREAM_STATE = 3,
  SRB_SET_STREAM_STATE = 4,
  SRB_SET_STREAM_PROPERTY = 5,
  SRB_GET_STREAM_PROPERTY = 6,
  SRB_OPEN_MASTER_CLOCK = 7,
  SRB_INDICATE_MASTER_CLOCK = 8,
  SRB_UNKNOWN_STREAM_COMMAND = 9,
  SRB_SET_STREAM_RATE = 10,
  SRB_PROPOSE_DATA_FORMAT = 11,
  SRB_CLOSE_MASTER_CLOCK = 12,
  // Adapter (device) requests.
  SRB_GET_STREAM_INFO = 0x100,
  SRB_OPEN_STREAM = 0x101,
  SRB_CLOSE_STREAM = 0x102,
  SRB_OPEN_DEVICE_INSTANCE = 0x103,
  SRB_CLOSE_DEVICE_INSTANCE = 0x104,
  SRB_GET_DEVICE_PROPERTY = 0x105,
  SRB_SET_DEVICE_PROPERTY = 0x106,
  SRB_INITIALIZE_DEVICE = 0x107,
  SRB_CHANGE_POWER_STATE = 0x108,
  SRB_UNINITIALIZE_DEVICE = 0x109,
  SRB_UNKNOWN_DEVICE_COMMAND = 0x10A,
  SRB_PAGING_OUT_DRIVER = 0x10B,
  SRB_GET_DATA_INTERSECTION = 0x10C,
  SRB_INITIALIZATION_COMPLETE = 0x10D,
  SRB_SURPRISE_REMOVAL = 0x10E,
} SRB_COMMAND;

// SRB Flags.
#define SRB_HW_FLAGS_DATA_TRANSFER 0x00000001u
#define SRB_HW_FLAGS_STREAM_REQUEST 0x00000002u

struct _HW_STREAM_REQUEST_BLOCK;
struct _HW_STREAM_OBJECT;
struct _HW_TIME_CONTEXT;
struct _HW_EVENT_DESCRIPTOR;

typedef VOID STREAMAPI STREAMAPI_RECEIVE(struct _HW_STREAM_REQUEST_BLOCK* Srb);
typedef STREAMAPI_RECEIVE* PHW_RECEIVE_DEVICE_SRB;
typedef STREAMAPI_RECEIVE* PHW_CANCEL_SRB;
typedef STREAMAPI_RECEIVE* PHW_REQUEST_TIMEOUT_HANDLER;
typedef BOOLEAN(NTAPI* PHW_INTERRUPT)(PVOID DeviceExtension);
typedef VOID(NTAPI* PHW_CLOCK_FUNCTION)(struct _HW_TIME_CONTEXT* TimeContext);
typedef NTSTATUS(NTAPI* PHW_EVENT_ROUTINE)(struct _HW_EVENT_DESCRIPTOR* EventDescriptor);

// ---- Registration ----
typedef struct _HW_INITIALIZATION_DATA {
  ULONG HwInitializationDataSize;  // at least 60 (the size of the 32-bit x86 record)
  PHW_INTERRUPT HwInterrupt;
  PHW_RECEIVE_DEVICE_SRB HwReceivePacket;
  PHW_CANCEL_SRB HwCancelPacket;
  PHW_REQUEST_TIMEOUT_HANDLER HwRequestTimeoutHandler;
  ULONG DeviceExtensionSize;
  ULONG PerRequestExtensionSize;
  ULONG PerStreamExtensionSize;
  ULONG FilterInstanceExtensionSize;
  BOOLEAN BusMasterDMA;
  BOOLEAN Dma24BitAddresses;
  ULONG BufferAlignment;
  BOOLEAN TurnOffSynchronization;  // calls into the driver may overlap
  ULONG DmaBufferSize;
  ULONG NumNameExtensions;
  PVOID NameExtensionArray;
} HW_INITIALIZATION_DATA, *PHW_INITIALIZATION_DATA;

typedef struct _ACCESS_RANGE {
  PHYSICAL_ADDRESS RangeStart;
  ULONG RangeLength;
  BOOLEAN RangeInMemory;
} ACCESS_RANGE, *PACCESS_RANGE;

typedef struct _PORT_CONFIGURATION_INFORMATION {
  ULONG SizeOfThisPacket;
  PVOID HwDeviceExtension;
  PDEVICE_OBJECT ClassDeviceObject;
  PDEVICE_OBJECT PhysicalDeviceObject;  // the bus device object the driver sends its requests to
  ULONG SystemIoBusNumber;
  ULONG AdapterInterfaceType;
  ULONG BusInterruptLevel;
  ULONG BusInterruptVector;
  ULONG InterruptMode;
  ULONG DmaChannel;
  ULONG NumberOfAccessRanges;  // 0 for a USB device
  PACCESS_RANGE AccessRanges;
  ULONG StreamDescriptorSize;  // out: bytes of HW_STREAM_DESCRIPTOR the driver will fill
  PIRP Irp;
  PVOID InterruptObject;
  PVOID DmaAdapterObject;
  PDEVICE_OBJECT RealPhysicalDeviceObject;
  ULONG Reserved[1];
} PORT_CONFIGURATION_INFORMATION, *PPORT_CONFIGURATION_INFORMATION;

// ---- Stream header and stream information (SRB_GET_STREAM_INFO) ----
typedef struct _HW_STREAM_HEADER {
  ULONG NumberOfStreams;
  ULONG SizeOfHwStreamInformation;
  ULONG NumDevPropArrayEntries;
  const KSPROPERTY_SET* DevicePropertiesArray;
  ULONG NumDevEventArrayEntries;
  const KSEVENT_SET* DeviceEventsArray;
  const KSTOPOLOGY* Topology;
  PHW_EVENT_ROUTINE DeviceEventRoutine;
  LONG NumDevMethodArrayEntries;
  const KSMETHOD_SET* DeviceMethodsArray;
} HW_STREAM_HEADER, *PHW_STREAM_HEADER;

typedef struct _HW_STREAM_INFORMATION {
  ULONG NumberOfPossibleInstances;
  KSPIN_DATAFLOW DataFlow;
  BOOLEAN DataAccessible;
  ULONG NumberOfFormatArrayEntries;
  const KSDATAFORMAT* const* StreamFormatsArray;
  PVOID ClassReserved[4];
  ULONG NumStreamPropArrayEntries;
  const KSPROPERTY_SET* StreamPropertiesArray;
  ULONG NumStreamEventArrayEntries;
  const KSEVENT_SET* StreamEventsArray;
  const GUID* Category;
  const GUID* Name;
  ULONG MediumsCount;
  const KSPIN_MEDIUM* Mediums;
  BOOLEAN BridgeStream;
  ULONG Reserved[2];
} HW_STREAM_INFORMATION, *PHW_STREAM_INFORMATION;

// The buffer of SRB_GET_STREAM_INFO: the header, then one HW_STREAM_INFORMATION per stream.
// Drivers size it (StreamDescriptorSize) as sizeof(HW_STREAM_HEADER) + n x
// sizeof(HW_STREAM_INFORMATION); a size counted with the 32-bit records (40 + 80 n) is
// understood too.
typedef struct _HW_STREAM_DESCRIPTOR {
  HW_STREAM_HEADER StreamHeader;
  HW_STREAM_INFORMATION StreamInfo;
} HW_STREAM_DESCRIPTOR, *PHW_STREAM_DESCRIPTOR;

// ---- Stream object ----
typedef struct _HW_CLOCK_OBJECT {
  PHW_CLOCK_FUNCTION HwClockFunction;
  ULONG ClockSupportFlags;
  ULONG Reserved[2];
} HW_CLOCK_OBJECT, *PHW_CLOCK_OBJECT;

typedef struct _HW_STREAM_OBJECT {
  ULONG SizeOfThisPacket;
  ULONG StreamNumber;
  PVOID HwStreamExtension;  // PerStreamExtensionSize bytes, zeroed at open
  PHW_RECEIVE_DEVICE_SRB ReceiveDataPacket;
  PHW_RECEIVE_DEVICE_SRB ReceiveControlPacket;
  HW_CLOCK_OBJECT HwClockObject;
  BOOLEAN Dma;
  BOOLEAN Pio;
  PVOID HwDeviceExtension;
  ULONG StreamHeaderMediaSpecific;  // bytes of extended header behind every KSSTREAM_HEADER
  ULONG StreamHeaderWorkspace;
  BOOLEAN Allocator;
  PHW_EVENT_ROUTINE HwEventRoutine;
  ULONG Reserved[2];
} HW_STREAM_OBJECT, *PHW_STREAM_OBJECT;

// ---- Property, intersection, time and event records ----
typedef struct _STREAM_PROPERTY_DESCRIPTOR {
  PKSPROPERTY Property;  // the request: KSPROPERTY then whatever else its item needs
  ULONG PropertySetID;   // index of the set in the published table
  PVOID PropertyInfo;    // the value buffer
  ULONG PropertyInputSize;
  ULONG PropertyOutputSize;
} STREAM_PROPERTY_DESCRIPTOR, *PSTREAM_PROPERTY_DESCRIPTOR;

typedef struct _STREAM_DATA_INTERSECT_INFO {
  ULONG StreamNumber;
  PKSDATARANGE DataRange;
  PVOID DataFormatBuffer;
  ULONG SizeOfDataFormatBuffer;
} STREAM_DATA_INTERSECT_INFO, *PSTREAM_DATA_INTERSECT_INFO;

typedef enum _TIME_FUNCTION {
  TIME_GET_STREAM_TIME = 0,
  TIME_READ_ONBOARD_CLOCK = 1,
  TIME_SET_ONBOARD_CLOCK = 2,
} TIME_FUNCTION;

typedef struct _HW_TIME_CONTEXT {
  PVOID HwDeviceExtension;
  struct _HW_STREAM_OBJECT* HwStreamObject;
  TIME_FUNCTION Function;
  ULONGLONG Time;  // out: 100-ns units
  ULONGLONG SystemTime;
} HW_TIME_CONTEXT, *PHW_TIME_CONTEXT;

typedef struct _HW_EVENT_DESCRIPTOR {
  BOOLEAN Enable;  // TRUE when a client enables the event, FALSE when it disables it
  PKSEVENT_ENTRY EventEntry;
  PVOID EventData;
  union {
    struct _HW_STREAM_OBJECT* StreamObject;
    PVOID DeviceExtension;
  };
  ULONG EnableEventSetIndex;
  PVOID HwInstanceExtension;
  ULONG Reserved;
} HW_EVENT_DESCRIPTOR, *PHW_EVENT_DESCRIPTOR;

// ---- Stream request block ----
typedef struct _HW_STREAM_REQUEST_BLOCK {
  ULONG SizeOfThisPacket;
  SRB_COMMAND Command;
  NTSTATUS Status;
  PHW_STREAM_OBJECT StreamObject;  // null for adapter requests other than open and close
  PVOID HwDeviceExtension;
  PVOID SRBExtension;  // PerRequestExtensionSize bytes, zeroed for every request
  union _CommandData {
    PKSSTREAM_HEADER DataBufferArray;                    // SRB_READ_DATA, SRB_WRITE_DATA
    PHW_STREAM_DESCRIPTOR StreamBuffer;                  // SRB_GET_STREAM_INFO
    KSSTATE StreamState;                                 // SRB_GET/SET_STREAM_STATE
    PSTREAM_PROPERTY_DESCRIPTOR PropertyInfo;            // property requests
    PKSDATAFORMAT OpenFormat;                            // SRB_OPEN_STREAM
    struct _PORT_CONFIGURATION_INFORMATION* ConfigInfo;  // SRB_INITIALIZE_DEVICE
    HANDLE MasterClockHandle;                            // SRB_INDICATE_MASTER_CLOCK
    DEVICE_POWER_STATE DeviceState;                      // SRB_CHANGE_POWER_STATE
    PSTREAM_DATA_INTERSECT_INFO IntersectInfo;           // SRB_GET_DATA_INTERSECTION
  } CommandData;
  ULONG NumberOfBuffers;
  ULONG TimeoutCounter;   // seconds left; 0: no time-out
  ULONG TimeoutOriginal;  // seconds
  struct _HW_STREAM_REQUEST_BLOCK* NextSRB;
  PIRP Irp;
  ULONG Flags;  // SRB_HW_FLAGS_*
  PVOID HwInstanceExtension;
  union {
    ULONG NumberOfBytesToTransfer;
    ULONG ActualBytesTransferred;
  };
  PVOID ScatterGatherBuffer;
  ULONG NumberOfPhysicalPages;
  ULONG NumberOfScatterGatherElements;
  ULONG Reserved[1];
} HW_STREAM_REQUEST_BLOCK, *PHW_STREAM_REQUEST_BLOCK;

// ---- Notifications ----
typedef enum _STREAM_MINIDRIVER_DEVICE_NOTIFICATION_TYPE {
  ReadyForNextDeviceRequest = 0,
  DeviceRequestComplete = 1,
  SignalMultipleDeviceEvents = 2,
  SignalDeviceEvent = 3,
  DeleteDeviceEvent = 4,
} STREAM_MINIDRIVER_DEVICE_NOTIFICATION_TYPE;

typedef enum _STREAM_MINIDRIVER_STREAM_NOTIFICATION_TYPE {
  ReadyForNextStreamDataRequest = 0,
  ReadyForNextStreamControlRequest = 1,
  HardwareStarved = 2,
  StreamRequestComplete = 3,
  SignalMultipleStreamEvents = 4,
  SignalStreamEvent = 5,
  DeleteStreamEvent = 6,
} STREAM_MINIDRIVER_STREAM_NOTIFICATION_TYPE;

// Registers a minidriver: records its HW_INITIALIZATION_DATA for the driver object (the client
// API creates devices for it) and points the driver object's plug-and-play dispatch at the class
// (a plug-and-play request sent to a class device object reaches the driver as
// SRB_UNKNOWN_DEVICE_COMMAND). STATUS_INVALID_PARAMETER when a pointer is null, HwReceivePacket
// is missing or HwInitializationDataSize is below 60.
NTSTATUS NTAPI StreamClassRegisterAdapter(PVOID Argument1, PVOID Argument2,
                                          PHW_INITIALIZATION_DATA HwInitializationData);

// DeviceRequestComplete: (PHW_STREAM_REQUEST_BLOCK Srb)
// SignalMultipleDeviceEvents: (const GUID* EventSet, ULONG EventId)
// Other types are accepted and ignored. Any level up to DISPATCH_LEVEL.
VOID NTAPI_CDECL StreamClassDeviceNotification(
    STREAM_MINIDRIVER_DEVICE_NOTIFICATION_TYPE NotificationType, PVOID HwDeviceExtension, ...);

// StreamRequestComplete: (PHW_STREAM_REQUEST_BLOCK Srb)
// Other types are accepted and ignored. Any level up to DISPATCH_LEVEL.
VOID NTAPI_CDECL
StreamClassStreamNotification(STREAM_MINIDRIVER_STREAM_NOTIFICATION_TYPE NotificationType,
                              PHW_STREAM_OBJECT StreamObject, ...);

// TIME_GET_STREAM_TIME of the master clock named at SRB_INDICATE_MASTER_CLOCK: returns at once
// with Time (100-ns units) and SystemTime set. An unknown handle gives Time 0.
VOID NTAPI StreamClassQueryMasterClockSync(HANDLE MasterClockHandle, PHW_TIME_CONTEXT TimeContext);

EXTERN_C_END
