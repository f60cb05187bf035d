#!/usr/bin/env bash
# Runs the package's postrm against a scratch root (DPKG_ROOT) for each kind of leftover a capture can leave:
# gai.conf blocks of every marker kind, a reverse-path record, a capture that still runs, and an upgrade.
set -euo pipefail
postrm=$(cd "$(dirname "$0")" && pwd)/postrm
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "test-postrm: $*" >&2; failures=$((failures + 1)); }

begin="# >>> brindlemoor: IPv4 preferred while the engine is on"
table=$'precedence ::1/128 50\nprecedence ::/0 40\nprecedence 2002::/16 30\nprecedence ::/96 20\n'
block_end=$'precedence ::ffff:0:0/96 45\n# <<< brindlemoor\n'

fresh_root() {
  root=$work/root
  rm -rf "$root"
  mkdir -p "$root/etc" "$root/run/brindlemoor" "$root/proc/sys/net/ipv4/conf/all"
}
run_postrm() { DPKG_ROOT=$root sh "$postrm" "$@"; }

# name | the file before the capture | the file as a crashed capture left it ("-" for no file)
check_gai() {
  local name=$1 before=$2 left=$3
  fresh_root
  printf '%s' "$left" >"$root/etc/gai.conf"
  chmod 0640 "$root/etc/gai.conf"
  run_postrm remove || { fail "$name: postrm failed"; return; }
  if [ "$before" = - ]; then
    [ ! -e "$root/etc/gai.conf" ] || fail "$name: the file made for the block is still there"
    return
  fi
  [ "$(cat "$root/etc/gai.conf"; printf x)" = "${before}x" ] || fail "$name: got $(od -c "$root/etc/gai.conf")"
  [ "$(stat -c %a "$root/etc/gai.conf")" = 640 ] || fail "$name: the file's mode changed"
}

check_gai "block after the file's own lines" \
  $'# comment\nlabel ::1/128 0\n' \
  $'# comment\nlabel ::1/128 0\n'"$begin"$'\n'"$table$block_end"
check_gai "own table with a switched-off mapped line" \
  $'precedence ::/0 40\nprecedence ::ffff:0:0/96 10\n' \
  $'precedence ::/0 40\n#brindlemoor-off# precedence ::ffff:0:0/96 10\n'"$begin"$'\n'"$block_end"
check_gai "last line had no line end" \
  $'label ::1/128 0' \
  $'label ::1/128 0\n'"$begin (line end added before)"$'\n'"$table$block_end"
check_gai "file made for the block" - "$begin (file made for it)"$'\n'"$table$block_end"
check_gai "file made for the block, written to since" \
  $'# mine\n' \
  "$begin (file made for it)"$'\n'"$table$block_end"$'# mine\n'
check_gai "text after the block without a line end" \
  $'# a\n# b' \
  $'# a\n'"$begin"$'\n'"$table$block_end"$'# b'
check_gai "lines with backslashes and leading blanks" \
  $'  label \\x 1\n\n' \
  $'  label \\x 1\n\n'"$begin"$'\n'"$table$block_end"

# A file without our block is not rewritten at all.
fresh_root
printf 'precedence ::/0 40\n' >"$root/etc/gai.conf"
touch -d @1000000000 "$root/etc/gai.conf"
run_postrm purge
[ "$(stat -c %Y "$root/etc/gai.conf")" = 1000000000 ] || fail "a file without the block was rewritten"

# The record's reverse-path values go back, other keys are ignored, and the record's folder goes.
fresh_root
echo 2 >"$root/proc/sys/net/ipv4/conf/all/rp_filter"
printf '%s' '{"sysctl":{"ipv4/conf/all/rp_filter":"1","ipv4/conf/gone0/rp_filter":"1","ipv4/ip_forward":"1"}}' \
  >"$root/run/brindlemoor/capture-state.json"
: >"$root/run/brindlemoor/capture.lock"
run_postrm remove
[ "$(cat "$root/proc/sys/net/ipv4/conf/all/rp_filter")" = 1 ] || fail "rp_filter was not put back"
[ ! -e "$root/proc/sys/net/ipv4/ip_forward" ] || fail "a key that is not a reverse-path filter was written"
[ ! -e "$root/run/brindlemoor" ] || fail "the record's folder is still there"

# A capture that still runs holds the lock: nothing is touched. An upgrade touches nothing either.
left="$begin"$'\n'"$table$block_end"
for how in running upgrade; do
  fresh_root
  printf '%s' "$left" >"$root/etc/gai.conf"
  : >"$root/run/brindlemoor/capture.lock"
  if [ $how = running ]; then
    exec 9>"$root/run/brindlemoor/capture.lock"
    flock 9
    run_postrm remove 9>&-
    exec 9>&-
  else
    run_postrm upgrade 1.2.0-1
  fi
  [ "$(cat "$root/etc/gai.conf"; printf x)" = "${left}x" ] || fail "$how: gai.conf was changed"
  [ -e "$root/run/brindlemoor/capture.lock" ] || fail "$how: the lock was removed"
done

[ $failures = 0 ] || exit 1
echo "postrm checks passed"
