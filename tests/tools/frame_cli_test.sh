#!/usr/bin/env bash
# qxcam frame encode/decode/info and demo: exit codes, output sizes, messages.
set -uo pipefail
qxcam=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# expect CODE SIZE|- OUTFILE -- ARGS...: runs qxcam ARGS, checks the exit code and the size of
# OUTFILE (- for no size check).
expect() {
  local code=$1 size=$2 out=$3
  shift 4
  "$qxcam" "$@" >"$dir/stdout" 2>"$dir/stderr"
  local rc=$?
  if [[ $rc != "$code" ]]; then
    fail "qxcam $* exited $rc, expected $code: $(cat "$dir/stderr")"
    return
  fi
  if [[ $size != - ]]; then
    local got
    got=$(stat -c %s "$out" 2>/dev/null || echo missing)
    [[ $got == "$size" ]] || fail "qxcam $*: $out has $got bytes, expected $size"
  fi
}
one_line_error() {
  [[ $(wc -l <"$dir/stderr") == 1 && -s $dir/stderr ]] || fail "$1: stderr is not one line: $(cat "$dir/stderr")"
}

S=1023
expect 0 - - -- demo --out "$dir/demo"
grep -q "320x240 QXV4" "$dir/stdout" || fail "demo does not report 320x240 QXV4"
pic=$dir/demo/scene_320x240.yuv
small=$dir/demo/scene_160x120.yuv
[[ $(stat -c %s "$pic") == 115200 ]] || fail "demo scene has the wrong size"
head -c 30 "$dir/demo/320x240_QXV4.y4m" | grep -q "^YUV4MPEG2 W320 H240" || fail "y4m header"

# encode
expect 0 $((20 * S)) "$dir/c.raw" -- frame encode --size 320x240 --packet-size $S --format QXV4 "$pic" "$dir/c.raw"
expect 0 $((113 * S)) "$dir/u.raw" -- frame encode --size 320x240 --packet-size $S --uncompressed --button "$pic" "$dir/u.raw"
expect 0 - - -- frame encode --size 320x240 --packet-size $S --quant C00001 "$pic" "$dir/q.raw"
expect 0 - - -- frame encode --size 160x120 --packet-size 64 --quant 0x000001 "$small" "$dir/s.raw"
expect 1 - - -- frame encode --size 320x240 --packet-size $S "$pic" "$dir/x.raw"
one_line_error "encode without a word"
expect 1 - - -- frame encode --size 176x144 --packet-size $S --uncompressed "$pic" "$dir/x.raw"
expect 1 - - -- frame encode --size 320x240 --packet-size $S --quant 1000000 "$pic" "$dir/x.raw"
expect 1 - - -- frame encode --size 320x240 --packet-size $S --format QXV8 "$pic" "$dir/x.raw"
expect 1 - - -- frame encode --size 160x120 --packet-size $S --uncompressed "$pic" "$dir/x.raw"
one_line_error "encode of a picture of the wrong size"
expect 1 - - -- frame encode --size 320x240 --packet-size 4 --uncompressed "$pic" "$dir/x.raw"
expect 1 - - -- frame encode --size 320x240 --packet-size $S --uncompressed "$dir/missing.yuv" "$dir/x.raw"
one_line_error "encode of a missing file"
[[ -e $dir/x.raw ]] && fail "a failed encode left an output file"

# decode: the bytes the driver delivers
dec() { expect "$1" "$2" "$dir/o" -- frame decode --packet-size $S "${@:3}" "$dir/o"; }
dec 0 115200 --size 320x240 --format I420 "$dir/c.raw"
dec 0 115200 --size 320x240 --format IYUV --mirror --contrast 80 --aemethod 0 "$dir/c.raw"
dec 0 200000 --size 320x240 --format I420 --buffer-length 200000 "$dir/c.raw"
dec 0 115200 --size 320x240 --format I420 "$dir/u.raw"
cmp -s "$dir/o" "$pic" || fail "an uncompressed frame does not decode to the picture"
dec 0 230400 --size 320x240 --format RGB24 "$dir/c.raw"
dec 0 230400 --size 320x240 --format RGB24 --scalar "$dir/c.raw"
dec 0 304128 --size 352x288 --format RGB24 "$dir/c.raw"
dec 0 152064 --size 352x288 --format I420 "$dir/u.raw"
dec 0 153600 --size 320x240 --format RGB565 "$dir/u.raw"
dec 0 115200 --size 352x288 --format QXV0 "$dir/u.raw"
dec 0 115200 --size 320x240 --format QXV3 --snapshot-count 2 "$dir/c.raw"
[[ $(od -An -tu1 -j3 -N1 "$dir/o" | tr -d ' ') == 2 ]] || fail "stored QXV form lacks the snapshot count"
# empty frames: exit 2, empty OUT, one line on stderr
head -c $((5 * S)) "$dir/c.raw" >"$dir/cut.raw"
dec 2 0 --size 320x240 --format I420 "$dir/cut.raw"
one_line_error "decode of a cut frame"
dec 2 0 --size 640x480 --format RGB24 "$dir/c.raw"
cp "$dir/c.raw" "$dir/bad.raw"
printf '\x07' | dd of="$dir/bad.raw" bs=1 seek=$((3 * S)) conv=notrunc status=none
dec 2 0 --size 320x240 --format I420 "$dir/bad.raw"
grep -q "packet 3" "$dir/stderr" || fail "the sequence error does not name the packet: $(cat "$dir/stderr")"
dec 2 0 --size 320x240 --format I420 --buffer-length 1000 "$dir/c.raw"
# errors: exit 1
dec 1 - --size 320x200 --format I420 "$dir/c.raw"
dec 1 - --size 320x240 --format YUY2 "$dir/c.raw"
dec 1 - --size 320x240 --format I420 "$dir/missing.raw"
head -c 100 "$dir/c.raw" >"$dir/tiny.raw"
dec 1 - --size 320x240 --format I420 "$dir/tiny.raw"
one_line_error "decode of a short input"
head -c $((5 * S + 3)) "$dir/c.raw" >"$dir/odd.raw"
dec 1 - --size 320x240 --format I420 "$dir/odd.raw"
dec 1 - --size 320x240 --format I420 --snapshot-count 300 "$dir/c.raw"
dec 1 - --size 320x240 --format I420 --buffer-length 0 "$dir/c.raw"

# info
expect 0 - - -- frame info --packet-size $S "$dir/c.raw"
grep -q "0xC02815" "$dir/stdout" || fail "info does not show the QuantWord"
grep -q "at 320x240:  decodes" "$dir/stdout" || fail "info: $(cat "$dir/stdout")"
expect 0 - - -- frame info --packet-size $S --size 352x288 "$dir/u.raw"
grep -q "button pressed" "$dir/stdout" || fail "info does not show the snapshot bit"
expect 0 - - -- frame info --packet-size $S "$dir/bad.raw"
grep -q "packet 3 carries 7" "$dir/stdout" || fail "info does not show the sequence error"
expect 1 - - -- frame info --packet-size $S "$dir/tiny.raw"

# help everywhere
for cmd in "" "frame" "frame encode" "frame decode" "frame info" "demo"; do
  # shellcheck disable=SC2086
  expect 0 - - -- $cmd --help
done

if ((failures)); then
  echo "$failures failures" >&2
  exit 1
fi
echo "all qxcam frame checks passed"
