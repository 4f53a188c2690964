#!/usr/bin/env bash
# The away lock under mutter on Wayland (GNOME's compositor, without
# gnome-shell), headless: engaged over another program's window, a click
# through the lock onto that window leaves the lock alone in front two seconds
# later, and the PIN typed afterwards reaches the keypad and lifts the lock;
# meanwhile the program asked mutter to hold back its shortcuts for one window
# at a time (what gnome-shell asks the user about).
# Clicks and keys go in through mutter's remote-desktop D-Bus interface
# (mutter_input.py). What is in front is judged from the keyboard focus (mutter
# keeps a full-screen window above the others only while it has the focus, so
# the other window must have lost it again, and the keys typed afterwards must
# reach the keypad, not that window) and from screenshots: mutter without
# gnome-shell offers them only as a PipeWire screencast, so the suite runs a
# PipeWire daemon and session manager of its own (mutter_screenshot.py). Then, that window closed, the same with
# the click where the program's main window lay: its page (a test script in it)
# must be hidden and get no click while engaged, and be back at its size once
# the PIN lifts the lock.
# Usage: tests/desktop/mutter.sh <build dir>. Ends with "N passed, N failed".
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/lib.sh"

kw_suite_binary "${1:-}"
unset DISPLAY  # the compositor and its clients run without an X server
readonly PIN=5937
readonly WIDTH=1280 HEIGHT=800

kw_require_tools mutter pipewire wireplumber gst-launch-1.0

source "$here/lock_clicks.sh"
source "$here/mutter_lib.sh"
socket="kw-mutter-$$" compositor=mutter

start_pipewire
XDG_RUNTIME_DIR="$runtime" XDG_CONFIG_HOME="$work/config" mutter --wayland --headless --no-x11 \
  --virtual-monitor ${WIDTH}x$HEIGHT --wayland-display="$socket" >"$work/mutter.log" 2>&1 &
mutter_pid=$!
stop_compositor() { stop_pid "$mutter_pid"; stop_pipewire; }
compositor_up mutter "$work/mutter.log" org.gnome.Mutter.RemoteDesktop /org/gnome/Mutter/RemoteDesktop
start_mutter_input mutter

start_program traced
check "the main page loads under mutter" kw_page_loads
check "another program's window shows above it" other_window_shown
check "engaged, the lock alone is in front" engaged
check "two seconds after a click through the lock onto the other window, the lock alone is in front" \
  click_through_is_covered
check "the PIN typed then reaches the keypad and lifts the lock" pin_lifts_the_lock
main_window_checks
check "meanwhile the program asked mutter to hold back its shortcuts for one window at a time" \
  one_shortcut_request_at_a_time
kw_cleanup

echo "$KW_PASSED passed, $KW_FAILED failed"
[ "$KW_FAILED" -eq 0 ]
