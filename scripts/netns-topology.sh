#!/usr/bin/env bash
# Builds the test topology for the demo and the end-to-end benchmarks: a client namespace "bm{NAME}c" whose
# uplinks up1..upN lead into a world namespace "bm{NAME}w" that owns the gateways and, on its loopback, the probe
# hosts (1.1.1.1, 8.8.8.8, 2606:4700:4700::1111, 2001:4860:4860::8888) and the test servers (203.0.113.10,
# 2001:db8:ffff::10). Uplink k: 10.k.0.2/24 via 10.k.0.1 and 2001:db8:k::2/64 via 2001:db8:k::1, default routes
# with metric 100*k. The world has no default route: nothing leaves the machine.
#
#   netns-topology.sh up NAME N [--rate MBIT] [--no-ipv6]   build it (a failed build removes what it made)
#   netns-topology.sh down NAME                             remove it, killing processes left inside
#   netns-topology.sh rate NAME K MBIT|off                  limit uplink K both ways with tc tbf, or lift it
#   netns-topology.sh cut NAME K | restore NAME K           drop uplink K's traffic in the world, or stop dropping
#   netns-topology.sh serve NAME TESTHOST                   start the test servers in the world (TESTHOST is
#                                                           the built brindlemoor_testhost); they stop with down
#   netns-topology.sh show NAME                             print links, addresses and routes of both namespaces
#
# Servers of serve, on 203.0.113.10 and [2001:db8:ffff::10]: HTTP on 80 ("GET /N" gives N bytes, other paths
# 100 MiB), TCP echo on 7, sink on 9, source of 1 GiB on 19, UDP echo on 7; DNS on port 53 of the four probe
# hosts, answering 203.0.113.10 and 2001:db8:ffff::10 for every name.
set -euo pipefail

find_tool() {
  local dir
  for dir in /usr/sbin /usr/bin /sbin /bin; do
    if [ -x "$dir/$1" ]; then
      printf '%s\n' "$dir/$1"
      return 0
    fi
  done
  echo "netns-topology: $1 is missing (Debian package $2)" >&2
  return 1
}
IP=$(find_tool ip iproute2)
TC=$(find_tool tc iproute2)

usage() {
  sed -n '8,14p' "$0" | sed 's/^#  *//' >&2
  exit 2
}

check_name() {
  [[ "$1" =~ ^[a-z0-9]{1,8}$ ]] || { echo "netns-topology: NAME must be 1 to 8 characters of a-z and 0-9" >&2; exit 2; }
}
check_number() {
  [[ "$1" =~ ^[1-9][0-9]?$ ]] || { echo "netns-topology: $2 must be a number from 1 to 99, not '$1'" >&2; exit 2; }
}

client_ns() { printf 'bm%sc\n' "$1"; }
world_ns() { printf 'bm%sw\n' "$1"; }

# Writes a sysctl inside a namespace (/proc/sys/net follows the namespace of the writer).
ns_sysctl() {
  "$IP" netns exec "$1" "$(find_tool sysctl procps)" -qw "$2=$3"
}

kill_inside() {
  local pid
  for pid in $("$IP" netns pids "$1" 2>/dev/null); do
    kill -KILL "$pid" 2>/dev/null || true
  done
}

remove_namespace() {
  if [ -e "/run/netns/$1" ]; then
    kill_inside "$1"
    "$IP" netns delete "$1"
  fi
}

down() {
  remove_namespace "$(client_ns "$1")"
  remove_namespace "$(world_ns "$1")"
}

set_rate() {
  local name=$1 k=$2 mbit=$3 c w
  c=$(client_ns "$name")
  w=$(world_ns "$name")
  if [ "$mbit" = off ]; then
    "$TC" -n "$c" qdisc del dev "up$k" root 2>/dev/null || true
    "$TC" -n "$w" qdisc del dev "wo$k" root 2>/dev/null || true
    return
  fi
  [[ "$mbit" =~ ^[0-9]+$ && "$mbit" -ge 1 ]] || { echo "netns-topology: MBIT must be a whole number >= 1" >&2; exit 2; }
  local bits=$((mbit * 1000000))
  # A bucket of 20 ms at the rate (at least ten full frames) and up to 100 ms of queue, as the tests use.
  local burst=$((bits / 8 / 50))
  ((burst < 15140)) && burst=15140
  "$TC" -n "$c" qdisc replace dev "up$k" root tbf rate "${bits}bit" burst "$burst" latency 100ms
  "$TC" -n "$w" qdisc replace dev "wo$k" root tbf rate "${bits}bit" burst "$burst" latency 100ms
}

cut_path() {
  local action=$1 name=$2 k=$3 w
  w=$(world_ns "$name")
  "$IP" -n "$w" rule "$action" from "10.$k.0.2/32" blackhole
  "$IP" -n "$w" route "$action" blackhole "10.$k.0.2/32"
  if "$IP" -n "$(client_ns "$name")" -6 address show dev "up$k" | grep -q "2001:db8:$k::2/64"; then
    "$IP" -n "$w" -6 rule "$action" from "2001:db8:$k::2/128" blackhole
    "$IP" -n "$w" -6 route "$action" blackhole "2001:db8:$k::2/128"
  fi
}

undo_failed_up() {
  local status=$?
  if [ "$status" -ne 0 ]; then
    echo "netns-topology: building $1 failed; removing it" >&2
    down "$1"
  fi
}

up() {
  local name=$1 count=$2 rate=$3 ipv6=$4 c w k host
  c=$(client_ns "$name")
  w=$(world_ns "$name")
  if [ -e "/run/netns/$c" ] || [ -e "/run/netns/$w" ]; then
    echo "netns-topology: $name is already up (run: $0 down $name)" >&2
    exit 1
  fi
  # Anything that fails from here on removes what was made.
  trap 'undo_failed_up "$name"' EXIT

  local ns
  for ns in "$c" "$w"; do
    "$IP" netns add "$ns"
    "$IP" -n "$ns" link set lo up
    ns_sysctl "$ns" net.ipv6.conf.all.accept_dad 0
    ns_sysctl "$ns" net.ipv6.conf.default.accept_dad 0
    ns_sysctl "$ns" net.ipv6.conf.all.keep_addr_on_down 1
    ns_sysctl "$ns" net.ipv6.conf.default.keep_addr_on_down 1
  done
  for host in 1.1.1.1/32 8.8.8.8/32 203.0.113.10/32 2606:4700:4700::1111/128 2001:4860:4860::8888/128 \
    2001:db8:ffff::10/128; do
    "$IP" -n "$w" address add "$host" dev lo
  done
  for ((k = 1; k <= count; k++)); do
    "$IP" -n "$c" link add "up$k" type veth peer name "wo$k" netns "$w"
    "$IP" -n "$c" address add "10.$k.0.2/24" dev "up$k"
    "$IP" -n "$w" address add "10.$k.0.1/24" dev "wo$k"
    if [ "$ipv6" = yes ]; then
      "$IP" -n "$c" address add "2001:db8:$k::2/64" dev "up$k" nodad
      "$IP" -n "$w" address add "2001:db8:$k::1/64" dev "wo$k" nodad
    fi
    "$IP" -n "$w" link set "wo$k" up
    "$IP" -n "$c" link set "up$k" up
    "$IP" -n "$c" route add default via "10.$k.0.1" dev "up$k" metric $((100 * k))
    if [ "$ipv6" = yes ]; then
      "$IP" -n "$c" -6 route add default via "2001:db8:$k::1" dev "up$k" metric $((100 * k))
    fi
    if [ -n "$rate" ]; then
      set_rate "$name" "$k" "$rate"
    fi
  done
  trap - EXIT
  echo "netns-topology: $name is up: client namespace $c, world namespace $w, $count uplinks"
}

serve() {
  local name=$1 testhost=$2 w log pid
  w=$(world_ns "$name")
  [ -e "/run/netns/$w" ] || { echo "netns-topology: $name is not up" >&2; exit 1; }
  [[ "$testhost" == /* && -f "$testhost" && -x "$testhost" ]] ||
    { echo "netns-topology: TESTHOST must be the absolute path of the built brindlemoor_testhost" >&2; exit 2; }
  local args=() host answers="203.0.113.10,2001:db8:ffff::10"
  for host in 203.0.113.10 "[2001:db8:ffff::10]"; do
    args+=(--http "$host:80:104857600" --echo "$host:7" --sink "$host:9" --source "$host:19:1073741824"
      --udp-echo "$host:7")
  done
  for host in 1.1.1.1 8.8.8.8 "[2606:4700:4700::1111]" "[2001:4860:4860::8888]"; do
    args+=(--dns "$host:53:$answers")
  done
  log=$(mktemp)
  "$IP" netns exec "$w" "$testhost" "${args[@]}" >"$log" 2>&1 &
  pid=$!
  # Ready within a few seconds, or report why not.
  local tries
  for ((tries = 0; tries < 50; tries++)); do
    if grep -q '^ready$' "$log"; then
      rm -f "$log"
      echo "netns-topology: test servers of $name are running (pid $pid)"
      return 0
    fi
    if ! kill -0 "$pid" 2>/dev/null; then break; fi
    sleep 0.1
  done
  echo "netns-topology: the test servers did not start:" >&2
  cat "$log" >&2
  rm -f "$log"
  kill "$pid" 2>/dev/null || true
  exit 1
}

show() {
  local ns
  for ns in "$(client_ns "$1")" "$(world_ns "$1")"; do
    echo "== $ns"
    # ip cannot name a veth's peer in another namespace and says so for each link: leave that out.
    "$IP" -n "$ns" -brief address show 2>&1 | grep -v 'Peer netns reference is invalid' || true
    "$IP" -n "$ns" route show
    "$IP" -n "$ns" -6 route show
    "$TC" -n "$ns" qdisc show | grep tbf || true
  done
}

[ $# -ge 2 ] || usage
command=$1
name=$2
check_name "$name"
if [ "$(id -u)" -ne 0 ]; then
  echo "netns-topology: needs root" >&2
  exit 1
fi

case "$command" in
  up)
    [ $# -ge 3 ] || usage
    count=$3
    check_number "$count" N
    shift 3
    rate=""
    ipv6=yes
    while [ $# -gt 0 ]; do
      case "$1" in
        --rate)
          [ $# -ge 2 ] || usage
          [[ "$2" =~ ^[0-9]+$ && "$2" -ge 1 ]] || { echo "netns-topology: --rate takes whole Mbit/s >= 1" >&2; exit 2; }
          rate=$2
          shift 2
          ;;
        --no-ipv6)
          ipv6=no
          shift
          ;;
        *) usage ;;
      esac
    done
    up "$name" "$count" "$rate" "$ipv6"
    ;;
  down)
    down "$name"
    ;;
  rate)
    [ $# -eq 4 ] || usage
    check_number "$3" K
    [ -e "/run/netns/$(client_ns "$name")" ] || { echo "netns-topology: $name is not up" >&2; exit 1; }
    set_rate "$name" "$3" "$4"
    ;;
  cut | restore)
    [ $# -eq 3 ] || usage
    check_number "$3" K
    [ -e "/run/netns/$(world_ns "$name")" ] || { echo "netns-topology: $name is not up" >&2; exit 1; }
    if [ "$command" = cut ]; then cut_path add "$name" "$3"; else cut_path del "$name" "$3"; fi
    ;;
  serve)
    [ $# -eq 3 ] || usage
    serve "$name" "$3"
    ;;
  show)
    show "$name"
    ;;
  *) usage ;;
esac
