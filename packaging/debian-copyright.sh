#!/usr/bin/env bash
# usage: debian-copyright.sh LICENSE UPSTREAM-CONTACT
# Writes to standard output /usr/share/doc/molta/copyright in Debian's
# machine-readable format (copyright-format 1.0), made from the repository's
# LICENSE: its "Copyright (c) YEAR HOLDER" line becomes the Copyright field
# and the text from "Permission is hereby granted" on becomes the license
# paragraph, word for word. Debian calls the MIT license "Expat". Fails,
# saying why, when LICENSE is not the MIT license it expects, so the package
# never carries a copyright file that disagrees with the repository.
set -euo pipefail

[ $# -eq 2 ] || { echo "usage: $0 LICENSE UPSTREAM-CONTACT" >&2; exit 2; }
license=$1 contact=$2
fail() { echo "debian-copyright: $license: $*" >&2; exit 1; }

[ "$(head -n1 "$license")" = "MIT License" ] || fail "first line is not 'MIT License'"
notice=$(grep -m1 -E '^Copyright \(c\) [0-9]{4}(-[0-9]{4})? .+' "$license") ||
  fail "no 'Copyright (c) YEAR HOLDER' line"
holder=${notice#"Copyright (c) "}
grep -q '^Permission is hereby granted' "$license" || fail "no 'Permission is hereby granted' text"

cat <<HEAD
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: MOLTA
Upstream-Contact: $contact

Files: *
Copyright: $holder
License: Expat

License: Expat
HEAD
# The license text, one space in, blank lines as " ." and no trailing blank.
sed -n '/^Permission is hereby granted/,$p' "$license" |
  sed -e :a -e '/^\n*$/{$d;N;ba' -e '}' |
  sed -e 's/^$/./' -e 's/^/ /'
