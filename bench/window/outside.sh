#!/usr/bin/env bash
# The window's cost of a character, measured from outside as an operator
# runs it: the `molta` program on a real X server (Xvfb) with a window
# manager (openbox), in a mount namespace whose /dev/ttyS0 (COM1) is the
# emulated KOLMEX's pseudo-terminal at the line's pace, "Start!" pressed
# with the keyboard (xdotool). The process's CPU (/proc/PID/schedstat, all
# its threads) from "Start!" to the device's whole image, over the
# characters the line carried, beside pace_floor's (one clock_nanosleep and
# one write a character) run at the same time for the same characters.
#
#   bench/window/outside.sh [BUILD]     (BUILD: build; as root)
#
# One at a time (each has a display of its own, but the keys go to the
# active window). Prints the figures; never fails on them. Needs root (the mount
# namespace), Xvfb, openbox and xdotool (scripts/setup-deps.sh installs
# them); about four minutes, the line's own time.
set -euo pipefail
build=$(realpath "${1:-build}")
molta=$build/src/molta
emulator=$build/tools/emulator/kolmex-emulator
floor=$build/bench/floor/pace_floor
for f in "$molta" "$emulator" "$floor"; do
  [[ -x $f ]] || { echo "outside.sh: $f is not built" >&2; exit 1; }
done
for c in Xvfb openbox xdotool unshare; do
  command -v $c >/dev/null || { echo "outside.sh: $c is missing" >&2; exit 1; }
done
[[ $(id -u) == 0 ]] || { echo "outside.sh: needs root (a mount namespace for COM1)" >&2; exit 1; }

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# A display of its own: Xvfb picks a free number and writes it to fd 3.
exec 3>"$tmp/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >"$tmp/xvfb.log" 2>&1 &
pids+=($!)
exec 3>&-
for _ in $(seq 100); do [[ -s $tmp/display ]] && break; sleep 0.1; done
export DISPLAY=:$(head -n1 "$tmp/display")
openbox >"$tmp/openbox.log" 2>&1 &
pids+=($!)

"$emulator" --speed 2400 --boot-ms 50 --pace --report-streams >"$tmp/emu.out" 2>"$tmp/emu.err" &
pids+=($!)
for _ in $(seq 100); do [[ -s $tmp/emu.out ]] && break; sleep 0.1; done
slave=$(head -n1 "$tmp/emu.out")

unshare --mount --propagation private -- sh -c 'mount --bind "$0" /dev/ttyS0 && exec "$1"' \
  "$slave" "$molta" >"$tmp/molta.log" 2>&1 &
molta_pid=$!
pids+=($molta_pid)
# Qt makes more than one X window with the program's name: the one the
# window manager made active is the window.
timeout 30 xdotool search --sync --name '^MOLTA' >/dev/null
window=
for _ in $(seq 300); do
  window=$(xdotool getactivewindow 2>/dev/null || true)
  [[ -n $window && $(xdotool getwindowname "$window") == MOLTA* ]] && break
  window=
  sleep 0.1
done
[[ -n $window ]] || { echo "outside.sh: MOLTA's window never became active" >&2; exit 1; }

cpu_ns() { awk '{print $1}' "/proc/$1/schedstat"; }
"$floor" 2400 57628 >"$tmp/floor.out" &
floor_pid=$!
c0=$(cpu_ns "$molta_pid")
t0=$(date +%s.%N)
xdotool key Return  # "Start!" on COM1, the window's default button
until grep -q '^image 1:' "$tmp/emu.out"; do
  kill -0 "$molta_pid" 2>/dev/null || { echo "outside.sh: molta ended"; cat "$tmp/molta.log"; exit 1; }
  sleep 0.5
done
c1=$(cpu_ns "$molta_pid")
t1=$(date +%s.%N)
wait "$floor_pid"
chars=$(sed -n 's/^stream [0-9]*: \([0-9]*\) characters.*complete$/\1/p' "$tmp/emu.out" | tail -n1)
read -r floor_us floor_use <"$tmp/floor.out"
awk -v c0="$c0" -v c1="$c1" -v t0="$t0" -v t1="$t1" -v n="${chars:-57628}" -v f="$floor_us" 'BEGIN {
  us = (c1 - c0) / 1000 / n
  printf "the window from outside, %d characters in %.1f s\n", n, t1 - t0
  printf "  CPU a character: %.1f us (the whole process, every thread)\n", us
  printf "  pace_floor beside it: %.1f us\n", f
  printf "  ratio: %.2f (target: at most 0.33)\n", us / f
}'
xdotool key alt+F4 >/dev/null 2>&1 || true
