#!/usr/bin/env bash
# Installs the Debian packages needed to build Kelvara and to run its tests headless.
# Idempotent: when every package is already installed it does nothing and touches no network.
set -euo pipefail

PACKAGES=(
  # build
  cmake ninja-build g++ pkgconf
  libwebkit2gtk-4.1-dev libboost-dev nlohmann-json3-dev libbrotli-dev libpng-dev
  libidn2-dev libnotify-dev libgtest-dev libbenchmark-dev
  # headless runs and end-to-end tests
  xvfb xauth dbus libgl1-mesa-dri openbox xcompmgr xdotool x11-utils
  imagemagick dunst openssl curl libglib2.0-bin
  # a system tray host for the tray tests; windres for the Windows resource script
  trayer binutils-mingw-w64-x86-64
  # start page in a real browser
  chromium
)
# The tests run on Node.js (20 or later, as this machine kind ships it); Debian's own is the
# fallback where none is installed.
command -v node >/dev/null 2>&1 || PACKAGES+=(nodejs npm)

declare -A installed=()
while read -r name status; do
  [[ $status == ii* ]] && installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' "${PACKAGES[@]}" 2>/dev/null || true)

missing=()
for pkg in "${PACKAGES[@]}"; do
  [[ -n ${installed[$pkg]:-} ]] || missing+=("$pkg")
done

if ((${#missing[@]} == 0)); then
  echo "install-deps: all ${#PACKAGES[@]} packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
sudo=()
((EUID == 0)) || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update
"${sudo[@]}" apt-get install -y "${missing[@]}"
