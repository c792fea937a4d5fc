#!/usr/bin/env bash
# cmake --install puts the library, its header and qxcam.pc in place; a C program found through
# pkg-config builds against them (strict C99) and captures a frame.
set -eu
BUILD=$1 SRC=$2 CC=${3:-cc}
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
cmake --install "$BUILD" --prefix "$T/usr" >/dev/null
for f in include/qxcam/qxcam.h lib/pkgconfig/qxcam.pc; do
  [ -f "$T/usr/$f" ] || { echo "FAIL: $f not installed"; exit 1; }
done
ls "$T"/usr/lib/libqxcam.so* >/dev/null || { echo "FAIL: no libqxcam.so installed"; exit 1; }
export PKG_CONFIG_PATH=$T/usr/lib/pkgconfig
[ "$(pkg-config --modversion qxcam)" = "$(sed -n 's/^#define QXCAM_VERSION_STRING "\(.*\)"/\1/p' \
  "$T/usr/include/qxcam/qxcam.h")" ] || { echo "FAIL: qxcam.pc and the header disagree"; exit 1; }
# shellcheck disable=SC2046
"$CC" -std=c99 -pedantic -Wall -Wextra -Werror "$SRC/use_installed.c" \
  $(pkg-config --cflags --libs qxcam) -o "$T/use"
XDG_STATE_HOME=$T/state LD_LIBRARY_PATH=$T/usr/lib "$T/use" | grep -q "frame of 28800 bytes" ||
  { echo "FAIL: the installed library did not capture"; exit 1; }
echo "installed library, header and qxcam.pc work"
