#!/usr/bin/env bash
# Installs the Debian packages MOLTA needs to build, test and demo, when any
# is missing. Used by the Makefile and by CI; safe to run again.
#
#   setup-deps.sh [--extra] [--package]
#     --extra     also valgrind, for the memory checks
#     --package   also what building and checking the .deb takes (lintian,
#                 hardening-check)
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev libgl-dev libsystemd-dev
  libgtest-dev libgmock-dev googletest
  clang libclang-rt-14-dev
  fonts-dejavu-core fonts-liberation2
  xvfb xauth imagemagick openbox xdotool libxcb1-dev dbus
  desktop-file-utils appstream file libxml2-utils
  scdoc man-db
)
for flag in "$@"; do
  case $flag in
    --extra) packages+=(valgrind dpkg-dev) ;;
    --package) packages+=(dpkg-dev lintian devscripts) ;;
    *) echo "usage: $0 [--extra] [--package]" >&2; exit 2 ;;
  esac
done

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
