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
# ctest shows no output of a skipped test, so each run also writes a JUnit
# report, and the reasons the skipped tests gave are printed at the end.
set -uo pipefail

build=$1 jobs=$2 which=${3:-all}
cd "$build" || exit 1
export QT_QPA_PLATFORM=offscreen
start=$(date +%s)
reports=()
rm -f tests.xml paced-tests.xml

# Each skipped test of a ctest JUnit report, with the reason it printed
# (GoogleTest's lines between "file:line: Skipped" and "[  SKIPPED ]").
skip_reasons() {
  awk '
    function text(s) {
      gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s)
      gsub(/&apos;/, "\047", s); gsub(/&amp;/, "\\&", s); return s
    }
    /<testcase / {
      name = $0; sub(/.*<testcase name="/, "", name); sub(/".*/, "", name)
      sub(/  # GetParam.*/, "", name); skipped = 0; grab = 0; why = ""
    }
    /<skipped/ { skipped = 1 }
    { line = $0; sub(/^.*<system-out>/, "", line) }
    grab && line ~ /^\[  SKIPPED \]/ { grab = 0 }
    grab && line != "" { why = why (why == "" ? "" : " ") line }
    line ~ /: Skipped$/ { grab = 1 }
    /<\/testcase>/ && skipped {
      printf "  %s: %s\n", text(name), why == "" ? "(no reason printed)" : text(why)
    }
  ' "$@"
}

paced_status=0
if [ "$which" = all ]; then
  # In the background, one process each (they wait on the line, not the
  # processor); their progress and results go to the terminal as they come.
  (
    ctest -L paced -j 8 -V --output-on-failure --output-junit paced-tests.xml 2>&1 |
      grep --line-buffered -E '^[0-9]+: (  \.\.\.|last stream|the window|back on|\[  FAILED|.*Failure)|Test +#[0-9]+:|tests passed' |
      sed -u 's/^/[line-speed] /'
    exit "${PIPESTATUS[0]}"
  ) &
  paced=$!
  reports+=(paced-tests.xml)
fi

ctest -LE 'paced|field' -j "$jobs" --output-on-failure --output-junit tests.xml
status=$?
reports+=(tests.xml)

if [ "$which" = all ]; then
  wait "$paced"
  paced_status=$?
fi
present=()
for r in "${reports[@]}"; do [ -f "$r" ] && present+=("$r"); done
skipped=$([ ${#present[@]} -eq 0 ] || skip_reasons "${present[@]}")
if [ -n "$skipped" ]; then
  echo "skipped, each with the reason it gave:"
  echo "$skipped"
fi
echo "tests: $(( $(date +%s) - start )) s in all"
[ $status -eq 0 ] && [ $paced_status -eq 0 ]
