# Sourced by the shell-level end-to-end scripts: a private root removed at exit together with the
# processes listed in $pids, failing with the app's log ($log), waiting for a condition with a
# deadline instead of a fixed sleep, a window manager started once the display takes clients,
# real clicks, and stopping the app with a check that nothing else ended it (a crash, or a
# sanitizer's abort).
root=$(mktemp -d)
log=$root/app.log
pids=""
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null; done
  rm -rf "$root"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  [ -f "$log" ] && sed 's/^/  app: /' "$log"
  exit 1
}
# wait_for CONDITION: polls the shell condition until it holds; false after 120 s (generous: a
# first start in a fresh system on a busy two-core machine; the callers say what they waited for).
wait_for() {
  i=0
  while [ $i -lt 1200 ]; do eval "$1" && return 0; sleep 0.1; i=$((i + 1)); done
  return 1
}
# terminate PID: ends the program with SIGTERM; fails when it had ended otherwise before.
terminate() {
  kill "$1" 2>/dev/null
  wait "$1" 2>/dev/null
  st=$?
  [ "$st" -eq 143 ] || fail "the program ended with status $st before it was stopped"
}
# Starts openbox once the display takes clients (one started before ends at once), again should
# it end, and waits until it runs.
wm_pid=""
wm_running() {
  if ! kill -0 "$wm_pid" 2>/dev/null; then
    openbox --sm-disable >/dev/null 2>&1 &
    wm_pid=$!
    pids="$pids $wm_pid"
  fi
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"
}
start_window_manager() {
  wait_for 'xdpyinfo >/dev/null 2>&1' || fail "the display took no client"
  wait_for wm_running || fail "no window manager ran"
}
# click_at X Y: a real click there (XTEST). The pointer is moved only when it is elsewhere: a move
# to where it rests makes no motion, and xdotool's --sync would wait for one.
click_at() {
  [ "$(xdotool getmouselocation | sed -n 's/^x:\([0-9-]*\) y:\([0-9-]*\) .*/\1 \2/p')" = "$1 $2" ] ||
    xdotool mousemove --sync "$1" "$2"
  xdotool click 1
}
