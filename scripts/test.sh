#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the unit
# tests under AddressSanitizer/UBSan, the parsers' fuzz targets, then the
# integration and browser tests together (the unit tests are not built
# twice: they ran under the sanitizers), and the Windows cross build with
# its smoke test and update hand-over test under Wine. The last line is CTest's summary of the
# integration and browser tests.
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

stage "Build (debug, without the unit tests)"
bash scripts/build.sh ci

# The integration and browser tests mostly wait on phones, adb and
# browsers, and leave the cores idle: the Windows cross build (all compiling)
# runs beside them at the lowest priority. Its smoke test, which has time
# limits of its own, runs after them.
windows_build_log=build/windows-build.log
windows_pid=
if [ -x scripts/windows-build.sh ]; then
  mkdir -p build
  nice -n 19 bash scripts/windows-build.sh >"$windows_build_log" 2>&1 &
  windows_pid=$!
fi

stage "Integration and browser tests (the Windows cross build beside them)"
ctest_log=build/ci-tests.log
set +e
ctest --preset ci --output-on-failure -j "$(nproc)" 2>&1 | tee "$ctest_log"
ctest_status=${PIPESTATUS[0]}
set -e

windows_status=0
if [ -n "$windows_pid" ]; then
  stage "Windows cross build and smoke test under Wine"
  wait "$windows_pid" || windows_status=$?
  cat "$windows_build_log"
  if [ "$windows_status" -eq 0 ]; then bash tests/windows/smoke.sh || windows_status=$?; fi
  # The update hand-over through wscript.exe and the batch file: one Wine
  # prefix and a few seconds.
  if [ "$windows_status" -eq 0 ]; then bash tests/windows/update_handover.sh || windows_status=$?; fi
  if [ "$windows_status" -ne 0 ]; then echo "== Windows: FAILED (status $windows_status)"; fi
fi

stage "Done"
# CTest's summary, the last line.
grep -E '^[0-9]+% tests passed' "$ctest_log" || echo "ctest: no summary (status $ctest_status)"
if [ "$ctest_status" -ne 0 ] || [ "$windows_status" -ne 0 ]; then exit 1; fi
