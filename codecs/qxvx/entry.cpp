/*
 * Passes the DriverProc of qxvx to the shared driver entry macro.
 */
#include "codecs/common/driver_entry.h"
#include "codecs/qxvx/qxvx.h"

QX_DEFINE_DRIVER_PROC(qx::codec::qxvx::DriverProc)
