#!/usr/bin/env bash
# The away lock under KWin on Wayland (KDE Plasma's compositor), headless
# (--virtual) with two outputs: engaged over another program's window, a click
# through the lock onto that window leaves nothing but the lock on screen two
# seconds later, and so does the overlay minimized, sent to the other output or
# taken out of full screen by a KWin script; the PIN typed afterwards reaches
# the keypad and lifts the lock, and the program asked KWin to hold back its
# shortcuts for one window at a time. Then, that window closed, the same with
# the click where the program's main window lay: its page (a test script in it)
# must be hidden and get no click while engaged, and be back at its size once
# the PIN lifts the lock. What shows is
# judged from KWin's own screenshots (ScreenShot2). Clicks and keys go in
# through KWin's fake-input protocol (kwin_fake_input.py). KWin is started by
# kwin_lib.sh.
# Usage: tests/desktop/kwin.sh <build dir>. Ends with "N passed, N failed".
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/lib.sh"
source "$here/kwin_lib.sh"

kw_suite_binary "${1:-}"
unset DISPLAY  # the compositor and its clients run without an X server
readonly PIN=4826
readonly WIDTH=1280 HEIGHT=800

command -v kwin_wayland >/dev/null || { echo "not ok - kwin_wayland is installed"; echo "0 passed, 1 failed"; kw_exit 1; }

source "$here/lock_clicks.sh"

kw_start_kwin "$work" --output-count 2 >"$work/start.txt" || fail_start "$(cat "$work/start.txt")"
stop_compositor() { kw_stop_kwin; }
socket="$KW_KWIN_SOCKET"
# KWin's own D-Bus interfaces (its screenshots, its scripting) on KWin's bus.
on_kwin_bus() { DBUS_SESSION_BUS_ADDRESS="$KW_KWIN_BUS" "$@"; }
on_kwin_bus compositor_up KWin "$work/kwin.log" org.kde.KWin /org/kde/KWin/ScreenShot2
# KWin hands its fake input to every client (kw_start_kwin).
start_input "KWin hands the suite fake input" wl /usr/bin/python3 "$here/kwin_fake_input.py"

click_at() { input "click $1 $2"; }

# lock_put_back <JavaScript on c>: done to the overlay (the program's untitled
# window on the first output) by a KWin script, as a user's binding would.
lock_put_back() {
  kwin_script "workspace.clientList().forEach(c => {
    if (c.pid == $KW_PID && c.caption == '' && c.frameGeometry.x < $WIDTH) { $1; }
  });" || return 1
  sleep 2
  nothing_but_the_lock
}

# kwin_script <JavaScript>: runs it in KWin's scripting; what it prints goes to KWin's log.
scripts=0
kwin_script() {
  scripts=$((scripts + 1))
  echo "$1" >"$work/script-$scripts.js"
  on_kwin_bus gdbus call --session -d org.kde.KWin -o /Scripting -m org.kde.kwin.Scripting.loadScript \
    "$work/script-$scripts.js" "kw-$scripts" >/dev/null &&
    on_kwin_bus gdbus call --session -d org.kde.KWin -o /Scripting -m org.kde.kwin.Scripting.start >/dev/null || return 1
  sleep 0.2
  on_kwin_bus gdbus call --session -d org.kde.KWin -o /Scripting -m org.kde.kwin.Scripting.unloadScript "kw-$scripts" >/dev/null
}
# Digits as evdev key codes (1..9 are 2..10, 0 is 11), then Return (28).
type_pin() {
  local codes="" digit
  for ((i = 0; i < ${#1}; i++)); do
    digit=${1:i:1}
    codes+=" $(((digit + 9) % 10 + 2))"
  done
  input "keys$codes 28"
}
# Nothing shows but the lock, judged from KWin's screenshots.
nothing_but_the_lock() { lock_alone_on_screen kwin on_kwin_bus /usr/bin/python3 "$here/kwin_screenshot.py"; }

start_program traced
check "the main page loads under KWin" kw_page_loads
check "another program's window shows above it" other_window_shown
check "engaged, the lock alone is on screen" engaged
check "two seconds after a click through the lock onto the other window, the lock alone is on screen" \
  click_through_is_covered
for action in "minimized|c.minimized = true" "sent to the other output|workspace.sendClientToScreen(c, 1)" \
  "taken out of full screen|c.fullScreen = false"; do
  check "two seconds after KWin's script has the overlay ${action%%|*}, the lock alone is on screen" \
    lock_put_back "${action#*|}"
done
check "the PIN typed then reaches the keypad and lifts the lock" pin_lifts_the_lock
main_window_checks
check "meanwhile the program asked KWin to hold back its shortcuts for one window at a time" \
  one_shortcut_request_at_a_time
kw_cleanup

echo "$KW_PASSED passed, $KW_FAILED failed"
[ "$KW_FAILED" -eq 0 ]
