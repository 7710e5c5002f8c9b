#!/bin/sh
# Side-by-side benchmark of the shell against a minimal WebKitGTK program doing the same:
#   1. start -> page loaded -> local_exec_status answered (median of RUNS fresh starts)
#   2. round trip of local_exec_status from the page (median of CALLS sequential calls)
# Usage (inside a session bus and a display, e.g.
#   dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" sh run_side_by_side.sh BUILD_DIR):
set -eu
build=$1
runs=${RUNS:-15}
calls=${CALLS:-500}
app="$build/apps/desktop/bench/shell/shell_bench_app"
raw="$build/apps/desktop/bench/shell/raw_webkit_bench"
dist="$build/web-dist"
t=$(mktemp -d)
trap 'rm -rf "$t" 2>/dev/null || true' EXIT
export HOME="$t/home" XDG_DATA_HOME="$t/data" XDG_CONFIG_HOME="$t/config" XDG_CACHE_HOME="$t/cache"
export XDG_RUNTIME_DIR="$t/run" GDK_BACKEND=x11
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
mkdir -m 700 "$XDG_RUNTIME_DIR"

median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
once() { VELMORA_BENCH_T0_NS=$(date +%s%N) "$@" 2>/dev/null; }

# Warm-up (the shell's first start writes the device identity), then the two programs in
# turn, so that a busy moment of the machine weighs on both alike.
once "$app" startup >/dev/null || true
once "$raw" "$dist" startup >/dev/null || true
: > "$t/app.txt"
: > "$t/raw.txt"
i=0
while [ $i -lt "$runs" ]; do
  once "$app" startup >> "$t/app.txt"
  once "$raw" "$dist" startup >> "$t/raw.txt"
  i=$((i + 1))
done
app_start=$(median < "$t/app.txt")
raw_start=$(median < "$t/raw.txt")
app_rt=$("$app" roundtrip "$calls" 2>/dev/null)
raw_rt=$("$raw" "$dist" roundtrip "$calls" 2>/dev/null)
echo "start -> page loaded -> local_exec_status answered (median of $runs, ms):"
echo "  velmora $app_start   raw WebKitGTK $raw_start   ratio $(echo "$app_start $raw_start" | awk '{printf "%.3f", $1/$2}') (goal <= 1.15)"
echo "local_exec_status round trip from the page ($calls calls):"
echo "  velmora $app_rt"
echo "  raw WebKitGTK $raw_rt"
app_med=$(echo "$app_rt" | sed 's/.*"medianUs":\([0-9]*\).*/\1/')
raw_med=$(echo "$raw_rt" | sed 's/.*"medianUs":\([0-9]*\).*/\1/')
echo "  median ratio $(echo "$app_med $raw_med" | awk '{printf "%.3f", $1/$2}') (goal <= 1.2)"
