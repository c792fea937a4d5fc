// Umbrella header of the kernel services: everything a driver source includes.
#pragma once

#include "platform/kernel/ex.h"
#include "platform/kernel/io.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/nt_status.h"
#include "platform/kernel/nt_types.h"
#include "platform/kernel/rtl.h"
// The runtime's own interface (options, the clock, test hooks) is for the hosts and tests of the
// platform; the driver's kernel image, built for the system, has no use for it.
#ifndef _WIN32
#include "platform/kernel/runtime.h"
#endif
#include "platform/kernel/zw.h"
