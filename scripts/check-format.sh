#!/usr/bin/env bash
# Fails when a C++ file under src/, tests/ or bench/ differs from what clang-format 16 makes of it with the
# checked-in style. `scripts/check-format.sh --fix` rewrites them instead.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
source "$top/scripts/source-files.sh"
require_tool format clang-format-16
source_files format files 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 'bench/*.h'
if [ "${1:-}" = "--fix" ]; then
  clang-format-16 -i "${files[@]}"
  exit 0
fi
report=$(mktemp)
trap 'rm -f "$report"' EXIT
if ! clang-format-16 --dry-run --Werror "${files[@]}" 2>"$report"; then
  if grep -qE '^[^ ].*: (error|warning):' "$report"; then
    grep -E '^[^ ].*: (error|warning):' "$report" | cut -d: -f1 | sort -u | sed 's/^/format: /' >&2
    echo "format: run scripts/check-format.sh --fix" >&2
  else
    # Not a difference in style: clang-format itself could not do its work.
    cat "$report" >&2
    echo "format: clang-format-16 failed without naming a file that differs: nothing was checked" >&2
  fi
  exit 1
fi
echo "format: ${#files[@]} files match the checked-in style"
