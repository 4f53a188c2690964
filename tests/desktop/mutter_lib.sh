# What tests/desktop/mutter.sh and tests/desktop/gnome_shell.sh share: mutter
# (bare, or inside gnome-shell) driven through its remote-desktop D-Bus
# interface and watched through its screencasts. Sourced after lock_clicks.sh;
# the suite sets compositor (its name, for the screenshots kept).

# A PipeWire daemon and session manager of the suite's own: mutter offers its
# screenshots as a PipeWire screencast (mutter_screenshot.py).
pipewire_pids=""
start_pipewire() {
  for daemon in pipewire wireplumber; do
    XDG_RUNTIME_DIR="$runtime" HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state" \
      "$daemon" >"$work/$daemon.log" 2>&1 &
    pipewire_pids+=" $!"
    sleep 0.3
  done
}
stop_pipewire() { for pid in $pipewire_pids; do stop_pid "$pid"; done; }

# One input client for the suite, once the compositor is up.
start_mutter_input() { start_input "$1 takes the suite's clicks and keys" /usr/bin/python3 "$here/mutter_input.py"; }

click_at() { input "click $1 $2"; }
# A BackSpace first, harmless on the keypad: the first key of a new virtual
# keyboard may reach the focused window as already held.
type_pin() { input "key BackSpace" && input "type $1" && input "key Return"; }
screenshot() { XDG_RUNTIME_DIR="$runtime" /usr/bin/python3 "$here/mutter_screenshot.py" "$@"; }

# Nothing but the lock shows: the other program's window (while it runs) has lost the focus
# (mutter keeps a full-screen window above the others only while it has it),
# and a screenshot shows no magenta and matches the first one taken just after
# engaging (the lock alone) row for row: no other window at all, the
# program's own included.
nothing_but_the_lock() {
  local last
  last=$(grep -E '^(active|inactive)$' "$work/other.log" | tail -n 1)
  [ -z "$other_pid" ] || [ "$last" != active ] || { echo "the other program's window has the focus, so it lies above the lock"; return 1; }
  lock_alone_on_screen "$compositor" screenshot
}
