#!/usr/bin/env bash
# Installs the Debian packages MOLTA needs to build, test and demo, when any
# is missing. Used by the Makefile and by CI; safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev libgl-dev
  libgtest-dev libgmock-dev googletest
  clang libclang-rt-14-dev
  fonts-dejavu-core fonts-liberation2
  xvfb xauth imagemagick openbox xdotool libxcb1-dev dbus
  desktop-file-utils appstream file libxml2-utils
)
if [ "${1:-}" = "--extra" ]; then
  # benchmarks, memory checks and building the .deb
  packages+=(valgrind dpkg-dev)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
