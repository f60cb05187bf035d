#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test (the namespace tests need root).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
jobs=$(nproc)

"$top/scripts/bootstrap.sh"
"$top/scripts/check-format.sh"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs"
if [ -x "$top/scripts/fuzz.sh" ]; then
  "$top/scripts/fuzz.sh"
fi
cd "$build"
ctest --output-on-failure -j "$jobs" --timeout 600
