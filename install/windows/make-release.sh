#!/usr/bin/env bash
# Gathers what a Windows user receives into one folder:
#   install/windows/make-release.sh [OUT] [BUILD_MINGW] [BUILD_DRIVER]
# OUT (default build/windows-release) gets the driver image from BUILD_DRIVER (default
# build/windows-driver), the two decompressor DLLs from BUILD_MINGW (default build/mingw), both
# INF files and README.txt. Fails, leaving OUT as it was, when a file is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=${1:-$root/build/windows-release}
mingw=${2:-$root/build/mingw}
driver=${3:-$root/build/windows-driver}
files=("$driver/bin/qxcam710.sys" "$mingw/bin/qxvx_32.dll" "$mingw/bin/qxv0_32.dll"
       "$here/qxcam710.inf" "$here/qxcodecs.inf" "$here/README.txt")
for f in "${files[@]}"; do
  [ -f "$f" ] || { echo "make-release.sh: $f is missing (cmake --build --preset mingw, and --preset windows-driver)" >&2; exit 1; }
done
staging=$(mktemp -d "${out%/}.XXXXXX")
trap 'rm -rf "$staging"' EXIT
cp "${files[@]}" "$staging/"
chmod 755 "$staging"
rm -rf "$out"
mv "$staging" "$out"
trap - EXIT
echo "make-release.sh: $out holds ${#files[@]} files" >&2
