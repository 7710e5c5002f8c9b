#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing the shell need, when any
# is missing. Needs root (or sudo).
set -euo pipefail

PACKAGES=(
  # build
  g++ make cmake pkg-config git ca-certificates
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # the shell and its platform layer
  libwebkit2gtk-4.1-dev libgtk-3-dev libayatana-appindicator3-dev libkeybinder-3.0-dev
  libnotify-dev libatspi2.0-dev at-spi2-core libx11-dev libxss-dev
  libicu-dev libpcre2-dev libasio-dev libbrotli-dev libssl-dev libsodium-dev
  libcurl4-openssl-dev
  # running and end-to-end testing: a session bus, a virtual display, a window manager,
  # a notification server, real apps to read, key presses, screenshots
  dbus dbus-x11 xvfb xauth x11-utils openbox notification-daemon xdotool imagemagick
  gtk-3-examples zenity zsh minisign webkit2gtk-driver python3 python3-pyatspi
  # real apps the never list and the browser list are tried on: a terminal, a keyring manager,
  # a settings panel and a browser (about 88 MB to download, firefox-esr 80 MB of it)
  gnome-terminal seahorse xfce4-settings firefox-esr
  # packaging and the sanitizer runtime
  dpkg-dev fakeroot file clang libclang-rt-14-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
echo "installing: ${missing[*]}"
$SUDO apt-get update
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
