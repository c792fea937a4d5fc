#!/usr/bin/env bash
# qxcam on USB as a user runs it, with the simulated camera plugged in as an emulated USB device
# (qxcam sim usb): the camera is listed, libusb programs see its descriptors, and a capture
# through libusb gives the same frames as a capture on the simulated bus, for I420 and RGB24;
# recovery from lost slots, and an unplug mid-stream, end as they do on the simulated bus.
# Second argument 1: the driver is built (the captures run).
set -u
QXCAM=$1
WITH_DRIVER=${2:-0}
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
# A fresh settings store per run, so each capture starts from the same installed values.
run() {
  local state=$1
  shift
  XDG_STATE_HOME=$T/$state timeout 120 "$QXCAM" "$@"
}

# --- list, selection, descriptors ---
run s0 sim usb -- "$QXCAM" list >"$T/list" 2>"$T/err" || fail "sim usb -- list: $(cat "$T/err")"
grep -q "^usb *f0c7:0710 *bus 001 address 002" "$T/list" || fail "list lacks the USB camera: $(cat "$T/list")"
grep -q "^sim " "$T/list" || fail "list lacks the simulated camera"
run s0 sim usb --bus 3 --address 9 -- "$QXCAM" list >"$T/list" 2>&1
grep -q "bus 003 address 009" "$T/list" || fail "--bus/--address not used: $(cat "$T/list")"
run s0 list >"$T/list" 2>&1 || fail "list without USB cameras"
grep -q "^usb " "$T/list" && fail "list shows a USB camera that is not there"
run s0 sim usb >/dev/null 2>"$T/err" && fail "sim usb without a command succeeded"
run s0 sim usb -- /nonexistent/program 2>"$T/err"
rc=$?
[ $rc = 127 ] || fail "an unknown command does not exit 127 (exit $rc: $(cat "$T/err"))"
if command -v lsusb >/dev/null; then
  run s0 sim usb -- lsusb -v -d f0c7:0710 >"$T/lsusb" 2>&1
  grep -q "qxcam simulated camera" "$T/lsusb" || fail "lsusb does not see the product string"
  grep -q "wMaxPacketSize *0x03ff" "$T/lsusb" || fail "lsusb does not see alternate setting 7"
fi

if [ "$WITH_DRIVER" = 1 ]; then
  # --- no camera on USB: a clear error, exit 3 ---
  run s1 capture --usb --frames 2 -o "$T/x.y4m" 2>"$T/err"
  [ $? = 3 ] && grep -Eq "no USB device f0c7:0710|cannot start libusb" "$T/err" || fail "capture --usb without a camera: $(cat "$T/err")"
  run s1 sim usb -- "$QXCAM" capture --usb 9:9 --frames 2 -o "$T/x.y4m" 2>"$T/err"
  [ $? = 3 ] && grep -q "no USB device 009:009" "$T/err" || fail "capture --usb 9:9: $(cat "$T/err")"
  run s1 capture --usb 12345 --frames 2 2>"$T/err" && fail "a bad --usb value was taken"

  # --- the same frames through libusb as on the simulated bus ---
  # A still scene with the exposure and white balance held, so that each frame's picture does
  # not depend on when it was taken.
  fixed="--set AEiSetting=0 --set WhiteBalance=20"
  for format in I420 RGB24; do
    # The frames as delivered (the y4m repeats a frame for a slot without one, which depends
    # on timing).
    run "a$format" capture --scene grey $fixed --format $format --frames 12 \
      --raw "$T/sim-$format.raw" 2>"$T/err" || fail "capture $format on the simulated bus: $(cat "$T/err")"
    run "b$format" sim usb --scene grey -- "$QXCAM" capture --usb f0c7:0710 $fixed \
      --format $format --frames 12 --raw "$T/usb-$format.raw" -o "$T/usb-$format.y4m" 2>"$T/err" ||
      fail "capture --usb $format: $(cat "$T/err")"
    [ -s "$T/usb-$format.y4m" ] || fail "no $format frames through libusb"
    cmp -s "$T/sim-$format.raw" "$T/usb-$format.raw" ||
      fail "$format frames through libusb differ from the simulated bus's"
  done
  # By bus and address, at 640x480.
  run c sim usb --scene grey -- "$QXCAM" capture --usb 1:2 --size 640x480 --frames 3 \
    -o "$T/big.y4m" 2>"$T/err" || fail "capture --usb 1:2 at 640x480: $(cat "$T/err")"
  head -c 40 "$T/big.y4m" | grep -q "W640 H480" || fail "640x480 through libusb"

  # --- a lost slot: the driver resets the pipes through libusb and goes on ---
  run d sim usb --sim-faults fail-packets=64@1500 -- "$QXCAM" capture --usb --frames 75 \
    -o "$T/f.y4m" 2>"$T/err" || fail "capture --usb with lost slots: $(cat "$T/err")"
  grep -q "qxcam capture: 75 frames.* [1-9][0-9]* resets" "$T/err" ||
    fail "no reset after lost slots: $(tail -3 "$T/err")"

  # --- two programs at once: the second cannot claim the camera and says so; lsusb reads the
  # descriptors meanwhile; nobody crashes or hangs. 20 rounds, each a fresh pair of clients.
  cat >"$T/pair.sh" <<'SH'
Q=$1 D=$2
for i in $(seq 20); do
  timeout 60 "$Q" capture --usb --seconds 1 -o "$D/p1.y4m" 2>"$D/e1" & p=$!
  sleep .5
  timeout 60 "$Q" capture --usb --seconds 1 -o "$D/p2.y4m" 2>"$D/e2"; r2=$?
  rl=0
  if command -v lsusb >/dev/null; then timeout 30 lsusb -v -d f0c7:0710 >/dev/null 2>&1; rl=$?; fi
  wait $p; r1=$?
  echo "$r1 $r2 $rl $(cat "$D/e1" "$D/e2" | grep -c 'cannot claim interface 0: Resource busy')"
done
SH
  mkdir -p "$T/pair"
  run p sim usb -- bash "$T/pair.sh" "$QXCAM" "$T/pair" >"$T/pairs" 2>"$T/err" ||
    fail "two clients: sim usb failed: $(tail -3 "$T/err")"
  busy=0
  while read -r r1 r2 rl b; do
    # One of the two fails with 3 and the message when they overlap; never a signal or a hang.
    case "$r1 $r2 $b" in
      "0 0 0") ;;
      "0 3 1" | "3 0 1") busy=$((busy + 1)) ;;
      *) fail "two clients: exits $r1 $r2, $b busy messages: $(cat "$T/pair/e1" "$T/pair/e2" | tail -4)" ;;
    esac
    [ "$rl" = 0 ] || fail "lsusb beside a capture exited $rl"
  done <"$T/pairs"
  [ "$(wc -l <"$T/pairs")" = 20 ] || fail "two clients: $(wc -l <"$T/pairs") of 20 rounds ran"
  [ $busy -gt 0 ] || fail "two clients never overlapped: $(tr '\n' ';' <"$T/pairs")"
  [ -z "$(find "$T/pair" -name '*.tmp')" ] || fail "two clients left a temporary file"

  # --- unplugged mid-stream: the capture ends with the frames it had, exit 3, no hang ---
  # (at 5 s of bus time: a loaded machine may take seconds to open the stream; 300 frames last
  # about 10 s, so the unplug still comes mid-stream)
  run e sim usb --sim-faults unplug@5s -- "$QXCAM" capture --usb --frames 300 \
    -o "$T/u.y4m" 2>"$T/err"
  rc=$?
  [ $rc = 3 ] || fail "unplug: exit $rc, not 3: $(tail -3 "$T/err")"
  grep -q "camera was removed" "$T/err" || fail "unplug not reported: $(tail -3 "$T/err")"
  [ -s "$T/u.y4m" ] || fail "unplug: the frames before it are lost"
fi

if [ $fails -gt 0 ]; then
  echo "0 passed, $fails failed"
  exit 1
fi
echo "usb cli: all checks passed"
