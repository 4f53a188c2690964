#!/usr/bin/env bash
# The away lock under sway, a tiling compositor, with two outputs: once engaged
# every output shows a full-screen window of the program's other than its main
# window, and keeps showing it, sampled for ten seconds, while the program
# rests; an output created while engaged gets one too; and a binding of sway's
# does nothing while such a window on the second output has the keyboard focus
# (the same binding works before away mode is engaged), until sway lifts the
# inhibition, which the program says once. Then the PIN typed on the keyboard
# lifts away mode.
# sway refuses to run as root: as root the suite runs sway and the program as
# an unprivileged user of its own making, each with its own runtime folder,
# HOME and session bus. sway uses its headless backend (no X server involved),
# and keys reach its seat through the virtual-keyboard protocol (wtype).
# Views, outputs and the focus come from sway's own tree (its IPC socket).
# Usage: tests/desktop/sway.sh <build dir>. Ends with "N passed, N failed".
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/lib.sh"

kw_suite_binary "${1:-}"
readonly PIN=7351
readonly USER_NAME=kwsway
readonly HOLD_SECONDS=10   # the lock is sampled this long, every 0.25 s
readonly CPU_LIMIT=3       # percent of a core at rest
readonly SETTLE=3          # seconds for a new output to be covered

for tool in sway swaymsg wtype dbus-daemon setpriv; do
  command -v "$tool" >/dev/null || { echo "not ok - $tool is installed"; echo "0 passed, 1 failed"; kw_exit 1; }
done

# Runs a command as the suite's user (as ourselves when the suite does not run as root).
as_user=()
if [ "$(id -u)" = 0 ]; then
  id "$USER_NAME" >/dev/null 2>&1 || useradd --system --create-home --shell /usr/sbin/nologin "$USER_NAME" ||
    { echo "not ok - the user $USER_NAME is made"; echo "0 passed, 1 failed"; kw_exit 1; }
  as_user=(setpriv --reuid="$USER_NAME" --regid="$USER_NAME" --init-groups)
fi
owner=$(id -un)
[ ${#as_user[@]} -gt 0 ] && owner="$USER_NAME"
as() { "${as_user[@]}" "$@"; }

runtime=$(mktemp -d) user_home=$(mktemp -d) work=$(mktemp -d)
chmod 700 "$runtime"
chown "$owner:" "$runtime" "$user_home"
sway_pid="" user_bus_pid=""
stop_pid() { [ -n "$1" ] && kill "$1" 2>/dev/null && wait "$1" 2>/dev/null; return 0; }
trap 'kw_cleanup; stop_pid "$sway_pid"; [ -n "$user_bus_pid" ] && kill "$user_bus_pid" 2>/dev/null;
  rm -rf "$runtime" "$user_home" "$work"; kw_stop_display' EXIT

fail_start() { echo "not ok - $1"; echo "0 passed, 1 failed"; exit 1; }

# The user's session bus.
as env HOME="$user_home" dbus-daemon --config-file="$KW_BUS_CONFIG" --fork --nosyslog --print-address=3 --print-pid=4 \
  3>"$work/bus" 4>"$work/bus.pid" || fail_start "the user's session bus starts"
user_bus=$(head -n 1 "$work/bus") user_bus_pid=$(head -n 1 "$work/bus.pid")

# sway with two headless outputs, no Xwayland, no bar, no wallpaper, and one
# binding that leaves a mark when it fires.
marker="$runtime/binding-fired"
cat >"$user_home/config" <<CONFIG
xwayland disable
focus_follows_mouse no
bindsym Mod4+Return exec touch $marker
CONFIG
chown "$owner:" "$user_home/config"
"${as_user[@]}" env -i HOME="$user_home" XDG_RUNTIME_DIR="$runtime" PATH=/usr/bin:/bin DBUS_SESSION_BUS_ADDRESS="$user_bus" \
  WLR_BACKENDS=headless WLR_HEADLESS_OUTPUTS=2 WLR_RENDERER=pixman \
  sway -c "$user_home/config" >"$work/sway.log" 2>&1 &
sway_pid=$!
for _ in $(seq 100); do
  SWAYSOCK=$(ls "$runtime"/sway-ipc.*.sock 2>/dev/null | head -n 1)
  [ -n "$SWAYSOCK" ] && swaymsg -s "$SWAYSOCK" -t get_version >/dev/null 2>&1 && break
  sleep 0.05
done
export SWAYSOCK
socket=""
for each in "$runtime"/wayland-*; do [[ "$each" == *.lock ]] || socket="${each##*/}"; done
[ -n "$SWAYSOCK" ] && [ -n "$socket" ] || fail_start "sway starts: $(tail -n 3 "$work/sway.log" | tr '\n' ' ')"

# Keys through a virtual keyboard: type <wtype arguments...>.
type_keys() { as env XDG_RUNTIME_DIR="$runtime" WAYLAND_DISPLAY="$socket" wtype "$@"; }

# The program as a Wayland client of sway, run as the user: kw_start runs this
# stand-in, which becomes the program (same process, so KW_PID is the program's).
# A build folder the user cannot reach (under root's home) gets a copy it can
# run: the program's pages are built into it.
chmod 755 "$work"
program="$binary"
if ! as test -x "$program"; then
  program="$work/kestrelway-ai-desktop"
  cp "$binary" "$program"
fi
cat >"$work/as-user" <<SH
#!/bin/sh
exec ${as_user[*]} "$program"
SH
chmod 755 "$work/as-user"
# The away-mode interface answers only processes of the program's own user.
kw_away() { as curl -s -X "$1" "http://127.0.0.1:$((KW_PORT + 1))$2"; }
with_pin() { kw_pin_settings "$1" "$PIN"; chown -R "$owner:" "$1"; }
start_program() {
  local saved="${DISPLAY:-}"
  unset DISPLAY
  export WAYLAND_DISPLAY="$socket" XDG_RUNTIME_DIR="$runtime" GDK_BACKEND=wayland DBUS_SESSION_BUS_ADDRESS="$user_bus"
  kw_start "$work/as-user" with_pin
  unset WAYLAND_DISPLAY XDG_RUNTIME_DIR GDK_BACKEND
  [ -n "$saved" ] && export DISPLAY="$saved"
}

# sway's outputs and the program's views (see sway_tree.py).
state() { "$here/sway_tree.py" state "$KW_PID" "$KW_TITLE"; }
locked_within() { "$here/sway_tree.py" locked "$KW_PID" "$KW_TITLE" "$1" within; }

cpu_ticks() { awk '{print $14 + $15}' "/proc/$KW_PID/stat"; }

binding_fires() {
  rm -f "$marker"
  type_keys -M logo -k Return -m logo
  for _ in $(seq 20); do [ -e "$marker" ] && return 0; sleep 0.1; done
  echo "sway's Super+Return binding did not fire"
  return 1
}

engaged() {
  kw_away POST /api/away-engage >/dev/null || { echo "no away-mode interface"; return 1; }
  kw_away_status_becomes '{"away_mode":true,"overlay_active":true}' || return 1
  locked_within 5
}

# Sampled every 0.25 s for HOLD_SECONDS, every output stays locked; the program's
# processor time over that span is noted for the check at rest.
stays_locked() {
  local hz before after start end status=0
  hz=$(getconf CLK_TCK)
  sleep 1  # the overlay page has loaded
  before=$(cpu_ticks) start=${EPOCHREALTIME/./}
  "$here/sway_tree.py" locked "$KW_PID" "$KW_TITLE" "$HOLD_SECONDS" || status=1
  after=$(cpu_ticks) end=${EPOCHREALTIME/./}
  # processor time over wall time, in thousandths of a core
  echo $(((after - before) * 1000000000 / (hz * (end - start)))) "$(((end - start) / 1000000))" >"$work/permille"
  return $status
}

at_rest() {
  local permille seconds
  read -r permille seconds <"$work/permille" 2>/dev/null
  [ -n "${permille:-}" ] || { echo "not measured"; return 1; }
  [ "$permille" -lt $((CPU_LIMIT * 10)) ] ||
    { echo "the program took $((permille / 10)).$((permille % 10)) % of a core over $seconds s"; return 1; }
}

output_created() {
  local before after new
  before=$(state | awk '$1 == "output" {print $2}' | sort)
  swaymsg create_output >/dev/null || return 1
  for _ in $(seq 20); do
    after=$(state | awk '$1 == "output" {print $2}' | sort)
    new=$(comm -13 <(echo "$before") <(echo "$after") | head -n 1)
    [ -n "$new" ] && return 0
    sleep 0.1
  done
  echo "no new output: $(tr '\n' ' ' <<<"$after")"
  return 1
}

# The second output's view of the lock has the keyboard focus.
second_output_focused() {
  local second now
  second=$(state | awk '$1 == "output" {print $2}' | sed -n 2p)
  swaymsg focus output "$second" >/dev/null || return 1
  sleep 0.3
  now=$(state)
  awk -v out="$second" '$1 == "view" && $2 == "lock" && $4 == out && $10 == "focused" {found = 1} END {exit !found}' \
    <<<"$now" || { echo "focused on $second: $(grep focused <<<"$now" || echo "nothing of the program")"; return 1; }
}

binding_does_nothing() {
  rm -f "$marker"
  type_keys -M logo -k Return -m logo
  sleep 1
  [ ! -e "$marker" ] || { echo "sway's Super+Return binding fired"; return 1; }
}

# sway lifts the inhibition (its "shortcuts_inhibitor deactivate", what a user's
# binding for it does): the program says so on standard error, once, and asks
# no more, so sway's binding fires over the lock.
lifted_inhibition_is_told_once() {
  swaymsg seat - shortcuts_inhibitor deactivate >/dev/null || return 1
  swaymsg seat - shortcuts_inhibitor deactivate >/dev/null || return 1
  sleep 1
  local told
  told=$(grep -c "does not hold back its own keyboard shortcuts" "$KW_ERR")
  [ "$told" -eq 1 ] || { echo "said $told times"; return 1; }
}

# The headless backend has no keyboard of its own: when wtype's virtual one
# goes, sway takes the keyboard focus away, and gives it back with the first key
# of the next one already down (a key the client is told of as held, never as
# pressed). A Backspace, harmless on the keypad, goes first.
pin_typed_lifts_away_mode() {
  type_keys -k BackSpace -s 200 -d 80 "$PIN" -k Return
  kw_away_status_becomes '{"away_mode":false,"overlay_active":false}'
}

# Unlocked, the main window is the program's only view.
no_lock_view_left() {
  local now
  for _ in $(seq 30); do
    now=$(state) && grep -q "^view main " <<<"$now" && ! grep -q "^view lock " <<<"$now" && return 0
    sleep 0.1
  done
  echo "views of the program: $(grep "^view " <<<"$now" | tr '\n' ';')"
  return 1
}

start_program
check "the main page loads under sway as the suite's user" kw_page_loads
check "before away mode, sway's binding fires" binding_fires
check "engaged, every output shows a full-screen view of the lock" engaged
check "for ${HOLD_SECONDS} s every output keeps showing its view of the lock full screen" stays_locked
check "meanwhile the program rests (under $CPU_LIMIT % of a core)" at_rest
check "an output is created while engaged" output_created
check "within $SETTLE s every output, the new one too, shows a full-screen view of the lock" locked_within "$SETTLE"
check "the view of the lock on the second output takes the keyboard focus" second_output_focused
check "while it has the focus, sway's binding does nothing" binding_does_nothing
check "sway lifting the inhibition is said once on standard error" lifted_inhibition_is_told_once
check "then sway's binding fires over the lock" binding_fires
check "the PIN typed on the keyboard lifts away mode" pin_typed_lifts_away_mode
check "then no view of the lock is left" no_lock_view_left
check "then sway's binding fires again" binding_fires
kw_cleanup

echo "$KW_PASSED passed, $KW_FAILED failed"
[ "$KW_FAILED" -eq 0 ]
