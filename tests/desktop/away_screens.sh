#!/usr/bin/env bash
# The away lock over the whole X screen whatever the screen does, in an X server
# of the suite's own whose screen RandR can resize, under openbox: engaged with
# the main window on the right half of a screen split into two monitors, one of
# which the toolkit does not list; after the screen grows; against another
# client's window that raises itself whenever it is covered (the program backs
# off, at a small cost, and is on top again once the other stops); after
# another client moves and resizes the lock's windows. Each time every point of
# the screen must lie under a window the program made other than its main
# window. Then the PIN typed on the keyboard lifts away mode and the lock's
# windows go.
# Usage: tests/desktop/away_screens.sh <build dir>. Ends with "N passed, N failed".
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/lib.sh"

kw_suite_binary "${1:-}"
readonly PIN=2580
readonly SETTLE=3       # seconds for the lock to cover the screen again
readonly CPU_LIMIT=5    # percent of a core while another window keeps raising itself

for tool in Xvfb openbox xrandr xdotool; do
  command -v "$tool" >/dev/null || { echo "not ok - $tool is installed"; echo "0 passed, 1 failed"; kw_exit 1; }
done

wm_pid="" raiser_pid="" work=$(mktemp -d)
stop_pid() { [ -n "$1" ] && kill "$1" 2>/dev/null && wait "$1" 2>/dev/null; return 0; }
trap 'stop_pid "$raiser_pid"; kw_cleanup; stop_pid "$wm_pid"; rm -rf "$work"; kw_stop_display' EXIT

shots="${KW_DESKTOP_SHOTS:-$build/desktop-shots}"
mkdir -p "$shots"

# An Xvfb whose screen can grow to 2560 x 1200, shrunk to 2560 x 800 with its
# output off (so that a monitor can be laid on part of it). Not Xephyr: the
# toolkit takes Xephyr's one output, named "default", for a server without
# RandR and lists the whole screen as its one monitor, whatever monitors are set.
kw_own_display 2560x1200
xrandr --output screen --off --fb 2560x800 2>/dev/null

openbox --sm-disable >/dev/null 2>&1 &
wm_pid=$!
for _ in $(seq 50); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break; sleep 0.1; done

with_pin() { kw_pin_settings "$1" "$PIN"; }

# Every point of the screen lies under a window of the program's other than its
# main window, within SETTLE seconds; a failure leaves a screenshot.
screen_covered() {  # screen_covered <name for the screenshot>
  local why=""
  for _ in $(seq $((SETTLE * 4))); do
    why=$("$here/x11_probe.py" uncovered "$KW_PID" "$main" 2>&1) && return 0
    sleep 0.25
  done
  echo "$why"
  import -window root "$shots/away-screens-$1.png" 2>/dev/null
  return 1
}

# Two monitors side by side defined by hand, as xrandr's manual shows for one
# output that drives two screens: the left one on the server's only output, the
# right one on none, which the toolkit leaves out of its list of monitors.
split_into_monitors() {
  local monitors
  monitors=$(xdpyinfo | awk '/dimensions:/ {print $2}')
  [ "$monitors" = 2560x800 ] || { echo "screen $monitors"; return 1; }
  xrandr --setmonitor kw-left 1280/338x800/211+0+0 screen >/dev/null 2>&1 &&
    xrandr --setmonitor kw-right 1280/338x800/211+1280+0 none >/dev/null 2>&1 || return 1
  monitors=$(xrandr --listmonitors 2>/dev/null)
  grep -q "kw-left 1280/338x800/211+0+0" <<<"$monitors" && grep -q "kw-right 1280/338x800/211+1280+0" <<<"$monitors" &&
    [ "$(grep -c "^ [0-9]*:" <<<"$monitors")" = 2 ] || { echo "$monitors"; return 1; }
}

main_on_the_right_half() {
  xdotool windowmove "$main" 1500 40 || return 1
  sleep 0.5
  local x
  x=$(xwininfo -id "$main" | awk '/Absolute upper-left X:/ {print $4}')
  [ "${x:-0}" -ge 1280 ] || { echo "main window at x=$x"; return 1; }
}

engaged() {
  kw_away POST /api/away-engage >/dev/null || { echo "no away-mode interface"; return 1; }
  kw_away_status_becomes '{"away_mode":true,"overlay_active":true}' || return 1
  sleep 1  # the overlay page has loaded its keypad script
}

screen_resized() {  # screen_resized <width>x<height>
  xrandr --fb "$1" 2>/dev/null
  local now
  now=$(xdpyinfo | awk '/dimensions:/ {print $2}')
  [ "$now" = "$1" ] || { echo "screen $now"; return 1; }
}

# Another client moves and resizes each shown window of the program but the main one.
lock_windows_moved_and_resized() {
  local id moved=0
  for id in $(kw_windows); do
    [ "$id" = "$main" ] && continue
    xdotool windowsize "$id" 200 150 && xdotool windowmove "$id" 1000 700 && moved=$((moved + 1))
  done
  [ "$moved" -gt 0 ] || { echo "no window of the lock found"; return 1; }
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$KW_PID/stat"; }

# Another client's override-redirect window that raises itself whenever it is
# covered, for 7 s: over 5 s of it the program takes under CPU_LIMIT % of a core.
raiser_costs_little() {
  "$here/x11_probe.py" raise-over 200 150 400 300 7 >"$work/raiser" &
  raiser_pid=$!
  for _ in $(seq 50); do [ -s "$work/raiser" ] && break; sleep 0.1; done
  [ -s "$work/raiser" ] || { echo "the self-raising window did not come up"; return 1; }
  sleep 1
  local before after hz percent
  hz=$(getconf CLK_TCK)
  before=$(cpu_ticks)
  sleep 5
  after=$(cpu_ticks)
  percent=$(((after - before) * 100 / (5 * hz)))
  [ "$percent" -lt "$CPU_LIMIT" ] || { echo "the program took $percent % of a core"; return 1; }
}

# After the other window stops raising itself (it stays mapped), the lock is on top of it again.
raiser_stopped() {
  for _ in $(seq 50); do grep -q "^stopped" "$work/raiser" && break; sleep 0.1; done
  grep -q "^stopped" "$work/raiser" || { echo "the self-raising window never stopped"; return 1; }
  echo "the other window raised itself $(awk '/^stopped/ {print $2}' "$work/raiser") times"
}

pin_typed_lifts_away_mode() {
  xdotool key --delay 80 $(sed 's/./& /g' <<<"$PIN") Return
  kw_away_status_becomes '{"away_mode":false,"overlay_active":false}'
}

# Unlocked, no point of the screen lies under a window of the lock any more.
lock_windows_gone() {
  local out
  for _ in $(seq 20); do
    out=$("$here/x11_probe.py" uncovered "$KW_PID" "$main" 2>&1)
    [[ "$out" =~ ^([0-9]+)\ of\ ([0-9]+)\ points ]] && [ "${BASH_REMATCH[1]}" = "${BASH_REMATCH[2]}" ] && return 0
    sleep 0.25
  done
  echo "$out"
  return 1
}

main=""
check "the screen is split into two monitors" split_into_monitors
kw_start "$binary" with_pin
check "the main page loads under openbox" kw_page_loads
main=$(kw_window)
check "the main window moves to the right half of the screen" main_on_the_right_half
check "engaging away mode" engaged
check "engaged on a split screen, every point of the screen lies under a window of the lock" screen_covered split
check "the screen grows while engaged (2560 x 1200)" screen_resized 2560x1200
check "after it every point of the screen lies under a window of the lock" screen_covered grown
check "against a window that raises itself whenever covered, the program takes under $CPU_LIMIT % of a core" \
  raiser_costs_little
check "the self-raising window stops raising itself" raiser_stopped
check "then every point of the screen lies under a window of the lock again" screen_covered raiser
stop_pid "$raiser_pid"
raiser_pid=""
check "another client moves and resizes the lock's windows" lock_windows_moved_and_resized
check "after it every point of the screen lies under a window of the lock again" screen_covered moved
check "the PIN typed on the keyboard lifts away mode" pin_typed_lifts_away_mode
check "then no window of the lock is left on the screen" lock_windows_gone
kw_cleanup

echo "$KW_PASSED passed, $KW_FAILED failed"
[ "$KW_FAILED" -eq 0 ]
