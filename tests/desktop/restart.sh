#!/usr/bin/env bash
# The restart after an update, end to end in the real desktop program: an
# installed copy finds a newer signed release on a loopback feed, the page's
# "Restart to update" installs it and asks for the restart; the exit clean-up
# stops the running stand-in server, the old process ends, and a new process
# of the installed (now updated) program comes up with its window.
# Usage: tests/desktop/restart.sh <build dir>. Ends with "N passed, N failed".
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/lib.sh"

kw_suite_binary "${1:-}"
readonly TOAST_BUTTON_COLOUR="#4a6cf7"   # the toast's "Restart to update" button
readonly NAV_ITEMS=5                      # focusable items before the Start button

kw_ensure_display
work=$(mktemp -d)
feed_pid=""
trap 'kw_cleanup; [ -n "$feed_pid" ] && kill "$feed_pid" 2>/dev/null; rm -rf "$work"; kw_stop_display' EXIT

# --- The installed program, its release and the feed -------------------------------

prefix="$work/prefix"
installed="$prefix/bin/kestrelway-ai-desktop"
resources="$prefix/share/kestrelway-ai-desktop/resources"
mkdir -p "$prefix/bin" "$prefix/lib/kestrelway-ai-desktop" "$resources/kestrelway-ai-server" "$work/feed"
cp "$binary" "$installed"
cp "$build/kestrelway-ai-guard" "$prefix/lib/kestrelway-ai-desktop/"  # the process guard, installed beside
# Stand-in uv: the server start runs a plain HTTP server on the asked port; the set-up steps succeed at once.
cat >"$resources/uv" <<'SH'
#!/bin/sh
case " $* " in
  *" uvicorn "*)
    while [ $# -gt 0 ] && [ "$1" != --port ]; do shift; done
    exec /usr/bin/python3 -m http.server --bind 127.0.0.1 "$2" ;;
esac
exit 0
SH
chmod +x "$resources/uv"

# The release: the same program with a mark at its end (an ELF file runs with trailing bytes).
release="$work/feed/pkg"
cp "$binary" "$release"
printf '\nrelease 0.2.0\n' >>"$release"
minisign -G -W -p "$work/key.pub" -s "$work/key.sec" >/dev/null 2>&1 || { echo "not ok - minisign makes a key"; echo "0 passed, 1 failed"; exit 1; }
minisign -S -s "$work/key.sec" -m "$release" -x "$work/pkg.minisig" >/dev/null 2>&1
feed_port=$(kw_free_port)
cat >"$work/feed/latest.json" <<JSON
{"version": "0.2.0", "notes": "Release 0.2.0", "pub_date": "2025-03-01T12:00:00Z",
 "platforms": {"linux-$(uname -m)": {"url": "http://127.0.0.1:$feed_port/pkg",
                                      "signature": "$(base64 -w0 "$work/pkg.minisig")"}}}
JSON
/usr/bin/python3 -m http.server --bind 127.0.0.1 --directory "$work/feed" "$feed_port" >/dev/null 2>&1 &
feed_pid=$!

# A settings file with a Gemini key, so the page may start the server.
with_key() {
  mkdir -p "$1/.kestrelway-ai"
  echo '{"version": 1, "restricted_paths": [], "forbidden_commands": [], "gemini_api_key": "test-key"}' \
    >"$1/.kestrelway-ai/settings.json"
}

# --- Steps ---------------------------------------------------------------------------

server_pid=""
server_runs_after_start() {
  xdotool windowfocus --sync "$main" 2>/dev/null
  xdotool key --delay 50 $(printf 'Tab %.0s' $(seq $((NAV_ITEMS + 1)))) Return
  local pid
  for _ in $(seq 150); do
    for pid in $(kw_descendants "$KW_PID"); do
      grep -qa "http.server" "/proc/$pid/cmdline" 2>/dev/null && curl -s -o /dev/null "http://127.0.0.1:$KW_PORT/" &&
        { server_pid=$pid; return 0; }
    done
    sleep 0.1
  done
  echo "no stand-in server under the program after pressing Start"
  return 1
}

# The centre of the toast's button, found by its colour on screen.
toast_button=""
toast_is_shown() {
  local geometry
  for _ in $(seq 150); do
    if import -window "$main" "$work/toast.png" 2>/dev/null; then
      geometry=$(convert "$work/toast.png" -fuzz 4% -fill black +opaque "$TOAST_BUTTON_COLOUR" -fill white -opaque "$TOAST_BUTTON_COLOUR" \
        -trim -format "%w %h %X %Y" info: 2>/dev/null)
      read -r w h x y <<<"$geometry"
      if [ -n "${w:-}" ] && [ "$w" -gt 20 ] && [ "$h" -gt 8 ]; then
        toast_button="$((${x#+} + w / 2)) $((${y#+} + h / 2))"
        return 0
      fi
    fi
    sleep 0.2
  done
  echo "no update toast on screen (see $work/toast.png)"
  return 1
}

old_pid=""
restart_ends_the_old_process() {
  old_pid=$KW_PID
  # shellcheck disable=SC2086
  xdotool mousemove --window "$main" $toast_button click 1
  kw_wait_exit || { echo "the old process still runs (clicked at $toast_button): $(tail -n 3 "$KW_ERR")"; return 1; }
  [ "$KW_STATUS" = 0 ] || { echo "status $KW_STATUS"; return 1; }
}

server_is_gone() {
  for _ in $(seq 50); do
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  ! kill -0 "$server_pid" 2>/dev/null || { echo "the stand-in server $server_pid still runs"; return 1; }
  ! curl -s -o /dev/null "http://127.0.0.1:$KW_PORT/" || { echo "port $KW_PORT still answers"; return 1; }
}

new_pid=""
new_process_shows_its_window() {
  local id pid
  for _ in $(seq 300); do
    for id in $(xdotool search --onlyvisible --class "^$KW_APP_ID\$" 2>/dev/null); do
      [ "$(xdotool getwindowname "$id" 2>/dev/null)" = "$KW_TITLE" ] || continue
      pid=$(xdotool getwindowpid "$id" 2>/dev/null) || continue
      [ -n "$pid" ] && [ "$pid" != "$old_pid" ] && { new_pid=$pid; break 2; }
    done
    sleep 0.1
  done
  [ -n "$new_pid" ] || { echo "no new main window"; return 1; }
  [ "$(readlink "/proc/$new_pid/exe")" = "$installed" ] ||
    { echo "the new process runs $(readlink "/proc/$new_pid/exe")"; return 1; }
  cmp -s "$installed" "$release" || { echo "the installed program is not the release"; return 1; }
  [ -z "$(xdotool search --pid "$old_pid" 2>/dev/null)" ] || { echo "a window of the old process remains"; return 1; }
}

new_process_serves_its_page() {
  for _ in $(seq 300); do
    [ "$(grep -c "$KW_LOADED_MARKER" "$KW_ERR")" -ge 2 ] && return 0
    sleep 0.1
  done
  echo "the new process's main page did not load: $(tail -n 5 "$KW_ERR")"
  return 1
}

# The page's update check names the test feed in a warning line when this build reads it.
takes_test_feed() {
  for _ in $(seq 150); do
    grep -q "update endpoint is taken from" "$KW_ERR" && return 0
    sleep 0.1
  done
  return 1
}

export KESTRELWAY_AI_UPDATE_ENDPOINT="http://127.0.0.1:$feed_port/latest.json"
KESTRELWAY_AI_UPDATE_PUBKEY=$(base64 -w0 "$work/key.pub")
export KESTRELWAY_AI_UPDATE_PUBKEY
kw_start "$installed" with_key
unset KESTRELWAY_AI_UPDATE_ENDPOINT KESTRELWAY_AI_UPDATE_PUBKEY
if ! kw_wait_loaded; then
  echo "not ok - the installed program's main page loads: $(tail -n 5 "$KW_ERR")"
  KW_FAILED=$((KW_FAILED + 1))
elif ! takes_test_feed; then
  # A packager's build reads no feed from the environment; nothing to drive here.
  echo "skip - this build takes no test feed (configure with -DKW_TEST_SWITCHES=ON)"
else
  main=$(kw_window)
  check "the page shows the update toast" toast_is_shown
  check "Start runs the stand-in server under the program" server_runs_after_start
  if [ -n "$toast_button" ] && [ -n "$server_pid" ]; then
    check "\"Restart to update\" ends the old process with status 0" restart_ends_the_old_process
    check "the exit clean-up stopped the stand-in server" server_is_gone
    check "a new process of the updated program comes up with its window" new_process_shows_its_window
    check "the new process loads its main page" new_process_serves_its_page
  fi
fi
kw_cleanup

echo "$KW_PASSED passed, $KW_FAILED failed"
[ "$KW_FAILED" -eq 0 ]
