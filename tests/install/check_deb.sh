#!/usr/bin/env bash
# usage: check_deb.sh DEB BUILD_DIR
# Checks the .deb as a Debian maintainer would look at it first:
#   - lintian --pedantic finds no error and no warning (info and pedantic
#     tags are printed, not failed on);
#   - the program in it is hardened: hardening-check on the extracted
#     /usr/bin/molta, and _FORTIFY_SOURCE=2 with optimisation on every
#     compile of MOLTA's own sources in BUILD_DIR (the build the .deb came
#     from).
# Two lines of hardening-check are not required, for reasons outside MOLTA:
#   - "Control flow integrity": the C library's start files (Scrt1.o,
#     crti.o, crtn.o) carry no CET note on Debian 12 or 13, so no program
#     linked there has one, /usr/bin/ls included; MOLTA's own objects are
#     built with it.
#   - "Fortify Source functions": it looks for a call the compiler turned
#     into a checked variant (__read_chk, __printf_chk...). MOLTA makes no
#     call that needs a run-time check: its read() fills a buffer by its own
#     sizeof, its poll() takes one descriptor, so every call was proven in
#     bounds when compiled. That _FORTIFY_SOURCE=2 is in force is checked on
#     the compile commands instead.
# Debian 13's hardening-check also looks for "Branch Protection", the AArch64
# property (BTI, PAC) that -mbranch-protection gives; no other architecture
# has it (on amd64 /usr/bin/ls has none), so it is asked of arm64 builds only.
# Prints every fault found; exits 1 if there was any.
set -uo pipefail

[ $# -eq 2 ] || { echo "usage: $0 DEB BUILD_DIR" >&2; exit 2; }
deb=$1
build=$2
faults=0
fault() { echo "FAULT: $*"; faults=$((faults + 1)); }

missing=()
for tool in lintian hardening-check dpkg-deb; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "FAULT: ${missing[*]} not found; scripts/setup-deps.sh --package installs them"
  exit 1
fi
[ -f "$deb" ] || { echo "FAULT: no package $deb"; exit 1; }

echo "== lintian --pedantic $(basename "$deb")"
# lintian's own notice about running as root is not about the package.
lintian --pedantic --display-info --fail-on error,warning "$deb" 2>&1 |
  grep -v '^running with root privileges is not recommended!$'
[ "${PIPESTATUS[0]}" -eq 0 ] || fault "lintian found errors or warnings"

tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
dpkg-deb -x "$deb" "$tree"
not_asked=(--nocfprotection --nofortify)
options=$(hardening-check --help 2>&1)  # its exit status is 1
if [[ $options == *--nobranchprotection* ]] && [ "$(dpkg --print-architecture)" != arm64 ]; then
  not_asked+=(--nobranchprotection)
fi
for program in molta molta-batch molta-station; do
  echo "== hardening-check usr/bin/$program"
  hardening-check "${not_asked[@]}" "$tree/usr/bin/$program" ||
    fault "hardening-check: a hardening feature is missing in $program"
done

# The maintainer scripts, run as dpkg runs them for an install in another
# root (DPKG_ROOT), the package unpacked there first: configure makes the
# COM numbers' folder for group dialout, setgid and group-writable, and the
# station's user _molta in dialout; purge removes the folder.
echo "== postinst configure, postrm purge"
dpkg-deb -e "$deb" "$tree/DEBIAN"
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: the maintainer scripts give the folder to group dialout, which needs root"
else
  target=$tree/target
  mkdir -p "$target/var/lib" "$target/etc"
  dpkg-deb -x "$deb" "$target"
  printf 'root:x:0:\ndialout:x:20:\n' >"$target/etc/group"
  printf 'root:x:0:0::/root:/bin/sh\n' >"$target/etc/passwd"
  DPKG_ROOT=$target sh "$tree/DEBIAN/postinst" configure || fault "postinst configure failed"
  if command -v systemd-sysusers >/dev/null; then
    grep -q '^_molta:' "$target/etc/passwd" || fault "postinst made no user _molta"
    grep -qE '^dialout:x:20:(.*,)?_molta(,|$)' "$target/etc/group" || fault "postinst did not put _molta in dialout"
  fi
  made=$(stat -c '%a %U %G' "$target/var/lib/molta" 2>/dev/null)
  [ "$made" = "2775 root dialout" ] || fault "postinst made /var/lib/molta as '$made', not '2775 root dialout'"
  DPKG_ROOT=$target sh "$tree/DEBIAN/postrm" purge || fault "postrm purge failed"
  [ ! -e "$target/var/lib/molta" ] || fault "postrm purge left /var/lib/molta"
fi

compiles=$build/compile_commands.json
if [ -f "$compiles" ]; then
  # One "command" line per compile; MOLTA's own sources are those under src/.
  unfortified=$(grep '"command": ' "$compiles" | grep -E '/src/[^ ]*\.cpp",?$' |
    grep -v -E -e '-D_FORTIFY_SOURCE=2 .* -O[123s] | -O[123s] .*-D_FORTIFY_SOURCE=2 ' |
    grep -o -E '[^ ]*\.cpp"' | tr -d '"' | tr '\n' ' ')
  [ -z "$unfortified" ] || fault "compiled without _FORTIFY_SOURCE=2 and optimisation: $unfortified"
else
  fault "no $compiles to check _FORTIFY_SOURCE on"
fi

[ $faults -eq 0 ] && echo "package: lintian and hardening-check content"
[ $faults -eq 0 ]
