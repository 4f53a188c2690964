#!/usr/bin/env bash
# The window and webview queries of the real desktop window, compared with
# what the X server says (xwininfo, xprop), under a window manager (openbox)
# so that frames, focus and maximizing behave as on a desktop.
# Usage: tests/desktop/window_queries.sh <build dir>. Ends with "N passed, N failed".
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/lib.sh"

kw_suite_binary "${1:-}" test-switches

kw_ensure_display
wm_pid=""
trap 'kw_cleanup; [ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null; kw_stop_display' EXIT

openbox --sm-disable >/dev/null 2>&1 &
wm_pid=$!
for _ in $(seq 50); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break; sleep 0.1; done

export KESTRELWAY_AI_TEST_SCRIPT="$here/window_queries.js"
kw_start "$binary"
unset KESTRELWAY_AI_TEST_SCRIPT

# The JSON after `marker ` on the program's output, once it is there.
page_line() {
  for _ in $(seq 300); do
    local line
    line=$(grep -h -o "$1 {.*}" "$KW_OUT" "$KW_ERR" 2>/dev/null | head -n 1)
    [ -n "$line" ] && { echo "${line#"$1 "}"; return 0; }
    sleep 0.1
  done
  echo "no $1 line; output: $(tail -n 5 "$KW_OUT" "$KW_ERR")" >&2
  return 1
}

# jq-free field access, keys sorted: field <json> <python expression on `v`>
field() { /usr/bin/python3 -c 'import json, sys; v = json.loads(sys.argv[1]); print(json.dumps(eval(sys.argv[2]), separators=(",", ":"), sort_keys=True))' "$1" "$2"; }

# expect <what> <actual> <expected>
expect() {
  [ "$2" = "$3" ] || { echo "$1: got $2, expected $3"; return 1; }
}

main=$(kw_window) || { echo "not ok - the main window shows"; echo "0 passed, 1 failed"; exit 1; }
queries=$(page_line kw-queries) || { echo "not ok - the page answered the queries"; echo "0 passed, 1 failed"; exit 1; }

# Absolute position and size of the client window, and the frame around it.
read -r abs_x abs_y width height < <(xwininfo -id "$main" |
  awk '/Absolute upper-left X/ {x=$NF} /Absolute upper-left Y/ {y=$NF} /^  Width/ {w=$NF} /^  Height/ {h=$NF} END {print x, y, w, h}')
frame() { xprop -id "$main" _NET_FRAME_EXTENTS | sed -n 's/.*= \(.*\)$/\1/p' | tr -d ' '; }  # left,right,top,bottom
IFS=, read -r left right top bottom < <(frame)

positions_and_sizes_match_xwininfo() {
  expect innerPosition "$(field "$queries" 'v["innerPosition"]')" "{\"x\":$abs_x,\"y\":$abs_y}" &&
    expect innerSize "$(field "$queries" 'v["innerSize"]')" "{\"height\":$height,\"width\":$width}" &&
    expect outerPosition "$(field "$queries" 'v["outerPosition"]')" \
      "{\"x\":$((abs_x - left)),\"y\":$((abs_y - top))}" &&
    expect outerSize "$(field "$queries" 'v["outerSize"]')" \
      "{\"height\":$((height + top + bottom)),\"width\":$((width + left + right))}" &&
    expect scaleFactor "$(field "$queries" 'v["scaleFactor"]')" "1"
}

title_matches_xprop() {
  local name
  name=$(xprop -id "$main" _NET_WM_NAME | sed -n 's/.*= "\(.*\)"$/\1/p')
  expect title "$(field "$queries" 'v["title"]')" "\"$name\"" && expect title "$name" "$KW_TITLE"
}

flags_match_the_window() {
  local viewable=false focused=false
  xwininfo -id "$main" | grep -q "Map State: IsViewable" && viewable=true
  [ "$(xdotool getwindowfocus)" = "$main" ] && focused=true
  expect isVisible "$(field "$queries" 'v["isVisible"]')" "$viewable" &&
    expect isFocused "$(field "$queries" 'v["isFocused"]')" "$focused" &&
    expect flags "$(field "$queries" '[v[k] for k in ["isFullscreen", "isMinimized", "isMaximized", "isAlwaysOnTop"]]')" \
      "[false,false,false,false]" &&
    expect flags "$(field "$queries" '[v[k] for k in ["isDecorated", "isResizable", "isMaximizable", "isMinimizable", "isClosable", "isEnabled"]]')" \
      "[true,true,true,true,true,true]" &&
    expect theme "$(field "$queries" 'v["theme"]')" '"light"'
}

monitors_match_the_screen() {
  local root_w root_h monitor
  read -r root_w root_h < <(xwininfo -root | awk '/^  Width/ {w=$NF} /^  Height/ {h=$NF} END {print w, h}')
  monitor=$(field "$queries" '[v["primaryMonitor"]["position"], v["primaryMonitor"]["size"], v["primaryMonitor"]["scaleFactor"]]')
  expect primaryMonitor "$monitor" "[{\"x\":0,\"y\":0},{\"height\":$root_h,\"width\":$root_w},1]" &&
    expect currentMonitor "$(field "$queries" 'v["currentMonitor"] == v["primaryMonitor"]')" true &&
    expect availableMonitors "$(field "$queries" 'v["availableMonitors"] == [v["primaryMonitor"]]')" true &&
    expect monitorAtOrigin "$(field "$queries" 'v["monitorAtOrigin"] == v["primaryMonitor"]')" true &&
    expect monitorFarAway "$(field "$queries" 'v["monitorFarAway"]')" null
}

webview_fills_the_window() {
  expect webviews "$(field "$queries" 'v["webviews"]')" '[{"label":"main","windowLabel":"main"}]' &&
    expect webviewPosition "$(field "$queries" 'v["webviewPosition"]')" '{"x":0,"y":0}' &&
    expect webviewSize "$(field "$queries" 'v["webviewSize"]')" "{\"height\":$height,\"width\":$width}" &&
    expect devtools "$(field "$queries" 'v["devtools"]')" '{"error":"developer tools are not enabled"}'
}

bad_targets_answer_errors() {
  expect all "$(field "$queries" 'v["all"]')" '["main"]' &&
    expect missing "$(field "$queries" 'v["missing"]')" '{"error":"window `no-such-window` not found"}'
}

toggle_maximize_maximizes_the_real_window() {
  local after state
  xdotool mousemove 7 9
  after=$(page_line kw-maximized) || return 1
  state=$(xprop -id "$main" _NET_WM_STATE)
  grep -q "_NET_WM_STATE_MAXIMIZED_VERT" <<<"$state" && grep -q "_NET_WM_STATE_MAXIMIZED_HORZ" <<<"$state" ||
    { echo "$state"; return 1; }
  read -r abs_x abs_y width height < <(xwininfo -id "$main" |
    awk '/Absolute upper-left X/ {x=$NF} /Absolute upper-left Y/ {y=$NF} /^  Width/ {w=$NF} /^  Height/ {h=$NF} END {print x, y, w, h}')
  expect cursor "$(field "$after" 'v["cursor"]')" '{"x":7,"y":9}' &&
    expect isMaximized "$(field "$after" 'v["isMaximized"]')" true &&
    expect innerSize "$(field "$after" 'v["innerSize"]')" "{\"height\":$height,\"width\":$width}" &&
    expect innerPosition "$(field "$after" 'v["innerPosition"]')" "{\"x\":$abs_x,\"y\":$abs_y}"
}

check "window: positions and sizes match xwininfo" positions_and_sizes_match_xwininfo
check "window: the title matches xprop" title_matches_xprop
check "window: state flags match the window" flags_match_the_window
check "window: monitors match the screen" monitors_match_the_screen
check "webview: one webview fills the window; no developer tools" webview_fills_the_window
check "window: unknown windows answer an error" bad_targets_answer_errors
check "window: toggle_maximize maximizes the real window" toggle_maximize_maximizes_the_real_window

echo "$KW_PASSED passed, $KW_FAILED failed"
[ "$KW_FAILED" -eq 0 ]
