#!/usr/bin/env bash
# Builds and tests this working tree from source the way a newcomer would, on a minimal Debian system that has
# nothing of it yet: makes the system (debootstrap --variant=minbase from this machine's Debian mirror, kept
# between runs), copies the working tree in (tracked and untracked files, not what git ignores), and runs in it
# bootstrap, the page build, the C++ build and the tests that need no network namespace, printing how long each
# step took. Every run starts from the unchanged minimal system; only downloaded packages are kept.
#
#   scripts/check-fresh.sh RELEASE     (as root; RELEASE: 12, 13, bookworm or trixie)
#
# BM_CACHE_DIR (default /var/cache/brindlemoor-dev) keeps the systems and the package archives; JOBS (default:
# the cores) is how many compilers and tests run at once. KEEP=1 leaves the run's system in place (its path is
# printed) instead of removing it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
case "${1:-}" in
  12 | bookworm) suite=bookworm ;;
  13 | trixie) suite=trixie ;;
  *)
    sed -n '8p' "$0" | sed 's/^#  *//' >&2
    exit 2
    ;;
esac
if [ "$(id -u)" -ne 0 ]; then
  echo "fresh: needs root (debootstrap, mounts, chroot)" >&2
  exit 1
fi
source "$top/scripts/debian-root.sh"
cache=${BM_CACHE_DIR:-/var/cache/brindlemoor-dev}/chroots

steps=()
# Processor seconds of this shell's finished children: what a busy machine does not inflate much.
processor_time() {
  local stat
  read -ra stat </proc/$$/stat
  echo $(((stat[15] + stat[16]) / $(getconf CLK_TCK)))
}
# Runs a step and records how long it took, on the clock and on the processors.
step() {
  local name=$1 begun processor status=0
  shift
  echo "== fresh $suite: $name"
  begun=$(date +%s)
  processor=$(processor_time)
  "$@" || status=$?
  steps+=("$(printf '%-26s %5d s, processors %6d s' "$name" $(($(date +%s) - begun)) $(($(processor_time) - processor)))")
  if ((status)); then
    steps+=("FAILED")
    summary
    exit 1
  fi
}
summary() {
  echo "== fresh $suite: steps (load average at the end: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores)"
  printf '   %s\n' "${steps[@]}"
}

step "minimal system" base_system "$cache" "$suite"
# One run of a release at a time: the runs share its kept package archives.
exec 8>"$cache/$suite/fresh.lock"
flock 8

run=$(mktemp -d "${BM_CACHE_DIR:-/var/cache/brindlemoor-dev}/fresh-$suite.XXXXXX")
root=$run/root
cleanup() {
  if mountpoint -q "$root"; then umount -R "$root" || umount -Rl "$root"; fi
  if [ "${KEEP:-0}" = 1 ]; then
    echo "fresh: the system is kept in $run (umount it with: umount -R $root)"
  else
    rm -rf "$run"
  fi
}
trap cleanup EXIT
open_root "$cache" "$suite" "$run"

# The working tree as files, without its git repository: what an unpacked source release looks like.
copy_tree() {
  mkdir -p "$root/src/brindlemoor"
  (cd "$top" && git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' file; do if [ -e "$file" ]; then printf '%s\0' "$file"; fi; done |
    tar --null -T - -cf -) | tar -xf - -C "$root/src/brindlemoor"
}
step "copy the working tree" copy_tree
# What this machine trusts beyond the distribution's certificates (a proxy's own authority, say) is what it
# needs to reach the package registries: the system gets the same, which its ca-certificates takes in.
if compgen -G '/usr/local/share/ca-certificates/*.crt' >/dev/null; then
  mkdir -p "$root/usr/local/share/ca-certificates"
  cp /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/"
fi

in_root() {
  chroot "$root" /usr/bin/env -i HOME=/root LC_ALL=C.UTF-8 TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin CTEST_OUTPUT_ON_FAILURE=1 \
    ${NODE_EXTRA_CA_CERTS:+NODE_EXTRA_CA_CERTS=$NODE_EXTRA_CA_CERTS} /bin/bash -c "cd /src/brindlemoor && $1"
}
jobs=${JOBS:-$(nproc)}
step "bootstrap" in_root "scripts/bootstrap.sh"
step "configure" in_root "cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null"
step "page build" in_root "cmake --build build -j $jobs --target bm_ui bm_ui_updates"
step "C++ build" in_root "cmake --build build -j $jobs"
# The namespace tests change the machine's network set-up from inside namespaces they make; the package test
# makes systems of its own. Neither belongs in a system made to try the build.
step "tests without namespaces" in_root "cd build && ctest -j $jobs --timeout 600 -LE netns -E '^package\\.deb\$'"
summary
