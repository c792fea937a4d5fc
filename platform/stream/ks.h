// Kernel-streaming records a stream-class minidriver and its clients exchange: identifiers and
// property requests, property and event tables, data formats and ranges (video), stream headers
// and the video frame information behind them, allocator framing and the dropped-frames record.
//
// Layouts are ours; where a driver counts on a size it is kept whatever the pointer width
// (KSPROPERTY 24, KSDATAFORMAT 64, KS_DATARANGE_VIDEO 296, KS_DATAFORMAT_VIDEOINFOHEADER with a
// 40-byte bitmap header 152, KS_FRAME_INFO 64, KSALLOCATOR_FRAMING 24, the dropped-frames
// record 48, the video proc amp record 40).
#pragma once

#include "platform/kernel/nt_types.h"

EXTERN_C_START

using REFERENCE_TIME = LONGLONG;

// ---- Identifiers and property requests ----
typedef struct alignas(8) _KSIDENTIFIER {
  GUID Set;
  ULONG Id;
  ULONG Flags;
} KSIDENTIFIER, *PKSIDENTIFIER, KSPROPERTY, *PKSPROPERTY, KSEVENT, *PKSEVENT, KSMETHOD, *PKSMETHOD,
    KSPIN_MEDIUM, *PKSPIN_MEDIUM, KSPIN_INTERFACE;
static_assert(sizeof(KSPROPERTY) == 24);

#define KSPROPERTY_TYPE_GET 0x00000001u
#define KSPROPERTY_TYPE_SET 0x00000002u
#define KSPROPERTY_TYPE_BASICSUPPORT 0x00000200u
#define KSPROPERTY_TYPE_DEFAULTVALUES 0x00010000u

// Value descriptions of a property (ranges, defaults).
typedef struct _KSPROPERTY_MEMBERSHEADER {
  ULONG MembersFlags;
  ULONG MembersSize;
  ULONG MembersCount;
  ULONG Flags;
} KSPROPERTY_MEMBERSHEADER, *PKSPROPERTY_MEMBERSHEADER;

#define KSPROPERTY_MEMBER_RANGES 0x00000001u
#define KSPROPERTY_MEMBER_STEPPEDRANGES 0x00000002u
#define KSPROPERTY_MEMBER_VALUES 0x00000003u
#define KSPROPERTY_MEMBER_FLAG_DEFAULT 0x00000001u

typedef struct _KSPROPERTY_BOUNDS_LONG {
  LONG SignedMinimum;
  LONG SignedMaximum;
} KSPROPERTY_BOUNDS_LONG;

typedef struct _KSPROPERTY_STEPPING_LONG {
  ULONG SteppingDelta;
  ULONG Reserved;
  KSPROPERTY_BOUNDS_LONG Bounds;
} KSPROPERTY_STEPPING_LONG, *PKSPROPERTY_STEPPING_LONG;
static_assert(sizeof(KSPROPERTY_STEPPING_LONG) == 16);

typedef struct _KSPROPERTY_MEMBERSLIST {
  KSPROPERTY_MEMBERSHEADER MembersHeader;
  const VOID* Members;
} KSPROPERTY_MEMBERSLIST, *PKSPROPERTY_MEMBERSLIST;

typedef struct _KSPROPERTY_VALUES {
  KSIDENTIFIER PropTypeSet;
  ULONG MembersListCount;
  const KSPROPERTY_MEMBERSLIST* MembersList;
} KSPROPERTY_VALUES, *PKSPROPERTY_VALUES;

// A handler slot of the tables below. Stream-class minidrivers do not give handlers: they put
// a non-zero value (TRUE) in the slot to say the operation is supported.
using PFNKSHANDLER = NTSTATUS(NTAPI*)(PVOID Irp, PKSIDENTIFIER Request, PVOID Data);

typedef struct _KSPROPERTY_ITEM {
  ULONG PropertyId;
  union {
    PFNKSHANDLER GetPropertyHandler;
    BOOLEAN GetSupported;
  };
  ULONG MinProperty;  // bytes the request (beginning with its KSPROPERTY) must have
  ULONG MinData;      // bytes the value buffer must have
  union {
    PFNKSHANDLER SetPropertyHandler;
    BOOLEAN SetSupported;
  };
  const KSPROPERTY_VALUES* Values;
  ULONG RelationsCount;
  const KSPROPERTY* Relations;
  PFNKSHANDLER SupportHandler;
  ULONG SerializedSize;
} KSPROPERTY_ITEM, *PKSPROPERTY_ITEM;

typedef struct _KSPROPERTY_SET {
  const GUID* Set;
  ULONG PropertiesCount;
  const KSPROPERTY_ITEM* PropertyItem;
  ULONG FastIoCount;
  const VOID* FastIoTable;
} KSPROPERTY_SET, *PKSPROPERTY_SET;

// Supported when the slot holds a handler or TRUE.
inline bool KsItemGetSupported(const KSPROPERTY_ITEM& item) {
  return item.GetPropertyHandler != nullptr;
}
inline bool KsItemSetSupported(const KSPROPERTY_ITEM& item) {
  return item.SetPropertyHandler != nullptr;
}

typedef struct _KSEVENT_ITEM {
  ULONG EventId;
  ULONG DataInput;
  ULONG ExtraEntryData;
  PFNKSHANDLER AddHandler;
  PVOID RemoveHandler;
  PFNKSHANDLER SupportHandler;
} KSEVENT_ITEM, *PKSEVENT_ITEM;

typedef struct _KSEVENT_SET {
  const GUID* Set;
  ULONG EventsCount;
  const KSEVENT_ITEM* EventItem;
} KSEVENT_SET, *PKSEVENT_SET;

// What the class keeps for one enabled event.
typedef struct _KSEVENT_ENTRY {
  LIST_ENTRY ListEntry;
  PVOID Object;
  const KSEVENT_SET* EventSet;
  const KSEVENT_ITEM* EventItem;
  ULONG Reserved;
} KSEVENT_ENTRY, *PKSEVENT_ENTRY;

typedef struct _KSMETHOD_SET {
  const GUID* Set;
  ULONG MethodsCount;
  const VOID* MethodItem;
} KSMETHOD_SET, *PKSMETHOD_SET;

typedef struct _KSTOPOLOGY_CONNECTION {
  ULONG FromNode;
  ULONG FromNodePin;
  ULONG ToNode;
  ULONG ToNodePin;
} KSTOPOLOGY_CONNECTION, *PKSTOPOLOGY_CONNECTION;

typedef struct _KSTOPOLOGY {
  ULONG CategoriesCount;
  const GUID* Categories;
  ULONG TopologyNodesCount;
  const GUID* TopologyNodes;
  ULONG TopologyConnectionsCount;
  const KSTOPOLOGY_CONNECTION* TopologyConnections;
  const GUID* TopologyNodesNames;
  ULONG Reserved;
} KSTOPOLOGY, *PKSTOPOLOGY;

// ---- States and data flow ----
typedef enum _KSSTATE {
  KSSTATE_STOP = 0,
  KSSTATE_ACQUIRE = 1,
  KSSTATE_PAUSE = 2,
  KSSTATE_RUN = 3
} KSSTATE,
    *PKSSTATE;

typedef enum _KSPIN_DATAFLOW {
  KSPIN_DATAFLOW_IN = 1,
  KSPIN_DATAFLOW_OUT = 2
} KSPIN_DATAFLOW,
    *PKSPIN_DATAFLOW;

// ---- Data formats and ranges ----
typedef struct alignas(8) _KSDATAFORMAT {
  ULONG FormatSize;
  ULONG Flags;
  ULONG SampleSize;
  ULONG Reserved;
  GUID MajorFormat;
  GUID SubFormat;
  GUID Specifier;
} KSDATAFORMAT, *PKSDATAFORMAT, KSDATARANGE, *PKSDATARANGE;
static_assert(sizeof(KSDATAFORMAT) == 64);

typedef struct _KS_RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
} KS_RECT, *PKS_RECT;

typedef struct _KS_SIZE {
  LONG cx;
  LONG cy;
} KS_SIZE;

typedef struct _KS_BITMAPINFOHEADER {
  ULONG biSize;
  LONG biWidth;
  LONG biHeight;
  USHORT biPlanes;
  USHORT biBitCount;
  ULONG biCompression;
  ULONG biSizeImage;
  LONG biXPelsPerMeter;
  LONG biYPelsPerMeter;
  ULONG biClrUsed;
  ULONG biClrImportant;
} KS_BITMAPINFOHEADER, *PKS_BITMAPINFOHEADER;
static_assert(sizeof(KS_BITMAPINFOHEADER) == 40);

typedef struct _KS_VIDEOINFOHEADER {
  KS_RECT rcSource;
  KS_RECT rcTarget;
  ULONG dwBitRate;
  ULONG dwBitErrorRate;
  REFERENCE_TIME AvgTimePerFrame;
  KS_BITMAPINFOHEADER bmiHeader;  // biSize bytes; a longer header continues past the record
} KS_VIDEOINFOHEADER, *PKS_VIDEOINFOHEADER;
static_assert(offsetof(KS_VIDEOINFOHEADER, bmiHeader) == 48 && sizeof(KS_VIDEOINFOHEADER) == 88);

typedef struct _KS_VIDEO_STREAM_CONFIG_CAPS {
  GUID guid;
  ULONG VideoStandard;
  KS_SIZE InputSize;
  KS_SIZE MinCroppingSize;
  KS_SIZE MaxCroppingSize;
  int CropGranularityX;
  int CropGranularityY;
  int CropAlignX;
  int CropAlignY;
  KS_SIZE MinOutputSize;
  KS_SIZE MaxOutputSize;
  int OutputGranularityX;
  int OutputGranularityY;
  int StretchTapsX;
  int StretchTapsY;
  int ShrinkTapsX;
  int ShrinkTapsY;
  LONGLONG MinFrameInterval;
  LONGLONG MaxFrameInterval;
  LONG MinBitsPerSecond;
  LONG MaxBitsPerSecond;
} KS_VIDEO_STREAM_CONFIG_CAPS, *PKS_VIDEO_STREAM_CONFIG_CAPS;
static_assert(sizeof(KS_VIDEO_STREAM_CONFIG_CAPS) == 128);

// 32-bit Windows BOOL (a redeclaration with the same type elsewhere is harmless).
typedef int BOOL;

typedef struct _KS_DATARANGE_VIDEO {
  KSDATARANGE DataRange;
  BOOL bFixedSizeSamples;
  BOOL bTemporalCompression;
  ULONG StreamDescriptionFlags;
  ULONG MemoryAllocationFlags;
  KS_VIDEO_STREAM_CONFIG_CAPS ConfigCaps;
  KS_VIDEOINFOHEADER VideoInfoHeader;
} KS_DATARANGE_VIDEO, *PKS_DATARANGE_VIDEO;
static_assert(sizeof(KS_DATARANGE_VIDEO) == 296);

#define KS_VIDEOSTREAM_PREVIEW 0x0001u
#define KS_VIDEOSTREAM_CAPTURE 0x0002u
#define KS_VIDEOSTREAM_STILL 0x1000u

typedef struct _KS_DATAFORMAT_VIDEOINFOHEADER {
  KSDATAFORMAT DataFormat;
  KS_VIDEOINFOHEADER VideoInfoHeader;
} KS_DATAFORMAT_VIDEOINFOHEADER, *PKS_DATAFORMAT_VIDEOINFOHEADER;
static_assert(sizeof(KS_DATAFORMAT_VIDEOINFOHEADER) == 152);

// ---- Stream headers ----
typedef struct _KSTIME {
  LONGLONG Time;
  ULONG Numerator;
  ULONG Denominator;
} KSTIME, *PKSTIME;

typedef struct _KSSTREAM_HEADER {
  ULONG Size;  // of this header and the extended header behind it
  ULONG TypeSpecificFlags;
  KSTIME PresentationTime;
  LONGLONG Duration;
  ULONG FrameExtent;  // bytes of Data
  ULONG DataUsed;     // bytes filled
  PVOID Data;
  ULONG OptionsFlags;
#if __SIZEOF_POINTER__ == 8
  ULONG Reserved;  // 64-bit systems only; its size locates KS_FRAME_INFO behind the header
#endif
} KSSTREAM_HEADER, *PKSSTREAM_HEADER;

#define KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT 0x00000001u
#define KSSTREAM_HEADER_OPTIONSF_PREROLL 0x00000002u
#define KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY 0x00000004u
#define KSSTREAM_HEADER_OPTIONSF_TYPECHANGED 0x00000008u
#define KSSTREAM_HEADER_OPTIONSF_TIMEVALID 0x00000010u
#define KSSTREAM_HEADER_OPTIONSF_TIMEDISCONTINUITY 0x00000040u
#define KSSTREAM_HEADER_OPTIONSF_FLUSHONPAUSE 0x00000080u
#define KSSTREAM_HEADER_OPTIONSF_DURATIONVALID 0x00000100u
#define KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM 0x00000200u

// Extended header of a video frame, right behind its KSSTREAM_HEADER.
typedef struct _KS_FRAME_INFO {
  ULONG ExtendedHeaderSize;
  ULONG dwFrameFlags;
  LONGLONG PictureNumber;
  LONGLONG DropCount;
  ULONG hDirectDraw;  // unused here; 32-bit so the record keeps its size
  ULONG hSurfaceHandle;
  KS_RECT DirectDrawRect;
  ULONG Reserved1;
  ULONG Reserved2;
  ULONG Reserved3;
  ULONG Reserved4;
} KS_FRAME_INFO, *PKS_FRAME_INFO;
static_assert(sizeof(KS_FRAME_INFO) == 64);

#define KS_VIDEO_FLAG_FRAME 0x0000u
#define KS_VIDEO_FLAG_FIELD1 0x0001u
#define KS_VIDEO_FLAG_FIELD2 0x0002u
#define KS_VIDEO_FLAG_I_FRAME 0x0000u
#define KS_VIDEO_FLAG_P_FRAME 0x0010u
#define KS_VIDEO_FLAG_B_FRAME 0x0020u

// ---- Records of the standard properties ----
typedef struct _KSALLOCATOR_FRAMING {
  union {
    ULONG OptionsFlags;
    ULONG RequirementsFlags;
  };
  ULONG PoolType;
  ULONG Frames;
  ULONG FrameSize;
  ULONG FileAlignment;
  ULONG Reserved;
} KSALLOCATOR_FRAMING, *PKSALLOCATOR_FRAMING;
static_assert(sizeof(KSALLOCATOR_FRAMING) == 24);

#define KSALLOCATOR_REQUIREMENTF_INPLACE_MODIFIER 0x00000001u
#define KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY 0x00000002u
#define KSALLOCATOR_REQUIREMENTF_PREFERENCES_ONLY 0x80000000u

typedef struct _KSPROPERTY_DROPPEDFRAMES_CURRENT_S {
  KSPROPERTY Property;
  LONGLONG PictureNumber;
  LONGLONG DropCount;
  ULONG AverageFrameSize;
} KSPROPERTY_DROPPEDFRAMES_CURRENT_S, *PKSPROPERTY_DROPPEDFRAMES_CURRENT_S;
static_assert(sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S) == 48);

typedef struct _KSPROPERTY_VIDEOPROCAMP_S {
  KSPROPERTY Property;
  LONG Value;
  ULONG Flags;
  ULONG Capabilities;
} KSPROPERTY_VIDEOPROCAMP_S, *PKSPROPERTY_VIDEOPROCAMP_S;
static_assert(sizeof(KSPROPERTY_VIDEOPROCAMP_S) == 40);

#define KSPROPERTY_VIDEOPROCAMP_FLAGS_AUTO 0x0001u
#define KSPROPERTY_VIDEOPROCAMP_FLAGS_MANUAL 0x0002u

#define KSPROPERTY_CONNECTION_ALLOCATORFRAMING 3
#define KSPROPERTY_DROPPEDFRAMES_CURRENT 0

// ---- Identifiers the stream class and its clients use ----
DEFINE_GUID(KSPROPSETID_Connection, 0x1D58C920, 0xAC9B, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1,
            0x00, 0x00);
DEFINE_GUID(PROPSETID_VIDCAP_DROPPEDFRAMES, 0xC6E13344, 0x30AC, 0x11D0, 0xA1, 0x8C, 0x00, 0xA0,
            0xC9, 0x11, 0x89, 0x56);
DEFINE_GUID(PROPSETID_VIDCAP_VIDEOPROCAMP, 0xC6E13360, 0x30AC, 0x11D0, 0xA1, 0x8C, 0x00, 0xA0, 0xC9,
            0x11, 0x89, 0x56);
DEFINE_GUID(PROPSETID_VIDCAP_VIDEOCOMPRESSION, 0xC6E13343, 0x30AC, 0x11D0, 0xA1, 0x8C, 0x00, 0xA0,
            0xC9, 0x11, 0x89, 0x56);
DEFINE_GUID(KSPROPTYPESETID_General, 0x97E99BA0, 0xBDEA, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1,
            0x00, 0x00);
DEFINE_GUID(KSEVENTSETID_VIDCAPTOSTI, 0xDB47DE20, 0xF628, 0x11D1, 0xBA, 0x41, 0x00, 0xA0, 0xC9,
            0x0D, 0x2B, 0x05);
DEFINE_GUID(KSDATAFORMAT_TYPE_VIDEO, 0x73646976, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38,
            0x9B, 0x71);
DEFINE_GUID(KSDATAFORMAT_SPECIFIER_VIDEOINFO, 0x05589F80, 0xC356, 0x11CE, 0xBF, 0x01, 0x00, 0xAA,
            0x00, 0x55, 0x59, 0x5A);
DEFINE_GUID(KSDATAFORMAT_SUBTYPE_RGB24, 0xE436EB7D, 0x524F, 0x11CE, 0x9F, 0x53, 0x00, 0x20, 0xAF,
            0x0B, 0xA7, 0x70);
DEFINE_GUID(KSDATAFORMAT_SUBTYPE_RGB565, 0xE436EB7B, 0x524F, 0x11CE, 0x9F, 0x53, 0x00, 0x20, 0xAF,
            0x0B, 0xA7, 0x70);
DEFINE_GUID(KSCATEGORY_VIDEO, 0x6994AD05, 0x93EF, 0x11D0, 0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31,
            0x96);
DEFINE_GUID(KSCATEGORY_CAPTURE, 0x65E8773D, 0x8F56, 0x11D0, 0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22,
            0x31, 0x96);
DEFINE_GUID(PINNAME_VIDEO_CAPTURE, 0xFB6C4281, 0x0353, 0x11D1, 0x90, 0x5F, 0x00, 0x00, 0xC0, 0xCC,
            0x16, 0xBA);
DEFINE_GUID(PINNAME_VIDEO_STILL, 0xFB6C428A, 0x0353, 0x11D1, 0x90, 0x5F, 0x00, 0x00, 0xC0, 0xCC,
            0x16, 0xBA);

EXTERN_C_END
