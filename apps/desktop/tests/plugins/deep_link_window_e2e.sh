#!/bin/sh
# End to end, with the real program under a display and a session bus (run it under
# `dbus-run-session -- xvfb-run -a`): a second launch with a velmora:// URL reaches the running
# instance, which shows its hidden main window (a launch with anything else delivers nothing); the window state is saved, and a saved place on a
# screen that no longer exists is restored onto the visible screen.
set -u
app=$1
. "$(dirname "$0")/../e2e/e2e_lib.sh"
dir=$root
log=$dir/first.log
export XDG_CONFIG_HOME="$dir/config" XDG_DATA_HOME="$dir/data" GDK_BACKEND=x11
shown() { xdotool search --onlyvisible --name '^velmora$' >/dev/null 2>&1; }

start_window_manager

"$app" >"$dir/first.log" 2>&1 &
first=$!
pids="$pids $first"
wait_for shown || fail "the main window did not show"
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

# Anything but a velmora: URL handed to a second launch is dropped: nothing reaches the page and
# the hidden window stays hidden. The launch hands over before it exits, so a window that would
# come forward does so within moments.
for arg in /etc/passwd 'file:///etc/passwd' 'https://example.com/' 'javascript:alert(1)' \
  'data:text/html,<p>x</p>'; do
  timeout 30 "$app" "$arg" >"$dir/second.log" 2>&1 || fail "the launch with $arg did not exit"
  i=0
  while [ $i -lt 10 ]; do shown && fail "a launch with $arg reached the page"; sleep 0.1; i=$((i + 1)); done
done

timeout 30 "$app" 'velmora://auth/callback?code=abc' >"$dir/second.log" 2>&1 ||
  fail "the second launch did not hand over and exit"
wait_for shown || fail "the deep link did not bring the main window forward"
kill -0 "$first" 2>/dev/null || fail "the first instance ended"

state="$XDG_CONFIG_HOME/ai.velmora.desktop/.window-state.json"
wait_for "[ -f '$state' ]" || fail "no window state was saved"
grep -q '"main"' "$state" || fail "the saved state has no main window"
kill "$first"
wait "$first" 2>/dev/null

# A place on a screen to the right that is gone: the window comes back on the visible screen.
cat >"$state" <<'JSON'
{"main": {"width": 900, "height": 600, "x": 5000, "y": 100, "maximized": false,
          "visible": true, "decorated": true, "fullscreen": false}}
JSON
"$app" >"$dir/first.log" 2>&1 &
first=$!
pids="$pids $first"
wait_for shown || fail "the main window did not show after restore"
screen_w=$(xdpyinfo 2>/dev/null | awk '/dimensions:/ { split($2, d, "x"); print d[1]; exit }')
[ -n "$screen_w" ] || screen_w=1280
# Reads the geometry of the window that shows (read again when the toolkit replaced the X window
# meanwhile) and tells whether it is the restored one. The outer window adds the header bar and
# the frame to the saved content size.
WIDTH=0 HEIGHT=0 X=-1
restored() {
  win=$(xdotool search --onlyvisible --name '^velmora$' 2>/dev/null | tail -n 1)
  [ -n "$win" ] || return 1
  geometry=$(xdotool getwindowgeometry --shell "$win" 2>/dev/null) || return 1
  eval "$geometry"
  [ "$WIDTH" -ge 900 ] && [ "$WIDTH" -le 960 ] && [ "$HEIGHT" -ge 600 ] && [ "$HEIGHT" -le 700 ] &&
    [ "$X" -ge 0 ] && [ "$X" -lt "$screen_w" ]
}
wait_for restored ||
  fail "restored ${WIDTH}x${HEIGHT} at x=$X, want about 900x600 on the screen (0 to $screen_w)"
echo "deep link and window state: ok"
