#!/bin/sh
# Screenshots of the settings page in the light and the dark theme (run it under run_e2e.sh):
# the page follows the desktop's theme, and its status colours (green "Granted", red "Paused by
# the stop shortcut") keep at least 4.5:1 contrast against the page. The screenshots are left as
# page-light.png and page-dark.png in the working directory.
#   page_theme_e2e.sh APP
set -u
app=$1
. "$(dirname "$0")/e2e_lib.sh"
export HOME="$root/home" XDG_CONFIG_HOME="$root/config" XDG_DATA_HOME="$root/data"
export XDG_CACHE_HOME="$root/cache" TMPDIR="$root/tmp" GDK_BACKEND=x11
mkdir -p "$HOME" "$XDG_CONFIG_HOME/gtk-3.0" "$XDG_DATA_HOME/ai.velmora.desktop" "$XDG_CACHE_HOME" \
  "$TMPDIR"
# Granted (green) and paused (red): both status colours on the page at once.
gdbus call --session -d org.a11y.Bus -o /org/a11y/bus -m org.freedesktop.DBus.Properties.Set \
  org.a11y.Status IsEnabled '<true>' >/dev/null || fail "could not switch accessibility on"
printf '{"apps":{},"enabled":true,"execAckMtimeMs":null,"paused":true}\n' \
  >"$XDG_DATA_HOME/ai.velmora.desktop/local-app.json"

# Reads a PPM screenshot; prints the page's ground, the status colours found and their contrast.
# Exits 2 while the page has not drawn both colours yet, 1 when a check fails.
cat >"$root/contrast.py" <<'PY'
import collections, sys
theme, path = sys.argv[1], sys.argv[2]
data = open(path, "rb").read()
fields, pos = [], 0
while len(fields) < 4:
    while data[pos:pos + 1].isspace(): pos += 1
    end = pos
    while not data[end:end + 1].isspace(): end += 1
    fields.append(data[pos:end]); pos = end
pos += 1
w, h = int(fields[1]), int(fields[2])
assert fields[0] == b"P6" and fields[3] == b"255", "not an 8-bit PPM"
# Colours by count: the ground is the commonest; a few thousand colours stand for the whole.
counts = collections.Counter(data[pos + i:pos + i + 3] for i in range(0, w * h * 3, 3))
def lum(c):
    f = lambda v: v / 12.92 if v <= 0.03928 else ((v + 0.055) / 1.055) ** 2.4
    r, g, b = (f(v / 255) for v in c)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b
def contrast(a, b):
    la, lb = sorted((lum(a), lum(b)), reverse=True)
    return (la + 0.05) / (lb + 0.05)
ground = tuple(counts.most_common(1)[0][0])
kinds = {"red": lambda c: c[0] - max(c[1], c[2]) > 60, "green": lambda c: c[1] - max(c[0], c[2]) > 40}
# Text is drawn smoothed: its own colour is the one farthest from the ground.
dist = lambda c: sum((x - y) ** 2 for x, y in zip(c, ground))
found = {}
for name, test in kinds.items():
    hits = [tuple(c) for c, n in counts.items() if test(tuple(c))]
    if sum(counts[bytes(c)] for c in hits) >= 20: found[name] = max(hits, key=dist)
print(theme, "ground", "#%02x%02x%02x" % ground, " ".join(
    "%s #%02x%02x%02x %.2f:1" % (n, *c, contrast(c, ground)) for n, c in found.items()))
if len(found) < 2: sys.exit(2)
if (theme == "light") != (lum(ground) > 0.5): sys.exit(1)
sys.exit(0 if all(contrast(c, ground) >= 4.5 for c in found.values()) else 1)
PY

start_window_manager
for theme in light dark; do
  dark=0
  [ $theme = dark ] && dark=1
  printf '[Settings]\ngtk-application-prefer-dark-theme=%s\n' $dark \
    >"$XDG_CONFIG_HOME/gtk-3.0/settings.ini"
  "$app" >"$log" 2>&1 &
  app_pid=$!
  pids="$pids $app_pid"
  wait_for "xdotool search --onlyvisible --pid $app_pid --name '^velmora\$' >'$root/win' 2>/dev/null" ||
    fail "$theme: the main window did not show"
  win=$(head -n 1 "$root/win")
  # Until the page is drawn (the verdict's status 2), within a generous deadline of 120 s.
  status=2
  i=0
  while [ $status -eq 2 ] && [ $i -lt 600 ]; do
    if /usr/bin/import -window "$win" -depth 8 "$root/page.ppm" 2>/dev/null; then
      /usr/bin/python3 "$root/contrast.py" $theme "$root/page.ppm" >"$root/verdict"
      status=$?
    fi
    i=$((i + 1))
    [ $status -eq 2 ] && sleep 0.2
  done
  cat "$root/verdict"
  /usr/bin/import -window "$win" "page-$theme.png" 2>/dev/null
  [ $status -eq 0 ] || fail "$theme: $(cat "$root/verdict")"
  terminate "$app_pid"
done
echo "page in light and dark: ok"
