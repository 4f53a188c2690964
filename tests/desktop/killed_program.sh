#!/usr/bin/env bash
# The real desktop program with the local AI server running (the repository's
# stand-in through the stand-in uv, which runs it as a child as the real uv
# does): one process carries the program's name; uv killed with SIGKILL takes
# the server with it; `kill -9 $(pidof kestrelway-ai-desktop)` leaves nothing
# the program started and frees the port; and, the program started without
# standard input, the server's guard stays idle, and killed with SIGKILL it
# leaves no server and is reaped.
# Usage: tests/desktop/killed_program.sh <build dir>. Ends with "N passed, N failed".
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/lib.sh"

kw_suite_binary "${1:-}" test-switches
readonly END_LIMIT=30   # tenths of a second for a killed tree to be gone

kw_ensure_display
trap 'kw_cleanup; kw_stop_display' EXIT

# The stand-in uv where the program looks for one after PATH.
with_uv() {
  mkdir -p "$1/.local/bin"
  ln -s "$here/../../dev/bin/uv" "$1/.local/bin/uv"
}

# The program started with a page script that starts the server; waits until it answers.
start_with_server() {
  KESTRELWAY_AI_TEST_SCRIPT="$here/killed_program.js" kw_start "$binary" with_uv
  local line=""
  for _ in $(seq 600); do
    line=$(grep -h -o 'kw-killed {.*}' "$KW_OUT" "$KW_ERR" 2>/dev/null | head -n 1)
    [ -n "$line" ] && break
    sleep 0.1
  done
  [ "$line" = 'kw-killed {"ok":null}' ] || { echo "start_server: ${line:-no answer}; $(tail -n 3 "$KW_ERR")"; return 1; }
  for _ in $(seq 600); do
    curl -s -o /dev/null -f "http://127.0.0.1:$KW_PORT/health" && return 0
    sleep 0.1
  done
  echo "the server never answered /health"
  return 1
}

# Ours among what pidof finds by the program's name: the program and its descendants.
ours_named_like_the_program() {
  local pid mine
  mine=" $KW_PID $(kw_descendants "$KW_PID" | tr '\n' ' ') "
  for pid in $(pidof kestrelway-ai-desktop); do
    [[ "$mine" == *" $pid "* ]] && echo "$pid"
  done
}

# The descendants whose command line names uvicorn: uv, the server and the guard around them.
server_processes() {
  local pid
  for pid in $(kw_descendants "$KW_PID"); do
    grep -qa uvicorn "/proc/$pid/cmdline" 2>/dev/null && echo "$pid"
  done
}

# Whether the process runs (exists and is no zombie).
alive() {
  local state
  state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1)
  [ -n "$state" ] && [ "$state" != Z ]
}

# Waits (bounded) until none of the given processes runs and the server port is free.
all_gone() {
  local pid left
  for _ in $(seq "$END_LIMIT"); do
    left=""
    for pid in "$@"; do alive "$pid" && left="$left $pid"; done
    if [ -z "$left" ] && ! curl -s -o /dev/null "http://127.0.0.1:$KW_PORT/health"; then return 0; fi
    sleep 0.1
  done
  echo "still running:${left:- none}; port $KW_PORT answers: $(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$KW_PORT/health")"
  return 1
}

one_process_carries_the_name() {
  local named
  named=$(ours_named_like_the_program | tr '\n' ' ')
  [ "$named" = "$KW_PID " ] || { echo "named like the program: $named(the program is $KW_PID)"; return 1; }
}

killed_uv_takes_the_server_with_it() {
  local server uv pid
  server=$(server_processes | tr '\n' ' ')
  for pid in $server; do [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = uv ] && uv=$pid; done
  [ -n "${uv:-}" ] || { echo "no uv among $server"; return 1; }
  kill -KILL "$uv"
  # shellcheck disable=SC2086
  all_gone $server
}

killed_program_leaves_nothing() {
  local started named
  started=$(kw_descendants "$KW_PID" | tr '\n' ' ')
  named=$(ours_named_like_the_program | tr '\n' ' ')
  # shellcheck disable=SC2086
  kill -KILL $named
  wait "$KW_PID" 2>/dev/null
  # shellcheck disable=SC2086
  all_gone $started
}

# The guard around the server (a descendant named like the guard program).
server_guard() {
  local pid
  for pid in $(server_processes); do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = kestrelway-ai-g ] && echo "$pid"
  done
}

# CPU time of a process so far, in clock ticks.
cpu_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }

guard_stays_idle() {
  local guard before
  guard=$(server_guard)
  [ -n "$guard" ] || { echo "no guard among $(server_processes | tr '\n' ' ')"; return 1; }
  before=$(cpu_ticks "$guard")
  sleep 1
  [ $(($(cpu_ticks "$guard") - before)) -lt 10 ] || { echo "the guard used $(($(cpu_ticks "$guard") - before)) ticks in 1 s"; return 1; }
}

killed_guard_leaves_no_server_and_no_zombie() {
  local guard server
  guard=$(server_guard)
  server=$(server_processes | tr '\n' ' ')
  kill -KILL "$guard"
  # shellcheck disable=SC2086
  all_gone $server || return 1
  for _ in $(seq "$END_LIMIT"); do
    [ -e "/proc/$guard" ] || return 0
    sleep 0.1
  done
  echo "the guard $guard is left: $(sed 's/.*) //' "/proc/$guard/stat" | cut -d' ' -f1)"
  return 1
}

sigterm_ends_with_status_0() {
  kw_signal_and_wait TERM || { echo "still running after SIGTERM"; return 1; }
  [ "$KW_STATUS" = 0 ] || { echo "status $KW_STATUS"; return 1; }
}

check "the program starts the server" start_with_server
check "while the server runs, one process carries the program's name" one_process_carries_the_name
check "uv killed with SIGKILL takes the server with it and frees the port" killed_uv_takes_the_server_with_it
check "SIGTERM then ends the program with status 0" sigterm_ends_with_status_0
kw_cleanup

check "the program starts the server (again)" start_with_server
check "kill -9 of every process named like the program leaves nothing it started and frees the port" \
  killed_program_leaves_nothing
kw_cleanup

KW_CLOSE_STDIN=1
check "the program started without standard input starts the server" start_with_server
check "its guard stays idle" guard_stays_idle
check "the guard killed with SIGKILL leaves no server and is reaped" killed_guard_leaves_no_server_and_no_zombie
check "SIGTERM then ends the program with status 0" sigterm_ends_with_status_0
kw_cleanup
unset KW_CLOSE_STDIN

echo "$KW_PASSED passed, $KW_FAILED failed"
[ "$KW_FAILED" -eq 0 ]
