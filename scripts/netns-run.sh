#!/bin/sh
# Runs a command inside a network namespace with private views of what the program changes outside the network
# namespace: /run from SCRATCH/run (the capture's lock and state record, the resolver's control socket; empty
# at first) and /etc through an overlay whose changes land in SCRATCH (the address-selection table). Commands
# run with the same SCRATCH share both, as programs on one machine share the machine's. Nothing of the
# machine's own configuration is touched. The command keeps this process's id, so signals sent to it reach the
# command.
#
#   netns-run.sh [--stderr FILE] [--private DIR]... NAMESPACE SCRATCH COMMAND [ARG...]
#
# --private DIR gives the command an overlay of DIR too, its changes in SCRATCH/private-DIR-upper (slashes as
# dashes): where a test installs packages with the real dpkg (--private /usr --private /var), the machine's own
# package database and programs stay as they are.
set -eu

err=""
private=""
while [ $# -gt 0 ]; do
  case $1 in
    --stderr) err=$2; shift 2 ;;
    --private)
      case $2 in
        /*[!a-z0-9/_.-]* | /*/ | /) echo "netns-run: --private takes a plain absolute folder: $2" >&2; exit 2 ;;
        /*) private="$private $2"; shift 2 ;;
        *) echo "netns-run: --private takes a plain absolute folder: $2" >&2; exit 2 ;;
      esac ;;
    *) break ;;
  esac
done
if [ $# -lt 3 ]; then
  sed -n '9p' "$0" | sed 's/^#  *//' >&2
  exit 2
fi
ns=$1
scratch=$2
shift 2

ip=""
for dir in /usr/sbin /usr/bin /sbin /bin; do
  if [ -x "$dir/ip" ]; then
    ip="$dir/ip"
    break
  fi
done
[ -n "$ip" ] || { echo "netns-run: ip is missing (Debian package iproute2)" >&2; exit 1; }

mkdir -p "$scratch/run" "$scratch/etc-upper" "$scratch/etc-work"
chmod 0755 "$scratch/run"
for dir in $private; do
  name=private$(echo "$dir" | tr / -)
  mkdir -p "$scratch/$name-upper" "$scratch/$name-work"
done
exec "$ip" netns exec "$ns" /bin/sh -c '
  set -e
  scratch=$1
  err=$2
  private=$3
  shift 3
  mount --bind "$scratch/run" /run
  mount -t overlay bmetc -o "lowerdir=/etc,upperdir=$scratch/etc-upper,workdir=$scratch/etc-work" /etc
  for dir in $private; do
    name=private$(echo "$dir" | tr / -)
    mount -t overlay bmprivate -o "lowerdir=$dir,upperdir=$scratch/$name-upper,workdir=$scratch/$name-work" "$dir"
  done
  if [ -n "$err" ]; then exec "$@" 2>"$err"; fi
  exec "$@"' netns-run "$scratch" "$err" "$private" "$@"
