#!/usr/bin/env bash
# The theme a page is told (plugin:window|theme) against the colour scheme
# WebKit gives the same page (prefers-color-scheme), for each way GTK is told
# to be dark or light through the environment.
# Usage: tests/desktop/theme.sh <build dir>. Ends with "N passed, N failed".
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/lib.sh"

kw_suite_binary "${1:-}" test-switches

work=$(mktemp -d)
trap 'kw_cleanup; kw_stop_display; rm -rf "$work"' EXIT
kw_ensure_display

cat >"$work/theme.js" <<'JS'
(async () => {
  let told;
  try { told = await window.__KESTRELWAY__.window.theme(); } catch (error) { told = 'error ' + String(error); }
  const seen = matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light';
  console.log(`KWTEST theme told=${told} seen=${seen}`);
})();
JS
export KESTRELWAY_AI_TEST_SCRIPT="$work/theme.js"

unset GTK_THEME

# told_as_seen <GTK_THEME value, or "-" for none> <expected>: the page is told
# the scheme it sees, and that is <expected>.
told_as_seen() {
  if [ "$1" = - ]; then
    kw_start "$binary"
  else
    GTK_THEME="$1" kw_start "$binary"
  fi
  local line=""
  for _ in $(seq 600); do
    line=$(cat "$KW_OUT" "$KW_ERR" 2>/dev/null | grep -ao "KWTEST theme .*" | head -n1)
    [ -n "$line" ] && break
    kill -0 "$KW_PID" 2>/dev/null || break
    sleep 0.1
  done
  kw_cleanup
  [ "$line" = "KWTEST theme told=$2 seen=$2" ] || { echo "GTK_THEME=$1: ${line:-no answer}"; return 1; }
}

check "with no theme forced the page is told light, as it sees" told_as_seen - light
check "under GTK_THEME=Adwaita:dark the page is told dark, as it sees" told_as_seen Adwaita:dark dark
check "under GTK_THEME=Adwaita-dark the page is told dark, as it sees" told_as_seen Adwaita-dark dark
check "under GTK_THEME=Adwaita:light the page is told light, as it sees" told_as_seen Adwaita:light light

echo "$KW_PASSED passed, $KW_FAILED failed"
[ "$KW_FAILED" -eq 0 ]
