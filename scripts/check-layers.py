#!/usr/bin/env python3
"""Checks the #include edges between the source layers against their table.

    scripts/check-layers.py [SRC_DIR]      (default: apps/desktop/src; the table is SRC_DIR/LAYERS)

Every .cpp, .hpp and .cpp.in file under SRC_DIR belongs to one unit of the table: the most specific
pattern that matches it (a file's own path before a "folder/*.hpp" pattern before the deepest
"folder/"). Each #include of one of our headers ("..." or <...> naming a file under SRC_DIR or its
parent folder) is resolved to the unit that holds the header, and an edge to another unit must be
in the includer's "may use" list. A quoted include that names no such file is an error as well, so
that nothing slips past the check. Prints one line per finding and exits 1 when there is any.
"""

import fnmatch
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
SOURCE_SUFFIXES = (".cpp", ".hpp", ".cpp.in")


class Table:
    def __init__(self, path):
        self.path = path
        self.uses = {}  # unit -> list of units it may use
        self.errors = []
        self._read()

    def _read(self):
        with open(self.path, encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                line = line.split("#", 1)[0].strip()
                if not line:
                    continue
                unit, *uses = line.split()
                if unit in self.uses:
                    self.errors.append(f"{self.path}:{number}: {unit} is listed twice")
                self.uses[unit] = [] if uses == ["-"] else uses
        for unit, uses in self.uses.items():
            for used in uses:
                if used not in self.uses:
                    self.errors.append(f"{self.path}: {unit} may use {used}, which is no unit")
        cycle = self._cycle()
        if cycle:
            self.errors.append(f"{self.path}: the layers form a cycle: {' -> '.join(cycle)}")

    def _cycle(self):
        state = {}

        def visit(unit, trail):
            state[unit] = "open"
            for used in self.uses.get(unit, []):
                if state.get(used) == "open":
                    return trail[trail.index(used):] + [used]
                if used not in state:
                    found = visit(used, trail + [used])
                    if found:
                        return found
            state[unit] = "done"
            return None

        for unit in self.uses:
            if unit not in state:
                found = visit(unit, [unit])
                if found:
                    return found
        return None

    def unit_of(self, rel):
        """The most specific unit holding the path `rel` (relative to its root), or None."""
        best, best_rank = None, None
        for unit in self.uses:
            if unit.endswith("/"):
                if not rel.startswith(unit):
                    continue
                rank = (0, len(unit))
            elif "*" in unit:
                folder = os.path.dirname(unit)
                if os.path.dirname(rel) != folder or not fnmatch.fnmatchcase(rel, unit):
                    continue
                rank = (1, len(unit))
            elif rel == unit:
                rank = (2, len(unit))
            else:
                continue
            if best_rank is None or rank > best_rank:
                best, best_rank = unit, rank
        return best

    def may_use_text(self, unit):
        uses = self.uses[unit]
        return ", ".join(uses) if uses else "nothing but itself"


def sources(src):
    for folder, dirs, files in os.walk(src):
        dirs.sort()
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                path = os.path.join(folder, name)
                yield path, os.path.relpath(path, src).replace(os.sep, "/")


def resolve(roots, included):
    """The included path when it names a file under one of the roots, else None."""
    for root in roots:
        if os.path.isfile(os.path.join(root, included)):
            return os.path.normpath(included).replace(os.sep, "/")
    return None


def shown(path):
    rel = os.path.relpath(path)
    return path if rel.startswith("..") else rel


def check(src):
    table = Table(os.path.join(src, "LAYERS"))
    findings = list(table.errors)
    roots = [src, os.path.dirname(os.path.abspath(src))]
    files = edges = 0
    for path, rel in sources(src):
        files += 1
        unit = table.unit_of(rel)
        if unit is None:
            findings.append(f"{shown(path)}: in no layer of {shown(table.path)}")
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                quote, included = match.groups()
                target = resolve(roots, included)
                where = f"{shown(path)}:{number}"
                if target is None:
                    if quote == '"':
                        findings.append(f'{where}: "{included}" names no file of ours')
                    continue
                edges += 1
                used = table.unit_of(target)
                if used is None:
                    findings.append(f'{where}: "{included}" is in no layer of {shown(table.path)}')
                elif used != unit and used not in table.uses[unit]:
                    findings.append(
                        f'{where}: wrong layer: {unit} -> {used} ("{included}"); '
                        f"{unit} may use: {table.may_use_text(unit)}")
    return findings, files, edges, table.path


def main(argv):
    if len(argv) > 2:
        print("usage: check-layers.py [SRC_DIR]", file=sys.stderr)
        return 2
    src = argv[1] if len(argv) == 2 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "apps", "desktop", "src")
    src = os.path.normpath(src)
    if not os.path.isfile(os.path.join(src, "LAYERS")):
        print(f"check-layers: no table {shown(os.path.join(src, 'LAYERS'))}", file=sys.stderr)
        return 2
    findings, files, edges, table = check(src)
    for finding in findings:
        print(finding)
    if findings:
        print(f"check-layers: {len(findings)} finding(s); the allowed edges are in {shown(table)}",
              file=sys.stderr)
        return 1
    print(f"check-layers: {files} files, {edges} includes of ours, every edge allowed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
