# Sourced by the shell-level end-to-end scripts: a private root removed at exit together with the
# processes listed in $pids, failing with the app's log ($log), waiting for a condition with a
# deadline (30 s) instead of a fixed sleep, and stopping the app with a check that nothing else
# ended it (a crash, or a sanitizer's abort).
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
wait_for() {
  i=0
  while [ $i -lt 300 ]; do eval "$1" && return 0; sleep 0.1; i=$((i + 1)); done
  return 1
}
# terminate PID: ends the program with SIGTERM; fails when it had ended otherwise before.
terminate() {
  kill "$1" 2>/dev/null
  wait "$1" 2>/dev/null
  st=$?
  [ "$st" -eq 143 ] || fail "the program ended with status $st before it was stopped"
}
