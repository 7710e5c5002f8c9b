#!/usr/bin/env bash
# Runs the README's test command on a clean clone of this repository's current commit inside a
# fresh Debian 12 root: made by mmdebstrap from Debian's packages with nothing in it but apt, git
# and certificates, so that whatever this machine already has cannot help the run, and
# scripts/deps.sh has to bring in the rest. Needs root.
#   scripts/fresh-root.sh [--keep] [--apt-cache DIR] [COMMAND...]   default command: scripts/test.sh
# The command runs from the clone's top directory (/src/velmora in the root) as the root's "/",
# contained: in a mount namespace of its own, where the root replaces this machine's file tree
# (pivot_root, the old tree unmounted), in a pid namespace of its own with its own /proc (it sees
# none of this machine's processes), with a /dev of its own holding only null, zero, full, random,
# urandom, tty, pts and shm, /sys and /proc/sys read-only, and fresh /tmp and /run. The first
# process of the pid namespace waits for the command; when it ends the kernel ends every other
# process of the run, and so do the mounts, however the run ends, before this script answers.
# The command's output is shown as it runs and its exit status is the script's. The clone shares
# no file with this repository (--no-local); uncommitted changes are not part of the run.
# --apt-cache DIR keeps the packages apt downloads in DIR (a directory of this machine) for the
# next root: apt checks every package it takes from there against the root's own package lists.
# The root is made in a new directory under $TMPDIR (default /tmp) and removed afterwards;
# --keep leaves it there and prints where it is.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

keep=0
apt_cache=""
while [ $# -gt 0 ]; do
  case $1 in
    --keep) keep=1 ;;
    --apt-cache)
      [ $# -ge 2 ] || { echo "fresh-root: --apt-cache needs a directory" >&2; exit 2; }
      mkdir -p "$2"
      apt_cache=$(realpath "$2")
      shift
      ;;
    *) break ;;
  esac
  shift
done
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

# Resolved, as /proc/self/mountinfo names mount points (the guard below compares with it).
work=$(realpath "$(mktemp -d "${TMPDIR:-/tmp}/velmora-fresh-root.XXXXXX")")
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
cache_hooks=()
if [ -n "$apt_cache" ]; then
  cache_hooks=(--skip=essential/unlink --setup-hook='mkdir -p "$1"/var/cache/apt/archives'
    --setup-hook="sync-in $apt_cache /var/cache/apt/archives/"
    --customize-hook="sync-out /var/cache/apt/archives $apt_cache")
fi
if ! mmdebstrap --variant=apt --include=git,ca-certificates --dpkgopt=force-unsafe-io \
    "${cache_hooks[@]}" bookworm "$root" \
    "deb $mirror bookworm main" "deb $mirror bookworm-updates main" \
    "deb $security bookworm-security main" </dev/null >"$work/mmdebstrap.log" 2>&1; then
  cat "$work/mmdebstrap.log" >&2
  say "mmdebstrap failed"
  exit 1
fi

mkdir -p "$root/src"
# --no-local: objects are copied, never hard-linked to this repository's files.
git clone -q --no-local --no-checkout "$repo" "$root/src/velmora"
git -C "$root/src/velmora" checkout -q --detach "$commit"
cp /etc/resolv.conf "$root/etc/resolv.conf"

say "running '$*' on $commit"
status=0
# The outer shell makes the mounts and turns the root into "/"; as the first process of the new pid
# namespace it then becomes the root's own shell, which runs the command as its child and reaps
# whatever is left to it. --kill-child: if unshare is killed, so is the namespace.
unshare --mount --propagation private --ipc --pid --fork --kill-child -- /bin/bash -euc '
  r=$1
  cache=$2
  shift 2
  mount --bind "$r" "$r"
  mount -t proc -o nosuid,nodev,noexec proc "$r/proc"
  mount --bind "$r/proc/sys" "$r/proc/sys"
  mount -o remount,bind,ro,nosuid,nodev,noexec "$r/proc/sys"
  [ ! -e "$r/proc/sysrq-trigger" ] || mount --bind /dev/null "$r/proc/sysrq-trigger"
  mount -t sysfs -o ro,nosuid,nodev,noexec sysfs "$r/sys"
  mount -t tmpfs -o mode=755,nosuid,size=64m tmpfs "$r/dev"
  mknod -m 666 "$r/dev/null" c 1 3
  mknod -m 666 "$r/dev/zero" c 1 5
  mknod -m 666 "$r/dev/full" c 1 7
  mknod -m 666 "$r/dev/random" c 1 8
  mknod -m 666 "$r/dev/urandom" c 1 9
  mknod -m 666 "$r/dev/tty" c 5 0
  mkdir "$r/dev/pts" "$r/dev/shm"
  mount -t devpts -o newinstance,ptmxmode=0666,mode=620,nosuid,noexec devpts "$r/dev/pts"
  ln -s pts/ptmx "$r/dev/ptmx"
  ln -s /proc/self/fd "$r/dev/fd"
  ln -s /proc/self/fd/0 "$r/dev/stdin"
  ln -s /proc/self/fd/1 "$r/dev/stdout"
  ln -s /proc/self/fd/2 "$r/dev/stderr"
  mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$r/dev/shm"
  mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$r/tmp"
  mount -t tmpfs -o mode=755,nosuid,nodev tmpfs "$r/run"
  [ -z "$cache" ] || mount --bind "$cache" "$r/var/cache/apt/archives"
  cd "$r"
  mkdir -p .host
  pivot_root . .host
  cd /
  /.host/usr/bin/umount -l /.host
  rmdir /.host
  # A login shell of the root: the PATH it sets, and nothing else from this machine.
  exec /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}" \
    ${CI:+CI="$CI"} DEBIAN_FRONTEND=noninteractive \
    /bin/bash -lc "cd /src/velmora || exit; status=0; \"\$@\" || status=\$?; exit \$status" _ "$@"
' _ "$root" "$apt_cache" "$@" || status=$?
if [ $status -ne 0 ]; then
  say "'$*' failed in the fresh root (exit $status); its output is above"
  exit $status
fi
say "'$*' passed in the fresh root"
