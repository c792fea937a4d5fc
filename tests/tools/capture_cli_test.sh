#!/usr/bin/env bash
# qxcam capture, props and settings as a user runs them: exit codes and one-line errors, the
# settings store, and (when the driver is built: second argument 1) captures through it.
set -u
QXCAM=$1
WITH_DRIVER=${2:-0}
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
export XDG_STATE_HOME=$T/state
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }

# expect CODE TEXT -- command...: exit code and a one-line message containing TEXT on stderr.
expect() {
  local code=$1 text=$2
  shift 3
  "$QXCAM" "$@" >"$T/out" 2>"$T/err"
  local rc=$?
  if [ "$rc" != "$code" ]; then fail "$* exited $rc, not $code: $(cat "$T/err")"; return; fi
  if [ -n "$text" ] && ! grep -q -- "$text" "$T/err"; then fail "$*: no \"$text\" in: $(cat "$T/err")"; fi
}

R=$T/reg
# --- settings ---
"$QXCAM" settings show --registry "$R" >"$T/show" || fail "settings show on no store"
grep -q "none yet" "$T/show" || fail "settings show does not say the store is missing"
"$QXCAM" settings reset --registry "$R" >/dev/null || fail "settings reset"
"$QXCAM" settings show --registry "$R" >"$T/show" || fail "settings show"
for line in "ApplyRegistryValues *= 1 " "MaxWhitebalance *= 48 " "MaxShutterValue *= 3846 " \
            "AETYPE *= 2 " "AEMETHOD *= 2 " "Whitebalance *= 39 " "Brightness *= 128 "; do
  grep -q -- "$line" "$T/show" || fail "settings show lacks $line"
done
grep -A1 '^\[VIDEOPROCAMP\]' "$T/show" | grep -q absent || fail "VIDEOPROCAMP should be absent"
: >"$T/file"
expect 3 "settings store cannot be written" -- settings reset --registry "$T/file/reg"
# Without --registry the store lands under XDG_STATE_HOME.
"$QXCAM" settings reset >/dev/null && [ -f "$T/state/qxcam/registry/registry.txt" ] ||
  fail "the default store is not under XDG_STATE_HOME"

# settings set: each value within the range the driver takes, without the camera.
expect 0 "" -- settings set BandWidthSetting=5 'OPTION/AESETTING/AEMETHOD=3' --registry "$R"
"$QXCAM" settings show --registry "$R" | grep -q "BandWidthSetting *= 5 " || fail "settings set BandWidthSetting=5 not stored"
for bad in "BandWidthSetting=0:1..7" "AEMETHOD=9:0..3" "AEMETHOD=-1:0..3" "VIDEOPROCAMP\\Hue=361:0..360" \
           "Brightness=3:give the key" "Bogus=1:no stored setting" "AETYPE=two:not a number"; do
  expect 1 "${bad#*:}" -- settings set "${bad%%:*}" --registry "$R"
done
"$QXCAM" settings show --registry "$R" | grep -q "AEMETHOD *= 3 " || fail "a refused settings set changed the store"
# The camera's own values, as --set of capture and props: their real ranges.
for bad in "BandWidthSetting=0:1..7" "AEMETHOD=9:0..3" "VideoSetting=16:0..15" "RegistryRequest=7:code 1..21"; do
  expect 1 "out of range .*${bad#*:}" -- props --set "${bad%%:*}" --registry "$R"
done
"$QXCAM" settings reset --registry "$R" >/dev/null

# A home that cannot be written: the message says how to go elsewhere.
HOME=/proc XDG_STATE_HOME= "$QXCAM" capture --frames 1 >/dev/null 2>"$T/err"
[ $? = 3 ] && grep -q -- "give --registry DIR" "$T/err" || fail "unwritable HOME: $(cat "$T/err")"

# --- bad usage: exit 1 before anything runs ---
expect 1 "--format must be" -- capture --format MJPG --registry "$R"
expect 1 "--size must be" -- capture --size 320by240 --registry "$R"
expect 1 "not both" -- capture --frames 3 --seconds 1 --registry "$R"
expect 1 "--frames must be" -- capture --frames 0 --registry "$R"
expect 1 "no settable property" -- capture --set Zoom=3 --registry "$R"
expect 1 "not a number" -- capture --set Brightness=bright --registry "$R"
expect 1 "is a directory" -- capture -o "$T" --registry "$R"
expect 1 "only one output" -- capture -o - --stats - --registry "$R"
expect 1 "--speed" -- capture --speed 0 --registry "$R"
expect 1 "sim-faults" -- capture --sim-faults "wobble=3" --registry "$R"
# Options that cannot go together, and a --usb value that names nothing.
expect 1 "--scene is for the simulated camera" -- capture --usb --scene grey --registry "$R"
expect 1 "--sim-faults is for the simulated camera" -- capture --usb --sim-faults drop=0.1 --registry "$R"
expect 1 "--speed is for the simulated camera" -- capture --usb --speed 4 --registry "$R"
expect 1 "--y4m is for the simulated camera" -- props --usb --y4m "$T/file" --registry "$R"
expect 1 "--usb-detach goes with --usb" -- capture --usb-detach --registry "$R"
# A USB selector is checked by the USB host, which a build without libusb (the 32-bit one) lacks.
if "$QXCAM" capture --usb zz --registry "$R" 2>&1 | grep -q "without USB support"; then
  expect 3 "built without USB support" -- capture --usb zz --registry "$R"
else
  expect 1 "names no USB device" -- capture --usb zz --registry "$R"
fi
expect 1 "not expected: --debug-print" -- capture --debug-print --registry "$R"
expect 3 "--y4m: cannot open" -- capture --y4m "$T/missing.y4m" --registry "$R"
expect 1 "--y4m: .* is a directory" -- capture --y4m "$T" --registry "$R"
expect 3 "settings store cannot be written" -- capture --registry "$T/file/reg"
expect 3 "settings store cannot be written" -- props --registry "$T/file/reg"

if [ "$WITH_DRIVER" != 1 ]; then
  expect 3 "without the camera driver" -- capture --registry "$R"
  [ $fails = 0 ] && echo "all capture CLI checks passed (no driver built: captures skipped)"
  exit $((fails > 0))
fi

# --- captures through the driver ---
S="--registry $T/store --state $T/root"
# Reports that cannot be written (a full disk) fail with 3, as every output does.
for cmd in "props $S" "list" "settings show --registry $T/store" "capture --list-formats $S"; do
  # shellcheck disable=SC2086
  "$QXCAM" $cmd >/dev/full 2>"$T/err"
  rc=$?
  [ $rc = 3 ] && grep -q "cannot write standard output" "$T/err" || fail "$cmd into /dev/full: exit $rc"
done
"$QXCAM" capture --list-formats $S >"$T/formats" || fail "--list-formats"
[ "$(grep -c -E '^[0-9]+ +(RGB24|I420|IYUV) ' "$T/formats")" = 15 ] || fail "15 offered formats: $(cat "$T/formats")"
expect 1 "not offered" -- capture --format RGB24 --size 100x100 $S
expect 1 "not offered" -- capture --format QXV3 --size 320x240 $S
[ -f "$T/store/registry.txt" ] || fail "first use did not install the settings store"

# I420 to a y4m file, raw bytes, stats and the usb log.
"$QXCAM" capture --format I420 --size 320x240 --frames 8 -o "$T/a.y4m" --raw "$T/a.raw" \
  --stats "$T/a.json" --usb-log "$T/usb.jsonl" $S 2>"$T/err" || fail "I420 capture: $(cat "$T/err")"
head -c 40 "$T/a.y4m" | grep -q "YUV4MPEG2 W320 H240" || fail "y4m header"
[ "$(stat -c %s "$T/a.raw")" = $((8 * 115200)) ] || fail "raw size $(stat -c %s "$T/a.raw")"
python3 - "$T/a.json" "$T/usb.jsonl" <<'PY' || fail "stats or usb log"
import json, sys
s = json.load(open(sys.argv[1]))
assert s["frames_delivered"] == 8, s
assert s["reads_queued"] == s["reads_completed"], s
for k in ("frames_empty", "drop_count", "resets"):
    assert k in s, k
lines = [json.loads(l) for l in open(sys.argv[2])]
assert lines and all(set(l) >= {"bmRequestType", "bRequest", "wValue", "wIndex", "wLength", "data"} for l in lines)
# group 2 register 1 gets its capture bit at start.
assert any(l["bRequest"] == 2 and l["wIndex"] == 1 and l["bmRequestType"] == 0x40 for l in lines)
PY

# RGB24 to stdout: 4:4:4; PNGs.
"$QXCAM" capture --format RGB24 --size 176x144 --frames 3 -o - --png "$T/png" $S >"$T/b.y4m" \
  2>"$T/err" || fail "RGB24 capture: $(cat "$T/err")"
head -c 60 "$T/b.y4m" | grep -q "W176 H144 .* C444" || fail "RGB y4m should be 4:4:4"
[ "$(ls "$T/png" | wc -l)" = 3 ] || fail "3 PNGs"

# A snapshot during an I420 stream lands in the state directory.
"$QXCAM" capture --format I420 --size 160x120 --frames 12 --snapshot-at 4 $S 2>"$T/err" ||
  fail "snapshot capture: $(cat "$T/err")"
[ "$(stat -c %s "$T/root/snap.dat" 2>/dev/null)" = 28800 ] || fail "snap.dat: $(cat "$T/err")"
grep -q "snap.dat" "$T/err" || fail "the summary does not say where snap.dat is"
expect 0 "snapshot-at 50 comes after the last of --frames 10" -- capture --frames 10 \
  --snapshot-at 50 $S

# The first run on a new store gives a normal picture (not the flat grey of a store whose
# DEFAULT key is missing), and Brightness moves it the right way.
luma() {  # mean and spread of the last frame's Y plane of a 4:2:0 y4m
  python3 - "$1" <<'PY'
import sys
d = open(sys.argv[1], "rb").read()
h = d[:d.index(b"\n")].split()
w, hh = int(h[1][1:]), int(h[2][1:])
size = w * hh * 3 // 2
y = d[len(d) - size:len(d) - size + w * hh]
m = sum(y) / len(y)
sd = (sum((v - m) ** 2 for v in y[::7]) / len(y[::7])) ** 0.5
print(int(m), int(sd))
PY
}
"$QXCAM" capture --frames 45 -o "$T/first.y4m" --registry "$T/fresh" --state "$T/root" \
  2>/dev/null || fail "first capture on a new store"
read -r mean spread <<<"$(luma "$T/first.y4m")"
[ "$spread" -gt 20 ] && [ "$mean" -gt 40 ] && [ "$mean" -lt 215 ] ||
  fail "first run's picture: mean $mean, spread $spread"
"$QXCAM" capture --frames 60 -o "$T/dark.y4m" --set Brightness=60 --registry "$T/b1" \
  --state "$T/root" 2>/dev/null || fail "Brightness=60"
"$QXCAM" capture --frames 60 -o "$T/bright.y4m" --set Brightness=200 --registry "$T/b2" \
  --state "$T/root" 2>/dev/null || fail "Brightness=200"
read -r dark _ <<<"$(luma "$T/dark.y4m")"
read -r bright _ <<<"$(luma "$T/bright.y4m")"
[ "$dark" -lt $((bright - 30)) ] || fail "Brightness 60 gives mean $dark, 200 gives $bright"

# A store without any keys, which the driver may not create: built-in values, a warning, no
# crash, and the store stays without keys.
mkdir -p "$T/bare"
"$QXCAM" capture --frames 5 --no-install --registry "$T/bare" --state "$T/root" \
  2>"$T/err" || fail "capture on a store without keys: $(cat "$T/err")"
grep -q "has no keys" "$T/err" || fail "no warning about the store without keys"
"$QXCAM" settings show --registry "$T/bare" | grep -q "ApplyRegistryValues" &&
  fail "--no-install wrote the control key"

# Settings persist: a Brightness set is saved and shown by props.
"$QXCAM" capture --frames 2 --set Brightness=150 $S 2>/dev/null || fail "capture --set"
"$QXCAM" props $S >"$T/props" 2>/dev/null || fail "props"
grep -E "^Brightness +procamp +0\.\.255 +128 +150 " "$T/props" >/dev/null || fail "props: $(cat "$T/props")"
expect 1 "out of range" -- capture --set Brightness=256 $S
# One value, and every control with its type, range, step, default, value and flags, as JSON.
"$QXCAM" props --get brightness --get Contrast $S 2>/dev/null >"$T/get" || fail "props --get"
[ "$(cat "$T/get")" = "$(printf 'Brightness=150\nContrast=64')" ] || fail "props --get: $(cat "$T/get")"
expect 1 "no property" -- props --get Zoom $S
# A value the driver only takes shows as stored; a registry request the close undoes says so.
"$QXCAM" props --set VideoSetting=1 $S 2>/dev/null | grep -Eq "^VideoSetting .* 1 \(stored\)" ||
  fail "props does not show the stored VideoSetting"
expect 0 "saves over it when the stream closes" -- props --set RegistryRequest=$((5 * 65536)) $S
expect 1 "only set" -- props --get SnapshotCount $S
"$QXCAM" props --json $S 2>/dev/null >"$T/props.json" &&
  "$QXCAM" list --json >"$T/list.json" 2>/dev/null &&
  "$QXCAM" capture --list-formats --json $S >"$T/formats.json" 2>/dev/null || fail "--json"
python3 - "$T/props.json" "$T/list.json" "$T/formats.json" <<'PY' || fail "--json output"
import json, sys
props = {c["name"]: c for c in json.load(open(sys.argv[1]))}
b = props["Brightness"]
assert (b["type"], b["minimum"], b["maximum"], b["step"], b["default"], b["current"]) == ("int", 0, 255, 1, 128, 150), b
assert props["Gamma"]["type"] == "bool" and props["WhiteBalance"]["auto"] in (True, False)
assert props["BandWidthSetting"]["minimum"] == 1 and props["SnapshotCount"]["flags"] == ["write"]
assert [d["kind"] for d in json.load(open(sys.argv[2]))] == ["sim"]
assert len(json.load(open(sys.argv[3]))) == 15
PY
# A stored value that keeps the driver from opening the pin (written by an older qxcam or by
# hand) is named with the command that mends it; that command works without the camera.
sed -i 's/^BandWidthSetting=dword:.*/BandWidthSetting=dword:00000000/' "$T/store/registry.txt"
expect 3 "holds QX710BCONTROL.BandWidthSetting = 0 (range 1..7): qxcam settings set" -- \
  props --set AEMETHOD=2 $S
expect 3 "BandWidthSetting = 0" -- capture --frames 2 $S
"$QXCAM" settings set BandWidthSetting=7 --registry "$T/store" >/dev/null || fail "settings set cannot mend the store"
expect 0 "" -- props $S

# The camera removed mid-capture: non-zero exit, whole frames only.
expect 3 "removed" -- capture --format I420 --size 160x120 --frames 1000 -o "$T/c.y4m" \
  --sim-faults unplug@2500 $S
python3 - "$T/c.y4m" <<'PY' || fail "y4m after removal is not whole frames"
import sys
d = open(sys.argv[1], "rb").read()
h = d.index(b"\n") + 1
assert (len(d) - h) % (6 + 28800) == 0 and len(d) > h
PY

# The y4m keeps camera time at its 30 frames/s: at 640x480 the camera sends about 16 a second,
# and every slot without a frame (a drop) repeats one, so 2 s of capture is about 60 frames.
"$QXCAM" capture --size 640x480 --seconds 2 -o "$T/big.y4m" --stats "$T/big.json" $S 2>"$T/err" ||
  fail "640x480 capture: $(tail -1 "$T/err")"
python3 - "$T/big.y4m" "$T/big.json" <<'PY' || fail "640x480 y4m does not keep time: $(tail -2 "$T/err")"
import json, sys
d = open(sys.argv[1], "rb").read()
s = json.load(open(sys.argv[2]))
n = (len(d) - d.index(b"\n") - 1) // (6 + 640 * 480 * 3 // 2)
assert b" F30:1 " in d[:80]
assert s["frames_dropped"] > 0 and n == s["frames_delivered"] + s["frames_dropped"], (n, s)
# About as long as the capture: the frames delivered alone are half of it. (A machine so loaded
# that the camera's last frames come after the end loses those slots; hence the margin.)
assert 0.7 * 30 * s["seconds"] <= n <= 30 * s["seconds"] + 3, (n, s)
PY

# Controls changed while a capture runs, through --control-fifo: applied, a bad line skipped.
mkfifo "$T/ctl"
"$QXCAM" capture --frames 150 --control-fifo "$T/ctl" $S 2>"$T/err" &
pid=$!
printf 'Zoom=3\nBrightness=40\n' | timeout 60 tee "$T/ctl" >/dev/null || fail "--control-fifo not read"
wait $pid || fail "capture --control-fifo: $(tail -1 "$T/err")"
grep -q "set Brightness=40" "$T/err" && grep -q "control-fifo: .*Zoom" "$T/err" ||
  fail "--control-fifo lines: $(grep -v frames "$T/err")"
[ "$("$QXCAM" props --get Brightness $S 2>/dev/null)" = Brightness=40 ] || fail "--control-fifo value not kept"
expect 1 "not a FIFO" -- capture --control-fifo "$T/file" $S
"$QXCAM" capture --frames 1 --set Brightness=150 $S 2>/dev/null

# A failed capture never replaces what was there: with no frame nothing is written; cut short by
# the camera, a new name keeps the frames, an existing file stays and the frames go beside it.
echo precious >"$T/k.y4m"
expect 3 "no frame arrived" -- capture --frames 30 -o "$T/k.y4m" --raw "$T/k.raw" \
  --sim-faults drop=0.9 $S
[ "$(cat "$T/k.y4m")" = precious ] || fail "a capture without frames replaced its output"
[ -e "$T/k.raw" ] && fail "a capture without frames left a raw file"
echo precious >"$T/p.y4m"
expect 3 "kept: *$T/p.y4m.partial" -- capture --size 160x120 --frames 1000 -o "$T/p.y4m" \
  --raw "$T/p.raw" --sim-faults unplug@2500 $S
[ "$(cat "$T/p.y4m")" = precious ] || fail "a capture cut short replaced its output"
[ -s "$T/p.y4m.partial" ] && [ -s "$T/p.raw" ] || fail "a capture cut short lost its frames"
[ -z "$(find "$T" -name '*.tmp')" ] || fail "a failed capture left a temporary file"

# SIGTERM (or Ctrl-C) stops at a frame boundary: exit 130, the video finished with whole frames
# (a background job of a script ignores SIGINT, so the test sends SIGTERM).
"$QXCAM" capture --format I420 --size 160x120 --frames 100000 -o "$T/i.y4m" $S 2>"$T/err" &
pid=$!
sleep 3
kill -TERM $pid
wait $pid
rc=$?
[ $rc = 130 ] || fail "SIGTERM: exit $rc, not 130: $(tail -1 "$T/err")"
python3 - "$T/i.y4m" <<'PY' || fail "y4m after SIGTERM is not whole frames"
import sys
d = open(sys.argv[1], "rb").read()
h = d.index(b"\n") + 1
assert (len(d) - h) % (6 + 28800) == 0 and len(d) > h
PY

# Faults on the wire: every frame asked for still arrives, reads queued = completed.
for faults in "drop=0.01,crc=0.01,fail-transfer@1800" "stall=ep81@2100,disable@2400"; do
  "$QXCAM" capture --frames 90 --stats "$T/f.json" --sim-faults "$faults" $S 2>"$T/err" ||
    fail "capture with $faults: $(tail -1 "$T/err")"
  python3 -c "import json,sys; s=json.load(open('$T/f.json')); assert s['frames_delivered']==90 and s['reads_queued']==s['reads_completed'] and s['resets']>=1, s" ||
    fail "stats after $faults"
done

# A stalled video engine alone (no error marks the stream): the driver resets it after a read
# time-out, and the capture waits for that instead of giving up first.
"$QXCAM" capture --seconds 20 --speed 2 --stats "$T/s.json" --sim-faults stall=ep81@1s $S \
  2>"$T/err" || fail "capture through a video stall: $(tail -1 "$T/err")"
python3 -c "import json,sys; s=json.load(open('$T/s.json')); assert s['resets']>=1 and s['frames_delivered']>0, s" ||
  fail "stats after a video stall"

[ $fails = 0 ] && echo "all capture CLI checks passed"
exit $((fails > 0))
