#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the unit
# tests under AddressSanitizer/UBSan, the parsers' fuzz targets, the Windows cross build with its smoke
# test under Wine, then the integration and browser tests together (the
# unit tests are not built twice: they ran under the sanitizers). The last
# line is CTest's summary of that final run.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS
bash scripts/install-deps.sh all
if [ -f tests/e2e/package.json ]; then (cd tests/e2e && npm ci --no-audit --no-fund >/dev/null); fi

echo "== ASan/UBSan: unit tests"
bash scripts/build.sh asan
ctest --preset asan --output-on-failure -j "$(nproc)"

echo "== Fuzzing: every parser of outside input, 20 s per target"
bash scripts/fuzz.sh

if [ -x scripts/windows-build.sh ]; then
  echo "== Windows cross build and smoke test under Wine"
  bash scripts/windows-build.sh
  bash tests/windows/smoke.sh
fi

echo "== Build (debug, without the unit tests)"
bash scripts/build.sh ci
echo "== Integration and browser tests (after $((SECONDS - start)) s)"
ctest --preset ci --output-on-failure -j "$(nproc)"
