#!/bin/sh
# Side-by-side read of the benchmark fixture (about 400 elements): the backend, the two plain
# libatspi walks and pyatspi, each several times; prints the median of each.
#
# Usage: run_bench.sh BUILD_DIR [RUNS]   (build with -DVELMORA_BENCH=ON first)
set -eu
BUILD=$(cd "$1" && pwd)
RUNS=${2:-7}
HERE=$(cd "$(dirname "$0")" && pwd)
if [ -z "${VELMORA_BENCH_INNER:-}" ]; then
  export VELMORA_BENCH_INNER=1
  # The accessibility bus puts its socket under XDG_RUNTIME_DIR (else under ~/.cache, shared by
  # every session of the user): a directory of our own keeps parallel sessions apart.
  XDG_RUNTIME_DIR=$(mktemp -d)
  export XDG_RUNTIME_DIR
  # Under set -e a failing command ends the trap: each step may fail (fusermount may be missing).
  trap 'fusermount -u "$XDG_RUNTIME_DIR/doc" 2>/dev/null || true; rm -rf "$XDG_RUNTIME_DIR" 2>/dev/null || true' EXIT
  dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" "$0" "$BUILD" "$RUNS"
  exit $?
fi
export GDK_BACKEND=x11
BENCH_DIR="$BUILD/apps/desktop/bench/atspi"
FIXTURE="$BUILD/apps/desktop/tests/platform/velmora_ax_fixture"

openbox --sm-disable >/dev/null 2>&1 &
WM=$!
"$FIXTURE" "$HERE/bench_fixture.json" --app-id org.velmora.AxBench >/dev/null 2>&1 &
APP=$!
trap 'kill $APP $WM 2>/dev/null || true' EXIT

# Wait (with a deadline) until the app answers on the accessibility bus with its window.
deadline=$(( $(date +%s) + 30 ))
until "$BENCH_DIR/atspi_backend_read_bench" "$APP" 1 >/dev/null 2>&1; do
  [ "$(date +%s)" -lt "$deadline" ] || { echo "the fixture did not appear" >&2; exit 1; }
  sleep 0.1
done

median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
report() {  # name, then the command's "nodes=N ms=M" lines on stdin
  out=$(cat)
  nodes=$(printf '%s\n' "$out" | sed -n 's/.*nodes=\([0-9]*\).*/\1/p' | head -1)
  ms=$(printf '%s\n' "$out" | sed -n 's/.*ms=\([0-9.]*\).*/\1/p' | median)
  runs=$(printf "%s\n" "$out" | grep -c "ms=" || true)
  printf "%-28s nodes=%-5s median ms=%-7s (%s runs)\n" "$1" "$nodes" "$ms" "$runs"
}

# Rounds: each walk once per round, so that a busy machine weighs on all of them alike.
OUT=$(mktemp)
trap 'kill $APP $WM 2>/dev/null || true; rm -f "$OUT"' EXIT
i=0
while [ "$i" -lt "$RUNS" ]; do
  "$BENCH_DIR/atspi_backend_read_bench" "$APP" 1 org.velmora.AxBench |
    sed 's/^read_window /window_read /; s/^nodes/backend nodes/' >> "$OUT"
  "$BENCH_DIR/atspi_raw_walks" per-node "$APP" 1 | sed 's/^/per-node /' >> "$OUT"
  "$BENCH_DIR/atspi_raw_walks" bulk "$APP" 1 | sed 's/^/bulk /' >> "$OUT"
  /usr/bin/python3 "$HERE/pyatspi_walk.py" "$APP" 1 | sed 's/^/pyatspi /' >> "$OUT"
  i=$((i + 1))
done
grep '^backend ' "$OUT" | report "backend (ax interface)"
grep '^window_read ' "$OUT" | report "read_window (JSON budget)" || true
grep '^per-node ' "$OUT" | report "libatspi per-node walk"
grep '^bulk ' "$OUT" | report "libatspi bulk walk"
grep '^pyatspi ' "$OUT" | report "pyatspi walk"
