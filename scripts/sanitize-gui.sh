#!/usr/bin/env bash
# The end-to-end tests under AddressSanitizer + UndefinedBehaviorSanitizer, in build-asan-gui: the
# shell, the page bridge, the dialogs, the tray and the AT-SPI backend, with the real WebKitGTK
# window under Xvfb. WebKit runs on the system allocator (Malloc=1), so the sanitizer sees the
# allocations that it makes in our process and that cross to our code; its web and network
# processes are not instrumented and just run. Run by scripts/test.sh --sanitize-gui.
#
# A report ends the process that makes it with an abort, which fails its test: the tests check
# the exit status of the programs they start. The programs that end with _exit check for leaks
# first. Faults inside the platform libraries are suppressed in apps/desktop/tests/sanitizers/,
# each with its reason; any report that still shows in the tests' output fails the job as well.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build-asan-gui
jobs=$(nproc)
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DVELMORA_GUI=ON -DVELMORA_SANITIZE=ON
cmake --build "$dir" -j"$jobs" --target velmora_e2e_programs

supp=$(pwd)/apps/desktop/tests/sanitizers
# The libraries have no frame pointers: the slow unwinder gives the leak suppressions their frames.
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:fast_unwind_on_malloc=0:malloc_context_size=30
export LSAN_OPTIONS=suppressions=$supp/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=abort_on_error=1:halt_on_error=1:print_stacktrace=1:suppressions=$supp/ubsan.supp
export Malloc=1
status=0
# Two at a time, as the plain job runs them: each brings up its own display and buses.
ctest --test-dir "$dir" -L e2e -j2 --output-on-failure --timeout 900 || status=$?
log=$dir/Testing/Temporary/LastTest.log
if grep -E -q 'ERROR: (Address|Leak)Sanitizer|runtime error:' "$log"; then
  echo "sanitizer reports in the tests' output ($log):" >&2
  grep -E -B2 -A30 'ERROR: (Address|Leak)Sanitizer|runtime error:' "$log" >&2
  status=1
fi
[ $status -eq 0 ] && echo "AddressSanitizer + UndefinedBehaviorSanitizer end to end: no reports"
exit $status
