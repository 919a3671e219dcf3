# Sourced by the scripts that make a Debian system with debootstrap: the
# mirror apt already uses on this machine (deb822 .sources or one-line
# .list files), as MIRROR, and its security archive as SECURITY, unless
# the environment names them.
host_mirror() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk '/^URIs:/ {u=$2} /^Suites:/ && /(bookworm|trixie)( |$)/ && u !~ /security/ {print u; exit}' "$f"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk '$1=="deb" && $0 ~ / (bookworm|trixie) / && $0 !~ /security/ {for(i=2;i<=NF;i++) if($i ~ /^https?:/){print $i; exit}}' "$f"
  done
}
MIRROR=${MIRROR:-$(host_mirror | head -n1)}
MIRROR=${MIRROR:-http://deb.debian.org/debian}
SECURITY=${SECURITY:-${MIRROR%/debian}/debian-security}
