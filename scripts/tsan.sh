#!/usr/bin/env bash
# Builds the concurrency tests under ThreadSanitizer in build-tsan (GUI off) and runs them: the
# runtime's blocking pool and async mutex, and the commands that run on a real runtime (read,
# settings, exec, action), with the grant maps they share. Any data race report fails the script.
#   scripts/tsan.sh --gui  the end-to-end tests under ThreadSanitizer instead (scripts/tsan-gui.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = "--gui" ]; then
  "$(pwd)/scripts/deps.sh" dev test
  exec scripts/tsan-gui.sh
fi
"$(pwd)/scripts/deps.sh" dev
dir=build-tsan
jobs=$(nproc)
tests=(
  core/core_test
  local_app/app_state_test
  local_app/read_commands_test
  local_app/settings_commands_test
  local_exec/exec_commands_test
  local_app_act/local_app_act_test
)

cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_GUI=OFF -DVELMORA_TSAN=ON
targets=()
for t in "${tests[@]}"; do targets+=(--target "$(basename "$t")"); done
cmake --build "$dir" -j"$jobs" "${targets[@]}"

options="halt_on_error=1 second_deadlock_stack=1"
supp=apps/desktop/tests/tsan.supp
[ -f "$supp" ] && options="$options suppressions=$(pwd)/$supp"
export TSAN_OPTIONS="$options"
failed=()
for t in "${tests[@]}"; do
  echo "== $t"
  if ! "$dir/apps/desktop/tests/$t" --gtest_brief=1; then failed+=("$t"); fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "ThreadSanitizer job failed: ${failed[*]}" >&2
  exit 1
fi
echo "ThreadSanitizer: no reports"
