#!/bin/sh
# Runs one case file through the shell driver in a private home (data, config, runtime
# directories) with a stub as the system's handler for https, http, mailto and velmora URLs,
# then compares the output with the expected lines. Run it inside a session bus and a display:
#   dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" sh run_case.sh DRIVER CHECK CASES EXPECTED [DRIVER ARGS...]
# (the driver arguments name the apps a case may start: --app NAME ARGV...; they travel in the
# environment, one a line, because the toolkit reads the driver's own command line)
set -eu
driver=$1 check=$2 cases=$3 expected=$4
shift 4
t=$(mktemp -d)
tray_pid=""
# The document portal may leave its mount behind in the runtime directory.
trap '[ -z "$tray_pid" ] || kill "$tray_pid" 2>/dev/null; fusermount -u "$t/run/doc" 2>/dev/null || true; rm -rf "$t" 2>/dev/null || true' EXIT
export HOME="$t/home" XDG_DATA_HOME="$t/data" XDG_CONFIG_HOME="$t/config" XDG_CACHE_HOME="$t/cache"
export XDG_RUNTIME_DIR="$t/run" TMPDIR="$t/tmp" GDK_BACKEND=x11
# Apps started by a case join the accessibility bus.
unset NO_AT_BRIDGE || true
mkdir -p "$HOME" "$XDG_DATA_HOME/applications" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$TMPDIR" "$t/bin"
mkdir -m 700 "$XDG_RUNTIME_DIR"
# Services the session bus starts from now on (the accessibility bus among them) keep their
# sockets in this private runtime directory, not under a home shared by parallel sessions.
# The display too: apps the bus starts (a terminal's server) open their windows on it.
dbus-update-activation-environment XDG_RUNTIME_DIR DISPLAY XAUTHORITY ||
  echo "run_case.sh: the session bus kept its runtime directory" >&2
# A panel that shows tray icons (VELMORA_E2E_TRAY_HOST: a stand-in for it), as the cases assume:
# closing the main window hides it only while a tray icon can bring it back.
if [ -n "${VELMORA_E2E_TRAY_HOST:-}" ]; then
  "$VELMORA_E2E_TRAY_HOST" > "$t/tray.txt" 2>&1 &
  tray_pid=$!
  i=0
  until grep -q ready "$t/tray.txt" 2>/dev/null; do
    i=$((i + 1))
    [ $i -lt 1200 ] || { echo "run_case.sh: the tray host did not start within 120 s" >&2; exit 1; }
    sleep 0.1
  done
fi
export VELMORA_E2E_OPENED="$t/opened.txt"
: > "$VELMORA_E2E_OPENED"
cat > "$t/bin/stub-open" <<STUB
#!/bin/sh
printf '%s\n' "\$1" >> "$VELMORA_E2E_OPENED"
STUB
chmod +x "$t/bin/stub-open"
cat > "$XDG_DATA_HOME/applications/velmora-e2e-stub.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=stub handler
Exec=$t/bin/stub-open %u
MimeType=x-scheme-handler/https;x-scheme-handler/http;x-scheme-handler/mailto;x-scheme-handler/tel;x-scheme-handler/velmora;
DESKTOP
cat > "$XDG_CONFIG_HOME/mimeapps.list" <<MIME
[Default Applications]
x-scheme-handler/https=velmora-e2e-stub.desktop
x-scheme-handler/http=velmora-e2e-stub.desktop
x-scheme-handler/mailto=velmora-e2e-stub.desktop
x-scheme-handler/tel=velmora-e2e-stub.desktop
x-scheme-handler/velmora=velmora-e2e-stub.desktop
MIME
status=0
VELMORA_E2E_APPS=$(printf '%s\n' "$@")
export VELMORA_E2E_APPS
"$driver" "$cases" > "$t/actual.txt" || status=$?
cat "$t/actual.txt"
"$check" "$expected" "$t/actual.txt"
exit $status
