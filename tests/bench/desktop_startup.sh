#!/usr/bin/env bash
# Start-up of the desktop program under X (the caller's DISPLAY, else an Xvfb of
# our own): the median time from process start to the main page's first load,
# the resident memory of the program and of its WebKit web process once the page
# has loaded, and the median cost of one sync command round trip through the
# dispatcher (Google Benchmark, when built).
# Usage: tests/bench/desktop_startup.sh <build dir> [runs]
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../desktop/lib.sh"

build="$(cd "${1:-build}" && pwd)"
runs="${2:-7}"
binary="$build/kestrelway-ai-desktop"
readonly SETTLE_SECONDS=2  # after the load, before memory is read
[ -x "$binary" ] || { echo "no $binary"; exit 1; }
kw_ensure_display
trap 'kw_cleanup; kw_stop_display' EXIT

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# The first process below $1 whose command name starts with $2.
descendant_named() {
  local pid
  for pid in $(kw_descendants "$1"); do
    case "$(cat "/proc/$pid/comm" 2>/dev/null)" in "$2"*) echo "$pid"; return 0 ;; esac
  done
  return 1
}

load_ms=() program_kib=() web_kib=() network_kib=()
for run in $(seq "$runs"); do
  fifo=$(mktemp -u)
  mkfifo "$fifo"
  KW_HOME=$(mktemp -d)
  KW_PORT=$(kw_free_port)
  started=$EPOCHREALTIME
  HOME="$KW_HOME" KESTRELWAY_AI_PORT="$KW_PORT" KESTRELWAY_AI_BENCH=1 PATH=/usr/bin:/bin \
    setsid "$binary" >/dev/null 2>"$fifo" &
  KW_PID=$!
  exec {err}<"$fifo"
  loaded=""
  while IFS= read -r -t "$KW_START_TIMEOUT" -u "$err" line; do
    if [ "$line" = "$KW_LOADED_MARKER" ]; then loaded=$EPOCHREALTIME; break; fi
  done
  cat <&"$err" >/dev/null &  # keep draining what the program still writes
  drain=$!
  rm -f "$fifo"
  if [ -z "$loaded" ]; then
    echo "run $run: the main page did not load"
    kw_cleanup
    exec {err}<&-
    exit 1
  fi
  load_ms+=("$(awk -v a="$started" -v b="$loaded" 'BEGIN { printf "%.0f", (b - a) * 1000 }')")
  sleep "$SETTLE_SECONDS"
  program_kib+=("$(kw_rss_kib "$KW_PID")")
  web=$(descendant_named "$KW_PID" WebKitWebProces) && web_kib+=("$(kw_rss_kib "$web")")
  network=$(descendant_named "$KW_PID" WebKitNetworkPr) && network_kib+=("$(kw_rss_kib "$network")")
  kw_signal_and_wait TERM >/dev/null
  kw_cleanup
  exec {err}<&-
  wait "$drain" 2>/dev/null
  echo "run $run: main page loaded after ${load_ms[-1]} ms"
done

mib() { awk '{ printf "%.1f MiB", $1 / 1024 }'; }
echo "desktop start-up, $runs runs under $DISPLAY"
echo "  median time from process start to the main page's first load: $(printf '%s\n' "${load_ms[@]}" | median) ms"
echo "  median resident memory after start-up: program $(printf '%s\n' "${program_kib[@]}" | median | mib)," \
  "web process $( [ ${#web_kib[@]} -gt 0 ] && printf '%s\n' "${web_kib[@]}" | median | mib || echo "not found")," \
  "network process $( [ ${#network_kib[@]} -gt 0 ] && printf '%s\n' "${network_kib[@]}" | median | mib || echo "not found")"

dispatch="$build/tests/bench_dispatch_bench"
if [ -x "$dispatch" ]; then
  ns=$("$dispatch" --benchmark_format=json 2>/dev/null |
    /usr/bin/python3 -c 'import json, sys
for b in json.load(sys.stdin)["benchmarks"]:
    if b.get("aggregate_name") == "median":
        print("%.0f %s" % (b["real_time"], b["time_unit"]))')
  echo "  median cost of one sync command round trip through the dispatcher: $ns"
else
  echo "  (no $dispatch: build the benchmarks to measure the dispatcher)"
fi
