#!/usr/bin/env bash
# Builds every fuzz target with clang's libFuzzer and runs each for a bounded time (FUZZ_SECONDS, default 30).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$top/build-fuzz}
seconds=${FUZZ_SECONDS:-30}

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBM_FUZZ=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target fuzz_all

shopt -s nullglob
targets=("$build"/tests/fuzz/fuzz_*)
for target in "${targets[@]}"; do
  name=${target##*/fuzz_}
  corpus=$(mktemp -d)
  seeds=()
  [ -d "$top/tests/fuzz/corpus/$name" ] && seeds=("$top/tests/fuzz/corpus/$name")
  echo "fuzz: $name for ${seconds}s"
  "$target" -max_total_time="$seconds" -print_final_stats=0 "$corpus" "${seeds[@]}" 2>"$build/fuzz_$name.log" \
    || { tail -n 40 "$build/fuzz_$name.log"; rm -rf "$corpus"; exit 1; }
  rm -rf "$corpus"
done
echo "fuzz: ${#targets[@]} targets ran without a finding"
