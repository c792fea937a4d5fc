#!/usr/bin/env bash
# qxcamsrc through real libusb: under `qxcam sim usb --` the simulated camera is an emulated USB
# device; the element opens it as `usb` and by bus:address, captures 30 whole frames, and the
# device monitor lists it.
#   gst_usb_test.sh QXCAM PLUGIN_DIR
set -uo pipefail
qxcam=$1 plugin_dir=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/qxcam-gst-usb.XXXXXX")
trap 'rm -rf "$work"' EXIT
export GST_PLUGIN_PATH=$plugin_dir GST_REGISTRY=$work/registry.bin XDG_STATE_HOME=$work/state
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

for device in usb usb:1:2 usb:f0c7:0710; do
  rm -f "$work/out.yuv"
  if ! timeout 300 "$qxcam" sim usb -- gst-launch-1.0 -q qxcamsrc device=$device num-buffers=30 ! \
       video/x-raw,format=I420,width=320,height=240 ! filesink location="$work/out.yuv" \
       >"$work/launch.txt" 2>&1; then
    fail "device=$device: $(cat "$work/launch.txt")"
    continue
  fi
  size=$(stat -c %s "$work/out.yuv")
  [ "$size" -eq $((30 * 320 * 240 * 3 / 2)) ] || fail "device=$device: $size bytes, not 30 frames"
done

timeout 300 "$qxcam" sim usb -- gst-device-monitor-1.0 Video/Source >"$work/monitor.txt" 2>&1
grep -q "qxcam USB camera" "$work/monitor.txt" ||
  fail "the device monitor does not list the USB camera: $(cat "$work/monitor.txt")"
grep -q "device=usb:1:2" "$work/monitor.txt" ||
  fail "the device monitor shows no pipeline for usb:1:2: $(cat "$work/monitor.txt")"

[ $failures -eq 0 ] && echo "gst usb: all checks passed"
exit $((failures > 0))
