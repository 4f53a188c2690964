#!/usr/bin/env bash
# The away lock under a window manager with several workspaces (openbox): the
# overlay stays over the whole screen and the keyboard stays held for it (no
# other client can grab it) after a switch to another workspace with the
# window manager's mouse binding, a minimize request, a request to send it to
# another workspace, the main window activated and raised, a new window mapped
# and the overlay unmapped by another client; then the PIN typed on the
# keyboard lifts away mode.
# Usage: tests/desktop/away_window_manager.sh <build dir>. Ends with "N passed, N failed".
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/lib.sh"

kw_suite_binary "${1:-}"
readonly PIN=3141
readonly HOLD_LIMIT=3  # seconds for the lock to be whole again

kw_ensure_display
wm_pid="" other_pid=""
trap 'kw_cleanup; [ -n "$other_pid" ] && kill "$other_pid" 2>/dev/null; [ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null; kw_stop_display' EXIT

openbox --sm-disable >/dev/null 2>&1 &
wm_pid=$!
for _ in $(seq 50); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break; sleep 0.1; done
xdotool set_num_desktops 4

with_pin() { kw_pin_settings "$1" "$PIN"; }
desktop() { xdotool get_desktop; }

# The lock is whole: the overlay is shown over the whole screen with no window
# above it, and another client cannot grab the keyboard. Waits up to HOLD_LIMIT;
# a failure leaves a screenshot.
lock_is_whole() {
  local screen size above grab
  screen=$(xdpyinfo | awk '/dimensions:/ {print $2}')
  for _ in $(seq $((HOLD_LIMIT * 4))); do
    size=$(xwininfo -id "$overlay" 2>/dev/null | awk '/Width:/ {w=$2} /Height:/ {h=$2} /Map State:/ {m=$3} END {print w "x" h, m}')
    above=$("$here/x11_probe.py" above "$overlay" | tr '\n' ' ')
    grab=$("$here/x11_probe.py" grab-keyboard 0)
    [ "$size" = "$screen IsViewable" ] && [ -z "$above" ] && [ "$grab" = "already grabbed" ] && return 0
    sleep 0.25
  done
  echo "on workspace $(desktop): overlay ${size:-gone} (screen $screen), windows above it: ${above:-none}, another client's grab: $grab"
  import -window root "$shots/away-window-manager.png" 2>/dev/null
  return 1
}

engaged() {
  kw_away POST /api/away-engage >/dev/null || { echo "no away-mode interface"; return 1; }
  kw_away_status_becomes '{"away_mode":true,"overlay_active":true}' || return 1
  overlay=$(kw_other_window "$main") || { echo "no overlay window"; return 1; }
  sleep 1  # the overlay page has loaded its keypad script
  lock_is_whole
}

# Openbox's own binding: Alt and the mouse wheel, which passes through the overlay to the desktop.
wheel_moves_to_workspace() {  # wheel_moves_to_workspace <button 4|5> <workspace>
  xdotool mousemove 640 400 keydown alt click "$1" keyup alt
  for _ in $(seq 20); do [ "$(desktop)" = "$2" ] && return 0; sleep 0.1; done
  echo "on workspace $(desktop), not $2"
  return 1
}

minimize_requested() {
  xdotool windowminimize "$overlay" || return 1
  sleep 0.5
}

sent_to_another_workspace() {
  xdotool set_desktop_for_window "$overlay" 2 || return 1
  sleep 0.5
}

main_activated_and_raised() {
  xdotool windowactivate "$main" 2>/dev/null
  xdotool windowraise "$main" || return 1
  sleep 0.5
}

another_window_mapped() {
  xterm -geometry 80x24+100+100 >/dev/null 2>&1 &
  other_pid=$!
  for _ in $(seq 50); do xdotool search --pid "$other_pid" >/dev/null 2>&1 && break; sleep 0.1; done
  sleep 0.5
}

unmapped_by_another_client() {
  xdotool windowunmap "$overlay" || return 1
  sleep 0.5
}

pin_typed_lifts_away_mode() {
  xdotool key --delay 80 $(sed 's/./& /g' <<<"$PIN") Return
  kw_away_status_becomes '{"away_mode":false,"overlay_active":false}'
}

shots="${KW_DESKTOP_SHOTS:-$build/desktop-shots}"
mkdir -p "$shots"
main="" overlay=""
kw_start "$binary" with_pin
check "the main page loads under a window manager" kw_page_loads
main=$(kw_window)
check "engaged, the overlay covers the screen and holds the keyboard" engaged
if [ -n "$overlay" ]; then
  check "a minimize request is sent to the overlay" minimize_requested
  check "after it the overlay covers the screen and holds the keyboard" lock_is_whole
  check "Alt and the mouse wheel move to workspace 2" wheel_moves_to_workspace 5 1
  check "on workspace 2 the overlay covers the screen and holds the keyboard" lock_is_whole
  check "Alt and the mouse wheel move back to workspace 1" wheel_moves_to_workspace 4 0
  check "on workspace 1 the overlay covers the screen and holds the keyboard" lock_is_whole
  check "the window manager is asked to send the overlay to workspace 3" sent_to_another_workspace
  check "after it the overlay covers the screen and holds the keyboard" lock_is_whole
  check "the main window is activated and raised" main_activated_and_raised
  check "after it the overlay is above the main window and holds the keyboard" lock_is_whole
  check "another program maps a window" another_window_mapped
  check "the overlay is above it and holds the keyboard" lock_is_whole
  check "another client unmaps the overlay" unmapped_by_another_client
  check "after it the overlay covers the screen and holds the keyboard" lock_is_whole
  check "the PIN typed on the keyboard lifts away mode" pin_typed_lifts_away_mode
  check "the keyboard is free again" bash -c "[ \"\$('$here/x11_probe.py' grab-keyboard 0)\" = grabbed ]"
fi
kw_cleanup

echo "$KW_PASSED passed, $KW_FAILED failed"
[ "$KW_FAILED" -eq 0 ]
