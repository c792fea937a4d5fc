// USB records as the driver sees them: descriptors, USBD_STATUS codes, pipe and interface
// information, URBs, the internal device-control codes of the bus device object, and the two
// descriptor services (parse a configuration descriptor, build a select-configuration URB).
//
// Layouts are ours. Handles are 32-bit values, so every URB keeps the size the driver allocates
// for it whatever the pointer width: pipe request 24, bulk 72, vendor and descriptor requests 80,
// select interface 36 + 20 x pipes, an isochronous request of 32 packets fits in 480.
#pragma once

#include "platform/kernel/nt_status.h"
#include "platform/kernel/nt_types.h"

EXTERN_C_START

// ---- Descriptors (packed, little-endian as on the wire) ----
#define USB_DEVICE_DESCRIPTOR_TYPE 0x01
#define USB_CONFIGURATION_DESCRIPTOR_TYPE 0x02
#define USB_STRING_DESCRIPTOR_TYPE 0x03
#define USB_INTERFACE_DESCRIPTOR_TYPE 0x04
#define USB_ENDPOINT_DESCRIPTOR_TYPE 0x05

#define USB_ENDPOINT_TYPE_MASK 0x03
#define USB_ENDPOINT_TYPE_CONTROL 0x00
#define USB_ENDPOINT_TYPE_ISOCHRONOUS 0x01
#define USB_ENDPOINT_TYPE_BULK 0x02
#define USB_ENDPOINT_TYPE_INTERRUPT 0x03
#define USB_ENDPOINT_DIRECTION_MASK 0x80
#define USB_ENDPOINT_DIRECTION_IN(a) (((a)&USB_ENDPOINT_DIRECTION_MASK) != 0)
#define USB_ENDPOINT_DIRECTION_OUT(a) (((a)&USB_ENDPOINT_DIRECTION_MASK) == 0)

#pragma pack(push, 1)
typedef struct _USB_COMMON_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
} USB_COMMON_DESCRIPTOR, *PUSB_COMMON_DESCRIPTOR;

typedef struct _USB_DEVICE_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  USHORT bcdUSB;
  UCHAR bDeviceClass;
  UCHAR bDeviceSubClass;
  UCHAR bDeviceProtocol;
  UCHAR bMaxPacketSize0;
  USHORT idVendor;
  USHORT idProduct;
  USHORT bcdDevice;
  UCHAR iManufacturer;
  UCHAR iProduct;
  UCHAR iSerialNumber;
  UCHAR bNumConfigurations;
} USB_DEVICE_DESCRIPTOR, *PUSB_DEVICE_DESCRIPTOR;

typedef struct _USB_CONFIGURATION_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  USHORT wTotalLength;
  UCHAR bNumInterfaces;
  UCHAR bConfigurationValue;
  UCHAR iConfiguration;
  UCHAR bmAttributes;
  UCHAR MaxPower;
} USB_CONFIGURATION_DESCRIPTOR, *PUSB_CONFIGURATION_DESCRIPTOR;

typedef struct _USB_INTERFACE_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  UCHAR bInterfaceNumber;
  UCHAR bAlternateSetting;
  UCHAR bNumEndpoints;
  UCHAR bInterfaceClass;
  UCHAR bInterfaceSubClass;
  UCHAR bInterfaceProtocol;
  UCHAR iInterface;
} USB_INTERFACE_DESCRIPTOR, *PUSB_INTERFACE_DESCRIPTOR;

typedef struct _USB_ENDPOINT_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  UCHAR bEndpointAddress;
  UCHAR bmAttributes;
  USHORT wMaxPacketSize;
  UCHAR bInterval;
} USB_ENDPOINT_DESCRIPTOR, *PUSB_ENDPOINT_DESCRIPTOR;
#pragma pack(pop)

static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18);
static_assert(sizeof(USB_CONFIGURATION_DESCRIPTOR) == 9);
static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == 9);
static_assert(sizeof(USB_ENDPOINT_DESCRIPTOR) == 7);

// ---- USBD_STATUS: bits 31..30 the state (00 success, 01 pending, 11 error), the rest the code.
using USBD_STATUS = LONG;
#define USBD_SUCCESS(s) ((ULONG)(s) >> 30 == 0)
#define USBD_PENDING(s) ((ULONG)(s) >> 30 == 1)
#define USBD_ERROR(s) ((USBD_STATUS)(s) < 0)
// The code without its state bits: USBD_STATUS(USBD_STATUS_CANCELED) is 0x00010000.
#define USBD_STATUS(s) ((ULONG)(s)&0x0FFFFFFFu)

#define USBD_STATUS_SUCCESS ((USBD_STATUS)0x00000000L)
#define USBD_STATUS_PENDING ((USBD_STATUS)0x40000000L)
#define USBD_STATUS_CRC ((USBD_STATUS)0xC0000001L)
#define USBD_STATUS_BTSTUFF ((USBD_STATUS)0xC0000002L)
#define USBD_STATUS_STALL_PID ((USBD_STATUS)0xC0000004L)
#define USBD_STATUS_DEV_NOT_RESPONDING ((USBD_STATUS)0xC0000005L)
#define USBD_STATUS_DATA_OVERRUN ((USBD_STATUS)0xC0000008L)
#define USBD_STATUS_BUFFER_OVERRUN ((USBD_STATUS)0xC000000CL)
#define USBD_STATUS_ENDPOINT_HALTED ((USBD_STATUS)0xC0000030L)
#define USBD_STATUS_INVALID_URB_FUNCTION ((USBD_STATUS)0x80000200L)
#define USBD_STATUS_INVALID_PARAMETER ((USBD_STATUS)0x80000300L)
#define USBD_STATUS_ERROR_BUSY ((USBD_STATUS)0x80000400L)
#define USBD_STATUS_INVALID_PIPE_HANDLE ((USBD_STATUS)0x80000600L)
#define USBD_STATUS_ERROR_SHORT_TRANSFER ((USBD_STATUS)0x80000900L)
#define USBD_STATUS_BAD_START_FRAME ((USBD_STATUS)0xC0000A00L)
#define USBD_STATUS_ISOCH_REQUEST_FAILED ((USBD_STATUS)0xC0000B00L)
#define USBD_STATUS_NOT_SUPPORTED ((USBD_STATUS)0xC0000E00L)
#define USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR ((USBD_STATUS)0xC0000F00L)
#define USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR
#define USBD_STATUS_INSUFFICIENT_RESOURCES ((USBD_STATUS)0xC0001000L)
#define USBD_STATUS_DEVICE_GONE ((USBD_STATUS)0xC0007000L)
#define USBD_STATUS_CANCELED ((USBD_STATUS)0xC0010000L)
#define USBD_STATUS_ISO_NOT_ACCESSED_BY_HW ((USBD_STATUS)0xC0020000L)

// ---- Handles (32-bit, 0 is never a valid handle) ----
using USBD_PIPE_HANDLE = ULONG;
using USBD_CONFIGURATION_HANDLE = ULONG;
using USBD_INTERFACE_HANDLE = ULONG;

typedef enum _USBD_PIPE_TYPE {
  UsbdPipeTypeControl = 0,
  UsbdPipeTypeIsochronous = 1,
  UsbdPipeTypeBulk = 2,
  UsbdPipeTypeInterrupt = 3,
} USBD_PIPE_TYPE;

// Default MaximumTransferSize filled in by USBD_CreateConfigurationRequestEx.
#define USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE 4096u

typedef struct _USBD_PIPE_INFORMATION {
  USHORT MaximumPacketSize;     // out
  UCHAR EndpointAddress;        // out
  UCHAR Interval;               // out
  USBD_PIPE_TYPE PipeType;      // out (32-bit)
  USBD_PIPE_HANDLE PipeHandle;  // out
  ULONG MaximumTransferSize;    // in: largest transfer the driver will send on the pipe
  ULONG PipeFlags;              // in
} USBD_PIPE_INFORMATION, *PUSBD_PIPE_INFORMATION;
static_assert(sizeof(USBD_PIPE_INFORMATION) == 20);

typedef struct _USBD_INTERFACE_INFORMATION {
  USHORT Length;  // in: 16 + 20 x the pipes there is room for; out: the same for NumberOfPipes
  UCHAR InterfaceNumber;   // in
  UCHAR AlternateSetting;  // in
  UCHAR Class;             // out
  UCHAR SubClass;          // out
  UCHAR Protocol;          // out
  UCHAR Reserved;
  USBD_INTERFACE_HANDLE InterfaceHandle;  // out
  ULONG NumberOfPipes;                    // out
  USBD_PIPE_INFORMATION Pipes[1];
} USBD_INTERFACE_INFORMATION, *PUSBD_INTERFACE_INFORMATION;
static_assert(offsetof(USBD_INTERFACE_INFORMATION, Pipes) == 16);

#define GET_USBD_INTERFACE_SIZE(numEndpoints)            \
  ((ULONG)(offsetof(USBD_INTERFACE_INFORMATION, Pipes) + \
           (numEndpoints) * sizeof(USBD_PIPE_INFORMATION)))

typedef struct _USBD_INTERFACE_LIST_ENTRY {
  PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor;
  PUSBD_INTERFACE_INFORMATION Interface;
} USBD_INTERFACE_LIST_ENTRY, *PUSBD_INTERFACE_LIST_ENTRY;

typedef struct _USBD_ISO_PACKET_DESCRIPTOR {
  ULONG Offset;        // in: where the packet starts in the transfer buffer
  ULONG Length;        // out: bytes received
  USBD_STATUS Status;  // out
} USBD_ISO_PACKET_DESCRIPTOR, *PUSBD_ISO_PACKET_DESCRIPTOR;

// ---- URB function codes ----
#define URB_FUNCTION_SELECT_CONFIGURATION 0x0000
#define URB_FUNCTION_SELECT_INTERFACE 0x0001
#define URB_FUNCTION_ABORT_PIPE 0x0002
#define URB_FUNCTION_GET_CURRENT_FRAME_NUMBER 0x0007
#define URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER 0x0009
#define URB_FUNCTION_ISOCH_TRANSFER 0x000A
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE 0x000B
#define URB_FUNCTION_VENDOR_DEVICE 0x0017
#define URB_FUNCTION_VENDOR_INTERFACE 0x0018
#define URB_FUNCTION_VENDOR_ENDPOINT 0x0019
#define URB_FUNCTION_CLASS_DEVICE 0x001A
#define URB_FUNCTION_CLASS_INTERFACE 0x001B
#define URB_FUNCTION_CLASS_ENDPOINT 0x001C
#define URB_FUNCTION_RESET_PIPE 0x001E
#define URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL URB_FUNCTION_RESET_PIPE

// TransferFlags
#define USBD_TRANSFER_DIRECTION_OUT 0u
#define USBD_TRANSFER_DIRECTION_IN 1u
#define USBD_SHORT_TRANSFER_OK 2u
#define USBD_START_ISO_TRANSFER_ASAP 4u

// Most packets one isochronous URB may carry.
#define USBD_MAX_ISO_PACKETS 255u

// ---- Internal device-control codes of the bus device object ----
#define IOCTL_INTERNAL_USB_SUBMIT_URB 0x00220003u
#define IOCTL_INTERNAL_USB_GET_PORT_STATUS 0x00220013u
// The driver's port reset sends this code (function 5): the bus resets and re-enables the port.
// The system's code for a reset alone is 0x00220007 (function 1), which this bus does not take.
#define IOCTL_INTERNAL_USB_ENABLE_PORT 0x00220017u
#define USBD_PORT_ENABLED 0x00000001u
#define USBD_PORT_CONNECTED 0x00000002u

// ---- URBs ----
struct _URB;

struct _URB_HEADER {
  USHORT Length;  // bytes of the whole URB
  USHORT Function;
  USBD_STATUS Status;  // out
  ULONG UsbdDeviceHandle;
  ULONG UsbdFlags;
};
static_assert(sizeof(_URB_HEADER) == 16);

// Room the bus may use while it owns a transfer.
struct _URB_HCD_AREA {
  PVOID Reserved8[sizeof(PVOID) == 8 ? 2 : 8];
};

struct _URB_SELECT_CONFIGURATION {
  struct _URB_HEADER Hdr;
  PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor;  // null: unconfigure
  USBD_CONFIGURATION_HANDLE ConfigurationHandle;          // out
  USBD_INTERFACE_INFORMATION Interface;  // one per interface of the configuration, back to back
};

struct _URB_SELECT_INTERFACE {
  struct _URB_HEADER Hdr;
  USBD_CONFIGURATION_HANDLE ConfigurationHandle;
  USBD_INTERFACE_INFORMATION Interface;
};
static_assert(offsetof(_URB_SELECT_INTERFACE, Interface) +
                  offsetof(USBD_INTERFACE_INFORMATION, Pipes) ==
              36);

struct _URB_PIPE_REQUEST {
  struct _URB_HEADER Hdr;
  USBD_PIPE_HANDLE PipeHandle;
  ULONG Reserved;
};
static_assert(sizeof(_URB_PIPE_REQUEST) == 24);

struct _URB_GET_CURRENT_FRAME_NUMBER {
  struct _URB_HEADER Hdr;
  ULONG FrameNumber;  // out
};

struct _URB_BULK_OR_INTERRUPT_TRANSFER {
  struct _URB_HEADER Hdr;
  USBD_PIPE_HANDLE PipeHandle;
  ULONG TransferFlags;
  ULONG TransferBufferLength;  // in: bytes asked for; out: bytes moved
  PVOID TransferBuffer;
  PVOID TransferBufferMDL;  // not supported: must be null
  struct _URB* UrbLink;     // not supported: must be null
  struct _URB_HCD_AREA hca;
};
static_assert(sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER) == 72);

struct _URB_ISOCH_TRANSFER {
  struct _URB_HEADER Hdr;
  USBD_PIPE_HANDLE PipeHandle;
  ULONG TransferFlags;
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  PVOID TransferBufferMDL;
  struct _URB* UrbLink;
  struct _URB_HCD_AREA hca;
  ULONG StartFrame;       // in without ASAP; out: the bus frame of packet 0
  ULONG NumberOfPackets;  // 1 to USBD_MAX_ISO_PACKETS
  ULONG ErrorCount;       // out: packets whose Status is not success
  USBD_ISO_PACKET_DESCRIPTOR IsoPacket[1];
};

#define GET_ISO_URB_SIZE(n) \
  ((USHORT)(offsetof(_URB_ISOCH_TRANSFER, IsoPacket) + (n) * sizeof(USBD_ISO_PACKET_DESCRIPTOR)))
static_assert(GET_ISO_URB_SIZE(32) <= 480);

// Shared shape of the control requests (descriptor, vendor and class requests).
struct _URB_CONTROL_DESCRIPTOR_REQUEST {
  struct _URB_HEADER Hdr;
  ULONG Reserved;
  ULONG Reserved0;
  ULONG TransferBufferLength;  // in: bytes asked for; out: bytes returned
  PVOID TransferBuffer;
  PVOID TransferBufferMDL;
  struct _URB* UrbLink;
  struct _URB_HCD_AREA hca;
  USHORT Reserved1;
  UCHAR Index;
  UCHAR DescriptorType;
  USHORT LanguageId;
  USHORT Reserved2;
};
static_assert(sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST) == 80);

struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST {
  struct _URB_HEADER Hdr;
  ULONG Reserved;
  ULONG TransferFlags;  // USBD_TRANSFER_DIRECTION_IN for a read
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  PVOID TransferBufferMDL;
  struct _URB* UrbLink;
  struct _URB_HCD_AREA hca;
  UCHAR RequestTypeReservedBits;
  UCHAR Request;
  USHORT Value;
  USHORT Index;
  USHORT Reserved1;
};
static_assert(sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST) == 80);

typedef struct _URB {
  union {
    struct _URB_HEADER UrbHeader;
    struct _URB_SELECT_INTERFACE UrbSelectInterface;
    struct _URB_SELECT_CONFIGURATION UrbSelectConfiguration;
    struct _URB_PIPE_REQUEST UrbPipeRequest;
    struct _URB_GET_CURRENT_FRAME_NUMBER UrbGetCurrentFrameNumber;
    struct _URB_BULK_OR_INTERRUPT_TRANSFER UrbBulkOrInterruptTransfer;
    struct _URB_ISOCH_TRANSFER UrbIsochronousTransfer;
    struct _URB_CONTROL_DESCRIPTOR_REQUEST UrbControlDescriptorRequest;
    struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST UrbControlVendorClassRequest;
  };
} URB, *PURB;

// ---- Descriptor services ----

// The first interface descriptor at or after StartPosition (inside ConfigurationDescriptor) that
// matches every argument that is not -1, or null. The walk stays inside wTotalLength and stops
// at a malformed descriptor (length below 2 or running past the end).
PUSB_INTERFACE_DESCRIPTOR NTAPI USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PVOID StartPosition,
    LONG InterfaceNumber, LONG AlternateSetting, LONG InterfaceClass, LONG InterfaceSubClass,
    LONG InterfaceProtocol);

// A select-configuration URB (non-paged pool; the caller frees it with ExFreePool) with one
// USBD_INTERFACE_INFORMATION per entry of InterfaceList (ended by a null InterfaceDescriptor).
// Each entry's Interface is pointed at its record in the URB, with InterfaceNumber,
// AlternateSetting, NumberOfPipes and Length filled from its descriptor and every pipe's
// MaximumTransferSize set to USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE. Null when the descriptor is
// malformed, an entry lies outside it, or memory runs out.
PURB NTAPI USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                             PUSBD_INTERFACE_LIST_ENTRY InterfaceList);

EXTERN_C_END
