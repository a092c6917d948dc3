#!/usr/bin/env bash
# Runs scripts/run as a photographer would, under Xvfb, and checks what it promises: the
# first run creates the demo account and prints its key once (stored nowhere in the clear),
# the service answers while the window is open and stops with it, a second run reuses the
# account, a gallery service already on the port is reused and left running, and anything
# else on the port stops the script before a window opens.
#
# Everything happens in a private network namespace, so port 8787 is this test's alone, with
# a fresh home and XDG folders. Needs root or unprivileged user namespaces, and the release
# build that scripts/run makes (the first session makes it if it is missing).
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD

# A private PID namespace too: whatever a faulty scripts/run leaves running ends with
# this test.
if [ "${ORRISDUNE_RUN_TEST_INSIDE:-}" != 1 ]; then
  ns=(unshare --net --pid --fork)
  "${ns[@]}" true 2>/dev/null || ns=(unshare --map-root-user --net --pid --fork)
  exec "${ns[@]}" env ORRISDUNE_RUN_TEST_INSIDE=1 "$0" "$@"
fi
ip link set lo up

WORK=$ROOT/build/run-test
rm -rf "$WORK"
mkdir -p "$WORK/home"
export HOME=$WORK/home
export XDG_DATA_HOME=$HOME/data XDG_CONFIG_HOME=$HOME/config XDG_CACHE_HOME=$HOME/cache
export XDG_RUNTIME_DIR=$HOME/runtime GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1
mkdir -p -m 700 "$XDG_RUNTIME_DIR"
DATA=$XDG_DATA_HOME/orrisdune-gallery
unset WAYLAND_DISPLAY http_proxy https_proxy HTTP_PROXY HTTPS_PROXY

passed=0
failed=0
check() {
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
    printf '   ok    %s\n' "$what"
  else
    failed=$((failed + 1))
    printf '   FAIL  %s\n' "$what"
  fi
}

pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
trap cleanup EXIT

exec 3>"$WORK/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset >"$WORK/xvfb.log" 2>&1 &
pids+=($!)
exec 3>&-
for _ in $(seq 50); do
  [ -s "$WORK/display" ] && break
  sleep 0.1
done
export DISPLAY=:$(head -n1 "$WORK/display")

# The visible window titled exactly "Orrisdune" (xdotool's own match ignores case), or
# nothing after the given number of seconds or once the given process has ended.
find_window() {
  local deadline=$((SECONDS + $1)) owner=${2:-} window
  while [ "$SECONDS" -lt "$deadline" ]; do
    if [ -n "$owner" ] && ! kill -0 "$owner" 2>/dev/null; then
      return 1
    fi
    for window in $(xdotool search --onlyvisible --name '^Orrisdune$' 2>/dev/null); do
      if [ "$(xdotool getwindowname "$window")" = Orrisdune ]; then
        echo "$window"
        return 0
      fi
    done
    sleep 0.2
  done
  return 1
}

answers_as_gallery() {
  curl -s -o /dev/null -D - --max-time 2 http://127.0.0.1:8787/galleries |
    grep -qi '^www-authenticate: *bearer realm="orrisdune-gallery"'
}
port_free() { ! curl -s -o /dev/null --max-time 2 http://127.0.0.1:8787/galleries; }

# Starts scripts/run, waits for its window, lets the caller look, then closes the window
# the way a window manager's close button ends the program, and waits for the script.
run_window_session() {
  local out=$1 inspect=$2
  scripts/run >"$out" 2>&1 &
  local run_pid=$!
  local window=
  # The first session builds the release; later ones only check it.
  if window=$(find_window 600 "$run_pid"); then
    "$inspect"
    local app_pid
    if app_pid=$(xdotool getwindowpid "$window"); then
      kill "$app_pid"
    else
      xdotool windowkill "$window"
    fi
  else
    echo "   no window; output of scripts/run:"
    sed 's/^/   | /' "$out"
  fi
  wait "$run_pid" || true
  [ -n "$window" ]
}

key_from() { sed -n '/shown only this once:/{n;n;p;}' "$1" | sed 's/^ *//'; }
demo_accounts() {
  "$gallery" account list --data "$DATA" | awk 'NR > 1 && $2 == "demo"' | wc -l
}

echo "-- first run: demo account, key shown once, service up while the window is open"
during_first() {
  check "the service answers on 127.0.0.1:8787 while the window is open" answers_as_gallery
}
check "a window titled Orrisdune opens" run_window_session "$WORK/first.txt" during_first
gallery=$(awk -F'\t' '$1 == "orrisdune-gallery" { print $2 }' build/release/programs.txt)
key=$(key_from "$WORK/first.txt")
check "the API key is printed alone on its line" \
  bash -c '[[ $1 =~ ^[^[:space:]]{16,}$ ]]' _ "$key"
check "the output says to paste it in Settings" grep -q "Settings" "$WORK/first.txt"
check "one demo account exists" [ "$(demo_accounts)" = 1 ]
check "the key is stored nowhere in the clear (data folder, home, build folder)" \
  bash -c '! grep -rqF -- "$1" "$2" "$3" build/release' _ "$key" "$DATA" "$HOME"
check "the service stopped with the window" port_free

echo "-- second run: the same account, no new key"
during_second() { :; }
check "the window opens again" run_window_session "$WORK/second.txt" during_second
check "it says the demo account is reused" grep -q "reusing the demo account" "$WORK/second.txt"
check "no key is printed again" bash -c '! grep -q "shown only this once" "$1"' _ "$WORK/second.txt"
check "still one demo account" [ "$(demo_accounts)" = 1 ]

echo "-- a gallery service already on the port is used and left running"
"$gallery" serve --data "$WORK/other-data" --listen 127.0.0.1:8787 >"$WORK/other.log" 2>&1 &
other=$!
pids+=("$other")
for _ in $(seq 50); do answers_as_gallery && break; sleep 0.1; done
check "the window opens" run_window_session "$WORK/third.txt" during_second
check "it says the running service is used" grep -q "already answers" "$WORK/third.txt"
check "that service still runs after the window closed" kill -0 "$other"
kill "$other" 2>/dev/null || true
wait "$other" 2>/dev/null || true

echo "-- another program on the port"
python3 -m http.server 8787 --bind 127.0.0.1 >/dev/null 2>&1 &
squatter=$!
pids+=("$squatter")
for _ in $(seq 50); do port_free || break; sleep 0.1; done
status=0
timeout 120 scripts/run >"$WORK/fourth.txt" 2>&1 || status=$?
check "scripts/run stops with status 1" [ "$status" = 1 ]
check "it names the problem" grep -q "another program answers on 127.0.0.1:8787" "$WORK/fourth.txt"
no_window() { [ -z "$(xdotool search --onlyvisible --name '^Orrisdune$' 2>/dev/null)" ]; }
check "no window was opened" no_window
kill "$squatter" 2>/dev/null || true
wait "$squatter" 2>/dev/null || true

echo "-- a data folder whose accounts cannot be read"
odd=$WORK/odd-data
mkdir -p "$odd/orrisdune-gallery"
echo "not a gallery database" >"$odd/orrisdune-gallery/notes.txt"
status=0
XDG_DATA_HOME=$odd timeout 120 scripts/run >"$WORK/odd.txt" 2>&1 || status=$?
check "scripts/run stops with status 1 and says why" \
  bash -c '[ "$1" = 1 ] && grep -q "could not read the accounts" "$2"' _ "$status" "$WORK/odd.txt"
check "it creates no account there" bash -c '! grep -q "shown only this once" "$1"' _ "$WORK/odd.txt"

echo "-- no graphical session"
status=0
env -u DISPLAY scripts/run >"$WORK/fifth.txt" 2>&1 || status=$?
check "scripts/run refuses with status 1 and says why" \
  bash -c '[ "$1" = 1 ] && grep -q "no graphical session" "$2"' _ "$status" "$WORK/fifth.txt"

echo "scripts/run: $passed passed, $failed failed"
[ "$failed" = 0 ]
