/*
 * Builds the table of video formats and answers the stream class's questions about them. One
 * catalogue holds an entry for each family and size, and a shorter list of pointers into it, in
 * order of preference, is what the pin offers. Both are built once, on first use, and are only
 * read afterwards, so pointers handed out stay valid while the driver is loaded. The open check
 * and the data intersection search the offered list, so a family present only in the catalogue is
 * refused by both.
 */
#include "driver/device/formats.h"

#include <cstring>

#include "driver/decode/frame_decode.h"

namespace {

struct FamilyInfo {
  GUID SubFormat;
  ULONG Compression;  // biCompression (RGB565 carries 2 in its 320 x 240 entry)
  USHORT BitCount;
  // Doubled so that 12-bit formats stay in whole numbers: 1.5 bytes per pixel is held as 3, and
  // MakeEntry divides by 2 after multiplying by the picture area.
  ULONG BytesTimes2;  // bytes per pixel x 2
};

// Follows the standard scheme for FOURCC subtypes: the code fills the first GUID field and the
// remaining fields are constant.
constexpr GUID FourCCSubtype(uint32_t fourcc) {
  return GUID{fourcc, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
}

// The bitmap header of an intersection's format must reach past biSizeImage (its bytes 20..23).
constexpr ULONG kShortestBitmapHeader = offsetof(KS_BITMAPINFOHEADER, biSizeImage) + sizeof(ULONG);
constexpr LONG kWidths[CAM_FAMILY_SIZES] = {160, 176, 320, 352, 640};
constexpr LONG kHeights[CAM_FAMILY_SIZES] = {120, 144, 240, 288, 480};

FamilyInfo Family(ULONG family) {
  if (family == CAM_FAMILY_RGB24) return {KSDATAFORMAT_SUBTYPE_RGB24, 0, 24, 6};
  if (family == CAM_FAMILY_I420) return {FourCCSubtype(CAM_FOURCC_I420), CAM_FOURCC_I420, 12, 3};
  if (family == CAM_FAMILY_IYUV) return {FourCCSubtype(CAM_FOURCC_IYUV), CAM_FOURCC_IYUV, 12, 3};
  if (family == CAM_FAMILY_RGB565) return {KSDATAFORMAT_SUBTYPE_RGB565, 0, 16, 4};
  // Adding to the top byte changes only the last character of the code, so consecutive families
  // from CAM_FAMILY_QXV0 on get consecutive final characters.
  const uint32_t fourcc = CAM_FOURCC_QXV0 + ((family - CAM_FAMILY_QXV0) << 24);
  return {FourCCSubtype(fourcc), fourcc, 12, 3};
}

VideoFormatEntry MakeEntry(ULONG family, ULONG size) {
  const FamilyInfo f = Family(family);
  const LONG w = kWidths[size], h = kHeights[size];
  // For 176 x 144 at 12 bits this is 25344 * 3 / 2 = 38016 bytes.
  const ULONG image = ULONG(w) * ULONG(h) * f.BytesTimes2 / 2;
  const ULONG bitRate = image * 8 * 30;
  VideoFormatEntry e;
  // CamDataIntersection compares ConfigCaps with memcmp, padding included, so stray bytes here
  // would stop a caller's copy from matching. MemoryAllocationFlags also keeps its zero from this.
  std::memset(&e, 0, sizeof e);  // also the padding before MinFrameInterval
  e.DataRange.FormatSize = sizeof(VideoFormatEntry);
  e.DataRange.SampleSize = image;
  e.DataRange.MajorFormat = KSDATAFORMAT_TYPE_VIDEO;
  e.DataRange.SubFormat = f.SubFormat;
  e.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
  e.bFixedSizeSamples = 1;
  e.bTemporalCompression = 1;
  e.StreamDescriptionFlags = KS_VIDEOSTREAM_CAPTURE;
  KS_VIDEO_STREAM_CONFIG_CAPS& c = e.ConfigCaps;
  c.guid = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
  // Minimum and maximum are equal, so an entry stands for exactly one picture size and a caller
  // picks a size by picking an entry.
  c.InputSize = c.MinCroppingSize = c.MaxCroppingSize = c.MinOutputSize = c.MaxOutputSize = {w, h};
  c.CropGranularityX = c.CropGranularityY = c.CropAlignX = c.CropAlignY = 1;
  c.OutputGranularityX = c.OutputGranularityY = 1;
  c.MinFrameInterval = c.MaxFrameInterval = CAM_FRAME_INTERVAL;
  // The largest rate, 640 x 480 RGB24, is 921600 * 8 * 30 = 221184000, which fits a signed LONG.
  c.MinBitsPerSecond = c.MaxBitsPerSecond = LONG(bitRate);
  KS_VIDEOINFOHEADER& v = e.VideoInfoHeader;
  v.dwBitRate = bitRate;
  v.AvgTimePerFrame = CAM_FRAME_INTERVAL;
  v.bmiHeader.biSize = sizeof(KS_BITMAPINFOHEADER);
  v.bmiHeader.biWidth = w;
  v.bmiHeader.biHeight = h;
  v.bmiHeader.biPlanes = 1;
  v.bmiHeader.biBitCount = f.BitCount;
  v.bmiHeader.biCompression = (family == CAM_FAMILY_RGB565 && w == 320) ? 2 : f.Compression;
  v.bmiHeader.biSizeImage = image;
  return e;
}

// The offered pointers refer to the catalogue inside the same object, so a copied Tables would
// still point into the original.
struct Tables {
  VideoFormatEntry catalogue[CAM_CATALOGUE_ENTRIES];
  const KSDATAFORMAT* offered[CAM_OFFERED_FORMATS];
  Tables() {
    for (ULONG family = 0; family < CAM_CATALOGUE_ENTRIES / CAM_FAMILY_SIZES; ++family)
      for (ULONG size = 0; size < CAM_FAMILY_SIZES; ++size)
        catalogue[family * CAM_FAMILY_SIZES + size] = MakeEntry(family, size);
    // Indexes into kWidths and kHeights that put 320 x 240 first in each family. Offered entry 7,
    // for example, is family 7 / 5 = 1 (I420) and size slot 7 % 5 = 2, which holds index 1: 176 x
    // 144.
    constexpr ULONG kOfferedSizes[CAM_FAMILY_SIZES] = {2, 0, 1, 3, 4};
    constexpr ULONG kOfferedFamilies[3] = {CAM_FAMILY_RGB24, CAM_FAMILY_I420, CAM_FAMILY_IYUV};
    for (ULONG i = 0; i < CAM_OFFERED_FORMATS; ++i)
      offered[i] = &catalogue[kOfferedFamilies[i / CAM_FAMILY_SIZES] * CAM_FAMILY_SIZES +
                              kOfferedSizes[i % CAM_FAMILY_SIZES]]
                        .DataRange;
  }
};

const Tables& GetTables() {
  static const Tables tables;
  return tables;
}

// Stream properties of the video pin; the framework answers them.
KSPROPERTY_ITEM GetOnlyItem(ULONG id, ULONG dataSize) {
  KSPROPERTY_ITEM item{};
  item.PropertyId = id;
  item.GetSupported = TRUE;
  item.MinProperty = sizeof(KSPROPERTY);
  item.MinData = dataSize;
  return item;
}
const KSPROPERTY_ITEM kConnectionItems[] = {
    GetOnlyItem(KSPROPERTY_CONNECTION_ALLOCATORFRAMING, sizeof(KSALLOCATOR_FRAMING))};
const KSPROPERTY_ITEM kDroppedFramesItems[] = {
    GetOnlyItem(KSPROPERTY_DROPPEDFRAMES_CURRENT, sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S))};
// The literal 1 in each row is the length of its item array and must change with it.
const KSPROPERTY_SET kStreamPropertySets[] = {
    {&KSPROPSETID_Connection, 1, kConnectionItems, 0, nullptr},
    {&PROPSETID_VIDCAP_DROPPEDFRAMES, 1, kDroppedFramesItems, 0, nullptr},
};

bool SameTriple(const KSDATAFORMAT& a, const KSDATAFORMAT& b) {
  return a.MajorFormat == b.MajorFormat && a.SubFormat == b.SubFormat && a.Specifier == b.Specifier;
}

}  // namespace

// The indexes are not range-checked; the caller must keep both within the catalogue.
const VideoFormatEntry& CamCatalogueEntry(ULONG family, ULONG sizeIndex) {
  return GetTables().catalogue[family * CAM_FAMILY_SIZES + sizeIndex];
}

const VideoFormatEntry* CamCatalogue() {
  return GetTables().catalogue;
}

const KSDATAFORMAT* const* CamOfferedFormats() {
  return GetTables().offered;
}

void CamFillStreamInformation(HW_STREAM_INFORMATION* info) {
  std::memset(info, 0, sizeof *info);
  info->NumberOfPossibleInstances = 1;
  info->DataFlow = KSPIN_DATAFLOW_OUT;
  info->DataAccessible = TRUE;
  info->NumberOfFormatArrayEntries = CAM_OFFERED_FORMATS;
  info->StreamFormatsArray = CamOfferedFormats();
  // Must equal the number of rows in kStreamPropertySets.
  info->NumStreamPropArrayEntries = 2;
  info->StreamPropertiesArray = kStreamPropertySets;
  info->Category = &PINNAME_VIDEO_CAPTURE;
  info->Name = &PINNAME_VIDEO_CAPTURE;
  info->BridgeStream = FALSE;
}

// A true result covers the three GUIDs and a FormatSize large enough for the video info header; it
// says nothing about the picture size in that header.
bool CamOpenFormatOffered(ULONG streamNumber, const KSDATAFORMAT* format) {
  if (streamNumber != 0 || format == nullptr) return false;
  if (format->FormatSize < sizeof(KS_DATAFORMAT_VIDEOINFOHEADER)) return false;
  const KSDATAFORMAT* const* offered = CamOfferedFormats();
  for (ULONG i = 0; i < CAM_OFFERED_FORMATS; ++i)
    if (SameTriple(*format, *offered[i])) return true;
  return false;
}

// Returns the chosen format, or only its length when the buffer is exactly one ULONG. The byte
// count is cleared first, so every failure reports 0.
NTSTATUS CamDataIntersection(const STREAM_DATA_INTERSECT_INFO* info, ULONG* actualBytes) {
  *actualBytes = 0;
  const KSDATARANGE* r = info->DataRange;
  if (r == nullptr) return STATUS_NO_MATCH;
  const KSDATAFORMAT* const* offered = CamOfferedFormats();
  const KS_DATARANGE_VIDEO* chosen = nullptr;
  for (ULONG i = 0; i < CAM_OFFERED_FORMATS && chosen == nullptr; ++i) {
    const auto* e = reinterpret_cast<const KS_DATARANGE_VIDEO*>(offered[i]);
    if (!SameTriple(*r, e->DataRange) || r->FormatSize != e->DataRange.FormatSize) continue;
    if (!(r->Specifier == KSDATAFORMAT_SPECIFIER_VIDEOINFO)) return STATUS_NO_MATCH;
    // FormatSize is 296 here, so the whole video range may be read.
    const auto* rv = reinterpret_cast<const KS_DATARANGE_VIDEO*>(r);
    // The sizes of one family share the same GUIDs, so ConfigCaps is what tells them apart. A
    // mismatch therefore moves on to the next entry instead of failing.
    if (rv->bFixedSizeSamples != e->bFixedSizeSamples ||
        rv->bTemporalCompression != e->bTemporalCompression ||
        rv->StreamDescriptionFlags != e->StreamDescriptionFlags ||
        rv->MemoryAllocationFlags != e->MemoryAllocationFlags ||
        std::memcmp(&rv->ConfigCaps, &e->ConfigCaps, sizeof(KS_VIDEO_STREAM_CONFIG_CAPS)) != 0)
      continue;
    chosen = rv;
  }
  if (chosen == nullptr) return STATUS_NO_MATCH;

  // The format is the caller's range with its video information header: the data-format header
  // (64 bytes), the 48 bytes before the bitmap header, then biSize bytes of bitmap header. A
  // range holds only a 40-byte bitmap header; anything it claims beyond that is not in the range
  // and is handed back as zeros, and a shorter one is handed back cut to biSize. Below 24 bytes
  // the header would not hold biSizeImage, which is written below: no format.
  const ULONG biSize = chosen->VideoInfoHeader.bmiHeader.biSize;
  // The upper limit also keeps the sum below from wrapping: at most 65536 + 64 + 48 = 65648. The
  // usual 40-byte header gives 152.
  if (biSize < kShortestBitmapHeader || biSize > 0x10000) return STATUS_NO_MATCH;
  const ULONG formatSize = biSize + sizeof(KSDATAFORMAT) + offsetof(KS_VIDEOINFOHEADER, bmiHeader);
  if (info->SizeOfDataFormatBuffer == sizeof(ULONG)) {
    std::memcpy(info->DataFormatBuffer, &formatSize, sizeof(ULONG));
    *actualBytes = sizeof(ULONG);
    return STATUS_SUCCESS;
  }
  if (info->SizeOfDataFormatBuffer < formatSize || info->DataFormatBuffer == nullptr)
    return STATUS_BUFFER_TOO_SMALL;
  auto* out = static_cast<uint8_t*>(info->DataFormatBuffer);
  std::memset(out, 0, formatSize);
  std::memcpy(out, chosen, sizeof(KSDATAFORMAT));
  // The copied header still carries the range's 296, so it is replaced with the length of the
  // format actually returned.
  reinterpret_cast<KSDATAFORMAT*>(out)->FormatSize = formatSize;
  const ULONG infoBytes = offsetof(KS_VIDEOINFOHEADER, bmiHeader) + biSize;
  // Copies the smaller of the two lengths. With biSize 24 that is 72 bytes; with biSize 100 it is
  // 88, and the last 60 bytes keep the zeros from the memset.
  std::memcpy(out + sizeof(KSDATAFORMAT), &chosen->VideoInfoHeader,
              infoBytes < sizeof(KS_VIDEOINFOHEADER) ? infoBytes : sizeof(KS_VIDEOINFOHEADER));
  auto* format = reinterpret_cast<KS_DATAFORMAT_VIDEOINFOHEADER*>(out);
  KS_BITMAPINFOHEADER& bmi = format->VideoInfoHeader.bmiHeader;
  // 32-bit arithmetic as the size is defined, wrapping rather than overflowing.
  const int32_t bits =
      int32_t(uint32_t(bmi.biBitCount) * uint32_t(bmi.biHeight) * uint32_t(bmi.biWidth));
  // Recomputed from the caller's header rather than copied: 640 x 480 at 24 bits is 7372800 / 8 =
  // 921600.
  bmi.biSizeImage = ULONG(bits / 8);
  *actualBytes = formatSize;
  return STATUS_SUCCESS;
}
