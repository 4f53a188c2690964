# KWin on Wayland for the desktop suites: sourced after lib.sh.

# kw_start_kwin <folder> [kwin_wayland options...]: KWin with its virtual
# backend (no X server, no GPU) at 1280x800, with a session bus, a private
# runtime folder and a HOME of its own, all in <folder>. Every client gets
# KWin's restricted interfaces too (its fake input among them), and every
# caller its screenshots. Sets
# KW_KWIN_PID, KW_KWIN_BUS (the bus's address), KW_KWIN_BUS_PID, KW_KWIN_RUNTIME
# and KW_KWIN_SOCKET (for WAYLAND_DISPLAY); fails with a reason when KWin does
# not come up. kw_stop_kwin ends both.
kw_start_kwin() {
  local dir="$1"
  shift
  KW_KWIN_RUNTIME="$dir/runtime" KW_KWIN_SOCKET="kwin-$$-${dir##*/}"
  mkdir -p "$KW_KWIN_RUNTIME" "$dir/home" && chmod 700 "$KW_KWIN_RUNTIME"
  # Debian's binary carries a file capability that a container may refuse to
  # grant; the copy has none.
  cp /usr/bin/kwin_wayland "$dir/kwin_wayland" || return 1
  dbus-daemon --session --fork --nosyslog --print-address=3 --print-pid=4 3>"$dir/bus" 4>"$dir/bus.pid" ||
    { echo "no session bus for KWin"; return 1; }
  KW_KWIN_BUS=$(head -n 1 "$dir/bus") KW_KWIN_BUS_PID=$(head -n 1 "$dir/bus.pid")
  env -i PATH=/usr/bin:/bin HOME="$dir/home" XDG_RUNTIME_DIR="$KW_KWIN_RUNTIME" \
    DBUS_SESSION_BUS_ADDRESS="$KW_KWIN_BUS" KWIN_WAYLAND_NO_PERMISSION_CHECKS=1 KWIN_SCREENSHOT_NO_PERMISSION_CHECKS=1 \
    "$dir/kwin_wayland" --virtual --width 1280 --height 800 --socket "$KW_KWIN_SOCKET" \
    --no-lockscreen --no-global-shortcuts --no-kactivities "$@" >"$dir/kwin.log" 2>&1 &
  KW_KWIN_PID=$!
  for _ in $(seq 200); do
    [ -S "$KW_KWIN_RUNTIME/$KW_KWIN_SOCKET" ] &&
      XDG_RUNTIME_DIR="$KW_KWIN_RUNTIME" WAYLAND_DISPLAY="$KW_KWIN_SOCKET" timeout 5 weston-info >/dev/null 2>&1 &&
      return 0
    kill -0 "$KW_KWIN_PID" 2>/dev/null || break
    sleep 0.1
  done
  echo "KWin did not come up: $(tail -n 3 "$dir/kwin.log" | tr '\n' ' ')"
  return 1
}

# kw_stop_kwin: ends the KWin and the bus that kw_start_kwin started.
kw_stop_kwin() {
  [ -n "${KW_KWIN_PID:-}" ] && kill "$KW_KWIN_PID" 2>/dev/null && wait "$KW_KWIN_PID" 2>/dev/null
  [ -n "${KW_KWIN_BUS_PID:-}" ] && kill "$KW_KWIN_BUS_PID" 2>/dev/null
  KW_KWIN_PID="" KW_KWIN_BUS_PID=""
  return 0
}
