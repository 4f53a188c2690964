#!/usr/bin/env bash
# Start-up of the desktop program under X (the caller's DISPLAY, else an Xvfb of
# our own): the median time from process start to the main page's first load;
# the proportional set size (PSS) of the program, its WebKit web process and its
# network process once the main page has loaded, against the same program showing
# a blank page (KESTRELWAY_AI_BENCH_BLANK=1) in the same run, with the web
# process's PSS split by kind of mapping; and the median cost of one sync command
# round trip through the dispatcher (Google Benchmark, when built).
# Usage: tests/bench/desktop_startup.sh <build dir> [runs]
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../desktop/lib.sh"

kw_bench_binary "${1:-}"
runs="${2:-7}"
readonly SETTLE_SECONDS=3  # after the load, before memory is read
kw_ensure_display
trap 'kw_cleanup; kw_stop_display' EXIT

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
mib() { awk '{ printf "%.1f MiB", $1 / 1024 }'; }

# PSS in KiB of a process.
pss_kib() { awk '/^Pss:/ { print $2 }' "/proc/$1/smaps_rollup" 2>/dev/null; }

# The PSS of a process in KiB by kind of mapping, as "kind KiB" lines: anonymous
# memory (heaps, JavaScript, painted tiles), shared memory (buffers shared with
# the program), shared libraries, font files, other files.
pss_by_kind() {
  awk '
    /^[0-9a-f]+-[0-9a-f]+ / {
      path = (NF >= 6) ? $6 : ""
      for (i = 7; i <= NF; i++) path = path " " $i
      if (path == "" || path ~ /^\[/) kind = "anonymous"
      else if (path ~ /^\/(memfd:|dev\/shm|SYSV|dev\/dri)/ || path ~ /\(deleted\)$/) kind = "shared-memory"
      else if (path ~ /\.so([.0-9]*)?$/) kind = "libraries"
      else if (path ~ /\.(ttf|otf|ttc|pfb)$/) kind = "fonts"
      else kind = "other-files"
      next
    }
    /^Pss:/ { sum[kind] += $2 }
    END { for (k in sum) print k, sum[k] }' "/proc/$1/smaps" 2>/dev/null
}

# Font files a process has mapped, with their sizes on disk.
mapped_fonts() {
  awk '$6 ~ /\.(ttf|otf|ttc|pfb)$/ { print $6 }' "/proc/$1/maps" 2>/dev/null | sort -u |
    while read -r font; do echo "$(du -k "$font" | cut -f1) KiB $font"; done
}

# Figures in KiB, keyed "<page> <what>", each a list of samples separated by spaces.
declare -A samples fonts
load_ms=()
record() { samples["$1"]+=" $2"; }

# measure <main|blank>: starts the program showing the main page or a blank one,
# waits for the first load and, after the settle time, records the PSS of the
# program and its web and network processes. Fails when the page did not load.
measure() {
  local page="$1" fifo err drain line loaded="" started web network blank="" kind kib
  [ "$page" = blank ] && blank=1
  fifo=$(mktemp -u)
  mkfifo "$fifo"
  KW_HOME=$(mktemp -d)
  KW_PORT=$(kw_free_port)
  started=$EPOCHREALTIME
  HOME="$KW_HOME" KESTRELWAY_AI_PORT="$KW_PORT" KESTRELWAY_AI_BENCH=1 KESTRELWAY_AI_BENCH_BLANK="$blank" \
    PATH=/usr/bin:/bin setsid "$binary" >/dev/null 2>"$fifo" &
  KW_PID=$!
  exec {err}<"$fifo"
  while IFS= read -r -t "$KW_START_TIMEOUT" -u "$err" line; do
    if [ "$line" = "$KW_LOADED_MARKER" ]; then loaded=$EPOCHREALTIME; break; fi
  done
  cat <&"$err" >/dev/null &  # keep draining what the program still writes
  drain=$!
  rm -f "$fifo"
  if [ -n "$loaded" ]; then
    [ "$page" = main ] && load_ms+=("$(awk -v a="$started" -v b="$loaded" 'BEGIN { printf "%.0f", (b - a) * 1000 }')")
    sleep "$SETTLE_SECONDS"
    record "$page program" "$(pss_kib "$KW_PID")"
    record "$page program-rss" "$(kw_rss_kib "$KW_PID")"
    if web=$(kw_descendant_named "$KW_PID" WebKitWebProces); then
      record "$page web" "$(pss_kib "$web")"
      record "$page web-rss" "$(kw_rss_kib "$web")"
      while read -r kind kib; do record "$page $kind" "$kib"; done < <(pss_by_kind "$web")
      fonts[$page]=$(mapped_fonts "$web")
    fi
    network=$(kw_descendant_named "$KW_PID" WebKitNetworkPr) && record "$page network" "$(pss_kib "$network")"
    kw_signal_and_wait TERM >/dev/null
  fi
  kw_cleanup
  exec {err}<&-
  wait "$drain" 2>/dev/null
  [ -n "$loaded" ]
}

# median_of <page> <what>: the median in KiB ("" without samples).
median_of() { tr ' ' '\n' <<<"${samples["$1 $2"]:-}" | grep . | median; }
shown() {  # shown <page> <what>: the median in MiB, or "not found"
  local kib
  kib=$(median_of "$1" "$2")
  if [ -n "$kib" ]; then mib <<<"$kib"; else echo "not found"; fi
}

# Main and blank page alternate, so both see the same machine: the PSS of shared
# libraries depends on how many other processes map them at the time.
for run in $(seq "$runs"); do
  measure main || { echo "run $run: the main page did not load"; exit 1; }
  measure blank || { echo "run $run: the blank page did not load"; exit 1; }
  echo "run $run: main page loaded after ${load_ms[-1]} ms; web process PSS: main page" \
    "$(mib <<<"${samples[main web]##* }"), blank page $(mib <<<"${samples[blank web]##* }")"
done

echo "desktop start-up, $runs runs under $DISPLAY"
echo "  median time from process start to the main page's first load: $(printf '%s\n' "${load_ms[@]}" | median) ms"
echo "  median PSS $SETTLE_SECONDS s after the first load, main page / blank page:"
for what in program web network; do
  printf '    %-16s %s / %s\n' "$what" "$(shown main "$what")" "$(shown blank "$what")"
done
main_web=$(median_of main web) blank_web=$(median_of blank web)
if [ -n "$main_web" ] && [ -n "$blank_web" ]; then
  echo "  web process, main page against blank page: $(awk -v m="$main_web" -v b="$blank_web" 'BEGIN { printf "%.2f x", m / b }')"
fi
echo "  median resident memory (RSS), main page / blank page: program $(shown main program-rss) /" \
  "$(shown blank program-rss), web process $(shown main web-rss) / $(shown blank web-rss)"
echo "  web process PSS by kind of mapping, median, main page / blank page:"
for kind in anonymous shared-memory libraries fonts other-files; do
  printf '    %-16s %s / %s\n' "$kind" "$(shown main "$kind")" "$(shown blank "$kind")"
done
for page in main blank; do
  echo "  font files mapped by the web process, $page page:"
  sed 's/^/    /' <<<"${fonts[$page]:-none}"
done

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
