#!/usr/bin/env bash
# Runs the Windows tests under Wine:
#   tests/wine/run.sh BUILD_MINGW BUILD_LINUX
# BUILD_MINGW holds the i686 DLLs and test programs (bin/), BUILD_LINUX the Linux build whose
# qx_codec_fixtures makes the frames, AVI files and expected bitmaps and whose qxcam writes the
# settings an installation holds. Each part runs in a fresh WINEARCH=win32 prefix under
# BUILD_MINGW:
#   - the codecs are installed from install/windows/qxcodecs.inf with SetupAPI's
#     InstallHinfSection, played by a program that finds them through the registry alone, then
#     uninstalled, after which no FourCC opens a decompressor;
#   - the driver INF is checked by a SetupAPI program and its registry part installed; the values
#     it writes must equal those `qxcam settings reset` writes.
# Exits non-zero on any failure.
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
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

for program in wine wineserver; do
  command -v "$program" >/dev/null || { echo "run.sh: $program is not installed (scripts/deps.sh windows)" >&2; exit 1; }
done
for file in qxvx_32.dll qxv0_32.dll codec_wine_test.exe inf_wine_test.exe; do
  [ -f "$mingw/bin/$file" ] || { echo "run.sh: $mingw/bin/$file is missing (cmake --build --preset mingw)" >&2; exit 1; }
done
for target in qx_codec_fixtures qxcam; do
  if [ ! -x "$linux/bin/$target" ]; then
    [ -f "$linux/CMakeCache.txt" ] || cmake -S "$root" -B "$linux" -G Ninja -DCMAKE_BUILD_TYPE=Debug >&2
    cmake --build "$linux" --target "$target" >&2
  fi
done

fixtures="$mingw/wine-fixtures"
rm -rf "$fixtures"
mkdir -p "$fixtures"
"$linux/bin/qx_codec_fixtures" "$fixtures"

win() { local p; p=$(realpath -m "$1"); echo "Z:${p//\//\\}"; }
passed=0
failed=0
# Adds a program's "RESULT p f" line (or one failure when it printed none) to the totals.
tally() {
  local name=$1 log=$2 status=$3 result
  tr -d '\r' <"$log" | grep '^FAIL' | sed "s/^/$name: /" >&2 || true
  result=$(tr -d '\r' <"$log" | grep '^RESULT' | tail -1 || true)
  if [ -z "$result" ]; then
    echo "run.sh: $name did not finish (exit $status); its output:" >&2
    cat "$log" >&2
    failed=$((failed + 1))
    return
  fi
  read -r _ p f <<<"$result"
  passed=$((passed + p))
  failed=$((failed + f))
  [ "$status" -eq 0 ] || [ "$f" -gt 0 ] || failed=$((failed + 1))
}
fresh_prefix() {
  export WINEPREFIX="$mingw/wineprefix-$1"
  wineserver -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w
}
check() { # name command...
  local name=$1; shift
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAIL $name" >&2; fi
}

# The codecs: installed from their INF, played from a folder that does not hold them.
release="$mingw/wine-release"
rm -rf "$release" && mkdir -p "$release"
cp "$root/install/windows/qxcodecs.inf" "$mingw/bin/qxvx_32.dll" "$mingw/bin/qxv0_32.dll" "$release/"
runner="$mingw/wine-runner"
rm -rf "$runner" && mkdir -p "$runner"
cp "$mingw/bin/codec_wine_test.exe" "$mingw/bin/inf_wine_test.exe" "$runner/"
fresh_prefix codecs
system32="$WINEPREFIX/drive_c/windows/system32"
wine rundll32 setupapi.dll,InstallHinfSection DefaultInstall 128 "$(win "$release/qxcodecs.inf")" >/dev/null 2>&1 || true
wineserver -w
check "the codec INF copies both DLLs into the system folder" test -f "$system32/qxvx_32.dll" -a -f "$system32/qxv0_32.dll"
log="$mingw/wine-codecs.log"
status=0
(cd "$runner" && wine codec_wine_test.exe "$(win "$fixtures")") >"$log" 2>&1 || status=$?
tally codec_wine_test "$log" "$status"
wine rundll32 setupapi.dll,InstallHinfSection DefaultUninstall 128 "$(win "$release/qxcodecs.inf")" >/dev/null 2>&1 || true
wineserver -w
check "the codec INF's uninstall removes both DLLs" test ! -e "$system32/qxvx_32.dll" -a ! -e "$system32/qxv0_32.dll"
status=0
(cd "$runner" && wine codec_wine_test.exe --absent) >"$log.absent" 2>&1 || status=$?
tally "codec_wine_test --absent" "$log.absent" "$status"
wineserver -k 2>/dev/null || true

# The driver INF: checked by SetupAPI, its settings installed and compared value by value with
# those the tool's installation writes.
fresh_prefix driver
cp "$root/install/windows/qxcam710.inf" "$runner/"
log="$mingw/wine-inf.log"
status=0
(cd "$runner" && wine inf_wine_test.exe "$(win "$runner/qxcam710.inf")") >"$log" 2>&1 || status=$?
tally inf_wine_test "$log" "$status"
store=$(mktemp -d)
trap 'rm -rf "$store"' EXIT
"$linux/bin/qxcam" settings reset --registry "$store" >/dev/null
"$linux/bin/qxcam" settings show --registry "$store" |
  awk '/^\[/ { key = substr($0, 2, length($0) - 2); next }
       /^  [^(]/ { print key "\\" $1 "=" $3 }' | sort >"$mingw/settings-tool.txt"
tr -d '\r' <"$log" | sed -n 's/^VALUE //p' | sort >"$mingw/settings-inf.txt"
if diff "$mingw/settings-tool.txt" "$mingw/settings-inf.txt" >&2; then
  passed=$((passed + 1))
else
  failed=$((failed + 1))
  echo "FAIL the driver INF's settings differ from those qxcam settings reset writes (< tool, > INF)" >&2
fi
check "the tool's installation has values to compare" test -s "$mingw/settings-tool.txt"
wineserver -k 2>/dev/null || true

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
