#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the simulated farm
# and the browser tests need, and only those that are missing.
set -euo pipefail

PACKAGES=(
  # build
  g++ cmake ninja-build pkg-config
  libboost1.81-dev libboost-url1.81-dev
  nlohmann-json3-dev libfmt-dev libcli11-dev libcurl4-openssl-dev libstb-dev
  # tests
  libgtest-dev libgmock-dev curl procps iproute2 openssl
  # simulated farm and the phones' tools
  adb libopenh264-dev ffmpeg
  # browser tests
  chromium nodejs
  # Windows cross build and its smoke test
  g++-mingw-w64-x86-64-posix mingw-w64-tools wine64
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "Installo: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get -o DPkg::Lock::Timeout=900 update -q
  $SUDO apt-get -o DPkg::Lock::Timeout=900 install -y -q --no-install-recommends "${missing[@]}"
fi

# npm ships with Debian's nodejs only as a separate package; nodesource's
# nodejs carries it already.
if ! command -v npm >/dev/null 2>&1; then
  SUDO=""; if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get -o DPkg::Lock::Timeout=900 install -y -q --no-install-recommends npm
fi
