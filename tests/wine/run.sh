#!/usr/bin/env bash
# Runs the Windows codec tests under Wine:
#   tests/wine/run.sh BUILD_MINGW BUILD_LINUX
# BUILD_MINGW holds the i686 DLLs and test programs (bin/), BUILD_LINUX the Linux build whose
# qx_codec_fixtures makes the frames, AVI files and expected bitmaps. A WINEARCH=win32 prefix is
# made under BUILD_MINGW; the codecs are registered, the tests run in one Wine process, and the
# registration is removed again. Exits non-zero on any failure.
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 BUILD_MINGW BUILD_LINUX" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/../.." && pwd)
mingw=$(cd "$1" && pwd)
mkdir -p "$2"
linux=$(cd "$2" && pwd)

export WINEARCH=win32
export WINEPREFIX="$mingw/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

for program in wine wineserver; do
  command -v "$program" >/dev/null || { echo "run.sh: $program is not installed (scripts/deps.sh windows)" >&2; exit 1; }
done
for file in "$mingw/bin/qxvx_32.dll" "$mingw/bin/qxv0_32.dll" "$mingw/bin/codec_wine_test.exe"; do
  [ -f "$file" ] || { echo "run.sh: $file is missing (cmake --build --preset mingw)" >&2; exit 1; }
done
if [ ! -x "$linux/bin/qx_codec_fixtures" ]; then
  [ -f "$linux/CMakeCache.txt" ] || cmake -S "$root" -B "$linux" -G Ninja -DCMAKE_BUILD_TYPE=Debug >&2
  cmake --build "$linux" --target qx_codec_fixtures >&2
fi

fixtures="$mingw/wine-fixtures"
rm -rf "$fixtures"
mkdir -p "$fixtures"
"$linux/bin/qx_codec_fixtures" "$fixtures"

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "run.sh: creating the Wine prefix $WINEPREFIX" >&2
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w
fi

log="$mingw/wine-test.log"
cleanup() { (cd "$mingw/bin" && wine reg import "Z:${root//\//\\}\\codecs\\qxcam_codecs_remove.reg" >/dev/null 2>&1) || true; }
trap cleanup EXIT
cd "$mingw/bin"
wine reg import "Z:${root//\//\\}\\codecs\\qxcam_codecs.reg" >/dev/null 2>&1
status=0
wine codec_wine_test.exe "Z:${fixtures//\//\\}" >"$log" 2>&1 || status=$?
cleanup
trap - EXIT
wineserver -w || true

tr -d '\r' <"$log" | grep '^FAIL' >&2 || true
result=$(tr -d "\r" <"$log" | grep "^RESULT" | tail -1 || true)
if [ -z "$result" ]; then
  echo "run.sh: the Wine test did not finish (exit $status); its output:" >&2
  cat "$log" >&2
  echo "0 passed, 1 failed"
  exit 1
fi
read -r _ passed failed <<<"$result"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ "$status" -eq 0 ]
