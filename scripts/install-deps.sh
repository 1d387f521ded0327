#!/usr/bin/env bash
# Installs the Debian packages of the given groups, only those that are
# missing:
#   run      building and running the service and the simulated farm
#   tests    the unit, integration and browser tests (besides "run")
#   windows  the Windows cross build and its smoke test under Wine
#   all      every group (the default)
# Usage: install-deps.sh [run|tests|windows|all]...
set -euo pipefail

RUN_PACKAGES=(
  g++ cmake ninja-build pkg-config
  libboost1.81-dev libboost-url1.81-dev
  nlohmann-json3-dev libfmt-dev libcli11-dev libcurl4-openssl-dev libstb-dev
  # the update manifest's Ed25519 signature
  libgcrypt20-dev
  # the simulated farm's video, and the adb that drives every phone
  libopenh264-dev adb
  # the tunnels to farm PCs whose adb server listens on their localhost only
  openssh-client
  # the dashboard's own window (H.264 in the web view needs the libav plugin)
  # and its tray icon
  libwebkit2gtk-4.1-dev gstreamer1.0-libav libayatana-appindicator3-dev
)
TEST_PACKAGES=(
  libgtest-dev libgmock-dev curl procps iproute2 openssl ffmpeg
  # the HTTPS server of the update and ledger tests (run unprivileged by the test)
  nginx
  # the farm-PC tests: an sshd per simulated PC and packet loss on its link
  openssh-server nftables
  # browser tests
  chromium nodejs
  # the desktop window's tests: a headless display with a window manager
  xvfb openbox wmctrl x11-utils dbus python3-gi
  # the workplace checks in a WebKitGTK view (tests/integration/desktop), with its snapshots
  gir1.2-webkit2-4.1 python3-gi-cairo
  # libFuzzer targets (scripts/fuzz.sh)
  clang libclang-rt-14-dev
)
WINDOWS_PACKAGES=(
  g++-mingw-w64-x86-64-posix mingw-w64-tools wine64
  # the update manifest's Ed25519 signature in tessaro.exe
  libgcrypt-mingw-w64-dev
)

groups=("$@")
if ((${#groups[@]} == 0)); then groups=(all); fi
wanted=()
want_npm=0
for group in "${groups[@]}"; do
  case "$group" in
    run) wanted+=("${RUN_PACKAGES[@]}") ;;
    tests) wanted+=("${RUN_PACKAGES[@]}" "${TEST_PACKAGES[@]}"); want_npm=1 ;;
    windows) wanted+=("${WINDOWS_PACKAGES[@]}") ;;
    all) wanted+=("${RUN_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${WINDOWS_PACKAGES[@]}"); want_npm=1 ;;
    *) echo "install-deps: gruppo sconosciuto '$group' (run, tests, windows, all)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# npm ships with Debian's nodejs only as a separate package; nodesource's
# nodejs carries it already.
if ((want_npm)) && ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi
if ((${#missing[@]})); then
  mapfile -t missing < <(printf '%s\n' "${missing[@]}" | sort -u)
fi

if ((${#missing[@]})); then
  echo "Installo: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get -o DPkg::Lock::Timeout=900 update -q
  $SUDO apt-get -o DPkg::Lock::Timeout=900 install -y -q --no-install-recommends "${missing[@]}"
fi
