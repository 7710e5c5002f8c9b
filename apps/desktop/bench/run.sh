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
# Environment: JOBS (build jobs, default all cores), CALLS (round-trip calls a run, default 1000),
# REST_S (seconds measured at rest, default 5).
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
  "$ROOT/scripts/deps.sh" bench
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
  velmora="$BUILD/apps/desktop/src/velmora"
  peer="$HERE/peer/pywebview_peer.py"
  settle="$HERE/shell/settle.py"
  dist="$BUILD/web-dist"
  have_peer=0
  /usr/bin/python3 -c 'import webview' 2>/dev/null && have_peer=1
  echo "peer_available $have_peer" >> "$OUT"

  # The raw program's page gets the app status that the shell gives a fresh install (the never
  # list included), so that both show the same settings.
  export VELMORA_BENCH_APP_STATUS="$home/app-status.json"
  /usr/bin/python3 - "$ROOT/apps/desktop/rules/never-mac-apps.json" > "$VELMORA_BENCH_APP_STATUS" << 'PY'
import json, sys
rules = json.load(open(sys.argv[1]))
print(json.dumps({"enabled": False, "trusted": True, "apps": [],
                  "denyList": rules.get("exact", []) + rules.get("unverified", []),
                  "paused": False, "execAlways": False, "comboConfirmed": True},
                 separators=(",", ":")))
PY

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

  # Round trip of local_exec_status from the page: seven runs of CALLS sequential calls a side,
  # each call timed in the program by its arrival.
  calls=${CALLS:-1000}
  for r in 1 2 3 4 5 6 7; do
    echo "rt_velmora $("$app" roundtrip "$calls" 2>/dev/null | tail -1)" >> "$OUT"
    echo "rt_raw $("$raw" "$dist" roundtrip "$calls" 2>/dev/null | tail -1)" >> "$OUT"
  done
  # The peer answers through a 100 ms check: a few calls show it.
  [ $have_peer = 1 ] &&
    echo "rt_peer $(/usr/bin/python3 "$peer" "$dist" roundtrip 10 2>/dev/null | tail -1)" >> "$OUT"

  # Start-up work and rest: each program from its exec until its process tree has settled, then
  # at rest (CPU of the tree, RSS of its own process and PSS of the tree); the real program for
  # the shell, each side sampled by settle.py alike.
  rest=${REST_S:-5}
  for r in 1 2 3; do
    echo "settle_velmora $(/usr/bin/python3 "$settle" --rest "$rest" -- "$velmora")" >> "$OUT"
    echo "settle_raw $(/usr/bin/python3 "$settle" --rest "$rest" --ready ready -- \
      "$raw" "$dist" idle)" >> "$OUT"
    [ $have_peer = 1 ] && echo "settle_peer $(/usr/bin/python3 "$settle" --rest "$rest" \
      --ready ready -- /usr/bin/python3 "$peer" "$dist" idle)" >> "$OUT"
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
cmake --build "$BUILD" -j"${JOBS:-$(nproc)}" > "$BUILD/bench-build.log" 2>&1 ||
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
        m = re.search(r'"%s":([0-9.]+)' % field, v)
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

# settle.py's line: SETTLE_MS CORE_S REST_PCT RSS_KB PSS_KB.
SETTLE_MS, CORE_S, REST_PCT, RSS_KB, PSS_KB = range(5)
def settle_values(key, column):
    return [float(v.split()[column]) if len(v.split()) == 5 else None for v in values(key)]

def settle(key, column):  # the median over the starts; sizes in MiB
    xs = [x for x in settle_values(key, column) if x is not None]
    scale = {SETTLE_MS: 1e-3, RSS_KB: 1 / 1024, PSS_KB: 1 / 1024}.get(column, 1)
    return statistics.median(xs) * scale if xs else None

def gbench(name, bench, counter=None):
    # The median of the repetitions: the time in seconds, or the named counter.
    path = os.path.join(out, name + ".json")
    if not os.path.exists(path): return None
    try: data = json.load(open(path))
    except ValueError: return None
    for b in data.get("benchmarks", []):
        # UseRealTime() and UseManualTime() benchmarks are named "NAME/real_time" and
        # "NAME/manual_time".
        run_name = re.sub(r"/(real|manual)_time$", "", b.get("run_name", ""))
        if run_name == bench and b.get("aggregate_name") == "median":
            if counter is not None: return b.get(counter)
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

def row(figure, ours, unit, peer_name, peer, goal, limit=None, ratio=None, plus=None):
    # goal: a ratio to the peer; limit: an absolute limit; plus: at most the peer's figure plus
    # this many units. A row may have a ratio goal and a limit: both must hold.
    if ratio is None:
        ratio = ours / peer if ours is not None and peer else None
    checks, shown = [], []
    if goal is not None:
        checks.append(None if ratio is None else ratio <= goal)
        shown.append("≤ %.2f×" % goal)
    if limit is not None:
        checks.append(None if ours is None else ours <= limit)
        shown.append("≤ " + fmt(limit, unit))
    if plus is not None:
        checks.append(None if ours is None or peer is None else ours <= peer + plus)
        shown.append("≤ its figure + %s" % fmt(plus, unit))
    verdict = ("" if not checks else "n/a" if None in checks else
               "ok" if all(checks) else "MISSED")
    rows.append((figure, fmt(ours, unit), peer_name, fmt(peer, unit) if peer_name else "",
                 "" if ratio is None else "%.3f×" % ratio, ", ".join(shown) or "—", verdict))

peer_ok = values("peer_available") == ["1"]
peer_name = "pywebview" if peer_ok else "pywebview (not installed)"
sv, n = median_of("start_velmora"); sr, _ = median_of("start_raw"); sp, _ = median_of("start_peer")
row("start → page loaded → one command answered (median of %d starts)" % n, sv, "ms",
    "raw WebKitGTK", sr, 1.10, ratio=paired(numbers("start_velmora"), numbers("start_raw")))
row("  the same, beside the pywebview peer", sv, "ms", peer_name, sp, None,
    ratio=paired(numbers("start_velmora"), numbers("start_peer")))
rv, rr, rp = rt_median("rt_velmora"), rt_median("rt_raw"), rt_median("rt_peer")
row("local_exec_status round trip from the page, p50", rv, "µs", "raw reply-handler echo", rr, 1.1,
    ratio=paired(rt_values("rt_velmora"), rt_values("rt_raw")))
row("  the same, mean of the calls", rt_median("rt_velmora", "meanUs"), "µs",
    "raw reply-handler echo", rt_median("rt_raw", "meanUs"), 1.2,
    ratio=paired(rt_values("rt_velmora", "meanUs"), rt_values("rt_raw", "meanUs")))
row("  the same, p90 of the calls", rt_median("rt_velmora", "p90Us"), "µs",
    "raw reply-handler echo", rt_median("rt_raw", "p90Us"), None,
    ratio=paired(rt_values("rt_velmora", "p90Us"), rt_values("rt_raw", "p90Us")))
row("  the same, p50 beside the pywebview peer (100 ms answer check; page clock)", rv, "µs",
    peer_name, rp, None)
row("start-up work: CPU of the process tree from exec to settled", settle("settle_velmora", CORE_S),
    "core-s", "raw WebKitGTK (its default)", settle("settle_raw", CORE_S), 0.5, limit=3.5,
    ratio=paired(settle_values("settle_velmora", CORE_S), settle_values("settle_raw", CORE_S)))
row("  the same, beside the pywebview peer", settle("settle_velmora", CORE_S), "core-s",
    peer_name, settle("settle_peer", CORE_S), None)
row("time from exec to settled (quiet machine)", settle("settle_velmora", SETTLE_MS), "s",
    "raw WebKitGTK", settle("settle_raw", SETTLE_MS), None, limit=3.0)
row("  the same, beside the pywebview peer", settle("settle_velmora", SETTLE_MS), "s",
    peer_name, settle("settle_peer", SETTLE_MS), None)
row("CPU of the process tree at rest, % of one core", settle("settle_velmora", REST_PCT), "%",
    "raw WebKitGTK", settle("settle_raw", REST_PCT), None, plus=0.3)
row("  the same, beside the pywebview peer", settle("settle_velmora", REST_PCT), "%",
    peer_name, settle("settle_peer", REST_PCT), None)
row("memory at rest: PSS of the process tree", settle("settle_velmora", PSS_KB), "MiB",
    "raw WebKitGTK", settle("settle_raw", PSS_KB), 1.05)
row("  the same, beside the pywebview peer", settle("settle_velmora", PSS_KB), "MiB",
    peer_name, settle("settle_peer", PSS_KB), None)
row("memory at rest: RSS of the UI process", settle("settle_velmora", RSS_KB), "MiB",
    "raw WebKitGTK", settle("settle_raw", RSS_KB), 1.1)
row("  the same, beside the pywebview peer", settle("settle_velmora", RSS_KB), "MiB",
    peer_name, settle("settle_peer", RSS_KB), None)

def g(name, bench): return gbench(name, bench)
RAW_SPAWN = "posix_spawn + waitpid of zsh -lc true"
def exec_pair(figure, bench, goal):
    # Our runs and the raw spawns that alternate with them; the ratio is the median of the
    # iterations' ratios (each run beside the raw spawn just before it).
    row(figure, g("exec_bench", bench + "/raw:0"), "s", RAW_SPAWN,
        g("exec_bench", bench + "/raw:1"), goal,
        ratio=gbench("exec_bench", bench + "/raw:0", "ratio"))
exec_pair("approved `true`: \"Run once\" → the ask's answer → local_exec_run's answer",
          "BM_ApprovedRun", 1.25)
exec_pair("  the run job alone (supervisor started ahead, readers, sweep)", "BM_RunCommandJob",
          1.3)
row("  the same when the run starts its own supervisor", g("exec_bench",
    "BM_RunCommandJobColdSupervisor"), "s", RAW_SPAWN + ", back to back",
    g("exec_bench", "BM_RawSpawnWaitpid"), None)
row("  raw spawns back to back, beside those alternating with the run job",
    g("exec_bench", "BM_RawSpawnWaitpid"), "s", RAW_SPAWN + ", alternating",
    g("exec_bench", "BM_RunCommandJob/raw:1"), None)
row("  before the approval: local_exec_ask until its dialog is open",
    g("exec_bench", "BM_AskUntilDialog"), "s", "", None, None)

backend, nodes = atspi("backend (ax interface)")
per_node, _ = atspi("libatspi per-node walk")
bulk, _ = atspi("libatspi bulk walk")
py, _ = atspi("pyatspi walk")
wr, wr_nodes = atspi("read_window (JSON budget)")
to_s = lambda ms: None if ms is None else ms / 1e3
row("AT-SPI read of the %s-node fixture window" % (nodes or "?"), to_s(backend), "s",
    "libatspi bulk-cache walk", to_s(bulk), 0.6)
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
print("start-up and accessibility: medians of %s rounds; round trip: median of 7 runs of %s calls, "
      "each call timed in the program by its arrival (CLOCK_MONOTONIC)"
      % (rounds, os.environ.get("CALLS", "1000")))
print("start-up work, settling, rest and memory: medians of 3 starts of the real program and of "
      "each peer, over the whole process tree (UI, web and network processes); settled: the start of "
      "the first 3 s in which the tree used < 5%% of one core; rest: the %s s after that"
      % os.environ.get("REST_S", "5"))
print("start-up, round-trip and start-up-work ratios: the median of the ratios of back-to-back "
      "runs; in-process figures: medians of 10 repetitions in random order")
print("command runs, raw spawn included: each starts after an untimed 20 ms pause (the machine at "
      "rest, as after reading a dialog); the dialog's open time is not counted; the approved run "
      "and the run job alternate with raw spawns in one loop, and their ratio is the median of "
      "the ratios of each run to the raw spawn just before it")
print("the raw WebKitGTK program serves the same page with the bridge object and answers its two "
      "status calls, so it shows the same settings; the pywebview peer has no velmora bridge")
if fails: print("failed stages: " + ", ".join(sorted(set(fails))))
for note in values("atspi_note"): print("note: " + note)
print("goals missed or not measured: " + (", ".join(missed) if missed else "none"))
EOF
