#!/usr/bin/env bash
# Builds every fuzz target with clang's libFuzzer and runs each for a bounded time (FUZZ_SECONDS, default 30),
# as many at once as there are cores. FUZZ_BUILD_DIR (default build-fuzz/) may be a build configured with
# -DBM_FUZZ=ON already (scripts/test.sh's AddressSanitizer build): its options are kept. Any other folder is
# configured for the fuzz targets alone.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$top/build-fuzz}
seconds=${FUZZ_SECONDS:-30}

if ! grep -qx 'BM_FUZZ:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DBM_FUZZ=ON -DBM_TESTS=OFF -DBM_BENCH=OFF >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target fuzz_all

shopt -s nullglob
targets=("$build"/tests/fuzz/fuzz_*)
# One fuzzer per core at a time: each runs its time on one core, so a time bound and not a count of inputs
# decides how long this takes.
run_target() {
  local target=$1 name=${1##*/fuzz_} corpus status=0
  corpus=$(mktemp -d)
  local seeds=()
  [ -d "$top/tests/fuzz/corpus/$name" ] && seeds=("$top/tests/fuzz/corpus/$name")
  "$target" -max_total_time="$seconds" -print_final_stats=0 "$corpus" "${seeds[@]}" 2>"$build/fuzz_$name.log" ||
    status=$?
  rm -rf "$corpus"
  return "$status"
}
jobs=$(nproc)
failed=()
for ((first = 0; first < ${#targets[@]}; first += jobs)); do
  batch=("${targets[@]:first:jobs}")
  pids=()
  for target in "${batch[@]}"; do
    echo "fuzz: ${target##*/fuzz_} for ${seconds}s"
    run_target "$target" &
    pids+=($!)
  done
  for i in "${!pids[@]}"; do
    wait "${pids[i]}" || failed+=("${batch[i]##*/fuzz_}")
  done
done
if ((${#failed[@]})); then
  for name in "${failed[@]}"; do
    echo "fuzz: $name found a fault:" >&2
    tail -n 40 "$build/fuzz_$name.log" >&2
  done
  exit 1
fi
echo "fuzz: ${#targets[@]} targets ran without a finding"
