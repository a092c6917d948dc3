#!/usr/bin/env bash
# Start-up to first paint of the page, under Xvfb, over 5 runs; prints each run and
# the median in milliseconds. Needs the test build (automation compiled in).
#
#   tests/shell/startup-time.sh BUILD_DIR [RUNS]
set -euo pipefail
build=$(cd "${1:?usage: startup-time.sh BUILD_DIR [RUNS]}" && pwd)
runs=${2:-5}
program=$build/src/shell/orrisdune
tmp=$(mktemp -d)
xvfb=
cleanup() { [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null; wait 2>/dev/null || true; rm -rf "$tmp"; }
trap cleanup EXIT

Xvfb -noreset -nolisten tcp -screen 0 1280x1024x24 -displayfd 3 3>"$tmp/display" 2>/dev/null &
xvfb=$!
for _ in $(seq 100); do [ -s "$tmp/display" ] && break; sleep 0.05; done
export DISPLAY=":$(head -n1 "$tmp/display")"
export HOME=$tmp XDG_DATA_HOME=$tmp/data XDG_CACHE_HOME=$tmp/cache XDG_CONFIG_HOME=$tmp/config
export GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1
unset DBUS_SESSION_BUS_ADDRESS

times=()
for run in $(seq "$runs"); do
    : >"$tmp/log"
    start=$(date +%s%N)
    "$program" --report-startup 2>"$tmp/log" &
    pid=$!
    for _ in $(seq 200); do grep -q 'first paint at' "$tmp/log" && break; sleep 0.01; done
    painted=$(sed -n 's/.*first paint at \([0-9]*\) ns.*/\1/p' "$tmp/log" | head -n1)
    kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true
    [ -n "$painted" ] || { echo "run $run: no first paint within 2 s" >&2; cat "$tmp/log" >&2; exit 1; }
    ms=$(( (painted - start) / 1000000 ))
    echo "run $run: ${ms} ms"
    times+=("$ms")
done
median=$(printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}')
echo "median start-up to first paint: ${median} ms over $runs runs"
