# Sourced by the scripts that try things in minimal Debian systems of their own:
#   base_system CACHE SUITE     makes CACHE/SUITE/base once (debootstrap --variant=minbase from this machine's
#                               Debian mirror) and keeps it, with CACHE/SUITE/archives for downloaded packages
#                               (whose apt lock lets one system at a time use them)
#   open_root CACHE SUITE RUN   mounts a throw-away copy of it at RUN/root (changes go to RUN/upper), with
#                               /proc, /sys, /dev, a private /run, the kept package archives and name service;
#                               `umount -R RUN/root` takes it all down again

# The Debian mirror this machine's apt uses.
debian_mirror() {
  local mirror
  mirror=$(sed -n 's/^URIs: *\([^ ]*debian\/\?\)$/\1/p; s/^deb  *\(\[[^]]*\]  *\)\?\([^ ]*debian\/\?\)  .*/\2/p' \
    /etc/apt/sources.list /etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list 2>/dev/null |
    head -n 1 || true)
  echo "${mirror:-http://deb.debian.org/debian}"
}

base_system() {
  local cache=$1 suite=$2
  local base="$cache/$suite/base"
  mkdir -p "$cache/$suite/archives/partial"
  # One maker at a time: another run on this machine may be making the same system.
  (
    flock 9
    [ -f "$cache/$suite/complete" ] && exit 0
    rm -rf "${base:?}"
    if ! debootstrap --variant=minbase "$suite" "$base" "$(debian_mirror)" >"$cache/$suite/debootstrap.log" 2>&1; then
      tail -n 20 "$cache/$suite/debootstrap.log" >&2
      exit 1
    fi
    rm -f "$base"/var/cache/apt/archives/*.deb
    touch "$cache/$suite/complete"
  ) 9>"$cache/$suite/lock"
}

open_root() {
  local cache=$1 suite=$2 run=$3
  local root="$run/root"
  mkdir -p "$run/upper" "$run/work" "$root"
  mount -t overlay "bm-$suite" -o "lowerdir=$cache/$suite/base,upperdir=$run/upper,workdir=$run/work" "$root"
  mount -t proc proc "$root/proc"
  mount -t sysfs sysfs "$root/sys"
  # Never unmounted through the copy: the machine's /dev stays as it is when the copy goes.
  mount --rbind /dev "$root/dev"
  mount --make-rslave "$root/dev"
  mount -t tmpfs -o mode=755 run "$root/run"
  mount --bind "$cache/$suite/archives" "$root/var/cache/apt/archives"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  # The package sources of an installed system: the release with its updates and security fixes.
  local mirror
  mirror=$(debian_mirror)
  {
    echo "deb $mirror $suite main"
    echo "deb $mirror $suite-updates main"
    [[ "$mirror" == */debian ]] && echo "deb ${mirror%/debian}/debian-security $suite-security main"
  } >"$root/etc/apt/sources.list"
}
