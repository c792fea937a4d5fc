#!/usr/bin/env bash
# qxcam run as a user would: exit codes and messages (a table of commands), output files that
# stay safe (FIFOs, devices, links, failures), "-" for pipes, record/play, and Ctrl-C.
set -uo pipefail
qxcam=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# t CODE PATTERN ARGS...: runs qxcam ARGS; the exit code must be CODE and stderr must match the
# extended regular expression PATTERN ("" for any). No parser numbers, no container-library log
# lines and no parser boilerplate may reach the user.
t() {
  local code=$1 pattern=$2
  shift 2
  "$qxcam" "$@" >"$dir/stdout" 2>"$dir/stderr" </dev/null
  local rc=$?
  if [[ $rc != "$code" ]]; then
    fail "qxcam $* exited $rc, expected $code: $(cat "$dir/stderr")"
  elif [[ -n $pattern ]] && ! grep -Eq -- "$pattern" "$dir/stderr"; then
    fail "qxcam $*: stderr does not match '$pattern': $(cat "$dir/stderr")"
  fi
  if grep -Eq '\[avi @|Run with --help|A subcommand is required' "$dir/stderr"; then
    fail "qxcam $*: foreign message: $(cat "$dir/stderr")"
  fi
}
size_is() { # FILE BYTES
  local got
  got=$(stat -c %s "$1" 2>/dev/null || echo missing)
  [[ $got == "$2" ]] || fail "$1 has $got bytes, expected $2"
}
one_line_error() {
  [[ $(wc -l <"$dir/stderr") == 1 && -s $dir/stderr ]] || fail "$1: stderr is not one line: $(cat "$dir/stderr")"
}
no_temp_files() {
  local left
  left=$(find "$dir" -name '*.tmp' | head -3)
  [[ -z $left ]] || fail "$1: temporary files left behind: $left"
}

S=1023
t 0 "" demo --out "$dir/demo"
grep -q "320x240 QXV4" "$dir/stdout" || fail "demo does not report 320x240 QXV4"
pic=$dir/demo/scene_320x240.yuv
small=$dir/demo/scene_160x120.yuv
size_is "$pic" 115200
head -c 30 "$dir/demo/320x240_QXV4.y4m" | grep -q "^YUV4MPEG2 W320 H240" || fail "y4m header"

# --- the command line: one scheme of exit codes, our own messages --------------------------
t 1 "^qxcam: unknown command 'bogus'" bogus
t 1 "^qxcam: unknown command 'frame bogus'" frame bogus
t 1 "give a command: .*codec, demo, frame"
t 1 "give a command" frame
t 1 "^qxcam: unknown option '--bogus'" --bogus
t 1 "^qxcam: unknown option '--bogus'" sim --bogus=1
t 1 "^qxcam: frame decode: The following argument was not expected: --bogus" \
  frame decode --bogus --size 320x240 --packet-size $S --format I420 x y
t 1 "frame decode: --packet-size is required" frame decode --size 320x240 --format I420 x y
t 1 "record: --frames: Value 0 not in range" record --format QXV4 --frames 0 "$dir/x.avi"
t 0 "" --version
grep -Eq '^qxcam [0-9]+\.[0-9]+' "$dir/stdout" || fail "--version prints $(cat "$dir/stdout")"
for cmd in "" "frame" "frame encode" "frame decode" "frame info" "sim record" "record" "play" \
  "codec decode" "demo"; do
  # shellcheck disable=SC2086
  t 0 "" $cmd --help
  grep -q "Exit codes: 0 success; 1 bad usage" "$dir/stdout" || fail "qxcam $cmd --help lacks the exit codes"
done
for cmd in "frame decode" "codec decode" "play"; do
  # shellcheck disable=SC2086
  t 0 "" $cmd --help
  grep -q "other colour conversion" "$dir/stdout" || fail "qxcam $cmd --help: --scalar wording"
done
# The same ranges everywhere.
for opt in "--contrast 129" "--aemethod 4"; do
  # shellcheck disable=SC2086
  t 1 "not in range" frame decode --size 320x240 --packet-size $S --format I420 $opt "$pic" "$dir/x"
  # shellcheck disable=SC2086
  t 1 "not in range" record --format QXV4 --frames 1 $opt "$dir/x.avi"
done
[[ -e $dir/x.avi || -e $dir/x ]] && fail "a refused command left an output"

# --- frame encode ---------------------------------------------------------------------------
t 0 "" frame encode --size 320x240 --packet-size $S --format QXV4 "$pic" "$dir/c.raw"
size_is "$dir/c.raw" $((20 * S))
t 0 "" frame encode --size 320x240 --packet-size $S --uncompressed --button "$pic" "$dir/u.raw"
size_is "$dir/u.raw" $((113 * S))
t 0 "" frame encode --size 320x240 --packet-size $S --format qxv4 "$pic" "$dir/c2.raw"
cmp -s "$dir/c.raw" "$dir/c2.raw" || fail "--format qxv4 differs from QXV4"
t 0 "" frame encode --size 320x240 --packet-size $S --quant C00001 "$pic" "$dir/q.raw"
t 0 "" frame encode --size 160x120 --packet-size 64 --quant 0x000001 "$small" "$dir/s.raw"
t 1 "exactly one of" frame encode --size 320x240 --packet-size $S "$pic" "$dir/x.raw"
one_line_error "encode without a word"
t 1 "" frame encode --size 176x144 --packet-size $S --uncompressed "$pic" "$dir/x.raw"
t 1 "" frame encode --size 320x240 --packet-size $S --quant 1000000 "$pic" "$dir/x.raw"
t 1 "" frame encode --size 320x240 --packet-size $S --format QXV8 "$pic" "$dir/x.raw"
t 1 "" frame encode --size 320x240 --packet-size 4 --uncompressed "$pic" "$dir/x.raw"
t 2 "a 160x120 I420 picture is 28800 bytes" \
  frame encode --size 160x120 --packet-size $S --uncompressed "$pic" "$dir/x.raw"
one_line_error "encode of a picture of the wrong size"
t 3 "cannot open .*missing.yuv" frame encode --size 320x240 --packet-size $S --uncompressed "$dir/missing.yuv" "$dir/x.raw"
one_line_error "encode of a missing file"
[[ -e $dir/x.raw ]] && fail "a failed encode left an output file"

# --- frame decode: the bytes the driver delivers ------------------------------------------------
dec() { # CODE PATTERN SIZE ARGS...: decodes into $dir/o and checks its size (- for none)
  local code=$1 pattern=$2 bytes=$3
  shift 3
  t "$code" "$pattern" frame decode --packet-size $S "$@" "$dir/o"
  [[ $bytes == - ]] || size_is "$dir/o" "$bytes"
}
dec 0 "" 115200 --size 320x240 --format I420 "$dir/c.raw"
dec 0 "" 115200 --size 320x240 --format IYUV --mirror --contrast 80 --aemethod 0 "$dir/c.raw"
dec 0 "" 115200 --size 320x240 --format i420 --contrast 128 --aemethod 3 "$dir/c.raw"
dec 0 "" 200000 --size 320x240 --format I420 --buffer-length 200000 "$dir/c.raw"
dec 0 "" 115200 --size 320x240 --format I420 "$dir/u.raw"
cmp -s "$dir/o" "$pic" || fail "an uncompressed frame does not decode to the picture"
dec 0 "" 230400 --size 320x240 --format RGB24 "$dir/c.raw"
dec 0 "" 230400 --size 320x240 --format rgb24 --scalar "$dir/c.raw"
dec 0 "" 304128 --size 352x288 --format RGB24 "$dir/c.raw"
dec 0 "" 152064 --size 352x288 --format I420 "$dir/u.raw"
dec 0 "" 153600 --size 320x240 --format RGB565 "$dir/u.raw"
dec 0 "" 115200 --size 352x288 --format QXV0 "$dir/u.raw"
dec 0 "" 115200 --size 320x240 --format qxv3 --snapshot-count 2 "$dir/c.raw"
[[ $(od -An -tu1 -j3 -N1 "$dir/o" | tr -d ' ') == 2 ]] || fail "stored QXV form lacks the snapshot count"
# Empty frames: exit 2, one line, and OUT keeps what it held (the 115200 bytes from above).
head -c $((5 * S)) "$dir/c.raw" >"$dir/cut.raw"
dec 2 "empty frame" 115200 --size 320x240 --format I420 "$dir/cut.raw"
one_line_error "decode of a cut frame"
dec 2 "empty frame" 115200 --size 640x480 --format RGB24 "$dir/c.raw"
cp "$dir/c.raw" "$dir/bad.raw"
printf '\x07' | dd of="$dir/bad.raw" bs=1 seek=$((3 * S)) conv=notrunc status=none
dec 2 "packet 3" 115200 --size 320x240 --format I420 "$dir/bad.raw"
dec 2 "" 115200 --size 320x240 --format I420 --buffer-length 1000 "$dir/c.raw"
# A lone packet of noise is no frame, whatever its first byte says.
head -c $S /dev/urandom >"$dir/noise.raw"
printf '\x37' | dd of="$dir/noise.raw" bs=1 conv=notrunc status=none
dec 2 "not a start packet" 115200 --size 320x240 --format I420 "$dir/noise.raw"
printf '\x00' | dd of="$dir/noise.raw" bs=1 conv=notrunc status=none
printf '\x00' | dd of="$dir/noise.raw" bs=1 seek=5 conv=notrunc status=none # uncompressed
dec 2 "cut short" 115200 --size 320x240 --format I420 "$dir/noise.raw"
# Usage and input errors.
dec 1 "not an output size" - --size 320x200 --format I420 "$dir/c.raw"
dec 1 "--format must be" - --size 320x240 --format YUY2 "$dir/c.raw"
dec 3 "cannot open" - --size 320x240 --format I420 "$dir/missing.raw"
head -c 100 "$dir/c.raw" >"$dir/tiny.raw"
dec 2 "less than one packet" - --size 320x240 --format I420 "$dir/tiny.raw"
one_line_error "decode of a short input"
head -c $((5 * S + 3)) "$dir/c.raw" >"$dir/odd.raw"
dec 2 "whole number" - --size 320x240 --format I420 "$dir/odd.raw"
dec 1 "not in range" - --size 320x240 --format I420 --snapshot-count 300 "$dir/c.raw"
dec 1 "" - --size 320x240 --format I420 --buffer-length 0 "$dir/c.raw"
dec 1 "is a directory" - --size 320x240 --format I420 "$dir"
no_temp_files "failed decodes"

# --- outputs that are not plain files, and "-" --------------------------------------------
D=(frame decode --size 320x240 --packet-size $S --format I420)
"$qxcam" "${D[@]}" "$dir/c.raw" "$dir/want.yuv" >/dev/null
t 0 "" "${D[@]}" "$dir/c.raw" /dev/null
[[ -c /dev/null ]] || fail "/dev/null is no longer a device"
mkfifo "$dir/fifo"
cat "$dir/fifo" >"$dir/from-fifo" &
t 0 "" "${D[@]}" "$dir/c.raw" "$dir/fifo"
wait
[[ -p $dir/fifo ]] || fail "the FIFO was replaced"
cmp -s "$dir/from-fifo" "$dir/want.yuv" || fail "the FIFO's reader did not get the picture"
echo old >"$dir/target"
ln -s target "$dir/link"
t 0 "" "${D[@]}" "$dir/c.raw" "$dir/link"
[[ -L $dir/link ]] || fail "the symbolic link was replaced"
cmp -s "$dir/target" "$dir/want.yuv" || fail "the link's target was not written"
ln -s nowhere "$dir/dangling"
t 1 "symbolic link to nothing" "${D[@]}" "$dir/c.raw" "$dir/dangling"
[[ -L $dir/dangling && ! -e $dir/nowhere ]] || fail "the dangling link was touched"
echo keep >"$dir/ro.yuv"
chmod 640 "$dir/ro.yuv"
t 0 "" "${D[@]}" "$dir/c.raw" "$dir/ro.yuv"
[[ $(stat -c %a "$dir/ro.yuv") == 640 ]] || fail "a replaced file lost its permissions"
# Pipes: picture -> encode -> decode -> picture, the reports on stderr.
"$qxcam" frame encode --size 320x240 --packet-size $S --uncompressed - - <"$pic" 2>"$dir/e1" |
  "$qxcam" "${D[@]}" - - 2>"$dir/e2" >"$dir/piped.yuv"
cmp -s "$dir/piped.yuv" "$pic" || fail "encode - - | decode - - does not give the picture back"
grep -q "standard output" "$dir/e1" || fail "encode to - does not report on stderr"
[[ -e $dir/- ]] && fail "a file named - was made"
"$qxcam" frame info --packet-size $S - <"$dir/c.raw" >"$dir/info" || fail "frame info -"
grep -q "0xC02815" "$dir/info" || fail "frame info - does not read stdin"
no_temp_files "outputs"

# --- frame info -----------------------------------------------------------------------------
t 0 "" frame info --packet-size $S "$dir/c.raw"
grep -q "0xC02815" "$dir/stdout" || fail "info does not show the QuantWord"
grep -q "at 320x240:  decodes" "$dir/stdout" || fail "info: $(cat "$dir/stdout")"
t 0 "" frame info --packet-size $S --size 352x288 "$dir/u.raw"
grep -q "button pressed" "$dir/stdout" || fail "info does not show the snapshot bit"
t 0 "" frame info --packet-size $S "$dir/bad.raw"
grep -q "packet 3 carries 7" "$dir/stdout" || fail "info does not show the sequence error"
t 2 "less than one packet" frame info --packet-size $S "$dir/tiny.raw"
# A file of many frames: each is listed, none is a sequence error.
cat "$dir/c.raw" "$dir/u.raw" "$dir/c.raw" >"$dir/three.raw"
t 0 "" frame info --packet-size $S --size 320x240 "$dir/three.raw"
grep -q "^frames: *3" "$dir/stdout" || fail "info of three frames: $(cat "$dir/stdout")"
grep -q "^frame 1: .*packets 20..132 (113).*decodes at 320x240" "$dir/stdout" || fail "info frame 1: $(cat "$dir/stdout")"
grep -q "sequence" "$dir/stdout" && fail "info of three frames reports a sequence error"

# --- sim record ------------------------------------------------------------------------------
t 0 "" sim record --seconds 1 --size 160x120 --format qxv4 "$dir/sim.raw"
grep -q "not written: .*cut off at the end" "$dir/stdout" || fail "sim record does not say why frames are missing: $(cat "$dir/stdout")"
t 0 "" frame info --packet-size $S "$dir/sim.raw"
grep -q "^summary: .* frames decode" "$dir/stdout" || fail "info of a sim recording: $(cat "$dir/stdout")"
mkdir "$dir/split"
t 0 "" sim record --frames 3 --size 160x120 --split "$dir/split/f.raw"
grep -q "f-0000.raw .. .*f-0002.raw: 3 files, one 160x120 frame each" "$dir/stdout" || fail "split summary: $(cat "$dir/stdout")"
[[ -e $dir/split/f-0003.raw ]] && fail "--frames 3 wrote a fourth frame"
"$qxcam" sim record --frames 2 --size 160x120 - 2>"$dir/err" >"$dir/stdout-sim.raw"
size_is "$dir/stdout-sim.raw" $(($(stat -c %s "$dir/split/f-0000.raw") + $(stat -c %s "$dir/split/f-0001.raw")))
t 1 "cannot write them to standard output" sim record --split -
"$qxcam" sim record --frames 2 --size 160x120 --y4m - "$dir/from-y4m.raw" <"$dir/demo/scene_160x120.y4m" >/dev/null 2>&1 ||
  fail "sim record --y4m - does not read the scene from stdin"
t 0 "" frame info --packet-size 1023 "$dir/from-y4m.raw"
grep -q "^frames: *2" "$dir/stdout" || fail "sim record --y4m -: $(cat "$dir/stdout")"
t 1 "not in range" sim record --frames 0 "$dir/x.raw"
echo old >"$dir/keep.raw"
t 2 "no complete frame" sim record --seconds 0.01 "$dir/keep.raw"
[[ $(cat "$dir/keep.raw") == old ]] || fail "a failed sim record replaced its output"
no_temp_files "sim record"

# --- record and play --------------------------------------------------------------------------
t 0 "frames/s" record --format qxv7 --size 320x240 --frames 5 "$dir/q7.avi"
t 0 "" record --format QXV0 --size 320x240 --frames 5 "$dir/q0.avi"
# Stored QXV7 frames keep their real length: far smaller than uncompressed ones.
(($(stat -c %s "$dir/q7.avi") * 4 < $(stat -c %s "$dir/q0.avi"))) || fail "QXV7 chunks are not trimmed"
t 0 "5 frames of QXV7 320x240 played, 0 damaged" play --y4m "$dir/q7.y4m" "$dir/q7.avi"
# The frame rate in the y4m is the one measured (the uncompressed stream is far below 30).
t 0 "" play --y4m "$dir/q0.y4m" "$dir/q0.avi"
head -n1 "$dir/q0.y4m" | grep -q ' F30:1 ' && fail "the uncompressed recording claims 30 frames/s"
"$qxcam" play --y4m - "$dir/q7.avi" 2>/dev/null | cmp -s - "$dir/q7.y4m" || fail "play --y4m - differs"
"$qxcam" play --rgb - "$dir/q7.avi" 2>/dev/null >"$dir/q7.rgb"
size_is "$dir/q7.rgb" $((5 * 320 * 240 * 3))
t 1 "seekable" record --format QXV4 --frames 1 -
t 1 "seekable" record --format QXV4 --frames 1 "$dir/fifo"
[[ -p $dir/fifo ]] || fail "record replaced the FIFO"
t 1 "seekable" play --y4m "$dir/x.y4m" -
t 1 "names a folder" play --png - "$dir/q7.avi"
t 2 "is not an AVI file|Invalid data" play --y4m "$dir/x.y4m" "$dir/c.raw"
t 3 "cannot open" play --y4m "$dir/x.y4m" "$dir/missing.avi"
t 1 "is a directory" play --y4m "$dir/x.y4m" "$dir"
# An output that is the input (by name or through a link) is refused; the recording stays.
cp "$dir/q7.avi" "$dir/same.avi"
ln -s same.avi "$dir/same-link.avi"
for out in "--y4m $dir/same.avi" "--y4m $dir/same-link.avi" "--rgb $dir/same.avi"; do
  # shellcheck disable=SC2086
  t 1 "is the input file" play $out "$dir/same.avi"
  cmp -s "$dir/same.avi" "$dir/q7.avi" || fail "play $out replaced its own input"
done
# A cut-short file: exit 2, and the y4m from before stays.
head -c $(($(stat -c %s "$dir/q7.avi") / 2)) "$dir/q7.avi" >"$dir/half.avi"
cp "$dir/q7.y4m" "$dir/before.y4m"
t 2 "cut short" play --y4m "$dir/q7.y4m" "$dir/half.avi"
cmp -s "$dir/q7.y4m" "$dir/before.y4m" || fail "a failed play changed its output"
# --salvage: a recording killed before its index keeps the frames before the cut.
t 0 "cut short; the [0-9]+ frames before the cut were kept" play --salvage --y4m "$dir/salvaged.y4m" "$dir/half.avi"
[[ -s $dir/salvaged.y4m ]] || fail "play --salvage wrote nothing"
# Damaged frames: all of them -> exit 2; one of them -> a warning, exit 0.
le32() { od -An -tu4 -j "$2" -N4 "$1" | tr -d ' '; }
damage() { # AVI FRAME...: fills the compressed data of these chunks (after the header) with ones
  local avi=$1 movi at len i=0
  shift
  movi=$(grep -obUa movi "$avi" | head -1 | cut -d: -f1)
  at=$((movi + 4))
  for want in "$@"; do
    while ((i < want)); do
      len=$(le32 "$avi" $((at + 4)))
      at=$((at + 8 + len + (len & 1)))
      i=$((i + 1))
    done
    len=$(le32 "$avi" $((at + 4)))
    ((len > 10)) || { fail "damage: no chunk $want in $avi"; return; }
    head -c $((len - 10)) /dev/zero | tr '\0' '\377' |
      dd of="$avi" bs=4096 seek=$((at + 18)) oflag=seek_bytes conv=notrunc status=none
  done
}
t 0 "" record --format QXV4 --size 160x120 --frames 4 "$dir/d.avi"
cp "$dir/d.avi" "$dir/all.avi"
damage "$dir/all.avi" 0 1 2 3
t 2 "all 4 frames are damaged" play --y4m "$dir/x.y4m" "$dir/all.avi"
cp "$dir/d.avi" "$dir/one.avi"
damage "$dir/one.avi" 2
t 0 "warning: 1 of the 4 frames .* damaged" play --bmp "$dir/bmp" "$dir/one.avi"
# A name that promises another container is refused; pictures of an earlier run are pointed out.
t 1 "writes an AVI file" record --format QXV4 --frames 1 "$dir/x.mp4"
[[ -e $dir/x.mp4 ]] && fail "record wrote x.mp4"
t 0 "already holds 3 pictures" play --bmp "$dir/bmp" "$dir/d.avi"
[[ -e $dir/bmp/frame-000002.bmp ]] || fail "play --bmp: frame-000002.bmp"
rm -rf "$dir/bmp"
t 0 "warning: 1 of the 4 frames .* damaged" play --bmp "$dir/bmp" "$dir/one.avi"
[[ -e $dir/bmp/frame-000002.bmp ]] && fail "a damaged frame got a picture"
[[ -e $dir/bmp/frame-000003.bmp ]] || fail "the frame after a damaged one got no picture"
no_temp_files "record and play"

# --- exit codes of streams and reports: a full disk or a reader that goes away is exit 3 ------
full() { # ARGS...: qxcam ARGS with standard output on a full device
  "$qxcam" "$@" >/dev/full 2>"$dir/stderr"
  local rc=$?
  [[ $rc == 3 ]] && grep -q "standard output" "$dir/stderr" ||
    fail "qxcam $* into /dev/full exited $rc: $(tail -1 "$dir/stderr")"
}
full --help
full play --help
full --version
full frame info --packet-size $S "$dir/c.raw"
full demo --out "$dir/demo2"
full play --y4m - "$dir/q7.avi"
full frame decode --size 320x240 --packet-size $S --format I420 "$dir/c.raw" -
for cmd in "play --y4m - $dir/q7.avi" "sim record --frames 300 -"; do
  # shellcheck disable=SC2086
  "$qxcam" $cmd 2>"$dir/stderr" | head -c 1000 >/dev/null
  rc=${PIPESTATUS[0]}
  [[ $rc == 3 ]] && grep -q "Broken pipe" "$dir/stderr" ||
    fail "qxcam $cmd | head: exit $rc, not 3: $(tail -1 "$dir/stderr")"
done
# A --y4m scene: missing is a file that cannot be opened, a folder is bad usage, junk is bad input.
t 3 "cannot open" sim record --frames 1 --y4m "$dir/missing.y4m" "$dir/x.raw"
t 1 "is a directory" sim record --frames 1 --y4m "$dir" "$dir/x.raw"
t 2 "not a y4m file" sim record --frames 1 --y4m "$dir/c.raw" "$dir/x.raw"

# --- replacing a file as an ordinary user: the user's rights are checked before any work ------
if [[ $(id -u) == 0 ]] && command -v setpriv >/dev/null && setpriv --reuid=nobody \
  --regid="$(id -g nobody)" --clear-groups test -x "$qxcam" 2>/dev/null; then
  as_nobody() { setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups "$@"; }
  P=$dir/perm
  mkdir -p "$P/open" "$P/sticky"
  chmod 755 "$dir" "$P"
  chmod 777 "$P/open"
  chmod 1777 "$P/sticky"
  echo old >"$P/open/ro.avi"
  chown nobody "$P/open/ro.avi"
  chmod 444 "$P/open/ro.avi"
  echo old >"$P/sticky/root.avi"
  chmod 666 "$P/sticky/root.avi"
  for c in "open/ro.avi:Permission denied" "sticky/root.avi:sticky folder"; do
    f=$P/${c%%:*}
    as_nobody "$qxcam" record --format QXV4 --size 160x120 --seconds 3 "$f" >/dev/null 2>"$dir/stderr"
    rc=$?
    [[ $rc == 3 ]] && grep -q "${c#*:}" "$dir/stderr" || fail "nobody replacing $f: exit $rc: $(cat "$dir/stderr")"
    grep -q "frames" "$dir/stderr" && fail "nobody replacing $f: refused only after recording"
    [[ $(cat "$f") == old ]] || fail "nobody replaced $f"
  done
  # The owner stays where the user may keep it: root replacing nobody's file.
  echo old >"$P/open/theirs.avi"
  chown nobody:"$(id -g nobody)" "$P/open/theirs.avi"
  chmod 640 "$P/open/theirs.avi"
  t 0 "" record --format QXV4 --size 160x120 --frames 2 "$P/open/theirs.avi"
  [[ $(stat -c %U:%a "$P/open/theirs.avi") == nobody:640 ]] ||
    fail "a replaced file changed owner or mode: $(stat -c %U:%a "$P/open/theirs.avi")"
  # nobody's own file in a sticky folder is replaced.
  as_nobody "$qxcam" record --format QXV4 --size 160x120 --frames 2 "$P/sticky/mine.avi" 2>"$dir/stderr" &&
    as_nobody "$qxcam" record --format QXV4 --size 160x120 --frames 2 "$P/sticky/mine.avi" 2>"$dir/stderr" ||
    fail "nobody cannot replace its own file in a sticky folder: $(cat "$dir/stderr")"
  no_temp_files "replacing as nobody"
else
  echo "note: the permission checks need root and setpriv; skipped" >&2
fi

# --- Ctrl-C and SIGTERM: a finished file, the summary, exit 130 ---------------------------------
set -m # background jobs get the signals a terminal would send
wait_for() { # FILE PATTERN: waits (up to 60 s) until FILE matches PATTERN
  for _ in $(seq 600); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
stop_test() { # SIGNAL OUT ARGS...: runs qxcam ARGS in the background and stops it
  local sig=$1 out=$2
  shift 2
  "$qxcam" "$@" "$out" >"$dir/stop.out" 2>"$dir/stop.err" &
  local pid=$!
  wait_for "$dir/stop.err" "frames (" || fail "qxcam $*: no progress line"
  kill "-$sig" $pid
  wait $pid
  local rc=$?
  [[ $rc == 130 ]] || fail "qxcam $* stopped by $sig exited $rc: $(cat "$dir/stop.err")"
}
stop_test INT "$dir/long.raw" sim record --seconds 3600 --realtime --size 160x120
grep -q "stopped by a signal" "$dir/stop.err" || fail "sim record: no word of the stop"
grep -q "^camera:" "$dir/stop.out" || fail "sim record: no summary after the stop"
(($(stat -c %s "$dir/long.raw") % 1023 == 0)) || fail "sim record left a partial packet"
t 0 "" frame info --packet-size 1023 "$dir/long.raw"
grep -q "sequence" "$dir/stdout" && fail "sim record stopped inside a frame"
stop_test TERM "$dir/long.avi" record --format QXV4 --size 160x120 --seconds 3600
t 0 "0 damaged" play --y4m "$dir/long.y4m" "$dir/long.avi"
no_temp_files "stopped commands"
set +m

if ((failures)); then
  echo "$failures failures" >&2
  exit 1
fi
echo "all qxcam command-line checks passed"
