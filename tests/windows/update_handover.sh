#!/usr/bin/env bash
# The Windows update hand-over under Wine: update_handover_probe.exe (built
# beside tessaro.exe) writes tessaro_update.bat and .vbs with schedule_install
# and starts them through wscript.exe, detached; this script waits for the
# batch file to run the installer with its silent arguments, start the
# program again and delete the installer and itself; then that the build's
# libgcrypt accepts a signed manifest and refuses a changed one.
# Usage: tests/windows/update_handover.sh [path/to/update_handover_probe.exe]
set -euo pipefail
cd "$(dirname "$0")/../.."

probe="${1:-build/windows/update_handover_probe.exe}"
WINE="${WINE:-/usr/lib/wine/wine64}"
WINESERVER="${WINESERVER:-/usr/lib/wine/wineserver}"
[ -f "$probe" ] || { echo "update_handover: $probe not found" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tessaro-wine-update.XXXXXX")
export WINEPREFIX="$work/prefix" WINEARCH=win64 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
  "$WINESERVER" -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "update_handover: FAILED: $*" >&2
  [ -f "$work/markers/handover.txt" ] && sed 's/^/  handover.txt: /' "$work/markers/handover.txt" >&2
  exit 1
}

mkdir -p "$work/markers" "$work/app"
"$WINE" wineboot -i >/dev/null 2>&1 || true
export TESSARO_PROBE_MARKERS="$("$WINE" winepath -w "$work/markers" 2>/dev/null | tr -d '\r')"
app_win="$("$WINE" winepath -w "$work/app" 2>/dev/null | tr -d '\r')"
cp "$probe" "$work/probe.exe"
"$WINE" "$work/probe.exe" hand-over "$app_win" || fail "the probe failed"
grep -q '^scheduled ' "$work/markers/handover.txt" || fail "schedule_install did not run"
installer_unix="$("$WINE" winepath -u "$(sed -n 's/^scheduled //p' "$work/markers/handover.txt" | tr -d '\r')" 2>/dev/null | tr -d '\r')"
temp_unix="$(dirname "$installer_unix")"
[ -f "$temp_unix/tessaro_update.vbs" ] || [ -f "$temp_unix/tessaro_update.bat" ] || grep -q '^installed' "$work/markers/handover.txt" \
  || fail "no hand-over files in $temp_unix"

for _ in $(seq 1 600); do
  if grep -q '^restarted' "$work/markers/handover.txt" 2>/dev/null && [ ! -f "$installer_unix" ] && [ ! -f "$temp_unix/tessaro_update.bat" ]; then
    break
  fi
  sleep 0.1
done
grep -q '^installed /VERYSILENT /NORESTART$' "$work/markers/handover.txt" || fail "the installer did not run with its silent arguments"
grep -q '^restarted$' "$work/markers/handover.txt" || fail "the program was not started again"
[ ! -f "$installer_unix" ] || fail "the installer was not deleted"
[ ! -f "$temp_unix/tessaro_update.bat" ] || fail "the batch file did not delete itself"
echo "update_handover: wscript.exe ran the batch file: installer, restart and clean-up done"

# The manifest signature in this build: a key made now with the signing tool,
# a signed manifest accepted, the same manifest changed refused.
key_hex=$(bash scripts/sign-update-manifest.sh --new-key "$work/release.pem")
printf '{"version":"9.9.9","windows":{"download_url":"https://h/T.exe","sha256":"%064d"}}' 0 >"$work/version.json"
bash scripts/sign-update-manifest.sh "$work/release.pem" "$work/version.json" >/dev/null
sed 's#https://h/T.exe#https://elsewhere/T.exe#' "$work/version.json" >"$work/changed.json"
manifest_win="$("$WINE" winepath -w "$work/version.json" 2>/dev/null | tr -d '\r')"
changed_win="$("$WINE" winepath -w "$work/changed.json" 2>/dev/null | tr -d '\r')"
"$WINE" "$work/probe.exe" verify "$key_hex" "$manifest_win" || fail "a signed manifest was refused"
if "$WINE" "$work/probe.exe" verify "$key_hex" "$changed_win"; then fail "a changed manifest was accepted"; fi
grep -q '^signature good$' "$work/markers/handover.txt" || fail "no signature check ran"
grep -q '^signature refused: ' "$work/markers/handover.txt" || fail "the changed manifest was not refused"
echo "update_handover: libgcrypt checks the manifest signature in tessaro.exe's build"
