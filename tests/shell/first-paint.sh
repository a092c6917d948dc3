# shellcheck shell=bash
# Sourced by tests/shell/startup-time.sh and bench/window.sh: one way to time a
# window's start-up to first paint under Xvfb.
#
#   start_display TMP_DIR [DISPLAY_NUMBER]   starts Xvfb (on a free display unless one
#                                            is given) and a clean desktop environment
#   first_paint_ms PROGRAM [ARG...]          milliseconds from just before PROGRAM starts
#                                            to the first paint it reports on stderr
#                                            ("... first paint at NS ns"), 5 s at most
#
# The caller's EXIT trap calls stop_display.

first_paint_tmp=
first_paint_xvfb=

start_display() {
    first_paint_tmp=$1
    if [ -n "${2:-}" ]; then
        Xvfb ":$2" -noreset -nolisten tcp -screen 0 1280x1024x24 2>/dev/null &
        first_paint_xvfb=$!
        echo "$2" >"$first_paint_tmp/display"
        for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$2" ] && break; sleep 0.05; done
    else
        Xvfb -noreset -nolisten tcp -screen 0 1280x1024x24 -displayfd 3 \
            3>"$first_paint_tmp/display" 2>/dev/null &
        first_paint_xvfb=$!
        for _ in $(seq 100); do [ -s "$first_paint_tmp/display" ] && break; sleep 0.05; done
    fi
    DISPLAY=":$(head -n1 "$first_paint_tmp/display")"
    export DISPLAY
    export HOME=$first_paint_tmp XDG_DATA_HOME=$first_paint_tmp/data
    export XDG_CACHE_HOME=$first_paint_tmp/cache XDG_CONFIG_HOME=$first_paint_tmp/config
    export GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1
    unset DBUS_SESSION_BUS_ADDRESS
}

stop_display() {
    [ -n "$first_paint_xvfb" ] && kill "$first_paint_xvfb" 2>/dev/null
    wait 2>/dev/null || true
}

first_paint_ms() {
    local log=$first_paint_tmp/log start pid painted
    : >"$log"
    start=$(date +%s%N)
    "$@" 2>"$log" &
    pid=$!
    for _ in $(seq 500); do grep -q 'first paint at' "$log" && break; sleep 0.01; done
    painted=$(sed -n 's/.*first paint at \([0-9]*\) ns.*/\1/p' "$log" | head -n1)
    kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true
    if [ -z "$painted" ]; then
        echo "$1 showed no first paint within 5 s" >&2
        cat "$log" >&2
        return 1
    fi
    awk -v d="$((painted - start))" 'BEGIN { printf "%.1f", d / 1e6 }'
}
