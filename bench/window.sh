#!/usr/bin/env bash
# Start-up to first paint of the desktop program against its floor (a bare WebKitGTK
# window with a static page, bench/window_floor.cpp), under Xvfb, in alternating
# pairs; prints the ratio ours / floor per pair as min–median–max, and each
# program's median. Measured as tests/shell/startup-time.sh does: from just before
# the program starts to the time it prints for its first paint.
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

tmp=$(mktemp -d)
xvfb=
cleanup() { [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null; wait 2>/dev/null || true; rm -rf "$tmp"; }
trap cleanup EXIT

if [ -n "${BENCH_DISPLAY:-}" ]; then
    Xvfb ":$BENCH_DISPLAY" -noreset -nolisten tcp -screen 0 1280x1024x24 2>/dev/null &
    xvfb=$!
    echo "$BENCH_DISPLAY" >"$tmp/display"
    for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$BENCH_DISPLAY" ] && break; sleep 0.05; done
else
    Xvfb -noreset -nolisten tcp -screen 0 1280x1024x24 -displayfd 3 3>"$tmp/display" 2>/dev/null &
    xvfb=$!
    for _ in $(seq 100); do [ -s "$tmp/display" ] && break; sleep 0.05; done
fi
export DISPLAY=":$(head -n1 "$tmp/display")"
export HOME=$tmp XDG_DATA_HOME=$tmp/data XDG_CACHE_HOME=$tmp/cache XDG_CONFIG_HOME=$tmp/config
export GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1
unset DBUS_SESSION_BUS_ADDRESS

# Milliseconds from the start of PROGRAM to the first paint it reports.
startup_ms() {
    : >"$tmp/log"
    local start pid painted
    start=$(date +%s%N)
    "$@" 2>"$tmp/log" &
    pid=$!
    for _ in $(seq 500); do grep -q 'first paint at' "$tmp/log" && break; sleep 0.01; done
    painted=$(sed -n 's/.*first paint at \([0-9]*\) ns.*/\1/p' "$tmp/log" | head -n1)
    kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true
    [ -n "$painted" ] || { echo "bench: $1 showed no first paint within 5 s" >&2; cat "$tmp/log" >&2; exit 1; }
    awk -v d="$((painted - start))" 'BEGIN { printf "%.1f", d / 1e6 }'
}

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
