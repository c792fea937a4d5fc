// The one export of a decompressor library: DriverProc, with the calling convention of installable
// drivers (stdcall on 32-bit Windows, the C convention elsewhere).
#pragma once

#include "platform/vfw/vfw.h"

#if defined(_WIN32)
#define QX_CODEC_EXPORT
#else
#define QX_CODEC_EXPORT __attribute__((visibility("default")))
#endif

// Defines the exported DriverProc of a deliverable as a call of its namespaced DriverProc.
#define QX_DEFINE_DRIVER_PROC(impl)                                                     \
  extern "C" QX_CODEC_EXPORT LRESULT QX_WINAPI DriverProc(                              \
      DWORD_PTR dwDriverId, HDRVR hDriver, UINT uMsg, LPARAM lParam1, LPARAM lParam2) { \
    return impl(dwDriverId, hDriver, uMsg, lParam1, lParam2);                           \
  }
