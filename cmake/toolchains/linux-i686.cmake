# 32-bit x86 Linux with the host gcc and -m32 (Debian's g++-multilib): the driver's target word
# size and structure layout. Libraries come from the i386 multiarch directories only.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
# A loaded driver image calls the platform with the 4-byte stack alignment of 32-bit Windows, so
# every function here may be entered that way (gcc realigns where it needs more).
set(CMAKE_C_FLAGS_INIT "-m32 -mincoming-stack-boundary=2")
# LONGLONG and ULONGLONG carry an alignment attribute here (platform/kernel/nt_types.h); as a
# template argument (std::atomic<ULONGLONG>, std::vector<LONGLONG>) the type is used without it,
# which is what those templates want, so gcc's note about it is no warning.
set(CMAKE_CXX_FLAGS_INIT "-m32 -mincoming-stack-boundary=2 -Wno-ignored-attributes")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# Find i386 libraries (and their pkg-config files), never the 64-bit ones.
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/cmake
    /usr/lib/x86_64-linux-gnu/pkgconfig)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig")
# No i386 GoogleTest library is packaged: build it from the sources of Debian's googletest.
set(QXCAM_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources to build")
