#!/usr/bin/env bash
# Runs a command inside its own session bus with a virtual display, a window manager and a
# compositor: tools/ci/with-display.sh CMD [ARGS...]
set -euo pipefail
if [[ -z ${PANE_IN_DISPLAY_SESSION:-} ]]; then
  export PANE_IN_DISPLAY_SESSION=1
  exec dbus-run-session -- "$0" "$@"
fi
for n in $(seq 90 140); do
  [[ -e /tmp/.X$n-lock || -e /tmp/.X11-unix/X$n ]] || { display=:$n; break; }
done
Xvfb "$display" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
export DISPLAY=$display
for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.05; done
openbox >/dev/null 2>&1 &
wm=$!
xcompmgr >/dev/null 2>&1 &
comp=$!
trap 'kill $comp $wm $xvfb 2>/dev/null || true' EXIT
"$@"
