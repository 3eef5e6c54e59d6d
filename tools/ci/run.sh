#!/usr/bin/env bash
# Installs what is missing, builds, and starts the client. Without a display it runs the client
# under Xvfb (with a compositor, a window manager and a session bus), saves a screenshot after a
# few seconds, and keeps running until the client ends or is interrupted.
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
exec tools/ci/with-display.sh bash -c '
  ./build/src/kelvara &
  client=$!
  trap "kill $client 2>/dev/null" INT TERM
  sleep 8
  import -window root "$1" && echo "kelvara: running under Xvfb; screenshot saved to $1"
  echo "kelvara: press Ctrl+C to stop"
  wait $client
' bash "$shot"
