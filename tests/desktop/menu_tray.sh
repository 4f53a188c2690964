#!/usr/bin/env bash
# Menus and tray icons of the real desktop program, driven by a script run in
# its main page (KESTRELWAY_AI_TEST_SCRIPT): a pop-up menu chosen with the
# mouse, a window menu bar reached by its accelerator, a tray icon registered
# with a StatusNotifierWatcher on a D-Bus session of our own, its properties
# and its menu over D-Bus, bad input, and what a reload leaves behind.
# Usage: tests/desktop/menu_tray.sh <build dir>. Ends with "N passed, N failed".
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/lib.sh"

kw_suite_binary "${1:-}" test-switches

work=$(mktemp -d)
bus_pid="" watcher_pid=""
stop_bus() {
  [ -n "$watcher_pid" ] && kill "$watcher_pid" 2>/dev/null && wait "$watcher_pid" 2>/dev/null
  [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null
  watcher_pid="" bus_pid=""
}
trap 'kw_cleanup; stop_bus; kw_stop_display; rm -rf "$work"' EXIT
kw_ensure_display

# A D-Bus session of our own, with a StatusNotifierWatcher on it unless told "none".
start_bus() {  # start_bus host|no-host|none
  dbus-daemon --config-file="$KW_BUS_CONFIG" --fork --nosyslog --print-address=3 --print-pid=4 3>"$work/bus-address" 4>"$work/bus-pid"
  export DBUS_SESSION_BUS_ADDRESS
  DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$work/bus-address")
  bus_pid=$(head -n1 "$work/bus-pid")
  [ "$1" = none ] && return 0
  local flag=""
  [ "$1" = no-host ] && flag=--no-host
  : >"$work/watcher.out"
  "$here/status_notifier.py" watch $flag >"$work/watcher.out" 2>&1 &
  watcher_pid=$!
  for _ in $(seq 100); do grep -q ready "$work/watcher.out" && return 0; sleep 0.1; done
  echo "the watcher did not start: $(cat "$work/watcher.out")"
  return 1
}

# The page's console lines (the web console goes to the program's standard streams).
console() { cat "$KW_OUT" "$KW_ERR" 2>/dev/null; }

# Waits for the page's line "KWTEST <what>..."; prints the first such line.
page_says() {  # page_says <what> [seconds]
  local line deadline=$((SECONDS + ${2:-20}))
  while [ $SECONDS -lt $deadline ]; do
    line=$(console | grep -ao "KWTEST $1.*" | head -n1)
    [ -n "$line" ] && { echo "$line"; return 0; }
    kill -0 "$KW_PID" 2>/dev/null || break
    sleep 0.1
  done
  echo "the page never said \"$1\"; it said: $(console | grep -ao 'KWTEST.*' | tr '\n' '|')" >&2
  return 1
}

# --- Menus and a tray icon, with a tray host ------------------------------------------

icons="$work/icons"
mkdir -p "$icons"
cat >"$work/page.js" <<JS
(async () => {
  const log = (...parts) => console.log('KWTEST ' + parts.join(' '));
  const api = window.__KESTRELWAY__;
  let chosen = null;
  const next = () => new Promise((resolve) => { chosen = resolve; });
  const action = (id) => { log('activated', id); chosen?.(id); };
  const attempt = async (name, work) => {
    try { log('answered', name, JSON.stringify(await work())); } catch (error) { log('refused', name, JSON.stringify(error)); }
  };
  try {
    // A pop-up menu; the test chooses its second item with the mouse.
    const popup = await api.menu.Menu.new({ items: [{ id: 'first', text: 'First', action }, { id: 'second', text: 'Second', action }] });
    let done = next();
    await popup.popup({ x: 40, y: 40 });
    log('popped');
    await done;

    // The window's menu bar; the test presses its item's accelerator.
    const file = await api.menu.Submenu.new({ text: 'File', items: [{ id: 'shortcut', text: 'Shortcut', accelerator: 'Ctrl+Shift+K', action }] });
    const bar = await api.menu.Menu.new({ items: [file] });
    log('previous-window-menu', JSON.stringify(await bar.setAsWindowMenu()));
    done = next();
    log('menubar');
    await done;

    // A tray icon with a menu; the test clicks its item over D-Bus.
    const canvas = document.createElement('canvas');
    canvas.width = canvas.height = 22;
    canvas.getContext('2d').fillStyle = '#e0a000';
    canvas.getContext('2d').fillRect(0, 0, 22, 22);
    const png = new Uint8Array(await (await new Promise((r) => canvas.toBlob(r, 'image/png'))).arrayBuffer());
    const trayMenu = await api.menu.Menu.new({ items: [{ id: 'tray-item', text: 'Tray item', action }] });
    const tray = await api.tray.TrayIcon.new({ id: 'kw-test', icon: png, title: 'Kestrelway title',
      tooltip: 'Kestrelway tooltip', menu: trayMenu, tempDirPath: '$icons' });
    done = next();
    log('tray', tray.id);
    await done;
    await tray.setTooltip('Changed tooltip');
    await tray.setTitle('Changed title');
    await tray.setVisible(false);
    done = next();
    log('tray-changed');
    await done;  // the test clicks the tray's item again once it has looked

    // Bad input is refused with a clear text; edge cases answer plainly.
    const closed = await api.menu.MenuItem.new({ text: 'Closed' });
    await closed.close();
    await attempt('closed-item', () => closed.setText('x'));
    const plain = await api.menu.MenuItem.new({ text: 'Plain' });
    await attempt('unchecked-kind', () => api.invoke('plugin:menu|set_checked', { rid: plain.rid, kind: 'MenuItem', checked: true }));
    await attempt('wrong-kind', () => api.invoke('plugin:menu|is_checked', { rid: plain.rid, kind: 'Check' }));
    await attempt('accelerator', () => plain.setAccelerator('Ctrl+Banana'));
    await attempt('menu-in-menu', () => bar.append(popup));
    await attempt('remove-past-end', () => popup.removeAt(9));
    await attempt('same-tray-id', () => api.tray.TrayIcon.new({ id: 'kw-test' }));
    await attempt('not-an-image', () => api.tray.TrayIcon.new({ id: 'bad-icon', icon: [1, 2, 3] }));
    await attempt('mac-only', () => file.setAsHelpMenuForNSApp());
    await attempt('no-window', () => bar.setAsWindowMenu('nowhere'));
    const second = await api.tray.TrayIcon.getById('kw-test');
    await api.tray.TrayIcon.removeById('kw-test');
    await attempt('removed-tray', () => second.setTitle('x'));
    await attempt('get-removed', () => api.tray.TrayIcon.getById('kw-test'));
    await api.tray.TrayIcon.new({ id: 'kw-again', icon: png, title: 'Again', tempDirPath: '$icons' });
    log('again');
    done = next();
    await done;  // the test clicks "Shortcut" again once it has looked: then the page reloads
    location.reload();
  } catch (error) {
    log('failed', String(error));
  }
})();
JS

tray_name="" tray_path=""
registered_item() {  # waits for the watcher's line for the n-th item ($1)
  local line
  for _ in $(seq 100); do
    line=$(grep "^registered " "$work/watcher.out" | sed -n "${1}p")
    [ -n "$line" ] && { read -r _ tray_name tray_path <<<"$line"; return 0; }
    sleep 0.1
  done
  echo "no item registered: $(cat "$work/watcher.out")"
  return 1
}
props() { "$here/status_notifier.py" props "$tray_name" "$tray_path"; }

# The program's shown pop-up menu window.
popup_window() {
  local id
  for _ in $(seq 50); do
    for id in $(xdotool search --onlyvisible --pid "$KW_PID" 2>/dev/null); do
      xprop -id "$id" _NET_WM_WINDOW_TYPE 2>/dev/null | grep -q _NET_WM_WINDOW_TYPE_POPUP_MENU && { echo "$id"; return 0; }
    done
    sleep 0.1
  done
  return 1
}

popup_item_chosen_with_the_mouse() {
  page_says popped >/dev/null || return 1
  local popup info x y w h
  popup=$(popup_window) || { echo "no pop-up menu window"; return 1; }
  info=$(xwininfo -id "$popup")
  x=$(awk '/Absolute upper-left X/ {print $4}' <<<"$info")
  y=$(awk '/Absolute upper-left Y/ {print $4}' <<<"$info")
  w=$(awk '/Width:/ {print $2}' <<<"$info")
  h=$(awk '/Height:/ {print $2}' <<<"$info")
  # Two items of equal height: the second one's middle is three quarters down.
  xdotool mousemove $((x + w / 2)) $((y + h * 3 / 4)) sleep 0.3 click 1
  [ "$(page_says 'activated' | head -n1)" = "KWTEST activated second" ] || return 1
}

# Share of bright pixels in the top 16 rows of the main window: the menu bar is
# light, the page beneath it dark.
top_brightness() {
  import -window "$main" -crop "300x16+0+0" "$work/top.png" 2>/dev/null &&
    convert "$work/top.png" -colorspace Gray -format "%[fx:mean]" info:
}

menu_bar_shown_and_accelerator_works() {
  page_says menubar >/dev/null || return 1
  grep -aq "KWTEST previous-window-menu null" <(console) || { echo "a previous window menu was reported"; return 1; }
  local top
  top=$(top_brightness)
  awk -v t="${top:-0}" 'BEGIN { exit !(t > 0.5) }' || { echo "top rows brightness ${top:-?}: no menu bar"; return 1; }
  xdotool windowfocus --sync "$main" key ctrl+shift+k
  page_says "activated shortcut" >/dev/null
}

tray_registered_with_its_properties() {
  page_says "tray kw-test" >/dev/null || return 1
  registered_item 1 || return 1
  local got
  got=$(props) || return 1
  python3 - "$got" "$icons" <<'PY' || return 1
import json, os, stat, sys
p, icons = json.loads(sys.argv[1]), sys.argv[2]
want = {"Id": "kw-test", "Title": "Kestrelway title", "ToolTip": "Kestrelway tooltip", "Status": "Active",
        "ItemIsMenu": True, "IconPixmap": [[22, 22, 22 * 22 * 4]]}
bad = {k: (p.get(k), v) for k, v in want.items() if p.get(k) != v}
icon = p["IconName"]
folder = os.path.dirname(icon)
if os.path.dirname(folder) != icons: bad["IconName"] = icon
elif stat.S_IMODE(os.stat(folder).st_mode) != 0o700: bad["folder mode"] = oct(os.stat(folder).st_mode)
elif stat.S_IMODE(os.stat(icon).st_mode) != 0o600: bad["file mode"] = oct(os.stat(icon).st_mode)
elif open(icon, "rb").read(8) != b"\x89PNG\r\n\x1a\n": bad["file"] = "not a PNG"
sys.exit(json.dumps(bad) if bad else 0)
PY
}

tray_menu_item_reaches_the_page() {
  "$here/status_notifier.py" click "$tray_name" "$tray_path" "Tray item" || return 1
  page_says "activated tray-item" >/dev/null
}

tray_edits_show_over_dbus() {
  page_says tray-changed >/dev/null || return 1
  local got
  got=$(props) || return 1
  python3 -c 'import json,sys; p=json.loads(sys.argv[1]); sys.exit(0 if (p["ToolTip"],p["Title"],p["Status"])==("Changed tooltip","Changed title","Passive") else sys.argv[1])' "$got" || return 1
  "$here/status_notifier.py" click "$tray_name" "$tray_path" "Tray item"
}

refused() {  # refused <case> <text>: the page's call failed with exactly this text
  local line
  line=$(page_says "refused $1 " 5) || return 1
  [ "$line" = "KWTEST refused $1 $(python3 -c 'import json,sys; print(json.dumps(sys.argv[1]))' "$2")" ] || { echo "$line"; return 1; }
}
answered() {  # answered <case> <json>
  local line
  line=$(page_says "answered $1 " 5) || return 1
  [ "$line" = "KWTEST answered $1 $2" ] || { echo "$line"; return 1; }
}

bad_input_is_refused_clearly() {
  page_says again >/dev/null || return 1
  grep -aqE 'KWTEST refused closed-item "resource id [0-9]+ not found"' <(console) ||
    { grep -a "closed-item" <(console); return 1; }
  refused unchecked-kind "a MenuItem has no such property" &&
    grep -aqE 'KWTEST refused wrong-kind "resource id [0-9]+ is not a Check"' <(console) &&
    refused accelerator 'invalid accelerator "Ctrl+Banana": unknown key "Banana"' &&
    refused menu-in-menu "a Menu cannot be put inside another menu; use a Submenu" &&
    answered remove-past-end null &&
    refused same-tray-id 'a tray icon with id "kw-test" already exists' &&
    grep -aqE 'KWTEST refused not-an-image "the icon is not an image: .+"' <(console) &&
    answered mac-only null &&
    refused no-window 'window `nowhere` not found' &&
    refused removed-tray "the tray icon was removed" &&
    answered get-removed null || { grep -a "KWTEST \(refused\|answered\)" <(console); return 1; }
}

removed_tray_leaves_the_bus() {
  local first_path="$tray_path"
  registered_item 2 || return 1
  "$here/status_notifier.py" props "$tray_name" "$first_path" >/dev/null 2>&1 && { echo "the removed icon still answers"; return 1; }
  [ "$(ls "$icons" | wc -l)" = 1 ] || { echo "icon folders: $(ls "$icons")"; return 1; }
  props | grep -q '"Title": "Again"'
}

reload_removes_menus_and_tray_icons() {
  page_says again >/dev/null && props >/dev/null && [ -n "$(ls "$icons")" ] || { echo "no tray icon before the reload"; return 1; }
  xdotool windowfocus --sync "$main" key ctrl+shift+k
  local top
  for _ in $(seq 100); do
    if ! props >/dev/null 2>&1 && [ -z "$(ls "$icons")" ]; then
      top=$(top_brightness)
      awk -v t="${top:-1}" 'BEGIN { exit !(t < 0.3) }' && return 0
    fi
    sleep 0.1
  done
  echo "after the reload: tray $(props 2>&1 | head -c 100); icon folders: $(ls "$icons"); top rows brightness ${top:-?}"
  return 1
}

start_bus host || exit 1
export KESTRELWAY_AI_TEST_SCRIPT="$work/page.js"
kw_start "$binary"
check "the main page loads" kw_wait_loaded
main=$(kw_window)
check "a pop-up menu's item chosen with the mouse reaches the page" popup_item_chosen_with_the_mouse
check "a window menu bar is shown and its item's accelerator reaches the page" menu_bar_shown_and_accelerator_works
check "a tray icon registers with the watcher with its title, tooltip, icon and status" tray_registered_with_its_properties
check "a tray menu item clicked over D-Bus reaches the page" tray_menu_item_reaches_the_page
check "tray tooltip, title and visibility changes show over D-Bus" tray_edits_show_over_dbus
check "bad input is refused with clear texts" bad_input_is_refused_clearly
check "a tray icon removed by id leaves the bus and its icon folder" removed_tray_leaves_the_bus
check "a reload removes the page's menu bar, tray icons and icon files" reload_removes_menus_and_tray_icons
check "SIGTERM ends the program with status 0" kw_signal_and_wait TERM
kw_cleanup
stop_bus

# --- No tray host ---------------------------------------------------------------------------

cat >"$work/no-tray.js" <<'JS'
(async () => {
  try {
    await window.__KESTRELWAY__.tray.TrayIcon.new({ id: 'lonely' });
    console.log('KWTEST answered');
  } catch (error) {
    console.log('KWTEST refused ' + JSON.stringify(error));
  }
})();
JS
export KESTRELWAY_AI_TEST_SCRIPT="$work/no-tray.js"

tray_refused_without_host() {  # <bus kind>
  start_bus "$1" || return 1
  kw_start "$binary"
  kw_wait_loaded || { echo "no page load"; return 1; }
  local line
  line=$(page_says "" 20) || return 1
  [ "$line" = 'KWTEST refused "no system tray is available on this desktop"' ] || { echo "$line"; return 1; }
}
check "without a StatusNotifierWatcher a tray icon is refused clearly" tray_refused_without_host none
kw_cleanup
stop_bus
check "with a watcher but no tray host a tray icon is refused clearly" tray_refused_without_host no-host
kw_cleanup
stop_bus

# --- Icon folders: one whose name is not UTF-8, relative ones ------------------------------

# The icon file goes under $XDG_RUNTIME_DIR by default; D-Bus texts are UTF-8 only.
odd_runtime="$work/run-"$'\xff'
mkdir -m 700 "$odd_runtime" "$work/relative-icons" "$work/absolute-icons"
cat >"$work/folders.js" <<JS
(async () => {
  const log = (...parts) => console.log('KWTEST ' + parts.join(' '));
  const attempt = async (name, work) => {
    try { log('answered', name, JSON.stringify(await work())); } catch (error) { log('refused', name, JSON.stringify(error)); }
  };
  try {
    const api = window.__KESTRELWAY__;
    const tray = await api.tray.TrayIcon.new({ id: 'odd-folder', title: 'Odd folder' });
    await attempt('relative-new', () => api.tray.TrayIcon.new({ id: 'relative', tempDirPath: 'relative-icons' }));
    const movable = await api.tray.TrayIcon.new({ id: 'movable', tempDirPath: '$work/absolute-icons' });
    await attempt('relative-move', () => movable.setTempDirPath('relative-icons'));
    await attempt('dotted-move', () => movable.setTempDirPath('./relative-icons/..'));
    log('tray', tray.id);
  } catch (error) {
    log('failed', String(error));
  }
})();
JS

icon_name_over_dbus() {  # Properties.Get, the call a host makes for an icon by name
  gdbus call --session --dest "$tray_name" --object-path "$tray_path" \
    --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem IconName
}

odd_folder_icon_is_given_as_pixels() {
  page_says "tray odd-folder" >/dev/null || return 1
  registered_item 1 || return 1
  local name got
  name=$(icon_name_over_dbus) || { echo "Get IconName failed"; return 1; }
  [ "$name" = "(<''>,)" ] || { echo "IconName: $name"; return 1; }
  kill -0 "$KW_PID" 2>/dev/null || { echo "the program ended"; return 1; }
  got=$(props) || return 1
  python3 -c 'import json,sys; p=json.loads(sys.argv[1]); sys.exit(0 if (p["IconPixmap"],p["Title"],p["IconName"])==([[16,16,1024]],"Odd folder","") else sys.argv[1])' "$got" || return 1
  ls "$odd_runtime"/kestrelway-ai-tray-*/icon-*.png >/dev/null || { echo "no icon file in the folder"; return 1; }
}

relative_icon_folders_are_refused() {
  refused relative-new "the icon folder must be an absolute path: relative-icons" &&
    refused relative-move "the icon folder must be an absolute path: relative-icons" &&
    refused dotted-move "the icon folder must be an absolute path: ./relative-icons/.." || return 1
  [ -z "$(ls -A "$work/relative-icons")" ] || { echo "made: $(ls -A "$work/relative-icons")"; return 1; }
  ls "$work"/absolute-icons/kestrelway-ai-tray-*/icon-*.png >/dev/null || { echo "the icon left its folder"; return 1; }
  ls -d "$work"/kestrelway-ai-tray-* 2>/dev/null && { echo "a folder was made in the working directory"; return 1; }
  return 0
}

start_bus host || exit 1
export KESTRELWAY_AI_TEST_SCRIPT="$work/folders.js"
# A relative folder would be taken from the working directory: the test's own folder.
cd "$work" || exit 1
XDG_RUNTIME_DIR="$odd_runtime" kw_start "$binary"
cd - >/dev/null || exit 1
check "the main page loads (icon folder not UTF-8)" kw_wait_loaded
check "an icon in a folder whose name is not UTF-8 is given as pixels, and asking for its name ends nothing" \
  odd_folder_icon_is_given_as_pixels
check "relative icon folders are refused, and nothing is made there" relative_icon_folders_are_refused
ends_with_status_0() {
  kw_signal_and_wait TERM || { echo "still running after SIGTERM"; return 1; }
  [ "$KW_STATUS" = 0 ] || { echo "status $KW_STATUS"; return 1; }
}
check "SIGTERM ends the program with status 0 (icon folder not UTF-8)" ends_with_status_0
kw_cleanup
stop_bus

echo "$KW_PASSED passed, $KW_FAILED failed"
[ "$KW_FAILED" -eq 0 ]
