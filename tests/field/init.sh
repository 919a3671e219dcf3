#!/bin/sh
# The field bench's initramfs: loads the modules, mounts this machine's own
# root read-only over 9p (tag "host") and the run's folder writable over 9p
# (tag "out", at the same path it has on the host), and hands over to the
# bench's guest program on that root. Kernel command line:
#   field.out=PATH     the run's folder on the host
#   field.keep=PATHS   the project's folders (colons between): kept in view
#                      where the guest's own /tmp or /var/tmp would hide them
#   field.run=ARGS     what to run on the new root (commas for spaces)
#   field.overlay=DIRS the root's folders (colons between) made writable for
#                      this boot: an overlay whose changes live in /run
#   field.tree=PATH    a folder laid over the new root last (its run/, its
#                      files in the overlays' folders), e.g. units for systemd
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
echo "field: initramfs up"
for m in $(cat /modules/order); do
  insmod "/modules/$m" || echo "field: insmod $m failed"
done
out= run= keep= overlay= tree=
for arg in $(cat /proc/cmdline); do
  case $arg in
    field.out=*) out=${arg#field.out=} ;;
    field.keep=*) keep=$(echo "${arg#field.keep=}" | sed 's/:/ /g') ;;
    field.run=*) run=$(echo "${arg#field.run=}" | sed 's/,/ /g') ;;
    field.overlay=*) overlay=$(echo "${arg#field.overlay=}" | sed 's/:/ /g') ;;
    field.tree=*) tree=${arg#field.tree=} ;;
  esac
done
nine="trans=virtio,version=9p2000.L,msize=512000"
if ! mount -t 9p -o "$nine,ro,cache=loose" host /newroot; then
  echo "field: cannot mount the host's root"; echo o >/proc/sysrq-trigger
fi
# The guest's /tmp and /var/tmp are its own; a project folder under them
# (a clone in /tmp) is held aside first ("kept aside") and put back in view
# over the tmpfs after ("kept back").
kept() {
  n=0
  for k in $keep; do
    case $k in /tmp/*|/var/tmp/*) ;; *) continue ;; esac
    n=$((n + 1))
    if [ "$1" = aside ]; then from=/newroot$k to=/held/$n; else from=/held/$n to=/newroot$k; fi
    mkdir -p "$to" && mount --bind "$from" "$to" || echo "field: cannot keep $k in view"
  done
}
kept aside
mount -t tmpfs -o mode=755 tmpfs /newroot/run
mount -t tmpfs -o mode=1777 tmpfs /newroot/tmp
mount -t tmpfs -o mode=1777 tmpfs /newroot/var/tmp
kept back
n=0
for d in $overlay; do
  n=$((n + 1)) o=/newroot/run/field-overlay/$n
  mkdir -p $o/upper $o/work
  mount -t overlay -o "lowerdir=/newroot$d,upperdir=$o/upper,workdir=$o/work" overlay "/newroot$d" ||
    echo "field: cannot make $d writable"
done
mount -t proc proc /newroot/proc
mount -t sysfs sysfs /newroot/sys
mount -t devtmpfs devtmpfs /newroot/dev
mkdir -p /newroot/dev/pts /newroot/dev/shm
mount -t devpts -o mode=620,ptmxmode=666 devpts /newroot/dev/pts
mount -t tmpfs -o mode=1777 tmpfs /newroot/dev/shm
if ! mount -t 9p -o "$nine,rw,cache=none" out "/newroot$out"; then
  echo "field: cannot mount the run's folder $out"; echo o >/proc/sysrq-trigger
fi
for f in ${tree:+/newroot$tree/*}; do
  cp -a "$f" /newroot/ || echo "field: cannot lay $f over the root"
done
umount /proc /sys /dev
# The guest is no container, whatever this machine's root says of itself
# (/.dockerenv): an empty "container" tells systemd so.
export container=
echo "field: switching to the host's root: $run"
exec switch_root /newroot $run
