#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test (the namespace tests need root).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
jobs=$(nproc)
# Every ctest run here, and any that a step starts, prints a failing test's whole output: a failure must be
# understood from the log, without running it again.
export CTEST_OUTPUT_ON_FAILURE=1

# What one run leaves for the next, outside the checkout, so that a fresh clone on the same machine builds
# from it: compiled objects (ccache, keyed on the file's content and flags, not on where the clone is) and the
# minimal Debian systems of the package check with their downloaded packages.
cache=${BM_CACHE_DIR:-/var/cache/brindlemoor-dev}
export CCACHE_DIR=${CCACHE_DIR:-$cache/ccache} CCACHE_BASEDIR=$top CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-10G}
export BM_CHROOT_CACHE=${BM_CHROOT_CACHE:-$cache/chroots}

# Each step's time, printed at the end and whenever a step fails: on the clock, and the processor time its
# programs took (which a busy machine does not inflate much, and which says what fewer cores would take).
times=()
started=$(date +%s)
# Processor seconds of this shell's finished children.
processor_time() {
  local stat
  read -ra stat </proc/$$/stat
  echo $(((stat[15] + stat[16]) / $(getconf CLK_TCK)))
}
step() {
  local name=$1 begun status=0 processor
  begun=$(date +%s)
  processor=$(processor_time)
  shift
  "$@" || status=$?
  times+=("$(printf '%-16s %5d s, processors %6d s' "$name" $(($(date +%s) - begun)) $(($(processor_time) - processor)))")
  if ((status)); then
    report_times
    exit "$status"
  fi
}
report_times() {
  echo "test: step times ($jobs cores, load average $(cut -d' ' -f1-3 /proc/loadavg)):"
  printf '  %s\n' "${times[@]}" "$(printf '%-16s %5d s, processors %6d s' all $(($(date +%s) - started)) "$(processor_time)")"
}

step bootstrap "$top/scripts/bootstrap.sh"
source "$top/scripts/toolchain.sh"
source "$top/scripts/debian-root.sh"
if command -v ccache >/dev/null; then export CMAKE_CXX_COMPILER_LAUNCHER=ccache; fi
# The package check's two minimal systems come from the network and the disk, not the processors: they are
# made (when not kept from an earlier run) while the compilers work. Its output is shown if it fails.
systems_log=$(mktemp)
(base_system "$BM_CHROOT_CACHE" bookworm && base_system "$BM_CHROOT_CACHE" trixie) >"$systems_log" 2>&1 &
systems=$!
# A run that ends early still lets the systems be finished rather than leave half of one in the cache.
trap 'wait "$systems" 2>/dev/null; rm -f "$systems_log"' EXIT
step format "$top/scripts/check-format.sh"
step layers "$top/scripts/check-layers.sh"
# (Inside a step, errexit does not hold: each function chains its commands.)
build_all() {
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null &&
    cmake --build "$build" -j "$jobs"
}
step build build_all
step tidy "$top/scripts/check-tidy.sh" "$build"
# Coroutines hopping between worker threads, and the program under load until Ctrl-C, built with
# AddressSanitizer: a coroutine frame used after it was freed, or freed twice, ends the run here. Only what
# these tests need is built, at -O1 (enough for the optimizer to move what it must not). The fuzz targets come
# from the same build (its objects carry the fuzzer's coverage as well), so the modules are compiled once for
# both.
asan=${ASAN_BUILD_DIR:-$top/build-asan}
asan_tests() {
  cmake -S "$top" -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS="-O1 -gline-tables-only" \
    -DBM_FUZZ=ON -DBM_BENCH=OFF >/dev/null &&
    cmake --build "$asan" -j "$jobs" --target rt_tests stress_netns_tests stack_tests fuzz_all &&
    # The symbolizer turns a report's addresses into file:line.
    (cd "$asan" && ASAN_SYMBOLIZER_PATH=$llvm_symbolizer ctest --output-on-failure --no-tests=error --timeout 600 \
      -R '^(ThreadHops|RuntimeEnd|ConsoleUnderLoad)\.') &&
    # The packet stack's own tests too (seconds): its buffers, queues and connection lifetimes under the same eyes.
    ASAN_SYMBOLIZER_PATH=$llvm_symbolizer "$asan/tests/stack/stack_tests" --gtest_brief=1
}
step asan asan_tests
step fuzz env FUZZ_BUILD_DIR="$asan" "$top/scripts/fuzz.sh"
# The stack shards (a thread each) share the flow table, the router, the links' counters and the echo sockets
# with each other and with the runtime's threads: the engine's load tests over several shards, built with
# ThreadSanitizer, where any report fails the test. Without address randomization: this sanitizer's runtime
# does not know every memory layout that a kernel with more random bits gives.
tsan=${TSAN_BUILD_DIR:-$top/build-tsan}
tsan_tests() {
  cmake -S "$top" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS="-O1 -gline-tables-only" \
    -DBM_TSAN=ON -DBM_BENCH=OFF >/dev/null &&
    cmake --build "$tsan" -j "$jobs" --target rt_tests engine_load_netns_tests &&
    (cd "$tsan" && TSAN_OPTIONS=external_symbolizer_path=$llvm_symbolizer setarch "$(uname -m)" -R \
      ctest --output-on-failure --no-tests=error --timeout 600 -R '^(ThreadHops|RuntimeEnd|LoadNetns)\.')
}
step tsan tsan_tests
systems_made() {
  wait "$systems" && return 0
  cat "$systems_log" >&2
  echo "test: the package check's minimal Debian systems could not be made" >&2
  return 1
}
step "minimal systems" systems_made
# The package check (the package built and installed into clean Debian 12 and 13 systems: mostly the disk and
# dpkg) runs beside the whole ctest (mostly waiting on windows, namespaces and timers): side by side they take
# little more than the longer of the two, where one after the other they took minutes more on a 2-core
# machine. Its output follows the ctest's. The build's own test knows the installed paths; the environment asks
# it for the chroot installs too. One package check at a time on this machine: its systems share the kept
# package archives.
package_log=$(mktemp)
# A run whose ctest failed still waits for the package check and shows what it found.
package_unseen() {
  if [ -n "${package:-}" ]; then
    if wait "$package" 2>/dev/null; then
      echo "test: the package check passed" >&2
    else
      cat "$package_log" >&2
      echo "test: the package check failed too" >&2
    fi
  fi
  rm -f "$systems_log" "$package_log"
}
trap package_unseen EXIT
flock "$BM_CHROOT_CACHE/package-check.lock" env CHECK_PACKAGE_CHROOTS=1 \
  ctest --test-dir "$build" --output-on-failure --no-tests=error -R '^package\.deb$' >"$package_log" 2>&1 &
package=$!
all_tests() {
  if ! (cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 600 -E '^package\.deb$'); then
    # The real-window tests keep what the screen showed, a folder per test, the last picture at the failure.
    if [ -d "$build/screenshots" ]; then echo "test: screenshots are kept in $build/screenshots" >&2; fi
    return 1
  fi
}
step tests all_tests
package_checked() {
  local status=0
  wait "$package" || status=$?
  package=
  cat "$package_log"
  return "$status"
}
step package package_checked
report_times
