#!/usr/bin/env bash
# MOLTA on Debian 13 (trixie) as on Debian 12: a fresh trixie system made
# with debootstrap (minbase and make, nothing else), this checkout copied
# into it, and there, as a new user would run them:
#
#   make demo WERROR=ON      the demo, setup-deps.sh --demo installing its packages
#   make check WERROR=ON     the rest of the packages, every test but the paced ones
#   make package-check       the .deb, lintian --pedantic and hardening-check
#
# then the .deb made there installed on a second fresh trixie system, where
# its libraries resolve, the program starts and the validators accept its
# desktop entry and metainfo.
#
# Each run starts from new copies of the base system, so setup-deps.sh
# installs every package as on a new machine. The base (a tarball) and the
# packages apt fetched are kept in the build folder: a second run downloads
# nothing but apt's lists. The systems made for a run are removed when the
# run passes (unless KEEP=1) and kept for a look when it fails; the next run
# removes them.
#
#   sudo scripts/check-debian13.sh ["make arguments" ...]
#     e.g. scripts/check-debian13.sh "test WERROR=ON" package-check
#
# Environment: D13 (the build folder, default build-d13 in this checkout),
# MIRROR (default: the Debian mirror in /etc/apt/sources.list*), JOBS,
# KEEP=1 (keep the systems of a run that passed).
# Runs as root (debootstrap, chroot, mount); every mount it makes is undone
# however it ends.
set -euo pipefail

cd "$(dirname "$0")/.."
[ "$(id -u)" -eq 0 ] || { echo "debian13: run as root (debootstrap, chroot, mount)" >&2; exit 1; }
command -v git >/dev/null || { echo "debian13: needs git, to copy the checkout's files" >&2; exit 1; }
[ $# -gt 0 ] || set -- "demo WERROR=ON" "check WERROR=ON" package-check
D13=${D13:-build-d13}
mkdir -p "$D13"
D13=$(cd "$D13" && pwd)
base=$D13/trixie-base.tar
archives=$D13/apt-archives
root=$D13/root
started=$SECONDS
step() { printf '== debian13 [%4ds] %s\n' $((SECONDS - started)) "$*"; }

# The mirror apt already uses, unless MIRROR names one.
. scripts/host-mirror.sh

# Mount points in a system, innermost last. Its root is no mount point of
# its own, so the program tests that need a mount namespace skip, saying so
# (they run on this machine's own test run).
mounts=(/proc /sys /dev /dev/pts /var/cache/apt/archives)
systems=("$root" "$D13/root-install")

# Ends what still runs inside system $1 (a test's bus or X server left
# behind by an interrupted run), then undoes its mounts, innermost first.
release() {
  local sys=$1 p pids=() i at
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" = "$sys" ] && pids+=("${p#/proc/}")
  done
  if [ ${#pids[@]} -gt 0 ]; then
    kill -TERM "${pids[@]}" 2>/dev/null || true
    for _ in 1 2 3 4 5 6 7 8 9 10; do
      kill -0 "${pids[@]}" 2>/dev/null || break
      sleep 0.5
    done
    kill -KILL "${pids[@]}" 2>/dev/null || true
  fi
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    at=$sys${mounts[i]}
    if mountpoint -q "$at"; then
      umount "$at" 2>/dev/null || umount -l "$at"
    fi
  done
}
# Removes system $1, never through a mount left in it.
remove_system() {
  [ -d "$1" ] || return 0
  release "$1"
  if grep -q -E " $1(/| )" /proc/mounts; then
    echo "debian13: $1 still has mounts; not removed" >&2
    exit 1
  fi
  rm -rf --one-file-system "$1"
}
passed=0
finish() {
  local sys
  for sys in "${systems[@]}"; do
    release "$sys"
    if [ $passed -eq 1 ] && [ "${KEEP:-0}" != 1 ]; then
      remove_system "$sys"
    elif [ -d "$sys" ]; then
      echo "debian13: kept for a look: $sys (chroot $sys bash)"
    fi
  done
}
trap finish EXIT
trap 'exit 130' INT TERM HUP

for sys in "${systems[@]}"; do remove_system "$sys"; done

if [ ! -f "$base" ]; then
  if ! command -v debootstrap >/dev/null; then
    step "installing debootstrap"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
  fi
  step "debootstrap trixie (minbase and make) from $MIRROR"
  fresh=$D13/base.new
  rm -rf --one-file-system "$fresh"
  if ! debootstrap --variant=minbase --include=make trixie "$fresh" "$MIRROR" >"$D13/debootstrap.log" 2>&1; then
    tail -n 20 "$D13/debootstrap.log"
    exit 1
  fi
  # Debootstrap's own copies of the packages are not part of the system.
  rm -f "$fresh"/var/cache/apt/archives/*.deb
  tar -C "$fresh" -cf "$base.new" .
  mv "$base.new" "$base"
  rm -rf --one-file-system "$fresh"
fi
mkdir -p "$archives"

# A fresh trixie system at $1 from the base, its mounts made.
make_system() {
  local sys=$1
  mkdir -p "$sys"
  chmod 755 "$sys"  # apt's _apt user downloads into it
  tar -C "$sys" -xf "$base"
  cat >"$sys/etc/apt/sources.list" <<SOURCES
deb $MIRROR trixie main
deb $MIRROR trixie-updates main
deb $SECURITY trixie-security main
SOURCES
  cp /etc/resolv.conf "$sys/etc/resolv.conf"
  # No service of a package installed there starts on this machine.
  printf '#!/bin/sh\nexit 101\n' >"$sys/usr/sbin/policy-rc.d"
  chmod 755 "$sys/usr/sbin/policy-rc.d"
  mount -t proc proc "$sys/proc"
  mount -t sysfs sysfs "$sys/sys"
  mount --bind /dev "$sys/dev"
  mount --bind /dev/pts "$sys/dev/pts"
  mount --bind "$archives" "$sys/var/cache/apt/archives"
}
# Runs a command in system $1.
in_system() {
  local sys=$1
  shift
  chroot "$sys" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive QT_QPA_PLATFORM=offscreen ${JOBS:+JOBS=$JOBS} "$@"
}

step "a fresh trixie system from $(basename "$base") ($(du -m "$base" | cut -f1) MB)"
make_system "$root"
# The checkout as it stands: committed, changed and new files, not what git
# ignores (the build folders).
step "copying the checkout to /src/molta"
mkdir -p "$root/src/molta"
git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
  tar --null -T - -cf - | tar -C "$root/src/molta" -xf -

for target in "$@"; do
  step "make $target"
  t0=$SECONDS
  in_system "$root" sh -c "cd /src/molta && make $target"
  step "make $target: passed in $((SECONDS - t0)) s"
done

# The .deb, when a target made one, on a system that has nothing of the build.
debs=("$root"/src/molta/build-pkg/molta_*.deb)
if [ -f "${debs[0]}" ]; then
  deb=${debs[0]}
  t0=$SECONDS
  install=${systems[1]}
  step "installing $(basename "$deb") on another fresh trixie system"
  make_system "$install"
  cp "$deb" "$install/tmp/"
  in_system "$install" apt-get update -qq
  in_system "$install" sh -c "apt-get install -y -q --no-install-recommends /tmp/$(basename "$deb") >/tmp/install.log 2>&1" ||
    { tail -n 30 "$install/tmp/install.log"; exit 1; }
  missing=$(in_system "$install" ldd /usr/bin/molta /usr/bin/molta-batch | grep 'not found' || true)
  [ -z "$missing" ] || { echo "debian13: unresolved libraries: $missing"; exit 1; }
  in_system "$install" molta --version
  in_system "$install" molta-batch --version
  # MOLTA runs until its window closes: still running after 3 s means it
  # came up (Qt's platform plugin, its libraries, the window) and waits.
  rc=0
  in_system "$install" env XDG_RUNTIME_DIR=/tmp timeout 3 molta >/dev/null 2>&1 || rc=$?
  [ $rc -eq 124 ] || { echo "debian13: the installed molta ended with $rc instead of running"; exit 1; }
  in_system "$install" apt-get install -y -qq --no-install-recommends desktop-file-utils appstream >/dev/null
  # A clean entry makes desktop-file-validate print nothing.
  report=$(in_system "$install" desktop-file-validate /usr/share/applications/io.github.molta.Molta.desktop 2>&1) || true
  [ -z "$report" ] || { echo "debian13: desktop-file-validate: $report"; exit 1; }
  in_system "$install" appstreamcli validate --no-net --strict /usr/share/metainfo/io.github.molta.Molta.metainfo.xml
  step "the .deb installs and runs on Debian 13 ($((SECONDS - t0)) s)"
fi
passed=1
step "Debian 13: passed"
