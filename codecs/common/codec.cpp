// The codec front end: driver messages, ICM messages, format negotiation, open and close.
#include "codecs/common/codec.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "driver/decode/shared.h"

namespace qx::codec {
namespace {

// Answers Video for Windows driver and ICM messages for 12-bit video decoders whose differences
// are held in a CodecVariant. CodecDriverProc offers an open to its handlers in turn and records
// the one that accepts, so that later messages for that instance go straight to it.
// CodecHandleMessageFor unpacks the parameters; Query checks formats, Begin records the geometry,
// and DecodeFrame holds each frame to it before the variant decodes. State belongs to one
// CodecInstance per open, except this handler code, which the whole process shares and the latest
// open of a tracking variant overwrites.
std::atomic<FOURCC> g_handlerCode{kFourCCQxvx};

constexpr char16_t kDescription[] = u"Telvoza 32-bit Compressor";

bool IsAdmittedSize(LONG w, LONG h) {
  return (w == 160 && h == 120) || (w == 176 && h == 144) || (w == 320 && h == 240) ||
         (w == 352 && h == 288) || (w == 640 && h == 480);
}

// The header size must be exactly 40, which later lets GetFormat find the colour table straight
// after the header.
LRESULT InputCheck(const CodecVariant& v, const BITMAPINFOHEADER* in) {
  if (in == nullptr || in->biBitCount != 12) return ICERR_BADFORMAT;
  if (!IsAdmittedSize(in->biWidth, in->biHeight)) return ICERR_BADFORMAT;
  if (!v.acceptsCompression(in->biCompression)) return ICERR_BADFORMAT;
  if (in->biSize != 40) return ICERR_BADFORMAT;
  return ICERR_OK;
}

LRESULT Query(const CodecVariant& v, const DecompressArgs& a) {
  if (LRESULT r = InputCheck(v, a.in); r != ICERR_OK) return r;
  // A size of -1 means the caller gave no rectangle, as with the plain messages, and the header's
  // size is used instead. The source rectangle must be the whole picture.
  const int dxSrc = a.dxSrc == -1 ? a.in->biWidth : a.dxSrc;
  const int dySrc = a.dySrc == -1 ? a.in->biHeight : a.dySrc;
  if (a.xSrc != 0 || a.ySrc != 0 || dxSrc != a.in->biWidth || dySrc != a.in->biHeight)
    return ICERR_BADPARAM;
  // With no output header the question is only whether the input can be decoded. Begin has to
  // refuse this case itself.
  if (a.out == nullptr) return ICERR_OK;
  const LONG outH = a.out->biHeight;
  const int dxDst = a.dxDst == -1 ? a.out->biWidth : a.dxDst;
  const int dyDst = a.dyDst == -1 ? (outH < 0 ? -outH : outH) : a.dyDst;
  if (a.out->biCompression != BI_RGB) return ICERR_BADFORMAT;
  if (a.out->biBitCount != 16 && a.out->biBitCount != 24) return ICERR_BADFORMAT;
  // The list holds positive heights only, so a top-down bitmap with a negative height is refused
  // here.
  if (!IsAdmittedSize(a.out->biWidth, a.out->biHeight)) return ICERR_BADFORMAT;
  // The destination rectangle must equal the source in size, but the bitmap may be larger: a
  // 320x240 picture may go into a 640x480 output. Its position is checked per frame, in
  // DecodeFrame.
  if (a.out->biSize == 40 && dxDst == dxSrc && dyDst == dySrc) return ICERR_OK;
  return ICERR_BADFORMAT;
}

LRESULT GetFormat(const CodecVariant& v, const BITMAPINFOHEADER* in, BITMAPINFOHEADER* out) {
  if (LRESULT r = InputCheck(v, in); r != ICERR_OK) return r;
  // A 12-bit input has no use for a colour table; more than 256 entries would overflow the size.
  if (in->biClrUsed > 256) return ICERR_BADFORMAT;
  // A null output asks for the size needed: 40 bytes with no colours, 40 + 4 * 256 = 1064 at the
  // limit.
  if (out == nullptr) return static_cast<LRESULT>(40 + 4 * in->biClrUsed);
  std::memcpy(out, in, 40);
  out->biSize = 40;
  out->biBitCount = 24;
  out->biCompression = BI_RGB;
  out->biClrUsed = in->biClrUsed;
  // The admitted widths are all multiples of 4, so the rounding changes nothing and each 24-bit
  // row is already aligned: 176x144 gives 176 * 144 * 3 = 76032.
  out->biSizeImage = static_cast<DWORD>(((out->biWidth + 3) & ~3) * out->biHeight * 3);
  std::memcpy(reinterpret_cast<std::uint8_t*>(out) + 40,
              reinterpret_cast<const std::uint8_t*>(in) + in->biSize, 4 * in->biClrUsed);
  return ICERR_OK;
}

// Checks the formats, fills in a missing output image size in the caller's own header, and records
// the geometry that DecodeFrame later compares with. A repeated begin simply records the new
// geometry.
LRESULT Begin(const CodecVariant& v, CodecInstance* inst, const DecompressArgs& a) {
  if (LRESULT r = Query(v, a); r != ICERR_OK) return r;
  // Beginning needs the output format: without one there is nothing to record.
  if (a.out == nullptr) return ICERR_BADFORMAT;
  BITMAPINFOHEADER* out = a.out;
  if (out->biSizeImage == 0) {
    const LONG absH = out->biHeight < 0 ? -out->biHeight : out->biHeight;
    // Rows are padded to 4 bytes. For 176 pixels at 24 bits, (4224 + 31) / 8 = 531, and clearing
    // the low two bits gives 528.
    const DWORD rowBytes = static_cast<DWORD>(((out->biBitCount * out->biWidth + 31) / 8) & ~3);
    out->biSizeImage = static_cast<DWORD>(absH % 65536) * rowBytes;
  }
  CodecGeometry& g = inst->geometry;
  g.width = a.in->biWidth;
  g.height = a.in->biHeight;
  // The two CIF sizes are coded smaller and enlarged on output: 176x144 is coded as 160x120, and
  // 352x288 as 320x240.
  g.enlarge = g.width == 176 || g.width == 352;
  g.codedWidth = g.width == 176 ? 160 : g.width == 352 ? 320 : g.width;
  g.codedHeight = g.width == 176 ? 120 : g.width == 352 ? 240 : g.height;
  // Counts all three planes with quarter-size chroma: 160 * 120 * 3 / 2 = 28800 coefficients,
  // hence 900 blocks of 32.
  g.coefficients = g.codedWidth * g.codedHeight * 3 / 2;
  g.blocks = g.coefficients / 32;
  g.compression = a.in->biCompression;
  g.outWidth = out->biWidth;
  g.outHeight = out->biHeight;
  g.outBitCount = out->biBitCount;
  g.outSizeImage = out->biSizeImage;
  // The hook is optional and runs once the geometry is complete, so it may size its work from it.
  if (v.begin) v.begin(inst);
  inst->decompressing = 1;
  return ICERR_OK;
}

LRESULT End(CodecInstance* inst) {
  if (!inst->decompressing) return ICERR_ERROR;
  inst->decompressing = 0;
  return ICERR_OK;
}

// Checks that this call describes the stream that was begun and that the picture fits the output
// bitmap; then decodes. The manager may hand each frame with its own headers, so a header that no
// longer matches the recorded geometry is refused rather than trusted.
LRESULT DecodeFrame(const CodecVariant& v, CodecInstance* inst, const DecompressArgs& a) {
  const CodecGeometry& g = inst->geometry;
  if (a.in == nullptr || a.out == nullptr) return ICERR_BADFORMAT;
  if (a.inBits == nullptr || a.outBits == nullptr) return ICERR_BADPARAM;
  if (a.in->biWidth != g.width || a.in->biHeight != g.height ||
      a.in->biCompression != g.compression || a.out->biWidth != g.outWidth ||
      a.out->biHeight != g.outHeight || a.out->biBitCount != g.outBitCount)
    return ICERR_BADFORMAT;
  const int bitCount = g.outBitCount;
  if (bitCount != 24 && bitCount != 16) return ICERR_OK;  // nothing to decode, counts as success
  const int stride = BitmapStride(g.outWidth, bitCount);
  const long long bitmapBytes = static_cast<long long>(stride) * g.outHeight;
  // Zero means the caller left the size unstated, which is accepted; a stated size must cover
  // every row of the bitmap.
  if (a.out->biSizeImage != 0 && a.out->biSizeImage < bitmapBytes) return ICERR_BADFORMAT;
  // Negative positions count as 0, so the output pointer can't move in front of the bitmap.
  const int x = a.xDst > 0 ? a.xDst : 0;
  const int y = a.yDst > 0 ? a.yDst : 0;
  // The sums are made in 64 bits so that a huge position can't wrap and pass. The picture size is
  // used, not the coded size, because an enlarged picture fills the full area.
  if (static_cast<long long>(x) + g.width > g.outWidth ||
      static_cast<long long>(y) + g.height > g.outHeight)
    return ICERR_BADPARAM;
  auto* out =
      static_cast<std::uint8_t*>(a.outBits) + x * bitCount / 8 + static_cast<long long>(y) * stride;
  const bool ok = v.decode(inst, static_cast<const std::uint8_t*>(a.inBits), a.in->biSizeImage, out,
                           stride, bitCount);
  return ok ? ICERR_OK : ICERR_ABORT;
}

LRESULT Decompress(const CodecVariant& v, CodecInstance* inst, const DecompressArgs& a) {
  bool implicit = false;
  if (!inst->decompressing) {
    // A frame may arrive without a begin. It then goes through the same checks, and its own
    // headers become the geometry that DecodeFrame compares with.
    if (LRESULT r = Begin(v, inst, a); r != ICERR_OK) return r;
    implicit = true;
  }
  if (a.flags & ICDECOMPRESS_HURRYUP) return v.hurryUpResult;
  const LRESULT r = DecodeFrame(v, inst, a);
  if (implicit) End(inst);
  return r;
}

void DefaultState(const CodecVariant& v, CodecInstance* inst) {
  inst->state.tag = v.tracksHandlerCode ? CurrentHandlerCode() : v.ownTag;
  inst->state.value1 = 2;
  inst->state.value2 = 0;
}

// A null buffer or zero size asks how much room is needed; a buffer under 8 bytes gets nothing and
// returns 0.
LRESULT GetState(CodecInstance* inst, void* buffer, LPARAM size) {
  if (buffer == nullptr || size == 0) return 8;
  if (size < 8) return 0;
  std::memcpy(buffer, &inst->state, 8);
  return 8;
}

// A null buffer restores the defaults. Otherwise the bytes are read into a local copy first, so a
// block with a foreign tag leaves the current state untouched.
LRESULT SetState(const CodecVariant& v, CodecInstance* inst, const void* buffer, LPARAM size) {
  if (buffer == nullptr) {
    DefaultState(v, inst);
    return 8;
  }
  if (size < 8) return 0;
  CodecState s;
  std::memcpy(&s, buffer, 8);
  if (s.tag != v.ownTag) return 0;
  inst->state = s;
  return 8;
}

// The capacity includes the terminator, so a field of 16 takes at most 15 characters and longer
// text is cut.
void CopyText(char16_t* dst, const char16_t* src, int capacity) {
  int i = 0;
  for (; src[i] != 0 && i < capacity - 1; ++i) dst[i] = src[i];
  dst[i] = 0;
}

LRESULT GetInfo(const CodecVariant& v, ICINFO* info, LPARAM size) {
  if (info == nullptr) return sizeof(ICINFO);
  if (size < static_cast<LPARAM>(sizeof(ICINFO))) return 0;
  info->dwSize = sizeof(ICINFO);
  info->fccType = ICTYPE_VIDEO;
  info->fccHandler = v.tracksHandlerCode ? CurrentHandlerCode() : v.ownTag;
  info->dwFlags = 0;
  info->dwVersion = 0x00010000;
  info->dwVersionICM = 0x0104;
  CopyText(info->szDescription, kDescription, 128);
  CopyText(info->szName, v.name, 16);
  return sizeof(ICINFO);
}

LRESULT About(const CodecVariant& v, LPARAM owner) {
  char text[52] = {};
  char caption[52] = {};
  WideCharToMultiByte(CP_ACP, 0, kDescription, -1, text, sizeof text, nullptr, nullptr);
  WideCharToMultiByte(CP_ACP, 0, v.name, -1, caption, sizeof caption, nullptr, nullptr);
  // A conversion that runs out of room may leave its buffer without a terminator, so the last byte
  // is forced to zero.
  text[sizeof text - 1] = 0;
  caption[sizeof caption - 1] = 0;
  MessageBoxA(reinterpret_cast<HWND>(owner), text, caption, MB_ICONINFORMATION);
  return ICERR_OK;
}

void FreeRecord(const CodecVariant& v, CodecInstance* inst) {
  // The buffers are reached through the record and must go first. Open also comes here after a
  // failed allocation, so the hook has to cope with a partly filled record.
  v.freeBuffers(inst);
  CodecFree(inst);
}

// Accepts any video open without comparing the handler code. The record's address is the result
// and comes back as the driver id of later messages; 0 means refused.
LRESULT Open(const CodecVariant& v, ICOPEN* icopen) {
  if (icopen == nullptr || icopen->fccType != ICTYPE_VIDEO) return 0;
  auto* inst = static_cast<CodecInstance*>(CodecAlloc(sizeof(CodecInstance)));
  if (inst == nullptr) {
    icopen->dwError = ICERR_MEMORY;
    return 0;
  }
  inst->fccType = ICTYPE_VIDEO;
  inst->openFlags = icopen->dwFlags;
  inst->compressing = inst->decompressing = inst->drawing = 0;
  if (v.tracksHandlerCode) g_handlerCode.store(icopen->fccHandler, std::memory_order_relaxed);
  DefaultState(v, inst);
  inst->useMmx = CodecCpuHasMmx() ? 1 : 0;
  inst->gainBuilt = -1;
  if (!v.allocateBuffers(inst)) {
    FreeRecord(v, inst);
    icopen->dwError = ICERR_MEMORY;
    return 0;
  }
  icopen->dwError = ICERR_OK;
  return reinterpret_cast<LRESULT>(inst);
}

LRESULT Close(const CodecVariant& v, CodecInstance* inst) {
  if (inst == nullptr) return 1;
  if (inst->decompressing) End(inst);
  FreeRecord(v, inst);
  return 1;
}

// The plain messages carry two headers and no rectangles, so the sizes are set to -1 for Query to
// fill in. ICM_DECOMPRESS adds the data pointers afterwards.
DecompressArgs ArgsFromHeaders(LPARAM lParam1, LPARAM lParam2) {
  DecompressArgs a{};
  a.in = reinterpret_cast<BITMAPINFOHEADER*>(lParam1);
  a.out = reinterpret_cast<BITMAPINFOHEADER*>(lParam2);
  a.dxSrc = a.dySrc = a.dxDst = a.dyDst = -1;
  return a;
}

DecompressArgs ArgsFromEx(const ICDECOMPRESSEX* ex) {
  DecompressArgs a{};
  a.flags = ex->dwFlags;
  a.in = ex->lpbiSrc;
  a.inBits = ex->lpSrc;
  a.xSrc = ex->xSrc;
  a.ySrc = ex->ySrc;
  a.dxSrc = ex->dxSrc;
  a.dySrc = ex->dySrc;
  a.out = ex->lpbiDst;
  a.outBits = ex->lpDst;
  a.xDst = ex->xDst;
  a.yDst = ex->yDst;
  a.dxDst = ex->dxDst;
  a.dyDst = ex->dyDst;
  return a;
}

}  // namespace

FOURCC CurrentHandlerCode() {
  return g_handlerCode.load(std::memory_order_relaxed);
}

void* CodecAlloc(DWORD bytes) {
  // LPTR gives fixed, zeroed memory, so the result is a usable pointer and fields that Open does
  // not set start as zero. No constructor runs on it.
  return LocalAlloc(LPTR, bytes);
}
void CodecFree(void* p) {
  if (p) LocalFree(p);
}

bool CodecCpuHasMmx() {
  // The driver's probe: the same tier and QXCAM_NO_VECTOR for the codecs and the driver.
  return CamCpuHasMmx() != 0;
}

// Driver messages come first because load and open arrive before a record exists. Other messages
// below ICM_USER go to the system's default, and only then is a record required.
LRESULT CodecHandleMessageFor(const CodecVariant& v, DWORD_PTR dwDriverId, HDRVR hDriver, UINT uMsg,
                              LPARAM lParam1, LPARAM lParam2) {
  auto* inst = reinterpret_cast<CodecInstance*>(dwDriverId);
  switch (uMsg) {
    case DRV_LOAD:
    case DRV_FREE:
      return 1;
    case DRV_OPEN:
      return Open(v, reinterpret_cast<ICOPEN*>(lParam2));
    case DRV_CLOSE:
      return Close(v, inst);
    default:
      break;
  }
  if (uMsg < ICM_USER) return DefDriverProc(dwDriverId, hDriver, uMsg, lParam1, lParam2);
  // Every ICM message below needs the record the manager opened.
  if (inst == nullptr) return ICERR_BADHANDLE;
  switch (uMsg) {
    case ICM_DECOMPRESS_GET_FORMAT:
      return GetFormat(v, reinterpret_cast<const BITMAPINFOHEADER*>(lParam1),
                       reinterpret_cast<BITMAPINFOHEADER*>(lParam2));
    case ICM_DECOMPRESS_QUERY:
      return Query(v, ArgsFromHeaders(lParam1, lParam2));
    case ICM_DECOMPRESS_BEGIN:
      return Begin(v, inst, ArgsFromHeaders(lParam1, lParam2));
    case ICM_DECOMPRESS: {
      const auto* d = reinterpret_cast<const ICDECOMPRESS*>(lParam1);
      if (d == nullptr) return ICERR_BADPARAM;
      DecompressArgs a = ArgsFromHeaders(reinterpret_cast<LPARAM>(d->lpbiInput),
                                         reinterpret_cast<LPARAM>(d->lpbiOutput));
      a.inBits = d->lpInput;
      a.outBits = d->lpOutput;
      return Decompress(v, inst, a);
    }
    case ICM_DECOMPRESS_END:
    case ICM_DECOMPRESSEX_END:
      return End(inst);
    case ICM_DECOMPRESS_GET_PALETTE: {
      // An unsupported input gets its own error, and a supported one is refused as well, since the
      // outputs are 16 or 24 bits and have no palette.
      if (LRESULT r = InputCheck(v, reinterpret_cast<const BITMAPINFOHEADER*>(lParam1));
          r != ICERR_OK)
        return r;
      return ICERR_BADFORMAT;
    }
    case ICM_DRAW:
      return ICERR_ERROR;
    case ICM_DECOMPRESSEX_BEGIN:
    case ICM_DECOMPRESSEX_QUERY:
    case ICM_DECOMPRESSEX: {
      const auto* ex = reinterpret_cast<const ICDECOMPRESSEX*>(lParam1);
      if (ex == nullptr) return ICERR_BADPARAM;
      const DecompressArgs a = ArgsFromEx(ex);
      if (uMsg == ICM_DECOMPRESSEX_BEGIN) return Begin(v, inst, a);
      if (uMsg == ICM_DECOMPRESSEX_QUERY) return Query(v, a);
      return Decompress(v, inst, a);
    }
    case ICM_SET_STATUS_PROC: {
      const auto* s = reinterpret_cast<const ICSETSTATUSPROC*>(lParam1);
      if (s == nullptr) return ICERR_BADPARAM;
      inst->statusProc = s->Status;
      inst->statusParam = s->lParam;
      return ICERR_OK;
    }
    case ICM_GETSTATE:
      return GetState(inst, reinterpret_cast<void*>(lParam1), lParam2);
    case ICM_SETSTATE:
      return SetState(v, inst, reinterpret_cast<const void*>(lParam1), lParam2);
    case ICM_GETINFO:
      return GetInfo(v, reinterpret_cast<ICINFO*>(lParam1), lParam2);
    case ICM_CONFIGURE:
      // A parameter of -1 only asks whether a dialog exists. There is none to configure, while the
      // about box below says yes.
      return lParam1 == -1 ? ICERR_UNSUPPORTED : ICERR_OK;
    case ICM_ABOUT:
      return lParam1 == -1 ? ICERR_OK : About(v, lParam1);
    default:
      return ICERR_UNSUPPORTED;
  }
}

// The list ends with a null handler, and its order matters: the first handler to accept an open
// gets the instance.
LRESULT CodecDriverProc(const CodecHandler* list, DWORD_PTR dwDriverId, HDRVR hDriver, UINT uMsg,
                        LPARAM lParam1, LPARAM lParam2) {
  switch (uMsg) {
    case DRV_LOAD:
      for (const CodecHandler* h = list; *h; ++h)
        if ((*h)(dwDriverId, hDriver, uMsg, lParam1, lParam2) == 0) return 0;
      return 1;
    case DRV_ENABLE:
    case DRV_DISABLE:
    case DRV_FREE:
      for (const CodecHandler* h = list; *h; ++h) (*h)(dwDriverId, hDriver, uMsg, lParam1, lParam2);
      return 1;
    case DRV_OPEN: {
      // An open without parameters gets the id 1, which stands for no record; the default case
      // below must therefore not treat it as a pointer.
      if (lParam2 == 0) return 1;
      const auto* icopen = reinterpret_cast<const ICOPEN*>(lParam2);
      for (const CodecHandler* h = list; *h; ++h) {
        const LRESULT r = (*h)(dwDriverId, hDriver, uMsg, lParam1, lParam2);
        // A nonzero result is used as a record's address, so a handler must answer an open with a
        // real CodecInstance or 0.
        if (r != 0) {
          auto* inst = reinterpret_cast<CodecInstance*>(r);
          inst->fccType = icopen->fccType;
          inst->handler = *h;
          return r;
        }
      }
      return 0;
    }
    case DRV_QUERYCONFIGURE:
    case DRV_INSTALL:
    case DRV_REMOVE:
      return 1;
    case DRV_CONFIGURE:
      return 0;
    default:
      // Ids 0 and 1 have no record behind them. Any other id is a record from the open above, and
      // its stored handler also receives the close that frees it.
      if (dwDriverId != 0 && dwDriverId != 1) {
        auto* inst = reinterpret_cast<CodecInstance*>(dwDriverId);
        if (inst->handler) return inst->handler(dwDriverId, hDriver, uMsg, lParam1, lParam2);
      }
      return DefDriverProc(dwDriverId, hDriver, uMsg, lParam1, lParam2);
  }
}

}  // namespace qx::codec
