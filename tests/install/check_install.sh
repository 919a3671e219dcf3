#!/usr/bin/env bash
# usage: check_install.sh BUILD_DIR STAGING_DIR
# Installs BUILD_DIR under STAGING_DIR with prefix /usr and checks that every
# file stands where the desktop looks for it, that the names which tie the
# entry, the icon and the metainfo together agree, and that the validators
# accept them. Prints every fault found; exits 1 if there was any.
set -uo pipefail

build=$1
stage=$2
id=io.github.molta.Molta
faults=0
fault() { echo "FAULT: $*"; faults=$((faults + 1)); }

missing=()
for tool in desktop-file-validate appstreamcli file xmllint; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "FAULT: ${missing[*]} not found; scripts/setup-deps.sh installs them" \
    "(desktop-file-utils, appstream, file, libxml2-utils)"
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

# Where each file belongs.
for f in "$desktop" "$metainfo" "$png" "$svg" \
  "$usr/share/doc/molta/troubleshooting.md" \
  "$usr/share/doc/molta/examples/60-molta-serial.rules"; do
  [ -f "$f" ] || fault "not installed: ${f#"$stage"}"
done
[ -x "$usr/bin/molta" ] && [ -f "$usr/bin/molta" ] || fault "no executable /usr/bin/molta"

# The udev rule is an example: nothing may land where udev reads rules.
active=$(find "$stage" -name '*.rules' -path '*rules.d*')
[ -z "$active" ] || fault "a udev rule would be active: ${active//$stage/}"

# Nothing outside the prefix (an absolute DESTINATION would escape it).
stray=$(find "$stage" -mindepth 1 -maxdepth 1 ! -name usr)
[ -z "$stray" ] || fault "installed outside /usr: ${stray//$stage/}"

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

[ $faults -eq 0 ] && echo "install: all files in place and valid"
[ $faults -eq 0 ]
