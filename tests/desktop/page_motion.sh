#!/usr/bin/env bash
# The main page's moving parts in the real window: the setup overlay's spinner
# turns and the status dots pulse (screenshots taken in a row differ there);
# without a GPU render node, where the page is painted without compositing,
# the animations step at a lower frame rate and the confirm dialog still blurs
# the page behind it (with a GPU they keep the stylesheet's timing).
# Usage: tests/desktop/page_motion.sh <build dir>. Ends with "N passed, N failed".
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/lib.sh"

kw_suite_binary "${1:-}"
shots="${KW_DESKTOP_SHOTS:-$build/desktop-shots}"
readonly FRAMES=8            # screenshots of a moving part, taken in a row
readonly SHARP_EDGE=6        # brightness step between neighbouring pixels of sharp text behind the dialog

if ! kw_has_test_switches; then
  echo "ok - skipped: $binary lacks the test switches"
  echo "1 passed, 0 failed"
  kw_exit 0
fi
kw_ensure_display
work=$(mktemp -d)
trap 'kw_cleanup; kw_stop_display; rm -rf "$work"' EXIT
mkdir -p "$shots"

# Page script: shows the setup overlay with its spinner turning (the page rests
# it after a failed installation, as here without uv), makes the status dots
# pulse as in the "starting" state, and reports on the console where the
# spinner and the sidebar dot are and how their animations are timed.
cat >"$work/moving.js" <<'JS'
const overlay = document.getElementById('setup-overlay');
const spinner = [...overlay.querySelectorAll('*')].find((e) => getComputedStyle(e).animationName === 'spin');
const dot = document.getElementById('sidebar-status-dot');
const keep = () => {
  if (overlay.style.display !== 'flex') overlay.style.display = 'flex';
  if (spinner.style.animationPlayState !== 'running') spinner.style.animationPlayState = 'running';
  if (!dot.classList.contains('pulsing')) dot.classList.add('pulsing');
};
keep();
for (const each of [overlay, spinner, dot]) new MutationObserver(keep).observe(each, { attributes: true });
// The dot shows above the overlay, so that both move in one window.
dot.style.cssText += ';position:relative;z-index:10000;background:#f59e0b';
const box = (e) => e.getBoundingClientRect();
const where = (e) => [box(e).left, box(e).top, box(e).width, box(e).height].map(Math.round).join(' ');
console.log(`kw-motion spinner ${where(spinner)} ${getComputedStyle(spinner).animationTimingFunction}`);
console.log(`kw-motion dot ${where(dot)} ${getComputedStyle(dot).animationTimingFunction}`);
JS

{
  echo "document.getElementById('setup-overlay').style.display = 'none';"
  cat "$here/confirm_dialog.js"
} >"$work/confirm.js"
cat >>"$work/confirm.js" <<'JS'
const side = document.getElementById('sidebar').getBoundingClientRect();
// Inside the sidebar's right border.
console.log(`kw-motion sidebar ${[side.left, side.top, side.width - 1, side.height].map(Math.round).join(' ')}`);
JS

# reported <part>: "x y width height timing" as the page script logged it.
reported() {
  local line
  for _ in $(seq 100); do
    line=$(grep -ho "kw-motion $1 .*" "$KW_OUT" "$KW_ERR" 2>/dev/null | head -n1)
    [ -n "$line" ] && { echo "${line#kw-motion $1 }"; return 0; }
    sleep 0.1
  done
  return 1
}

# moves <part>: screenshots of the part taken in a row are not all the same.
moves() {
  local x y w h rest main i distinct
  read -r x y w h rest <<<"$(reported "$1")" || { echo "no position of the $1 on the console"; return 1; }
  main=$(kw_window) || { echo "no main window"; return 1; }
  sleep 1
  for i in $(seq "$FRAMES"); do
    import -window "$main" -crop "${w}x${h}+${x}+${y}" +repage "$work/$1-$i.png" 2>/dev/null || return 1
    sleep 0.09
  done
  cp "$work/$1-1.png" "$shots/motion-$1.png"
  distinct=$(for i in $(seq "$FRAMES"); do md5sum <"$work/$1-$i.png"; done | sort -u | wc -l)
  [ "$distinct" -gt 1 ] || { echo "$FRAMES screenshots of the $1 are all the same (see $shots/motion-$1.png)"; return 1; }
}

timing_is() {  # timing_is <part> <expected animation-timing-function>
  local x y w h timing
  read -r x y w h timing <<<"$(reported "$1")" || { echo "nothing reported on the $1"; return 1; }
  [ "$timing" = "$2" ] || { echo "the $1's animation timing: $timing, expected $2"; return 1; }
}

# The largest brightness step between horizontally neighbouring pixels in the
# sidebar behind the confirm dialog (darkened to 40 %): 13 where its text is
# sharp, 1 where it is blurred by 4 px.
behind_dialog_is_blurred() {
  local x y w h main shot="$shots/confirm-dialog.png" step
  read -r x y w h <<<"$(reported sidebar)" || { echo "no position of the sidebar on the console"; return 1; }
  main=$(kw_window) || { echo "no main window"; return 1; }
  sleep 2
  import -window "$main" "$shot" 2>/dev/null || { echo "no screenshot"; return 1; }
  step=$(convert "$shot" -crop "${w}x${h}+${x}+${y}" +repage -colorspace Gray \( +clone -roll +1+0 \) \
    -compose difference -composite -format "%[fx:round(maxima * 255)]" info:)
  [ "$step" -lt "$SHARP_EDGE" ] || { echo "brightness step $step between neighbouring pixels (see $shot)"; return 1; }
}

if compgen -G "/dev/dri/renderD*" >/dev/null; then
  spinner_timing=linear dot_timing=ease-in-out what="with a GPU render node"
else
  spinner_timing="steps(12)" dot_timing="steps(6)" what="without a GPU render node"
fi

export KESTRELWAY_AI_TEST_SCRIPT="$work/moving.js"
kw_start "$binary"
check "the main page loads" kw_page_loads
check "the setup overlay's spinner turns" moves spinner
check "the status dot pulses above the overlay" moves dot
check "$what the spinner's animation is timed $spinner_timing" timing_is spinner "$spinner_timing"
check "$what the status dots' pulse is timed $dot_timing" timing_is dot "$dot_timing"
kw_cleanup

export KESTRELWAY_AI_TEST_SCRIPT="$work/confirm.js"
kw_start "$binary"
check "the main page loads (confirm dialog)" kw_page_loads
check "the confirm dialog blurs the page behind it" behind_dialog_is_blurred
kw_cleanup
unset KESTRELWAY_AI_TEST_SCRIPT

echo "$KW_PASSED passed, $KW_FAILED failed"
[ "$KW_FAILED" -eq 0 ]
