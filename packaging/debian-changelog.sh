#!/usr/bin/env bash
# usage: debian-changelog.sh CHANGELOG.md PACKAGE VERSION MAINTAINER
# Writes to standard output the Debian changelog of PACKAGE made from the
# repository's CHANGELOG.md: one entry per "## VERSION (YYYY-MM-DD)" heading,
# newest first, each "- " item a "  * " item (continuation lines indented to
# match). The "## Unreleased" entry, and any text outside an entry, is left
# out. Fails, saying why, when the newest released entry is not VERSION (the
# package would describe another release than it carries) or when a heading
# is malformed, so a mistake stops the build instead of reaching the package.
set -euo pipefail

[ $# -eq 4 ] || { echo "usage: $0 CHANGELOG.md PACKAGE VERSION MAINTAINER" >&2; exit 2; }
src=$1 package=$2 version=$3 maintainer=$4

fail() { echo "debian-changelog: $src:$line_no: $*" >&2; exit 1; }

in_entry=0   # 1 inside a released entry, 2 inside "Unreleased"
first=1
pending_trailer=
line_no=0
while IFS= read -r line || [ -n "$line" ]; do
  line_no=$((line_no + 1))
  if [[ $line == "## "* ]]; then
    if [ -n "$pending_trailer" ]; then
      printf '\n%s\n\n' "$pending_trailer"
      pending_trailer=
    fi
    heading=${line#"## "}
    if [ "$heading" = Unreleased ]; then
      in_entry=2
      continue
    fi
    [[ $heading =~ ^([0-9][0-9A-Za-z.+~]*)\ \(([0-9]{4}-[0-9]{2}-[0-9]{2})\)$ ]] ||
      fail "heading is neither '## Unreleased' nor '## VERSION (YYYY-MM-DD)': $line"
    entry_version=${BASH_REMATCH[1]}
    entry_date=${BASH_REMATCH[2]}
    if [ $first -eq 1 ] && [ "$entry_version" != "$version" ]; then
      fail "newest release is $entry_version but the package is $version; add a" \
        "'## $version (date)' entry"
    fi
    first=0
    when=$(LC_ALL=C date -u -R -d "$entry_date 12:00") || fail "not a date: $entry_date"
    printf '%s (%s) unstable; urgency=medium\n\n' "$package" "$entry_version"
    pending_trailer=" -- $maintainer  $when"
    in_entry=1
    continue
  fi
  [ $in_entry -eq 1 ] || continue
  case $line in
    "- "*) printf '  * %s\n' "${line#"- "}" ;;
    "  "*) printf '    %s\n' "${line#"  "}" ;;
    "") ;;
    *) fail "inside an entry, a line that is neither an item nor its continuation: $line" ;;
  esac
done <"$src"

[ $first -eq 0 ] || fail "no released entry"
printf '\n%s\n' "$pending_trailer"
