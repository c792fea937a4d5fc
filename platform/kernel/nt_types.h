// Basic kernel types with the published names, for driver code written against this layer.
// Widths follow the 32-bit-ULONG model (ULONG and LONG are always 32 bits); pointers are native.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#define IN
#define OUT
#define OPTIONAL
// Calling conventions of the 32-bit x86 system: the kernel, HAL, USB and stream-class calls and
// every callback a driver hands to them are stdcall; a few hot exports are fastcall; varargs
// calls stay cdecl. Other targets have one convention, so the names expand to nothing there.
#if defined(__i386__)
#define NTAPI __attribute__((__stdcall__))
#define FASTCALL __attribute__((__fastcall__))
#define NTAPI_CDECL __attribute__((__cdecl__))
#else
#define NTAPI
#define FASTCALL
#define NTAPI_CDECL
#endif
#define NTKERNELAPI
#define STREAMAPI NTAPI
// The published names have C linkage, so that a driver image and the platform agree on them.
#define EXTERN_C extern "C"
#define EXTERN_C_START extern "C" {
#define EXTERN_C_END }
#define FORCEINLINE inline
#define VOID void
#define UNREFERENCED_PARAMETER(P) ((void)(P))
#define C_ASSERT(e) static_assert(e, #e)
#define ANYSIZE_ARRAY 1

using CHAR = char;
using PCHAR = char*;
using CCHAR = char;
using UCHAR = uint8_t;
using PUCHAR = uint8_t*;
using SHORT = int16_t;
using PSHORT = int16_t*;
using CSHORT = int16_t;
using USHORT = uint16_t;
using PUSHORT = uint16_t*;
using LONG = int32_t;
using PLONG = int32_t*;
using ULONG = uint32_t;
using PULONG = uint32_t*;
// 8-byte integers are 8-byte aligned in structures, as the Windows ABI has them also on 32-bit
// x86 (gcc's i386 ABI aligns them to 4).
#if defined(__i386__)
typedef int64_t LONGLONG __attribute__((aligned(8)));
typedef uint64_t ULONGLONG __attribute__((aligned(8)));
#else
using LONGLONG = int64_t;
using ULONGLONG = uint64_t;
#endif
using PLONGLONG = LONGLONG*;
using PULONGLONG = ULONGLONG*;
using LONG_PTR = intptr_t;
using ULONG_PTR = uintptr_t;
using PULONG_PTR = uintptr_t*;
using SIZE_T = size_t;
using PSIZE_T = size_t*;
using BOOLEAN = uint8_t;
using PBOOLEAN = uint8_t*;
using PVOID = void*;
using PCVOID = const void*;
using HANDLE = void*;
using PHANDLE = HANDLE*;
using PSTR = char*;
using PCSTR = const char*;
// Wide strings are UTF-16 on every build, as the system has them (u"\\Registry\\..."): a
// 32-bit wchar_t would give a driver image and the platform different strings.
using WCHAR = char16_t;
using PWCHAR = char16_t*;
using PWSTR = char16_t*;
using PCWSTR = const char16_t*;
using NTSTATUS = LONG;
using PNTSTATUS = NTSTATUS*;
using ACCESS_MASK = ULONG;
using KPRIORITY = LONG;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define MAXUCHAR 0xff
#define MAXUSHORT 0xffff
#define MAXULONG 0xffffffffu
#define MAXLONG 0x7fffffff

typedef union _LARGE_INTEGER {
  struct {
    ULONG LowPart;
    LONG HighPart;
  };
  struct {
    ULONG LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef union _ULARGE_INTEGER {
  struct {
    ULONG LowPart;
    ULONG HighPart;
  };
  struct {
    ULONG LowPart;
    ULONG HighPart;
  } u;
  ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

using PHYSICAL_ADDRESS = LARGE_INTEGER;

typedef struct _LIST_ENTRY {
  struct _LIST_ENTRY* Flink;
  struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;

typedef struct _SINGLE_LIST_ENTRY {
  struct _SINGLE_LIST_ENTRY* Next;
} SINGLE_LIST_ENTRY, *PSINGLE_LIST_ENTRY;

// Lengths in bytes, not characters.
typedef struct _UNICODE_STRING {
  USHORT Length;
  USHORT MaximumLength;
  PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
using PCUNICODE_STRING = const UNICODE_STRING*;

typedef struct _GUID {
  ULONG Data1;
  USHORT Data2;
  USHORT Data3;
  UCHAR Data4[8];
} GUID, *PGUID;
using LPGUID = GUID*;
using LPCGUID = const GUID*;
using REFGUID = const GUID&;

inline bool operator==(const GUID& a, const GUID& b) {
  return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}
inline bool IsEqualGUID(const GUID& a, const GUID& b) {
  return a == b;
}
#define InlineIsEqualGUID(a, b) IsEqualGUID(a, b)

// DEFINE_GUID(name, l, w1, w2, b1, ..., b8): one constant definition, usable from any header.
#define DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
  inline constexpr GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}

#define FIELD_OFFSET(type, field) ((LONG)offsetof(type, field))
#define CONTAINING_RECORD(address, type, field) \
  ((type*)((PCHAR)(address) - (ULONG_PTR)offsetof(type, field)))
#define ARGUMENT_PRESENT(p) ((p) != nullptr)

typedef UCHAR KIRQL, *PKIRQL;
typedef CCHAR KPROCESSOR_MODE;
enum _MODE { KernelMode, UserMode, MaximumMode };
using MODE = _MODE;
typedef ULONG_PTR KSPIN_LOCK, *PKSPIN_LOCK;

// Opaque thread record (the runtime's own per-thread state).
struct _KTHREAD;
typedef struct _KTHREAD *PKTHREAD, *PETHREAD;
