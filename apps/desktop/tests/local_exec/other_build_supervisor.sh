#!/bin/sh
# Stands in for the command runner's supervisor of another build: it greets with another version
# of the protocol, or, with a file "silent" beside it, not at all (a build from before the
# greeting). Either way it would wait for ever.
if [ -e "${0%/*}/silent" ]; then exec /bin/sleep 30; fi
printf '\001\000\000\000' >&3
exec /bin/sleep 30
