// The video formats of the capture pin: the catalogue of data ranges, the offered list, the
// stream information, the format check at open and the data intersection.
#pragma once

#include "platform/stream/stream_class.h"

// One data range of the catalogue (the published video data range layout, 296 bytes).
using VideoFormatEntry = KS_DATARANGE_VIDEO;

constexpr ULONG CAM_CATALOGUE_ENTRIES = 60;  // 12 families x 5 sizes
constexpr ULONG CAM_OFFERED_FORMATS = 15;
constexpr LONGLONG CAM_FRAME_INTERVAL = 333333;  // 100-ns units, 30 frames per second

// Families in catalogue order; within a family the sizes 160 x 120, 176 x 144, 320 x 240,
// 352 x 288, 640 x 480.
enum CamFormatFamily : ULONG {
  CAM_FAMILY_RGB24 = 0,
  CAM_FAMILY_I420 = 1,
  CAM_FAMILY_IYUV = 2,
  CAM_FAMILY_QXV0 = 3,  // QXV0 .. QXV7 are families 3 .. 10
  CAM_FAMILY_RGB565 = 11,
};
constexpr ULONG CAM_FAMILY_SIZES = 5;

// The catalogue: entry family x 5 + size index.
const VideoFormatEntry& CamCatalogueEntry(ULONG family, ULONG sizeIndex);
const VideoFormatEntry* CamCatalogue();

// The offered list (the stream's format array): 15 entries, RGB24, I420 then IYUV, each in the
// size order 320 x 240, 160 x 120, 176 x 144, 352 x 288, 640 x 480.
const KSDATAFORMAT* const* CamOfferedFormats();

// The stream information of the video pin (stream 0).
void CamFillStreamInformation(HW_STREAM_INFORMATION* info);

// The format check at SRB_OPEN_STREAM: stream 0 and a format whose major format, subtype and
// specifier equal those of an offered entry. A format too short to carry the video information
// header is refused too, since the stream configuration reads its bitmap header.
bool CamOpenFormatOffered(ULONG streamNumber, const KSDATAFORMAT* format);

// SRB_GET_DATA_INTERSECTION: turns the caller's range into a format in the output buffer (or
// reports the format's size into a 4-byte buffer). Returns the request's status and sets
// *actualBytes.
NTSTATUS CamDataIntersection(const STREAM_DATA_INTERSECT_INFO* info, ULONG* actualBytes);
