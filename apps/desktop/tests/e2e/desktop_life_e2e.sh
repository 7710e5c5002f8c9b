#!/bin/sh
# End to end, the program as a desktop user meets it (run it under run_e2e.sh: a session bus, the
# accessibility bus and a virtual display): it starts wherever the environment lacks a runtime
# directory, shows its window at every launch, quits from the keyboard, the header bar's menu and
# (with no tray to come back from) the close button, names its window and shows its icon, and on
# a Wayland session asks for X11 by itself. Keys and clicks are real input (xdotool); widgets are
# found over the accessibility bus.
#   desktop_life_e2e.sh APP FAKE_TRAY_HOST FIND_WIDGET
set -u
tray_host=$2 find_widget=$3
. "$(dirname "$0")/e2e_lib.sh"
# Under its installed name, which differs from the title: the title must not come from the name.
app=$root/velmora-desktop
ln -s "$1" "$app"
export HOME="$root/home" XDG_CONFIG_HOME="$root/config" XDG_DATA_HOME="$root/data"
export XDG_CACHE_HOME="$root/cache" TMPDIR="$root/tmp" GDK_BACKEND=x11
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$TMPDIR"
runtime=$XDG_RUNTIME_DIR
# A regular file: no directory can be made under it, not even by root.
not_a_dir=$root/not-a-directory
: >"$not_a_dir"

start_window_manager

host_pid=""
start_host() {
  stop_host
  : >"$root/tray.txt"
  # Appending: the file is emptied between cases while the host writes on.
  "$tray_host" "$@" >>"$root/tray.txt" 2>&1 &
  host_pid=$!
  pids="$pids $host_pid"
  wait_for "grep -q ready '$root/tray.txt'" || fail "the fake tray host did not start"
}
stop_host() {
  [ -n "$host_pid" ] || return 0
  kill "$host_pid" 2>/dev/null
  wait "$host_pid" 2>/dev/null
  host_pid=""
  # The watcher's name is gone before anything asks for it.
  wait_for '! gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus \
    -m org.freedesktop.DBus.NameHasOwner org.kde.StatusNotifierWatcher | grep -q true' ||
    fail "the tray host's name stayed on the bus"
}

# start [ENV=VALUE...]: starts the program with these changes to the environment.
app_pid=""
start() {
  env "$@" "$app" >"$log" 2>&1 &
  app_pid=$!
  pids="$pids $app_pid"
  wait_for shown || fail "the main window did not show ($*)"
  # A search that meets a window going away (the toolkit may replace the one it showed first)
  # fails with no id: ask again.
  wait_for first_window || fail "the main window's id could not be read ($*)"
}
first_window() {
  win=$(xdotool search --onlyvisible --pid "$app_pid" --name '^velmora$' 2>/dev/null | head -n 1)
  [ -n "$win" ]
}
# has_property NAME LINE: the window that shows now has the property line LINE.
has_property() {
  shown_win=$(xdotool search --onlyvisible --pid "$app_pid" --name '^velmora$' 2>/dev/null |
    tail -n 1)
  [ -n "$shown_win" ] && xprop -id "$shown_win" "$1" 2>/dev/null | grep -qx "$2"
}
shown() { xdotool search --onlyvisible --pid "$app_pid" --name '^velmora$' >/dev/null 2>&1; }
running() { kill -0 "$app_pid" 2>/dev/null; }
# ended CODE: the program ends with CODE (within the deadline).
ended() {
  wait_for '! running' || fail "the program did not end"
  wait "$app_pid"
  code=$?
  [ "$code" -eq "$1" ] || fail "the program ended with $code, want $1"
}
stop() { terminate "$app_pid"; }
# click NAME: a real click on the app's widget of that name.
click() {
  wait_for "'$find_widget' $app_pid '$1' >'$root/at' 2>/dev/null" || fail "no widget named $1"
  read -r cx cy <"$root/at"
  click_at "$cx" "$cy"
}
focus() {
  xdotool windowactivate --sync "$win" 2>/dev/null
  wait_for '[ "$(xdotool getactivewindow 2>/dev/null)" = "$win" ]' || fail "the window never took focus"
}

# ---- 1. No runtime directory, or one that cannot be written: the tray icon goes elsewhere ----
start_host
for case in unset not-a-directory; do
  : >"$root/tray.txt"
  if [ $case = unset ]; then start -u XDG_RUNTIME_DIR; else start XDG_RUNTIME_DIR="$not_a_dir"; fi
  wait_for "grep -q '\"item\"' '$root/tray.txt'" || fail "$case: no tray item registered"
  item=$(grep '"item"' "$root/tray.txt" | tail -n 1)
  echo "$item" | grep -q '"iconFile":true' || fail "$case: the tray icon's file is missing: $item"
  echo "$item" | grep -q '"iconName":"[^"]*-symbolic"' || fail "$case: not a symbolic icon: $item"
  echo "$item" | grep -q '"title":"velmora"' || fail "$case: the tray's title: $item"
  echo "$item" | grep -q "\"iconThemePath\":\"$TMPDIR/" || fail "$case: icon not in TMPDIR: $item"
  # 3. Ctrl+Q quits, with exit code 0; the private directory goes with the program.
  focus
  xdotool key --clearmodifiers ctrl+q
  ended 0
  [ -z "$(ls -A "$TMPDIR")" ] || fail "$case: left behind in TMPDIR: $(ls -A "$TMPDIR")"
  echo "started with XDG_RUNTIME_DIR $case; Ctrl+Q quit: ok"
done

# With a runtime directory the icon lives there.
: >"$root/tray.txt"
start
wait_for "grep -q '\"item\"' '$root/tray.txt'" || fail "no tray item registered"
grep -q "\"iconThemePath\":\"$runtime/ai.velmora.desktop\"" "$root/tray.txt" ||
  fail "the icon is not in the runtime directory: $(cat "$root/tray.txt")"

# ---- 4. The window's title, accessible name and icon; the header bar shows no title ----
wait_for "has_property WM_NAME 'WM_NAME(STRING) = \"velmora\"'" ||
  fail "WM_NAME: $(xprop -id "$shown_win" WM_NAME 2>&1)"
wait_for "has_property _NET_WM_NAME '_NET_WM_NAME(UTF8_STRING) = \"velmora\"'" ||
  fail "_NET_WM_NAME: $(xprop -id "$shown_win" _NET_WM_NAME 2>&1)"
# (xprop draws the icon: its heading gives the size.)
wait_for "has_property _NET_WM_ICON '.*Icon (32 x 32):.*'" ||
  fail "no 32x32 window icon: $(xprop -id "$shown_win" _NET_WM_ICON 2>&1 | head -c 120)"
wait_for "[ \"\$('$find_widget' $app_pid --frame)\" = velmora ]" ||
  fail "accessible frame name: $("$find_widget" "$app_pid" --frame)"
[ "$("$find_widget" "$app_pid" --count velmora)" = 1 ] ||
  fail "the title is shown somewhere besides the frame's name"
echo "title, accessible name and window icon: ok"

# ---- 2. With a tray host the close button hides; the next start shows the window again ----
# A size and place of the user's own, all on the screen (the first start fills the screen).
xdotool windowsize --sync "$win" 900 600
xdotool windowmove --sync "$win" 150 120
wait_for "xdotool getwindowgeometry --shell '$win' | grep -q '^X=150'" || fail "the window did not move"
# The place is saved shortly after a move.
state="$XDG_CONFIG_HOME/ai.velmora.desktop/.window-state.json"
saved_near() {
  saved_x=$(sed -n 's/^ *"x": \(-*[0-9]*\),$/\1/p' "$state" 2>/dev/null)
  saved_y=$(sed -n 's/^ *"y": \(-*[0-9]*\),$/\1/p' "$state" 2>/dev/null)
  [ "${saved_x:-0}" -ge 150 ] && [ "$saved_x" -le 160 ] && [ "${saved_y:-0}" -ge 120 ] &&
    [ "$saved_y" -le 130 ]
}
wait_for saved_near || fail "the place after the move was not saved: $(cat "$state" 2>&1)"
click Close
wait_for '! shown' || fail "the close button did not hide the window"
running || fail "the close button ended the program although a tray host shows its icon"
wait_for "grep -q '\"visible\": false' '$state'" || fail "the hidden state was not saved"
# (GTK counts the place from inside the window's invisible resize border: a few pixels more.)
saved_x=$(sed -n 's/^ *"x": \(-*[0-9]*\),$/\1/p' "$state")
saved_y=$(sed -n 's/^ *"y": \(-*[0-9]*\),$/\1/p' "$state")
[ "${saved_x:-0}" -ge 150 ] && [ "$saved_x" -le 160 ] && [ "${saved_y:-0}" -ge 120 ] &&
  [ "$saved_y" -le 130 ] || fail "the place was not taken before the hide: $(cat "$state")"
stop
start
# Read again while it is checked: the toolkit may replace the X window of one it is still setting
# up.
X=-1 Y=-1 WIDTH=0 HEIGHT=0
restored() {
  win=$(xdotool search --onlyvisible --pid "$app_pid" --name '^velmora$' 2>/dev/null | tail -n 1)
  [ -n "$win" ] || return 1
  geometry=$(xdotool getwindowgeometry --shell "$win" 2>/dev/null) || return 1
  eval "$geometry"
  [ "$X" -eq 150 ] && [ "$Y" -eq 120 ] && [ "$WIDTH" -eq 900 ] && [ "$HEIGHT" -eq 600 ]
}
wait_for restored || fail "restored as ${WIDTH}x$HEIGHT at $X,$Y, want 900x600 at 150,120"
echo "closed to the tray, restarted: window shown at its place: ok"

# 3. The header bar's menu holds "Quit velmora", which quits with exit code 0.
click Menu
click "Quit velmora"
ended 0
echo "the menu's Quit velmora quit: ok"

# ---- 3. No tray host: the close button quits instead of leaving an invisible process ----
for how in no-watcher watcher-without-host; do
  if [ $how = no-watcher ]; then stop_host; else start_host --no-host; fi
  start
  click Close
  ended 0
  echo "$how: the close button quit: ok"
done

# A tray cannot be made at all: the program starts without one, says so, and closing quits.
start_host
start XDG_RUNTIME_DIR="$not_a_dir" TMPDIR="$not_a_dir"
grep -q "starting without a tray icon" "$log" || fail "no word of the missing tray on stderr"
click Close
ended 0
echo "no tray could be made: started, close quit: ok"

# ---- 6. A Wayland session: the program asks for X11 itself ----
# A Wayland socket that accepts and never answers: a program that tries Wayland hangs there.
mkdir -p "$root/wl"
/usr/bin/python3 -c '
import socket, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(sys.argv[1]); s.listen(8)
held = []
while True:
    held.append(s.accept()[0])
' "$root/wl/wayland-0" &
pids="$pids $!"
wait_for "[ -S '$root/wl/wayland-0' ]" || fail "no fake Wayland socket"
start -u GDK_BACKEND XDG_SESSION_TYPE=wayland XDG_RUNTIME_DIR="$root/wl" WAYLAND_DISPLAY=wayland-0
focus
xdotool key --clearmodifiers ctrl+q
ended 0
echo "Wayland session without GDK_BACKEND: ran on X11: ok"
echo "desktop life: ok"
