// NTSTATUS for the device layer: the platform layer's definitions when they are present, else a
// minimal stand-in with the same names and values.
#pragma once

#if __has_include("platform/kernel/nt_status.h")
#include "platform/kernel/nt_status.h"
#else
#include <cstdint>
using NTSTATUS = int32_t;
#define STATUS_SUCCESS ((NTSTATUS)0x00000000L)
#define STATUS_INVALID_PARAMETER ((NTSTATUS)0xC000000DL)
#define STATUS_NO_MEMORY ((NTSTATUS)0xC0000017L)
#define STATUS_INSUFFICIENT_RESOURCES ((NTSTATUS)0xC000009AL)
#define NT_SUCCESS(Status) (((NTSTATUS)(Status)) >= 0)
#endif
