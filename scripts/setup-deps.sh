#!/usr/bin/env bash
# Installs the Debian packages a make target needs, when any is missing, and
# nothing else: no upgrade of what is installed, no recommended extras. Used
# by the Makefile and by CI; safe to run again.
#
#   setup-deps.sh [--demo] [--extra] [--package] [--field]
#     (none)      building everything and running the tests
#     --demo      only building MOLTA and running it (make demo, make run)
#     --extra     also valgrind, for the memory checks
#     --package   also what building and checking the .deb takes (lintian,
#                 hardening-check)
#     --field     also what the field bench runs (tests/field): QEMU, udev
#                 (for the guest, which runs on this machine's own files),
#                 python3 and the tools that unpack Debian's kernel and make
#                 the guest's initramfs; for the station's boot, systemd (the
#                 guest's init), e2fsprogs (its disk) and sqlite3 (reading
#                 the station's records). The kernel and busybox themselves
#                 are fetched into the build folder, never installed here.
#
# apt's own output goes to a log (shown when it fails); the terminal gets
# one line per step.
set -euo pipefail

# What building MOLTA and its demo takes (libsystemd: the window's session
# bus, reached off its thread by sd-bus, and the station's journal and
# sd_notify; libsqlite3 and zlib: the station's record and its image's
# CRC-32; libmicrohttpd: the station's page).
packages=(build-essential cmake ninja-build pkg-config qt6-base-dev libgl-dev libsystemd-dev
  libsqlite3-dev zlib1g-dev libmicrohttpd-dev)
demo_only=0
more=()
for flag in "$@"; do
  case $flag in
    --demo) demo_only=1 ;;
    --extra) more+=(valgrind dpkg-dev) ;;
    --package) more+=(dpkg-dev lintian devscripts scdoc man-db) ;;
    --field) more+=(qemu-system-x86 udev python3 cpio kmod util-linux systemd e2fsprogs sqlite3) ;;
    *) echo "usage: $0 [--demo] [--extra] [--package] [--field]" >&2; exit 2 ;;
  esac
done
if [ $demo_only -eq 0 ]; then
  # The tests, the sanitizer and fuzz builds, the program tests' X server
  # and window manager, the D-Bus tests' bus, the screen-reader test's
  # accessibility bus and client, the station page's browser (Chromium,
  # headless, through its WebDriver), the install checks and the manual
  # pages.
  packages+=(
    libgtest-dev libgmock-dev googletest
    clang libclang-rt-dev
    fonts-dejavu-core fonts-liberation2
    xvfb xauth imagemagick openbox xdotool libxcb1-dev dbus
    at-spi2-core python3-pyatspi libglib2.0-bin
    chromium chromium-driver
    desktop-file-utils appstream file libxml2-utils
    scdoc man-db
  )
fi
packages+=("${more[@]}")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi
log=${TMPDIR:-/tmp}/molta-setup.log
: >"$log"
run() {
  if ! "$@" >>"$log" 2>&1; then
    echo "setup: failed: $*" >&2
    echo "setup: the last lines of $log:" >&2
    tail -n 30 "$log" >&2
    exit 1
  fi
}
export DEBIAN_FRONTEND=noninteractive
start=$(date +%s)
echo "setup: ${#missing[@]} Debian packages to install: ${missing[*]}"
echo "setup: reading the package lists (apt's output: $log)"
run $SUDO apt-get update -q
echo "setup: installing"
run $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
echo "setup: done in $(( $(date +%s) - start )) s"
