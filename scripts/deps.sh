#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing the shell need (the
# sanitizer, fuzz and ThreadSanitizer jobs, the benchmarks and the fresh-root check included),
# when any is missing. Needs root (or sudo). Waits for another apt or dpkg run to finish.
set -euo pipefail

PACKAGES=(
  # build
  g++ make cmake pkg-config git ca-certificates
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # the shell and its platform layer
  libwebkit2gtk-4.1-dev libgtk-3-dev libayatana-appindicator3-dev libkeybinder-3.0-dev
  libnotify-dev libatspi2.0-dev at-spi2-core libx11-dev libxss-dev
  libicu-dev libpcre2-dev libasio-dev libbrotli-dev libssl-dev libsodium-dev
  libsoup-3.0-dev
  nlohmann-json3-dev
  # running and end-to-end testing: a session bus, a virtual display, a window manager,
  # real apps to read, key presses, the screen's size, screenshots
  dbus xvfb xauth x11-utils openbox xdotool imagemagick
  gtk-3-examples zenity zsh minisign python3 python3-pyatspi
  # real apps the never list and the browser list are tried on: a terminal, a keyring manager,
  # a settings panel and a browser (about 88 MB to download, firefox-esr 80 MB of it)
  gnome-terminal seahorse xfce4-settings firefox-esr
  # packaging and its checks, and clang with its sanitizer and fuzzer runtime
  dpkg-dev file lintian desktop-file-utils clang libclang-rt-14-dev
  # the lint (scripts/lint.sh)
  clang-format clang-tidy
  # the fresh-root check (scripts/fresh-root.sh)
  mmdebstrap
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
echo "installing: ${missing[*]}"
# Another apt or dpkg run (an unattended upgrade, a second build) holds the lock: wait for it.
wait_lock=(-o DPkg::Lock::Timeout=900)
$SUDO apt-get "${wait_lock[@]}" update
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get "${wait_lock[@]}" install -y --no-install-recommends \
  "${missing[@]}"
