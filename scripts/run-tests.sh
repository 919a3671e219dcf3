#!/usr/bin/env bash
# Runs the tests of a build folder the way `make test` does:
#
#   run-tests.sh BUILD JOBS [all|quick]
#
# all:   every test but the field bench (make field). The line-speed tests
#        (label "paced": whole upgrades at the line's own pace, about four
#        minutes each, mostly asleep) run beside the others, not after
#        them, and each says where it is every 30 s.
# quick: every test but the line-speed tests and the field bench.
#
# Exit status 0 when every test ran passed or was skipped with its reason.
set -uo pipefail

build=$1 jobs=$2 which=${3:-all}
cd "$build" || exit 1
export QT_QPA_PLATFORM=offscreen
start=$(date +%s)

paced_status=0
if [ "$which" = all ]; then
  # In the background, one process each (they wait on the line, not the
  # processor); their progress and results go to the terminal as they come.
  (
    ctest -L paced -j 8 -V --output-on-failure 2>&1 |
      grep --line-buffered -E '^[0-9]+: (  \.\.\.|last stream|the window|back on|\[  FAILED|.*Failure)|Test +#[0-9]+:|tests passed' |
      sed -u 's/^/[line-speed] /'
    exit "${PIPESTATUS[0]}"
  ) &
  paced=$!
fi

ctest -LE 'paced|field' -j "$jobs" --output-on-failure
status=$?

if [ "$which" = all ]; then
  wait "$paced"
  paced_status=$?
fi
echo "tests: $(( $(date +%s) - start )) s in all"
[ $status -eq 0 ] && [ $paced_status -eq 0 ]
