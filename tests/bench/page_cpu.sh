#!/usr/bin/env bash
# CPU share of the desktop program's WebKit web process while the main page
# shows each of its looks: the setup overlay with its turning spinner, the
# "starting" state with its pulsing status dots, the confirm dialog, the page at
# rest, and the setup overlay in a window taken off the screen. The page is put
# into each look by a script run in it once it has loaded
# (KESTRELWAY_AI_TEST_SCRIPT, a test-build switch), which keeps the look if the
# page's own start-up changes it. The share is (utime + stime) of the process
# over the measuring time, in percent of one core; the median of the runs is
# printed with the smallest and largest. Under X: the caller's DISPLAY, else an
# Xvfb of our own.
# Usage: tests/bench/page_cpu.sh <build dir> [runs] [seconds measured]
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../desktop/lib.sh"

kw_bench_binary "${1:-}" test-switches
runs="${2:-3}"
seconds="${3:-6}"
readonly SETTLE_SECONDS=3  # after the look is set, before measuring
kw_ensure_display
work=$(mktemp -d)
trap 'kw_cleanup; kw_stop_display; rm -rf "$work"' EXIT
ticks_per_second=$(getconf CLK_TCK)

# One script per look. `hold(element, apply)` applies a look now and again
# whenever the page changes the element's style or classes.
cat >"$work/common.js" <<'JS'
function hold(element, apply) {
  apply();
  new MutationObserver(apply).observe(element, { attributes: true, attributeFilter: ['style', 'class'] });
}
JS
cat >"$work/overlay.js" <<'JS'
const overlay = document.getElementById('setup-overlay');
hold(overlay, () => { if (overlay.style.display !== 'flex') overlay.style.display = 'flex'; });
// The spinner rests once an installation has failed (as it does here): keep it turning.
for (const turning of overlay.querySelectorAll('*')) {
  if (getComputedStyle(turning).animationName === 'none') continue;
  hold(turning, () => {
    if (turning.style.animationPlayState !== 'running') turning.style.animationPlayState = 'running';
  });
}
JS
cat >"$work/starting.js" <<'JS'
for (const id of ['status-dot', 'sidebar-status-dot']) {
  const dot = document.getElementById(id);
  hold(dot, () => {
    if (!dot.classList.contains('pulsing')) dot.classList.add('pulsing');
    if (dot.style.background !== 'rgb(245, 158, 11)') dot.style.background = '#f59e0b';
  });
}
JS
cp "$here/../desktop/confirm_dialog.js" "$work/confirm.js"
# The other looks hide the setup overlay, which the page shows after a failed
# installation (as here, without uv) and hides 5 s later.
cat >"$work/no-overlay.js" <<'JS'
const setup = document.getElementById('setup-overlay');
hold(setup, () => { if (setup.style.display !== 'none') setup.style.display = 'none'; });
JS
cp "$work/no-overlay.js" "$work/rest.js"
cp "$work/overlay.js" "$work/hidden.js"

# Ticks of CPU time (user + system) a process has used.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null; }

declare -A shares
# measure <look>: starts the program with the look's script, lets it settle and
# records the web process's CPU share over the measuring time.
measure() {
  local look="$1" web before after window
  case "$look" in
    starting | confirm) cat "$work/common.js" "$work/no-overlay.js" "$work/$look.js" >"$work/page.js" ;;
    *) cat "$work/common.js" "$work/$look.js" >"$work/page.js" ;;
  esac
  export KESTRELWAY_AI_TEST_SCRIPT="$work/page.js"
  kw_start "$binary"
  if ! kw_wait_loaded; then
    echo "the main page did not load ($look): $(tail -n 3 "$KW_ERR")"
    kw_cleanup
    return 1
  fi
  web=$(kw_descendant_named "$KW_PID" WebKitWebProces) || { echo "no web process ($look)"; kw_cleanup; return 1; }
  if [ "$look" = hidden ]; then
    window=$(kw_window) || { echo "no main window"; kw_cleanup; return 1; }
    xdotool windowunmap --sync "$window"
  fi
  sleep "$SETTLE_SECONDS"
  before=$(cpu_ticks "$web")
  sleep "$seconds"
  after=$(cpu_ticks "$web")
  kw_cleanup
  [ -n "$before" ] && [ -n "$after" ] || { echo "the web process ended ($look)"; return 1; }
  shares[$look]+=" $(awk -v t=$((after - before)) -v hz="$ticks_per_second" -v s="$seconds" \
    'BEGIN { printf "%.1f", t / hz / s * 100 }')"
}

looks=(overlay starting confirm rest hidden)
for run in $(seq "$runs"); do
  for look in "${looks[@]}"; do measure "$look"; done  # a failed start only loses its sample
  line="run $run:"
  for look in "${looks[@]}"; do line+=" $look ${shares[$look]:+${shares[$look]##* } %}"; done
  echo "$line"
done
unset KESTRELWAY_AI_TEST_SCRIPT

summary() {  # the median, smallest and largest of a list of numbers
  [ -n "$1" ] || { echo "no sample"; return; }
  tr ' ' '\n' <<<"$1" | grep . | sort -n |
    awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
           printf "%5.1f %% (%s-%s)", m, v[1], v[NR] }'
}
if compgen -G "/dev/dri/renderD*" >/dev/null; then gpu="a GPU render node"; else gpu="no GPU render node"; fi
echo "web process CPU share, percent of one core, median of $runs runs (range), ${seconds} s each, $gpu, under $DISPLAY"
printf '  %-44s %s\n' \
  "setup overlay, spinner turning:" "$(summary "${shares[overlay]:-}")" \
  "\"starting\" state, status dots pulsing:" "$(summary "${shares[starting]:-}")" \
  "confirm dialog open:" "$(summary "${shares[confirm]:-}")" \
  "page at rest:" "$(summary "${shares[rest]:-}")" \
  "setup overlay, window off the screen:" "$(summary "${shares[hidden]:-}")"
