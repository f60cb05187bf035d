#!/usr/bin/env bash
# Starts and stops the program again and again with traffic in flight, as a user switching it on and off on a
# busy machine would: each cycle runs `brindlemoor --headless` in a client namespace of its own making, waits
# until the engine is on, lets it carry the traffic for a moment and ends it with Ctrl-C. Downloads, echo
# exchanges and datagrams run the whole time, so every start and every Ctrl-C meets flows being set up, relayed
# and torn down. A cycle fails when the program does not come on, crashes, reports a sanitizer finding or does
# not end with exit code 0; the script stops at the first failure and prints its standard error. Nothing leaves
# the namespaces it makes, and they are removed when it ends, also on failure or Ctrl-C.
#
#   scripts/start-stop-cycles.sh [--cycles N] [--build DIR]   (as root; defaults: 500 cycles, the build/ folder)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cycles=500
build="$root/build"
while [ $# -gt 0 ]; do
  case "$1" in
    --cycles) cycles=$2; shift 2 ;;
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    *) sed -n '10p' "$0" | sed 's/^#  *//' >&2; exit 2 ;;
  esac
done
[[ "$cycles" =~ ^[1-9][0-9]*$ ]] || { echo "start-stop-cycles: --cycles takes a whole number" >&2; exit 2; }
if [ "$(id -u)" -ne 0 ]; then
  echo "start-stop-cycles: needs root (network namespaces, and the program needs administrator rights)" >&2
  exit 1
fi
program="$build/src/shell/brindlemoor"
testhost="$build/tests/support/brindlemoor_testhost"
for binary in "$program" "$testhost"; do
  [ -x "$binary" ] || { echo "start-stop-cycles: $binary is missing: build the project first" >&2; exit 1; }
done

name="cy$$"
name=${name:0:8}
client="bm${name}c"
world="bm${name}w"
scratch=$(mktemp -d /tmp/brindlemoor-cycles.XXXXXX)
program_pid=""
traffic_pids=()
cleanup() {
  local status=$?
  for pid in "${traffic_pids[@]}" $program_pid; do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  "$root/scripts/netns-topology.sh" down "$name" >/dev/null 2>&1 || true
  rm -rf "$scratch"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$root/scripts/netns-topology.sh" up "$name" 2 >/dev/null
"$root/scripts/netns-topology.sh" serve "$name" "$testhost" >/dev/null
# Something to answer the health probes on port 443 of the public resolver addresses (owned by the world).
(ip netns exec "$world" "$testhost" --sink 1.1.1.1:443 --sink 8.8.8.8:443 --sink "[2606:4700:4700::1111]:443" \
  --sink "[2001:4860:4860::8888]:443" >"$scratch/probes.log" 2>&1 &)
for _ in $(seq 50); do grep -q '^ready$' "$scratch/probes.log" && break; sleep 0.1; done
mkdir -p "$scratch/home" "$scratch/runtime"
chmod 700 "$scratch/runtime"

# Traffic for the whole run, from the client namespace: through the capture while the program is on, straight
# over the uplinks while it is off. Each loop keeps one exchange going at a time.
traffic() {
  case $1 in
    download) ip netns exec "$client" curl -s -o /dev/null --max-time 3 "http://203.0.113.10/$2" ;;
    echo) head -c "$2" /dev/zero | ip netns exec "$client" curl -s -o /dev/null --max-time 3 telnet://203.0.113.10:7 ;;
  esac
}
for i in $(seq 8); do
  (while :; do traffic download $((RANDOM * 512)) || true; done) &
  traffic_pids+=($!)
done
for i in $(seq 4); do
  (while :; do traffic echo $((RANDOM % 20000 + 1)) || true; done) &
  traffic_pids+=($!)
done

started=$(date +%s)
for cycle in $(seq "$cycles"); do
  : >"$scratch/status"
  "$root/scripts/netns-run.sh" --stderr "$scratch/log" "$client" "$scratch" \
    /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/runtime" \
    ASAN_OPTIONS=detect_leaks=0 "$program" --headless --config "$scratch/config" >"$scratch/status" &
  program_pid=$!
  on=no
  for _ in $(seq 300); do
    if grep -q '"on":true' "$scratch/status"; then on=yes; break; fi
    kill -0 "$program_pid" 2>/dev/null || break
    sleep 0.05
  done
  # A moment of carrying traffic, different every cycle, so that Ctrl-C lands at every stage of a flow's life.
  [ "$on" = yes ] && sleep "0.$((RANDOM % 10))"
  kill -INT "$program_pid" 2>/dev/null || true
  code=0
  wait "$program_pid" || code=$?
  program_pid=""
  if [ "$on" != yes ] || [ "$code" -ne 0 ] || grep -q 'Sanitizer\|runtime error:' "$scratch/log"; then
    echo "start-stop-cycles: cycle $cycle failed (engine on: $on, exit code $code); its standard error:" >&2
    sed 's/^/  /' "$scratch/log" >&2
    exit 1
  fi
  if ((cycle % 50 == 0)); then echo "start-stop-cycles: $cycle cycles, $(($(date +%s) - started)) s"; fi
done
echo "start-stop-cycles: $cycles start/stop cycles with traffic in flight, no crash, every exit code 0"
