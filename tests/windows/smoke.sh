#!/usr/bin/env bash
# Smoke test of the Windows build under Wine, headless: tessaro.exe starts in
# browser mode in a throw-away Wine prefix (and so a throw-away user profile),
# answers GET /api/version, writes a complete config.json, keeps a second
# instance out, writes and removes its Run value, and ends on Ctrl+C with
# status 0 and its log history saved; then it starts again and again, each
# time with a fresh profile; last, it runs from a folder and for a user whose
# names hold letters outside the ANSI code page, with a stand-in adb.exe
# (adb_standin.cpp), once as shipped and once built without its UTF-8
# manifest (tessaro_without_manifest.exe). Before that, the process runner probe
# (process_probe.cpp, built beside tessaro.exe) checks child processes.
# Prints the seconds each stage took.
# Usage: tests/windows/smoke.sh [path/to/tessaro.exe]   (default build/windows/tessaro.exe)
set -euo pipefail
cd "$(dirname "$0")/../.."

exe_built="${1:-build/windows/tessaro.exe}"
WINE="${WINE:-/usr/lib/wine/wine64}"
WINESERVER="${WINESERVER:-/usr/lib/wine/wineserver}"

fail() {
  echo "smoke: FAILED: $*${during:+ ($during)}" >&2
  if [ -n "${profile:-}" ] && [ -f "$profile/.tessaro/tessaro.log" ]; then
    echo "--- tessaro.log" >&2
    tail -n 30 "$profile/.tessaro/tessaro.log" >&2
  fi
  if [ -n "${work:-}" ] && [ -f "$work/tessaro.out" ]; then
    echo "--- tessaro.exe output" >&2
    tail -n 30 "$work/tessaro.out" >&2
  fi
  exit 1
}
[ -f "$exe_built" ] || fail "$exe_built not found (run scripts/windows-build.sh first)"
probe="$(dirname "$exe_built")/tessaro_process_probe.exe"
[ -f "$probe" ] || fail "$probe not found (run scripts/windows-build.sh first)"
adb_standin="$(dirname "$exe_built")/tessaro_adb_standin.exe"
[ -f "$adb_standin" ] || fail "$adb_standin not found (run scripts/windows-build.sh first)"
exe_plain="$(dirname "$exe_built")/tessaro_without_manifest.exe"
[ -f "$exe_plain" ] || fail "$exe_plain not found (run scripts/windows-build.sh first)"
[ -x "$WINE" ] || fail "$WINE not found (scripts/install-deps.sh installs wine64)"
command -v curl >/dev/null || fail "curl not found"

work=$(mktemp -d "${TMPDIR:-/tmp}/tessaro-wine.XXXXXX")
export WINEPREFIX="$work/prefix" WINEARCH=win64 WINEDEBUG=-all
# No Mono or Gecko installers (they would wait for a display), no desktop.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  "$WINESERVER" -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

stage_start=$(date +%s.%N)
total_start=$stage_start
seconds_since() { awk -v a="$(date +%s.%N)" -v b="$1" 'BEGIN { printf "%6.1f", a - b }'; }
stage_done() {
  printf 'smoke: %-48s %s s\n' "$1" "$(seconds_since "$stage_start")"
  stage_start=$(date +%s.%N)
}

# Runs a Windows command in the prefix and prints its output without CRs.
winrun() { "$WINE" "$@" 2>/dev/null | tr -d '\r'; }

# --- the prefix --------------------------------------------------------------
"$WINE" wineboot --init >/dev/null 2>&1 || fail "wineboot --init failed"
"$WINESERVER" -w
"$WINESERVER" -p  # stays up between the runs below: starts take 0.5 s instead of 3
stage_done "Wine prefix created"

# --- child processes: quoting, environment, stdin, time-outs, job objects ----
if ! "$WINE" "$probe" 2>/dev/null | tr -d '\r' | sed 's/^/smoke: probe: /'; then
  fail "the process runner probe found faults (lines marked FAIL above)"
fi
stage_done "process runner probe"

# Installed under a folder with a space, as in "Program Files": the Run
# value must quote it.
win_dir='C:\Program Files\Tessaro'
exe_dir="$WINEPREFIX/drive_c/Program Files/Tessaro"
mkdir -p "$exe_dir"
cp "$exe_built" "$exe_dir/tessaro.exe"
win_exe="$win_dir\\tessaro.exe"
profile_win=$(winrun cmd /c echo '%USERPROFILE%')
profile=$(winrun winepath.exe -u "$profile_win")
profile="${profile%/}"
[ -d "$profile" ] || fail "user profile $profile_win ($profile) not found in the prefix"
case "$profile" in "$WINEPREFIX"/*) ;; *) fail "profile $profile lies outside the temporary prefix" ;; esac
tessaro_dir="$profile/.tessaro"

free_port() {
  local port
  for port in $(seq "$1" $(($1 + 200))); do
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then echo "$port"; return; fi
  done
  fail "no free port from $1"
}

# Starts tessaro.exe in the background; sets $pid. Extra env as arguments.
start_tessaro() {
  env "$@" TESSARO_BROWSER=none "$WINE" "$exe_dir/tessaro.exe" --browser --port "$(free_port 18470)" \
    >>"$work/tessaro.out" 2>&1 &
  pid=$!
  pids+=("$pid")
}

running() { [ -e "/proc/$1" ] && [ "$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)" != Z ]; }

log_lines() { if [ -f "$tessaro_dir/tessaro.log" ]; then wc -l <"$tessaro_dir/tessaro.log"; else echo 0; fi; }
# The start-up log's lines written since line $1.
log_since() { tail -n +"$(($1 + 1))" "$tessaro_dir/tessaro.log" 2>/dev/null || true; }

# Waits until the instance started after log line $1 answers; sets $url
# from the address it logged.
wait_ready() {
  local deadline=$((SECONDS + 120)) line
  url=""
  while [ $SECONDS -lt $deadline ]; do
    if ! running "$pid"; then
      local status=0
      wait "$pid" || status=$?
      fail "tessaro.exe ended during start-up with status $status"
    fi
    line=$(log_since "$1" | grep -a 'URL finale: ' | tail -n 1 || true)
    if [ -n "$line" ]; then
      url="${line##*URL finale: }"
      url="${url%$'\r'}"
      if curl -s -o /dev/null -m 2 "$url/api/version"; then return; fi
    fi
    sleep 0.2
  done
  [ -f "$tessaro_dir/tessaro.log" ] || fail "tessaro.exe wrote no tessaro.log in $tessaro_dir within 120 s"
  fail "tessaro.exe did not answer within 120 s"
}

# Sends Ctrl+C (SIGINT reaches the program as a console interrupt) and
# expects the exit status 0.
interrupt_and_expect_zero() {
  kill -INT "$pid"
  local deadline=$((SECONDS + 60)) status=0
  while running "$pid"; do
    [ $SECONDS -lt $deadline ] || fail "tessaro.exe still runs 60 s after the interrupt"
    sleep 0.2
  done
  wait "$pid" || status=$?
  [ "$status" -eq 0 ] || fail "tessaro.exe ended with status $status after the interrupt (expected 0)"
}

run_value() {
  winrun reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Run' /v Tessaro |
    sed -n 's/^ *Tessaro *REG_SZ *//p'
}

# --- first instance: start, version, settings, Run value ----------------------
mark=$(log_lines)
start_tessaro TESSARO_START_WITH_WINDOWS=true
wait_ready "$mark"
stage_done "first start until GET /api/version answers"

version=$(curl -s -m 10 "$url/api/version" | tr -d ' \r\n')
[ "$version" = '{"version":"0.1.109"}' ] || fail "GET /api/version answered '$version'"
# The Windows HTTP(S) client (WinHTTP), whole and streamed, against it.
fetched=$(winrun "$probe" fetch "$url/api/version" | tr -d ' ')
expected=$'200{"version":"0.1.109"}\n200{"version":"0.1.109"}'
[ "$fetched" = "$expected" ] || fail "the WinHTTP client fetched '$fetched'"

config="$tessaro_dir/config.json"
[ -f "$config" ] || fail "config.json was not written to $tessaro_dir"
for field in host port adb_path adb_extra_ports adb_servers scrcpy_server_path update_url poll_interval_s \
  max_concurrent_installs max_concurrent_adb_commands grid_columns start_with_windows start_minimized minimize_to_tray \
  ledger_sync_url ledger_sync_token ledger_user_id ledger_account_map ledger_accounts_csv stream \
  max_fps max_size bit_rate video_codec software_encoder max_concurrent_stream_starts; do
  grep -q "\"$field\":" "$config" || fail "config.json lacks the field \"$field\""
done
grep -q '"start_with_windows": true' "$config" || fail "config.json does not keep TESSARO_START_WITH_WINDOWS=true"

value=$(run_value)
[ "$value" = "\"$win_exe\"" ] || fail "Run value Tessaro is '$value', expected '\"$win_exe\"'"
stage_done "version (curl, WinHTTP), config.json, Run value"

# --- a second instance leaves at once with status 0 ---------------------------
mark=$(log_lines)
second_status=0
timeout 60 env TESSARO_BROWSER=none "$WINE" "$exe_dir/tessaro.exe" --browser >>"$work/tessaro.out" 2>&1 ||
  second_status=$?
[ "$second_status" -ne 124 ] || fail "the second instance was still running after 60 s"
[ "$second_status" -eq 0 ] || fail "the second instance ended with status $second_status (expected 0)"
log_since "$mark" | grep -aq 'Tessaro e gia in esecuzione' || fail "the second instance did not log that one runs"
curl -s -o /dev/null -m 10 "$url/api/version" || fail "the first instance stopped answering after the second one"
stage_done "second instance refused"

# --- Ctrl+C: status 0, history saved ------------------------------------------
mark=$(log_lines)
logs_before=$(ls "$tessaro_dir/logs" 2>/dev/null | grep -c '^log-.*\.jsonl$' || true)
interrupt_and_expect_zero
history=$(ls -t "$tessaro_dir/logs" 2>/dev/null | grep '^log-.*\.jsonl$' | head -n 1 || true)
logs_after=$(ls "$tessaro_dir/logs" 2>/dev/null | grep -c '^log-.*\.jsonl$' || true)
[ -n "$history" ] && [ "$logs_after" -gt "$logs_before" ] || fail "no logs/log-*.jsonl saved at the interrupt"
grep -aq '"message"' "$tessaro_dir/logs/$history" || fail "the saved history $history holds no entries"
log_since "$mark" | grep -aq 'Log salvato: ' || fail "the start-up log does not record the saved history"
log_since "$mark" | grep -aq 'Tessaro chiuso' || fail "the start-up log does not record the orderly end"
stage_done "interrupt: status 0, history saved"

# --- start with the setting off: the Run value goes ---------------------------
mark=$(log_lines)
start_tessaro TESSARO_START_WITH_WINDOWS=false
wait_ready "$mark"
[ -z "$(run_value)" ] || fail "Run value Tessaro still present with start_with_windows false"
interrupt_and_expect_zero
stage_done "restart with the setting off: Run value removed"

# --- the window front end (no option) -----------------------------------------
# A mingw build has no WebView2: an Edge/Chrome app-mode window with a profile
# folder of its own stands in. The stand-in adb.exe, placed as chrome.exe,
# records its arguments and ends at once, as a window the user closes at once.
# Headless Wine creates no windows, so there is no tray: the window's end is
# the closing event and the program quits in order by itself. Without any
# Edge or Chrome the documented fallback runs (message, browser) and the
# program serves until interrupted; neither may hang.
chrome_dir="$WINEPREFIX/drive_c/Program Files/Google/Chrome/Application"
mkdir -p "$chrome_dir"
cp "$adb_standin" "$chrome_dir/chrome.exe"
for args in "--no-tray" ""; do
  during="window front end ${args:-with no option}"
  rm -f "$chrome_dir/calls.txt"
  mark=$(log_lines)
  window_port=$(free_port 18470)
  window_status=0
  # shellcheck disable=SC2086 # the empty case passes no argument
  timeout 90 env TESSARO_BROWSER=none "$WINE" "$exe_dir/tessaro.exe" $args --port "$window_port" \
    >>"$work/tessaro.out" 2>&1 || window_status=$?
  [ "$window_status" -ne 124 ] || fail "tessaro.exe still runs 90 s after its window closed"
  [ "$window_status" -eq 0 ] || fail "tessaro.exe ended with status $window_status after its window closed"
  for line in 'Apertura finestra nativa' 'Chiusura finestra richiesta' 'Log salvato: ' 'Tessaro chiuso'; do
    log_since "$mark" | grep -aq "$line" || fail "the start-up log lacks '$line'"
  done
  window_call=$(head -n 1 "$chrome_dir/calls.txt" 2>/dev/null | cut -f1)
  expected_call="--app=http://127.0.0.1:$window_port --user-data-dir=$profile_win\\AppData\\Local\\Tessaro\\finestra --window-size=1600,1000 --no-first-run --no-default-browser-check"
  [ "$window_call" = "$expected_call" ] || fail "the app-mode window was started as '$window_call'"
done
during=""
rm -rf "$WINEPREFIX/drive_c/Program Files/Google"
mark=$(log_lines)
env TESSARO_BROWSER=none "$WINE" "$exe_dir/tessaro.exe" --port "$(free_port 18470)" >>"$work/tessaro.out" 2>&1 &
pid=$!
pids+=("$pid")
wait_ready "$mark"
# The front end starts once the service answers: its line follows shortly.
fallback_deadline=$((SECONDS + 30))
until log_since "$mark" | grep -aq 'Webview non disponibile: '; do
  [ $SECONDS -lt $fallback_deadline ] || fail "no Edge or Chrome, yet no 'Webview non disponibile' within 30 s"
  sleep 0.2
done
interrupt_and_expect_zero
stage_done "window front end: app-mode stand-in, fallback"

# --- repeated first starts ----------------------------------------------------
# A start-up fault that strikes one start in dozens (a heap corruption after
# the first child process once did) shows only over many starts, each with
# a fresh profile as on a new machine.
starts="${SMOKE_STARTS:-25}"
for round in $(seq 1 "$starts"); do
  during="fresh start $round of $starts"
  rm -rf "$tessaro_dir"
  start_tessaro
  wait_ready 0
  interrupt_and_expect_zero
done
during=""
stage_done "$starts fresh starts, each answering and ending with 0"

# --- a profile and an install folder named outside the ANSI code page -------
# Wine names the profile folder after the Unix user ($USER) of the session's
# first process, so with the Wine server restarted for it this user's
# profile is C:\users\Nicolò-Łukasz; "Ł" has no form in code page 1252 (nor
# "ó" and "ź" in 850). The environment passes into Wine as UTF-8 (LC_ALL).
# Expected: the start-up log, config.json and the logs in that profile, the
# adb in the tools folder found and logged with its path intact, and the key
# files of the profile and of ANDROID_USER_HOME in the stand-in adb's
# ADB_VENDOR_KEYS, and a setting's environment override kept in config.json. Run twice: as shipped, whose manifest makes UTF-8 the
# ANSI code page (Wine honours it, as Windows 10 1903 and later do), and
# built without it, as older systems run it, where only the wide API keeps
# these names whole.
export LC_ALL=C.UTF-8
user_name='Nicolò-Łukasz'
wine_user() { env USER="$user_name" "$@"; }
"$WINESERVER" -k 2>/dev/null || true
"$WINESERVER" -w
wine_user "$WINESERVER" -p
profile_win=$(wine_user "$WINE" "$probe" env USERPROFILE 2>/dev/null | tr -d '\r')
[ "$profile_win" = "C:\\users\\$user_name" ] || fail "Wine gave the user $user_name the profile '$profile_win'"
profile=$(wine_user "$WINE" winepath.exe -u "$profile_win" 2>/dev/null | tr -d '\r')
profile="${profile%/}"
[ -d "$profile" ] || fail "user profile $profile_win ($profile) not found in the prefix"
tessaro_dir="$profile/.tessaro"
mkdir -p "$profile/.android"
echo 'profile key' >"$profile/.android/adbkey"
keys_win='C:\Chiavi Łódź'
mkdir -p "$WINEPREFIX/drive_c/Chiavi Łódź"
echo 'extra key' >"$WINEPREFIX/drive_c/Chiavi Łódź/adbkey"
unicode_dir_win='C:\Programmi Ł\Tessaro'
unicode_dir="$WINEPREFIX/drive_c/Programmi Ł/Tessaro"
adb_win="$unicode_dir_win\\tools\\adb.exe"
mkdir -p "$unicode_dir/tools"
cp "$adb_standin" "$unicode_dir/tools/adb.exe"
devices_call=$'(^| )devices( |\t)'

# Runs $1 as C:\Programmi Ł\Tessaro\tessaro.exe in a fresh configuration
# folder of that profile and checks what it wrote and passed on.
unicode_names_stage() {
  rm -rf "$tessaro_dir" "$unicode_dir/tools/calls.txt"
  cp "$1" "$unicode_dir/tessaro.exe"
  # Started directly, not through wine_user: a function run in the
  # background is a subshell, and the interrupt must reach Wine itself.
  env USER="$user_name" ANDROID_USER_HOME="$keys_win" TESSARO_LEDGER_USER_ID="$user_name" TESSARO_BROWSER=none \
    "$WINE" "$unicode_dir/tessaro.exe" --browser --port "$(free_port 18470)" >>"$work/tessaro.out" 2>&1 &
  pid=$!
  pids+=("$pid")
  wait_ready 0
  # A "devices" poll of the tracker carries the keys (the first start-server
  # call may come before them).
  local deadline=$((SECONDS + 60)) calls key config_adb
  until grep -aqE "$devices_call" "$unicode_dir/tools/calls.txt" 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || fail "the stand-in adb.exe saw no 'devices' call within 60 s"
    sleep 0.5
  done
  interrupt_and_expect_zero
  calls=$(grep -aE "$devices_call" "$unicode_dir/tools/calls.txt" | tail -n 1)
  for key in "$profile_win\\.android\\adbkey" "$keys_win\\adbkey"; do
    case "$calls" in *"ADB_VENDOR_KEYS="*"$key"*) ;; *) fail "ADB_VENDOR_KEYS lacks $key: $calls" ;; esac
  done
  [ -f "$tessaro_dir/tessaro.log" ] || fail "no tessaro.log in $tessaro_dir"
  grep -aqF "Avvio ADB daemon: $adb_win" "$tessaro_dir/tessaro.log" ||
    fail "the start-up log does not name the adb $adb_win"
  grep -aqF "Log di sessione: $profile_win\\.tessaro\\logs\\" "$tessaro_dir/tessaro.log" ||
    fail "the start-up log does not name the session log in $profile_win"
  config_adb=$(sed -n 's/^ *"adb_path": "\(.*\)",$/\1/p' "$tessaro_dir/config.json" 2>/dev/null | sed 's/\\\\/\\/g')
  [ "$config_adb" = "$adb_win" ] || fail "config.json in $tessaro_dir has adb_path '$config_adb', expected '$adb_win'"
  grep -aqF "\"ledger_user_id\": \"$user_name\"" "$tessaro_dir/config.json" ||
    fail "config.json does not keep TESSARO_LEDGER_USER_ID=$user_name"
}

during="names outside the code page, tessaro.exe as shipped"
unicode_names_stage "$exe_built"
during=""
stage_done "non-ANSI names, UTF-8 manifest"
during="names outside the code page, tessaro.exe without its manifest"
unicode_names_stage "$exe_plain"
during=""
stage_done "non-ANSI names, no manifest (wide API alone)"

printf 'smoke: %-48s %s s\n' "all checks passed, total" "$(seconds_since "$total_start")"
