#!/usr/bin/env bash
# The program's main job, end to end, on this machine without sending a packet off it: builds Brindlemoor, makes
# a client network namespace with two rate-limited uplinks into a "world" namespace of test hosts, runs
# `brindlemoor --headless` inside the client namespace, downloads through it, and shows from its status lines
# that both links carry the traffic. Everything it made is removed when it ends, also on failure or Ctrl-C.
#
#   scripts/demo.sh [--rate MBIT] [--seconds N]     (as root; defaults: 40 Mbit/s per uplink, 12 s of downloads)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
rate=40
seconds=12
while [ $# -gt 0 ]; do
  case "$1" in
    --rate) rate=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    *) sed -n '7p' "$0" | sed 's/^#  *//' >&2; exit 2 ;;
  esac
done
[[ "$rate" =~ ^[1-9][0-9]*$ && "$seconds" =~ ^[1-9][0-9]*$ ]] || { echo "demo: --rate and --seconds take whole numbers" >&2; exit 2; }
if [ "$(id -u)" -ne 0 ]; then
  echo "demo: needs root (network namespaces, and the program needs administrator rights)" >&2
  exit 1
fi

say() { printf '\n== %s\n' "$*"; }

say "bootstrap and build"
"$root/scripts/bootstrap.sh"
build="$root/build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(($(nproc) > 3 ? 3 : $(nproc)))" --target brindlemoor brindlemoor_testhost
program="$build/src/shell/brindlemoor"
testhost="$build/tests/support/brindlemoor_testhost"

name="demo$$"
name=${name:0:8}
client="bm${name}c"
world="bm${name}w"
scratch=$(mktemp -d /tmp/brindlemoor-demo.XXXXXX)
program_pid=""
cleanup() {
  local status=$?
  if [ -n "$program_pid" ] && kill -0 "$program_pid" 2>/dev/null; then
    kill -INT "$program_pid" 2>/dev/null || true
    wait "$program_pid" 2>/dev/null || true
  fi
  "$root/scripts/netns-topology.sh" down "$name" >/dev/null 2>&1 || true
  # The program's private /etc overlay and configuration live here; the machine's own files were never touched.
  rm -rf "$scratch"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say "a client namespace with two ${rate} Mbit/s uplinks into a world of test hosts"
"$root/scripts/netns-topology.sh" up "$name" 2 --rate "$rate"
"$root/scripts/netns-topology.sh" serve "$name" "$testhost"
# Something to answer the health probes on port 443 of the public resolver addresses (owned by the world).
# (Started in a subshell, so that the shell does not report it when the topology's removal ends it.)
(ip netns exec "$world" "$testhost" --sink 1.1.1.1:443 --sink 8.8.8.8:443 --sink "[2606:4700:4700::1111]:443" \
  --sink "[2001:4860:4860::8888]:443" >"$scratch/probes.log" 2>&1 &)
for _ in $(seq 50); do grep -q '^ready$' "$scratch/probes.log" && break; sleep 0.1; done

say "brindlemoor --headless in $client"
mkdir -p "$scratch/home" "$scratch/runtime"
chmod 700 "$scratch/runtime"
"$root/scripts/netns-run.sh" --stderr "$scratch/log" "$client" "$scratch" \
  /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/runtime" \
  "$program" --headless --config "$scratch/config" >"$scratch/status" &
program_pid=$!

# Waits until a status line says the engine is on and both links passed their health probe.
for _ in $(seq 100); do
  last=$(tail -n 1 "$scratch/status" 2>/dev/null || true)
  if [[ "$last" == *'"on":true'* && $(grep -o '"health":"up"' <<<"$last" | wc -l) -ge 2 ]]; then break; fi
  kill -0 "$program_pid" 2>/dev/null || { cat "$scratch/log" >&2; echo "demo: brindlemoor ended early" >&2; exit 1; }
  sleep 0.2
done
[[ "$last" == *'"on":true'* ]] || { cat "$scratch/log" >&2; echo "demo: the engine did not come on" >&2; exit 1; }
ip -n "$client" route show | sed 's/^/  /'

say "8 downloads at once from 203.0.113.10 for ${seconds} s, through the capture"
lines_before=$(wc -l <"$scratch/status")
downloads=()
for i in $(seq 8); do
  ip netns exec "$client" curl -s -o /dev/null --max-time "$seconds" "http://203.0.113.10/1073741824?$i" &
  downloads+=($!)
done
wait "${downloads[@]}" 2>/dev/null || true  # curl ends with 28 when --max-time stops an unfinished download

say "status lines during the downloads (per link: download rate in bytes/s, share, open connections)"
link_field() {  # link_field LINE ID KEY
  sed -E "s/.*\"id\":\"$2\"[^}]*\"$3\":([0-9]+).*/\\1/" <<<"$1"
}
both=0
while IFS= read -r line; do
  up1=$(link_field "$line" up1 rxRate)
  up2=$(link_field "$line" up2 rxRate)
  printf '  up1 %10s B/s %3s%% %2s conn | up2 %10s B/s %3s%% %2s conn | today %s bytes\n' \
    "$up1" "$(link_field "$line" up1 share)" "$(link_field "$line" up1 connections)" \
    "$up2" "$(link_field "$line" up2 share)" "$(link_field "$line" up2 connections)" \
    "$(sed -E 's/.*"todayBytes":([0-9]+).*/\1/' <<<"$line")"
  if [ "$up1" -gt 0 ] && [ "$up2" -gt 0 ]; then
    both=$((both + 1))
    sample=$line
  fi
done < <(tail -n +"$((lines_before + 1))" "$scratch/status")
echo "  one of these status lines in full, as the program prints it:"
sed 's/^/  /' <<<"${sample:-$(tail -n 1 "$scratch/status")}"

say "Ctrl-C: the program turns off and ends"
if ! kill -0 "$program_pid" 2>/dev/null; then
  sed 's/^/  /' "$scratch/log" >&2
  echo "demo: brindlemoor ended before Ctrl-C" >&2
  exit 1
fi
kill -INT "$program_pid"
code=0
wait "$program_pid" || code=$?
program_pid=""
sed 's/^/  /' "$scratch/log"
echo "  exit code $code; capture routes left in $client: $(ip -n "$client" route show | grep -c '/1 ' || true)"

if [ "$code" -ne 0 ] || [ "$both" -eq 0 ]; then
  echo "demo: FAILED (exit code $code, $both status lines with both links downloading)" >&2
  exit 1
fi
say "done: $both status lines showed both links downloading at once"
