#!/usr/bin/env bash
# Builds the Debian package from a finished build and checks it the way an installation meets it: its
# control data and file list, an install into a scratch root, the desktop entry, the polkit action and rule,
# and the installed program's libraries. Nothing is installed on this machine itself.
set -euo pipefail
build=$1
source_dir=$2
program_path=$3
app_id=com.ostranderfields.brindlemoor

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "check-package: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
deb="$work/out/brindlemoor_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || fail "no $(basename "$deb") among: $(ls "$work/out")"
echo "built $(basename "$deb") ($(stat -c %s "$deb") bytes)"

# Control data.
info=$(dpkg-deb -f "$deb" Package Version Architecture Depends Section)
echo "$info"
grep -qx "Package: brindlemoor" <<<"$info" || fail "wrong package name"
grep -qx "Version: $version" <<<"$info" || fail "wrong version"
grep -q "^Depends:.*pkexec" <<<"$info" || fail "pkexec is not a dependency"
grep -q "^Depends:.*libc6" <<<"$info" || fail "the shared libraries were not found by dpkg-shlibdeps"

# Files.
listing=$(dpkg-deb -c "$deb" | awk '{print $6}')
expected=(./usr/bin/brindlemoor "./usr/share/applications/$app_id.desktop"
          "./usr/share/polkit-1/actions/$app_id.policy" "./usr/share/polkit-1/rules.d/50-$app_id.rules")
for icon in "$build"/ui/icons/{16,24,32,48,64,128,256,512}x*.png; do
  [ -f "$icon" ] || continue
  size=$(basename "$icon" .png)
  [[ $size =~ ^[0-9]+x[0-9]+$ ]] && expected+=("./usr/share/icons/hicolor/$size/apps/$app_id.png")
done
for path in "${expected[@]}"; do
  grep -qx "$path" <<<"$listing" || fail "$path is not in the package"
done
icons=$(grep -c "^./usr/share/icons/hicolor/.*/apps/$app_id\.\(png\|svg\)$" <<<"$listing" || true)
echo "package holds ${#expected[@]} checked files and $icons icons"

# Install into a scratch root with its own, empty package database.
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
force=(--force-depends)
[ "$(id -u)" = 0 ] || force+=(--force-not-root --force-bad-path)
dpkg --root="$root" --log=/dev/null "${force[@]}" -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -i failed"; }
dpkg --root="$root" -s brindlemoor | grep -qx "Status: install ok installed" || fail "not installed in the scratch root"
[ -x "$root$program_path" ] || fail "$program_path is not executable after the install"
if missing=$(ldd "$root$program_path" | grep "not found"); then fail "missing libraries: $missing"; fi

# The dependencies resolve against this system's package lists (a simulation: nothing is installed).
if command -v apt-get >/dev/null; then
  apt-get install --simulate -o Debug::NoLocking=1 -qq "$deb" >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt cannot install the package"; }
  grep -q "^Inst brindlemoor" "$work/apt.log" || { cat "$work/apt.log" >&2; fail "apt would not install the package"; }
  echo "apt would install it"
fi

# The desktop entry.
desktop-file-validate "$root/usr/share/applications/$app_id.desktop"

# The polkit action: valid against polkit's DTD, for the installed program, with the display allowed.
policy="$root/usr/share/polkit-1/actions/$app_id.policy"
if [ -f /usr/share/polkit-1/policyconfig-1.dtd ]; then
  xmllint --noout --dtdvalid /usr/share/polkit-1/policyconfig-1.dtd "$policy"
else
  xmllint --noout "$policy"
fi
annotation() { xmllint --xpath "string(//action[@id='$app_id.turn-on']/annotate[@key='$1'])" "$policy"; }
[ "$(annotation org.freedesktop.policykit.exec.path)" = "$program_path" ] || fail "the action is not for $program_path"
[ "$(annotation org.freedesktop.policykit.exec.allow_gui)" = true ] || fail "the action does not allow the display"
[ "$(xmllint --xpath "string(//action/defaults/allow_active)" "$policy")" = auth_admin ] || fail "the action does not ask for a password"

# The sign-in rule, run by a JavaScript engine against the cases it must decide.
if command -v node >/dev/null; then
  node "$source_dir/check-rules.mjs" "$root/usr/share/polkit-1/rules.d/50-$app_id.rules" "$program_path" "$app_id.turn-on"
else
  echo "node is missing: the sign-in rule was not run"
fi

# `cmake --install` lays out the same files.
cmake --install "$build" --prefix "$work/prefix" >/dev/null
[ -x "$work/prefix/bin/brindlemoor" ] && [ -f "$work/prefix/share/applications/$app_id.desktop" ] || fail "cmake --install"
echo "package checks passed"
