/* The table of published layouts against the toolchain's own DDK headers: with layout_check.cpp
   building too, the platform's records and the toolchain's agree on every size and offset in
   it. These headers are used by this file only. */
#include <strmini.h>
#include <usb.h>
#include <usbdlib.h>
#include <wdm.h>
typedef WCHAR TCHAR;
#include <ksmedia.h>
#include <stddef.h>

#define LAYOUT_SIZE(type, bytes) _Static_assert(sizeof(type) == (bytes), "size of " #type);
#define LAYOUT_OFFSET(type, field, bytes) \
  _Static_assert(offsetof(type, field) == (bytes), "offset of " #type "." #field);
#include "tests/layout/published_layouts.inc"
