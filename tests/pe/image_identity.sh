#!/usr/bin/env bash
# The driver's kernel image and the linked driver, on a still scene with exposure and white
# balance held, deliver the same bytes, leave the same settings store and send the camera the
# same control requests.
#   image_identity.sh QXCAM IMAGE WORKDIR
set -euo pipefail
qxcam=$1 image=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
failed=0
for case in I420:320x240 RGB24:176x144 IYUV:640x480; do
  format=${case%%:*} size=${case#*:}
  for run in linked image; do
    dir=$work/$format-$size-$run
    mkdir -p "$dir/state"
    extra=()
    [ "$run" = image ] && extra=(--driver-image "$image")
    "$qxcam" capture --scene grey --set AEiSetting=0 --set WhiteBalance=20 --format "$format" \
      --size "$size" --frames 8 --speed 4 --raw "$dir/frames.raw" --usb-log "$dir/usb.jsonl" \
      --registry "$dir/registry" --state "$dir/state" "${extra[@]}" >"$dir/out.txt" 2>&1 ||
      { echo "$format $size $run: capture failed:"; cat "$dir/out.txt"; exit 1; }
  done
  a=$work/$format-$size-linked b=$work/$format-$size-image
  for f in frames.raw registry/registry.txt usb.jsonl; do
    if cmp -s "$a/$f" "$b/$f"; then
      echo "$format $size: $f identical ($(wc -c <"$a/$f") bytes)"
    else
      echo "$format $size: $f differs between the linked driver and the image"
      cmp "$a/$f" "$b/$f" | head -3 || true
      failed=1
    fi
  done
done
# The property listing after a change, and the store it leaves.
for run in linked image; do
  dir=$work/props-$run
  mkdir -p "$dir/state"
  extra=()
  [ "$run" = image ] && extra=(--driver-image "$image")
  "$qxcam" props --set Brightness=150 --set Contrast=80 --registry "$dir/registry" \
    --state "$dir/state" "${extra[@]}" >"$dir/props.txt" 2>"$dir/err.txt" ||
    { echo "props $run failed:"; cat "$dir/err.txt"; exit 1; }
done
for f in props.txt registry/registry.txt; do
  if cmp -s "$work/props-linked/$f" "$work/props-image/$f"; then
    echo "props: $f identical"
  else
    echo "props: $f differs between the linked driver and the image"
    failed=1
  fi
done
exit $failed
