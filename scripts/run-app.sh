#!/bin/sh
# Builds velmora if needed and starts it: on the user's display when there is one, otherwise
# inside a private session bus and a virtual display (Xvfb), where it keeps running until
# stopped. Build directory: $VELMORA_BUILD_DIR, default build/ at the repository's root.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELMORA_BUILD_DIR:-$root/build}
"$root/scripts/deps.sh"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DVELMORA_GUI=ON
fi
cmake --build "$build" --target velmora -j"$(nproc)"
app="$build/apps/desktop/src/velmora"
export GDK_BACKEND=x11
if [ -n "${DISPLAY:-}" ]; then
  exec "$app" "$@"
fi
echo "No DISPLAY: starting velmora on a virtual display (Xvfb) inside its own session bus." >&2
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" "$app" "$@"
