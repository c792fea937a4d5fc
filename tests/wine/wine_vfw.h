// What the Windows test programs import from the system's Video for Windows manager (msvfw32) and
// AVI file library (avifil32), declared here with their published calling conventions.
#pragma once

#include "platform/vfw/vfw.h"

using HIC = struct HIC__*;
using PAVIFILE = struct IAVIFile*;
using PAVISTREAM = struct IAVIStream*;
using PGETFRAME = struct IGetFrame*;

constexpr UINT ICMODE_DECOMPRESS = 2;
constexpr UINT ICINSTALL_DRIVER = 0x0002;
constexpr UINT OF_READ = 0x0000;
constexpr UINT OF_SHARE_DENY_WRITE = 0x0020;
constexpr LONG FIND_PREV = 0x0004;
constexpr LONG FIND_KEY = 0x0010;
constexpr FOURCC streamtypeVIDEO = MakeFourCC('v', 'i', 'd', 's');

extern "C" {
QX_IMPORT HIC QX_WINAPI ICOpen(DWORD fccType, DWORD fccHandler, UINT wMode);
QX_IMPORT LRESULT QX_WINAPI ICClose(HIC hic);
QX_IMPORT LRESULT QX_WINAPI ICGetInfo(HIC hic, ICINFO* picinfo, DWORD cb);
QX_IMPORT LRESULT QX_WINAPI ICSendMessage(HIC hic, UINT msg, DWORD_PTR dw1, DWORD_PTR dw2);
// ICDecompress takes the C calling convention.
QX_IMPORT DWORD ICDecompress(HIC hic, DWORD dwFlags, BITMAPINFOHEADER* lpbiFormat, void* lpData,
                             BITMAPINFOHEADER* lpbi, void* lpBits);

QX_IMPORT void QX_WINAPI AVIFileInit(void);
QX_IMPORT void QX_WINAPI AVIFileExit(void);
QX_IMPORT long QX_WINAPI AVIFileOpenA(PAVIFILE* ppfile, const char* szFile, UINT uMode,
                                      void* lpHandler);
QX_IMPORT long QX_WINAPI AVIFileGetStream(PAVIFILE pfile, PAVISTREAM* ppavi, DWORD fccType,
                                          LONG lParam);
QX_IMPORT unsigned long QX_WINAPI AVIFileRelease(PAVIFILE pfile);
QX_IMPORT unsigned long QX_WINAPI AVIStreamRelease(PAVISTREAM pavi);
QX_IMPORT LONG QX_WINAPI AVIStreamLength(PAVISTREAM pavi);
QX_IMPORT LONG QX_WINAPI AVIStreamFindSample(PAVISTREAM pavi, LONG lPos, LONG lFlags);
QX_IMPORT PGETFRAME QX_WINAPI AVIStreamGetFrameOpen(PAVISTREAM pavi, BITMAPINFOHEADER* lpbiWanted);
QX_IMPORT void* QX_WINAPI AVIStreamGetFrame(PGETFRAME pg, LONG lPos);
QX_IMPORT long QX_WINAPI AVIStreamGetFrameClose(PGETFRAME pg);

// msvcrt: the environment the codec DLL reads with getenv.
QX_IMPORT int _putenv(const char* envstring);
}
