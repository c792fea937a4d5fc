// Umbrella header of the kernel services: everything a driver source includes.
#pragma once

#include "platform/kernel/ex.h"
#include "platform/kernel/io.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/nt_status.h"
#include "platform/kernel/nt_types.h"
#include "platform/kernel/rtl.h"
#include "platform/kernel/runtime.h"
#include "platform/kernel/zw.h"
