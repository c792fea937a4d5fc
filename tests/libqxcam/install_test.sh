#!/usr/bin/env bash
# cmake --install puts the library, its header and qxcam.pc in place; a C program found through
# pkg-config builds against them (strict C99, with the build's C flags) and captures a frame.
set -eu
BUILD=$1 SRC=$2 CC=${3:-cc} CFLAGS=${4:-}
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
cmake --install "$BUILD" --prefix "$T/usr" >/dev/null
[ -f "$T/usr/include/qxcam/qxcam.h" ] || { echo "FAIL: qxcam/qxcam.h not installed"; exit 1; }
pc=$(find "$T/usr" -name qxcam.pc | head -1)
[ -n "$pc" ] || { echo "FAIL: qxcam.pc not installed"; exit 1; }
export PKG_CONFIG_PATH=${pc%/*}
libdir=$(pkg-config --variable=libdir qxcam)
ls "$libdir"/libqxcam.so* >/dev/null || { echo "FAIL: no libqxcam.so in $libdir"; exit 1; }
[ "$(pkg-config --modversion qxcam)" = "$(sed -n 's/^#define QXCAM_VERSION_STRING "\(.*\)"/\1/p' \
  "$T/usr/include/qxcam/qxcam.h")" ] || { echo "FAIL: qxcam.pc and the header disagree"; exit 1; }
# shellcheck disable=SC2046
# shellcheck disable=SC2086
"$CC" $CFLAGS -std=c99 -pedantic -Wall -Wextra -Werror "$SRC/use_installed.c" \
  $(pkg-config --cflags --libs qxcam) -o "$T/use"
XDG_STATE_HOME=$T/state LD_LIBRARY_PATH=$libdir "$T/use" >"$T/out" ||
  { echo "FAIL: the installed library did not capture"; exit 1; }
# The program's one line is all that reaches standard output: the library writes nothing there.
[ "$(wc -l <"$T/out")" = 1 ] && grep -q "frame of 28800 bytes" "$T/out" ||
  { echo "FAIL: standard output was: $(cat "$T/out")"; exit 1; }
# Only the C interface leaves the library.
lib=$(ls "$libdir"/libqxcam.so.*.*.* | head -1)
others=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v '^qxcam_' || true)
[ -z "$others" ] || { echo "FAIL: libqxcam exports more than qxcam_*: $others" | head -5; exit 1; }
echo "installed library, header and qxcam.pc work"
