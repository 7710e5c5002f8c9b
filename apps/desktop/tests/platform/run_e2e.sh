#!/bin/sh
# Runs one end-to-end test program inside its own session bus (which brings up the
# accessibility bus) and a virtual X display. The test starts the window manager and the apps.
set -eu
if [ -z "${VELMORA_E2E_INNER:-}" ]; then
  export VELMORA_E2E_INNER=1
  # The accessibility bus puts its socket under XDG_RUNTIME_DIR (else under ~/.cache, shared by
  # every session of the user): a directory of our own keeps parallel sessions apart.
  XDG_RUNTIME_DIR=$(mktemp -d)
  export XDG_RUNTIME_DIR
  # The document portal may leave its mount ("doc") behind: unmount it, and never fail on clean-up.
  trap 'fusermount -u "$XDG_RUNTIME_DIR/doc" 2>/dev/null || true; rm -rf "$XDG_RUNTIME_DIR" 2>/dev/null || true' EXIT
  dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" "$0" "$@"
  exit $?
fi
export GDK_BACKEND=x11
unset NO_AT_BRIDGE || true
exec "$@"
