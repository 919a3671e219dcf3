#!/usr/bin/env bash
# Prepares the guest that the field bench boots: Debian's own kernel and
# busybox, fetched with `apt-get download`, unpacked into CACHE (never
# installed on this machine), and a small initramfs of busybox, the modules
# the bench needs and init.sh. A second run finds them in CACHE and only
# rebuilds the initramfs when init.sh changed. The kernel's own tree of
# modules gets its modules.dep (depmod), so the guest can load more of them
# from there as a boot needs them (modprobe -d: USB gadgets on dummy_hcd).
#
#   prepare.sh CACHE
#
# Prints "kernel: PATH", "modules: PATH" (the tree for modprobe -d) and
# "initrd: PATH" last. Exits 77 when the machine
# cannot give what the guest needs (no archive to fetch from, nothing cached),
# with the reason on stderr; 1 on anything else.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cache=${1:?usage: prepare.sh CACHE}
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
skip() { echo "field: cannot prepare the guest: $*" >&2; exit 77; }
# One preparation at a time: the bench's boots may start together.
exec 9>"$cache/.lock"
flock -w 900 9 || { echo "field: $cache stays locked" >&2; exit 1; }

for tool in dpkg-deb apt-get apt-cache cpio modinfo depmod gzip; do
  command -v "$tool" >/dev/null || skip "$tool is missing (run scripts/setup-deps.sh --field)"
done

# Fetches Debian package $1 into $cache/debs (once) and prints the file's
# path. Done under a temporary name, so a fetch cut short is never taken
# for a package.
fetch() {
  local name=$1 deb
  deb=$(ls "$cache"/debs/"${name}"_*.deb 2>/dev/null | head -n1 || true)
  if [ -z "$deb" ]; then
    mkdir -p "$cache/debs" "$cache/debs.part"
    # apt drops root to _apt for the download; the folder must let it in.
    chmod 777 "$cache/debs.part"
    (cd "$cache/debs.part" && apt-get download -q "$name" >&2) ||
      skip "apt-get download $name failed (no network or no package lists: apt-get update)"
    mv "$cache"/debs.part/"${name}"_*.deb "$cache/debs/"
    deb=$(ls "$cache"/debs/"${name}"_*.deb | head -n1)
  fi
  echo "$deb"
}

# The kernel: whatever linux-image-amd64 stands for today, or the one cached
# when the package lists cannot say (offline).
kpkg=$(apt-cache depends linux-image-amd64 2>/dev/null |
  sed -n 's/^ *Depends: \(linux-image-[0-9].*-amd64\)$/\1/p' | head -n1 || true)
if [ -z "$kpkg" ]; then
  kpkg=$(ls "$cache"/debs/linux-image-*-amd64_*.deb 2>/dev/null | head -n1 |
    sed 's#.*/\(linux-image-[^_]*\)_.*#\1#' || true)
  [ -n "$kpkg" ] || skip "apt-cache knows no linux-image-amd64 (run apt-get update) and none is cached"
fi
kver=${kpkg#linux-image-}
kroot=$cache/kernel-$kver
if [ ! -f "$kroot/done" ]; then
  deb=$(fetch "$kpkg")
  rm -rf "$kroot" "$kroot.part"
  dpkg-deb -x "$deb" "$kroot.part"
  touch "$kroot.part/done"
  mv "$kroot.part" "$kroot"
fi
# The package leaves modules.dep to depmod at install time.
if [ ! -f "$kroot/lib/modules/$kver/modules.dep" ]; then
  depmod -b "$kroot" "$kver"
fi
bbroot=$cache/busybox
if [ ! -f "$bbroot/done" ]; then
  deb=$(fetch busybox-static)
  rm -rf "$bbroot" "$bbroot.part"
  dpkg-deb -x "$deb" "$bbroot.part"
  touch "$bbroot.part/done"
  mv "$bbroot.part" "$bbroot"
fi

# The modules, each after those it depends on.
moddir=$kroot/lib/modules/$kver/kernel
wanted=(virtio_pci 9pnet_virtio 9p overlay xhci_pci usbserial ftdi_sio cdc_acm)
order=()
declare -A seen=()
add() {
  local name=${1//-/_} file dep
  [ -n "${seen[$name]:-}" ] && return
  seen[$name]=1
  file=$(find "$moddir" -name "$name.ko" -o -name "${name//_/-}.ko" | head -n1)
  [ -n "$file" ] || { echo "field: module $name not in $kpkg" >&2; exit 1; }
  for dep in $(modinfo -F depends "$file" | tr ',' ' '); do add "$dep"; done
  order+=("$file")
}
for m in "${wanted[@]}"; do add "$m"; done

initrd=$cache/initrd-$kver.cpio.gz
stamp=$(cat "$here/init.sh" "$0" | sha256sum | cut -c1-16)
if [ ! -f "$initrd" ] || [ "$(cat "$initrd.stamp" 2>/dev/null)" != "$stamp" ]; then
  tree=$(mktemp -d)
  trap 'rm -rf "$tree"' EXIT
  mkdir -p "$tree"/{bin,dev,proc,sys,newroot,modules}
  cp "$bbroot/bin/busybox" "$tree/bin/busybox"
  for applet in sh mount umount mkdir insmod switch_root cat echo sleep ls cp sed; do
    ln -s busybox "$tree/bin/$applet"
  done
  : >"$tree/modules/order"
  for f in "${order[@]}"; do
    cp "$f" "$tree/modules/"
    basename "$f" >>"$tree/modules/order"
  done
  cp "$here/init.sh" "$tree/init"
  chmod 755 "$tree/init"
  (cd "$tree" && find . | cpio -o -H newc --quiet) | gzip -1 >"$initrd.part"
  mv "$initrd.part" "$initrd"
  echo "$stamp" >"$initrd.stamp"
fi
echo "kernel: $kroot/boot/vmlinuz-$kver"
echo "modules: $kroot"
echo "initrd: $initrd"
