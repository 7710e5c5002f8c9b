#!/usr/bin/python3
"""The peer of the side-by-side start-up benchmark: a pywebview (GTK backend) program doing what
the shell does — one window on the same web build, and the page asking the status command of the
Python side once it has loaded. pywebview has no custom scheme, so it serves the build from its
own loopback HTTP server; its page calls go out through the document title and their answers come
back through a check every 100 ms, as the library does it.

  pywebview_peer.py WEB_DIST startup       ms from $VELMORA_BENCH_T0_NS (CLOCK_REALTIME, set by the
                                           launcher just before the start) to the page's first
                                           answer of local_exec_status
  pywebview_peer.py WEB_DIST roundtrip N   {"medianUs":…,"meanUs":…,"calls":N} of N sequential calls
  pywebview_peer.py WEB_DIST idle          prints "ready" after the first answer, then stays idle

Needs Debian's python3-webview (with gir1.2-webkit2-4.0) and /usr/bin/python3.
"""
import json
import os
import sys
import threading
import time

import webview

STATUS = {"deviceId": "dev_00000000000000000000000000000000", "policy": "ask"}


def t0_ms():
    return int(os.environ.get("VELMORA_BENCH_T0_NS", "0")) / 1e6


class Api:
    def __init__(self):
        self.window = None
        self.mode = None
        self.done = threading.Event()

    def local_exec_status(self):
        return json.dumps(STATUS)

    # The page's report; arrives at once (the page-to-Python direction needs no check).
    def report(self, value):
        if self.mode == "startup":
            print("%.2f" % (time.clock_gettime_ns(time.CLOCK_REALTIME) / 1e6 - t0_ms()), flush=True)
        elif self.mode == "roundtrip":
            print(value, flush=True)
        else:
            print("ready", flush=True)
            return
        self.done.set()


STARTUP_JS = """
window.pywebview.api.local_exec_status().then(r => {
  JSON.parse(r);
  window.pywebview.api.report('');
});
1;
"""

ROUNDTRIP_JS = """
(async () => {
  const api = window.pywebview.api;
  for (let i = 0; i < 3; i++) await api.local_exec_status();
  const t = [];
  for (let i = 0; i < %d; i++) {
    const s = performance.now(); JSON.parse(await api.local_exec_status());
    t.push(performance.now() - s);
  }
  t.sort((a, b) => a - b);
  const mean = t.reduce((a, b) => a + b, 0) / t.length;
  api.report(JSON.stringify({medianUs: Math.round(t[t.length >> 1] * 1000),
                             meanUs: Math.round(mean * 1000), calls: t.length}));
})();
1;
"""


def drive(window, api, script):
    # The bridge is in the page once `loaded` is set (pywebview injects it when loading ends).
    window.loaded.wait()
    window.evaluate_js(script)
    if api.mode != "idle":
        api.done.wait()
        window.destroy()


def main():
    if len(sys.argv) < 3 or sys.argv[2] not in ("startup", "roundtrip", "idle"):
        print(__doc__, file=sys.stderr)
        return 2
    dist, mode = sys.argv[1], sys.argv[2]
    calls = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    api = Api()
    api.mode = mode
    window = webview.create_window("velmora peer", url=os.path.join(dist, "index.html"),
                                   js_api=api, width=1280, height=820)
    api.window = window
    script = ROUNDTRIP_JS % calls if mode == "roundtrip" else STARTUP_JS
    webview.start(drive, (window, api, script), gui="gtk", http_server=True)
    sys.stdout.flush()
    os._exit(0)  # the HTTP server's thread would keep the interpreter


if __name__ == "__main__":
    sys.exit(main())
