/*
 * Passes this codec's DriverProc to the shared macro for driver entry points.
 */
#include "codecs/common/driver_entry.h"
#include "codecs/qxv0/qxv0.h"

QX_DEFINE_DRIVER_PROC(qx::codec::qxv0::DriverProc)
