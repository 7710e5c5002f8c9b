#!/bin/sh
# A terminal that claims to be another app: its own terminal server under the application id
# org.example.Notes and the window class "Notes", with one window. The server is this process
# (exec), so stopping it stops the terminal.
#   disguised_terminal.sh SERVER CLIENT
set -eu
server=$1 client=$2
# The client asks the server for a window once the server owns its name on the session bus.
(
  tries=0
  until gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner org.example.Notes 2>/dev/null | grep -q true; do
    tries=$((tries + 1))
    [ "$tries" -lt 300 ] || exit 1
    sleep 0.1
  done
  exec "$client" --app-id org.example.Notes
) &
exec "$server" --app-id org.example.Notes --class Notes --name notes
