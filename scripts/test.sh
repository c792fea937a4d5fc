#!/usr/bin/env bash
# Builds everything and runs every test: the debug build, the optimised build, the build without
# vector kernels, ASan+UBSan, TSan, the 32-bit x86 Linux build (the driver's layout), a short
# libFuzzer run of every fuzz target, the driver's kernel image with its checks, and the Windows
# codec DLLs and INF files under Wine. Stages can be picked:
#   scripts/test.sh [dev] [release] [plain] [asan] [tsan] [driver-image] [i686] [fuzz] [windows]
# Each stage ends with a line of its wall, user and system time.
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

# run_preset PRESET [-DVAR=VALUE...] [--target T...] [--tests REGEX]: configure, build (every
# target, or those named) and run the preset's tests (all, or those matching REGEX).
run_preset() {
  local preset=$1; shift
  local configure=() targets=() tests=()
  while [ $# -gt 0 ]; do
    case "$1" in
      --target) targets+=(--target "$2"); shift 2 ;;
      --tests) tests=(--tests-regex "$2"); shift 2 ;;
      *) configure+=("$1"); shift ;;
    esac
  done
  echo "== $preset: configure and build" >&2
  cmake --preset "$preset" "${configure[@]}" >/dev/null
  cmake --build --preset "$preset" --parallel "$jobs" "${targets[@]}"
  echo "== $preset: test" >&2
  ctest --preset "$preset" --parallel "$jobs" "${tests[@]}"
}

# What the plain build changes (the vector kernels compiled out): decoding, the codecs and the
# device layer's frame processing, and the fuzz seeds replayed through them.
plain_tests=(decode_test qx_codecs_test device_test device_layer_test device_driver_test
             frame_decode_fuzz frame_processing_fuzz qxvx_driverproc_fuzz qxv0_driverproc_fuzz)

stage() {
  case "$1" in
    format)
      git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror ;;
    dev) run_preset dev ;;  # the benchmarks are built (and their code checked) by release
    release) run_preset release ;;
    plain)
      local args=()
      for t in "${plain_tests[@]}" qxvx_32 qxv0_32 qx_fuzz_seeds; do args+=(--target "$t"); done
      # A test is named after its program (fuzz_replay.TARGET for a fuzz target's replay).
      run_preset plain "${args[@]}" --tests "^(fuzz_replay\\.)?($(IFS='|'; echo "${plain_tests[*]}"))\$"
      ;;
    # The sanitizer builds leave out the program: its tests run in dev and release, and the
    # driver, platform and libraries it drives are tested here on their own.
    asan) run_preset asan -DQXCAM_BUILD_TOOLS=OFF ;;
    tsan) run_preset tsan -DQXCAM_BUILD_TOOLS=OFF ;;
    # The kernel image qxcam710.sys: built (the layout table and the frame limit fail the build),
    # then the image check and the disassembly check.
    driver-image) run_preset windows-driver ;;
    i686)
      # The whole-driver tests run a second time against the driver's kernel image, and captures
      # through it are compared with the linked driver's: the image the driver-image stage built,
      # or built here.
      local image=build/windows-driver/bin/qxcam710.sys
      if [ ! -f "$image" ]; then
        echo "== i686: no $image yet: building it (windows-driver)" >&2
        cmake --preset windows-driver >/dev/null
        cmake --build --preset windows-driver --parallel "$jobs"
      fi
      run_preset linux-i686 "-DQXCAM_DRIVER_IMAGE=$PWD/$image"
      ;;
    fuzz)
      # Every target for a fixed short time, two at a time (a crash fails the stage).
      echo "== fuzz: build and run every target for ${QXCAM_FUZZ_SECONDS:-15} s" >&2
      JOBS=2 scripts/fuzz.sh all "${QXCAM_FUZZ_SECONDS:-15}s"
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
    *) echo "test.sh: unknown stage '$1' (dev, release, plain, asan, tsan, driver-image, i686, fuzz, windows)" >&2
       exit 2 ;;
  esac
}

# Formatting is checked first: it takes a second.
if git rev-parse --git-dir >/dev/null 2>&1; then
  echo "== format: clang-format --dry-run" >&2
  stage format
fi
for s in "${stages[@]}"; do
  TIMEFORMAT="== $s: %0R s wall, %0U s user, %0S s sys"
  time stage "$s"
done
echo "all stages passed: ${stages[*]}" >&2
