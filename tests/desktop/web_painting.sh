#!/usr/bin/env bash
# How the desktop program's web process paints, and the benchmark's blank-page
# switch: without a GPU render node the web process paints on the CPU (software
# GL gains nothing from GPU rasterisation and costs memory), a choice given in
# the environment is kept, and KESTRELWAY_AI_BENCH_BLANK=1 shows an empty page.
# Usage: tests/desktop/web_painting.sh <build dir>. Ends with "N passed, N failed".
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/lib.sh"

kw_suite_binary "${1:-}"
readonly CPU_PAINTING=WEBKIT_SKIA_ENABLE_CPU_RENDERING
shots="${KW_DESKTOP_SHOTS:-$build/desktop-shots}"

kw_ensure_display
trap 'kw_cleanup; kw_stop_display' EXIT
mkdir -p "$shots"

# The value of $CPU_PAINTING in the web process's environment ("unset" when absent).
web_process_painting() {
  local web
  for _ in $(seq 50); do
    web=$(kw_descendant_named "$KW_PID" WebKitWebProces) && break
    sleep 0.1
  done
  [ -n "$web" ] || { echo "no web process"; return 1; }
  tr '\0' '\n' <"/proc/$web/environ" | awk -F= -v name="$CPU_PAINTING" '
    $1 == name { print substr($0, length(name) + 2); found = 1 } END { if (!found) print "unset" }'
}

painting_is() {  # painting_is <expected value or "unset">
  local got
  got=$(web_process_painting) || { echo "$got"; return 1; }
  [ "$got" = "$1" ] || { echo "$CPU_PAINTING in the web process: $got, expected $1"; return 1; }
}

# An empty page: a while after the load the window shows one flat colour, and
# no page script has written to the console (the main page logs its update check).
window_shows_an_empty_page() {
  local main shot="$shots/blank-page.png" spread
  main=$(kw_window) || { echo "no main window"; return 1; }
  sleep 3
  import -window "$main" "$shot" 2>/dev/null || { echo "no screenshot"; return 1; }
  spread=$(convert "$shot" -colorspace Gray -format "%[fx:standard_deviation]" info:)
  awk -v s="$spread" 'BEGIN { exit !(s == 0) }' || { echo "brightness spread $spread (see $shot)"; return 1; }
  if grep -h "CONSOLE" "$KW_OUT" "$KW_ERR"; then return 1; fi
}

unset "$CPU_PAINTING"
if compgen -G "/dev/dri/renderD*" >/dev/null; then
  expected=unset what="with a GPU render node the web process paints as WebKit chooses"
else
  expected=1 what="without a GPU render node the web process paints on the CPU"
fi
kw_start "$binary"
check "the main page loads" kw_page_loads
check "$what" painting_is "$expected"
kw_cleanup

for given in 0 1; do
  export "$CPU_PAINTING=$given"
  kw_start "$binary"
  check "the main page loads ($CPU_PAINTING=$given given)" kw_page_loads
  check "a painting choice given in the environment ($given) reaches the web process unchanged" painting_is "$given"
  kw_cleanup
done
unset "$CPU_PAINTING"

export KESTRELWAY_AI_BENCH_BLANK=1
kw_start "$binary"
check "with KESTRELWAY_AI_BENCH_BLANK=1 the first load is still reported" kw_page_loads
check "with KESTRELWAY_AI_BENCH_BLANK=1 the main window shows an empty page" window_shows_an_empty_page
kw_cleanup
unset KESTRELWAY_AI_BENCH_BLANK

echo "$KW_PASSED passed, $KW_FAILED failed"
[ "$KW_FAILED" -eq 0 ]
