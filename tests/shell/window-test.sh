#!/usr/bin/env bash
# Drives the real program in a real window: Xvfb, WebKitWebDriver and the test build
# (automation compiled in). Everything it touches lives in a temporary folder.
#
#   tests/shell/window-test.sh BUILD_DIR
#
# WINDOW_TEST_DISPLAY sets a fixed Xvfb display number (by default Xvfb picks a free one).
set -euo pipefail
build=$(cd "${1:?usage: window-test.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
program=$build/src/shell/orrisdune
[ -x "$program" ] || { echo "window-test: $program is missing" >&2; exit 1; }

tmp=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    # A program the driver left behind (it only kills our launcher).
    if [ -f "$tmp/program.pid" ]; then kill "$(cat "$tmp/program.pid")" 2>/dev/null || true; fi
    wait 2>/dev/null || true
    rm -rf "$tmp" 2>/dev/null || { sleep 0.5; rm -rf "$tmp"; }
}
trap cleanup EXIT

# --- an X display of our own ---
if [ -n "${WINDOW_TEST_DISPLAY:-}" ]; then
    Xvfb ":$WINDOW_TEST_DISPLAY" -noreset -nolisten tcp -screen 0 1280x1024x24 2>"$tmp/xvfb.log" &
    pids+=($!)
    for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$WINDOW_TEST_DISPLAY" ] && break; sleep 0.05; done
    echo "$WINDOW_TEST_DISPLAY" >"$tmp/display"
else
    Xvfb -noreset -nolisten tcp -screen 0 1280x1024x24 -displayfd 3 3>"$tmp/display" 2>"$tmp/xvfb.log" &
    pids+=($!)
fi
for _ in $(seq 100); do [ -s "$tmp/display" ] && break; sleep 0.05; done
export DISPLAY=":$(head -n1 "$tmp/display")"

# --- a private desktop: data, cache, config, and a recording URL handler ---
export HOME=$tmp/home XDG_DATA_HOME=$tmp/data XDG_CACHE_HOME=$tmp/cache XDG_CONFIG_HOME=$tmp/config
export GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1
unset GTK_USE_PORTAL DBUS_SESSION_BUS_ADDRESS
mkdir -p "$HOME" "$XDG_DATA_HOME/applications" "$XDG_CACHE_HOME" "$XDG_CONFIG_HOME"
export ORRISDUNE_TEST_OPENED=$tmp/opened.txt
cat >"$tmp/record-url" <<REC
#!/bin/sh
printf '%s\n' "\$1" >>"$ORRISDUNE_TEST_OPENED"
REC
chmod +x "$tmp/record-url"
cat >"$XDG_DATA_HOME/applications/recorder.desktop" <<DESK
[Desktop Entry]
Type=Application
Name=Recorder
Exec=$tmp/record-url %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;x-scheme-handler/tel;x-scheme-handler/ftp;
NoDisplay=true
DESK
cat >"$XDG_CONFIG_HOME/mimeapps.list" <<MIME
[Default Applications]
x-scheme-handler/http=recorder.desktop
x-scheme-handler/https=recorder.desktop
x-scheme-handler/mailto=recorder.desktop
x-scheme-handler/tel=recorder.desktop
x-scheme-handler/ftp=recorder.desktop
MIME

# --- a session bus of our own (nothing activatable) with a settings portal on it ---
cat >"$tmp/bus.conf" <<BUS
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
BUS
dbus-daemon --config-file="$tmp/bus.conf" --nofork --print-address=3 3>"$tmp/bus.address" &
pids+=($!)
for _ in $(seq 100); do [ -s "$tmp/bus.address" ] && break; sleep 0.05; done
export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$tmp/bus.address")
mkfifo "$tmp/portal.in"
"$build/tests/orrisdune-fake-portal" dark <"$tmp/portal.in" >"$tmp/portal.log" 2>&1 &
pids+=($!)
exec 4>"$tmp/portal.in" # keeps the portal's input open between the test's writes
for _ in $(seq 100); do grep -q ready "$tmp/portal.log" 2>/dev/null && break; sleep 0.05; done
export ORRISDUNE_TEST_PORTAL=$tmp/portal.in ORRISDUNE_TEST_PORTAL_LOG=$tmp/portal.log

# --- the launcher the driver starts: records the program's exit status ---
export ORRISDUNE_TEST_STATUS=$tmp/exit-status
cat >"$tmp/launch" <<LAUNCH
#!/bin/sh
"$program" "\$@" 2>>"$tmp/program.log" &
echo \$! >"$tmp/program.pid"
wait \$!
echo \$? >"$ORRISDUNE_TEST_STATUS"
LAUNCH
chmod +x "$tmp/launch"
export ORRISDUNE_TEST_LAUNCHER=$tmp/launch
export ORRISDUNE_TEST_PID_FILE=$tmp/program.pid
export ORRISDUNE_TEST_TMP=$tmp
export ORRISDUNE_TEST_SCREENSHOT=$build/window-test.png
export ORRISDUNE_TEST_CLI=$build/src/orrisdune-cli

# --- the driver, on a free port ---
port=$(node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close();})')
WebKitWebDriver --host=127.0.0.1 --port="$port" >"$tmp/driver.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do (exec 5<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.05; done
export ORRISDUNE_TEST_WEBDRIVER=http://127.0.0.1:$port

if ! timeout 300 node "$here/window_test.mjs"; then
    echo "--- program log"; tail -n 40 "$tmp/program.log" || true
    echo "--- driver log"; tail -n 30 "$tmp/driver.log" || true; cp "$tmp/driver.log" "$tmp/program.log" "$build/" 2>/dev/null || true
    exit 1
fi

# --- a crashed page comes back (outside WebDriver, whose session ends with the page) ---
"$program" 2>>"$tmp/program.log" &
crash_pid=$!
pids+=($crash_pid)
web_process() { pgrep -P "$crash_pid" -f WebKitWebProcess | head -n1 || true; }
for _ in $(seq 100); do [ -n "$(web_process)" ] && break; sleep 0.05; done
first=$(web_process)
[ -n "$first" ] || { echo "FAIL crash test: no web process" >&2; exit 1; }
sleep 1
kill -KILL "$first"
for _ in $(seq 100); do
    again=$(web_process)
    [ -n "$again" ] && [ "$again" != "$first" ] && break
    sleep 0.05
done
if [ -z "$again" ] || [ "$again" = "$first" ] || ! kill -0 "$crash_pid" 2>/dev/null; then
    echo "FAIL a crashed page is reloaded in a new web process" >&2
    exit 1
fi
echo "ok   a crashed page is reloaded in a new web process"
kill "$crash_pid"
