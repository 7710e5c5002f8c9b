#!/usr/bin/env bash
# ThreadSanitizer over the end-to-end tests, in build-tsan-gui (scripts/tsan.sh --gui): the shell,
# the page bridge, the dialogs and the AT-SPI backend, run by our threads (the runtime's workers
# and blocking pool) against the toolkit's main thread, with WebKit on the system allocator.
#
# What it sees: every access our code makes, on any thread, and the order our own locks, atomics,
# futures and Asio give them; the hand-over of a posted function to the main thread (GLib's own
# locking is invisible to it) is told to it in platform/gtk. What it cannot see: anything inside
# the platform libraries, which are not instrumented (GLib, GTK, WebKit, JavaScriptCore, libdbus,
# libatspi): a race between two of their threads, or between their thread and ours on memory only
# they touch, goes unreported, and an order that only a library gives (a GLib mutex, a GObject
# reference count, a GDBus reply delivered to the main loop) is unknown to it; the memory calls
# they make are ignored (apps/desktop/tests/sanitizers/tsan-gui.supp, with the reasons). WebKit's
# web and network processes are not instrumented at all.
#
# Left out: e2e_shell_late_answers. It idles with the page's script context alive until the
# engine's collector runs in our process; the collector stops the main thread with a signal and
# waits for it, while ThreadSanitizer holds signals back until the thread reaches a call it
# intercepts, and the main thread is already waiting on the collector: the two wait on each other
# for good.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build-tsan-gui
jobs=$(nproc)
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_GUI=ON -DVELMORA_TSAN=ON
cmake --build "$dir" -j"$jobs" --target velmora_e2e_programs

# A report aborts the process that makes it, which fails its test.
options="halt_on_error=1 abort_on_error=1 second_deadlock_stack=1"
export TSAN_OPTIONS="$options suppressions=$(pwd)/apps/desktop/tests/sanitizers/tsan-gui.supp"
export Malloc=1
status=0
ctest --test-dir "$dir" -L e2e -E '^e2e_shell_late_answers$' -j2 --output-on-failure --timeout 600 ||
  status=$?
log=$dir/Testing/Temporary/LastTest.log
if grep -q 'WARNING: ThreadSanitizer' "$log"; then
  echo "ThreadSanitizer reports in the tests' output ($log):" >&2
  grep -B2 -A40 'WARNING: ThreadSanitizer' "$log" >&2
  status=1
fi
[ $status -eq 0 ] && echo "ThreadSanitizer end to end: no reports"
exit $status
