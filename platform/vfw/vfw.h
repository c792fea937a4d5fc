// Video for Windows records, message values and the few manager services a codec calls.
//
// The layouts are the published ones at natural alignment. On 32-bit Windows every pointer-sized
// field is 4 bytes and the sizes below are asserted; on Linux the pointer-sized fields (LPARAM,
// LRESULT, DWORD_PTR, pointers) are 8 bytes, so a 64-bit process can pass pointers through them.
// Text in ICINFO is 16-bit characters on every platform.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
// The callee cleans the stack under this convention, so on 32-bit x86 a mismatch between caller
// and callee corrupts it. Elsewhere both macros are empty and the declarations are plain C
// functions.
#define QX_WINAPI __stdcall
#define QX_IMPORT __declspec(dllimport)
#else
#define QX_WINAPI
#define QX_IMPORT
#endif

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using UINT = unsigned int;
using BOOL = int;
// Text is 16-bit characters on every platform (WCHAR on Windows), char16_t here.
using FOURCC = DWORD;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using DWORD_PTR = std::uintptr_t;
using SIZE_T = std::size_t;
using LPVOID = void*;
using HDRVR = struct HDRVR__*;
using HWND = struct HWND__*;
using HLOCAL = void*;

// The first character lands in the lowest byte, so in little-endian memory the code reads in
// order: 'v','i','d','c' gives 0x63646976. Going through BYTE keeps a negative char from
// sign-extending over the other bytes.
constexpr FOURCC MakeFourCC(char a, char b, char c, char d) {
  return static_cast<DWORD>(static_cast<BYTE>(a)) |
         (static_cast<DWORD>(static_cast<BYTE>(b)) << 8) |
         (static_cast<DWORD>(static_cast<BYTE>(c)) << 16) |
         (static_cast<DWORD>(static_cast<BYTE>(d)) << 24);
}

// Has fixed-width fields and no padding, so it is 40 bytes on every platform.
struct BITMAPINFOHEADER {
  DWORD biSize;
  LONG biWidth;
  LONG biHeight;
  WORD biPlanes;
  WORD biBitCount;
  DWORD biCompression;
  DWORD biSizeImage;
  LONG biXPelsPerMeter;
  LONG biYPelsPerMeter;
  DWORD biClrUsed;
  DWORD biClrImportant;
};

// The size depends on the pointer width: nine 4-byte fields make 36 bytes on 32-bit, while 8-byte
// pointers add padding before dwError and at the end for 56. Use sizeof, not a constant, when
// checking dwSize.
struct ICOPEN {
  DWORD dwSize;
  DWORD fccType;
  DWORD fccHandler;
  DWORD dwVersion;
  DWORD dwFlags;
  LRESULT dwError;
  LPVOID pV1Reserved;
  LPVOID pV2Reserved;
  DWORD dnDevNode;
};

// Six DWORDs (24 bytes) and three texts of 32, 256 and 256 bytes make 568. The texts are char16_t
// because wchar_t is 4 bytes on Linux and would change the layout.
struct ICINFO {
  DWORD dwSize;
  DWORD fccType;
  DWORD fccHandler;
  DWORD dwFlags;
  DWORD dwVersion;
  DWORD dwVersionICM;
  char16_t szName[16];
  char16_t szDescription[128];
  char16_t szDriver[128];
};

// Takes 24 bytes with 4-byte pointers and 48 with 8-byte ones, where dwFlags and ckid are each
// followed by padding.
struct ICDECOMPRESS {
  DWORD dwFlags;
  BITMAPINFOHEADER* lpbiInput;
  LPVOID lpInput;
  BITMAPINFOHEADER* lpbiOutput;
  LPVOID lpOutput;
  DWORD ckid;
};

// Adds a destination and a source rectangle to the buffers, each as position and extent, not as
// two corners.
struct ICDECOMPRESSEX {
  DWORD dwFlags;
  BITMAPINFOHEADER* lpbiSrc;
  LPVOID lpSrc;
  BITMAPINFOHEADER* lpbiDst;
  LPVOID lpDst;
  int xDst;
  int yDst;
  int dxDst;
  int dyDst;
  int xSrc;
  int ySrc;
  int dxSrc;
  int dySrc;
};

using ICSTATUSPROC = LONG(QX_WINAPI*)(LPARAM lParam, UINT message, LONG l);

// lParam is the owner's own value, handed back as the first argument of Status.
struct ICSETSTATUSPROC {
  DWORD dwFlags;
  LPARAM lParam;
  ICSTATUSPROC Status;
};

// These two hold no pointer-sized fields, so their sizes are checked on all builds; the records
// below are checked just where pointers are 4 bytes.
static_assert(sizeof(BITMAPINFOHEADER) == 40);
static_assert(sizeof(ICINFO) == 568);
#if defined(_WIN32) && !defined(_WIN64)
static_assert(sizeof(ICOPEN) == 36);
static_assert(sizeof(ICDECOMPRESS) == 24);
static_assert(sizeof(ICDECOMPRESSEX) == 52);
static_assert(sizeof(ICSETSTATUSPROC) == 12);
// Five DWORDs come before dwError, hence 20. On a 64-bit build it would sit at 24.
static_assert(offsetof(ICOPEN, dwError) == 20);
static_assert(offsetof(ICINFO, szDescription) == 56);
#endif

// Driver messages.
constexpr UINT DRV_LOAD = 0x0001;
constexpr UINT DRV_ENABLE = 0x0002;
constexpr UINT DRV_OPEN = 0x0003;
constexpr UINT DRV_CLOSE = 0x0004;
constexpr UINT DRV_DISABLE = 0x0005;
constexpr UINT DRV_FREE = 0x0006;
constexpr UINT DRV_QUERYCONFIGURE = 0x0007;
constexpr UINT DRV_CONFIGURE = 0x0008;
constexpr UINT DRV_INSTALL = 0x0009;
constexpr UINT DRV_REMOVE = 0x000A;
constexpr UINT DRV_USER = 0x4000;

// Compressor messages.
constexpr UINT ICM_USER = DRV_USER;
// Compressor messages are offsets from DRV_USER, so this one is 0x4004 and cannot collide with the
// driver messages above.
constexpr UINT ICM_COMPRESS_GET_FORMAT = ICM_USER + 4;
constexpr UINT ICM_COMPRESS_GET_SIZE = ICM_USER + 5;
constexpr UINT ICM_COMPRESS_QUERY = ICM_USER + 6;
constexpr UINT ICM_COMPRESS_BEGIN = ICM_USER + 7;
constexpr UINT ICM_COMPRESS = ICM_USER + 8;
constexpr UINT ICM_COMPRESS_END = ICM_USER + 9;
constexpr UINT ICM_DECOMPRESS_GET_FORMAT = ICM_USER + 10;
constexpr UINT ICM_DECOMPRESS_QUERY = ICM_USER + 11;
constexpr UINT ICM_DECOMPRESS_BEGIN = ICM_USER + 12;
constexpr UINT ICM_DECOMPRESS = ICM_USER + 13;
constexpr UINT ICM_DECOMPRESS_END = ICM_USER + 14;
constexpr UINT ICM_DRAW_BEGIN = ICM_USER + 15;
constexpr UINT ICM_DRAW_END = ICM_USER + 21;
constexpr UINT ICM_DECOMPRESS_GET_PALETTE = ICM_USER + 30;
constexpr UINT ICM_DRAW_QUERY = ICM_USER + 31;
constexpr UINT ICM_DRAW = ICM_USER + 33;
constexpr UINT ICM_GETDEFAULTKEYFRAMERATE = ICM_USER + 42;
constexpr UINT ICM_DECOMPRESSEX_BEGIN = ICM_USER + 60;
constexpr UINT ICM_DECOMPRESSEX_QUERY = ICM_USER + 61;
constexpr UINT ICM_DECOMPRESSEX = ICM_USER + 62;
constexpr UINT ICM_DECOMPRESSEX_END = ICM_USER + 63;
constexpr UINT ICM_SET_STATUS_PROC = ICM_USER + 72;
// Starts a second range at 0x5000, well clear of the highest ICM_USER offset in use here, 72.
// ICM_GETINFO, for example, is 0x5002.
constexpr UINT ICM_RESERVED_LOW = DRV_USER + 0x1000;
constexpr UINT ICM_GETSTATE = ICM_RESERVED_LOW + 0;
constexpr UINT ICM_SETSTATE = ICM_RESERVED_LOW + 1;
constexpr UINT ICM_GETINFO = ICM_RESERVED_LOW + 2;
constexpr UINT ICM_CONFIGURE = ICM_RESERVED_LOW + 10;
constexpr UINT ICM_ABOUT = ICM_RESERVED_LOW + 11;
constexpr UINT ICM_GETDEFAULTQUALITY = ICM_RESERVED_LOW + 30;
constexpr UINT ICM_GETQUALITY = ICM_RESERVED_LOW + 31;
constexpr UINT ICM_SETQUALITY = ICM_RESERVED_LOW + 32;

// Results.
constexpr LRESULT ICERR_OK = 0;
// Errors are negative, so a caller can test for a result below ICERR_OK. LRESULT is signed and
// pointer-sized, which keeps the sign on 64-bit.
constexpr LRESULT ICERR_UNSUPPORTED = -1;
constexpr LRESULT ICERR_BADFORMAT = -2;
constexpr LRESULT ICERR_MEMORY = -3;
constexpr LRESULT ICERR_INTERNAL = -4;
constexpr LRESULT ICERR_BADFLAGS = -5;
constexpr LRESULT ICERR_BADPARAM = -6;
constexpr LRESULT ICERR_BADSIZE = -7;
constexpr LRESULT ICERR_BADHANDLE = -8;
constexpr LRESULT ICERR_CANTUPDATE = -9;
constexpr LRESULT ICERR_ABORT = -10;
constexpr LRESULT ICERR_ERROR = -100;
constexpr LRESULT ICERR_BADBITDEPTH = -200;
constexpr LRESULT ICERR_BADIMAGESIZE = -201;

// The top bit does not fit a signed 32-bit int, hence the unsigned suffix.
constexpr DWORD ICDECOMPRESS_HURRYUP = 0x80000000u;
constexpr DWORD BI_RGB = 0;
constexpr FOURCC ICTYPE_VIDEO = MakeFourCC('v', 'i', 'd', 'c');

// Manager and system services.
constexpr UINT MB_ICONINFORMATION = 0x00000040;
constexpr UINT CP_ACP = 0;
constexpr UINT LMEM_FIXED = 0x0000;
constexpr UINT LMEM_ZEROINIT = 0x0040;
constexpr UINT LPTR = LMEM_FIXED | LMEM_ZEROINIT;

extern "C" {
QX_IMPORT LRESULT QX_WINAPI DefDriverProc(DWORD_PTR dwDriverIdentifier, HDRVR hdrvr, UINT uMsg,
                                          LPARAM lParam1, LPARAM lParam2);
QX_IMPORT int QX_WINAPI MessageBoxA(HWND hWnd, const char* lpText, const char* lpCaption,
                                    UINT uType);
// A negative cchWideChar means zero-terminated text whose terminator is converted and counted, and
// cbMultiByte 0 asks for the needed size: "abc" with -1 and 0 returns 4.
QX_IMPORT int QX_WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags,
                                            const char16_t* lpWideCharStr, int cchWideChar,
                                            char* lpMultiByteStr, int cbMultiByte,
                                            const char* lpDefaultChar, BOOL* lpUsedDefaultChar);
// Contents are undefined unless LMEM_ZEROINIT is passed, as LPTR does. Release the block with
// LocalFree, not with free or delete.
QX_IMPORT HLOCAL QX_WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes);
QX_IMPORT HLOCAL QX_WINAPI LocalFree(HLOCAL hMem);
}

#if !defined(_WIN32)
namespace qx::vfw {
// Test hook of the Linux stand-in: the next `count` LocalAlloc calls succeed, the ones after fail
// (count < 0 turns failures off). Returns the previous setting.
int SetLocalAllocBudget(int count);
}  // namespace qx::vfw
#endif
