#!/usr/bin/env bash
# Fails when a C++ file under src/, tests/ or bench/ differs from what clang-format 16 makes of it with the
# checked-in style. `scripts/check-format.sh --fix` rewrites them instead.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
mapfile -t files < <(git ls-files -- 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 'bench/*.h')
if [ "${1:-}" = "--fix" ]; then
  clang-format-16 -i "${files[@]}"
  exit 0
fi
if ! clang-format-16 --dry-run --Werror "${files[@]}" 2>/tmp/bm-format.$$; then
  grep -E '^[^ ].*: (error|warning):' /tmp/bm-format.$$ | cut -d: -f1 | sort -u | sed 's/^/format: /' >&2
  rm -f /tmp/bm-format.$$
  echo "format: run scripts/check-format.sh --fix" >&2
  exit 1
fi
rm -f /tmp/bm-format.$$
echo "format: ${#files[@]} files match the checked-in style"
