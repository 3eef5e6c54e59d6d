#!/usr/bin/env bash
# Installs what is missing, builds, and starts the client. Without a display it runs the client
# under Xvfb (with a compositor, a window manager and a session bus), saves a screenshot after a
# few seconds, and keeps running until interrupted.
set -euo pipefail
cd "$(dirname "$0")/../.."

bash tools/ci/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build kelvara

if [[ -n ${DISPLAY:-} ]]; then
  exec ./build/src/kelvara
fi

export NO_AT_BRIDGE=1  # no accessibility bus in a headless session
shot=${KELVARA_SCREENSHOT:-$PWD/build/kelvara-screenshot.png}
exec dbus-run-session -- bash -c '
  set -u
  display=:77
  Xvfb $display -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
  export DISPLAY=$display
  for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
  openbox >/dev/null 2>&1 &
  xcompmgr >/dev/null 2>&1 &
  ./build/src/kelvara &
  client=$!
  trap "kill $client 2>/dev/null; kill 0" EXIT INT TERM
  sleep 8
  import -window root "$1" && echo "kelvara: running under Xvfb; screenshot saved to $1"
  echo "kelvara: press Ctrl+C to stop"
  wait $client
' bash "$shot"
