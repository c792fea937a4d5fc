// The manager services a codec calls, for Linux hosts: our own small stand-ins.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/vfw/vfw.h"

namespace {
std::atomic<int> g_allocBudget{-1};
}

namespace qx::vfw {
int SetLocalAllocBudget(int count) {
  return g_allocBudget.exchange(count);
}
}  // namespace qx::vfw

extern "C" {

LRESULT DefDriverProc(DWORD_PTR, HDRVR, UINT uMsg, LPARAM, LPARAM) {
  switch (uMsg) {
    case DRV_LOAD:
    case DRV_FREE:
    case DRV_OPEN:
    case DRV_CLOSE:
    case DRV_ENABLE:
    case DRV_DISABLE:
    case DRV_INSTALL:
    case DRV_REMOVE:
      return 1;
    default:
      return 0;
  }
}

int MessageBoxA(HWND, const char* lpText, const char* lpCaption, UINT) {
  std::fprintf(stderr, "%s: %s\n", lpCaption ? lpCaption : "", lpText ? lpText : "");
  return 1;  // IDOK
}

// Code page conversion for the ANSI code page: characters outside ASCII become '?'.
int WideCharToMultiByte(UINT, DWORD, const char16_t* src, int srcCount, char* dst, int dstSize,
                        const char* defaultChar, BOOL* usedDefault) {
  if (src == nullptr) return 0;
  if (srcCount < 0) {
    srcCount = 0;
    while (src[srcCount] != 0) ++srcCount;
    ++srcCount;  // the terminating zero is converted too
  }
  const char fallback = defaultChar ? *defaultChar : '?';
  if (usedDefault) *usedDefault = 0;
  if (dstSize == 0) return srcCount;
  if (dst == nullptr || dstSize < 0) return 0;
  int n = 0;
  for (; n < srcCount; ++n) {
    if (n >= dstSize) return 0;  // ERROR_INSUFFICIENT_BUFFER: the buffer holds what fitted
    const char16_t c = src[n];
    if (c < 0x80) {
      dst[n] = static_cast<char>(c);
    } else {
      dst[n] = fallback;
      if (usedDefault) *usedDefault = 1;
    }
  }
  return n;
}

HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes) {
  int budget = g_allocBudget.load();
  while (budget >= 0) {
    if (budget == 0) return nullptr;
    if (g_allocBudget.compare_exchange_weak(budget, budget - 1)) break;
  }
  void* p = std::malloc(uBytes ? uBytes : 1);
  if (p && (uFlags & LMEM_ZEROINIT)) std::memset(p, 0, uBytes);
  return p;
}

HLOCAL LocalFree(HLOCAL hMem) {
  std::free(hMem);
  return nullptr;
}
}
