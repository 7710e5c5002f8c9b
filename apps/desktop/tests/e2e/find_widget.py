#!/usr/bin/python3
# Finds a widget of a running app over the accessibility bus and prints where to click it.
#   find_widget.py PID NAME        "X Y": the centre of the first showing widget named NAME
#   find_widget.py PID --frame     the name of the app's first showing frame
#   find_widget.py PID --count NAME  how many showing widgets outside the page are named NAME
# Exits 1 when there is none (the caller polls). The web page's own tree is not walked.
import sys

import pyatspi

SKIP = {"document web", "document frame"}


def app_of(pid):
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        try:
            if app is not None and app.get_process_id() == pid:
                return app
        except Exception:
            continue
    return None


def showing(acc):
    return acc.getState().contains(pyatspi.STATE_SHOWING)


def walk(acc, depth=0):
    if acc is None or depth > 40:
        return
    yield acc
    try:
        if acc.getRoleName() in SKIP:
            return
        children = [acc.getChildAtIndex(i) for i in range(acc.childCount)]
    except Exception:
        return
    for child in children:
        yield from walk(child, depth + 1)


def main():
    pid = int(sys.argv[1])
    app = app_of(pid)
    if app is None:
        return 1
    if sys.argv[2] == "--frame":
        for acc in walk(app):
            if acc.getRoleName() == "frame" and showing(acc):
                print(acc.name)
                return 0
        return 1
    if sys.argv[2] == "--count":
        print(sum(1 for n in walk(app) if n.name == sys.argv[3] and showing(n)))
        return 0
    for acc in walk(app):
        if acc.name == sys.argv[2] and showing(acc):
            box = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            if box.width > 0 and box.height > 0:
                print(box.x + box.width // 2, box.y + box.height // 2)
                return 0
    return 1


if __name__ == "__main__":
    sys.exit(main())
