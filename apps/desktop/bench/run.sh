#!/bin/sh
# Builds the benchmarks in release mode and runs every one of them in this one run, each beside
# its limit or its peer, then prints one table: the figure, the peer, the ratio and the goal.
#
#   apps/desktop/bench/run.sh [BUILD_DIR] [ROUNDS]
#
# BUILD_DIR: the release build (default build-bench at the repository's root), configured here
# with -DCMAKE_BUILD_TYPE=Release -DVELMORA_BENCH=ON -DVELMORA_TESTS=OFF.
# ROUNDS: fresh starts per program for the start-up figure and walks per reader for the
# accessibility read (default 15). Out-of-process figures are wall-clock medians over the rounds;
# each round runs every side once, so that a busy machine weighs on all sides alike.
#
# Needs: Xvfb, dbus-run-session, openbox, zsh, python3-pyatspi, and for the pywebview peer Debian's
# python3-webview (install gir1.2-webkit2-4.0, python3-gi-cairo and gir1.2-gtk-3.0 first).
# Without python3-webview the peer's rows say so and the rest still runs.
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../../.." && pwd)

# The build's packages, then the pywebview peer's (its WebKit bindings listed first and all
# without recommends, so that apt does not pull another web engine or the desktop portals).
if [ -z "${VELMORA_BENCH_STAGE:-}" ]; then
  "$ROOT/scripts/deps.sh"
  peer="gir1.2-webkit2-4.0 python3-gi-cairo gir1.2-gtk-3.0 python3-webview"
  missing=""
  for p in $peer; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing="$missing $p"
  done
  if [ -n "$missing" ]; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    # shellcheck disable=SC2086
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y \
      --no-install-recommends $missing ||
      echo "could not install$missing: the pywebview rows will say so" >&2
  fi
fi

# ---- inner stage: one display session (its own bus, X server and runtime directory) ----------
if [ "${VELMORA_BENCH_STAGE:-}" = display ]; then
  BUILD=$1 ROUNDS=$2 OUT=$3
  export GDK_BACKEND=x11
  home=$(mktemp -d)
  export HOME="$home/home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config"
  export XDG_CACHE_HOME="$home/cache"
  mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
  trap 'rm -rf "$home"' EXIT
  app="$BUILD/apps/desktop/bench/shell/shell_bench_app"
  raw="$BUILD/apps/desktop/bench/shell/raw_webkit_bench"
  idle_raw="$BUILD/apps/desktop/bench/peer/raw_webkit_idle"
  velmora="$BUILD/apps/desktop/src/velmora"
  peer="$HERE/peer/pywebview_peer.py"
  dist="$BUILD/web-dist"
  have_peer=0
  /usr/bin/python3 -c 'import webview' 2>/dev/null && have_peer=1
  echo "peer_available $have_peer" >> "$OUT"

  timed() {  # KEY COMMAND...: one fresh start, ms from just before exec to the first answer
    key=$1
    shift
    v=$(VELMORA_BENCH_T0_NS=$(date +%s%N) "$@" 2>/dev/null | tail -1) || true
    case $v in '' | *[!0-9.]*) echo "$key fail" >> "$OUT" ;; *) echo "$key $v" >> "$OUT" ;; esac
  }

  # Start-up: warm-up starts first (the first start of the shell writes its device identity; the
  # first of every program fills the page cache), then ROUNDS rounds.
  "$app" startup > /dev/null 2>&1 || true
  "$raw" "$dist" startup > /dev/null 2>&1 || true
  [ $have_peer = 1 ] && { VELMORA_BENCH_T0_NS=$(date +%s%N) /usr/bin/python3 "$peer" "$dist" startup > /dev/null 2>&1 || true; }
  i=0
  while [ $i -lt "$ROUNDS" ]; do
    timed start_velmora "$app" startup
    timed start_raw "$raw" "$dist" startup
    [ $have_peer = 1 ] && timed start_peer /usr/bin/python3 "$peer" "$dist" startup
    i=$((i + 1))
  done

  # Round trip of local_exec_status from the page: five runs of CALLS sequential calls a side.
  calls=${CALLS:-300}
  for r in 1 2 3 4 5; do
    echo "rt_velmora $("$app" roundtrip "$calls" 2>/dev/null | tail -1)" >> "$OUT"
    echo "rt_raw $("$raw" "$dist" roundtrip "$calls" 2>/dev/null | tail -1)" >> "$OUT"
  done
  # The peer answers through a 100 ms check: a few calls show it.
  [ $have_peer = 1 ] &&
    echo "rt_peer $(/usr/bin/python3 "$peer" "$dist" roundtrip 10 2>/dev/null | tail -1)" >> "$OUT"

  # Idle memory: the program after its page has loaded and answered, left idle; the RSS of its
  # own process and the PSS of its whole tree (the web and network processes are its children).
  tree_of() {  # PID -> the pid and all its descendants
    ps -e -o pid=,ppid= | awk -v root="$1" '
      { parent[$1] = $2 } END {
        keep[root] = 1; changed = 1
        while (changed) { changed = 0
          for (p in parent) if (!(p in keep) && (parent[p] in keep)) { keep[p] = 1; changed = 1 } }
        for (p in keep) print p }'
  }
  kb_of() {  # FIELD PID...
    field=$1
    shift
    for p in "$@"; do cat "/proc/$p/smaps_rollup" 2>/dev/null; done |
      awk -v f="$field:" '$1 == f { s += $2 } END { print s + 0 }'
  }
  ticks_of() {  # PID...: CPU time used so far, in clock ticks
    for p in "$@"; do awk '{ print $14 + $15 }' "/proc/$p/stat" 2>/dev/null; done |
      awk '{ s += $1 } END { print s + 0 }'
  }
  idle_sample() {  # KEY READY_LINE COMMAND...: READY_LINE "" waits a fixed time instead
    key=$1 ready=$2
    shift 2
    log=$(mktemp)
    "$@" > "$log" 2>/dev/null &
    pid=$!
    deadline=$(($(date +%s) + 30))
    if [ -n "$ready" ]; then
      until grep -q "^$ready" "$log" || [ "$(date +%s)" -ge $deadline ]; do sleep 0.1; done
    else
      sleep 3
    fi
    sleep 2
    settle=${IDLE_SETTLE_S:-5}
    tree=$(tree_of $pid | tr '\n' ' ')
    # shellcheck disable=SC2086
    before=$(ticks_of $tree)
    sleep "$settle"
    tree=$(tree_of $pid | tr '\n' ' ')
    # shellcheck disable=SC2086
    after=$(ticks_of $tree)
    cpu=$(awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" -v s="$settle" \
      'BEGIN { printf "%.1f", 100 * t / hz / s }')
    # shellcheck disable=SC2086
    echo "$key $(kb_of Rss $pid) $(kb_of Pss $tree) $cpu" >> "$OUT"
    # shellcheck disable=SC2086
    kill $tree 2> /dev/null || true
    wait $pid 2> /dev/null || true
    rm -f "$log"
  }
  # The baseline's page gets the app status that the shell gives a fresh install (the never
  # list included), so that both show the same settings.
  /usr/bin/python3 - "$ROOT/apps/desktop/rules/never-mac-apps.json" > "$home/app-status.json" << 'PY'
import json, sys
rules = json.load(open(sys.argv[1]))
print(json.dumps({"enabled": False, "trusted": True, "apps": [],
                  "denyList": rules.get("exact", []) + rules.get("unverified", []),
                  "paused": False, "execAlways": False, "comboConfirmed": True},
                 separators=(",", ":")))
PY
  for r in 1 2 3; do
    idle_sample idle_velmora "" "$velmora"
    idle_sample idle_raw ready "$idle_raw" "$dist" "$home/app-status.json"
    [ $have_peer = 1 ] && idle_sample idle_peer ready /usr/bin/python3 "$peer" "$dist" idle
  done
  exit 0
fi

# ---- outer stage --------------------------------------------------------------------------
BUILD=${1:-$ROOT/build-bench}
ROUNDS=${2:-15}
mkdir -p "$BUILD"
BUILD=$(cd "$BUILD" && pwd)
echo "== building $BUILD (release)" >&2
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DVELMORA_BENCH=ON -DVELMORA_TESTS=OFF \
  -DVELMORA_GUI=ON > "$BUILD/bench-configure.log" 2>&1 ||
  { cat "$BUILD/bench-configure.log" >&2; exit 1; }
cmake --build "$BUILD" -j"$(nproc)" > "$BUILD/bench-build.log" 2>&1 ||
  { tail -50 "$BUILD/bench-build.log" >&2; exit 1; }

OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT
RESULTS="$OUT/results"
: > "$RESULTS"

# In-process figures: Google Benchmark, ten repetitions of each benchmark in random order (so that
# a change in the machine's load weighs on every benchmark of a program alike), the median kept.
for b in rules_bench read_bench act_bench exec_bench assets_bench; do
  echo "== $b" >&2
  "$BUILD/apps/desktop/bench/$b" --benchmark_repetitions=10 --benchmark_min_time=0.2 \
    --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
    --benchmark_format=json --benchmark_out="$OUT/$b.json" --benchmark_out_format=json \
    > /dev/null 2> "$OUT/$b.err" || { cat "$OUT/$b.err" >&2; echo "gbench_fail $b" >> "$RESULTS"; }
done

# Start-up, round trip and idle memory: one display session.
echo "== shell start-up, round trip and idle memory beside raw WebKitGTK and pywebview" >&2
XDG_RUNTIME_DIR=$(mktemp -d)
export XDG_RUNTIME_DIR
VELMORA_BENCH_STAGE=display dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" \
  "$0" "$BUILD" "$ROUNDS" "$RESULTS" > "$OUT/display.out" 2> "$OUT/display.err" ||
  { tail -20 "$OUT/display.err" >&2; echo "display_fail 1" >> "$RESULTS"; }
# The document portal's mount point may still be going away: never fail on it.
rm -rf "$XDG_RUNTIME_DIR" 2> /dev/null || true
unset XDG_RUNTIME_DIR

# The 400-node accessibility read: run_bench.sh makes its own session and runtime directory.
echo "== accessibility read beside raw libatspi walks and pyatspi" >&2
status=0
sh "$HERE/atspi/run_bench.sh" "$BUILD" "$ROUNDS" > "$OUT/atspi.txt" 2> "$OUT/atspi.err" || status=$?
# A non-zero status after the figures were printed comes from the clean-up of its session.
if ! grep -q "^libatspi bulk walk" "$OUT/atspi.txt"; then
  tail -20 "$OUT/atspi.err" >&2
  echo "atspi_fail $status" >> "$RESULTS"
elif [ $status -ne 0 ]; then
  echo "atspi_note run_bench.sh exited $status after printing its figures" >> "$RESULTS"
fi
# What the table is made of stays beside the build, for a closer look.
cat "$RESULTS" "$OUT/atspi.txt" > "$BUILD/bench-results.txt"

/usr/bin/python3 - "$OUT" "$ROUNDS" << 'EOF'
import json, os, re, statistics, sys

out, rounds = sys.argv[1], sys.argv[2]
lines = [l.split(None, 1) for l in open(os.path.join(out, "results")) if l.strip()]

def values(key):
    return [v.strip() for k, v in lines if k == key]

def median_of(key):
    xs = [float(v) for v in values(key) if re.fullmatch(r"[0-9.]+", v)]
    return (statistics.median(xs), len(xs)) if xs else (None, 0)

def numbers(key):
    return [float(v) if re.fullmatch(r"[0-9.]+", v) else None for v in values(key)]

def rt_values(key, field="medianUs"):  # each run's p50 (or mean), µs
    xs = []
    for v in values(key):
        m = re.search(r'"%s":(\d+)' % field, v)
        xs.append(float(m.group(1)) if m else None)
    return xs

def rt_median(key, field="medianUs"):
    xs = [x for x in rt_values(key, field) if x is not None]
    return statistics.median(xs) if xs else None

# The median of the ratios of the runs made back to back (run i of one side beside run i of the
# other): a load that changes during the benchmark weighs on both sides of each pair alike.
def paired(ours, theirs):
    pairs = [a / b for a, b in zip(ours, theirs) if a is not None and b]
    return statistics.median(pairs) if len(ours) == len(theirs) and pairs else None

def idle(key, column):  # 0: RSS of the process, 1: PSS of its tree (MiB); 2: CPU (% of a core)
    xs = [float(v.split()[column]) for v in values(key) if len(v.split()) == 3]
    return (statistics.median(xs) / (1024 if column < 2 else 1)) if xs else None

def gbench(name, bench):
    path = os.path.join(out, name + ".json")
    if not os.path.exists(path): return None
    try: data = json.load(open(path))
    except ValueError: return None
    for b in data.get("benchmarks", []):
        # UseRealTime() benchmarks are named "NAME/real_time".
        if (b.get("run_name", "").split("/real_time")[0] == bench
                and b.get("aggregate_name") == "median"):
            t, unit = b["real_time"], b.get("time_unit", "ns")
            return t * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1}[unit]
    return None

def atspi(label):
    path = os.path.join(out, "atspi.txt")
    if not os.path.exists(path): return None, None
    for l in open(path):
        if l.startswith(label):
            m = re.search(r"nodes=(\d*)\s+median ms=([0-9.]+)", l)
            if m: return float(m.group(2)), m.group(1)
    return None, None

rows = []
def fmt(v, unit):
    if v is None: return "n/a"
    if unit == "s":
        for u, f in (("s", 1), ("ms", 1e-3), ("µs", 1e-6), ("ns", 1e-9)):
            if v >= f or u == "ns": return "%.3g %s" % (v / f, u)
    return "%.4g %s" % (v, unit)

def row(figure, ours, unit, peer_name, peer, goal, limit=None, ratio=None):
    if ratio is None:
        ratio = ours / peer if ours is not None and peer else None
    if limit is not None:  # an absolute limit
        verdict = "n/a" if ours is None else ("ok" if ours < limit else "MISSED")
    elif goal is None:
        verdict = ""  # a figure shown for comparison, without a goal
    else:
        verdict = "n/a" if ratio is None else ("ok" if ratio <= goal else "MISSED")
    rows.append((figure, fmt(ours, unit), peer_name, fmt(peer, unit) if peer_name else "",
                 "" if ratio is None else "%.3f×" % ratio,
                 ("< " + fmt(limit, unit)) if limit is not None else
                 ("≤ %.2f×" % goal if goal else "—"), verdict))

peer_ok = values("peer_available") == ["1"]
sv, n = median_of("start_velmora"); sr, _ = median_of("start_raw"); sp, _ = median_of("start_peer")
row("start → page loaded → one command answered (median of %d starts)" % n, sv, "ms",
    "raw WebKitGTK", sr, 1.15, ratio=paired(numbers("start_velmora"), numbers("start_raw")))
row("  the same, beside the pywebview peer", sv, "ms",
    "pywebview" if peer_ok else "pywebview (not installed)", sp, None,
    ratio=paired(numbers("start_velmora"), numbers("start_peer")))
rv, rr, rp = rt_median("rt_velmora"), rt_median("rt_raw"), rt_median("rt_peer")
row("local_exec_status round trip from the page, p50", rv, "µs", "raw reply-handler echo", rr, 1.2,
    ratio=paired(rt_values("rt_velmora"), rt_values("rt_raw")))
# The page's clock ticks in 100 µs steps: the mean of the calls shows finer differences.
row("  the same, mean of the calls", rt_median("rt_velmora", "meanUs"), "µs",
    "raw reply-handler echo", rt_median("rt_raw", "meanUs"), 1.2,
    ratio=paired(rt_values("rt_velmora", "meanUs"), rt_values("rt_raw", "meanUs")))
row("  the same, beside the pywebview peer (100 ms answer check)", rv, "µs", "pywebview", rp, None)
row("idle memory: RSS of the UI process", idle("idle_velmora", 0), "MiB", "raw WebKitGTK",
    idle("idle_raw", 0), 1.1)
row("idle memory: PSS of the process tree", idle("idle_velmora", 1), "MiB", "raw WebKitGTK",
    idle("idle_raw", 1), 1.1)
row("  idle RSS of the UI process, beside the pywebview peer", idle("idle_velmora", 0), "MiB",
    "pywebview", idle("idle_peer", 0), None)
row("  idle PSS of the process tree, beside the pywebview peer", idle("idle_velmora", 1), "MiB",
    "pywebview", idle("idle_peer", 1), None)
row("idle CPU of the process tree, % of one core", idle("idle_velmora", 2), "%", "raw WebKitGTK",
    idle("idle_raw", 2), None)
row("  the same, beside the pywebview peer", idle("idle_velmora", 2), "%", "pywebview",
    idle("idle_peer", 2), None)

def g(name, bench): return gbench(name, bench)
row("approved `true`: local_exec_ask + local_exec_run", g("exec_bench", "BM_AskAndRun"), "s",
    "posix_spawn + waitpid of zsh -lc true", g("exec_bench", "BM_RawSpawnWaitpid"), 1.3)
row("  the run job alone (spawn, readers, group kill)", g("exec_bench", "BM_RunCommandJob"), "s",
    "posix_spawn + waitpid of zsh -lc true", g("exec_bench", "BM_RawSpawnWaitpid"), 1.3)

backend, nodes = atspi("backend (ax interface)")
per_node, _ = atspi("libatspi per-node walk")
bulk, _ = atspi("libatspi bulk walk")
py, _ = atspi("pyatspi walk")
wr, wr_nodes = atspi("read_window (JSON budget)")
to_s = lambda ms: None if ms is None else ms / 1e3
row("AT-SPI read of the %s-node fixture window" % (nodes or "?"), to_s(backend), "s",
    "libatspi bulk-cache walk", to_s(bulk), 1.2)
row("  the same, beside a per-node libatspi walk", to_s(backend), "s", "libatspi per-node walk",
    to_s(per_node), None)
row("  the same, beside pyatspi", to_s(backend), "s", "pyatspi walk", to_s(py), None)
row("  read_window over it (stops at its JSON budget, %s nodes)" % (wr_nodes or "?"), to_s(wr),
    "s", "", None, None)

row("secret + card scan of a 2,000-unit text", g("act_bench", "BM_TypedTextScan2000"), "s",
    "", None, None, limit=100e-6)
row("diff_tree of two 400-node reads", g("act_bench", "BM_DiffTree400"), "s", "", None, None,
    limit=2e-3)
for bench, label in (("BM_ReadWindow400", "window read of 400 nodes (fake desktop)"),
                     ("BM_WriteWindowTree400", "JSON of a 400-node read")):
    row(label, g("read_bench", bench), "s", "", None, None)
for bench, label in (("BM_LookupHit", "asset lookup, hit"), ("BM_LookupMiss", "asset lookup, miss"),
                     ("BM_ResolveRoute", "asset route (3 misses, then the start page)"),
                     ("BM_ServeStartPage", "serving the start page"),
                     ("BM_ServeLargestFile", "serving the largest asset"),
                     ("BM_PolicyHeader", "content-security policy, 35 hashes"),
                     ("BM_PermissionCheck", "command permission check"),
                     ("BM_PermissionRefusal", "command permission refusal")):
    row(label, g("assets_bench", bench), "s", "", None, None)
try:
    for b in json.load(open(os.path.join(out, "rules_bench.json")))["benchmarks"]:
        if b.get("aggregate_name") == "median":
            row("rules: " + b["run_name"].replace("BM_", ""), g("rules_bench", b["run_name"]), "s",
                "", None, None)
except (OSError, ValueError, KeyError):
    pass

heads = ("figure", "velmora", "beside", "its figure", "ratio", "goal", "")
widths = [max(len(str(r[i])) for r in rows + [heads]) for i in range(len(heads))]
line = lambda r: "  ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip()
print(line(heads))
print("  ".join("-" * w for w in widths))
for r in rows: print(line(r))
missed = [r[0].strip() for r in rows if r[6] in ("MISSED", "n/a")]
fails = [k for k, _ in lines if k.endswith("_fail")]
print()
print("load average at the end: " + " ".join(open("/proc/loadavg").read().split()[:3])
      + " on %d cores" % os.cpu_count())
print("start-up and accessibility: medians of %s rounds; round trip: median of 5 runs' p50 (the "
      "page's clock ticks in 100 µs); idle memory: median of 3 starts, %s s after ready"
      % (rounds, os.environ.get("IDLE_SETTLE_S", "5")))
print("start-up and round-trip ratios: the median of the ratios of back-to-back runs; in-process "
      "figures: medians of 10 repetitions in random order")
print("the start-up and round-trip baseline and the pywebview peer have no velmora bridge: their "
      "page shows its one-line notice instead of the settings; the idle baseline shows the settings")
if fails: print("failed stages: " + ", ".join(sorted(set(fails))))
for note in values("atspi_note"): print("note: " + note)
print("goals missed or not measured: " + (", ".join(missed) if missed else "none"))
EOF
