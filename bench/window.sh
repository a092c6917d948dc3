#!/usr/bin/env bash
# Start-up to first paint of the desktop program against its floor (a bare WebKitGTK
# window with a static page, bench/window_floor.cpp), under Xvfb, in alternating
# pairs; prints the ratio ours / floor per pair as min–median–max, and each
# program's median. Measured as tests/shell/startup-time.sh does (both use
# tests/shell/first-paint.sh): from just before the program starts to the time it
# prints for its first paint.
#
#   bench/window.sh PROGRAM FLOOR_PROGRAM
#
# PROGRAM is the test build's orrisdune (it reports its first paint). BENCH_PAIRS
# sets the number of pairs (default 15); BENCH_DISPLAY a fixed Xvfb display number
# (by default Xvfb picks a free one).
set -euo pipefail
ours=$(realpath "${1:?usage: window.sh PROGRAM FLOOR_PROGRAM}")
floor=$(realpath "${2:?usage: window.sh PROGRAM FLOOR_PROGRAM}")
pairs=${BENCH_PAIRS:-15}
command -v Xvfb >/dev/null || { echo "bench: Xvfb is missing, run scripts/bootstrap" >&2; exit 1; }
source "$(dirname "$0")/../tests/shell/first-paint.sh"
tmp=$(mktemp -d)
trap 'stop_display; rm -rf "$tmp"' EXIT
start_display "$tmp" "${BENCH_DISPLAY:-}"

startup_ms() { first_paint_ms "$@" || exit 1; }

# One unmeasured run of each warms the file cache and the font and shader caches.
startup_ms "$ours" --report-startup >/dev/null
startup_ms "$floor" >/dev/null

ratios=() ours_ms=() floor_ms=()
for pair in $(seq "$pairs"); do
    # The order alternates, so neither program always runs on a machine the other
    # just warmed.
    if ((pair % 2)); then
        a=$(startup_ms "$ours" --report-startup)
        b=$(startup_ms "$floor")
    else
        b=$(startup_ms "$floor")
        a=$(startup_ms "$ours" --report-startup)
    fi
    ours_ms+=("$a") floor_ms+=("$b")
    ratios+=("$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.3f", a / b }')")
done

# min, median and max of the arguments
summary() {
    printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 }
        END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
              printf "%s–%s–%s", v[1], m, v[NR] }'
}

echo "cores: $(nproc)   pairs: $pairs"
echo "start-up to first paint, ms (min–median–max): ours $(summary "${ours_ms[@]}"), floor $(summary "${floor_ms[@]}")"
echo "ours / floor per pair (min–median–max): $(summary "${ratios[@]}")"
