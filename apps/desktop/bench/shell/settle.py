#!/usr/bin/python3
"""Start-up work and rest of one program, measured over its whole process tree (the program and
every process below it: for a WebKitGTK program its web and network processes as well).

  settle.py [--ready LINE] [--quiet PCT] [--window S] [--rest S] [--profile] -- COMMAND...

Starts COMMAND and samples the CPU time of its tree every 100 ms from just before the exec. The
tree is settled at the start of the first stretch of --window seconds (default 3) in which it used
less than PCT % of one core (default 5), after COMMAND printed LINE on its standard output when
--ready is given. (A shorter stretch would take the pause between a page's first paint and the
work that a page load starts a second later for rest.) Then it measures the tree at rest for
--rest seconds (default 5) and prints one line:

  SETTLE_MS CORE_S REST_PCT RSS_KB PSS_KB

SETTLE_MS: ms from the exec to settled; CORE_S: the tree's CPU seconds in that time; REST_PCT: the
tree's CPU at rest, % of one core (per-thread run times in ns, so that the figure is not made of
10 ms ticks); RSS_KB: the resident size of COMMAND's own process at the end; PSS_KB: the
proportional set size of the tree at the end. --profile prints the tree's use second by second
(% of one core) on standard error. The tree is stopped at the end. Prints "fail" when the program
ended early or did not settle within 60 s.
"""
import os
import signal
import subprocess
import sys
import threading
import time

HZ = os.sysconf("SC_CLK_TCK")
STEP = 0.1


def parents():
    table = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            table[int(name)] = int(fields[1])
        except (OSError, IndexError, ValueError):
            pass
    return table


def tree_of(root):
    table = parents()
    keep = {root}
    changed = True
    while changed:
        changed = False
        for pid, ppid in table.items():
            if pid not in keep and ppid in keep:
                keep.add(pid)
                changed = True
    return keep


def ticks(pids):
    # utime + stime of each live process, plus cutime + cstime: the children it has reaped.
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += sum(int(x) for x in fields[11:15])
        except (OSError, IndexError, ValueError):
            pass
    return total


def run_ns(pids):  # {(pid, tid): ns on a CPU so far}
    times = {}
    for pid in pids:
        try:
            tids = os.listdir("/proc/%d/task" % pid)
        except OSError:
            continue
        for tid in tids:
            try:
                with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                    times[(pid, tid)] = int(f.read().split()[0])
            except (OSError, IndexError, ValueError):
                pass
    return times


def kib(field, pids):
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/smaps_rollup" % pid) as f:
                for line in f:
                    if line.startswith(field + ":"):
                        total += int(line.split()[1])
        except (OSError, ValueError):
            pass
    return total


def stop(root):
    pids = tree_of(root)
    for pid in pids:
        try:
            os.kill(pid, signal.SIGTERM)
        except OSError:
            pass
    deadline = time.monotonic() + 5
    for pid in pids:
        while time.monotonic() < deadline:
            try:
                os.kill(pid, 0)
            except OSError:
                break
            if pid == root:
                try:
                    if os.waitpid(root, os.WNOHANG)[0]:
                        break
                except ChildProcessError:
                    break
            time.sleep(0.05)
        else:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
    try:
        os.waitpid(root, 0)
    except ChildProcessError:
        pass


def main():
    args = sys.argv[1:]
    ready, rest, quiet, quiet_s, profile = None, 5.0, 5.0, 3.0, False
    while args and args[0] != "--":
        if args[0] == "--ready":
            ready, args = args[1], args[2:]
        elif args[0] == "--rest":
            rest, args = float(args[1]), args[2:]
        elif args[0] == "--quiet":
            quiet, args = float(args[1]), args[2:]
        elif args[0] == "--window":
            quiet_s, args = float(args[1]), args[2:]
        elif args[0] == "--profile":
            profile, args = True, args[1:]
        else:
            print(__doc__, file=sys.stderr)
            return 2
    command = args[1:]
    if not command:
        print(__doc__, file=sys.stderr)
        return 2

    seen_ready = threading.Event()
    t0 = time.monotonic()
    child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)

    def read_output():
        for line in child.stdout:
            if ready is None or line.decode(errors="replace").startswith(ready):
                seen_ready.set()
        seen_ready.set()

    threading.Thread(target=read_output, daemon=True).start()
    if ready is None:
        seen_ready.set()

    window = int(round(quiet_s / STEP))
    second = int(round(1.0 / STEP))
    samples = []  # (seconds since the exec, tree ticks so far)
    settled = None
    next_at = t0
    while time.monotonic() - t0 < 60:
        next_at += STEP
        time.sleep(max(0.0, next_at - time.monotonic()))
        if child.poll() is not None:
            break
        samples.append((time.monotonic() - t0, ticks(tree_of(child.pid))))
        if not seen_ready.is_set() or len(samples) <= window:
            continue
        start_t, start_ticks = samples[-1 - window]
        used = (samples[-1][1] - start_ticks) / HZ / (samples[-1][0] - start_t)
        if 100 * used < quiet:
            settled = (start_t, start_ticks)
            break

    if settled is None:
        if child.poll() is None:
            stop(child.pid)
        print("fail")
        return 1
    if profile:
        per_second = []
        for i in range(second, len(samples), second):
            per_second.append("%.0f" % (100 * (samples[i][1] - samples[i - second][1]) / HZ
                                        / (samples[i][0] - samples[i - second][0])))
        print("per second: " + " ".join(per_second), file=sys.stderr)

    pids = tree_of(child.pid)
    before = run_ns(pids)
    r0 = time.monotonic()
    time.sleep(rest)
    pids = tree_of(child.pid)
    after = run_ns(pids)
    spent = sum(ns - before.get(key, 0) for key, ns in after.items())
    rest_pct = 100 * spent / 1e9 / (time.monotonic() - r0)
    rss, pss = kib("Rss", [child.pid]), kib("Pss", pids)
    stop(child.pid)
    print("%.0f %.3f %.2f %d %d" % (1000 * settled[0], settled[1] / HZ, rest_pct, rss, pss),
          flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
