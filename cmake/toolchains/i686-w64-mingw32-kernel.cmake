# The driver as a 32-bit Windows kernel image (qxcam710.sys) with Debian's mingw-w64: the
# compiler only, freestanding; no C or C++ runtime and no Windows import library of the
# toolchain is linked (platform/imports makes the four the image may use).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-win32)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-win32)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Kernel code: no exceptions, no type information, no unwind tables, no stack probes (frames
# stay far below a page), no stack protector (its canary needs the C runtime). The largest
# frame is held to 1 KB of the 12-KB kernel stack.
set(QXCAM_KERNEL_FLAGS
    "-ffreestanding -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-stack-protector -mno-stack-arg-probe -fno-ident -Werror=frame-larger-than=1024")
set(CMAKE_C_FLAGS_INIT "${QXCAM_KERNEL_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${QXCAM_KERNEL_FLAGS} -fno-exceptions -fno-rtti")
