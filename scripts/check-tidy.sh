#!/usr/bin/env bash
# Runs clang-tidy (the version that scripts/toolchain.sh names) with the checked-in .clang-tidy over every
# source file under src/, using the build's compile commands (`scripts/check-tidy.sh [build-dir]`, default
# build/). Fails on any finding.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
cd "$top"
if [ ! -f "$build/compile_commands.json" ]; then
  echo "tidy: $build/compile_commands.json is missing: configure the build first" >&2
  exit 1
fi
source "$top/scripts/source-files.sh"
source "$top/scripts/toolchain.sh"
require_tool tidy "$clang_tidy"
source_files tidy files 'src/*.cpp'
log=$(mktemp)
errors=$(mktemp)
trap 'rm -f "$log" "$errors"' EXIT
# One file per process, as many processes as cores: a file takes seconds, the whole tree minutes.
if ! printf '%s\n' "${files[@]}" |
  xargs -P "${TIDY_JOBS:-$(nproc)}" -n 1 "$clang_tidy" -p "$build" --quiet >"$log" 2>"$errors"; then
  if grep -qE ': (error|warning): ' "$log"; then
    grep -E ': (error|warning): ' "$log" | sort -u >&2
    echo "tidy: findings above (the checks and naming rules are in .clang-tidy)" >&2
  else
    # clang-tidy ended badly without a finding: it could not read a file or its compile commands.
    cat "$log" "$errors" >&2
    echo "tidy: $clang_tidy failed without a finding (its own messages above): not every file was checked" >&2
  fi
  exit 1
fi
echo "tidy: ${#files[@]} files pass"
