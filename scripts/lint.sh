#!/usr/bin/env bash
# Lint: the layer check (scripts/check-layers.py: every #include between the source folders of
# apps/desktop/src against the table apps/desktop/src/LAYERS), clang-format (.clang-format) over
# every C and C++ file of ours, then clang-tidy (.clang-tidy: names and a few fault-finding checks)
# over every source of ours that a build compiles. Any finding fails the script.
#   scripts/lint.sh          LINT_JOBS=N sets the number of parallel clang-tidy runs (default: nproc)
# clang-tidy reads the compile commands of two configured (not built) clang trees: build-lint
# (the shell, tests and benchmarks) and build-lint-fuzz (the fuzz targets). Sources generated
# into those trees are not ours and are left out; headers are checked as part of the sources
# that include them, as .clang-tidy's HeaderFilterRegex says.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
"$root/scripts/deps.sh" dev
jobs=${LINT_JOBS:-$(nproc)}

mapfile -t ours < <(git ls-files -- '*.c' '*.cpp' '*.h' '*.hpp')
[ ${#ours[@]} -gt 0 ] || { echo "lint: no sources found" >&2; exit 2; }

echo "== layers: apps/desktop/src/LAYERS"
layers_failed=0
python3 scripts/check-layers.py apps/desktop/src || layers_failed=1

echo "== clang-format: ${#ours[@]} files"
format_failed=0
printf '%s\0' "${ours[@]}" |
  xargs -0 -n 16 -P "$jobs" clang-format-14 --dry-run -Werror --style=file || format_failed=1

configure() {
  local dir=$1
  shift
  mkdir -p "$dir"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_EXPORT_COMPILE_COMMANDS=ON "$@" >"$dir/lint-configure.log" ||
    { cat "$dir/lint-configure.log" >&2; exit 2; }
}
configure build-lint -DVELMORA_GUI=ON -DVELMORA_TESTS=ON -DVELMORA_BENCH=ON
configure build-lint-fuzz -DVELMORA_GUI=OFF -DVELMORA_TESTS=OFF -DVELMORA_FUZZ=ON

# Only files under apps/ of this tree: the build trees' generated sources are elsewhere.
tidy_failed=0
tidy() {
  local dir=$1 pattern=$2
  echo "== clang-tidy: $dir ($pattern)"
  run-clang-tidy-14 -quiet -j "$jobs" -p "$dir" "^$root/$pattern" >"$dir/lint-tidy.log" 2>&1 ||
    tidy_failed=1
  # The run prints every command and clang's warning counts, in colour; show the findings only.
  sed 's/\x1b\[[0-9;]*m//g' "$dir/lint-tidy.log" |
    grep -vE '^(clang-tidy-14 |[0-9]+ warnings?( and [0-9]+ errors?)? generated\.|Error while processing)' ||
    true
}
tidy build-lint 'apps/desktop/(src|tests|bench|tools|rules)/'
tidy build-lint-fuzz 'apps/desktop/fuzz/'

if [ $layers_failed -ne 0 ] || [ $format_failed -ne 0 ] || [ $tidy_failed -ne 0 ]; then
  echo "lint: findings above (layers $layers_failed, clang-format $format_failed, clang-tidy" \
    "$tidy_failed)" >&2
  exit 1
fi
echo "lint: clean"
