#!/usr/bin/env bash
# Installs what is missing, builds the service and runs it. When adb lists
# no phone, a simulated farm starts beside the service so that the
# dashboard has phones to show (TESSARO_SIM_PHONES, default 8; 0 = never).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh release
bin=build/release

sim_pid=""
cleanup() { if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi; }
trap cleanup EXIT

phones="${TESSARO_SIM_PHONES:-8}"
adb start-server >/dev/null 2>&1 || true
attached=$(adb devices 2>/dev/null | awk 'NR>1 && $2=="device"' | wc -l)
if [ "$attached" -eq 0 ] && [ "$phones" -gt 0 ] && [ -x "$bin/tessaro-sim" ]; then
  echo "Nessun telefono collegato: avvio una farm simulata di $phones telefoni"
  state="${TESSARO_SIM_STATE:-$HOME/.tessaro/sim}"
  mkdir -p "$state"
  "$bin/tessaro-sim" --phones "$phones" --state-dir "$state" &
  sim_pid=$!
fi

# Without a display the service opens nothing and prints its address.
"$bin/tessaro" --browser "$@"
