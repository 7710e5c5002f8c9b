#!/usr/bin/env bash
# The layer check (scripts/check-layers.py): the real tree passes, and a wrong include, an include
# of no file, a file in no layer and a table that names no unit or goes round in a cycle are each
# reported with the file, the line, the edge and what the layer may use.
#   check_layers_test.sh REPO_ROOT
set -euo pipefail
repo=$(cd "${1:?usage: check_layers_test.sh REPO_ROOT}" && pwd)
checker=$repo/scripts/check-layers.py
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

fail() {
  echo "FAIL: $*" >&2
  failed=1
}

# Runs the checker on `dir`; fails unless it exits with `want` and prints every expected line.
expect() {
  local name=$1 dir=$2 want=$3
  shift 3
  local out rc=0
  out=$(cd "$work" && python3 "$checker" "$dir" 2>&1) || rc=$?
  [ "$rc" -eq "$want" ] || fail "$name: exit $rc, wanted $want; output:"$'\n'"$out"
  local line
  for line in "$@"; do
    grep -qxF -- "$line" <<<"$out" || fail "$name: no line '$line' in:"$'\n'"$out"
  done
}

# The real tree, as the lint checks it.
expect "the real tree" "$repo/apps/desktop/src" 0

# The real tree and table, with one wrong include added: core reaching up into the command runner.
mkdir "$work/real"
cp -r "$repo/apps/desktop/src" "$repo/apps/desktop/rules" "$work/real/"
clock_line=$(($(wc -l <"$work/real/src/core/clock.cpp") + 1))
echo '#include "local_exec/exec_run.hpp"' >>"$work/real/src/core/clock.cpp"
expect "core including local_exec" real/src 1 \
  "real/src/core/clock.cpp:$clock_line: wrong layer: core/ -> local_exec/ (\"local_exec/exec_run.hpp\"); core/ may use: nothing but itself"
out=$(cd "$work" && python3 "$checker" real/src 2>/dev/null || true)
[ "$(wc -l <<<"$out")" -eq 1 ] || fail "core including local_exec: expected 1 finding, got:"$'\n'"$out"

# A small tree of its own for the other findings.
make_tree() {
  local dir=$work/$1
  mkdir -p "$dir/src/core" "$dir/src/lib" "$dir/src/platform/gtk" "$dir/src/stray" "$dir/rules"
  cat >"$dir/src/LAYERS" <<'TABLE'
# unit           may use
core/            -
platform/*.hpp   core/
platform/gtk/    platform/*.hpp core/
lib/             platform/*.hpp core/
rules/           -
main.cpp         lib/
TABLE
  printf '#pragma once\n' >"$dir/src/core/value.hpp"
  printf '#pragma once\n#include "core/value.hpp"\n' >"$dir/src/platform/shell.hpp"
  printf '#pragma once\n#include "platform/shell.hpp"\n' >"$dir/src/platform/gtk/window.hpp"
  printf '#pragma once\n#include "platform/shell.hpp"\n#include <string>\n' >"$dir/src/lib/run.hpp"
  printf '#include "lib/run.hpp"\nint main() {}\n' >"$dir/src/main.cpp"
  printf '#pragma once\n' >"$dir/rules/data.hpp"
}

make_tree clean
rm -r "$work/clean/src/stray"
expect "a tree whose includes all follow the table" clean/src 0

make_tree wrong
printf '#include "core/value.hpp"\n#include "lib/run.hpp"\n' >"$work/wrong/src/core/value.cpp"
printf '#include <lib/run.hpp>\n' >"$work/wrong/src/platform/gtk/window.cpp"
printf '#pragma once\n#include "platform/gtk/window.hpp"\n' >"$work/wrong/src/platform/broken.hpp"
printf '#include "rules/data.hpp"\n#include "lib/gone.hpp"\n' >"$work/wrong/src/lib/run.cpp"
printf '#include "core/value.hpp"\n' >"$work/wrong/src/stray/odd.cpp"
expect "wrong includes" wrong/src 1 \
  'wrong/src/core/value.cpp:2: wrong layer: core/ -> lib/ ("lib/run.hpp"); core/ may use: nothing but itself' \
  'wrong/src/platform/gtk/window.cpp:1: wrong layer: platform/gtk/ -> lib/ ("lib/run.hpp"); platform/gtk/ may use: platform/*.hpp, core/' \
  'wrong/src/platform/broken.hpp:2: wrong layer: platform/*.hpp -> platform/gtk/ ("platform/gtk/window.hpp"); platform/*.hpp may use: core/' \
  'wrong/src/lib/run.cpp:1: wrong layer: lib/ -> rules/ ("rules/data.hpp"); lib/ may use: platform/*.hpp, core/' \
  'wrong/src/lib/run.cpp:2: "lib/gone.hpp" names no file of ours' \
  'wrong/src/stray/odd.cpp: in no layer of wrong/src/LAYERS'
# Only the faults are reported: the allowed includes beside them are not.
out=$(cd "$work" && python3 "$checker" wrong/src 2>/dev/null || true)
[ "$(wc -l <<<"$out")" -eq 6 ] || fail "wrong includes: expected 6 findings, got:"$'\n'"$out"

make_tree table
rm -r "$work/table/src/stray"
cat >>"$work/table/src/LAYERS" <<'TABLE'
main.cpp         lib/
tools/           nowhere/
a/               b/
b/               a/
TABLE
expect "a bad table" table/src 1 \
  'table/src/LAYERS:8: main.cpp is listed twice' \
  'table/src/LAYERS: tools/ may use nowhere/, which is no unit' \
  'table/src/LAYERS: the layers form a cycle: a/ -> b/ -> a/'

exit $failed
