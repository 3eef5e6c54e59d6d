#!/usr/bin/env bash
# A headless desktop for one test file, run inside dbus-run-session:
#   dbus-run-session -- bash session.sh DIR WIDTHxHEIGHT
# Starts Xvfb (on a free display), openbox, xcompmgr and dunst, waits until each is up, then
# writes DIR/ready (shell assignments: DISPLAY, DBUS_SESSION_BUS_ADDRESS) and stays until its
# standard input closes or it gets SIGTERM; then it stops everything it started.
set -u

dir=${1:?session directory}
size=${2:-1920x1080}
pids=()

log() { printf 'session: %s\n' "$*" >&2; }

cleanup() {
  trap - EXIT TERM INT HUP
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill -TERM "${pids[i]}" 2>/dev/null; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -KILL "$pid" 2>/dev/null
  done
  wait 2>/dev/null
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
trap 'exit 129' HUP

# until SECONDS_LIMIT COMMAND...: retries COMMAND every 50 ms.
until_ok() {
  local limit=$1; shift
  local deadline=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || return 1
    sleep 0.05
  done
}

alive() { kill -0 "$1" 2>/dev/null; }

fail() { log "$*"; exit 1; }

: >"$dir/displayfd"
Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp -noreset +extension Composite \
  3>"$dir/displayfd" >"$dir/xvfb.log" 2>&1 &
pids+=($!)
until_ok 15 grep -q '[0-9]' "$dir/displayfd" || fail "Xvfb did not start: $(cat "$dir/xvfb.log")"
export DISPLAY=:$(tr -dc 0-9 <"$dir/displayfd")
until_ok 10 xdpyinfo || fail "display $DISPLAY does not answer"

openbox --sm-disable >"$dir/openbox.log" 2>&1 &
pids+=($!)
openbox_pid=$!
until_ok 10 bash -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"' ||
  fail "openbox did not start: $(cat "$dir/openbox.log")"
alive "$openbox_pid" || fail "openbox exited: $(cat "$dir/openbox.log")"

# xcompmgr owns _NET_WM_CM_S0 through a window it names "xcompmgr". With no background
# pixmap on the root window it paints the desktop mid grey (#808080).
xcompmgr >"$dir/xcompmgr.log" 2>&1 &
pids+=($!)
until_ok 10 xdotool search --name '^xcompmgr$' || fail "xcompmgr did not start: $(cat "$dir/xcompmgr.log")"

dunst -config "$dir/dunstrc" >"$dir/dunst.log" 2>&1 &
pids+=($!)
until_ok 10 bash -c 'dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications | grep -q "boolean true"' ||
  fail "dunst did not take the notification service: $(cat "$dir/dunst.log")"

{
  printf 'DISPLAY=%s\n' "$DISPLAY"
  printf 'DBUS_SESSION_BUS_ADDRESS=%s\n' "$DBUS_SESSION_BUS_ADDRESS"
} >"$dir/ready.tmp"
mv "$dir/ready.tmp" "$dir/ready"

# Stay until the test process closes our standard input (or dies), or a piece of the desktop dies.
while :; do
  read -r -t 1 _
  status=$?
  ((status == 0 || status > 128)) || break   # EOF: the test process is gone or done
  for pid in "${pids[@]}"; do alive "$pid" || fail "desktop process $pid exited"; done
done
exit 0
