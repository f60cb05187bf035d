#!/usr/bin/env bash
# Builds the Debian package from a finished build and checks it as a distribution's packager would: its control
# data, file list and program (libraries, hardening), lintian, the desktop entry, the AppStream listing, the
# polkit action and rule, and an install into a scratch root. Nothing is installed on this machine itself.
#
# With --chroots it then installs the package the way a new user would, into clean minimal Debian 12 and 13
# systems (debootstrap from this machine's package mirror, kept in the build folder between runs, each run on a
# fresh overlay of it): `brindlemoor --version`, console mode as root in a network namespace of its own with
# the chroot's own /run and /etc (status lines, then a clean stop; then a crash), and removal, after which
# nothing of the package may be left but the user's own files.
#
#   check-package.sh [--chroots] BUILD SOURCE_DIR PROGRAM_PATH HELPER_PATH
#
# CHECK_PACKAGE_CHROOTS=1 in the environment does what --chroots does, so that the test set up by the build
# (which knows the installed paths) can run the long form.
set -euo pipefail
chroots=${CHECK_PACKAGE_CHROOTS:-0}
if [ "${1:-}" = --chroots ]; then
  chroots=1
  shift
fi
build=$1
source_dir=$2
program_path=$3
helper_path=$4
app_id=com.ostranderfields.brindlemoor
started=$(date +%s)

work=$(mktemp -d)
cleanups=()
cleanup() {
  local i
  for ((i = ${#cleanups[@]} - 1; i >= 0; i--)); do eval "${cleanups[i]}" || true; done
  # Never into a mount that is still there (the chroots' /dev is the machine's).
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT
fail() { echo "check-package: $*" >&2; exit 1; }

cpack_value() { sed -n "s/^set($1 \"\(.*\)\")$/\1/p" "$build/CPackConfig.cmake"; }
version=$(cpack_value CPACK_PACKAGE_VERSION)-$(cpack_value CPACK_DEBIAN_PACKAGE_RELEASE)
# Built twice from one build, the package is the same file, byte for byte (what Debian's reproducible
# builds compare).
for run in 1 2; do
  cpack --config "$build/CPackConfig.cmake" -B "$work/out$run" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
  deb="$work/out$run/brindlemoor_${version}_$(dpkg --print-architecture).deb"
  [ -f "$deb" ] || fail "no $(basename "$deb") among: $(ls "$work/out$run")"
done
cmp -s "$work/out1/$(basename "$deb")" "$deb" || fail "two cpack runs of one build gave different packages"
echo "built $(basename "$deb") ($(stat -c %s "$deb") bytes), the same twice"

# ---- Control data.
field() { dpkg-deb -f "$deb" "$1"; }
dpkg-deb -f "$deb" Package Version Maintainer Depends Recommends Suggests
[ "$(field Package)" = brindlemoor ] || fail "wrong package name"
[ "$(field Version)" = "$version" ] && [[ $version =~ -[0-9]+(~deb[0-9]+u[0-9]+)?$ ]] || fail "the version has no Debian revision"
# A package built on a Debian release names that release in its version: its libraries are that release's.
os_id=$(. /etc/os-release && echo "${ID:-}")
if [ "$os_id" = debian ]; then
  os_version=$(. /etc/os-release && echo "${VERSION_ID%%.*}")
  [[ $version == *"~deb${os_version}u1" ]] || fail "built on Debian $os_version, the version $version does not say so"
fi
[[ $(field Maintainer) =~ ^[^\<]+\ [\<][^@\>]+@ostranderfields\.[a-z]+[\>]$ ]] || fail "the maintainer has no address"
depends=$(field Depends)
grep -q "\bpkexec\b" <<<"$depends" || fail "pkexec is not a dependency"
grep -q "\blibc6\b" <<<"$depends" || fail "the shared libraries were not found by dpkg-shlibdeps"
# Library packages named after a soname that differs between Debian 12 and 13, and polkit's obsolete name.
if grep -qE "\b(libicu[0-9]+|libfmt[0-9]+|policykit-1)\b" <<<"$depends"; then fail "Depends names $depends"; fi
grep -q "fonts-inter" <<<"$(field Recommends)" || fail "the page's font is not recommended"
grep -q "polkit-1-auth-agent" <<<"$(field Recommends)" || fail "no polkit authentication agent is recommended"
# lxpolkit's sign-in entry starts in no session that lacks an agent (hidden on Debian 12, not in Xfce on 13).
if grep -qw lxpolkit <<<"$(field Recommends)"; then fail "lxpolkit is recommended, but never starts"; fi
grep -qx "systemd-resolved" <<<"$(field Suggests)" || fail "systemd-resolved is not (only) suggested"
if grep -q "systemd-resolved" <<<"$depends $(field Recommends)"; then fail "systemd-resolved is more than suggested"; fi
description=$(field Description)
if awk 'length > 80 || /^ ?;/' <<<"$description" | grep -q .; then fail "description lines: $description"; fi

# ---- Files.
listing=$(dpkg-deb -c "$deb" | awk '{print $6}')
expected=(./usr/bin/brindlemoor ".$helper_path" "./usr/share/applications/$app_id.desktop" "./usr/share/metainfo/$app_id.metainfo.xml"
          "./usr/share/polkit-1/actions/$app_id.policy" "./usr/share/polkit-1/rules.d/50-$app_id.rules"
          ./usr/share/doc/brindlemoor/copyright ./usr/share/doc/brindlemoor/changelog.Debian.gz
          ./usr/share/man/man1/brindlemoor.1.gz ./usr/share/lintian/overrides/brindlemoor "./usr/share/icons/hicolor/scalable/apps/$app_id.svg")
for size in 16 24 32 48 64 128 256 512; do expected+=("./usr/share/icons/hicolor/${size}x$size/apps/$app_id.png"); done
for path in "${expected[@]}"; do
  grep -qx "$path" <<<"$listing" || fail "$path is not in the package"
done
# Every icon folder that the package makes holds an icon.
while read -r dir; do
  grep -q "^$dir$app_id\." <<<"$listing" || fail "$dir ships empty"
done < <(grep "^./usr/share/icons/hicolor/[^/]*/apps/$" <<<"$listing")
echo "package holds ${#expected[@]} checked files"

# ---- Each program the package ships: only libraries whose names Debian 12 and 13 share, every one of them
# used, and hardened as Debian 13 builds its packages.
dpkg-deb -x "$deb" "$work/unpacked"
programs=()
while read -r file; do
  [ "$(head -c 4 "$file" | od -An -tx1 | tr -d ' ')" = 7f454c46 ] && programs+=("$file")
done < <(find "$work/unpacked" -type f)
[ -n "${programs[*]}" ] || fail "no program in the package"
for program in "${programs[@]}"; do
  name=${program#"$work/unpacked"}
  needed=$(objdump -p "$program" | awk '$1 == "NEEDED" {print $2}')
  echo "$name NEEDED: $(tr '\n' ' ' <<<"$needed")"
  if grep -E "^lib(icu|fmt)" <<<"$needed"; then fail "$name links a library whose name changes between releases"; fi
  if unused=$(ldd -u -r "$program" 2>/dev/null | grep "^[[:space:]]*/"); then fail "$name: libraries linked but not used: $unused"; fi
  dynamic=$(readelf -d "$program")
  grep -q "BIND_NOW\|FLAGS.*NOW" <<<"$dynamic" || fail "$name: relocations are not bound at start (-z now)"
  grep -q "FLAGS_1.*PIE" <<<"$dynamic" || fail "$name is not position-independent"
  readelf -lW "$program" | grep -q GNU_RELRO || fail "$name: no read-only relocations (-z relro)"
  # The code itself: a stack frame larger than a page probes every page it spans (-fstack-clash-protection:
  # no single move of the stack pointer by more than 4096 bytes), and the functions an indirect branch may
  # reach start with a branch-target mark (-fcf-protection; without it only the C runtime's few have one).
  if [ "$(dpkg --print-architecture)" = amd64 ]; then
    read -r marks returns jumps < <(objdump -d --no-show-raw-insn "$program" | awk '
      /\tendbr64/ { marks++ }
      /\tret/ { returns++ }
      /\tsub +\$0x[0-9a-f]+,%rsp/ {
        match($0, /\$0x[0-9a-f]+/); v = substr($0, RSTART + 3, RLENGTH - 3)
        if (length(v) > 4 || (length(v) == 4 && v > "1000")) jumps++
      }
      END { printf "%d %d %d\n", marks, returns, jumps }')
    ((jumps == 0)) || fail "$name: $jumps stack frames move past a page unprobed (-fstack-clash-protection)"
    ((marks * 10 >= returns)) || fail "$name: $marks branch-target marks for $returns functions (-fcf-protection)"
  fi
  # Both programs have functions that need a stack guard and calls that _FORTIFY_SOURCE checks at run time.
  # Checked calls whose sizes the compiler proves safe become plain ones, and glibc 2.36 checks no printf-like
  # call under clang, so the kinds that stay are few: the level itself is checked in the build's compile
  # commands below.
  symbols=$(readelf --dyn-syms -W "$program")
  grep -q "__stack_chk_fail" <<<"$symbols" || fail "$name: no stack protector"
  checked=$(grep -oE "__[a-z0-9_]+_chk@" <<<"$symbols" | tr -d @ | sort -u | tr '\n' ' ')
  [ -n "$checked" ] || fail "$name: no checked string and memory calls (_FORTIFY_SOURCE)"
  echo "$name checked calls: $checked"
done

# ---- The fortify level reaches every compiled file of the programs: -D_FORTIFY_SOURCE=2 or more, after any
# -U_FORTIFY_SOURCE, with the optimizer on (without it glibc checks nothing).
if [ -f "$build/compile_commands.json" ]; then
  unfortified=$(python3 - "$build/compile_commands.json" <<'PY'
import json, re, sys
for entry in json.load(open(sys.argv[1])):
    if "/src/" not in entry["file"]:
        continue
    command = entry.get("command") or " ".join(entry.get("arguments", []))
    levels = re.findall(r"(-U_FORTIFY_SOURCE|-D_FORTIFY_SOURCE=(\d))", command)
    level = 0
    for flag, value in levels:
        level = int(value) if value else 0
    optimized = re.search(r"(^|\s)-O([1-3s]|fast)(\s|$)", command)
    if level < 2 or not optimized:
        print(entry["file"])
PY
  )
  [ -z "$unfortified" ] || fail "compiled without _FORTIFY_SOURCE=2 or without the optimizer: $(head -n 3 <<<"$unfortified")"
  echo "every source file is compiled with _FORTIFY_SOURCE=2 or more and the optimizer"
else
  fail "$build/compile_commands.json is missing: the fortify level of the build cannot be checked"
fi

# ---- lintian: no error and no warning (a warning the package must keep goes into an override in
# /usr/share/lintian/overrides/brindlemoor, with its reason).
if command -v lintian >/dev/null; then
  lintian --allow-root --fail-on error,warning --display-info "$deb" || fail "lintian"
  echo "lintian passed"
else
  fail "lintian is missing (scripts/bootstrap.sh installs it)"
fi

# ---- The desktop entry and the AppStream listing.
desktop-file-validate "$work/unpacked/usr/share/applications/$app_id.desktop"
appstreamcli validate --no-net "$work/unpacked/usr/share/metainfo/$app_id.metainfo.xml"

# ---- Install into a scratch root with its own, empty package database.
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
force=(--force-depends --force-script-chrootless)
[ "$(id -u)" = 0 ] || force+=(--force-not-root --force-bad-path)
dpkg --root="$root" --log=/dev/null "${force[@]}" -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -i failed"; }
dpkg --root="$root" -s brindlemoor | grep -qx "Status: install ok installed" || fail "not installed in the scratch root"
[ -x "$root$program_path" ] || fail "$program_path is not executable after the install"
if missing=$(ldd "$root$program_path" | grep "not found"); then fail "missing libraries: $missing"; fi
# Nothing of a toolkit, a web engine or accessibility ever runs with the helper's rights.
if gui=$(ldd "$root$helper_path" | grep -E "lib(gtk|gdk|webkit|javascriptcore|atk|atspi)"); then fail "the helper links: $gui"; fi

# ---- The polkit action: valid against polkit's DTD, for the installed program, asking for a password.
policy="$root/usr/share/polkit-1/actions/$app_id.policy"
if [ -f /usr/share/polkit-1/policyconfig-1.dtd ]; then
  xmllint --noout --dtdvalid /usr/share/polkit-1/policyconfig-1.dtd "$policy"
else
  xmllint --noout "$policy"
fi
annotation() { xmllint --xpath "string(//action[@id='$app_id.turn-on']/annotate[@key='$1'])" "$policy"; }
[ "$(annotation org.freedesktop.policykit.exec.path)" = "$helper_path" ] || fail "the action is not for $helper_path"
[ -z "$(annotation org.freedesktop.policykit.exec.allow_gui)" ] || fail "the action hands the display to root"
[ "$(xmllint --xpath "string(//action/defaults/allow_active)" "$policy")" = auth_admin ] || fail "the action does not ask for a password"

# The sign-in rule, run by a JavaScript engine against the cases it must decide.
if command -v node >/dev/null; then
  node "$source_dir/check-rules.mjs" "$root/usr/share/polkit-1/rules.d/50-$app_id.rules" "$helper_path" "$app_id.turn-on"
else
  echo "node is missing: the sign-in rule was not run"
fi

# Removal from the scratch root takes every file of the package.
dpkg --root="$root" --log=/dev/null "${force[@]}" --purge brindlemoor >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg --purge failed"; }
if left=$(find "$root" -path "$root/var" -prune -o ! -type d -print | grep .); then fail "left after removal: $left"; fi

# `cmake --install` lays out the same files.
cmake --install "$build" --prefix "$work/prefix" >/dev/null
[ -x "$work/prefix/bin/brindlemoor" ] && [ -f "$work/prefix/share/applications/$app_id.desktop" ] || fail "cmake --install"
echo "package checks passed ($(($(date +%s) - started)) s)"

((chroots)) || exit 0

# ==== Clean Debian 12 and 13 systems ====================================================================

# The Debian mirror this machine's apt uses.
mirror=$(sed -n 's/^URIs: *\([^ ]*debian\/\?\)$/\1/p; s/^deb  *\(\[[^]]*\]  *\)\?\([^ ]*debian\/\?\)  .*/\2/p' \
           /etc/apt/sources.list /etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list 2>/dev/null | head -n 1 || true)
[ -n "$mirror" ] || mirror=http://deb.debian.org/debian
# BM_CHROOT_CACHE (scripts/test.sh sets it) keeps them outside the build folder, for every checkout.
cache="${BM_CHROOT_CACHE:-$build/packaging/chroots}"
mkdir -p "$cache"

# A minimal system of `suite`, made once and kept in the build folder.
base_system() {
  local suite=$1 base="$cache/$1/base"
  if [ ! -f "$cache/$suite/complete" ]; then
    rm -rf "${cache:?}/$suite"
    mkdir -p "$cache/$suite/archives/partial"
    debootstrap --variant=minbase "$suite" "$base" "$mirror" >"$cache/$suite/debootstrap.log" 2>&1 || {
      tail -n 20 "$cache/$suite/debootstrap.log" >&2
      return 1
    }
    rm -f "$base"/var/cache/apt/archives/*.deb
    touch "$cache/$suite/complete"
  fi
}

# Runs a command in the chroot with no network: the package's own scripts then change only a namespace of the
# check's own.
in_root() { unshare --net chroot "$root" "$@"; }

# The package's figures on a system without it: packages and disk space apt would add.
install_figures() {
  local what=$1
  # Answered "no" at the prompt: apt shows what it would do and stops.
  apt_plan=$(chroot "$root" apt-get install --assume-no "${@:2}" /tmp/brindlemoor.deb 2>&1 || true)
  printf '%s %s: %s packages, %s\n' "$suite" "$what" "$(sed -n 's/.* \([0-9]*\) newly installed.*/\1/p' <<<"$apt_plan")" \
    "$(sed -n 's/^After this operation, \(.*\) of additional disk space will be used\./\1/p' <<<"$apt_plan")"
}

# Every file of the system but the kernel's, the package caches and apt's logs.
file_list() {
  (cd "$root" && find . -xdev \( -path ./proc -o -path ./sys -o -path ./dev -o -path ./var/cache -o \
    -path ./var/lib/apt/lists -o -path ./var/log -o -path ./tmp \) -prune -o -print | sort)
}

check_suite() {
  local suite=$1 begun
  begun=$(date +%s)
  base_system "$suite" || fail "$suite: debootstrap failed"
  local run="$work/$suite"
  local root="$run/root"
  mkdir -p "$run/upper" "$run/work" "$root"
  mount -t overlay "bm-$suite" -o "lowerdir=$cache/$suite/base,upperdir=$run/upper,workdir=$run/work" "$root"
  cleanups+=("umount -R '$root' || umount -Rl '$root'")
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mount --make-rslave "$root/dev"
  mount --bind "$cache/$suite/archives" "$root/var/cache/apt/archives"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  cp "$deb" "$root/tmp/brindlemoor.deb"
  export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8
  chroot "$root" apt-get update -qq
  # This release's own lintian (Debian 13's validates the AppStream listing more strictly than 12's).
  chroot "$root" apt-get install -y -qq --no-install-recommends lintian >"$run/lintian-install.log" 2>&1 ||
    { cat "$run/lintian-install.log" >&2; fail "$suite: lintian does not install"; }
  in_root lintian --allow-root --fail-on error,warning --display-info /tmp/brindlemoor.deb || fail "$suite: lintian"
  echo "$suite: lintian $(chroot "$root" dpkg-query -W -f '${Version}' lintian) passed"
  local before gai_before
  before=$(file_list)
  gai_before=$(cat "$root/etc/gai.conf" 2>/dev/null | md5sum)

  install_figures "without recommends" --no-install-recommends
  install_figures "with recommends"
  # What the package recommends exists on this release, and apt takes it: the font, and an agent.
  local agent
  agent=$(grep -owE "policykit-1-gnome|mate-polkit|lxpolkit|lxqt-policykit|polkit-kde-agent-1" <<<"$apt_plan" | head -n 1 || true)
  grep -qw fonts-inter <<<"$apt_plan" && [ -n "$agent" ] || fail "$suite: the recommended font or agent is not installable"
  chroot "$root" apt-get install -y -qq --no-install-recommends /tmp/brindlemoor.deb >"$run/install.log" 2>&1 ||
    { cat "$run/install.log" >&2; fail "$suite: the package does not install"; }
  local files
  files=$(chroot "$root" dpkg -L brindlemoor)
  for program in "${programs[@]}"; do
    program=${program#"$work/unpacked"}
    if missing=$(chroot "$root" ldd "$program" | grep "not found"); then fail "$suite: $program misses: $missing"; fi
  done

  # The agent apt chose starts in an Xfce session (a desktop that brings none of its own): its sign-in entry
  # is neither hidden nor left out there.
  chroot "$root" apt-get install -y -qq --no-install-recommends "$agent" >>"$run/install.log" 2>&1 ||
    { cat "$run/install.log" >&2; fail "$suite: $agent does not install"; }
  local entry
  entry=$(grep -l "^Exec=.*\(polkit\|authentication-agent\)" "$root"/etc/xdg/autostart/*.desktop | head -n 1 || true)
  [ -n "$entry" ] || fail "$suite: $agent has no sign-in entry"
  if grep -qx "Hidden=true" "$entry" || grep -q "^NotShowIn=.*\bXFCE;" "$entry" ||
    { grep -q "^OnlyShowIn=" "$entry" && ! grep -q "^OnlyShowIn=.*\bXFCE;" "$entry"; }; then
    fail "$suite: the recommended $agent does not start in an Xfce session: $(grep -E '^(Hidden|OnlyShowIn|NotShowIn)=' "$entry")"
  fi
  echo "$suite: the recommended agent $agent starts in Xfce sessions ($(basename "$entry"))"

  version_line=$(in_root "$program_path" --version) || fail "$suite: --version failed"
  grep -q "1\.2\.0" <<<"$version_line" || fail "$suite: --version printed $version_line"
  echo "$suite: $version_line"

  # Console mode in a namespace whose one network ends at a gateway inside it: nothing leaves the namespace.
  local ns="bm-pkg-$suite-$$"
  ip netns add "$ns"
  cleanups+=("ip netns delete '$ns'")
  ip -n "$ns" link set lo up
  ip -n "$ns" link add up0 type veth peer name gw0
  ip -n "$ns" addr add 10.77.0.1/24 dev gw0
  ip -n "$ns" addr add 10.77.0.2/24 dev up0
  ip -n "$ns" link set gw0 up
  ip -n "$ns" link set up0 up
  ip -n "$ns" route add default via 10.77.0.1 dev up0

  # Runs console mode until it has printed `lines` status lines, then ends it with `signal`; its exit status
  # goes to console_code. The namespace gets its own /sys, as `ip netns exec` gives it outside the chroot.
  console_run() {
    local lines=$1 signal=$2 out="$run/console-$2" pid deadline
    ip netns exec "$ns" /bin/sh -c 'mount -t sysfs bm-sys "$1/sys" && exec chroot "$1" env HOME=/root "$2" --headless' \
      console "$root" "$program_path" >"$out.out" 2>"$out.err" &
    pid=$!
    # Half a minute on an idle machine, up to eight times that on a busy one (the load over the cores), as
    # the program's own tests stretch their waits: a run beside the whole test suite must not fail for it.
    deadline=$(($(date +%s) + 30 * $(awk -v cores="$(nproc)" '{ s = $1 / cores; s = s < 1 ? 1 : (s > 8 ? 8 : s); printf "%d", s + 0.999 }' /proc/loadavg)))
    until [ "$(grep -c '^{' "$out.out")" -ge "$lines" ]; do
      if ! kill -0 "$pid" 2>/dev/null || [ "$(date +%s)" -ge "$deadline" ]; then
        kill -KILL "$pid" 2>/dev/null || true
        cat "$out.out" "$out.err" >&2
        fail "$suite: console mode printed no status lines"
      fi
      sleep 0.2
    done
    kill "-$signal" "$pid"
    console_code=0
    { wait "$pid" || console_code=$?; } 2>/dev/null
  }
  console_run 3 INT
  [ "$console_code" = 0 ] || { cat "$run/console-INT.err" >&2; fail "$suite: console mode ended with $console_code after Ctrl-C"; }
  [ "$(cat "$root/etc/gai.conf" 2>/dev/null | md5sum)" = "$gai_before" ] || fail "$suite: gai.conf not put back at stop"
  echo "$suite: console mode printed $(grep -c '^{' "$run/console-INT.out") status lines and stopped cleanly"

  # A crash leaves the capture's changes, which removal must put back.
  console_run 1 KILL
  grep -q "^# >>> brindlemoor" "$root/etc/gai.conf" || fail "$suite: the crashed run left no gai.conf block to test removal with"
  [ -d "$root/run/brindlemoor" ] || fail "$suite: the crashed run left nothing under /run/brindlemoor"

  in_root apt-get purge -y -qq brindlemoor >"$run/purge.log" 2>&1 || { cat "$run/purge.log" >&2; fail "$suite: purge failed"; }
  in_root apt-get autoremove --purge -y -qq >>"$run/purge.log" 2>&1 || { cat "$run/purge.log" >&2; fail "$suite: autoremove failed"; }
  [ "$(cat "$root/etc/gai.conf" 2>/dev/null | md5sum)" = "$gai_before" ] || fail "$suite: gai.conf not put back at removal"
  [ ! -e "$root/run/brindlemoor" ] || fail "$suite: /run/brindlemoor left after removal"
  local path left=""
  while read -r path; do
    [ -d "$root$path" ] || [ ! -e "$root$path" ] || left+=" $path"
  done <<<"$files"
  [ -z "$left" ] || fail "$suite: files of the package left after removal:$left"
  # Anything new that names the program, other than the user's own settings, was the package's.
  left=$(comm -13 <(echo "$before") <(file_list) | grep -i "brindlemoor" | grep -v "^\./root/\.config/$app_id\(/\|$\)" || true)
  [ -z "$left" ] || fail "$suite: left after removal: $left"
  echo "$suite: installed, ran and removed cleanly ($(($(date +%s) - begun)) s)"
}

# Both releases at once, each in a subshell that undoes its own mounts and namespace; their reports follow
# each other once both are done.
trap 'exit 1' INT TERM
pids=()
for suite in bookworm trixie; do
  (
    cleanups=()
    trap 'for ((i = ${#cleanups[@]} - 1; i >= 0; i--)); do eval "${cleanups[i]}" || true; done' EXIT
    check_suite "$suite"
  ) >"$work/$suite.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in 0 1; do wait "${pids[i]}" || failed=1; done
for suite in bookworm trixie; do
  echo "---- $suite"
  cat "$work/$suite.log"
done
((failed == 0)) || fail "the package failed in a clean system"
echo "package checks in clean systems passed ($(($(date +%s) - started)) s in all)"
