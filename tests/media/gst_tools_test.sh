#!/usr/bin/env bash
# qxcamsrc as a user meets it through the GStreamer tools: gst-inspect-1.0 finds it on
# GST_PLUGIN_PATH, gst-launch-1.0 writes 30 PNG pictures of the scene, and
# gst-device-monitor-1.0 lists the camera under Video/Source with a pipeline that opens it.
#   gst_tools_test.sh PLUGIN_DIR
set -uo pipefail
plugin_dir=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/qxcam-gst-tools.XXXXXX")
trap 'rm -rf "$work"' EXIT
export GST_PLUGIN_PATH=$plugin_dir GST_REGISTRY=$work/registry.bin XDG_STATE_HOME=$work/state
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# gst-inspect: the element, its properties and its caps.
if ! gst-inspect-1.0 qxcamsrc >"$work/inspect.txt" 2>&1; then
  fail "gst-inspect-1.0 qxcamsrc: $(cat "$work/inspect.txt")"
fi
for want in "Source/Video" "device  " "scene  " "sim-faults  " "brightness  " "white-balance  " \
            "GstColorBalance" "format: I420" "format: BGR"; do
  grep -qF -- "$want" "$work/inspect.txt" || fail "gst-inspect-1.0 qxcamsrc does not show '$want'"
done

# 30 PNG pictures of the test scene; each is 320x240 (IHDR) and not a flat picture: a flat one
# compresses to well under 2 KB, the test scene's bars and patches do not.
mkdir "$work/png"
if ! timeout 300 gst-launch-1.0 -q qxcamsrc num-buffers=30 ! videoconvert ! pngenc ! \
     multifilesink location="$work/png/%02d.png" >"$work/launch.txt" 2>&1; then
  fail "gst-launch-1.0 qxcamsrc ... pngenc: $(cat "$work/launch.txt")"
fi
count=$(find "$work/png" -name '*.png' | wc -l)
[ "$count" -eq 30 ] || fail "gst-launch-1.0 wrote $count pictures, not 30"
for f in "$work"/png/*.png; do
  [ -f "$f" ] || continue
  size=$(od -An -tx1 -j16 -N8 "$f" | tr -d ' \n')
  [ "$size" = 00000140000000f0 ] ||
    { fail "$(basename "$f") is not 320x240 (IHDR $size)"; break; }
  [ "$(stat -c %s "$f")" -gt 2048 ] || { fail "$(basename "$f") is a flat picture"; break; }
done
# The grey scene is flat: its pictures are much smaller, so the sizes above do show the scene.
timeout 300 gst-launch-1.0 -q qxcamsrc scene=grey num-buffers=3 ! videoconvert ! pngenc ! \
  multifilesink location="$work/grey%02d.png" >/dev/null 2>&1
grey=$(stat -c %s "$work/grey02.png" 2>/dev/null || echo 0)
test_size=$(stat -c %s "$work/png/29.png" 2>/dev/null || echo 0)
[ "$grey" -gt 0 ] && [ "$grey" -lt $((test_size / 2)) ] ||
  fail "the grey scene's picture ($grey bytes) is not much smaller than the test scene's ($test_size)"

# A request the camera cannot meet fails with a clear message: gst-launch-1.0 itself refuses to
# link it (the element's caps are fixed; its own message is checked by gst_element_test).
if timeout 120 gst-launch-1.0 qxcamsrc num-buffers=1 ! video/x-raw,width=800,height=600 ! \
   fakesink >"$work/refused.txt" 2>&1; then
  fail "an 800x600 request succeeded"
fi
grep -q "qxcamsrc0 can't handle caps video/x-raw, width=(int)800, height=(int)600" \
  "$work/refused.txt" || fail "the refused request says: $(cat "$work/refused.txt")"

# The device monitor.
timeout 120 gst-device-monitor-1.0 Video/Source >"$work/monitor.txt" 2>&1
grep -q "name  *: qxcam simulated camera" "$work/monitor.txt" ||
  fail "gst-device-monitor-1.0 does not list the camera: $(cat "$work/monitor.txt")"
grep -q "gst-launch-1.0 qxcamsrc " "$work/monitor.txt" ||
  fail "gst-device-monitor-1.0 shows no pipeline for the camera: $(cat "$work/monitor.txt")"

[ $failures -eq 0 ] && echo "gst tools: all checks passed"
exit $((failures > 0))
