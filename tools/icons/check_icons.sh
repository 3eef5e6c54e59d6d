#!/bin/sh
# Regenerates the bundle icons into a temporary folder and compares them,
# byte for byte, with the committed ones in icons/.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

python3 "$here/make_icons.py" "$tmp"
status=0
for f in 32x32.png 128x128.png 128x128@2x.png icon.icns icon.ico; do
  if ! cmp "$tmp/$f" "$repo/icons/$f"; then
    echo "icons/$f differs from what tools/icons/make_icons.py makes" >&2
    status=1
  fi
done
exit $status
