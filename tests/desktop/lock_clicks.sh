# The checks that tests/desktop/mutter.sh and tests/desktop/kwin.sh share: the
# program and another program's window (other_window.py, magenta) as Wayland
# clients of the suite's compositor, away mode engaged over them, a click
# through the lock onto that window, and the PIN typed afterwards.
# Then, with that window closed, the same with the program's main window
# where the click lands (a script in its page says whether the page is shown,
# its size and its clicks).
# The sourcing suite sets PIN, starts its compositor with
# XDG_RUNTIME_DIR=$runtime, sets socket, and defines stop_compositor (which the
# exit runs), click_at <x> <y>, type_pin <digits> and nothing_but_the_lock (true
# when nothing but the lock shows, with its reason on standard output otherwise).

work=$(mktemp -d)
runtime="$work/runtime"
mkdir -m 700 "$runtime"
input_pid="" other_pid=""
stop_pid() { [ -n "$1" ] && kill "$1" 2>/dev/null && wait "$1" 2>/dev/null; return 0; }
stop_other() { stop_pid "$other_pid"; other_pid=""; }
stop_compositor() { :; }  # the suite's own, once its compositor runs
trap 'kw_cleanup; stop_other; [ -n "$input_pid" ] && { exec 8>&- 9<&-; stop_pid "$input_pid"; };
  stop_compositor; rm -rf "$work"; kw_stop_display' EXIT
fail_start() { echo "not ok - $1"; echo "0 passed, 1 failed"; exit 1; }

wl() { XDG_RUNTIME_DIR="$runtime" WAYLAND_DISPLAY="$socket" "$@"; }

# compositor_up <name> <log> <D-Bus name> <object>: waits for the compositor's
# socket and D-Bus object, else ends the suite.
compositor_up() {
  for _ in $(seq 150); do
    [ -S "$runtime/$socket" ] && gdbus introspect --session -d "$3" -o "$4" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  fail_start "$1 starts: $(tail -n 3 "$2" | tr '\n' ' ')"
}

# start_input <what> <command...>: one input client for the whole suite, fed
# through a pipe by input <line>, which waits for its "ok".
start_input() {
  local what="$1" ready
  shift
  mkfifo "$work/input.in" "$work/input.out"
  "$@" <"$work/input.in" >"$work/input.out" 2>>"$work/input.log" &
  input_pid=$!
  exec 8>"$work/input.in" 9<"$work/input.out"
  read -r -t 10 ready <&9 && [ "$ready" = ready ] ||
    fail_start "$what: $(tail -n 3 "$work/input.log" | tr '\n' ' ')"
}
input() { echo "$1" >&8 && read -r -t 10 answer <&9 && [ "$answer" = ok ]; }

# Another program's window, over the whole output. Started as a plain command
# (not through a function, which would run in a subshell of its own), so that
# other_pid is the window's process and stop_other ends it.
other_window_shown() {
  : >"$work/other.log"
  XDG_RUNTIME_DIR="$runtime" WAYLAND_DISPLAY="$socket" GDK_BACKEND=wayland \
    /usr/bin/python3 "$here/other_window.py" "$work/other.log" >/dev/null 2>&1 &
  other_pid=$!
  for _ in $(seq 100); do grep -q shown "$work/other.log" && return 0; sleep 0.1; done
  echo "the other window did not show"
  return 1
}

start_program() {
  local saved="${DISPLAY:-}"
  unset DISPLAY
  export WAYLAND_DISPLAY="$socket" XDG_RUNTIME_DIR="$runtime" GDK_BACKEND=wayland
  # "start_program traced": its Wayland requests written to its standard error.
  [ "${1:-}" = traced ] && export WAYLAND_DEBUG=client
  kw_has_test_switches && export KESTRELWAY_AI_TEST_SCRIPT="$here/main_page_state.js"
  kw_start "$binary" lock_settings
  unset WAYLAND_DISPLAY XDG_RUNTIME_DIR GDK_BACKEND WAYLAND_DEBUG KESTRELWAY_AI_TEST_SCRIPT
  [ -n "$saved" ] && export DISPLAY="$saved"
}
lock_settings() { kw_pin_settings "$1" "$PIN"; }

engaged() {
  kw_away POST /api/away-engage >/dev/null || { echo "no away-mode interface"; return 1; }
  kw_away_status_becomes '{"away_mode":true,"overlay_active":true}' || return 1
  sleep 2  # the overlay is on screen and has the keyboard
  nothing_but_the_lock
}

# A click through the lock onto the other window; two seconds later the lock
# alone is on screen again.
click_through_is_covered() {
  click_at 200 150 || return 1
  sleep 2
  nothing_but_the_lock
}

# The PIN typed afterwards reaches the keypad, not the other window, and lifts the lock.
pin_lifts_the_lock() {
  type_pin "$PIN"
  kw_away_status_becomes '{"away_mode":false,"overlay_active":false}' || {
    echo "keys the other window got: $(grep '^key' "$work/other.log" | tr '\n' ' ')"
    return 1
  }
}

# With the program traced: at no time did it ask the compositor to hold back
# its shortcuts for more than one surface, and it did ask.
one_shortcut_request_at_a_time() {
  local most
  most=$(grep -aoE -- '-> zwp_keyboard_shortcuts_inhibit(_manager_v1@[0-9]+\.inhibit_shortcuts\(new id|or_v1@[0-9]+\.destroy\()' \
    "$KW_ERR" | awk '/inhibit_shortcuts/ {live++; if (live > most) most = live} /destroy/ {live--} END {print most + 0}')
  [ "$most" -eq 1 ] && return 0
  echo "requests held at once, at most: $most"
  return 1
}

# The main page's latest state line (main_page_state.js): "<page> <width> <height> <clicks>".
main_state() {
  grep -aho 'kw-main {.*}' "$KW_OUT" "$KW_ERR" 2>/dev/null | tail -n 1 | cut -d' ' -f2- |
    jq -r '"\(.page) \(.width) \(.height) \(.clicks)"' 2>/dev/null
}
# main_state_becomes <pattern> <seconds>: waits for a state line matching the pattern.
main_state_becomes() {
  for _ in $(seq $(($2 * 10))); do
    [[ "$(main_state)" =~ $1 ]] && return 0
    sleep 0.1
  done
  echo "the main window's page: $(main_state) (page, width, height, clicks)"
  return 1
}

# The other window closed, a click in the middle of the output (inside the
# main window wherever the compositor put it) reaches the main page; its size
# is kept to compare (until then no state matches it).
main_width=none main_height=none main_clicks=none
main_window_in_front() {
  stop_other
  sleep 1
  main_state_becomes '^visible [0-9]+ [0-9]+ ' 10 || return 1
  read -r _ main_width main_height main_clicks < <(main_state)
  click_at $((WIDTH / 2)) $((HEIGHT / 2)) || return 1
  main_state_becomes "^visible $main_width $main_height $((main_clicks + 1))\$" 5 || return 1
  main_clicks=$((main_clicks + 1))
}

# Engaged, a click through the lock where the main window lay: two seconds
# later nothing but the lock is on screen, the main page is hidden and the
# click never reached it.
click_on_main_is_covered() {
  click_at $((WIDTH / 2)) $((HEIGHT / 2)) || return 1
  sleep 2
  nothing_but_the_lock || return 1
  main_state_becomes "^hidden [0-9]+ [0-9]+ $main_clicks\$" 2
}

# The typed PIN lifts the lock and the main window is back, its page shown, at its size.
pin_brings_main_back() {
  pin_lifts_the_lock || return 1
  main_state_becomes "^visible $main_width $main_height $main_clicks\$" 5
}

# The main window's checks, after the other window's (they need the page script).
main_window_checks() {
  if ! kw_has_test_switches; then
    echo "skip - the main window's checks: this build runs no test script (configure with -DKW_TEST_SWITCHES=ON)"
    return 0
  fi
  check "with the other window closed, a click in the middle of the output reaches the main window" \
    main_window_in_front
  check "engaged again, the lock alone is on screen" engaged
  check "two seconds after a click through the lock where the main window lay, the lock alone is on screen and the main page is hidden" \
    click_on_main_is_covered
  check "the PIN typed then lifts the lock and brings the main window back at its size" pin_brings_main_back
}

# lock_alone_on_screen <name> <screenshot command...>: the command, given the
# new screenshot's path and the reference's, prints the magenta pixels and the
# rows that differ from the reference. The first screenshot with no magenta,
# taken just after engaging, is the lock alone: every later one must show no
# magenta and match it row for row (no other window at all, ours included).
shots=0 reference=""
lock_alone_on_screen() {
  local name="$1" magenta differing
  shift
  shots=$((shots + 1))
  read -r magenta differing < <("$@" "$work/shot-$shots.png" ${reference:+"$reference"}) && [ -n "$magenta" ] ||
    { echo "no screenshot"; return 1; }
  if [ "$magenta" -eq 0 ] && [ "${differing:-0}" -eq 0 ]; then
    reference=${reference:-$work/shot-$shots.png}
    return 0
  fi
  echo "$magenta pixels of the other window show, ${differing:-?} rows differ from the lock alone"
  [ -n "${KW_SHOTS:-}" ] && cp "$work/shot-$shots.png" "$KW_SHOTS/$name-$shots.png"
  return 1
}
