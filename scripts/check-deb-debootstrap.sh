#!/usr/bin/env bash
# Builds MOLTA's .deb and installs it on a fresh Debian 12 (bookworm): a
# minbase debootstrap folder from the apt mirror this machine uses. Then,
# inside that system: every library of /usr/bin/molta resolves, the program
# starts (offscreen) and the installed desktop entry and metainfo pass the
# validators. Run as root; takes a few minutes and about 400 MB in /var/tmp.
# Not part of the test command: it needs the network and root.
#
#   scripts/check-deb-debootstrap.sh
#
# Environment: MIRROR (default: the Debian mirror in /etc/apt/sources.list*),
# BUILD (default build-pkg), KEEP=1 keeps the folder for a look around.
set -euo pipefail

cd "$(dirname "$0")/.."
[ "$(id -u)" -eq 0 ] || { echo "check-deb: run as root (debootstrap and chroot)" >&2; exit 1; }
BUILD=${BUILD:-build-pkg}
started=$SECONDS
step() { printf '== [%3ds] %s\n' $((SECONDS - started)) "$*"; }

# The mirror apt already uses, unless MIRROR names one.
. scripts/host-mirror.sh

step "packages for building the .deb"
bash scripts/setup-deps.sh --extra
if ! command -v debootstrap >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap
fi

step "building the .deb in $BUILD"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" --target molta
rm -f "$BUILD"/molta_*.deb
(cd "$BUILD" && cpack -G DEB >/dev/null)
deb=$(ls "$BUILD"/molta_*.deb)
echo "$deb: $(stat -c %s "$deb") bytes"
dpkg-deb -f "$deb" Package Version Architecture Depends

root=$(mktemp -d /var/tmp/molta-bookworm.XXXXXX)
chmod 755 "$root"  # apt's _apt user downloads into it
cleanup() {
  for m in dev/pts dev proc; do
    if mountpoint -q "$root/$m"; then umount "$root/$m" || umount -l "$root/$m"; fi
  done
  if [ "${KEEP:-0}" = 1 ]; then
    echo "kept $root"
  elif grep -q " $root/" /proc/mounts; then
    # Never delete through a bind mount of the host's /dev.
    echo "check-deb: $root still has mounts; left in place" >&2
  else
    rm -rf --one-file-system "$root"
  fi
}
trap cleanup EXIT

step "debootstrap bookworm (minbase) from $MIRROR into $root"
debootstrap --variant=minbase bookworm "$root" "$MIRROR" >"$root.log" 2>&1 ||
  { tail -20 "$root.log"; rm -f "$root.log"; exit 1; }
rm -f "$root.log"
cat >"$root/etc/apt/sources.list" <<SOURCES
deb $MIRROR bookworm main
deb $MIRROR bookworm-updates main
deb $SECURITY bookworm-security main
SOURCES
mount -t proc proc "$root/proc"
mount --bind /dev "$root/dev"
mount --bind /dev/pts "$root/dev/pts"
cp "$deb" "$root/tmp/"
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
  DEBIAN_FRONTEND=noninteractive LANG=C.UTF-8 "$@"; }

step "apt-get install ./$(basename "$deb") (dependencies from the archive)"
in_root apt-get update -qq
in_root sh -c "apt-get install -y -q /tmp/$(basename "$deb") >/tmp/install.log 2>&1" ||
  { tail -30 "$root/tmp/install.log"; exit 1; }
grep -E '^[0-9]+ upgraded' "$root/tmp/install.log"

step "the program and its libraries"
in_root test -x /usr/bin/molta
missing=$(in_root ldd /usr/bin/molta | grep 'not found' || true)
[ -z "$missing" ] || { echo "unresolved libraries:"; echo "$missing"; exit 1; }
echo "ldd: all $(in_root ldd /usr/bin/molta | wc -l) libraries resolve"
# MOLTA runs until its window closes: still running after 3 s means it
# came up (Qt platform plugin, libraries, window) and sat in its event loop.
rc=0
in_root env QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=/tmp timeout 3 molta >/dev/null 2>&1 || rc=$?
[ "$rc" -eq 124 ] || { echo "molta exited with $rc instead of running"; exit 1; }
echo "molta starts and runs (offscreen)"

step "validators inside the installed system"
in_root apt-get install -y -qq --no-install-recommends desktop-file-utils appstream >/dev/null
report=$(in_root desktop-file-validate /usr/share/applications/io.github.molta.Molta.desktop 2>&1) &&
  [ -z "$report" ] || { echo "desktop-file-validate: $report"; exit 1; }
echo "desktop-file-validate: the entry is clean"
in_root appstreamcli validate --no-net --strict /usr/share/metainfo/io.github.molta.Molta.metainfo.xml
in_root dpkg -L molta | grep -E '\.(desktop|xml|png|svg|rules)$|/bin/'

step "done: the .deb installs and runs on a fresh Debian 12"
