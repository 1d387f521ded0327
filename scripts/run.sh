#!/usr/bin/env bash
# Installs what running needs, builds the service and the simulated farm
# (nothing else: the tests and benchmarks are off in the "run" preset) and
# runs the service. When adb lists no phone, a simulated farm starts beside
# the service so that the dashboard has phones to show (TESSARO_SIM_PHONES,
# default 8; 0 = never). The service prints the dashboard's address.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh run
echo "Compilo tessaro e tessaro-sim (build/run)..."
bash scripts/build.sh run
bin=build/run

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
  # Its list of phones goes to a file, so that the terminal keeps the
  # service's own lines (the dashboard's address among them).
  "$bin/tessaro-sim" --phones "$phones" --state-dir "$state" >"$state/tessaro-sim.log" 2>&1 &
  sim_pid=$!
  sleep 1
  if ! kill -0 "$sim_pid" 2>/dev/null; then
    echo "tessaro-sim non è partito:" >&2
    tail -n 5 "$state/tessaro-sim.log" >&2 || true
    sim_pid=""
  else
    echo "Farm simulata avviata (elenco dei telefoni in $state/tessaro-sim.log)"
  fi
fi
if [ ! -f tools/scrcpy-server ]; then
  echo "Nota: tools/scrcpy-server manca; i telefoni simulati non ne hanno bisogno, quelli veri sì (file scrcpy-server 4.1)."
fi

# Without a display the service opens nothing and prints its address. It
# runs as a child that this script waits for, so that a SIGTERM or SIGHUP
# sent to the script, or Ctrl+C (a background child of a script ignores
# SIGINT), is passed on as SIGTERM and ends it in order; then the farm ends.
"$bin/tessaro" --browser "$@" &
service_pid=$!
trap 'kill -TERM "$service_pid" 2>/dev/null || true' INT TERM HUP
status=0
wait "$service_pid" || status=$?
# A trapped signal ends the first wait early: wait again for the real end.
if kill -0 "$service_pid" 2>/dev/null; then wait "$service_pid" || status=$?; fi
exit "$status"
