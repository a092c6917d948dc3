#!/usr/bin/env bash
# Start-up to first paint of the page, under Xvfb, over 5 runs; prints each run and
# the median in milliseconds. Needs the test build (automation compiled in).
#
#   tests/shell/startup-time.sh BUILD_DIR [RUNS]
set -euo pipefail
build=$(cd "${1:?usage: startup-time.sh BUILD_DIR [RUNS]}" && pwd)
runs=${2:-5}
program=$build/src/shell/orrisdune
source "$(dirname "$0")/first-paint.sh"
tmp=$(mktemp -d)
trap 'stop_display; rm -rf "$tmp"' EXIT
start_display "$tmp"

times=()
for run in $(seq "$runs"); do
    ms=$(first_paint_ms "$program" --report-startup)
    echo "run $run: ${ms} ms"
    times+=("$ms")
done
median=$(printf '%s\n' "${times[@]}" | sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}')
echo "median start-up to first paint: ${median} ms over $runs runs"
