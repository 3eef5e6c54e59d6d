#!/usr/bin/env bash
# Runs the end-to-end tests, one file at a time: all of tests/e2e, or the given files.
#   tests/e2e/run.sh [FILE...] [-- NODE_TEST_OPTION...]
# The client tests need KELVARA_E2E_BINARY and KELVARA_E2E_CERT_DIR (see README.md); without
# them they are skipped. Exit status: node's (non-zero when a test fails).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)

missing=()
for tool in node Xvfb openbox xcompmgr dunst dbus-run-session dbus-send xdotool xwininfo xprop xdpyinfo import convert openssl gio; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
if ((${#missing[@]})); then
  echo "run.sh: missing ${missing[*]}; run tools/ci/install-deps.sh" >&2
  exit 1
fi
node_major=$(node -p 'process.versions.node.split(".")[0]')
if ((node_major < 20)); then
  echo "run.sh: node $(node --version) is too old (20 or later)" >&2
  exit 1
fi

files=()
extra=()
while (($#)); do
  if [[ $1 == -- ]]; then shift; extra=("$@"); break; fi
  files+=("$(realpath "$1")")
  shift
done
((${#files[@]})) || files=("$here")

cd "$root"
# Each test sets its own time limit; this one bounds a whole file.
exec node --test --test-concurrency=1 --test-timeout="${KELVARA_E2E_FILE_TIMEOUT_MS:-1800000}" "${extra[@]}" "${files[@]}"
