#!/usr/bin/env bash
# The main job: build qxcam and run its demonstration on the simulated camera.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh base
cmake -S . -B build/main -G Ninja -DCMAKE_BUILD_TYPE=Release -DQXCAM_BUILD_TESTS=OFF >/dev/null
cmake --build build/main --parallel "$(nproc)"
out=${QXCAM_DEMO_DIR:-build/main/demo}
mkdir -p "$out"
build/main/bin/qxcam demo --out "$out"
# The simulated camera: a second of video in the camera's stored form, then played back through
# the decompressor into y4m (ffplay/mpv open it).
build/main/bin/qxcam record --format QXV4 --size 320x240 --frames 30 "$out/camera.avi"
build/main/bin/qxcam play --y4m "$out/camera.y4m" "$out/camera.avi"
echo "main job done: files in $out"
