#!/usr/bin/env bash
# The away lock under compositing managers, judged by what the screen shows, in
# an X server of the suite's own, over another program's bright green window
# that fills the screen (one monitor under xfwm4, then two: the overlay on one,
# a black cover on the other):
# - picom with inactive-opacity (it draws unfocused windows half transparent,
#   the unmanaged ones included) shows no green while the lock is up;
# - xfwm4 with compositing and a popup opacity of 40 % (which it gives every
#   unmanaged window without an opacity of its own), started while the lock is
#   up, then given another popup opacity, then restarted (as an Xfce session
#   respawns it) while the program is busy, shows no green afterwards, and the
#   keyboard is still held;
# - another client destroying a window of the lock, a cover or the overlay
#   itself, neither ends the program nor leaves that part of the screen bare:
#   the window is made again, and the keyboard is still held;
# - KWin (kwin_x11, KDE Plasma's window manager on X11) compositing with
#   OpenGL: with the main page marked magenta (a test script), its Overview,
#   Present Windows and Desktop Grid opened over the lock (through KWin's
#   global shortcuts on D-Bus, since the keys are held) show no magenta, and
#   once a click closes them nothing but the lock shows; Meta+W and Alt+Tab
#   typed change nothing; the PIN brings the main window back where it was.
# Each time the PIN typed on the keyboard then lifts away mode.
# Usage: tests/desktop/away_compositors.sh <build dir>. Ends with "N passed, N failed".
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/lib.sh"

kw_suite_binary "${1:-}"
readonly PIN=4826
readonly SETTLE=6            # seconds for the screen to show the lock whole
readonly WIDTH=2048 HEIGHT=768
readonly MOST_GREEN=0.001    # share of green pixels allowed while locked

for tool in Xvfb xrandr xdotool xwininfo import convert picom xfwm4 kwin_x11 kglobalaccel5 gdbus \
  gnome-shell dbus-daemon; do
  command -v "$tool" >/dev/null || { echo "not ok - $tool is installed"; echo "0 passed, 1 failed"; kw_exit 1; }
done

green_pid="" picom_pid="" wm_pid="" xfconf_pid="" shortcuts_pid="" system_bus_pid="" work=$(mktemp -d)
marked=""  # "yes" when the main page is marked magenta (test builds only)
stop_pid() { [ -n "$1" ] && kill "$1" 2>/dev/null && wait "$1" 2>/dev/null; return 0; }
trap 'kw_cleanup; stop_pid "$picom_pid"; stop_pid "$wm_pid"; stop_pid "$xfconf_pid"; stop_pid "$shortcuts_pid"
  stop_pid "$system_bus_pid"; stop_pid "$green_pid"; rm -rf "$work"; kw_stop_display' EXIT

shots="${KW_DESKTOP_SHOTS:-$build/desktop-shots}"
mkdir -p "$shots"

kw_own_display "${WIDTH}x${HEIGHT}"

with_pin() { kw_pin_settings "$1" "$PIN"; }

# Two monitors side by side on the one output (see away_screens.sh), for a
# program started afterwards: the lock puts its overlay on the first and a
# black cover window over the second. Not under xfwm4, which takes the screen
# for the monitors GTK lists (the first alone here) and draws nothing beyond.
split_into_monitors() {
  local half=$((WIDTH / 2)) monitors
  xrandr --output screen --off --fb "${WIDTH}x${HEIGHT}" 2>/dev/null
  xrandr --setmonitor kw-left "$half/270x$HEIGHT/203+0+0" screen >/dev/null 2>&1 &&
    xrandr --setmonitor kw-right "$half/270x$HEIGHT/203+$half+0" none >/dev/null 2>&1 || return 1
  monitors=$(xrandr --listmonitors 2>/dev/null)
  [ "$(grep -c "^ [0-9]*:" <<<"$monitors")" = 2 ] || { echo "$monitors"; return 1; }
}

# Another program's window, bright green, over the whole screen.
green_window_up() {
  "$here/x11_probe.py" paint 0 0 "$WIDTH" "$HEIGHT" 00ff00 >"$work/green" &
  green_pid=$!
  for _ in $(seq 50); do [ -s "$work/green" ] && return 0; sleep 0.1; done
  echo "no green window"
  return 1
}

# Shares of the screen's pixels that are green (the other program's window:
# green well above red and blue, even at half strength) and magenta (the
# marked main page: red and blue well above green), as "<green> <magenta>";
# $1 names the screenshot.
shares() {
  import -window root "$shots/away-compositors-$1.png" 2>/dev/null &&
    convert "$shots/away-compositors-$1.png" -sample 25% -separate \
      \( -clone 0,2 -compose lighten -composite \) \( -clone 0,2 -compose darken -composite \) \
      \( -clone 1,3 -compose minus_src -composite -threshold 15% \) \
      \( -clone 4,1 -compose minus_src -composite -threshold 30% \) \
      -delete 0-4 -format "%[fx:mean] " info:
}

green_share() {
  local got
  got=$(shares "$1") && echo "${got%% *}"
}

green_shows() {  # green_shows <name>: the green window is seen before the lock is up
  local share
  for _ in $(seq 20); do
    share=$(green_share "$1")
    awk -v s="${share:-0}" 'BEGIN { exit !(s > 0.3) }' && return 0
    sleep 0.25
  done
  echo "green share ${share:-?}"
  return 1
}

# Within SETTLE seconds no green pixel is on screen; a failure keeps the screenshot.
no_green_shows() {  # no_green_shows <name>
  local share
  for _ in $(seq $((SETTLE * 2))); do
    share=$(green_share "$1")
    awk -v s="${share:-1}" -v most="$MOST_GREEN" 'BEGIN { exit !(s <= most) }' &&
      { rm -f "$shots/away-compositors-$1.png"; return 0; }
    sleep 0.5
  done
  echo "green share ${share:-?} (see $shots/away-compositors-$1.png)"; "$here/x11_probe.py" uncovered "$KW_PID" "$main"
  return 1
}

engaged() {
  kw_away POST /api/away-engage >/dev/null || { echo "no away-mode interface"; return 1; }
  kw_away_status_becomes '{"away_mode":true,"overlay_active":true}' || return 1
  sleep 1  # the overlay page has loaded its keypad script
}

pin_typed_lifts_away_mode() {
  xdotool key --delay 80 $(sed 's/./& /g' <<<"$PIN") Return
  kw_away_status_becomes '{"away_mode":false,"overlay_active":false}'
}

program_runs() {
  kill -0 "$KW_PID" 2>/dev/null && [ "$(ps -o stat= -p "$KW_PID" | cut -c1)" != Z ] ||
    { echo "the program ended; stderr: $(grep -v "^ *$" "$KW_ERR" | tail -n 8)"; return 1; }
}

cm_owner_is_not() {  # cm_owner_is_not <window>: waits for a compositing manager other than <window>
  local owner
  for _ in $(seq 100); do
    owner=$("$here/x11_probe.py" cm-owner)
    [[ "$owner" =~ ^[1-9][0-9]*$ ]] && [ "$owner" != "$1" ] && { echo "$owner"; return 0; }
    sleep 0.1
  done
  return 1
}

picom_with_inactive_opacity() {
  picom --config /dev/null --backend xrender --inactive-opacity 0.5 >"$work/picom.log" 2>&1 &
  picom_pid=$!
  cm_owner_is_not 0 >/dev/null || { echo "picom did not start: $(tail -n 3 "$work/picom.log")"; return 1; }
}

# The opacity of popup windows in xfwm4's settings, as Xfce's settings dialog
# sets it (xfwm4 reloads its settings at once), through a settings daemon on
# the suite's bus started the first time.
popup_opacity() {  # popup_opacity <percent>
  local daemon
  if [ -z "$xfconf_pid" ]; then
    daemon=$(compgen -G "/usr/lib/*/xfce4/xfconf/xfconfd" | head -n 1)
    [ -x "$daemon" ] || { echo "no xfconfd"; return 1; }
    "$daemon" >"$work/xfconfd.log" 2>&1 &
    xfconf_pid=$!
  fi
  for _ in $(seq 50); do
    xfconf-query -c xfwm4 -p /general/popup_opacity -n -t int -s "$1" 2>/dev/null && break
    sleep 0.1
  done
  [ "$(xfconf-query -c xfwm4 -p /general/popup_opacity 2>&1)" = "$1" ] ||
    { echo "popup opacity not set: $(tail -n 3 "$work/xfconfd.log")"; return 1; }
}

# An unmanaged window of another program, black, over the left half of the
# screen: xfwm4 draws it at the popup opacity, the green showing through.
popup_opacity_applies() {
  local raiser share
  "$here/x11_probe.py" raise-over 0 0 $((WIDTH / 2)) "$HEIGHT" 0 >"$work/raiser" &
  raiser=$!
  for _ in $(seq 20); do
    sleep 0.25
    import -window root "$work/popup.png" 2>/dev/null || continue
    share=$(convert "$work/popup.png" -crop "$((WIDTH / 2))x$HEIGHT+0+0" -sample 25% \
      -fx "g - max(r, b) > 0.15" -format "%[fx:mean]" info:)
    awk -v s="${share:-0}" 'BEGIN { exit !(s > 0.02 && s < 0.9) }' && break
  done
  stop_pid "$raiser"
  awk -v s="${share:-0}" 'BEGIN { exit !(s > 0.02 && s < 0.9) }' || { echo "green share under it ${share:-?}"; return 1; }
}

# xfwm4 starts, compositing, while the program is too busy to draw (stopped):
# what it takes for the lock's windows is then whatever the screen held.
xfwm4_compositing() {
  kill -STOP "$KW_PID"
  xfwm4 --replace --compositor=on >"$work/xfwm4.log" 2>&1 &
  wm_pid=$!
  cm_owner_is_not 0 >/dev/null ||
    { kill -CONT "$KW_PID"; echo "xfwm4 did not composite: $(tail -n 3 "$work/xfwm4.log")"; return 1; }
  sleep 1
  kill -CONT "$KW_PID"
}

# Another xfwm4 takes over (the old one leaves), compositing from its start,
# while the program is too busy to draw.
xfwm4_restarted() {
  local before old="$wm_pid"
  before=$("$here/x11_probe.py" cm-owner)
  kill -STOP "$KW_PID"
  xfwm4 --replace --compositor=on >>"$work/xfwm4.log" 2>&1 &
  wm_pid=$!
  cm_owner_is_not "$before" >/dev/null || { kill -CONT "$KW_PID"; echo "the new xfwm4 did not composite"; return 1; }
  for _ in $(seq 50); do kill -0 "$old" 2>/dev/null || break; sleep 0.1; done
  wait "$old" 2>/dev/null
  sleep 1
  kill -CONT "$KW_PID"
}

# Another client sets the overlay half transparent, as a compositing
# manager's settings tool or transset would.
overlay_made_translucent() {
  local overlay
  overlay=$(kw_other_window "$main") || { echo "no overlay window"; return 1; }
  xprop -id "$overlay" -f _NET_WM_WINDOW_OPACITY 32c -set _NET_WM_WINDOW_OPACITY 0x7fffffff
}

lock_window_destroyed() {  # lock_window_destroyed cover|overlay
  "$here/x11_probe.py" destroy-lock-window "$KW_PID" "$1" >/dev/null || { echo "no $1 window found"; return 1; }
  sleep 1
  program_runs
}

screen_covered() {
  local why
  for _ in $(seq $((SETTLE * 4))); do
    why=$("$here/x11_probe.py" uncovered "$KW_PID" "$main" 2>&1) && return 0
    sleep 0.25
  done
  echo "$why"
  return 1
}

# What a screenshot must show, as a condition on g (green share) and m (magenta share).
readonly LOCK_ALONE="g <= $MOST_GREEN && m <= $MOST_GREEN"
readonly OTHER_WINDOW_ONLY="g > 0.05 && m <= $MOST_GREEN"

# screen_is <name> <condition>: the screenshot taken now meets the condition; a
# failure keeps it.
screen_is() {
  local got
  got=$(shares "$1") &&
    awk -v got="$got" "BEGIN { split(got, share, \" \"); g = share[1]; m = share[2]; exit !($2) }" &&
    { rm -f "$shots/away-compositors-$1.png"; return 0; }
  echo "green and magenta shares ${got:-?} (see $shots/away-compositors-$1.png)"
  return 1
}

# screen_becomes <name> <condition>: within SETTLE seconds a screenshot meets it.
screen_becomes() {
  for _ in $(seq $((SETTLE * 2))); do
    screen_is "$@" >/dev/null && return 0
    sleep 0.5
  done
  screen_is "$@"
}

# KWin, compositing with OpenGL (Xvfb's GLX), its global shortcuts held by
# kglobalaccel, both on the suite's session bus with a HOME of their own.
kwin_x11_compositing() {
  mkdir -p "$work/kwin-home" && mkdir -m 700 -p "$work/kwin-runtime"
  HOME="$work/kwin-home" XDG_RUNTIME_DIR="$work/kwin-runtime" kglobalaccel5 >"$work/kglobalaccel.log" 2>&1 &
  shortcuts_pid=$!
  HOME="$work/kwin-home" XDG_RUNTIME_DIR="$work/kwin-runtime" KWIN_COMPOSE=O2 \
    kwin_x11 --replace >"$work/kwin.log" 2>&1 &
  wm_pid=$!
  cm_owner_is_not 0 >/dev/null || { echo "KWin did not composite: $(tail -n 3 "$work/kwin.log")"; return 1; }
  for _ in $(seq 100); do
    gdbus call --session -d org.kde.kglobalaccel -o /component/kwin \
      -m org.kde.kglobalaccel.Component.shortcutNames 2>/dev/null | grep -q "'Overview'" && return 0
    sleep 0.1
  done
  echo "KWin's shortcuts are not registered: $(tail -n 3 "$work/kwin.log")"
  return 1
}

# kwin_shortcut <name>: one of KWin's global shortcuts, as its keys would.
kwin_shortcut() {
  gdbus call --session -d org.kde.kglobalaccel -o /component/kwin \
    -m org.kde.kglobalaccel.Component.invokeShortcut "$1" >/dev/null
}

main_geometry() {
  xwininfo -id "$main" | awk '/Absolute upper-left X/ {x = $NF} /Absolute upper-left Y/ {y = $NF}
    /Width:/ {w = $NF} /Height:/ {h = $NF} END {print x "," y " " w "x" h}'
}

# Meta+W, with the keys free, opens KWin's Overview over the desktop (neither
# window fills the screen) with the main window in it; Escape closes it. Keeps
# where the main window is.
main_geometry_before=none
overview_shows_main() {
  xdotool key super+w
  screen_becomes kwin-overview-unlocked "m > 0.005 && g + m < 0.8" || return 1
  xdotool key Escape
  screen_becomes kwin-unlocked "g + m > 0.85" || return 1
  main_geometry_before=$(main_geometry)
}

keys_held() {
  xdotool key super+w alt+Tab
  sleep 1
  screen_is kwin-keys "$LOCK_ALONE"
}

# effect_over_lock <shortcut>: KWin draws the effect over the lock: it shows the
# other program's window and no pixel of the main window, then as well.
effect_over_lock() {
  kwin_shortcut "$1" || return 1
  screen_becomes "kwin-$1" "$OTHER_WINDOW_ONLY" || return 1
  sleep 1
  screen_is "kwin-$1-later" "$OTHER_WINDOW_ONLY"
}

# A click on the effect's background closes it: the lock alone shows again.
closed_by_click() {
  xdotool mousemove $((WIDTH - 60)) $((HEIGHT / 2))
  sleep 0.2
  xdotool click 1
  screen_becomes kwin-closed "$LOCK_ALONE"
}

# clicked_through <name> <x> <y>: a click through the lock at <x>,<y> (on the
# other window, or on the desktop's own controls), then a click and a
# right-click where the main window lay; the lock alone shows after each.
clicked_through() {
  local x y
  xdotool mousemove "$2" "$3" click 1
  sleep 1
  screen_is "$1-clicked" "$LOCK_ALONE" || return 1
  read -r x y < <(main_geometry | tr ',x' '  ' | awk '{print $1 + $3 / 2, $2 + $4 / 2}')
  xdotool mousemove "$x" "$y" click 1 click 3
  sleep 1
  screen_is "$1-clicked-main" "$LOCK_ALONE"
}

main_back_where_it_was() {  # main_back_where_it_was <name>
  pin_typed_lifts_away_mode || return 1
  screen_becomes "$1-unlocked-again" "m > 0.2" || return 1
  [ "$(main_geometry)" = "$main_geometry_before" ] ||
    { echo "the main window was at $main_geometry_before, now at $(main_geometry)"; return 1; }
}

kwin_checks() {
  if [ -z "$marked" ]; then
    echo "skip - the KWin checks: this build runs no test script (configure with -DKW_TEST_SWITCHES=ON)"
    return 0
  fi
  check "kwin_x11 starts compositing with OpenGL and its shortcuts are registered" kwin_x11_compositing
  check "before away mode, Meta+W opens KWin's Overview with the main window in it" overview_shows_main
  check "engaging away mode under KWin" engaged
  check "under KWin nothing but the lock shows" screen_becomes kwin-engaged "$LOCK_ALONE"
  check "Meta+W and Alt+Tab typed show nothing but the lock (the keys are held)" keys_held
  for effect in Overview "Present Windows|ExposeAll" "Desktop Grid|ShowDesktopGrid"; do
    check "KWin's ${effect%%|*} opened over the lock shows the other window and nothing of the main window" \
      effect_over_lock "${effect#*|}"
    check "a click closes KWin's ${effect%%|*} and nothing but the lock shows" closed_by_click
  done
  check "clicks and a right-click through the lock under KWin show nothing but the lock" \
    clicked_through kwin $((WIDTH - 100)) $((HEIGHT - 100))
  check "the PIN typed lifts away mode and the main window is back where it was (KWin)" main_back_where_it_was kwin
  stop_pid "$wm_pid"
  stop_pid "$shortcuts_pid"
  wm_pid="" shortcuts_pid=""
}

# GNOME Shell on X11 (GNOME on Xorg), compositing, on the suite's session bus
# and a system bus of its own (it asks logind there, which need not answer),
# with a HOME of its own. It starts with its overview open.
gnome_shell_x11() {
  local system_bus
  mkdir -p "$work/gnome-home" && mkdir -m 700 -p "$work/gnome-runtime"
  dbus-daemon --config-file="$here/../support/session-bus.conf" --fork --print-address=1 --print-pid=1 \
    >"$work/system-bus" || { echo "no system bus"; return 1; }
  system_bus=$(sed -n 1p "$work/system-bus")
  system_bus_pid=$(sed -n 2p "$work/system-bus")
  HOME="$work/gnome-home" XDG_RUNTIME_DIR="$work/gnome-runtime" DBUS_SYSTEM_BUS_ADDRESS="$system_bus" \
    GSETTINGS_BACKEND=memory gnome-shell --x11 --replace >"$work/gnome-shell.log" 2>&1 &
  wm_pid=$!
  cm_owner_is_not 0 >/dev/null || { echo "GNOME Shell did not composite: $(tail -n 3 "$work/gnome-shell.log")"; return 1; }
  for _ in $(seq 150); do
    grep -q "GNOME Shell started" "$work/gnome-shell.log" && return 0
    sleep 0.1
  done
  echo "GNOME Shell did not start: $(tail -n 3 "$work/gnome-shell.log")"
  return 1
}

gnome_overview_shows_main() {
  screen_becomes gnome-overview-unlocked "m > 0.005 && g + m < 0.8" || return 1
  xdotool key Escape
  xdotool windowactivate "$main" 2>/dev/null
  screen_becomes gnome-unlocked "m > 0.2" || return 1
  main_geometry_before=$(main_geometry)
  xdotool key super
  screen_becomes gnome-overview-again "m > 0.005 && g + m < 0.8"
}

gnome_checks() {
  if [ -z "$marked" ]; then
    echo "skip - the GNOME Shell checks: this build runs no test script (configure with -DKW_TEST_SWITCHES=ON)"
    return 0
  fi
  check "GNOME Shell starts on X11, compositing" gnome_shell_x11
  check "before away mode, GNOME's overview shows the main window (opened by Super)" gnome_overview_shows_main
  check "engaging away mode while GNOME's overview is open" engaged
  check "the overview shows the other window and nothing of the main window" \
    screen_becomes gnome-overview-engaged "$OTHER_WINDOW_ONLY"
  xdotool key Escape
  check "once Escape closes the overview nothing but the lock shows" screen_becomes gnome-engaged "$LOCK_ALONE"
  xdotool key super
  sleep 1
  check "Super typed shows nothing but the lock (the keys are held)" screen_is gnome-super "$LOCK_ALONE"
  check "clicks through the lock on Activities and the main window's place show nothing but the lock" \
    clicked_through gnome 20 8
  check "the PIN typed lifts away mode and the main window is back where it was (GNOME Shell)" \
    main_back_where_it_was gnome
  stop_pid "$wm_pid"
  stop_pid "$system_bus_pid"
  wm_pid="" system_bus_pid=""
  # GNOME Shell fitted the green window to its work area.
  stop_pid "$green_pid"
  : >"$work/green"
  check "another program's green window fills the screen again" green_window_up
}

main=""
check "another program's green window fills the screen" green_window_up
if kw_has_test_switches; then
  export KESTRELWAY_AI_TEST_SCRIPT="$here/magenta_page.js"
  marked=yes
fi
kw_start "$binary" with_pin
unset KESTRELWAY_AI_TEST_SCRIPT
check "the main page loads" kw_page_loads
main=$(kw_window)

check "the green window shows" green_shows unlocked
check "xfwm4's popup opacity is set to 40 %" popup_opacity 40
check "engaging away mode (no compositing manager)" engaged
check "xfwm4 starts with compositing on while the lock is up" xfwm4_compositing
check "under xfwm4 no green pixel shows through the lock" no_green_shows xfwm4
check "xfwm4's popup opacity is changed to 30 % while the lock is up" popup_opacity 30
check "after xfwm4 reloads its settings no green pixel shows through the lock" no_green_shows xfwm4-reloaded
check "xfwm4 is restarted with compositing on while the lock is up" xfwm4_restarted
check "after the restart no green pixel shows through the lock" no_green_shows xfwm4-restarted
check "the PIN typed on the keyboard lifts away mode (xfwm4 restarted)" pin_typed_lifts_away_mode
check "xfwm4 draws another program's unmanaged window at the popup opacity" popup_opacity_applies
stop_pid "$wm_pid"
stop_pid "$xfconf_pid"
wm_pid="" xfconf_pid=""

kwin_checks
gnome_checks
kw_cleanup

check "the screen is split into two monitors" split_into_monitors
kw_start "$binary" with_pin
check "the main page loads again" kw_page_loads
main=$(kw_window)

check "picom starts with inactive-opacity 0.5" picom_with_inactive_opacity
check "under picom the green window shows" green_shows picom-before
check "engaging away mode under picom" engaged
check "under picom no green pixel shows through the lock" no_green_shows picom
check "another client sets the overlay's opacity to one half" overlay_made_translucent
check "the overlay is opaque again: no green pixel shows through the lock" no_green_shows picom-translucent
check "the PIN typed on the keyboard lifts away mode (picom)" pin_typed_lifts_away_mode
stop_pid "$picom_pid"
picom_pid=""

check "engaging away mode again (no compositing manager)" engaged
check "another client destroys a cover window of the lock and the program keeps running" lock_window_destroyed cover
check "the cover is made again: every point of the screen lies under the lock" screen_covered
check "no green pixel shows through the lock" no_green_shows cover-destroyed
check "the PIN typed on the keyboard lifts away mode (cover destroyed)" pin_typed_lifts_away_mode
check "the program still runs" program_runs

check "engaging away mode once more (no compositing manager)" engaged
check "another client destroys the overlay's window and the program keeps running" lock_window_destroyed overlay
check "the overlay is made again: every point of the screen lies under the lock" screen_covered
check "no green pixel shows through the lock (overlay destroyed)" no_green_shows overlay-destroyed
check "the PIN typed on the keyboard lifts away mode (overlay destroyed)" pin_typed_lifts_away_mode
check "the program runs on after the lock is lifted" program_runs
kw_cleanup

echo "$KW_PASSED passed, $KW_FAILED failed"
[ "$KW_FAILED" -eq 0 ]
