#!/usr/bin/env bash
# A long session of page calls through the real message channel of the desktop
# program (tens of thousands of calls, answers small and of hundreds of KB,
# answers arriving after their page reloaded); the program must still answer
# and end with status 0 on SIGTERM. Also opens the application's own ICO file
# and a 2048 × 2048 PNG as page images and prints how long the large image's
# pixels take to reach the page.
# Usage: tests/desktop/long_session.sh <build dir>. Ends with "N passed, N failed".
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/lib.sh"

kw_suite_binary "${1:-}" test-switches
readonly SESSION_TIMEOUT=150  # seconds for the whole session

kw_ensure_display
trap 'kw_cleanup; kw_stop_display' EXIT

# The images the page opens from its HOME.
put_images() {
  cp "$here/../../icons/icon.ico" "$1/icon.ico"
  convert -size 2048x2048 gradient:red-blue "PNG32:$1/large.png"
}

export KESTRELWAY_AI_TEST_SCRIPT="$here/long_session.js"
kw_start "$binary" put_images
unset KESTRELWAY_AI_TEST_SCRIPT

# The JSON of the first "kw-long" line whose `what` is $1, once it is there;
# fails at once when the program has ended.
session_line() {
  local deadline=$((SECONDS + SESSION_TIMEOUT)) line
  while [ $SECONDS -lt $deadline ]; do
    line=$(grep -h -o "kw-long {\"what\":\"$1\".*}" "$KW_OUT" "$KW_ERR" 2>/dev/null | head -n 1)
    [ -n "$line" ] && { echo "${line#kw-long }"; return 0; }
    kill -0 "$KW_PID" 2>/dev/null && [ "$(ps -o stat= -p "$KW_PID" | cut -c1)" != Z ] ||
      { echo "the program ended; stderr: $(tail -n 3 "$KW_ERR" | tr '\n' ' ')" >&2; return 1; }
    sleep 0.5
  done
  echo "no $1 line after ${SESSION_TIMEOUT}s; stderr: $(tail -n 3 "$KW_ERR" | tr '\n' ' ')" >&2
  return 1
}

# A field of the session's result; fails when there is none.
result() {
  [ -n "$done_line" ] || { echo "no session result"; return 1; }
  field "$done_line" "$1"
}

field() { /usr/bin/python3 -c 'import json, sys; v = json.loads(sys.argv[1]); print(json.dumps(eval(sys.argv[2]), separators=(",", ":"), sort_keys=True))' "$1" "$2"; }

expect() {  # expect <what> <actual> <expected>
  [ "$2" = "$3" ] || { echo "$1: got $2, expected $3"; return 1; }
}

done_line=""
session_completes() {
  done_line=$(session_line done) || return 1
  expect calls "$(field "$done_line" 'v["calls"]')" 30000 &&
    expect errors "$(field "$done_line" 'v["errors"]')" "[]" &&
    expect checks "$(field "$done_line" 'v["checks"]')" '{"name":7500,"own":7000,"rgba":500,"settings":7500,"size":7500}'
}

images_round_trip() {
  expect "page image pixels" "$(result 'v["roundTrip"]')" true
}

rgba_answers_are_typed_arrays() {
  expect "rgba answer" "$(result 'v["rawForm"]')" '"[object Uint8Array]"'
}

app_icon_opens() {
  expect "icon.ico" "$(result 'v.get("icon")')" '{"height":256,"width":256}'
}

large_image_reaches_the_page() {
  expect "2048 x 2048 pixels" "$(result 'v.get("large", {}).get("bytes")')" 16777216 &&
    echo "figure: 2048 x 2048 rgba answered in $(field "$done_line" 'v["large"]["ms"]') ms" >&3
}

# After the reload the page starts again and its start-up calls are answered.
answers_after_the_reload() {
  session_line reloading >/dev/null || return 1
  local deadline=$((SECONDS + 60))
  while [ $SECONDS -lt $deadline ]; do
    [ "$(grep -c "CONSOLE WARN Update check failed (non-fatal): " "$KW_OUT" "$KW_ERR" | awk -F: '{n += $2} END {print n}')" -ge 2 ] &&
      return 0
    kill -0 "$KW_PID" 2>/dev/null || { echo "the program ended; stderr: $(tail -n 3 "$KW_ERR" | tr '\n' ' ')"; return 1; }
    sleep 0.2
  done
  echo "the reloaded page got no answer; stderr: $(tail -n 3 "$KW_ERR" | tr '\n' ' ')"
  return 1
}

sigterm_ends_with_status_0() {
  kw_signal_and_wait TERM || { echo "still running after SIGTERM"; return 1; }
  [ "$KW_STATUS" = 0 ] || { echo "status $KW_STATUS"; return 1; }
}

exec 3>&1
check "30,000 page calls with small and large answers are all answered" session_completes
check "an image's pixels reach the page unchanged" images_round_trip
check "rgba answers reach the page as a Uint8Array" rgba_answers_are_typed_arrays
check "the application's own icon.ico opens as a 256 x 256 page image" app_icon_opens
check "a 2048 x 2048 image's pixels reach the page" large_image_reaches_the_page
check "answers to a page that reloaded are dropped, and the new page is answered" answers_after_the_reload
check "SIGTERM ends the program with status 0 after the session" sigterm_ends_with_status_0
kw_cleanup

echo "$KW_PASSED passed, $KW_FAILED failed"
[ "$KW_FAILED" -eq 0 ]
