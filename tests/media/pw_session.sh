#!/usr/bin/env bash
# Runs a command inside a private PipeWire session: its own session D-Bus, pipewire and
# wireplumber, with XDG_RUNTIME_DIR (and the config and state folders) in a temporary folder. The
# three are stopped when the command ends, however it ends; the command gets at most
# QXCAM_PW_SECONDS (default 240) seconds.
#   pw_session.sh COMMAND [ARGS...]
set -uo pipefail
[ $# -gt 0 ] || { echo "pw_session.sh: give the command to run" >&2; exit 2; }
for tool in dbus-daemon pipewire wireplumber pw-cli; do
  command -v "$tool" >/dev/null || { echo "pw_session.sh: $tool is not installed" >&2; exit 2; }
done

dir=$(mktemp -d "${TMPDIR:-/tmp}/qxcam-pw.XXXXXX")
pids=()
stop() {
  local p
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    p=${pids[i]}
    kill "$p" 2>/dev/null || true
    # Give each a few seconds to leave, then end it.
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$dir"
}
trap stop EXIT
trap 'exit 130' INT TERM

mkdir -m 700 "$dir/run" "$dir/config" "$dir/state" "$dir/cache"
export XDG_RUNTIME_DIR=$dir/run XDG_CONFIG_HOME=$dir/config XDG_STATE_HOME=$dir/state \
       XDG_CACHE_HOME=$dir/cache PIPEWIRE_RUNTIME_DIR=$dir/run
export DBUS_SESSION_BUS_ADDRESS=unix:path=$dir/run/bus
unset PIPEWIRE_REMOTE

# wait_for SECONDS WHAT COMMAND...: polls COMMAND until it succeeds.
wait_for() {
  local seconds=$1 what=$2; shift 2
  for _ in $(seq $((seconds * 10))); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "pw_session.sh: $what did not come up within $seconds s; its log:" >&2
  cat "$dir"/*.log >&2
  exit 3
}

dbus-daemon --session --address="$DBUS_SESSION_BUS_ADDRESS" --nofork --nopidfile \
  >"$dir/dbus.log" 2>&1 &
pids+=($!)
wait_for 20 dbus-daemon test -S "$dir/run/bus"
pipewire >"$dir/pipewire.log" 2>&1 &
pids+=($!)
wait_for 30 pipewire pw-cli info 0
wireplumber >"$dir/wireplumber.log" 2>&1 &
pids+=($!)
# WirePlumber is up once it has its client on the core.
wait_for 30 wireplumber sh -c 'pw-cli ls Client | grep -q "application.name = .WirePlumber.$"'

timeout -k 5 "${QXCAM_PW_SECONDS:-240}" "$@"
rc=$?
[ $rc -eq 124 ] && echo "pw_session.sh: the command did not finish within ${QXCAM_PW_SECONDS:-240} s" >&2
exit $rc
