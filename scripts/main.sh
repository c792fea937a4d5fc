#!/usr/bin/env bash
# The main job: build qxcam, capture through the whole driver on the simulated camera, and run its
# demonstrations of the frame format and the codecs.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh base
cmake -S . -B build/main -G Ninja -DCMAKE_BUILD_TYPE=Release -DQXCAM_BUILD_TESTS=OFF >/dev/null
cmake --build build/main --parallel "$(nproc)"
out=${QXCAM_DEMO_DIR:-build/main/demo}
mkdir -p "$out"
# Live capture through the whole driver (qxcam710 on the simulated camera): three seconds of
# I420 320x240 into a y4m video, with the camera's snapshot button pressed before frame 45 so
# that the driver dumps that frame to snap.dat (planar 4:2:0, no header) in the state directory.
build/main/bin/qxcam capture --format I420 --size 320x240 --seconds 3 --snapshot-at 45 \
  -o "$out/capture.y4m" --registry "$out/registry" --state "$out/state"
echo "capture: video $out/capture.y4m (ffplay/mpv open it), snapshot $out/state/snap.dat" \
  "(ffplay -f rawvideo -pixel_format yuv420p -video_size 320x240 $out/state/snap.dat)"
build/main/bin/qxcam demo --out "$out"
# The simulated camera: a second of video in the camera's stored form, then played back through
# the decompressor into y4m (ffplay/mpv open it).
build/main/bin/qxcam record --format QXV4 --size 320x240 --frames 30 "$out/camera.avi"
build/main/bin/qxcam play --y4m "$out/camera.y4m" "$out/camera.avi"
echo "main job done: files in $out"
