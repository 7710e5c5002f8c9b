#!/bin/sh
# Builds velmora if needed and starts it: on the user's display when there is one, otherwise
# inside a private session bus and a virtual display (Xvfb), where it keeps running until
# stopped. Build directory: $VELMORA_BUILD_DIR, default build/ at the repository's root.
# When nothing changed since the last start, it starts the program at once: the packages are
# checked again only when scripts/deps.sh changed (or a build fails), and the build runs only when
# a source is newer than the program.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELMORA_BUILD_DIR:-$root/build}
app="$build/apps/desktop/src/velmora"
deps_stamp="$build/.deps-checked"
built_stamp="$build/.run-app-built"

check_deps() {
  "$root/scripts/deps.sh" run || return 1
  mkdir -p "$build"
  touch "$deps_stamp"
}

# (Called where `set -e` does not stop the script: every step says how it went.)
build_app() {
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -DVELMORA_GUI=ON -DVELMORA_TESTS=OFF || return 1
  fi
  # Stamped with the time the build began: a file saved during the build counts as changed.
  touch "$built_stamp.new" || return 1
  cmake --build "$build" --target velmora -j"$(nproc)" || return 1
  mv "$built_stamp.new" "$built_stamp"
}

# Anything the program is made of that changed since the last build from here.
changed() {
  [ -x "$app" ] && [ -f "$built_stamp" ] || return 0
  [ -n "$(find "$root/CMakeLists.txt" "$root/apps/desktop" "$root/web" -newer "$built_stamp" \
    -type f -print 2>/dev/null | head -n 1)" ]
}

if [ ! -f "$deps_stamp" ] || [ "$root/scripts/deps.sh" -nt "$deps_stamp" ]; then
  check_deps
fi
if changed; then
  # A failed build may mean a package went missing since the last check: check, then again.
  build_app || { check_deps && build_app; } || exit 1
fi
if [ -n "${DISPLAY:-}" ]; then
  exec "$app" "$@"
fi
echo "No DISPLAY: starting velmora on a virtual display (Xvfb) inside its own session bus." >&2
# Says where the display is, so that it can be looked at from another terminal.
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" sh -c '
  echo "velmora is on DISPLAY=$DISPLAY XAUTHORITY=$XAUTHORITY; Ctrl+C stops it." >&2
  exec "$0" "$@"' "$app" "$@"
