#!/usr/bin/env bash
# The idle timeout under KWin on Wayland, where no idle-time service answers
# (org.freedesktop.ScreenSaver answers NotSupported, as in Plasma 5.27) and the
# idle time comes from KWin's ext-idle-notify protocol. Two KWins run side by
# side, each with one copy of the program as a native Wayland client, a screen
# PIN and a one-minute idle timeout: in the quiet one nobody touches anything,
# and away mode engages by itself after the minute and within two and a half
# minutes; in the busy one the pointer moves every 10 s (KWin's fake input,
# which KWin handles as input of its seat), and away mode stays off past the
# moment the quiet one engaged. Neither copy says that the idle timeout cannot
# engage.
# Usage: tests/desktop/kwin_idle.sh <build dir>. Ends with "N passed, N failed".
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/lib.sh"
source "$here/kwin_lib.sh"

kw_suite_binary "${1:-}"
readonly PIN=4826
readonly ENGAGE_LIMIT=150  # seconds from the program's start, with no input at all
readonly INPUT_EVERY=10    # seconds between the busy seat's pointer motions
readonly NO_SOURCE="Warning: the idle timeout cannot engage Away Mode"
readonly ENGAGED='{"away_mode":true,"overlay_active":true}'
readonly OFF='{"away_mode":false,"overlay_active":false}'

for tool in kwin_wayland weston-info dbus-daemon; do
  command -v "$tool" >/dev/null || { echo "not ok - $tool is installed"; echo "0 passed, 1 failed"; kw_exit 1; }
done

quiet_dir=$(mktemp -d) busy_dir=$(mktemp -d)
declare -A kwin_pid bus_pid fake_pid program_pid program_home port err
input_pid=""
stop_all() {
  local side
  [ -n "$input_pid" ] && kill "$input_pid" 2>/dev/null
  for side in quiet busy; do
    KW_PID=${program_pid[$side]:-} KW_HOME=${program_home[$side]:-} KW_ERR=${err[$side]:-}
    KW_OUT=${program_home[$side]:-}/stdout.txt
    [ -n "${KW_LOGS:-}" ] && [ -n "$KW_ERR" ] && echo "== $side" >>"$KW_LOGS"
    kw_cleanup
    [ -n "${fake_pid[$side]:-}" ] && kill "${fake_pid[$side]}" 2>/dev/null
    KW_KWIN_PID=${kwin_pid[$side]:-} KW_KWIN_BUS_PID=${bus_pid[$side]:-}
    kw_stop_kwin
  done
  rm -rf "$quiet_dir" "$busy_dir"
  kw_stop_display
}
trap stop_all EXIT

fail_start() { echo "not ok - $1"; echo "$KW_PASSED passed, $((KW_FAILED + 1)) failed"; exit 1; }

# Settings with the screen PIN and a one-minute idle timeout.
with_idle_timeout() {
  kw_pin_settings "$1" "$PIN"
  sed -i -e 's/"enabled": false/"enabled": true/' -e 's/"auto_engage_minutes": 5/"auto_engage_minutes": 1/' \
    -e 's/"idle_timeout_enabled": false/"idle_timeout_enabled": true/' "$1/.kestrelway-ai/settings.json"
}
# One KWin, its bus with a screensaver service that answers NotSupported, and the program on it.
start_side() {  # start_side <quiet|busy> <folder>
  local side="$1" dir="$2"
  kw_start_kwin "$dir" >"$dir/why" || fail_start "KWin starts ($side): $(cat "$dir/why")"
  kwin_pid[$side]=$KW_KWIN_PID bus_pid[$side]=$KW_KWIN_BUS_PID
  mkfifo "$dir/fake.in"
  # Its standard input stays open (the fifo is held open for writing too): the stand-in ends at end of input.
  DBUS_SESSION_BUS_ADDRESS="$KW_KWIN_BUS" /usr/bin/python3 "$here/../support/fake_desktop_services.py" \
    --screensaver-idle=error >"$dir/fake.out" 2>/dev/null 0<>"$dir/fake.in" &
  fake_pid[$side]=$!
  for _ in $(seq 100); do grep -q ready "$dir/fake.out" && break; sleep 0.1; done
  grep -q ready "$dir/fake.out" || fail_start "the screensaver stand-in comes up ($side)"
  local saved="${DISPLAY:-}"
  unset DISPLAY
  export WAYLAND_DISPLAY="$KW_KWIN_SOCKET" XDG_RUNTIME_DIR="$KW_KWIN_RUNTIME" GDK_BACKEND=wayland
  export DBUS_SESSION_BUS_ADDRESS="$KW_KWIN_BUS"
  kw_start "$binary" with_idle_timeout
  unset WAYLAND_DISPLAY XDG_RUNTIME_DIR GDK_BACKEND
  [ -n "$saved" ] && export DISPLAY="$saved"
  program_pid[$side]=$KW_PID program_home[$side]=$KW_HOME port[$side]=$KW_PORT err[$side]=$KW_ERR
  KW_PID="" KW_HOME=""
}

status() { curl -s "http://127.0.0.1:$((${port[$1]} + 1))/api/away-status"; }

loads() {  # loads <side>
  KW_PID=${program_pid[$1]} KW_ERR=${err[$1]}
  kw_page_loads
}

# The quiet side engages by itself, not before the minute and within the limit.
quiet_engages() {
  local elapsed
  while [ $((SECONDS - started)) -lt $ENGAGE_LIMIT ]; do
    if [ "$(status quiet)" = "$ENGAGED" ]; then
      elapsed=$((SECONDS - started))
      echo "$elapsed" >"$quiet_dir/engaged-after"
      [ "$elapsed" -ge 60 ] || { echo "engaged after $elapsed s, before the minute"; return 1; }
      return 0
    fi
    sleep 1
  done
  echo "not engaged $ENGAGE_LIMIT s after the start: $(status quiet); stderr: $(tail -n 3 "${err[quiet]}")"
  return 1
}

# The busy side is still off once it has made the check at which the quiet
# one engaged: its checks run as much later as it started later.
busy_stays_off() {
  local until=$((SECONDS + busy_started - started + 5))
  while [ $SECONDS -lt $until ]; do
    [ "$(status busy)" = "$OFF" ] || { echo "away status: $(status busy)"; return 1; }
    kill -0 "$input_pid" 2>/dev/null || { echo "the fake input stopped: $(cat "$busy_dir/input.err")"; return 1; }
    sleep 1
  done
}

not_told() {  # not_told <side>
  ! grep -F "$NO_SOURCE" "${err[$1]}"
}

start_side quiet "$quiet_dir"
started=$SECONDS
start_side busy "$busy_dir"
busy_started=$SECONDS
# The busy seat's pointer moves from now on, until the suite ends.
XDG_RUNTIME_DIR="$KW_KWIN_RUNTIME" WAYLAND_DISPLAY="$KW_KWIN_SOCKET" \
  "$here/kwin_fake_input.py" $((ENGAGE_LIMIT + 60)) $INPUT_EVERY 2>"$busy_dir/input.err" &
input_pid=$!

check "the main page loads under KWin (no input)" loads quiet
check "the main page loads under KWin (input every ${INPUT_EVERY} s)" loads busy
check "without input a one-minute idle timeout engages away mode after the minute, within $ENGAGE_LIMIT s" quiet_engages
check "input every ${INPUT_EVERY} s keeps away mode off past that moment" busy_stays_off
check "the idle timeout's source is found (no input)" not_told quiet
check "the idle timeout's source is found (input every ${INPUT_EVERY} s)" not_told busy
[ -s "$quiet_dir/engaged-after" ] && echo "# engaged $(cat "$quiet_dir/engaged-after") s after the start"

echo "$KW_PASSED passed, $KW_FAILED failed"
[ "$KW_FAILED" -eq 0 ]
