#!/usr/bin/env bash
# The desktop program as a native Wayland client of a real compositor: weston
# with its X11 backend, nested in an Xvfb of this suite's own (weston's window
# is an X client there, so xdotool's keys reach the Wayland clients). The window
# shows at its size with its limit, away mode covers the output and keeps the
# keys from the main window, its close button does nothing while away mode is
# engaged, the compositor's maximize binding, full-screen toggle and window
# switcher neither end the program nor uncover the output nor let a key reach
# the main page, a wrong PIN typed on the keyboard keeps it and the right one
# lifts it, also with two outputs; the idle monitor takes the compositor's idle
# time, and says once when the session has none. Window geometry comes from
# weston's own scene graph (weston --debug).
# Usage: tests/desktop/wayland.sh <build dir>. Ends with "N passed, N failed".
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/lib.sh"

kw_suite_binary "${1:-}" test-switches
readonly PIN=2468 WRONG_PIN=1357
readonly WIDTH=1280 HEIGHT=800

for tool in weston weston-debug dbus-daemon; do
  command -v "$tool" >/dev/null || { echo "not ok - $tool is installed"; echo "0 passed, 1 failed"; exit 1; }
done

unset DISPLAY  # weston runs in an X server of this suite's own, never the caller's
kw_ensure_display
runtime=$(mktemp -d)  # XDG_RUNTIME_DIR of weston and the program
chmod 700 "$runtime"
socket="kw-wayland-$$"
weston_pid="" bus_pid="" fake_pid=""

stop_bus() {
  [ -n "$fake_pid" ] && kill "$fake_pid" 2>/dev/null && wait "$fake_pid" 2>/dev/null
  [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null && wait "$bus_pid" 2>/dev/null
  fake_pid="" bus_pid=""
}
stop_weston() {
  [ -n "$weston_pid" ] && kill "$weston_pid" 2>/dev/null && wait "$weston_pid" 2>/dev/null
  weston_pid=""
}
trap 'kw_cleanup; stop_bus; stop_weston; rm -rf "$runtime"; kw_stop_display' EXIT

wl() { XDG_RUNTIME_DIR="$runtime" WAYLAND_DISPLAY="$socket" "$@"; }

# weston's scene graph: outputs, layers and views with their owners, titles and geometry.
scene() { wl timeout 10 weston-debug scene-graph 2>/dev/null; }

start_weston() {  # start_weston [outputs [output width]]
  XDG_RUNTIME_DIR="$runtime" weston --backend=x11-backend.so --socket="$socket" --output-count="${1:-1}" \
    --width="${2:-$WIDTH}" --height=$HEIGHT --no-config --idle-time=0 --debug --log="$runtime/weston.log" \
    >/dev/null 2>&1 &
  weston_pid=$!
  for _ in $(seq 200); do
    [ -S "$runtime/$socket" ] && scene | grep -q "panel for output" && return 0
    sleep 0.1
  done
  echo "weston did not come up: $(tail -n 3 "$runtime/weston.log")"
  return 1
}

# A private session bus, optionally with the stand-in idle services: start_bus [fake service options...].
start_bus() {
  stop_bus
  local out
  out=$(mktemp)
  dbus-daemon --session --nofork --nopidfile --print-address=1 >"$out" 2>/dev/null &
  bus_pid=$!
  for _ in $(seq 100); do [ -s "$out" ] && break; sleep 0.05; done
  export KW_BUS=$(head -n 1 "$out")
  rm -f "$out"
  [ $# -eq 0 ] && return 0
  local ready
  ready=$(mktemp)
  # Its standard input stays open (a fifo held open for writing too): the fake ends at end of input.
  [ -p "$runtime/fake.in" ] || mkfifo "$runtime/fake.in"
  DBUS_SESSION_BUS_ADDRESS="$KW_BUS" /usr/bin/python3 "$here/../support/fake_desktop_services.py" "$@" \
    >"$ready" 2>/dev/null 0<>"$runtime/fake.in" &
  fake_pid=$!
  for _ in $(seq 100); do grep -q ready "$ready" && break; sleep 0.1; done
  grep -q ready "$ready" || { echo "the fake idle services did not come up"; rm -f "$ready"; return 1; }
  rm -f "$ready"
}

# A settings file whose away-mode record holds the screen PIN's bcrypt hash:
# with_settings_idle_<on|off> <home>
write_settings() {  # write_settings <home> <idle timeout on: true|false>
  local hash
  hash=$(/usr/bin/python3 -W ignore -c 'import crypt, sys; print(crypt.crypt(sys.argv[1], crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1024)))' "$PIN")
  mkdir -p "$1/.kestrelway-ai"
  printf '{"version": 1, "restricted_paths": [], "forbidden_commands": [], "away_mode": {"enabled": true, "pin_hash": "%s", "emergency_pin_hash": "", "auto_engage_minutes": 1, "idle_timeout_enabled": %s}}' \
    "$hash" "$2" >"$1/.kestrelway-ai/settings.json"
}
with_idle_off() { write_settings "$1" false; }
with_idle_on() { write_settings "$1" true; }

# Starts the program as a Wayland client (no X display at all) on the private bus.
start_program() {  # start_program <prepare>
  local saved="$DISPLAY"
  unset DISPLAY
  export WAYLAND_DISPLAY="$socket" XDG_RUNTIME_DIR="$runtime" GDK_BACKEND=wayland
  export DBUS_SESSION_BUS_ADDRESS="$KW_BUS" KESTRELWAY_AI_TEST_SCRIPT="$here/wayland_keys.js"
  kw_start "$binary" "$1"
  unset WAYLAND_DISPLAY GDK_BACKEND KESTRELWAY_AI_TEST_SCRIPT
  export DISPLAY="$saved"
}

away() { curl -s -X "$1" "http://127.0.0.1:$((KW_PORT + 1))$2"; }

status_becomes() {  # status_becomes <json> [tries of 0.1 s]
  for _ in $(seq "${2:-300}"); do
    [ "$(away GET /api/away-status)" = "$1" ] && return 0
    sleep 0.1
  done
  echo "away status: $(away GET /api/away-status)"
  return 1
}

# The scene's views of the program: "<layer> <title>|<x0> <y0> <x1> <y1>|<opaque x0 y0 x1 y1>" per line.
program_views() {
  scene | /usr/bin/python3 -c '
import re, sys
pid = sys.argv[1]
layer = view = None
for line in sys.stdin:
    m = re.match(r"Layer \d+ \(pos (0x[0-9a-f]+)\)", line)
    if m:
        layer = m.group(1)
        continue
    m = re.match(r"\s+View \d+ \(role xdg_toplevel, PID (\d+), .*top-level window \x27(.*)\x27 of ", line)
    if m:
        view = [layer, m.group(2), "", ""] if m.group(1) == pid else None
        continue
    if view is None:
        continue
    m = re.match(r"\s+position: \((-?\d+), (-?\d+)\) -> \((-?\d+), (-?\d+)\)", line)
    if m:
        view[2] = " ".join(m.groups())
    m = re.match(r"\s+\[(opaque: \((-?\d+), (-?\d+)\) -> \((-?\d+), (-?\d+)\)|fully opaque)\]", line)
    if m:
        view[3] = " ".join(g for g in m.groups()[1:] if g) or view[2]
        print(f"{view[0]} {view[1]}|{view[2]}|{view[3]}")
        view = None
' "$KW_PID"
}

main_view() { program_views | grep -F " $KW_TITLE|" | head -n 1; }
overlay_view() { program_views | grep -F " |" | head -n 1; }  # the overlay's title is empty

main_window_shows() {
  for _ in $(seq 100); do
    main=$(main_view)
    [ -n "$main" ] && return 0
    sleep 0.1
  done
  echo "no top-level '$KW_TITLE' of the program in weston's scene: $(program_views | tr '\n' ';')"
  return 1
}

# The window's own area (GTK's title bar included, its shadow not) is 900 wide
# and 700 high below the title bar of at most 60 pixels.
main_window_is_900_by_700() {
  local x0 y0 x1 y1
  read -r x0 y0 x1 y1 <<<"$(cut -d'|' -f3 <<<"$main")"
  local w=$((x1 - x0)) h=$((y1 - y0))
  [ "$w" = 900 ] && [ "$h" -ge 700 ] && [ "$h" -le 760 ] || { echo "window area ${w}x${h}"; return 1; }
}

# GTK tells the compositor the limit as the window's minimum size (title bar included).
minimum_size_is_800_by_600() {
  local sizes
  sizes=$(grep -o "xdg_toplevel@[0-9]*\.set_min_size([0-9]*, [0-9]*)" "$runtime/proto.log" | sed 's/.*(\(.*\))/\1/' | sort -u)
  grep -qE "^800, (6[0-5][0-9])$" <<<"$sizes" || { echo "minimum sizes asked: $(tr '\n' ';' <<<"$sizes")"; return 1; }
}

keys_at_main() { grep -c "kw-key " "$KW_OUT" "$KW_ERR" 2>/dev/null | awk -F: '{n += $NF} END {print n + 0}'; }

# Gives the main window the keyboard with a click on its title bar (through the
# overlay, which lets the mouse pass), types, and prints how many key presses
# reached the main page: once <expected> have (a loaded machine may log them
# late), or after a while.
presses_at_main() {  # presses_at_main <expected> <keys...>
  local expected="$1"
  shift
  local before x0 y0 x1 y1
  read -r x0 y0 x1 y1 <<<"$(cut -d'|' -f3 <<<"$main")"
  for _ in $(seq 100); do grep -q "kw-keys-ready" "$KW_OUT" "$KW_ERR" 2>/dev/null && break; sleep 0.1; done
  before=$(keys_at_main)
  xdotool mousemove $(((x0 + x1) / 2)) $((y0 + 12)) click 1
  sleep 0.5
  xdotool key --delay 60 "$@"
  for _ in $(seq 50); do
    [ $(($(keys_at_main) - before)) -ge "$expected" ] && break
    sleep 0.1
  done
  echo $(($(keys_at_main) - before))
}

keys_reach_main() {
  local n
  n=$(presses_at_main 3 a b c)
  [ "$n" -ge 3 ] || { echo "key presses at the main page: $n of 3"; return 1; }
}

no_key_reaches_main() {
  local n
  n=$(presses_at_main 1 a b z Escape Tab shift+q 1 2 BackSpace BackSpace)
  [ "$n" = 0 ] || { echo "key presses at the main page: $n"; return 1; }
}

engaged() {
  away POST /api/away-engage >/dev/null || { echo "no away-mode interface"; return 1; }
  status_becomes '{"away_mode":true,"overlay_active":true}'
}

# The overlay is a full-screen top-level of the program covering the whole output, above the others.
overlay_covers_the_output() {
  local overlay=""
  for _ in $(seq 100); do
    overlay=$(overlay_view)
    [ -n "$overlay" ] && break
    sleep 0.1
  done
  [ -n "$overlay" ] || { echo "no overlay in weston's scene: $(program_views | tr '\n' ';')"; return 1; }
  [ "$(cut -d'|' -f2 <<<"$overlay")" = "0 0 $WIDTH $HEIGHT" ] || { echo "overlay: $overlay"; return 1; }
  local overlay_layer main_layer
  overlay_layer=$(cut -d' ' -f1 <<<"$overlay") main_layer=$(cut -d' ' -f1 <<<"$(main_view)")
  [ $((overlay_layer)) -gt $((main_layer)) ] || { echo "overlay layer $overlay_layer, main window layer $main_layer"; return 1; }
}

# The compositor's own bindings on the overlay: it answers them and is back over
# the whole output, above the main window, within a few seconds.
overlay_covers_again() {
  local why=""
  for _ in $(seq 25); do
    why=$(overlay_covers_the_output) && return 0
    sleep 0.2
  done
  echo "$why"
  return 1
}

# weston's maximize binding (Super+Shift+M): it used to end the program with a protocol error.
maximize_binding_keeps_the_lock() {
  xdotool key super+shift+m
  sleep 1
  kill -0 "$KW_PID" 2>/dev/null || { echo "the program ended: $(tail -n 2 "$KW_ERR" | tr '\n' ' ')"; return 1; }
  status_becomes '{"away_mode":true,"overlay_active":true}' 1 && overlay_covers_again
}

# weston's full-screen toggle (Super+Shift+F) takes the overlay out of full screen.
fullscreen_binding_keeps_the_lock() {
  xdotool key super+shift+f
  sleep 0.5
  overlay_covers_again
}

# weston's window switcher (Super+Tab) raises the main window above the overlay
# and gives it the keyboard: the keys it gets still go to the overlay.
switcher_keys_miss_the_main_page() {
  xdotool keydown super key Tab
  sleep 0.3
  xdotool keyup super
  sleep 1
  no_key_reaches_main
}

overlay_gone() {
  for _ in $(seq 100); do
    [ -z "$(overlay_view)" ] && return 0
    sleep 0.1
  done
  echo "the overlay is still in weston's scene"
  return 1
}

# Types on the overlay: gives it the keyboard back (a click passes through it to
# the main window, whose keys the overlay then takes) and types the PIN.
type_on_overlay() {  # type_on_overlay <pin>
  for _ in $(seq 100); do [ -n "$(overlay_view)" ] && break; sleep 0.1; done
  sleep 2  # the overlay page has loaded its keypad script
  xdotool key --delay 80 $(sed 's/./& /g' <<<"$1") Return
}

wrong_pin_keeps_away_mode() {
  type_on_overlay "$WRONG_PIN"
  sleep 2
  status_becomes '{"away_mode":true,"overlay_active":true}' 1 && [ -n "$(overlay_view)" ]
}

pin_lifts_away_mode() {
  type_on_overlay "$PIN"
  status_becomes '{"away_mode":false,"overlay_active":false}' && overlay_gone
}

# A click on the close button at the right end of the main window's title bar
# (GTK draws it there on Wayland); through the overlay, which lets the mouse pass.
click_main_close() {
  local x0 y0 x1 y1
  read -r x0 y0 x1 y1 <<<"$(cut -d'|' -f3 <<<"$(main_view)")"
  xdotool mousemove $((x1 - 22)) $((y0 + 18)) click 1
}

# While away mode is engaged the close button does nothing.
close_click_keeps_away_mode() {
  click_main_close
  sleep 2
  kill -0 "$KW_PID" 2>/dev/null || { echo "the program ended"; return 1; }
  status_becomes '{"away_mode":true,"overlay_active":true}' 1
}

close_click_ends_with_status_0() {
  click_main_close
  kw_wait_exit || { echo "still running after a click on the close button"; return 1; }
  [ "$KW_STATUS" = 0 ] || { echo "status $KW_STATUS"; return 1; }
}

wayland_limit_told_once() {
  local n
  n=$(grep -c "^Warning: on a Wayland session the Away Mode keyboard filter covers only this program's windows: other programs still receive the keys sent to them, and this compositor keeps its own keyboard shortcuts$" "$KW_ERR")
  [ "$n" = 1 ] || { echo "told $n times; stderr: $(tail -n 5 "$KW_ERR")"; return 1; }
}

sigterm_ends_with_status_0() {
  kw_signal_and_wait TERM || { echo "still running after SIGTERM"; return 1; }
  [ "$KW_STATUS" = 0 ] || { echo "status $KW_STATUS"; return 1; }
}

# --- The window and away mode ----------------------------------------------------------

if ! start_weston; then
  echo "not ok - weston starts in the suite's X server"
  echo "0 passed, 1 failed"
  exit 1
fi
wl weston-debug proto -o "$runtime/proto.log" >/dev/null 2>&1 &
proto_pid=$!
sleep 0.5
start_bus
start_program with_idle_off
main=""
check "the main page loads as a Wayland client" kw_wait_loaded
check "the main window shows in the compositor" main_window_shows
if [ -n "$main" ]; then
  check "the main window opens at 900 x 700" main_window_is_900_by_700
  check "the main window cannot shrink below 800 x 600" minimum_size_is_800_by_600
  check "keys typed reach the main window before away mode" keys_reach_main
  check "engaging away mode" engaged
  check "the overlay covers the whole output, above the main window" overlay_covers_the_output
  check "while engaged the main window's close button leaves the program and away mode" close_click_keeps_away_mode
  check "the overlay is still shown" overlay_covers_the_output
  check "after the compositor's maximize binding the program runs on, engaged, its overlay over the output" \
    maximize_binding_keeps_the_lock
  check "after the compositor's full-screen toggle the overlay covers the whole output again" \
    fullscreen_binding_keeps_the_lock
  check "after the compositor's window switcher gives the main window the keyboard, no key reaches its page" \
    switcher_keys_miss_the_main_page
  check "while engaged no key reaches the main window, even when it has the focus" no_key_reaches_main
  check "a wrong PIN typed on the keyboard keeps away mode" wrong_pin_keeps_away_mode
  check "the PIN typed on the keyboard lifts away mode and closes the overlay" pin_lifts_away_mode
  check "after unlocking, keys reach the main window again" keys_reach_main
  check "what the keyboard filter cannot do on Wayland is written once" wayland_limit_told_once
fi
kill "$proto_pid" 2>/dev/null
check "SIGTERM ends the program with status 0" sigterm_ends_with_status_0
kw_cleanup

# --- Away mode without its overlay window (the shell is told to refuse it) -----------------

lifted_over_http() {
  away POST /api/away-disengage >/dev/null
  status_becomes '{"away_mode":false,"overlay_active":false}'
}

export KESTRELWAY_AI_REFUSE_WINDOW=away-overlay
start_program with_idle_off
unset KESTRELWAY_AI_REFUSE_WINDOW
main=""
check "the main page loads (no overlay window)" kw_wait_loaded
check "the main window shows (no overlay window)" main_window_shows
if [ -n "$main" ]; then
  check "keys reach the main window" keys_reach_main
  check "an HTTP engage without the overlay window" engaged
  check "engaged without the overlay the main window's close button does nothing" close_click_keeps_away_mode
  check "without the overlay no key reaches the main window" no_key_reaches_main
  check "lifting it over HTTP" lifted_over_http
  check "then keys reach the main window again" keys_reach_main
  check "then the main window's close button ends the program with status 0" close_click_ends_with_status_0
fi
kw_cleanup

# --- Two outputs ---------------------------------------------------------------------

# The full-screen views of the program without a title (the overlay and its blanks), one line each.
untitled_views() { program_views | grep -F " |" | cut -d'|' -f2 | sort; }

covers_both_outputs() {
  local half=$((WIDTH / 2)) views
  for _ in $(seq 100); do
    views=$(untitled_views)
    [ "$views" = "$(printf '0 0 %s %s\n%s 0 %s %s' $half $HEIGHT $half $WIDTH $HEIGHT)" ] && return 0
    sleep 0.1
  done
  echo "untitled views of the program: $(tr '\n' ';' <<<"$views")"
  return 1
}

nothing_left_on_the_outputs() {
  for _ in $(seq 100); do
    [ -z "$(untitled_views)" ] && return 0
    sleep 0.1
  done
  echo "left: $(untitled_views | tr '\n' ';')"
  return 1
}

# weston's two X windows both lie at the X screen's origin, half as wide as it:
# the pointer goes over them, so that X gives them the keys typed.
pin_lifts_on_two_outputs() {
  xdotool mousemove $((WIDTH / 4)) $((HEIGHT / 2))
  pin_lifts_away_mode
}

stop_weston
if start_weston 2 $((WIDTH / 2)); then
  start_program with_idle_off
  check "the main page loads with two outputs" kw_wait_loaded
  check "engaging away mode with two outputs" engaged
  check "away mode covers both outputs" covers_both_outputs
  check "the PIN typed right after engaging lifts away mode (the other output's cover has the focus)" \
    pin_lifts_on_two_outputs
  check "nothing of away mode is left on either output" nothing_left_on_the_outputs
  kw_cleanup
else
  check "weston starts with two outputs" false
fi

# --- The idle monitor on a Wayland session ---------------------------------------------

# GNOME's idle monitor says the user left 90 s ago: the one-minute timeout engages at the first check (30 s).
start_bus --mutter-idle=90000
start_program with_idle_on
check "the main page loads with the idle timeout on" kw_wait_loaded
check "the idle monitor engages from the compositor's idle time" status_becomes '{"away_mode":true,"overlay_active":true}' 450
check "lifting it over HTTP" bash -c "curl -s -X POST http://127.0.0.1:$((KW_PORT + 1))/api/away-disengage >/dev/null"
kw_cleanup

no_idle_source_is_told_once() {
  local line="Warning: the idle timeout cannot engage Away Mode: this Wayland session's compositor reports no idle time (neither org.gnome.Mutter.IdleMonitor nor org.freedesktop.ScreenSaver answers, and it offers no ext_idle_notifier_v1)"
  for _ in $(seq 450); do grep -qxF "$line" "$KW_ERR" && break; sleep 0.1; done
  grep -qxF "$line" "$KW_ERR" || { echo "stderr: $(tail -n 5 "$KW_ERR")"; return 1; }
  sleep 31  # the next check says nothing more
  local n
  n=$(grep -cxF "$line" "$KW_ERR")
  [ "$n" = 1 ] || { echo "told $n times"; return 1; }
  [ "$(away GET /api/away-status)" = '{"away_mode":false,"overlay_active":false}' ] ||
    { echo "away status: $(away GET /api/away-status)"; return 1; }
}

# A bus whose idle monitor fails, and no screensaver service: the timeout never engages.
start_bus --mutter-idle=error
start_program with_idle_on
check "the main page loads on a session without an idle source" kw_wait_loaded
check "without an idle source away mode never engages by itself, which is said once" no_idle_source_is_told_once
kw_cleanup
stop_bus
stop_weston

echo "$KW_PASSED passed, $KW_FAILED failed"
[ "$KW_FAILED" -eq 0 ]
