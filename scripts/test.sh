#!/usr/bin/env bash
# Builds everything and runs every test: unit tests, then the end-to-end tests (each starts its
# own session bus, virtual display and window manager).
#   scripts/test.sh             plain build in build/
#   scripts/test.sh --sanitize  unit tests under AddressSanitizer + UndefinedBehaviorSanitizer
#   scripts/test.sh --sanitize-gui  the end-to-end tests (shell, bridge, dialogs, AT-SPI backend)
#                               under AddressSanitizer + UndefinedBehaviorSanitizer, with leak checks
set -euo pipefail
cd "$(dirname "$0")/.."
"$(pwd)/scripts/deps.sh" test

jobs=$(nproc)
if [ "${1:-}" = "--sanitize" ]; then
  dir=build-asan
  # Unoptimised: on two cores the build at -O1 took nearly three times as long as at -O0, more
  # than its faster tests win back.
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DVELMORA_GUI=OFF -DVELMORA_SANITIZE=ON
  cmake --build "$dir" -j"$jobs"
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1
  ctest --test-dir "$dir" -L unit -j"$jobs" --output-on-failure --timeout 300
  exit 0
fi

if [ "${1:-}" = "--sanitize-gui" ]; then
  exec scripts/sanitize-gui.sh
fi

dir=build
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_GUI=ON -DVELMORA_TESTS=ON
cmake --build "$dir" -j"$jobs"
ctest --test-dir "$dir" -L unit -j"$jobs" --output-on-failure --timeout 300
# What the first start of a desktop app in a fresh system builds (the font cache) is built here
# once, not by the first end-to-end tests while they wait for their windows.
if command -v fc-cache >/dev/null; then fc-cache; fi
# Each end-to-end test brings up its own display and buses; two at a time keep small machines calm.
ctest --test-dir "$dir" -L e2e -j2 --output-on-failure --timeout 600
ctest --test-dir "$dir" -L package --output-on-failure --timeout 600
