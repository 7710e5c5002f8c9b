#!/bin/sh
# End to end, with the real program under a display and a session bus (run it under run_e2e.sh,
# a 1280x800 screen): the first window fits the screen; a second launch brings the running
# instance's hidden main window forward, with a velmora:// URL and also when every argument it had
# was dropped (a file, an https URL); the window state is saved, and a saved place on a screen
# that no longer exists is restored onto the visible screen.
set -u
app=$1
. "$(dirname "$0")/../e2e/e2e_lib.sh"
dir=$root
log=$dir/first.log
export XDG_CONFIG_HOME="$dir/config" XDG_DATA_HOME="$dir/data" XDG_CACHE_HOME="$dir/cache" GDK_BACKEND=x11
shown() { xdotool search --onlyvisible --name '^velmora$' >/dev/null 2>&1; }

start_window_manager

"$app" >"$dir/first.log" 2>&1 &
first=$!
pids="$pids $first"
wait_for shown || fail "the main window did not show"
screen=$(xdpyinfo 2>/dev/null | awk '/dimensions:/ { print $2; exit }')
screen_w=${screen%x*} screen_h=${screen#*x}
[ -n "$screen_w" ] && [ -n "$screen_h" ] || fail "the screen's size is unknown"

# Reads the geometry of the window that shows (read again when the toolkit replaced the X window
# meanwhile).
WIDTH=0 HEIGHT=0 X=-1 Y=-1
geometry() {
  win=$(xdotool search --onlyvisible --name '^velmora$' 2>/dev/null | tail -n 1)
  [ -n "$win" ] || return 1
  g=$(xdotool getwindowgeometry --shell "$win" 2>/dev/null) || return 1
  eval "$g"
}
# The first start has no saved size: the window, title bar included, fits the screen, at the
# minimum inner size or more, and as wide as asked (1280) where the screen has room.
fits() {
  geometry && [ "$HEIGHT" -le "$screen_h" ] && [ "$WIDTH" -le "$screen_w" ] &&
    [ "$HEIGHT" -ge 600 ] && [ "$WIDTH" -ge 880 ] && { [ "$screen_w" -lt 1280 ] || [ "$WIDTH" -ge 1280 ]; }
}
wait_for fits || fail "the first window is ${WIDTH}x${HEIGHT} on a ${screen_w}x${screen_h} screen"
# Hides every window of that name that shows (the toolkit may replace the X window of one it is
# still setting up), then tells whether none shows.
hide_all() {
  for w in $(xdotool search --onlyvisible --name '^velmora$' 2>/dev/null); do
    xdotool windowunmap "$w" 2>/dev/null
  done
  sleep 0.2
  ! shown
}
wait_for hide_all || fail "the main window did not hide"

# Anything but a velmora: URL handed to a second launch is dropped before it reaches the page,
# but the launch still brings the hidden window forward, as one without arguments does.
for arg in /etc/passwd 'file:///etc/passwd' 'https://example.com/' 'javascript:alert(1)' \
  'data:text/html,<p>x</p>' ''; do
  wait_for hide_all || fail "the main window did not hide before the launch with '$arg'"
  if [ -n "$arg" ]; then
    timeout 30 "$app" "$arg" >"$dir/second.log" 2>&1 || fail "the launch with $arg did not exit"
  else
    timeout 30 "$app" >"$dir/second.log" 2>&1 || fail "the launch without arguments did not exit"
  fi
  wait_for shown || fail "the launch with '$arg' did not bring the main window forward"
done
wait_for hide_all || fail "the main window did not hide"

timeout 30 "$app" 'velmora://auth/callback?code=abc' >"$dir/second.log" 2>&1 ||
  fail "the second launch did not hand over and exit"
wait_for shown || fail "the deep link did not bring the main window forward"
kill -0 "$first" 2>/dev/null || fail "the first instance ended"

state="$XDG_CONFIG_HOME/ai.velmora.desktop/.window-state.json"
wait_for "[ -f '$state' ]" || fail "no window state was saved"
grep -q '"main"' "$state" || fail "the saved state has no main window"
terminate "$first"

# A place on a screen to the right that is gone: the window comes back on the visible screen.
cat >"$state" <<'JSON'
{"main": {"width": 900, "height": 600, "x": 5000, "y": 100, "maximized": false,
          "visible": true, "decorated": true, "fullscreen": false}}
JSON
"$app" >"$dir/first.log" 2>&1 &
first=$!
pids="$pids $first"
wait_for shown || fail "the main window did not show after restore"
# Tells whether the window that shows is the restored one. The outer window adds the header bar
# and the frame to the saved content size.
restored() {
  geometry || return 1
  [ "$WIDTH" -ge 900 ] && [ "$WIDTH" -le 960 ] && [ "$HEIGHT" -ge 600 ] && [ "$HEIGHT" -le 700 ] &&
    [ "$X" -ge 0 ] && [ "$X" -lt "$screen_w" ]
}
wait_for restored ||
  fail "restored ${WIDTH}x${HEIGHT} at x=$X, want about 900x600 on the screen (0 to $screen_w)"
terminate "$first"
echo "deep link and window state: ok"
