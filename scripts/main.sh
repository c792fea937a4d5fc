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
