"""The same walk as raw_walks' per-node walk, with pyatspi (the peer a user would script).

Usage: /usr/bin/python3 pyatspi_walk.py PID RUNS   -> "nodes=N ms=M" per run."""
import sys
import time

import pyatspi

MAX_CHILDREN = 60


def walk(acc, depth):
    role = acc.getRole()
    _ = (acc.name, acc.description, acc.getState())
    try:
        comp = acc.queryComponent()
        comp.getExtents(pyatspi.DESKTOP_COORDS)
    except NotImplementedError:
        pass
    try:
        action = acc.queryAction()
        for i in range(action.nActions):
            action.getName(i)
    except NotImplementedError:
        pass
    if role != pyatspi.ROLE_PASSWORD_TEXT:
        try:
            acc.queryText().getText(0, -1)
        except NotImplementedError:
            pass
    nodes = 1
    if depth < 50:
        for i in range(min(acc.childCount, MAX_CHILDREN)):
            child = acc.getChildAtIndex(i)
            if child is not None:
                nodes += walk(child, depth + 1)
    return nodes


def front_window(app):
    first = None
    for i in range(app.childCount):
        w = app.getChildAtIndex(i)
        if w is None:
            continue
        if w.getState().contains(pyatspi.STATE_ACTIVE):
            return w
        first = first or w
    return first


def main():
    pid, runs = int(sys.argv[1]), int(sys.argv[2])
    desktop = pyatspi.Registry.getDesktop(0)
    app = next(a for a in desktop if a is not None and a.get_process_id() == pid)
    for _ in range(runs):
        start = time.monotonic()
        nodes = walk(front_window(app), 0)
        print("nodes=%d ms=%.1f" % (nodes, (time.monotonic() - start) * 1000), flush=True)


if __name__ == "__main__":
    main()
