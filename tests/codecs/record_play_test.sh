#!/usr/bin/env bash
# qxcam record -> play -> y4m that ffmpeg reads, and qxcam codec decode's exit codes.
#   record_play_test.sh QXCAM WORKDIR
set -euo pipefail
qxcam=$1
work=$2
rm -rf "$work"
mkdir -p "$work"
fail() { echo "record_play_test: $*" >&2; exit 1; }

for format in QXV0 QXV3; do
  "$qxcam" record --format "$format" --size 176x144 --frames 3 "$work/$format.avi" 2>/dev/null
  "$qxcam" play "$work/$format.avi" --y4m "$work/$format.y4m" 2>/dev/null
  # A y4m of three 176x144 frames: the header line, then "FRAME\n" and 38016 bytes each.
  header=$(head -n 1 "$work/$format.y4m")
  [[ "$header" == "YUV4MPEG2 W176 H144 "* ]] || fail "$format: y4m header '$header'"
  size=$(stat -c %s "$work/$format.y4m")
  [ "$size" -eq $(( ${#header} + 1 + 3 * (6 + 38016) )) ] || fail "$format: y4m of $size bytes"
  if command -v ffprobe >/dev/null; then
    frames=$(ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of csv=p=0 "$work/$format.y4m")
    [ "$frames" = 3 ] || fail "$format: ffprobe reads $frames frames"
  fi
  "$qxcam" play "$work/$format.avi" --png "$work/$format-png" --scalar 2>/dev/null
  [ "$(head -c 4 "$work/$format-png/frame-000002.png" | tail -c 3)" = PNG ] || fail "$format: PNG"
  "$qxcam" play "$work/$format.avi" --bmp "$work/$format-bmp" --bits 16 2>/dev/null
  [ "$(stat -c %s "$work/$format-bmp/frame-000002.bmp")" -eq $(( 54 + 176 * 144 * 2 )) ] || fail "$format: BMP size"
done

# One stored frame through codec decode: the bitmap, then a truncated frame (exit 2).
"$qxcam" record --format QXV4 --size 160x120 --frames 1 "$work/one.avi" 2>/dev/null
"$qxcam" play "$work/one.avi" --rgb "$work/one.rgb" 2>/dev/null
[ "$(stat -c %s "$work/one.rgb")" -eq $(( 160 * 120 * 3 )) ] || fail "play --rgb size"
head -c 12 /dev/zero >"$work/short.frame"
set +e
"$qxcam" codec decode --fourcc QXV4 --size 160x120 --bits 24 "$work/short.frame" "$work/short.rgb" 2>"$work/err"
rc=$?
set -e
[ "$rc" -eq 2 ] || fail "codec decode of a damaged frame exits $rc, not 2"
[ "$(wc -l <"$work/err")" -eq 1 ] || fail "codec decode prints more than one line"
set +e
"$qxcam" codec decode --fourcc QXV4 --size 800x600 "$work/short.frame" "$work/short.rgb" 2>/dev/null
rc=$?
set -e
[ "$rc" -eq 2 ] || fail "codec decode of a refused format exits $rc, not 2"
echo "record_play_test: passed"
