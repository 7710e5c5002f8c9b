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
start_times() {  # $@: the command
  "$@" >/dev/null 2>&1 || true  # warm-up (first start writes the device identity)
  i=0
  while [ $i -lt "$runs" ]; do
    VELMORA_BENCH_T0_NS=$(date +%s%N) "$@" 2>/dev/null
    i=$((i + 1))
  done | median
}

app_start=$(start_times "$app" startup)
raw_start=$(start_times "$raw" "$dist" startup)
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
