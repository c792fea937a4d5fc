// The records of the platform's headers against the system's 32-bit x86 layouts: a wrong size
// or offset fails the build.
#include "platform/kernel/kernel.h"
#include "platform/stream/ks.h"
#include "platform/stream/stream_class.h"
#include "platform/usb/usb.h"

#if !defined(__i386__)
#error "the published layouts are those of 32-bit x86"
#endif

#define LAYOUT_SIZE(type, bytes) static_assert(sizeof(type) == (bytes), "size of " #type);
#define LAYOUT_OFFSET(type, field, bytes) \
  static_assert(offsetof(type, field) == (bytes), "offset of " #type "." #field);
#include "tests/layout/published_layouts.inc"
