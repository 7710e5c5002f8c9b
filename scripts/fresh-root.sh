#!/usr/bin/env bash
# Runs the README's test command on a clean clone of this repository's current commit inside a
# fresh Debian 12 root: made by mmdebstrap from Debian's packages with nothing in it but apt, git
# and certificates, so that whatever this machine already has cannot help the run, and
# scripts/deps.sh has to bring in the rest. Needs root.
#   scripts/fresh-root.sh [--keep] [COMMAND...]     default command: scripts/test.sh
# The command runs from the clone's top directory (/src/velmora in the root), in a private mount
# namespace with /proc, /sys, /dev, /dev/shm, /tmp and /run mounted: every mount ends with the
# namespace, however the run ends. Its output is shown as it runs and its exit status is the
# script's. Uncommitted changes are not part of the run.
# The root is made in a new directory under $TMPDIR (default /tmp) and removed afterwards;
# --keep leaves it there and prints where it is.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

keep=0
if [ "${1:-}" = "--keep" ]; then
  keep=1
  shift
fi
[ $# -gt 0 ] || set -- scripts/test.sh

say() { echo "fresh-root: $*" >&2; }
[ "$(id -u)" -eq 0 ] || { say "needs root (mmdebstrap, unshare and chroot)"; exit 2; }

commit=$(git rev-parse HEAD)
[ -z "$(git status --porcelain --untracked-files=no)" ] ||
  say "the work tree has uncommitted changes: they are not part of the run"

apt_get() { DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 "$@"; }
if ! command -v mmdebstrap >/dev/null; then
  say "installing mmdebstrap"
  apt_get update
  apt_get install -y --no-install-recommends mmdebstrap
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-fresh-root.XXXXXX")
root="$work/root"
cleanup() {
  if [ $keep -eq 1 ]; then
    say "root kept at $root"
    return
  fi
  # The mounts belong to the namespace of the run, so none should be left; never remove a tree
  # that still has one (it could be /dev or /sys).
  local mounts=/proc/self/mountinfo
  if awk -v w="$work/" 'index($5 "/", w) == 1 { found = 1 } END { exit !found }' "$mounts"; then
    say "something is still mounted under $work: not removing it"
    return
  fi
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# What a fresh Debian 12 machine points apt at. The root is thrown away after the run, so dpkg
# need not sync every file it unpacks (in the root's own installs too).
mirror=http://deb.debian.org/debian
security=http://deb.debian.org/debian-security
say "making a Debian 12 root in $root"
if ! mmdebstrap --variant=apt --include=git,ca-certificates --dpkgopt=force-unsafe-io \
    bookworm "$root" \
    "deb $mirror bookworm main" "deb $mirror bookworm-updates main" \
    "deb $security bookworm-security main" </dev/null >"$work/mmdebstrap.log" 2>&1; then
  cat "$work/mmdebstrap.log" >&2
  say "mmdebstrap failed"
  exit 1
fi

mkdir -p "$root/src"
git clone -q --no-checkout "$repo" "$root/src/velmora"
git -C "$root/src/velmora" checkout -q --detach "$commit"
cp /etc/resolv.conf "$root/etc/resolv.conf"

say "running '$*' on $commit"
status=0
unshare --mount --propagation private -- /bin/bash -euc '
  r=$1
  shift
  mount -t proc proc "$r/proc"
  mount --rbind /sys "$r/sys"
  mount --rbind /dev "$r/dev"
  mount -t tmpfs -o mode=1777 tmpfs "$r/dev/shm"
  mount -t tmpfs -o mode=1777 tmpfs "$r/tmp"
  mount -t tmpfs -o mode=755 tmpfs "$r/run"
  # A login shell in the root: the PATH it sets, and nothing else from this machine.
  exec chroot "$r" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}" \
    ${CI:+CI="$CI"} DEBIAN_FRONTEND=noninteractive \
    /bin/bash -lc "cd /src/velmora && exec \"\$@\"" _ "$@"
' _ "$root" "$@" || status=$?
if [ $status -ne 0 ]; then
  say "'$*' failed in the fresh root (exit $status); its output is above"
  exit $status
fi
say "'$*' passed in the fresh root"
