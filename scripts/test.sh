#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the unit
# tests under AddressSanitizer/UBSan, the parsers' fuzz targets, the Windows cross build with its smoke
# test under Wine, then the integration and browser tests together (the
# unit tests are not built twice: they ran under the sanitizers). The last
# line is CTest's summary of that final run.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS
stage() { echo "== $1 (after $((SECONDS - start)) s)"; }
bash scripts/install-deps.sh all
if [ -f tests/e2e/package.json ]; then (cd tests/e2e && npm ci --no-audit --no-fund >/dev/null); fi

stage "ASan/UBSan: unit tests"
bash scripts/build.sh asan
ctest --preset asan --output-on-failure -j "$(nproc)"

stage "Fuzzing: every parser of outside input, 20 s per target"
bash scripts/fuzz.sh

if [ -x scripts/windows-build.sh ]; then
  stage "Windows cross build and smoke test under Wine"
  bash scripts/windows-build.sh
  bash tests/windows/smoke.sh
fi

stage "Build (debug, without the unit tests)"
bash scripts/build.sh ci
stage "Integration and browser tests"
ctest --preset ci --output-on-failure -j "$(nproc)"
