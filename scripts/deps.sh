#!/usr/bin/env bash
# Installs what the build needs on Debian 12, as root; does nothing for packages already there.
#   scripts/deps.sh [base] [bench] [tools] [lint] [media] [fuzz] [windows] [i686] [driver-image]
#                   [stress]   (default: base)
set -euo pipefail
groups=("$@")
[ ${#groups[@]} -gt 0 ] || groups=(base)

want=()
for g in "${groups[@]}"; do
  case "$g" in
    base) want+=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libcli11-dev libpng-dev
                 libavformat-dev libavcodec-dev libavutil-dev libusb-1.0-0-dev
                 umockdev libumockdev-dev usbutils) ;;
    bench) want+=(libbenchmark-dev libyuv-dev libswscale-dev) ;;
    tools) want+=(ffmpeg) ;;
    lint) want+=(clang-format git) ;;
    # The GStreamer element and the PipeWire node, and what their tests run: the elements of
    # the pipelines, the GStreamer tools, and a private PipeWire session (D-Bus, WirePlumber).
    media) want+=(libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-tools
                  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-base-apps
                  gstreamer1.0-pipewire libpipewire-0.3-dev pipewire pipewire-bin wireplumber
                  dbus-daemon python3) ;;
    fuzz) want+=(clang libclang-rt-dev) ;;
    stress) want+=(stress-ng) ;;  # scripts/stress-tests.sh
    windows) want+=(mingw-w64 g++-mingw-w64-i686 wine wine32:i386) ;;
    # The 32-bit x86 Linux build: gcc -m32, GoogleTest built from its packaged sources, the i386
    # libraries the codec tests and qxcam link, and the mingw-w64 C compiler and dlltool for the
    # small driver image of the loader's tests.
    i686) want+=(g++-multilib googletest libpng-dev:i386 libavformat-dev:i386 libavcodec-dev:i386
                 libavutil-dev:i386 gcc-mingw-w64-i686 binutils-mingw-w64-i686) ;;
    # The kernel image: the mingw-w64 compiler (its win32 flavour), binutils (dlltool for the
    # import libraries, objdump for the disassembly check) and the headers with the DDK that
    # the layout table is checked against.
    driver-image) want+=(g++-mingw-w64-i686-win32 binutils-mingw-w64-i686 mingw-w64-i686-dev
                         mingw-w64-common) ;;
    *) echo "deps.sh: unknown group '$g' (base, bench, tools, lint, media, fuzz, windows, i686, driver-image, stress)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "deps.sh: these packages are missing: ${missing[*]}; run as root or install them." >&2
  exit 1
fi
for p in "${missing[@]}"; do
  if [[ "$p" == *:i386 ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
  fi
done
echo "deps.sh: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
