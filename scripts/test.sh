#!/usr/bin/env bash
# Builds everything and runs every test: the debug build, the optimised build, the build without
# vector kernels, ASan+UBSan, TSan, the 32-bit x86 Linux build (the driver's layout), a short
# libFuzzer run of every fuzz target, and the Windows codec DLLs under Wine, and the driver's
# kernel image with its checks. Stages can be picked:
#   scripts/test.sh [dev] [release] [plain] [asan] [tsan] [driver-image] [i686] [fuzz] [windows]
set -euo pipefail
cd "$(dirname "$0")/.."
stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=(dev release plain asan tsan driver-image i686 fuzz windows)
jobs=$(nproc)

need=(base bench tools lint)
for s in "${stages[@]}"; do
  case "$s" in dev | release | asan | tsan) need+=(media) ;; esac
  [ "$s" = windows ] && need+=(windows)
  # i686 builds the driver image when the driver-image stage did not
  [ "$s" = i686 ] && need+=(i686 driver-image)
  [ "$s" = driver-image ] && need+=(driver-image)
  [ "$s" = fuzz ] && need+=(fuzz)
done
scripts/deps.sh "${need[@]}"

run_preset() {
  local preset=$1; shift
  echo "== $preset: configure and build" >&2
  cmake --preset "$preset" "$@" >/dev/null
  cmake --build --preset "$preset" --parallel "$jobs"
  echo "== $preset: test" >&2
  ctest --preset "$preset" --parallel "$jobs"
}

# Formatting is checked first: it takes a second.
if git rev-parse --git-dir >/dev/null 2>&1; then
  echo "== format: clang-format --dry-run" >&2
  git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror
fi

for s in "${stages[@]}"; do
  case "$s" in
    dev) run_preset dev ;;  # the benchmarks are built (and their code checked) by release
    release) run_preset release ;;
    plain) run_preset plain ;;
    fuzz)
      # Every target for a fixed short time, two at a time (a crash fails the stage).
      echo "== fuzz: build and run every target for ${QXCAM_FUZZ_SECONDS:-15} s" >&2
      JOBS=2 scripts/fuzz.sh all "${QXCAM_FUZZ_SECONDS:-15}s"
      ;;
    asan) run_preset asan ;;
    tsan) run_preset tsan ;;
    # The kernel image qxcam710.sys: built (the layout table and the frame limit fail the build),
    # then the image check and the disassembly check.
    driver-image) run_preset windows-driver ;;
    i686)
      # The whole-driver tests run a second time against the driver's kernel image, and captures
      # through it are compared with the linked driver's: the image the driver-image stage built,
      # or built here.
      image=build/windows-driver/bin/qxcam710.sys
      if [ ! -f "$image" ]; then
        echo "== i686: no $image yet: building it (windows-driver)" >&2
        cmake --preset windows-driver >/dev/null
        cmake --build --preset windows-driver --parallel "$jobs"
      fi
      run_preset linux-i686 "-DQXCAM_DRIVER_IMAGE=$PWD/$image"
      ;;
    windows)
      echo "== mingw: configure and build" >&2
      cmake --preset mingw >/dev/null
      cmake --build --preset mingw --parallel "$jobs"
      echo "== mingw: tests under Wine (codecs and driver installed from their INF files)" >&2
      tests/wine/run.sh build/mingw build/dev
      # The folder a Windows user receives, once the driver image is built too.
      if [ -f build/windows-driver/bin/qxcam710.sys ]; then
        install/windows/make-release.sh build/windows-release build/mingw build/windows-driver
      fi
      ;;
    *) echo "test.sh: unknown stage '$s' (dev, release, plain, asan, tsan, driver-image, i686, fuzz, windows)" >&2; exit 2 ;;
  esac
done
echo "all stages passed: ${stages[*]}" >&2
