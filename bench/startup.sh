#!/usr/bin/env bash
# Builds the e2e client (build-e2e/, with its test certificate) and runs the start-up
# benchmark against MiniBrowser: bench/startup.mjs under a headless desktop session.
#   bench/startup.sh [--settle-ms N] [--no-warmup] [--no-match-window] [--out FILE]
# Prints a table and writes bench/out/startup.json.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KELVARA_E2E_BUILD_DIR:-$root/build-e2e}
minibrowser=/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser

missing=()
for tool in node cmake ninja openssl Xvfb openbox xcompmgr dunst dbus-run-session dbus-send xdotool xprop xdpyinfo; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
[[ -x $minibrowser ]] || missing+=("$minibrowser")
if ((${#missing[@]})); then
  echo "startup.sh: missing ${missing[*]}; run tools/ci/install-deps.sh" >&2
  exit 1
fi

cd "$root"
bash tools/ci/make-test-cert.sh "$build/cert"
cmake -S . -B "$build" -G Ninja \
  -DKELVARA_SERVICE_ORIGIN=https://kelvara.test \
  -DKELVARA_TEST_CERTIFICATE="$build/cert/cert.pem" \
  -DKELVARA_BUILD_BENCH=OFF >/dev/null
ninja -C "$build"

export KELVARA_E2E_BINARY=$build/src/kelvara
export KELVARA_E2E_CERT_DIR=$build/cert
exec node bench/startup.mjs "$@"
