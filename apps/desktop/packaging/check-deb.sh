#!/bin/sh
# Builds the Debian package from a configured and built tree and checks what it holds.
#   check-deb.sh BUILD_DIR            build with `cpack -G DEB` and check the contents
#   check-deb.sh BUILD_DIR --install  also install it with dpkg -i, check the installed files,
#                                     and remove it again (root; only when it was not installed)
set -eu
build_dir=$1
mode=${2:-}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

fail() { echo "check-deb: $*" >&2; exit 1; }

cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 ||
  { cat "$out/cpack.log" >&2; fail "cpack failed"; }
deb=$(ls "$out"/velmora-desktop_*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || fail "no package was made"

contents=$(dpkg-deb -c "$deb")
for f in ./usr/bin/velmora-desktop \
         ./usr/libexec/velmora/velmora-run-supervisor \
         ./usr/share/applications/ai.velmora.desktop.desktop \
         ./usr/share/icons/hicolor/32x32/apps/velmora-desktop.png \
         ./usr/share/icons/hicolor/128x128/apps/velmora-desktop.png \
         ./usr/share/icons/hicolor/256x256/apps/velmora-desktop.png; do
  echo "$contents" | grep -q " $f\$" || fail "missing $f"
done
echo "$contents" | grep -q -- '-rwxr-xr-x .* ./usr/bin/velmora-desktop$' || fail "program not executable"
[ "$(dpkg-deb -f "$deb" Package)" = velmora-desktop ] || fail "wrong package name"
[ -n "$(dpkg-deb -f "$deb" Depends)" ] || fail "no dependencies were computed"
dpkg-deb -f "$deb" Recommends | grep -qw at-spi2-core || fail "at-spi2-core is not recommended"
# The desktop's caches are dpkg triggers' work: no maintainer script refreshes them by hand.
if dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -qE 'post(inst|rm)$'; then
  fail "a maintainer script is shipped; dpkg triggers refresh the desktop and icon caches"
fi
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/applications/ai.velmora.desktop.desktop \
  >"$out/entry.desktop"
grep -qx 'MimeType=x-scheme-handler/velmora;' "$out/entry.desktop" || fail "no scheme handler"
grep -qx 'Exec=velmora-desktop %u' "$out/entry.desktop" || fail "Exec does not take the URL"
grep -q '^Keywords=.' "$out/entry.desktop" || fail "the desktop entry has no Keywords"
desktop-file-validate "$out/entry.desktop" >"$out/validate.log" 2>&1 ||
  { cat "$out/validate.log" >&2; fail "desktop-file-validate found errors"; }
# Hints count too: two main categories put the entry into the menu twice.
[ ! -s "$out/validate.log" ] || { cat "$out/validate.log" >&2; fail "desktop-file-validate hints"; }

# The program is stripped (its debug symbols are not shipped), and lintian finds nothing to fix.
mkdir "$out/root"
dpkg-deb -x "$deb" "$out/root"
for f in usr/bin/velmora-desktop usr/libexec/velmora/velmora-run-supervisor; do
  file -L "$out/root/$f" | grep -q ', stripped' || fail "/$f is not stripped"
done
for f in copyright changelog.gz; do
  [ -f "$out/root/usr/share/doc/velmora-desktop/$f" ] || fail "no /usr/share/doc/velmora-desktop/$f"
done
[ "$(dpkg-deb -f "$deb" Description | wc -l)" -gt 1 ] || fail "no extended description"
# Informational tags shown too: the hardening ones (no BIND_NOW, no fortified functions) are.
lintian --no-cfg --display-info --fail-on error,warning "$deb" >"$out/lintian.log" 2>&1 ||
  { cat "$out/lintian.log" >&2; fail "lintian found errors or warnings"; }
if grep -E '^[EWIPX]: [^ ]+: hardening-' "$out/lintian.log" >&2; then
  fail "the programs lack hardening (lintian's tags above)"
fi
# One version: the program says the package's.
version=$(dpkg-deb -f "$deb" Version)
said=$(env -u DISPLAY -u WAYLAND_DISPLAY "$out/root/usr/bin/velmora-desktop" --version 2>&1) ||
  fail "velmora-desktop --version failed: $said"
[ "$said" = "velmora $version" ] || fail "velmora-desktop --version says '$said', the package $version"
env -u DISPLAY -u WAYLAND_DISPLAY "$out/root/usr/bin/velmora-desktop" --help 2>&1 | grep -q 'velmora:URL' ||
  fail "velmora-desktop --help does not name the velmora: URL argument"

if [ "$mode" = "--install" ]; then
  if dpkg-query -W -f='${Status}' velmora-desktop 2>/dev/null | grep -q 'ok installed'; then
    fail "velmora-desktop is already installed; not touching it"
  fi
  dpkg -i "$deb" >"$out/dpkg.log" 2>&1 || { cat "$out/dpkg.log" >&2; fail "dpkg -i failed"; }
  status=0
  [ -x /usr/bin/velmora-desktop ] || { echo "check-deb: program not installed" >&2; status=1; }
  [ -x /usr/libexec/velmora/velmora-run-supervisor ] ||
    { echo "check-deb: the command runs' supervisor not installed" >&2; status=1; }
  [ -f /usr/share/applications/ai.velmora.desktop.desktop ] ||
    { echo "check-deb: desktop entry not installed" >&2; status=1; }
  [ -f /usr/share/icons/hicolor/32x32/apps/velmora-desktop.png ] ||
    { echo "check-deb: icon not installed" >&2; status=1; }
  dpkg -P velmora-desktop >/dev/null 2>&1 || { echo "check-deb: dpkg -P failed" >&2; status=1; }
  [ ! -e /usr/bin/velmora-desktop ] || { echo "check-deb: program left after removal" >&2; status=1; }
  [ $status -eq 0 ] || exit 1
  echo "check-deb: $(basename "$deb") installs and removes cleanly"
else
  echo "check-deb: $(basename "$deb") holds the stripped program, desktop entry, scheme handler," \
    "icons, copyright and changelog; lintian (hardening included) and desktop-file-validate find" \
    "nothing; --version says $version"
fi
