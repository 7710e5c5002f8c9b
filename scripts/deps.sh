#!/usr/bin/env bash
# Installs the Debian 12 packages of one or more sets, by what they are for, when any is missing.
# Needs root (or sudo). Waits for another apt or dpkg run to finish.
#   scripts/deps.sh [SET...]     default: all
#   run     building and running the program (scripts/run-app.sh)
#   test    run, and what the unit, end-to-end and package tests use (scripts/test.sh)
#   dev     run, and the sanitizer, fuzz, ThreadSanitizer and lint jobs (scripts/fuzz.sh,
#           scripts/tsan.sh, scripts/lint.sh)
#   bench   run, and the benchmarks (apps/desktop/bench/run.sh)
#   fresh   the fresh-root check (scripts/fresh-root.sh)
#   all     every set (CI)
set -euo pipefail

RUN_PACKAGES=(
  # the compiler and the build
  g++ make cmake pkg-config
  # the shell and its platform layer
  libwebkit2gtk-4.1-dev libgtk-3-dev libayatana-appindicator3-dev libkeybinder-3.0-dev
  libnotify-dev libatspi2.0-dev libx11-dev libxss-dev
  libicu-dev libpcre2-dev libasio-dev libbrotli-dev libssl-dev libsodium-dev
  libsoup-3.0-dev
  # running: the accessibility bus, the shell that runs commands, the certificates of the update
  # source, and without a display of the user's a session bus and a virtual display
  at-spi2-core zsh ca-certificates dbus xvfb xauth
)
TEST_PACKAGES=(
  libgtest-dev libgmock-dev googletest
  # end-to-end testing: a window manager, real apps to read, key presses, the screen's size,
  # screenshots
  openbox xdotool x11-utils imagemagick gtk-3-examples zenity minisign python3 python3-pyatspi
  # real apps the never list and the browser list are tried on: a terminal, a keyring manager,
  # a settings panel and a browser (about 88 MB to download, firefox-esr 80 MB of it)
  gnome-terminal seahorse xfce4-settings firefox-esr
  # the package and its checks
  dpkg-dev file lintian desktop-file-utils
)
DEV_PACKAGES=(
  # the unit tests that the sanitizer jobs build, and the benchmarks the lint reads
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # clang with its sanitizer and fuzzer runtime, and the lint (scripts/lint.sh)
  clang libclang-rt-14-dev clang-format clang-tidy git
)
BENCH_PACKAGES=(
  libbenchmark-dev openbox python3 python3-pyatspi imagemagick
)
FRESH_PACKAGES=(
  mmdebstrap git ca-certificates
)

[ $# -gt 0 ] || set -- all
wanted=()
for set in "$@"; do
  case $set in
    run) wanted+=("${RUN_PACKAGES[@]}") ;;
    test) wanted+=("${RUN_PACKAGES[@]}" "${TEST_PACKAGES[@]}") ;;
    dev) wanted+=("${RUN_PACKAGES[@]}" "${DEV_PACKAGES[@]}") ;;
    bench) wanted+=("${RUN_PACKAGES[@]}" "${BENCH_PACKAGES[@]}") ;;
    fresh) wanted+=("${FRESH_PACKAGES[@]}") ;;
    all)
      wanted+=("${RUN_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${DEV_PACKAGES[@]}" "${BENCH_PACKAGES[@]}"
        "${FRESH_PACKAGES[@]}")
      ;;
    *)
      echo "deps.sh: unknown set '$set' (run, test, dev, bench, fresh or all)" >&2
      exit 2
      ;;
  esac
done

missing=()
for p in $(printf '%s\n' "${wanted[@]}" | sort -u); do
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
