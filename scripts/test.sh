#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test (the namespace tests need root).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
jobs=$(nproc)
# Every ctest run here, and any that a step starts, prints a failing test's whole output: a failure must be
# understood from the log, without running it again.
export CTEST_OUTPUT_ON_FAILURE=1

"$top/scripts/bootstrap.sh"
"$top/scripts/check-format.sh"
"$top/scripts/check-layers.sh"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs"
"$top/scripts/check-tidy.sh" "$build"
if [ -x "$top/scripts/fuzz.sh" ]; then
  "$top/scripts/fuzz.sh"
fi
# Coroutines hopping between worker threads, and the program under load until Ctrl-C, built with
# AddressSanitizer: a coroutine frame used after it was freed, or freed twice, ends the run here. Only what
# these tests need is built, at -O1 (enough for the optimizer to move what it must not).
asan=${ASAN_BUILD_DIR:-$top/build-asan}
cmake -S "$top" -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS="-O1 -gline-tables-only" \
  -DBM_SANITIZE=ON -DBM_BENCH=OFF >/dev/null
cmake --build "$asan" -j "$jobs" --target rt_tests stress_netns_tests stack_tests
# The symbolizer turns a report's addresses into file:line.
(cd "$asan" && ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer-16 ctest --output-on-failure --no-tests=error --timeout 600 -R '^(ThreadHops|RuntimeEnd|ConsoleUnderLoad)\.')
# The packet stack's own tests too (seconds): its buffers, queues and connection lifetimes under the same eyes.
ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer-16 "$asan/tests/stack/stack_tests" --gtest_brief=1
# The stack shards (a thread each) share the flow table, the router, the links' counters and the echo sockets
# with each other and with the runtime's threads: the engine's load tests over several shards, built with
# ThreadSanitizer, where any report fails the test. Without address randomization: this sanitizer's runtime
# does not know every memory layout that a kernel with more random bits gives.
tsan=${TSAN_BUILD_DIR:-$top/build-tsan}
cmake -S "$top" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS="-O1 -gline-tables-only" \
  -DBM_TSAN=ON -DBM_BENCH=OFF >/dev/null
cmake --build "$tsan" -j "$jobs" --target rt_tests engine_netns_tests
(cd "$tsan" && TSAN_OPTIONS=external_symbolizer_path=/usr/bin/llvm-symbolizer-16 setarch "$(uname -m)" -R \
  ctest --output-on-failure --no-tests=error --timeout 600 -R '^(ThreadHops|RuntimeEnd|LoadNetns)\.')
cd "$build"
# The package is checked after the tests, with its installs into clean Debian 12 and 13 systems.
if ! ctest --output-on-failure -j "$jobs" --timeout 600 -E '^package\.deb$'; then
  # The real-window tests keep what the screen showed, a folder per test, the last picture at the failure.
  if [ -d "$build/screenshots" ]; then echo "test: screenshots are kept in $build/screenshots" >&2; fi
  exit 1
fi
# The build's own test knows the installed paths; the environment asks it for the chroot installs too.
CHECK_PACKAGE_CHROOTS=1 ctest --output-on-failure --no-tests=error -R '^package\.deb$'
