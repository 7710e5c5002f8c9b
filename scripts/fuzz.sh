#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer + UBSan) in build-fuzz and runs each
# for a bounded time from its seed corpus. Any crash, sanitizer report, failed property, hang or
# memory blow-up fails the script; the input that did it is left in build-fuzz/artifacts/.
#   scripts/fuzz.sh [SECONDS_PER_TARGET]     default 20
set -euo pipefail
cd "$(dirname "$0")/.."
"$(pwd)/scripts/deps.sh" dev
seconds=${1:-20}
dir=build-fuzz
jobs=$(nproc)

cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DVELMORA_GUI=OFF -DVELMORA_TESTS=OFF -DVELMORA_FUZZ=ON
cmake --build "$dir" -j"$jobs" --target velmora_fuzz_all

seeds=apps/desktop/fuzz/corpus
mkdir -p "$dir/artifacts"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
failed=()
for target_dir in "$seeds"/*/; do
  target=$(basename "$target_dir")
  binary="$dir/apps/desktop/fuzz/${target}_fuzz"
  [ -x "$binary" ] || { echo "no fuzz target for corpus $target" >&2; failed+=("$target"); continue; }
  # New inputs go to the build directory's corpus; the committed seeds are only read.
  work="$dir/corpus/$target"
  mkdir -p "$work"
  echo "== $target: ${seconds}s"
  if ! "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$dir/artifacts/$target-" "$work" "$target_dir" 2>"$dir/$target.log"; then
    tail -n 60 "$dir/$target.log" >&2
    failed+=("$target")
  else
    grep -E "stat::number_of_executed_units" "$dir/$target.log" || true
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzzing: every target ran ${seconds}s without a finding"
