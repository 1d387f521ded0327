#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz": clang, ASan/UBSan) and runs
# each for a bounded time on its seed corpus (tests/fuzz/corpus/<name>/).
# Fails when a target finds a crash, a leak or undefined behaviour; the
# input that did it lands in build/fuzz/findings/ (fix the fault, then keep
# that input in the seed corpus).
# Usage: fuzz.sh [--seconds N] [--build-dir DIR] [target...]
#   --seconds N   time per target (default 20, what CI runs; longer locally)
#   target        fuzz_<name>; default every target that was built
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=20
build_dir=build/fuzz
targets=()
while (($#)); do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --build-dir) build_dir="$2"; shift 2 ;;
    -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
    *) targets+=("$1"); shift ;;
  esac
done

if [ "$build_dir" = build/fuzz ]; then
  cmake --preset fuzz >/dev/null
else
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DTESSARO_FUZZ=ON -DTESSARO_BUILD_TESTS=OFF -DTESSARO_BUILD_SIM=OFF -DTESSARO_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$build_dir" --target fuzz_targets -j "$(nproc)"

if ((${#targets[@]} == 0)); then
  mapfile -t targets < <(find "$build_dir/tests/fuzz" -maxdepth 1 -type f -name 'fuzz_*' -perm -u+x -printf '%f\n' | sort)
fi
findings="$build_dir/findings"
mkdir -p "$findings"

# One target for its time; its log and its verdict land in $findings.
run_target() {
  local target="$1" name="${1#fuzz_}"
  local seeds="tests/fuzz/corpus/$name"
  # New inputs the run finds go to a work folder, the seeds stay as they are.
  local work="$build_dir/corpus/$name"
  mkdir -p "$work"
  if ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "$build_dir/tests/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$findings/$target-" "$work" "$seeds" >"$findings/$target.log" 2>&1; then
    echo ok >"$findings/$target.verdict"
  else
    echo failed >"$findings/$target.verdict"
  fi
}

# Each target runs on one core: as many at once as there are cores.
echo "== fuzz: ${#targets[@]} target, ${seconds} s ciascuno, $(nproc) alla volta"
for target in "${targets[@]}"; do
  rm -f "$findings/$target.verdict"
  while (($(jobs -rp | wc -l) >= $(nproc))); do wait -n || true; done
  run_target "$target" &
done
wait

failed=()
for target in "${targets[@]}"; do
  log="$findings/$target.log"
  echo "== fuzz $target (${seconds} s)"
  if [ "$(cat "$findings/$target.verdict" 2>/dev/null)" = ok ]; then
    grep -E '^stat::number_of_executed_units' "$log" | sed "s/^/   /" || true
  else
    echo "   TROVATO un problema: $log"
    grep -E 'ERROR|runtime error|Test unit written' "$log" | head -5 | sed "s/^/   /"
    failed+=("$target")
  fi
done
if ((${#failed[@]})); then
  echo "fuzz: problemi in ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: ${#targets[@]} target senza problemi"
