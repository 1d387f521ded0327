#!/usr/bin/env bash
# Configures and builds one preset (run, debug, release or asan) with Ninja;
# each preset's build lists its own targets ("run": the service and the
# simulated farm only). Further arguments go to the build, e.g. --target X.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-release}"
shift || true
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)" "$@"
