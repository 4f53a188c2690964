# Helpers for driving the real desktop program under X: start it with its own
# HOME and free ports, find its windows, stop it and read its exit status.
# Sourced by the suites of this folder and by the benchmarks that drive the
# program (tests/bench/*.sh).

readonly KW_TITLE="Kestrelway AI Desktop"
readonly KW_APP_ID="com.kestrelway.ai.desktop"
readonly KW_LOADED_MARKER="kestrelway-ai-desktop: main page loaded"
readonly KW_START_TIMEOUT=60   # seconds until the main page has loaded
readonly KW_STOP_TIMEOUT=15    # seconds for an exit request to end the program

# check <name> <command...>: runs one test in this shell (so it may start the
# program) and prints "ok - name" or "not ok - name: why"; counts in
# KW_PASSED / KW_FAILED.
KW_PASSED=0
KW_FAILED=0
kw_check_out=$(mktemp)
check() {
  local name="$1"
  shift
  if "$@" >"$kw_check_out" 2>&1; then
    echo "ok - $name"
    KW_PASSED=$((KW_PASSED + 1))
  else
    echo "not ok - $name: $(tr '\n' ' ' <"$kw_check_out")"
    KW_FAILED=$((KW_FAILED + 1))
  fi
}

# kw_suite_binary <build dir> [test-switches]: sets build (the folder as an
# absolute path, "build" when none is given) and binary (the desktop program in
# it). A missing program ends the suite as one failure; with "test-switches", a
# build that runs no test script ends it as skipped.
kw_suite_binary() {
  kw_find_binary "${1:-}" 2>/dev/null
  if [ ! -x "$binary" ]; then
    echo "not ok - the desktop program is built: no $binary"
    echo "0 passed, 1 failed"
    kw_exit 1
  fi
  if [ "${2:-}" = test-switches ] && ! kw_has_test_switches; then
    echo "skip - this build runs no test script (configure with -DKW_TEST_SWITCHES=ON)"
    echo "0 passed, 0 failed"
    kw_exit 0
  fi
  kw_own_session_bus
}

# kw_require_tools <command>...: a command missing ends the suite as one failure.
kw_require_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "not ok - $tool is installed"; echo "0 passed, 1 failed"; kw_exit 1; }
  done
}

# kw_bench_binary <build dir> [test-switches]: as kw_suite_binary for a
# benchmark, which has no summary line: it ends with a one-line reason and
# status 1.
kw_bench_binary() {
  kw_find_binary "${1:-}"
  [ -x "$binary" ] || { echo "no $binary"; kw_exit 1; }
  if [ "${2:-}" = test-switches ] && ! kw_has_test_switches; then
    echo "$binary lacks the test switches (-DKW_TEST_SWITCHES=ON)"
    kw_exit 1
  fi
  kw_own_session_bus
}

# The configuration of every session bus the suites make: one from which no
# service installed on the machine can be started.
KW_BUS_CONFIG="$(cd "$(dirname "${BASH_SOURCE[0]}")/../support" && pwd)/session-bus.conf"

# A D-Bus session of the script's own (stopped by kw_stop_display): the program
# runs once per session, and a copy the user runs, or one that another suite
# left, must not take the starts of this one.
kw_own_session_bus() {
  local out
  out=$(mktemp)
  dbus-daemon --config-file="$KW_BUS_CONFIG" --fork --nosyslog --print-address=3 --print-pid=4 3>"$out" 4>"$out.pid" || return 0
  DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$out")
  export DBUS_SESSION_BUS_ADDRESS
  KW_BUS_PID=$(head -n 1 "$out.pid")
  rm -f "$out" "$out.pid"
}

# build: the folder named ("build" when none is), as an absolute path (empty when missing).
kw_find_binary() {
  build="$(cd "${1:-build}" && pwd)"
  binary="$build/kestrelway-ai-desktop"
}

# Whether $binary is a test build: only those run a page script named by the environment.
kw_has_test_switches() { grep -q KESTRELWAY_AI_TEST_SCRIPT "$binary"; }

# Ends the script before it has set its own clean-up.
kw_exit() {
  rm -f "$kw_check_out"
  exit "$1"
}

# Starts an Xvfb of our own when no display is given; sets DISPLAY.
kw_ensure_display() {
  [ -n "${DISPLAY:-}" ] && return 0
  local fdfile
  fdfile=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$fdfile" >/dev/null 2>&1 &
  KW_XVFB_PID=$!
  for _ in $(seq 100); do [ -s "$fdfile" ] && break; sleep 0.1; done
  export DISPLAY=":$(head -n1 "$fdfile")"
  rm -f "$fdfile"
}

# kw_own_display <width>x<height>: an Xvfb of the suite's own, whatever DISPLAY
# names (-noreset: it outlives its last client); sets DISPLAY and KW_XVFB_PID,
# stopped by kw_stop_display. One that does not start ends the suite as one
# failure.
kw_own_display() {
  local fdfile
  fdfile=$(mktemp)
  Xvfb -displayfd 3 -screen 0 "$1x24" -nolisten tcp -noreset 3>"$fdfile" >/dev/null 2>&1 &
  KW_XVFB_PID=$!
  for _ in $(seq 100); do [ -s "$fdfile" ] && break; sleep 0.1; done
  if [ ! -s "$fdfile" ]; then
    rm -f "$fdfile"
    echo "not ok - the suite's X server starts"
    echo "0 passed, 1 failed"
    exit 1
  fi
  export DISPLAY=":$(head -n 1 "$fdfile")"
  rm -f "$fdfile"
}

kw_stop_display() {
  [ -n "${KW_XVFB_PID:-}" ] && kill "$KW_XVFB_PID" 2>/dev/null
  [ -n "${KW_BUS_PID:-}" ] && kill "$KW_BUS_PID" 2>/dev/null
  rm -f "$kw_check_out"
  return 0
}

# A free loopback port whose successor is free too (the away-mode server takes port + 1).
kw_free_port() {
  /usr/bin/python3 - <<'PY'
import socket
while True:
    first = socket.socket()
    first.bind(("127.0.0.1", 0))
    port = first.getsockname()[1]
    second = socket.socket()
    try:
        second.bind(("127.0.0.1", port + 1))
    except OSError:
        continue
    finally:
        second.close()
        first.close()
    print(port)
    break
PY
}

# kw_start <binary> [prepare]: starts the program in a fresh temporary HOME (first
# handed to the function `prepare`, if given), in a process group of its own.
# Sets KW_PID, KW_HOME, KW_PORT, KW_OUT, KW_ERR.
kw_start() {
  local binary="$1" prepare="${2:-}"
  KW_HOME=$(mktemp -d)
  [ -n "$prepare" ] && "$prepare" "$KW_HOME"
  KW_PORT=$(kw_free_port)
  KW_OUT="$KW_HOME/stdout.txt"
  KW_ERR="$KW_HOME/stderr.txt"
  (
    # KW_CLOSE_STDIN=1: started with no standard input, as some launchers do.
    [ -n "${KW_CLOSE_STDIN:-}" ] && exec <&-
    HOME="$KW_HOME" KESTRELWAY_AI_PORT="$KW_PORT" KESTRELWAY_AI_BENCH=1 KESTRELWAY_AI_WEB_CONSOLE=1 \
      PATH=/usr/bin:/bin exec setsid "$binary" >"$KW_OUT" 2>"$KW_ERR"
  ) &
  KW_PID=$!
}

# kw_pin_settings <home> <pin> [emergency pin]: a valid settings file (the
# page's settings load would otherwise restore the defaults) whose away-mode
# record holds the PINs as bcrypt hashes.
kw_pin_settings() {
  local hashes
  hashes=$(/usr/bin/python3 -W ignore -c '
import crypt, sys
print(" ".join(crypt.crypt(p, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1024)) if p else "-" for p in sys.argv[1:]))' \
    "$2" "${3:-}")
  hashes=${hashes//-/}
  mkdir -p "$1/.kestrelway-ai"
  printf '{"version": 1, "restricted_paths": [], "forbidden_commands": [], "away_mode": {"enabled": false, "pin_hash": "%s", "emergency_pin_hash": "%s", "auto_engage_minutes": 5, "idle_timeout_enabled": false}}' \
    "${hashes% *}" "${hashes#* }" >"$1/.kestrelway-ai/settings.json"
}

# kw_away <method> <path>: the away-mode interface on the server port + 1.
kw_away() { curl -s -X "$1" "http://127.0.0.1:$((KW_PORT + 1))$2"; }

# kw_away_status_becomes <json>: waits up to 10 s for the away-mode status to read <json>.
kw_away_status_becomes() {
  for _ in $(seq 100); do
    [ "$(kw_away GET /api/away-status)" = "$1" ] && return 0
    sleep 0.1
  done
  echo "away status: $(kw_away GET /api/away-status)"
  return 1
}

# Waits for the main page's first load; fails when the program ends or the time runs out.
kw_wait_loaded() {
  local deadline=$((SECONDS + KW_START_TIMEOUT))
  while [ $SECONDS -lt $deadline ]; do
    grep -qF "$KW_LOADED_MARKER" "$KW_ERR" 2>/dev/null && return 0
    kill -0 "$KW_PID" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# kw_wait_loaded for a check: says why not with the end of the program's standard error.
kw_page_loads() { kw_wait_loaded || { echo "no page load; stderr: $(tail -n 5 "$KW_ERR")"; return 1; }; }

# The program's visible top-level windows (decimal ids), without GTK's hidden helpers.
kw_windows() {
  local id
  for id in $(xdotool search --onlyvisible --pid "$KW_PID" --class "^$KW_APP_ID\$" 2>/dev/null); do
    xwininfo -id "$id" | grep -q "Width: 1$" || echo "$id"
  done
}

# The id of the program's main window.
kw_window() {
  local id
  for _ in $(seq 100); do
    for id in $(kw_windows); do
      [ "$(xdotool getwindowname "$id")" = "$KW_TITLE" ] && { echo "$id"; return 0; }
    done
    sleep 0.1
  done
  return 1
}

# The id of the program's shown window other than $1.
kw_other_window() {
  local id
  for _ in $(seq 100); do
    for id in $(kw_windows); do
      [ "$id" != "$1" ] && { echo "$id"; return 0; }
    done
    sleep 0.1
  done
  return 1
}

# Sends signal $1 and waits for the program to end; sets KW_STATUS (empty if it did not end).
kw_signal_and_wait() {
  kill -"$1" "$KW_PID" 2>/dev/null
  kw_wait_exit
}

kw_wait_exit() {
  KW_STATUS=""
  local deadline=$((SECONDS + KW_STOP_TIMEOUT))
  while [ $SECONDS -lt $deadline ]; do
    if ! kill -0 "$KW_PID" 2>/dev/null || [ "$(ps -o stat= -p "$KW_PID" 2>/dev/null | cut -c1)" = "Z" ]; then
      wait "$KW_PID" 2>/dev/null
      KW_STATUS=$?
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# Ends whatever is left of the program's process group and removes its HOME
# (its output is kept in $KW_LOGS when that is set).
kw_cleanup() {
  if [ -n "${KW_LOGS:-}" ] && [ -n "${KW_HOME:-}" ] && [ -d "$KW_HOME" ]; then
    cat "$KW_ERR" "$KW_OUT" >>"$KW_LOGS" 2>/dev/null
  fi
  if [ -n "${KW_PID:-}" ]; then
    kill -KILL -- "-$KW_PID" 2>/dev/null
    wait "$KW_PID" 2>/dev/null
  fi
  [ -n "${KW_HOME:-}" ] && rm -rf "$KW_HOME"
  KW_PID="" KW_HOME=""
}

# Resident memory in KiB of a process.
kw_rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null; }

# The first process below $1 whose command name starts with $2.
kw_descendant_named() {
  local pid
  for pid in $(kw_descendants "$1"); do
    case "$(cat "/proc/$pid/comm" 2>/dev/null)" in "$2"*) echo "$pid"; return 0 ;; esac
  done
  return 1
}

# The process ids below $1 (children, grandchildren...).
kw_descendants() {
  local child
  for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do
    echo "$child"
    kw_descendants "$child"
  done
}
