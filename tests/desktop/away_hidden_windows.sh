#!/usr/bin/env bash
# While away mode is engaged no window of the program but the lock's is on
# screen, under a window manager (openbox): the main window is unmapped (a
# screenshot shows nothing of its page) and comes back at the same place and
# size, maximized when it was, with its page as it was (not reloaded: a mark
# the page script put in it is still shown and its timer still counts). A
# right-click where the main window lay, then the PIN typed, lifts the lock; a
# context menu left open when away mode engages is closed and the typed PIN
# still lifts it; the overlay's web process killed, its page comes back and the
# typed PIN lifts the lock; a second start while engaged leaves the main
# window unmapped until the lock lifts, and a print dialog that the hidden page
# opens is closed at once.
# Usage: tests/desktop/away_hidden_windows.sh <build dir>. Ends with "N passed, N failed".
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/lib.sh"

kw_suite_binary "${1:-}" test-switches
readonly PIN=4826
readonly MARK='#ff00ff'  # the page script's mark, a colour nothing else on screen has

kw_ensure_display
wm_pid="" work=$(mktemp -d)
trap 'kw_cleanup; [ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null; rm -rf "$work"; kw_stop_display' EXIT

openbox --sm-disable >/dev/null 2>&1 &
wm_pid=$!
for _ in $(seq 50); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break; sleep 0.1; done

shots="${KW_DESKTOP_SHOTS:-$build/desktop-shots}"
mkdir -p "$shots"

# A mark in the page and a counter on its console: both end if the page is loaded again.
cat >"$work/page.js" <<JS
const mark = document.createElement('div');
mark.style.cssText = 'position:fixed;left:40px;top:40px;width:160px;height:120px;background:$MARK;z-index:2147483647';
document.body.appendChild(mark);
let ticks = 0;
setInterval(() => console.log('kw-page-alive ' + ++ticks), 250);
// The page asks to print (WebKit opens the print dialog) when the pointer comes to (3, 5).
let armed = true;
setInterval(async () => {
  const at = await window.__KESTRELWAY__.window.cursorPosition();
  const there = at.x === 3 && at.y === 5;
  if (there && armed) {
    armed = false;
    console.log('kw-print-asked');
    window.print();
    console.log('kw-print-over');
  }
  if (!there) armed = true;
}, 250);
JS
export KESTRELWAY_AI_TEST_SCRIPT="$work/page.js"
with_pin() { kw_pin_settings "$1" "$PIN"; }

map_state() { xwininfo -id "$main" 2>/dev/null | awk '/Map State:/ {print $3}'; }
geometry() {
  xwininfo -id "$main" | awk '/Absolute upper-left X/ {x=$4} /Absolute upper-left Y/ {y=$4} /Width:/ {w=$2} /Height:/ {h=$2} END {print x, y, w, h}'
}
maximized() { xprop -id "$main" _NET_WM_STATE | grep -q "_NET_WM_STATE_MAXIMIZED_VERT.*_NET_WM_STATE_MAXIMIZED_HORZ\|_NET_WM_STATE_MAXIMIZED_HORZ.*_NET_WM_STATE_MAXIMIZED_VERT"; }
last_tick() { grep -o "kw-page-alive [0-9]*" "$KW_OUT" "$KW_ERR" 2>/dev/null | awk '{print $2}' | sort -n | tail -n 1; }
windows_of_the_program() { xdotool search --onlyvisible --pid "$KW_PID" 2>/dev/null | sort; }

# The share of the screen (or of an area "W H X Y" of it) shown in the mark's colour.
mark_share() {  # mark_share <shot name> [w h x y]
  local shot="$shots/$1.png" crop=()
  import -window root "$shot" 2>/dev/null || { echo 0; return; }
  [ $# -ge 5 ] && crop=(-crop "${2}x${3}+${4}+${5}" +repage)
  convert "$shot" "${crop[@]}" -fuzz 2% -fill black +opaque "$MARK" -fill white -opaque "$MARK" \
    -colorspace Gray -format "%[fx:mean]" info:
}

page_shows_the_mark() {
  local share
  for _ in $(seq 50); do
    share=$(mark_share main-window-before $w $h $x $y)
    awk -v s="$share" 'BEGIN { exit !(s > 0.005) }' && return 0
    sleep 0.2
  done
  echo "the mark covers ${share:-?} of the main window"
  return 1
}

# Moved and resized away from where the window manager first put it.
placed() {  # placed <x> <y> <w> <h>
  local first
  first=$(geometry)
  xdotool windowmove --sync "$main" "$1" "$2" windowsize --sync "$main" "$3" "$4" 2>/dev/null
  sleep 0.5
  read -r x y w h < <(geometry)
  [ "$w $h" = "$3 $4" ] && [ "$x $y $w $h" != "$first" ] || { echo "at $x $y $w $h, first $first"; return 1; }
}

# openbox's own binding: a double click on the title bar toggles maximize.
maximized_by_title_bar() {
  read -r x y w h < <(geometry)
  xdotool mousemove $((x + w / 2)) $((y - 8)) click --repeat 2 --delay 80 1
  for _ in $(seq 30); do maximized && break; sleep 0.1; done
  maximized || { echo "not maximized: $(xprop -id "$main" _NET_WM_STATE)"; return 1; }
  sleep 0.5
  read -r x y w h < <(geometry)
}

engaged() {
  ticks_before=$(last_tick)
  kw_away POST /api/away-engage >/dev/null || { echo "no away-mode interface"; return 1; }
  kw_away_status_becomes '{"away_mode":true,"overlay_active":true}' || return 1
  overlay=$(kw_other_window "$main") || { echo "no overlay window"; return 1; }
  sleep 1  # the overlay page has loaded its keypad script
}

# The main window is unmapped and no pixel of its page is on screen.
main_hidden() {
  local share
  for _ in $(seq 20); do [ "$(map_state)" = IsUnMapped ] && break; sleep 0.1; done
  [ "$(map_state)" = IsUnMapped ] || { echo "the main window is $(map_state)"; return 1; }
  share=$(mark_share "engaged-$1")
  [ "$share" = 0 ] || { echo "the page's mark covers $share of the screen (see $shots/engaged-$1.png)"; return 1; }
}

# The PIN typed lifts the lock; if it does not, it is lifted over HTTP for the checks that follow.
pin_typed_lifts() {
  xdotool key --delay 80 $(sed 's/./& /g' <<<"$PIN") Return
  kw_away_status_becomes '{"away_mode":false,"overlay_active":false}' && return 0
  kw_away POST /api/away-disengage >/dev/null
  kw_away_status_becomes '{"away_mode":false,"overlay_active":false}' >/dev/null
  return 1
}

# The page loads again in a new web process, which takes a moment on a busy
# machine: as a user would, type the PIN again while the keypad is not yet back
# (Enter clears what an earlier try left), for ten seconds at most.
pin_typed_lifts_once_reloaded() {
  for _ in 1 2 3 4 5; do
    xdotool key --delay 80 $(sed 's/./& /g' <<<"$PIN") Return
    for _ in $(seq 20); do
      [ "$(kw_away GET /api/away-status)" = '{"away_mode":false,"overlay_active":false}' ] && return 0
      sleep 0.1
    done
  done
  echo "away status: $(kw_away GET /api/away-status)"
  kw_away POST /api/away-disengage >/dev/null
  return 1
}

# Back where and as it was: mapped at the same place and size (maximized when
# it was), its page still the same one (the mark shown, the timer counting on).
main_back_as_it_was() {  # main_back_as_it_was [maximized]
  for _ in $(seq 50); do [ "$(map_state)" = IsViewable ] && break; sleep 0.1; done
  [ "$(map_state)" = IsViewable ] || { echo "the main window is $(map_state)"; return 1; }
  sleep 0.5
  local now
  now=$(geometry)
  [ "$now" = "$x $y $w $h" ] || { echo "at $now, not $x $y $w $h"; return 1; }
  if [ "${1:-}" = maximized ]; then
    maximized || { echo "no longer maximized: $(xprop -id "$main" _NET_WM_STATE)"; return 1; }
  fi
  page_shows_the_mark || return 1
  local before=$ticks_before after
  sleep 1
  after=$(last_tick)
  [ -n "$after" ] && [ "$after" -gt "${before:-0}" ] ||
    { echo "the page's timer stopped at ${after:-none} (before: ${before:-none})"; return 1; }
}

right_click_then_pin() {
  xdotool mousemove $((x + w / 2)) $((y + h / 2)) click 3
  sleep 1
  pin_typed_lifts
}

# WebKit's context menu, opened by a right-click on the page before away mode.
context_menu_open() {
  local before
  xdotool key Escape  # a menu a failed check left open
  sleep 0.3
  before=$(windows_of_the_program)
  xdotool mousemove $((x + w / 2)) $((y + h / 2)) click 3
  for _ in $(seq 30); do
    menu=$(comm -13 <(echo "$before") <(windows_of_the_program) | head -n 1)
    [ -n "$menu" ] && return 0
    sleep 0.1
  done
  echo "no menu window came up"
  return 1
}

context_menu_closed() {
  [ -n "$menu" ] || { echo "no menu was open"; return 1; }
  for _ in $(seq 20); do
    xwininfo -id "$menu" 2>/dev/null | grep -q "IsViewable" || return 0
    sleep 0.1
  done
  echo "the menu window is still shown"
  return 1
}

menu_closed_and_main_hidden() { context_menu_closed && main_hidden menu; }

web_processes() { for pid in $(kw_descendants "$KW_PID"); do [ "$(cat /proc/$pid/comm 2>/dev/null)" = WebKitWebProces ] && echo "$pid"; done | sort; }

# The overlay's web process is the one that came with the overlay.
overlay_web_process_killed() {
  local process
  process=$(comm -13 <(echo "$processes_before") <(web_processes) | head -n 1)
  [ -n "$process" ] || { echo "no web process came with the overlay"; return 1; }
  kill -KILL "$process" || return 1
  for _ in $(seq 100); do
    grep -qxF "Warning: the away overlay's page ended with its web process; loading it again" "$KW_ERR" && break
    sleep 0.1
  done
  grep -qxF "Warning: the away overlay's page ended with its web process; loading it again" "$KW_ERR" ||
    { echo "not said on standard error: $(tail -n 3 "$KW_ERR")"; return 1; }
  [ "$("$here/x11_probe.py" grab-keyboard 0)" = "already grabbed" ] || { echo "the keyboard is no longer held"; return 1; }
}

kw_away_status_becomes_after_engage() {
  kw_away POST /api/away-engage >/dev/null || { echo "no away-mode interface"; return 1; }
  kw_away_status_becomes '{"away_mode":true,"overlay_active":true}'
}

# While engaged the hidden page asks to print: the print dialog is closed at once.
print_dialog_closed() {
  local before new
  before=$(windows_of_the_program)
  xdotool mousemove 3 5
  for _ in $(seq 50); do grep -q "kw-print-asked" "$KW_OUT" "$KW_ERR" && break; sleep 0.1; done
  grep -q "kw-print-asked" "$KW_OUT" "$KW_ERR" || { echo "the page did not ask to print"; return 1; }
  sleep 2
  xdotool mousemove 640 400
  new=$(comm -13 <(echo "$before") <(windows_of_the_program))
  [ -z "$new" ] || { echo "shown: $(for id in $new; do xdotool getwindowname "$id"; done | tr '\n' ' ')"; return 1; }
  grep -q "kw-print-over" "$KW_OUT" "$KW_ERR" || { echo "the print dialog is still open"; return 1; }
}

# A second start on the suite's session bus hands over to this copy and ends.
second_start() {
  local home port second status
  home=$(mktemp -d)
  port=$(kw_free_port)
  HOME="$home" KESTRELWAY_AI_PORT="$port" PATH=/usr/bin:/bin setsid "$binary" >/dev/null 2>&1 &
  second=$!
  for _ in $(seq 100); do kill -0 "$second" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$second" 2>/dev/null; then
    kill -KILL -- "-$second" 2>/dev/null
    rm -rf "$home"
    echo "the second start still runs"
    return 1
  fi
  wait "$second"
  status=$?
  rm -rf "$home"
  [ "$status" = 0 ] || { echo "the second start ended with $status"; return 1; }
  sleep 1
}

ends_with_status_0() {
  kw_signal_and_wait TERM || { echo "still running after SIGTERM"; return 1; }
  [ "$KW_STATUS" = 0 ] || { echo "status $KW_STATUS"; return 1; }
}

main="" overlay="" menu="" x="" y="" w="" h="" ticks_before=""
kw_start "$binary" with_pin
check "the main page loads under a window manager" kw_page_loads
main=$(kw_window)
check "the main window is moved and resized to 900 x 640" placed 120 90 900 640
check "its page shows the test's mark" page_shows_the_mark
check "engaged over HTTP" engaged
check "while engaged the main window is unmapped and nothing of it is on screen" main_hidden http
check "a right-click where the main window lay, then the typed PIN, lifts the lock" right_click_then_pin
check "the main window comes back at the same place and size, its page not reloaded" main_back_as_it_was

check "a context menu is opened on the page" context_menu_open
check "engaged with the menu open" engaged
check "the menu is closed and the main window hidden" menu_closed_and_main_hidden
check "the typed PIN lifts the lock" pin_typed_lifts
check "the main window comes back as it was" main_back_as_it_was

check "the main window is maximized with its title bar" maximized_by_title_bar
processes_before=$(web_processes)
check "engaged while maximized" engaged
check "the main window is hidden" main_hidden maximized
check "the overlay's web process is killed; the keyboard stays held" overlay_web_process_killed
check "the typed PIN lifts the lock within a few seconds" pin_typed_lifts_once_reloaded
check "the main window comes back maximized as it was" main_back_as_it_was maximized

check "engaged for a second start" engaged
check "a second start while engaged ends with status 0" second_start
check "after it the main window is still hidden" main_hidden second-start
check "the typed PIN lifts the lock" pin_typed_lifts
check "the main window comes back as it was" main_back_as_it_was maximized
check "engaged for the page's print request" engaged
check "a print dialog that the hidden page opens is closed at once" print_dialog_closed
check "the typed PIN lifts the lock" pin_typed_lifts
check "the main window comes back as it was" main_back_as_it_was maximized
check "SIGTERM ends the program with status 0" ends_with_status_0
kw_cleanup

# Without the overlay window (the shell is told to refuse it) an invisible
# window of the program takes the keys on X11: the main window is hidden all the same.
keys_held_by_the_program() {
  [ "$("$here/x11_probe.py" grab-keyboard 0)" = "already grabbed" ] || { echo "the keyboard is not held"; return 1; }
}

# The window manager lists none of the program's windows (the hidden main
# window is unmapped; the window that takes the keys is not its to manage).
none_managed() {
  local id
  for id in $(xprop -root _NET_CLIENT_LIST | grep -o '0x[0-9a-f]*'); do
    if [ "$(xprop -id "$id" _NET_WM_PID | grep -o '[0-9]*$')" = "$KW_PID" ] ||
      xprop -id "$id" WM_NAME | grep -qF "\"$KW_TITLE\""; then
      echo "the window manager lists $id: $(xprop -id "$id" WM_NAME)"
      return 1
    fi
  done
}

keyboard_window_destroyed() {
  "$here/x11_probe.py" destroy-lock-window "$KW_PID" keyboard >/dev/null || { echo "no such window"; return 1; }
  sleep 1
  kill -0 "$KW_PID" 2>/dev/null && [ "$(ps -o stat= -p "$KW_PID" | cut -c1)" != Z ] ||
    { echo "the program ended; stderr: $(grep -v "^ *$" "$KW_ERR" | tail -n 4)"; return 1; }
}

keys_held_again() {
  for _ in $(seq 20); do
    keys_held_by_the_program >/dev/null && return 0
    sleep 0.25
  done
  keys_held_by_the_program
}

lifted_over_http() {
  kw_away POST /api/away-disengage >/dev/null
  kw_away_status_becomes '{"away_mode":false,"overlay_active":false}'
}

KESTRELWAY_AI_REFUSE_WINDOW=away-overlay kw_start "$binary" with_pin
check "the main page loads (no overlay window)" kw_page_loads
main=$(kw_window)
read -r x y w h < <(geometry)
ticks_before=$(last_tick)
check "engaged without the overlay window" kw_away_status_becomes_after_engage
check "the main window is hidden and the keyboard held" eval 'main_hidden no-overlay && keys_held_by_the_program'
check "the window manager lists no window of the program" none_managed
check "another client destroys the window that takes the keys; the program goes on" keyboard_window_destroyed
check "the keyboard is held again" keys_held_again
check "lifted over HTTP" lifted_over_http
check "the main window comes back as it was (no overlay)" main_back_as_it_was
kw_cleanup

echo "$KW_PASSED passed, $KW_FAILED failed"
[ "$KW_FAILED" -eq 0 ]
