#!/usr/bin/env bash
# qxcam pipewire in a private PipeWire session (run this under pw_session.sh): the node is in the
# graph as a Video/Source camera with the camera's formats (pw-dump), and pipewiresrc receives
# 30 frames of the right size that show what qxcamsrc shows of the same still scene.
#   pipewire_node_test.sh QXCAM PLUGIN_DIR
set -uo pipefail
qxcam=$1 plugin_dir=$2
[ -n "${XDG_RUNTIME_DIR:-}" ] && [ -S "$XDG_RUNTIME_DIR/pipewire-0" ] ||
  { echo "pipewire_node_test.sh: no private PipeWire session (run it under pw_session.sh)" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/qxcam-pw-node.XXXXXX")
node_pid=
cleanup() {
  [ -n "$node_pid" ] && kill "$node_pid" 2>/dev/null && wait "$node_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
export GST_PLUGIN_PATH=$plugin_dir GST_REGISTRY=$work/registry.bin XDG_STATE_HOME=$work/state
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# A still scene with structure: four quadrants of different brightness and colour.
python3 - "$work/scene.y4m" <<'PY'
import sys
w, h = 320, 240
with open(sys.argv[1], "wb") as f:
    f.write(b"YUV4MPEG2 W320 H240 F30:1 Ip A1:1 C420jpeg\n")
    y = bytes((60 if x < w // 2 else 200) if r < h // 2 else (120 if x < w // 2 else 30)
              for r in range(h) for x in range(w))
    u = bytes((90 if x < w // 4 else 170) for r in range(h // 2) for x in range(w // 2))
    v = bytes((160 if r < h // 4 else 100) for r in range(h // 2) for x in range(w // 2))
    f.write(b"FRAME\n" + y + u + v)
PY

"$qxcam" pipewire --y4m "$work/scene.y4m" --name qxcam-test --description "qxcam test camera" \
  >"$work/node.txt" 2>&1 &
node_pid=$!
for _ in $(seq 600); do
  pw-cli ls Node 2>/dev/null | grep -q 'node.name = "qxcam-test"' && break
  kill -0 "$node_pid" 2>/dev/null || break
  sleep 0.1
done
pw-dump >"$work/dump.json" 2>/dev/null
python3 - "$work/dump.json" <<'PY' || fail "pw-dump: $(cat "$work/node.txt")"
import json, sys
objs = json.load(open(sys.argv[1]))
nodes = [o for o in objs if o.get("type", "").endswith("Node")
         and (o.get("info") or {}).get("props", {}).get("node.name") == "qxcam-test"]
if not nodes:
    sys.exit("no node named qxcam-test in pw-dump")
info = nodes[0]["info"]
props = info["props"]
problems = []
for key, want in (("media.class", "Video/Source"), ("media.role", "Camera"),
                  ("node.description", "qxcam test camera")):
    if props.get(key) != want:
        problems.append("%s is %r, not %r" % (key, props.get(key), want))
formats = {(p.get("format"), p.get("size", {}).get("width"), p.get("size", {}).get("height"))
           for p in info.get("params", {}).get("EnumFormat", [])}
for fmt in ("I420", "BGR"):
    for w, h in ((160, 120), (176, 144), (320, 240), (352, 288), (640, 480)):
        if (fmt, w, h) not in formats:
            problems.append("no EnumFormat %s %dx%d (have %s)" % (fmt, w, h, sorted(formats)))
rates = {json.dumps(p.get("framerate")) for p in info["params"]["EnumFormat"]}
if rates != {json.dumps({"num": 30, "denom": 1})}:
    problems.append("frame rates %s" % rates)
names = {p.get("name") for p in info.get("params", {}).get("PropInfo", [])}
if not {"Brightness", "Contrast", "Saturation", "Hue"} <= names:
    problems.append("controls %s" % names)
if problems:
    sys.exit("; ".join(problems))
PY

# 30 frames through pipewiresrc, and 30 from qxcamsrc of the same scene.
caps=video/x-raw,format=I420,width=320,height=240
timeout 120 gst-launch-1.0 -q pipewiresrc target-object=qxcam-test \
  stream-properties="props,media.type=Video,media.category=Capture,media.role=Camera" \
  num-buffers=30 ! $caps ! filesink location="$work/pw.yuv" >"$work/pwsrc.txt" 2>&1 ||
  fail "pipewiresrc: $(cat "$work/pwsrc.txt"); the node says: $(cat "$work/node.txt")"
timeout 120 gst-launch-1.0 -q qxcamsrc y4m="$work/scene.y4m" num-buffers=30 ! $caps ! \
  filesink location="$work/element.yuv" >"$work/qxcamsrc.txt" 2>&1 ||
  fail "qxcamsrc: $(cat "$work/qxcamsrc.txt")"
python3 - "$work/pw.yuv" "$work/element.yuv" <<'PY' || fail "the frames do not match"
import sys
frame = 320 * 240 * 3 // 2
pw, el = (open(p, "rb").read() for p in sys.argv[1:3])
if len(pw) != 30 * frame:
    sys.exit("pipewiresrc gave %d bytes, not 30 frames of %d" % (len(pw), frame))
last_pw, last_el = pw[-frame:], el[-frame:]
diff = sum(abs(a - b) for a, b in zip(last_pw, last_el)) / frame
def quadrant(buf, top, left):
    rows = range(0, 120) if top else range(120, 240)
    cols = range(0, 160) if left else range(160, 320)
    return sum(buf[r * 320 + c] for r in rows for c in cols) / (120 * 160)
q = [quadrant(last_pw, t, l) for t in (True, False) for l in (True, False)]
print("mean difference %.2f, quadrants %s" % (diff, ["%.0f" % v for v in q]))
if diff > 8:
    sys.exit("the node's last frame differs from qxcamsrc's by %.2f per sample" % diff)
# The camera shows the scene as a mirror does; either way the quadrants keep their contrasts.
if not (abs(q[0] - q[1]) > 60 and abs(q[2] - q[3]) > 40):
    sys.exit("the node's frame does not show the scene's quadrants: %s" % q)
PY

# A control set on the node reaches the camera: the node's Props are read back from it.
node_id=$(pw-cli ls Node | grep -B6 'node.name = "qxcam-test"' | grep -o 'id [0-9]*' | cut -d' ' -f2)
pw-cli set-param "$node_id" Props '{ brightness: 200 }' >/dev/null 2>&1
brightness=
for _ in $(seq 100); do
  brightness=$(pw-cli enum-params "$node_id" Props 2>/dev/null | grep -A1 'Props:brightness' |
               grep -o 'Int [0-9]*' | head -1)
  [ "$brightness" = "Int 200" ] && break
  sleep 0.1
done
[ "$brightness" = "Int 200" ] || fail "brightness set on node $node_id reads back as '$brightness'"

# SIGTERM ends the node cleanly (130), with what it sent.
kill -TERM "$node_pid"
wait "$node_pid"
rc=$?
node_pid=
[ $rc -eq 130 ] || fail "qxcam pipewire ended with $rc after SIGTERM: $(cat "$work/node.txt")"
grep -q "frames sent" "$work/node.txt" || fail "no summary: $(cat "$work/node.txt")"

[ $failures -eq 0 ] && echo "pipewire node: all checks passed"
exit $((failures > 0))
