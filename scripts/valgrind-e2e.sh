#!/usr/bin/env bash
# One whole upgrade end to end (the real window, serial layer and emulated
# KOLMEX) under Valgrind's memcheck: fails on any memory error and on memory
# definitely lost. Qt's, fontconfig's and glib's allocations made once per
# process are suppressed (tests/valgrind.supp); MOLTA's own code is not.
#
#   scripts/valgrind-e2e.sh [build folder]     (default: build)
#
# Needs valgrind (scripts/setup-deps.sh --extra) and a built e2e_tests.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
bin="$build/tests/e2e/e2e_tests"
[ -x "$bin" ] || { echo "valgrind-e2e: no $bin; build the e2e_tests target first" >&2; exit 2; }
command -v valgrind >/dev/null || { echo "valgrind-e2e: valgrind missing (scripts/setup-deps.sh --extra)" >&2; exit 2; }

export QT_QPA_PLATFORM=offscreen
runtime="$(mktemp -d)"
trap 'rm -rf "$runtime"' EXIT
export XDG_RUNTIME_DIR="$runtime"

exec valgrind --tool=memcheck --error-exitcode=1 --leak-check=full \
  --errors-for-leak-kinds=definite --show-leak-kinds=definite \
  --suppressions="$root/tests/valgrind.supp" --gen-suppressions=all \
  "$bin" --gtest_filter='EndToEnd.WholeUpgradeStoresTheImageIntactAndReleasesThePort'
