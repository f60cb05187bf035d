#!/usr/bin/env bash
# Runs clang-tidy 16 with the checked-in .clang-tidy over every source file under src/, using the build's
# compile commands (`scripts/check-tidy.sh [build-dir]`, default build/). Fails on any finding.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
cd "$top"
if [ ! -f "$build/compile_commands.json" ]; then
  echo "tidy: $build/compile_commands.json is missing: configure the build first" >&2
  exit 1
fi
mapfile -t files < <(git ls-files -- 'src/*.cpp')
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# One file per process, as many processes as cores: a file takes seconds, the whole tree minutes.
if ! printf '%s\n' "${files[@]}" |
  xargs -P "${TIDY_JOBS:-$(nproc)}" -n 1 clang-tidy-16 -p "$build" --quiet >"$log" 2>/dev/null; then
  grep -E ': (error|warning): ' "$log" | sort -u >&2 || cat "$log" >&2
  echo "tidy: findings above (the checks and naming rules are in .clang-tidy)" >&2
  exit 1
fi
echo "tidy: ${#files[@]} files pass"
