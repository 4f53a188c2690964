#!/usr/bin/env bash
# The away-mode keyboard filter in the real desktop program: while away mode is
# engaged, keys typed anywhere never reach the main window, digits and Enter
# reach the overlay page, and lifting away mode gives the keyboard back. Also:
# a keyboard another client holds is reported and taken once it is free, with
# or without the overlay window, and
# with no overlay window an HTTP engage still takes the keyboard. While engaged, a close request to any
# window of the program neither ends it nor lifts away mode; SIGTERM still ends it.
# Usage: tests/desktop/away_keys.sh <build dir>. Ends with "N passed, N failed".
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/lib.sh"

kw_suite_binary "${1:-}"
readonly PIN=5791 EMERGENCY_PIN=864202

kw_ensure_display
trap 'kw_cleanup; kw_stop_display' EXIT

with_pins() { kw_pin_settings "$1" "$PIN" "$EMERGENCY_PIN"; }
away() { kw_away "$@"; }
status_becomes() { kw_away_status_becomes "$@"; }

# Key presses that reach the main window while `xdotool key $*` types, with the
# main window focused and the pointer away from it (so the window itself is the target).
presses_at_main() {
  local out
  out=$(mktemp)
  xdotool mousemove "$pointer_x" "$pointer_y" windowfocus --sync "$main" 2>/dev/null
  "$here/away_key_watch.py" "$main" 2 >"$out" &
  local watcher=$!
  for _ in $(seq 50); do grep -q ready "$out" && break; sleep 0.05; done
  xdotool key --delay 50 "$@"
  wait "$watcher"
  tail -n 1 "$out"
  rm -f "$out"
}

keys_reach_main() {
  local n
  n=$(presses_at_main a b c)
  [ "$n" -ge 3 ] || { echo "key presses at the main window: $n of 3"; return 1; }
}

no_key_reaches_main() {
  local n
  n=$(presses_at_main a b z F1 Escape Tab Left shift+q ctrl+l alt+x 1 2 BackSpace BackSpace)
  [ "$n" = 0 ] || { echo "key presses at the main window: $n"; return 1; }
}

overlay_is() {  # overlay_is shown|gone
  local others
  for _ in $(seq 100); do
    others=$(kw_windows | grep -vx "$main")
    { [ "$1" = shown ] && [ -n "$others" ]; } || { [ "$1" = gone ] && [ -z "$others" ]; } && return 0
    sleep 0.1
  done
  echo "the overlay window is not $1"
  return 1
}

engaged() {
  away POST /api/away-engage >/dev/null || { echo "no away-mode interface"; return 1; }
  status_becomes '{"away_mode":true,"overlay_active":true}' && overlay_is shown
}

engaged_without_window() {
  away POST /api/away-engage >/dev/null || { echo "no away-mode interface"; return 1; }
  status_becomes '{"away_mode":true,"overlay_active":true}' || return 1
  sleep 0.5
  local others
  others=$(kw_windows | grep -vx "$main")
  [ -z "$others" ] || { echo "a window came up: $others"; return 1; }
}

# What another X client gets when it tries to grab the keyboard now.
another_grab_gets() {  # another_grab_gets grabbed|"already grabbed"
  local answer
  answer=$("$here/x11_probe.py" grab-keyboard 0)
  [ "$answer" = "$1" ] || { echo "another client's grab: $answer"; return 1; }
}

# Another client holds the keyboard while away mode is engaged (by <engage>,
# default engaged): the filter cannot take it yet, which is written to standard
# error, and takes it as soon as that client lets it go.
held_keyboard_is_reported() {  # held_keyboard_is_reported [engage]
  local out holder
  out=$(mktemp)
  "$here/x11_probe.py" grab-keyboard 3 >"$out" &
  holder=$!
  for _ in $(seq 50); do [ -s "$out" ] && break; sleep 0.05; done
  if ! grep -qx grabbed "$out"; then echo "probe: $(cat "$out")"; wait "$holder"; rm -f "$out"; return 1; fi
  "${1:-engaged}"
  local shown=$?
  wait "$holder"
  rm -f "$out"
  [ "$shown" = 0 ] || return 1
  grep -qxF "Warning: the keyboard filter waits for the keyboard and takes it as soon as it can: cannot grab the keyboard: already grabbed" "$KW_ERR" ||
    { echo "stderr: $(tail -n 5 "$KW_ERR")"; return 1; }
}

keyboard_taken_once_free() {
  for _ in $(seq 20); do
    [ "$("$here/x11_probe.py" grab-keyboard 0)" = "already grabbed" ] && return 0
    sleep 0.1
  done
  another_grab_gets "already grabbed"
}

lifted_over_http() {
  away POST /api/away-disengage >/dev/null
  status_becomes '{"away_mode":false,"overlay_active":false}' && overlay_is gone
}

# Letters do nothing on the overlay; the digits of a PIN and Enter unlock it.
typed_pin_unlocks() {  # typed_pin_unlocks <pin>
  sleep 1  # the overlay page has loaded its keypad script
  xdotool key --delay 80 a x $(sed 's/./& /g' <<<"$1") q Return
  status_becomes '{"away_mode":false,"overlay_active":false}' && overlay_is gone
}

# Every window of the program (GTK's hidden ones too) is asked to close, as a
# window manager's or a taskbar's Close does (WM_DELETE_WINDOW).
close_every_window() {
  local id n=0
  for id in $(xdotool search --pid "$KW_PID" 2>/dev/null); do
    "$here/x11_probe.py" close "$id" && n=$((n + 1))
  done
  [ "$n" -ge 2 ] || { echo "only $n windows asked"; return 1; }
  sleep 2
}

still_engaged() {
  kill -0 "$KW_PID" 2>/dev/null || { echo "the program ended: $(tail -n 3 "$KW_ERR")"; return 1; }
  status_becomes '{"away_mode":true,"overlay_active":true}' && overlay_is shown
}

ends_with_status_0() {  # ends_with_status_0 close|TERM
  if [ "$1" = close ]; then
    "$here/x11_probe.py" close "$main" || return 1
    kw_wait_exit || { echo "still running after the close request"; return 1; }
  else
    kw_signal_and_wait "$1" || { echo "still running after SIG$1"; return 1; }
  fi
  [ "$KW_STATUS" = 0 ] || { echo "status $KW_STATUS"; return 1; }
}

# Finds the main window and a pointer position outside it.
find_main() {
  main=$(kw_window)
  read -r main_x main_y main_w main_h < <(xwininfo -id "$main" |
    awk '/Absolute upper-left X/ {x=$4} /Absolute upper-left Y/ {y=$4} /Width:/ {w=$2} /Height:/ {h=$2} END {print x, y, w, h}')
  screen_w=$(xdpyinfo | awk '/dimensions:/ {split($2, d, "x"); print d[1]}')
  screen_h=$(xdpyinfo | awk '/dimensions:/ {split($2, d, "x"); print d[2]}')
  pointer_x=$((screen_w - 1)) pointer_y=$((screen_h - 1))
  if [ $((main_x + main_w)) -ge "$screen_w" ] && [ $((main_y + main_h)) -ge "$screen_h" ]; then pointer_x=0 pointer_y=0; fi
}

kw_start "$binary" with_pins
check "the main page loads" kw_wait_loaded
find_main

check "keys typed reach the main window before away mode" keys_reach_main
check "engaging shows the overlay" engaged
check "while engaged no key reaches the main window" no_key_reaches_main
check "the screen PIN typed on the keyboard reaches the overlay and unlocks" typed_pin_unlocks "$PIN"
check "after unlocking, keys reach the main window again" keys_reach_main
check "engaging again shows a fresh overlay" engaged
check "while engaged again no key reaches the main window" no_key_reaches_main
check "the emergency PIN typed on the keyboard unlocks" typed_pin_unlocks "$EMERGENCY_PIN"
check "engaging a third time" engaged
check "lifting away mode over HTTP" bash -c "curl -s -X POST http://127.0.0.1:$((KW_PORT + 1))/api/away-disengage >/dev/null"
check "the overlay closes" overlay_is gone
check "after the HTTP disengage, keys reach the main window again" keys_reach_main
check "a keyboard held by another client when the overlay comes up is reported" held_keyboard_is_reported
check "once that client lets it go the keyboard is taken from other clients" keyboard_taken_once_free
check "then no key reaches the main window" no_key_reaches_main
check "lifting that away mode over HTTP" lifted_over_http
check "then keys reach the main window again" keys_reach_main
check "engaging for close requests" engaged
check "close requests to every window of the program" close_every_window
check "after them the program runs, away mode engaged, the overlay shown" still_engaged
check "the PIN still lifts away mode" typed_pin_unlocks "$PIN"
check "then closing the main window ends the program with status 0" ends_with_status_0 close
kw_cleanup

kw_start "$binary" with_pins
check "the main page loads again (SIGTERM)" kw_wait_loaded
check "engaging for SIGTERM" engaged
check "SIGTERM ends the engaged program with status 0" ends_with_status_0 TERM
kw_cleanup

# The overlay window cannot be built (the shell is told to refuse it; test builds only).
if grep -q KESTRELWAY_AI_REFUSE_WINDOW "$binary"; then
  KESTRELWAY_AI_REFUSE_WINDOW=away-overlay kw_start "$binary" with_pins
  check "the main page loads again" kw_wait_loaded
  find_main
  check "keys reach the main window" keys_reach_main
  check "an HTTP engage with no overlay window reports it shown" engaged_without_window
  check "without the overlay the keyboard is still taken from other clients" another_grab_gets "already grabbed"
  check "without the overlay no key reaches the main window" no_key_reaches_main
  check "lifting it over HTTP" lifted_over_http
  check "the keyboard is free again" another_grab_gets grabbed
  check "and keys reach the main window again" keys_reach_main
  check "engaged without the overlay while another client holds the keyboard, that is reported" \
    held_keyboard_is_reported engaged_without_window
  check "once that client lets it go the keyboard is taken from other clients (no overlay)" keyboard_taken_once_free
  check "then no key reaches the main window (no overlay)" no_key_reaches_main
  check "lifting that away mode over HTTP (no overlay)" lifted_over_http
  check "then the keyboard is free again (no overlay)" another_grab_gets grabbed
  kw_cleanup
else
  echo "skip - this build cannot refuse a window (configure with -DKW_TEST_SWITCHES=ON)"
fi

echo "$KW_PASSED passed, $KW_FAILED failed"
[ "$KW_FAILED" -eq 0 ]
