#!/usr/bin/env bash
# usage: check_install.sh BUILD_DIR STAGING_DIR VERSION
# Installs BUILD_DIR under STAGING_DIR with prefix /usr and checks that every
# file stands where the desktop and Debian look for it, that the names which
# tie the entry, the icon and the metainfo together agree, that the
# validators accept them, and that the manual page, the changelog and the
# copyright file are what Debian wants and agree with VERSION and LICENSE.
# Prints every fault found; exits 1 if there was any.
set -uo pipefail

build=$1
stage=$2
version=$3
source=$(cd "$(dirname "$0")/../.." && pwd)
id=io.github.molta.Molta
faults=0
fault() { echo "FAULT: $*"; faults=$((faults + 1)); }

missing=()
for tool in desktop-file-validate appstreamcli file xmllint man dpkg-parsechangelog; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "FAULT: ${missing[*]} not found; scripts/setup-deps.sh installs them" \
    "(desktop-file-utils, appstream, file, libxml2-utils, man-db, dpkg-dev)"
  exit 1
fi

rm -rf "$stage"
if ! DESTDIR=$stage cmake --install "$build" --prefix /usr >"$stage.log" 2>&1; then
  cat "$stage.log"
  echo "FAULT: cmake --install failed"
  exit 1
fi
usr=$stage/usr
desktop=$usr/share/applications/$id.desktop
metainfo=$usr/share/metainfo/$id.metainfo.xml
png=$usr/share/icons/hicolor/32x32/apps/$id.png
svg=$usr/share/icons/hicolor/scalable/apps/$id.svg
doc=$usr/share/doc/molta
man=$usr/share/man/man1/molta.1.gz
batchman=$usr/share/man/man1/molta-batch.1.gz
stationman=$usr/share/man/man8/molta-station.8.gz
confman=$usr/share/man/man5/molta-station.conf.5.gz
unit=$usr/lib/systemd/system/molta-station.service
sysusers=$usr/lib/sysusers.d/molta-station.conf
catalog=$usr/lib/systemd/catalog/molta-station.catalog
stationconf=$stage/etc/molta/station.conf

# Where each file belongs.
for f in "$desktop" "$metainfo" "$png" "$svg" "$man" "$batchman" "$stationman" "$confman" \
  "$unit" "$sysusers" "$catalog" "$stationconf" \
  "$doc/copyright" "$doc/changelog.gz" \
  "$doc/troubleshooting.md" "$doc/examples/60-molta-serial.rules" \
  "$usr/share/lintian/overrides/molta" "$usr/share/bash-completion/completions/molta-batch"; do
  [ -f "$f" ] || fault "not installed: ${f#"$stage"}"
done
for program in molta molta-batch molta-station; do
  [ -x "$usr/bin/$program" ] && [ -f "$usr/bin/$program" ] || fault "no executable /usr/bin/$program"
done

# The udev rule is an example: nothing may land where udev reads rules.
active=$(find "$stage" -name '*.rules' -path '*rules.d*')
[ -z "$active" ] || fault "a udev rule would be active: ${active//$stage/}"

# Nothing outside the prefix (an absolute DESTINATION would escape it) but
# the station's configuration, a conffile under /etc.
stray=$(find "$stage" -mindepth 1 ! -path "$stage/usr" ! -path "$stage/usr/*" \
  ! -path "$stage/etc" ! -path "$stage/etc/molta" ! -path "$stationconf")
[ -z "$stray" ] || fault "installed outside /usr: ${stray//$stage/}"
grep -qx /etc/molta/station.conf "$source/packaging/maintainer/conffiles" ||
  fault "/etc/molta/station.conf is not a conffile"

# The station: its configuration has no rule until one is written (every
# line a comment), so the service refuses to start; the unit is confined
# (systemd-analyze rates it 2.0 or lower); its user is made in dialout; the
# journal's catalog has an entry for each of its entries.
if [ -f "$stationconf" ]; then
  rules=$(grep -Ev '^[[:space:]]*(#|$)' "$stationconf")
  [ -z "$rules" ] || fault "station.conf has a rule: $rules"
fi
if [ -f "$unit" ] && command -v systemd-analyze >/dev/null; then
  grep -qx 'ExecStart=/usr/bin/molta-station' "$unit" || fault "the unit does not run /usr/bin/molta-station"
  exposure=$(systemd-analyze security --offline=yes --threshold=20 "$unit" 2>&1) ||
    fault "systemd-analyze rates the unit above 2.0: $(echo "$exposure" | tail -n1)"
fi
if [ -f "$sysusers" ] && command -v systemd-sysusers >/dev/null; then
  users=$(mktemp -d)
  mkdir -p "$users/etc"
  printf 'root:x:0:\ndialout:x:20:\n' >"$users/etc/group"
  printf 'root:x:0:0::/root:/bin/sh\n' >"$users/etc/passwd"
  systemd-sysusers --root="$users" "$sysusers" >/dev/null 2>&1 || fault "systemd-sysusers refuses $sysusers"
  grep -q '^_molta:' "$users/etc/passwd" || fault "sysusers makes no user _molta"
  grep -qE '^dialout:x:20:(.*,)?_molta(,|$)' "$users/etc/group" || fault "_molta is not in dialout"
  rm -rf "$users"
fi
if [ -f "$catalog" ] && command -v journalctl >/dev/null; then
  entries=$(mktemp -d)
  mkdir -p "$entries/usr/lib/systemd/catalog"
  cp "$catalog" "$entries/usr/lib/systemd/catalog/"
  journalctl --root="$entries" --update-catalog >/dev/null 2>&1 || fault "journalctl refuses the catalog"
  listed=$(journalctl --root="$entries" --list-catalog 2>/dev/null | grep -c ' MOLTA: ')
  [ "$listed" = "$(grep -c '^-- ' "$catalog")" ] || fault "the catalog's entries are not all read ($listed)"
  rm -rf "$entries"
fi

# The names that tie the entry, its icon and its metainfo together.
if [ -f "$desktop" ]; then
  grep -qx "Exec=molta" "$desktop" || fault "desktop entry does not run molta"
  grep -qx "Icon=$id" "$desktop" || fault "desktop entry's Icon is not $id"
  # A hint (a category no menu shows, say) is a fault too: a clean entry
  # makes desktop-file-validate print nothing.
  report=$(desktop-file-validate "$desktop" 2>&1) && [ -z "$report" ] ||
    fault "desktop-file-validate: $report"
fi
if [ -f "$metainfo" ]; then
  grep -q "<id>$id</id>" "$metainfo" || fault "metainfo id is not $id"
  grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" ||
    fault "metainfo does not launch $id.desktop"
  appstreamcli validate --no-net --strict --pedantic "$metainfo" ||
    fault "appstreamcli rejects the metainfo"
  # The entry, the metainfo and the icon checked as one installed tree.
  appstreamcli validate-tree --no-net --strict "$stage" || fault "appstreamcli rejects the installed tree"
fi

# The icons: a 32 x 32 PNG for the hicolor size it sits under, a parseable SVG.
if [ -f "$png" ]; then
  kind=$(file -b "$png")
  [[ $kind == "PNG image data, 32 x 32,"* ]] || fault "32x32 icon is: $kind"
fi
if [ -f "$svg" ]; then
  xmllint --noout "$svg" || fault "SVG icon is not well-formed XML"
  [ "$(xmllint --xpath 'name(/*)' "$svg" 2>/dev/null)" = svg ] ||
    fault "SVG icon's root element is not <svg>"
fi

# Compressed files as Debian wants them: gzip with no file name and no time
# stamp in the header (gzip -n), so that the same source gives the same bytes.
for f in "$man" "$batchman" "$stationman" "$confman" "$doc/changelog.gz"; do
  [ -f "$f" ] || continue
  # Header bytes: 1f 8b 08, the flags (08 = a name follows), four of mtime.
  header=$(od -An -tx1 -N8 "$f" | tr -d ' \n')
  [[ $header == 1f8b0800* ]] || fault "${f#"$stage"} is not gzip -n (header $header)"
  [ "${header:8:8}" = 00000000 ] || fault "${f#"$stage"} has a time stamp (header $header)"
done

# The manual page: man renders it without a single warning.
if [ -f "$man" ]; then
  warnings=$(MANWIDTH=80 man --warnings -l "$man" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fault "man --warnings: $warnings"
  MANWIDTH=80 man -l "$man" 2>/dev/null | grep -q "^COM NUMBERS" ||
    fault "molta(1) has no COM NUMBERS section"
fi
for page in "$batchman" "$stationman" "$confman"; do
  [ -f "$page" ] || continue
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fault "man --warnings (${page##*/}): $warnings"
done
[ -f "$confman" ] && { MANWIDTH=80 man -l "$confman" 2>/dev/null | grep -q "^THE RECORD" ||
  fault "molta-station.conf(5) does not document the record"; }
# Markup that scdoc left as it stood (a "*" or "_" of emphasis it could not
# take, as in "COM_n_") shows on the rendered page.
for page in "$man" "$batchman" "$stationman" "$confman"; do
  [ -f "$page" ] || continue
  stray=$(MANWIDTH=80 man -l "$page" 2>/dev/null | col -b | grep -nE '[A-Za-z0-9]_[A-Za-z]+_([^A-Za-z0-9_]|$)|[A-Za-z0-9]\*[A-Za-z]')
  [ -z "$stray" ] || fault "${page##*/}: markup left in the text: $stray"
done

# molta-batch's completion, as bash runs it for a word being typed: the
# options, the COM numbers after --forget and in place of a PORT.
completion=$usr/share/bash-completion/completions/molta-batch
if [ -f "$completion" ]; then
  complete_words() {  # the words offered for the command line "$@" (its last word being typed)
    bash --norc --noprofile -c '
      source "$0" || exit 1
      COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
      _molta_batch; printf "%s\n" "${COMPREPLY[@]}"' "$completion" "$@"
  }
  [ "$(complete_words molta-batch --wa)" = --watch ] || fault "completion: --wa gives not --watch"
  [ "$(complete_words molta-batch --forget COM | tr '\n' ' ')" = "COM1 COM2 COM3 COM4 COM5 COM6 COM7 COM8 " ] ||
    fault "completion: --forget COM does not offer COM1..COM8"
  complete_words molta-batch COM | grep -qx COM8 || fault "completion: a PORT is not offered COM8"
  [ -z "$(complete_words molta-batch --timeout '')" ] || fault "completion: --timeout offers words"
  # A path, such as the emulated device's link, is completed as a file name.
  pathdir=$(mktemp -d)
  : >"$pathdir/kolmex-link"
  [ "$(complete_words molta-batch "$pathdir/kol")" = "$pathdir/kolmex-link" ] ||
    fault "completion: a path is not completed as a file name"
  rm -rf "$pathdir"
  bash -n "$completion" || fault "completion: bash cannot parse it"
fi

# The changelog parses as Debian's, and its newest entry is this version and
# the metainfo's newest release.
if [ -f "$doc/changelog.gz" ]; then
  gzip -dc "$doc/changelog.gz" >"$stage.changelog"
  newest=$(dpkg-parsechangelog -l "$stage.changelog" -S Version 2>&1) ||
    fault "dpkg-parsechangelog: $newest"
  [ "$newest" = "$version" ] || fault "changelog's newest entry is $newest, not $version"
  if [ -f "$metainfo" ]; then
    release=$(xmllint --xpath 'string(//releases/release[1]/@version)' "$metainfo")
    [ "$release" = "$version" ] || fault "metainfo's newest release is $release, not $version"
  fi
fi

# The copyright file: machine-readable, the holder and license of LICENSE,
# whose text it carries word for word.
if [ -f "$doc/copyright" ]; then
  head -n1 "$doc/copyright" |
    grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fault "copyright is not in the machine-readable format"
  holder=$(sed -n 's/^Copyright (c) //p' "$source/LICENSE" | head -n1)
  grep -qx "Copyright: $holder" "$doc/copyright" || fault "copyright does not name '$holder'"
  [ "$(grep -c '^License: Expat$' "$doc/copyright")" = 2 ] ||
    fault "copyright does not give Files: * the Expat (MIT) license and its text"
  # The second "License: Expat" opens the stand-alone license paragraph.
  text=$(awk '/^License: Expat$/ {n++; next} n == 2' "$doc/copyright" | sed -e 's/^ //' -e 's/^\.$//')
  [ "$text" = "$(sed -n '/^Permission is hereby granted/,$p' "$source/LICENSE")" ] ||
    fault "copyright's license text differs from LICENSE"
fi

[ $faults -eq 0 ] && echo "install: all files in place and valid"
[ $faults -eq 0 ]
