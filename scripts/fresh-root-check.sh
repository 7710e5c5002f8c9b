#!/usr/bin/env bash
# Checks that scripts/fresh-root.sh contains its run: a command inside sees none of this machine's
# processes, finds /proc/1 to be a process of the run whose root is the fresh root, has only the
# device nodes it was given, a read-only /sys and /proc/sys, and a clone that shares no file with
# this repository; and the processes it leaves behind (one of them ignoring SIGTERM and SIGHUP)
# are gone when fresh-root.sh returns. Needs root. Options go on to fresh-root.sh (--apt-cache).
set -euo pipefail
cd "$(dirname "$0")/.."
say() { echo "fresh-root-check: $*" >&2; }
marker="velmora-contained-$$-$RANDOM"

# Marked processes (their argv[0] is the mark), looked for in a /proc.
marked() {
  local proc=$1 mark=$2 f
  for f in "$proc"/[0-9]*/cmdline; do
    { tr '\0' ' ' <"$f"; } 2>/dev/null | grep -qF -- "$mark" && return 0
  done
  return 1
}

# A process of this machine that the command must not see.
bash -c 'exec -a "$0" sleep 600' "$marker-host" </dev/null >/dev/null 2>&1 &
host_sleeper=$!
trap 'kill "$host_sleeper" 2>/dev/null || true' EXIT
marked /proc "$marker-host" || { say "the host's marked process did not start"; exit 1; }

inside=$(declare -f marked)'
set -eu
mark=$1
fail() { echo "fresh-root-check: inside: $*" >&2; exit 1; }
! marked /proc "$mark-host" || fail "a process of the host is visible"
[ /proc/1/root/src/velmora -ef /src/velmora ] || fail "/proc/1 is not a process of the run"
count=$(ls -d /proc/[0-9]* | wc -l)
[ "$count" -lt 20 ] || fail "$count processes are visible"
nodes=$(cd /dev && ls -A | sort | tr "\n" " ")
[ "$nodes" = "fd full null ptmx pts random shm stderr stdin stdout tty urandom zero " ] ||
  fail "/dev holds $nodes"
for m in /sys /proc/sys; do
  awk -v m="$m" '\''$2 == m && $4 ~ /^ro(,|$)/ { ok = 1 } END { exit !ok }'\'' /proc/self/mounts ||
    fail "$m is writable"
done
! touch /sys/kernel/velmora-check 2>/dev/null || fail "/sys took a new file"
[ -z "$(find /src/velmora/.git -type f -links +1 | head -n 1)" ] ||
  fail "the clone shares files with the repository"
# Left behind: one detached in a session of its own, one that ignores the usual signals.
setsid bash -c '\''exec -a "$0" sleep 600'\'' "$mark-left" </dev/null >/dev/null 2>&1 &
bash -c '\''trap "" HUP INT TERM; exec -a "$0" sleep 600'\'' "$mark-left" </dev/null >/dev/null 2>&1 &
marked /proc "$mark-left" || fail "the processes to leave behind did not start"
echo "fresh-root-check: inside: contained"
'
scripts/fresh-root.sh "$@" bash -c "$inside" _ "$marker"
if marked /proc "$marker-left"; then
  say "a process of the run outlived fresh-root.sh"
  exit 1
fi
say "a command in the fresh root saw no process of this machine and left none behind"
