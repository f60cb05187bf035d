#!/usr/bin/env bash
# Fails when a C++ file under src/, tests/ or bench/ differs from what clang-format makes of it with the
# checked-in style, at the version that scripts/toolchain.sh names (its output changes between versions).
# `scripts/check-format.sh --fix` rewrites them instead.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
source "$top/scripts/source-files.sh"
source "$top/scripts/toolchain.sh"
require_tool format "$clang_format"
source_files format files 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 'bench/*.h'
if [ "${1:-}" = "--fix" ]; then
  "$clang_format" -i "${files[@]}"
  exit 0
fi
report=$(mktemp)
trap 'rm -f "$report"' EXIT
if ! "$clang_format" --dry-run --Werror "${files[@]}" 2>"$report"; then
  if grep -qE '^[^ ].*: (error|warning):' "$report"; then
    grep -E '^[^ ].*: (error|warning):' "$report" | cut -d: -f1 | sort -u | sed 's/^/format: /' >&2
    echo "format: run scripts/check-format.sh --fix" >&2
  else
    # Not a difference in style: clang-format itself could not do its work.
    cat "$report" >&2
    echo "format: $clang_format failed without naming a file that differs: nothing was checked" >&2
  fi
  exit 1
fi
echo "format: ${#files[@]} files match the checked-in style"
