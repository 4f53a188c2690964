#!/usr/bin/env bash
# One copy of the desktop program per session (the suite's own D-Bus session),
# under a window manager (openbox) so that a window can be minimized and
# brought back: a second start brings the running copy's main window to the
# front and ends at once with status 0, touching nothing (no settings folder
# in its HOME, no away-mode interface on its port); the first copy keeps
# running; while away mode is engaged the overlay stays in front and keeps the
# keyboard.
# Without a session bus every start runs on its own, as before.
# Usage: tests/desktop/one_copy.sh <build dir>. Ends with "N passed, N failed".
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/lib.sh"

kw_suite_binary "${1:-}"
readonly SECOND_START_LIMIT=10  # seconds for a second start to hand over and end

kw_ensure_display
wm_pid="" second_home="" second_pid=""
stop_second() {
  [ -n "$second_pid" ] && kill -KILL -- "-$second_pid" 2>/dev/null && wait "$second_pid" 2>/dev/null
  second_pid=""
  [ -n "$second_home" ] && rm -rf "$second_home"
  second_home=""
}
trap 'stop_second; kw_cleanup; [ -n "$linger_pid" ] && kill "$linger_pid" 2>/dev/null; [ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null; kw_stop_display' EXIT

openbox --sm-disable >/dev/null 2>&1 &
wm_pid=$!
for _ in $(seq 50); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break; sleep 0.1; done

map_state() { xwininfo -id "$main" | awk '/Map State:/ {print $3}'; }
active_window() { xprop -root _NET_ACTIVE_WINDOW | awk '{print $NF}'; }

minimized() {
  xdotool windowminimize --sync "$main" 2>/dev/null
  [ "$(map_state)" = IsUnMapped ] || { echo "map state $(map_state)"; return 1; }
}

# Starts the program once more, in a fresh HOME and on other ports, and waits for its end.
second_start_ends_with_status_0() {
  second_home=$(mktemp -d)
  second_port=$(kw_free_port)
  HOME="$second_home" KESTRELWAY_AI_PORT="$second_port" PATH=/usr/bin:/bin setsid "$binary" \
    >"$second_home.out" 2>&1 &
  second_pid=$!
  for _ in $(seq $((SECOND_START_LIMIT * 10))); do
    kill -0 "$second_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$second_pid" 2>/dev/null; then
    echo "the second start still runs after ${SECOND_START_LIMIT} s: $(tail -n 3 "$second_home.out")"
    rm -f "$second_home.out"
    return 1
  fi
  wait "$second_pid"
  local status=$?
  second_pid=""
  rm -f "$second_home.out"
  [ "$status" = 0 ] || { echo "status $status"; return 1; }
}

second_start_touched_nothing() {
  [ -z "$(ls -A "$second_home")" ] || { echo "its HOME holds: $(ls -A "$second_home")"; return 1; }
  ! curl -s -o /dev/null "http://127.0.0.1:$((second_port + 1))/api/away-status" ||
    { echo "an away-mode interface answers on its port"; return 1; }
}

first_copy_runs_and_is_presented() {
  kill -0 "$KW_PID" 2>/dev/null || { echo "the first copy ended: $(tail -n 3 "$KW_ERR")"; return 1; }
  for _ in $(seq 50); do
    [ "$(map_state)" = IsViewable ] && [ "$(printf '%d' "$(active_window)")" = "$main" ] && return 0
    sleep 0.1
  done
  echo "main window: $(map_state), active window $(active_window) (main $(printf '0x%x' "$main"))"
  return 1
}

first_copy_answers() {
  [ "$(curl -s "http://127.0.0.1:$((KW_PORT + 1))/api/away-status")" = '{"away_mode":false,"overlay_active":false}' ] ||
    { echo "the first copy's away-mode interface does not answer"; return 1; }
}

sigterm_ends_with_status_0() {
  kw_signal_and_wait TERM || { echo "still running after SIGTERM"; return 1; }
  [ "$KW_STATUS" = 0 ] || { echo "status $KW_STATUS"; return 1; }
}

kw_start "$binary"
check "the first copy's main page loads" kw_page_loads
main=$(kw_window)
check "its main window is minimized" minimized
check "a second start ends within ${SECOND_START_LIMIT} s with status 0" second_start_ends_with_status_0
check "the second start made no settings and no away-mode interface" second_start_touched_nothing
stop_second
check "the first copy runs on, its main window shown and active again" first_copy_runs_and_is_presented
check "the first copy's away-mode interface still answers" first_copy_answers
check "SIGTERM ends the first copy with status 0" sigterm_ends_with_status_0
kw_cleanup
kw_start "$binary"
check "a start after it has ended runs and loads its page" kw_page_loads
kw_cleanup

# While away mode is engaged a second start leaves the overlay in front: no
# window is above it (the main window is not raised over it) and the keyboard
# stays held for it (another client cannot grab it).
overlay_in_front_with_the_keyboard() {
  local above grab
  for _ in $(seq 50); do
    above=$("$here/x11_probe.py" above "$overlay" | tr '\n' ' ')
    grab=$("$here/x11_probe.py" grab-keyboard 0)
    [ -z "$above" ] && [ "$grab" = "already grabbed" ] && return 0
    sleep 0.1
  done
  echo "windows above the overlay: ${above:-none} (main $main); another client's grab: $grab"
  return 1
}

engaged_with_overlay_in_front() {
  curl -s -X POST "http://127.0.0.1:$((KW_PORT + 1))/api/away-engage" >/dev/null || { echo "no away-mode interface"; return 1; }
  overlay=$(kw_other_window "$main") || { echo "no overlay window"; return 1; }
  overlay_in_front_with_the_keyboard
}

overlay_stays_in_front() {
  sleep 1  # what the running copy does with the activation has happened
  overlay_in_front_with_the_keyboard || return 1
  [ "$(curl -s "http://127.0.0.1:$((KW_PORT + 1))/api/away-status")" = '{"away_mode":true,"overlay_active":true}' ] ||
    { echo "away mode was lifted"; return 1; }
}

kw_start "$binary"
check "a copy for the away-mode case loads its page" kw_page_loads
main=$(kw_window)
check "away mode engaged, its overlay in front with the keyboard" engaged_with_overlay_in_front
check "a second start while engaged ends with status 0" second_start_ends_with_status_0
stop_second
check "the overlay stays in front with the keyboard, away mode engaged" overlay_stays_in_front
kw_cleanup

# A copy that has just ended may still hold the name until the bus notices:
# here an owner that ended while its connection lives on, unread, in a child.
# A start waits for the name and then is the session's copy.
linger_pid=""
lingering_owner() {
  local out
  out=$(mktemp)
  /usr/bin/python3 - "$KW_APP_ID" >"$out" <<'PY' &
import os, sys, time
from gi.repository import Gio, GLib
bus = Gio.bus_get_sync(Gio.BusType.SESSION)
bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
              GLib.Variant("(su)", (sys.argv[1], 4)), GLib.VariantType("(u)"), 0, -1, None)
child = os.fork()
if child:
    print(child, flush=True)
    os._exit(0)
os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
while True:
    time.sleep(3600)
PY
  wait $!
  linger_pid=$(head -n 1 "$out")
  rm -f "$out"
  [ -n "$linger_pid" ] || { echo "no owner"; return 1; }
}

waits_while_the_name_lingers() {
  sleep 2
  kill -0 "$KW_PID" 2>/dev/null || { echo "the start ended: $(tail -n 3 "$KW_ERR")"; return 1; }
  ! grep -qF "$KW_LOADED_MARKER" "$KW_ERR" || { echo "it runs beside the name's holder"; return 1; }
}

check "an owner of the name ends while its connection lingers" lingering_owner
kw_start "$binary"
check "a start waits while the ended owner's name lingers" waits_while_the_name_lingers
[ -n "$linger_pid" ] && kill "$linger_pid" 2>/dev/null
check "once the bus lets the name go the start runs and loads its page" kw_page_loads
main=$(kw_window)
check "a later start ends within ${SECOND_START_LIMIT} s with status 0" second_start_ends_with_status_0
check "and made no settings and no away-mode interface" second_start_touched_nothing
stop_second
kw_cleanup

# Without a session bus every start runs as a copy of its own.
no_bus_runtime=$(mktemp -d)
saved_bus="$DBUS_SESSION_BUS_ADDRESS"
unset DBUS_SESSION_BUS_ADDRESS
XDG_RUNTIME_DIR="$no_bus_runtime" kw_start "$binary"
first_pid=$KW_PID first_home=$KW_HOME
check "without a session bus the first copy's page loads" kw_page_loads
XDG_RUNTIME_DIR="$no_bus_runtime" kw_start "$binary"
check "without a session bus a second copy runs and loads its page" kw_page_loads
kw_cleanup
KW_PID=$first_pid KW_HOME=$first_home
kw_cleanup
export DBUS_SESSION_BUS_ADDRESS="$saved_bus"
rm -rf "$no_bus_runtime"

echo "$KW_PASSED passed, $KW_FAILED failed"
[ "$KW_FAILED" -eq 0 ]
