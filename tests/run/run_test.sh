#!/usr/bin/env bash
# Runs scripts/run as a photographer would, under Xvfb, and checks what it promises: the
# first run creates the demo account and, with a Secret Service on the session bus, stores
# its key there (the window opens ready to publish) or, without one, prints the key once and
# says why (stored nowhere in the clear); a key already stored is never replaced; the service
# answers while the window is open and stops with it; a second run reuses the account and
# the key; --sample makes a sample shoot once; a gallery service already on the port is
# reused and left running; anything else on the port stops the script before a window opens.
#
# Everything happens in a private network namespace, so port 8787 is this test's alone, with
# fresh homes and XDG folders, and session buses of its own that start nothing by themselves.
# Needs root or unprivileged user namespaces, and the release build that scripts/run makes
# (the first session makes it if it is missing).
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
export GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1
unset WAYLAND_DISPLAY http_proxy https_proxy HTTP_PROXY HTTPS_PROXY

# A photographer's account of its own: home, XDG folders, and so the service's data folder.
use_home() {
  export HOME=$WORK/$1
  export XDG_DATA_HOME=$HOME/data XDG_CONFIG_HOME=$HOME/config XDG_CACHE_HOME=$HOME/cache
  export XDG_RUNTIME_DIR=$HOME/runtime
  mkdir -p "$HOME"
  mkdir -p -m 700 "$XDG_RUNTIME_DIR"
  DATA=$XDG_DATA_HOME/orrisdune-gallery
  SAMPLE=$XDG_DATA_HOME/orrisdune-sample-shoot
}
use_home home
# No session bus to begin with: an address where nothing listens (with none at all, GLib
# would try to start one through dbus-launch, where that is installed).
export DBUS_SESSION_BUS_ADDRESS=unix:path=$HOME/no-bus-here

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

# Starts scripts/run (with the arguments after the first two), waits for its window, lets
# the caller look, then closes the window the way a window manager's close button ends the
# program, and waits for the script.
run_window_session() {
  local out=$1 inspect=$2
  shift 2
  scripts/run "$@" >"$out" 2>&1 &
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

echo "-- first run, no session bus: demo account, key shown once, service up while the window is open"
during_first() {
  check "the service answers on 127.0.0.1:8787 while the window is open" answers_as_gallery
}
check "a window titled Orrisdune opens" run_window_session "$WORK/first.txt" during_first
program() { awk -F'\t' -v name="$1" '$1 == name { print $2 }' build/release/programs.txt; }
gallery=$(program orrisdune-gallery)
cli=$(program orrisdune-cli)
key=$(key_from "$WORK/first.txt")
check "the API key is printed alone on its line" \
  bash -c '[[ $1 =~ ^[^[:space:]]{16,}$ ]]' _ "$key"
check "it says why the key could not be stored" \
  grep -q "could not store it in the Secret Service (Secret Service unavailable: " "$WORK/first.txt"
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

echo "-- an argument it does not know"
status=0
scripts/run --publish-everything >"$WORK/unknown.txt" 2>&1 || status=$?
check "scripts/run refuses with status 2 and shows its usage" \
  bash -c '[ "$1" = 2 ] && grep -q "usage: scripts/run \[--sample\]" "$2"' _ "$status" "$WORK/unknown.txt"

# --- the key in the Secret Service ---

# A session bus that starts nothing by itself: a Secret Service answers on it only once
# start_keyring puts one there.
start_bus() {
  dbus-daemon --config-file="$ROOT/tests/run/session-bus.conf" --address="unix:dir=$HOME" \
    --nofork --print-address=3 3>"$HOME/bus.address" 2>"$HOME/bus.log" &
  pids+=($!)
  for _ in $(seq 100); do
    [ -s "$HOME/bus.address" ] && break
    sleep 0.05
  done
  DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$HOME/bus.address")
  export DBUS_SESSION_BUS_ADDRESS
  [ -n "$DBUS_SESSION_BUS_ADDRESS" ] || sed 's/^/   | /' "$HOME/bus.log"
  [ -n "$DBUS_SESSION_BUS_ADDRESS" ]
}

# gnome-keyring with its login keyring created and unlocked, as a desktop session has it.
start_keyring() {
  printf 'run-test-password' |
    gnome-keyring-daemon --unlock --components=secrets --daemonize >"$HOME/keyring.env"
  pids+=("$(sed -n 's/^GNOME_KEYRING_PID=//p' "$HOME/keyring.env")")
  for _ in $(seq 100); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
      grep -q 'boolean true' && return 0
    sleep 0.05
  done
  return 1
}

# The key the Secret Service holds, through the same command the window uses.
stored_key() { "$cli" load_api_key | sed -n 's/^{"ok":"\(.*\)"}$/\1/p'; }
holds_key() { [ -n "$1" ] && [ "$(stored_key)" = "$1" ]; }
store_key() { printf '{"apiKey":"%s"}' "$1" | "$cli" store_api_key - >/dev/null; }
# The key travels on standard input, as the window would pass it.
lists_galleries_with() {
  local answer
  answer=$(printf '{"serverUrl":"http://127.0.0.1:8787","apiKey":"%s"}' "$1" |
    "$cli" list_galleries -) && [ "$answer" = '{"ok":[]}' ]
}

echo "-- first run, a session bus with no Secret Service on it: the key is printed, and why"
use_home no-secret-service
check "a session bus of the test's own starts" start_bus
check "the window opens" run_window_session "$WORK/no-secret-service.txt" during_second
key=$(key_from "$WORK/no-secret-service.txt")
check "the API key is printed alone on its line" \
  bash -c '[[ $1 =~ ^[^[:space:]]{16,}$ ]]' _ "$key"
check "it says the Secret Service could not take it" \
  grep -q "could not store it in the Secret Service (Secret Service unavailable: " \
  "$WORK/no-secret-service.txt"
check "the output says to paste it in Settings" grep -q "Settings" "$WORK/no-secret-service.txt"
check "the key is stored nowhere in the clear" \
  bash -c '! grep -rqF -- "$1" "$2" build/release' _ "$key" "$HOME"

echo "-- first run with a Secret Service: the demo key is stored there, not printed"
use_home keyring
check "a session bus of the test's own starts" start_bus
check "gnome-keyring answers on it" start_keyring
stored=
during_keyring_first() {
  stored=$(stored_key)
  check "the Secret Service holds a key once the window is open" [ -n "$stored" ]
  check "list_galleries through orrisdune-cli works with the stored key" \
    lists_galleries_with "$stored"
  check "and refuses a key of no account" refuses_key odg_no-account-has-this-key
}
refuses_key() { ! lists_galleries_with "$1"; }
check "the window opens" run_window_session "$WORK/keyring-first.txt" during_keyring_first
check "one demo account exists" [ "$(demo_accounts)" = 1 ]
check "it says the key is stored in the Secret Service" \
  grep -q "stored its API key in the Secret Service" "$WORK/keyring-first.txt"
check "no key is printed" bash -c '! grep -q "shown only this once" "$1"' _ "$WORK/keyring-first.txt"
check "the stored key appears nowhere in the output" \
  bash -c '[ -n "$1" ] && ! grep -qF -- "$1" "$2"' _ "$stored" "$WORK/keyring-first.txt"
check "the key is stored nowhere in the clear (the keyring's own file is encrypted)" \
  bash -c '[ -n "$1" ] && ! grep -rqF -- "$1" "$2" build/release' _ "$stored" "$HOME"

echo "-- second run with --sample: the key kept, a sample shoot made"
check "the window opens" run_window_session "$WORK/keyring-second.txt" during_second --sample
check "it says the demo account is reused" grep -q "reusing the demo account" "$WORK/keyring-second.txt"
check "the Secret Service still holds the demo key" holds_key "$stored"
check "still one demo account" [ "$(demo_accounts)" = 1 ]
check "it says where the sample shoot is" grep -qF "the sample shoot is in $SAMPLE" \
  "$WORK/keyring-second.txt"
# What each photo's bytes are, as file(1) tells them apart.
holds_format() {
  local photo
  for photo in "$SAMPLE"/*; do
    file -b "$photo" | grep -q "$1" && return 0
  done
  return 1
}
for format in "JPEG image data" "PNG image data" "Web/P image" "TIFF image data" "PC bitmap"; do
  check "it holds a photo whose bytes are $format" holds_format "$format"
done
lists_every_photo() {
  local listed
  listed=$("$cli" list_images "{\"folder\":\"$SAMPLE\"}" | grep -o '"fileName"' | wc -l)
  [ "$listed" = "$(find "$SAMPLE" -type f | wc -l)" ]
}
check "list_images lists every photo in it" lists_every_photo
cmake --build --preset release --target orrisdune-prepare >"$WORK/prepare-build.txt" 2>&1
prepare=$(program orrisdune-prepare)
preset='{"content":{"kind":"text","text":"Sample"},"position":"bottomRight","opacity":0.7,"scale":0.15,"margin":0.03,"maxDimension":1024}'
prepares_all() {
  local photo
  for photo in "$SAMPLE"/*; do
    "$prepare" "$photo" "$WORK/web-copy" "$preset" || return 1
  done
}
check "every photo makes a web copy, as publishing would" prepares_all
check "no half-made folder is left beside it" \
  bash -c '! compgen -G "$1/.orrisdune-sample-shoot.*" >/dev/null' _ "$XDG_DATA_HOME"

echo "-- third run with --sample: the sample shoot is not made again"
first_photo=$(find "$SAMPLE" -type f | sort | head -n 1)
rm "$first_photo"
echo "the photographer's notes" >"$SAMPLE/notes.txt"
check "the window opens" run_window_session "$WORK/keyring-third.txt" during_second --sample
check "it says where the sample shoot is" grep -qF "made on an earlier run, is in $SAMPLE" \
  "$WORK/keyring-third.txt"
check "a photo removed from it is not made again" [ ! -e "$first_photo" ]
check "what the photographer put there stays" [ -f "$SAMPLE/notes.txt" ]

echo "-- a key stored before is never replaced by the demo key"
own_key=odg_the-photographers-own-key-for-another-service
store_key "$own_key"
XDG_DATA_HOME=$HOME/fresh-data
DATA=$XDG_DATA_HOME/orrisdune-gallery
check "the window opens" run_window_session "$WORK/keyring-kept.txt" during_second
key=$(key_from "$WORK/keyring-kept.txt")
check "a new demo account was made" [ "$(demo_accounts)" = 1 ]
check "the Secret Service still holds the key stored before" holds_key "$own_key"
check "the demo key is printed instead, alone on its line" \
  bash -c '[[ $1 =~ ^[^[:space:]]{16,}$ ]] && [ "$1" != "$2" ]' _ "$key" "$own_key"
check "it says the stored key was left in place" \
  grep -q "a key is already stored in the Secret Service: it was left in place" \
  "$WORK/keyring-kept.txt"

# Last of those that need the port: a server that closes its connections first keeps the
# port in TIME_WAIT for a minute after it ends.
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

echo "scripts/run: $passed passed, $failed failed"
[ "$failed" = 0 ]
