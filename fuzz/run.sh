#!/usr/bin/env bash
# Builds the engine's fuzz target with clang in build-fuzz and runs it.
#
#   fuzz/run.sh [seconds]     (default 60)
#
# The committed seeds in fuzz/corpus are copied into build-fuzz/corpus, which
# keeps what earlier runs found; the seeds themselves are never written to.
# A crash, a leak or a timeout leaves its input in build-fuzz/artifacts and
# makes the script exit non-zero. Replay one with:
#   build-fuzz/fuzz/engine_fuzz build-fuzz/artifacts/crash-...
set -euo pipefail

seconds=${1:-60}
case $seconds in
  '' | *[!0-9]*) echo "usage: $0 [seconds]" >&2; exit 2 ;;
esac

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-fuzz

mkdir -p "$build"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMOLTA_FUZZ=ON -DBUILD_TESTING=OFF >"$build/configure.log" 2>&1 || {
  cat "$build/configure.log" >&2
  exit 1
}
cmake --build "$build" --target engine_fuzz

mkdir -p "$build/corpus" "$build/artifacts"
cp -n "$root"/fuzz/corpus/* "$build/corpus/"

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
"$build/fuzz/engine_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=30 \
  -print_final_stats=1 -artifact_prefix="$build/artifacts/" "$build/corpus" || status=$?

if [ "$status" -ne 0 ]; then
  echo "engine_fuzz failed (exit $status); inputs kept in $build/artifacts:" >&2
  ls -1 "$build/artifacts" >&2
fi
exit "$status"
