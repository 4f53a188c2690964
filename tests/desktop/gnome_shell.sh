#!/usr/bin/env bash
# The away lock under gnome-shell on Wayland (GNOME's own session), headless
# with two outputs (KW_GNOME_SHELL_OUTPUTS=1: one), as a user meets it:
# - engaged while the Activities overview is open (its previews must not show
#   the main window), gnome-shell asks in one dialog whether the program may
#   hold back its shortcuts, and the lock is not shown anew while it asks;
#   Deny (Escape) is said once on standard error, Escape closes the overview,
#   then nothing but the lock shows and the typed PIN lifts it;
# - engaged again without the overview, the same question answered Allow
#   (Enter);
# - engaged again (gnome-shell remembers the Allow), a click through the lock
#   onto another program's window leaves nothing but the lock two seconds
#   later; Super+Escape (gnome-shell lifts the inhibition, said once), then
#   Super+H and Super+Shift+Right (to the other output) on the overlay: the lock comes back as it
#   was and the typed PIN lifts it;
# - a click through the lock where the main window lay (lock_clicks.sh).
# The program runs as installed: gnome-shell knows it by its desktop file, and
# keeps the user's answer in the desktop's permission store. Clicks and keys
# go in through mutter's remote-desktop interface, screenshots come from its
# screencast (mutter_lib.sh).
# Usage: tests/desktop/gnome_shell.sh <build dir>. Ends with "N passed, N failed".
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/lib.sh"

kw_suite_binary "${1:-}"
readonly PERMISSION_STORE=/usr/libexec/xdg-permission-store
kw_require_tools gnome-shell pipewire wireplumber gst-launch-1.0 "$PERMISSION_STORE"
readonly DESKTOP_FILE="$build/generated/packaging/$KW_APP_ID.desktop"
unset DISPLAY # the compositor and its clients run without an X server
readonly PIN=2580 WIDTH=1280 HEIGHT=800
[ -f "$DESKTOP_FILE" ] || { echo "not ok - the build made $DESKTOP_FILE"; echo "0 passed, 1 failed"; kw_exit 1; }

source "$here/lock_clicks.sh"
source "$here/mutter_lib.sh"
socket="kw-gnome-shell-$$" compositor=gnome-shell

# What a GNOME session has that gnome-shell needs: a system bus (one of the
# suite's own: gnome-shell ends without one, and finds no login manager on
# it), the desktop's permission store, the program installed (its desktop
# file, and the program on PATH: GLib ignores a desktop file whose program is
# not found), and settings that show no notification banners over the
# screenshots and no hot corner (each click moves the pointer through the
# top-left corner first: it would open the overview, and its barrier holds
# the pointer there).
mkdir -p "$work/data/applications" "$work/config/glib-2.0/settings" "$work/bin"
cp "$DESKTOP_FILE" "$work/data/applications/"
ln -s "$binary" "$work/bin/$(sed -n 's/^Exec=//p' "$DESKTOP_FILE")"
printf '[org/gnome/desktop/notifications]\nshow-banners=false\n[org/gnome/desktop/interface]\nenable-hot-corners=false\n' \
  >"$work/config/glib-2.0/settings/keyfile"
dbus-daemon --config-file="$KW_BUS_CONFIG" --fork --nosyslog --print-address=3 --print-pid=4 \
  3>"$work/system-bus" 4>"$work/system-bus.pid" || fail_start "a system bus of the suite's own starts"
system_bus=$(head -n 1 "$work/system-bus")
shell_env() {
  env XDG_RUNTIME_DIR="$runtime" HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" \
    XDG_CACHE_HOME="$work/cache" XDG_STATE_HOME="$work/state" GSETTINGS_BACKEND=keyfile \
    DBUS_SYSTEM_BUS_ADDRESS="$system_bus" PATH="$work/bin:$PATH" "$@"
}
shell_env "$PERMISSION_STORE" >"$work/permission-store.log" 2>&1 &
store_pid=$!
start_pipewire
# KW_GNOME_SHELL_OUTPUTS=1: one output (the binding that moves a window to
# the other output is then left out). The overlay may then be the active
# window while gnome-shell's dialog is up, though without the keyboard.
outputs=${KW_GNOME_SHELL_OUTPUTS:-2}
monitors=()
for _ in $(seq "$outputs"); do monitors+=(--virtual-monitor "${WIDTH}x$HEIGHT"); done
shell_env gnome-shell --wayland --headless --no-x11 "${monitors[@]}" --wayland-display="$socket" \
  >"$work/gnome-shell.log" 2>&1 &
shell_pid=$!
stop_compositor() {
  stop_pid "$shell_pid"
  stop_pipewire
  stop_pid "$store_pid"
  kill "$(cat "$work/system-bus.pid" 2>/dev/null)" 2>/dev/null
}
compositor_up gnome-shell "$work/gnome-shell.log" org.gnome.Mutter.RemoteDesktop /org/gnome/Mutter/RemoteDesktop
start_mutter_input gnome-shell
sleep 2          # gnome-shell opens its overview once it has started
input "key Escape" # and a user closes it

# The program's requests to hold back the compositor's shortcuts so far, and
# the times it said they are not held back.
requests() { grep -acE -- '-> zwp_keyboard_shortcuts_inhibit_manager_v1@[0-9]+\.inhibit_shortcuts\(' "$KW_ERR"; }
withdrawn() { grep -acE -- '-> zwp_keyboard_shortcuts_inhibitor_v1@[0-9]+\.destroy\(' "$KW_ERR"; }
granted() { grep -acE 'zwp_keyboard_shortcuts_inhibitor_v1@[0-9]+\.active\(' "$KW_ERR"; }
not_held_said() { grep -ac "does not hold back its own keyboard shortcuts" "$KW_ERR"; }

# The Activities overview opened (Super) over another program's window and the
# main window: its previews show the main window's title bar (the measure
# below sees it).
overview_shows_the_main_window() {
  input "key Super_L" || return 1
  sleep 2
  local light
  light=$(screenshot --title-bar "$work/overview.png") || { echo "no screenshot"; return 1; }
  [ "$light" -gt 100 ] || { echo "$light pixels of a title bar in the overview"; return 1; }
}

# Engaged (over the overview that is open, if any): gnome-shell asks its
# question, and the program made one request; while it waits for the answer
# (3 seconds) it neither asks again (from a cover that takes the focus) nor
# shows the lock anew (a new surface would end the question and ask another).
asked_once() {
  local requests_before withdrawn_before
  requests_before=$(requests) withdrawn_before=$(withdrawn) said_before=$(not_held_said)
  kw_away POST /api/away-engage >/dev/null || { echo "no away-mode interface"; return 1; }
  kw_away_status_becomes '{"away_mode":true,"overlay_active":true}' || return 1
  sleep 3
  local asked=$(($(requests) - requests_before)) dropped=$(($(withdrawn) - withdrawn_before))
  [ "$asked" -eq 1 ] && [ "$dropped" -eq 0 ] || { echo "requests made: $asked, withdrawn: $dropped"; return 1; }
}

# Engaged while the overview is open: the main page is hidden, the overview's
# previews show no title bar of it, and gnome-shell asks once.
asked_once_over_the_overview() {
  asked_once || return 1
  if kw_has_test_switches; then main_state_becomes '^hidden ' 1 || return 1; fi
  local light
  light=$(screenshot --title-bar "$work/engaged-overview.png") || { echo "no screenshot"; return 1; }
  [ "$light" -eq 0 ] || { echo "$light pixels of the main window's title bar in the overview"; return 1; }
}

# Deny (Escape), then the overview closed (Escape): the program says once
# that the shortcuts are not held back (it learns it only from the lock having
# the focus without them: gnome-shell sends no answer to a Deny; should the
# focus go to another window, the lock comes on top once it has waited 10
# seconds for the answer), and nothing but the lock shows.
deny_is_said_once() {
  input "key Escape" && sleep 1 && input "key Escape" || return 1
  for _ in $(seq 120); do [ "$(not_held_said)" -ge 1 ] && break; sleep 0.1; done
  sleep 1
  [ "$(not_held_said)" -eq 1 ] || { echo "said $(not_held_said) times"; return 1; }
  nothing_but_the_lock
}

# Allow (Enter): gnome-shell holds its shortcuts back, the program never
# took the question for a refusal (the overlay may be the active window
# while gnome-shell's dialog is up), and two seconds later nothing but the
# lock shows.
allow_holds_them_back() {
  local granted_before
  granted_before=$(granted)
  input "key Return" || return 1
  sleep 2
  [ "$(granted)" -gt "$granted_before" ] || { echo "gnome-shell never said it holds them back"; return 1; }
  [ "$(not_held_said)" -eq "$said_before" ] || { echo "said that they are not held back"; return 1; }
  nothing_but_the_lock
}

# Engaged with the Allow remembered: gnome-shell asks no more (its dialog
# would show in the screenshot) and holds its shortcuts back for the window of
# the lock that has the focus.
engaged_without_a_question() {
  engaged || return 1
  grep -aE -- '-> zwp_keyboard_shortcuts_inhibit_manager_v1@[0-9]+\.inhibit_shortcuts\(|zwp_keyboard_shortcuts_inhibitor_v1@[0-9]+\.active\(' \
    "$KW_ERR" | tail -n 1 | grep -q 'active(' || { echo "the last request is not granted"; return 1; }
}

# Super+Escape: gnome-shell lifts the inhibition; the program says so once.
super_escape_is_said_once() {
  local said=$(not_held_said)
  input "keys Super_L Escape" || return 1
  for _ in $(seq 30); do [ "$(not_held_said)" -gt "$said" ] && break; sleep 0.1; done
  sleep 1
  [ "$(not_held_said)" -eq $((said + 1)) ] || { echo "said $(($(not_held_said) - said)) times"; return 1; }
}

# A binding of gnome-shell's on the overlay; two seconds later nothing but the
# lock shows (the overlay full screen on its own output again).
after_binding_the_lock_alone() {
  input "keys $*" || return 1
  sleep 2
  nothing_but_the_lock
}

start_program traced
check "the main page loads under gnome-shell" kw_page_loads
check "another program's window shows above it" other_window_shown
check "the Activities overview shows the main window's title bar" overview_shows_the_main_window
check "engaged while the overview is open, the main window is hidden from its previews, and the program asks once and waits for the answer" \
  asked_once_over_the_overview
check "Deny, then the overview closed: the program says once that the shortcuts work, and the lock alone is in front" \
  deny_is_said_once
check "the PIN typed then lifts the lock" pin_lifts_the_lock
# A new question: the Deny forgotten.
gdbus call --session -d org.freedesktop.impl.portal.PermissionStore -o /org/freedesktop/impl/portal/PermissionStore \
  -m org.freedesktop.impl.portal.PermissionStore.Delete gnome shortcuts-inhibitor >/dev/null
check "engaged again (no overview), the program asks once and waits for the answer" asked_once
check "Allow has gnome-shell hold its shortcuts back, and the lock alone is in front" allow_holds_them_back
check "the PIN typed then lifts the lock (Allow)" pin_lifts_the_lock
check "engaged again, gnome-shell asks no more and the lock alone is in front" engaged_without_a_question
check "two seconds after a click through the lock onto the other window, the lock alone is in front" \
  click_through_is_covered
check "Super+Escape is said once on standard error" super_escape_is_said_once
check "two seconds after Super+H, the lock alone is in front" after_binding_the_lock_alone Super_L h
[ "$outputs" -gt 1 ] &&
  check "two seconds after Super+Shift+Right, the lock alone is in front" after_binding_the_lock_alone Super_L Shift_L Right
check "the PIN typed then lifts the lock" pin_lifts_the_lock
main_window_checks
check "meanwhile the program asked gnome-shell to hold back its shortcuts for one window at a time" \
  one_shortcut_request_at_a_time
kw_cleanup

echo "$KW_PASSED passed, $KW_FAILED failed"
[ "$KW_FAILED" -eq 0 ]
