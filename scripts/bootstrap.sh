#!/usr/bin/env bash
# Installs every Debian package that building, running and testing need. Idempotent and quiet when all is there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libasio-dev nlohmann-json3-dev libfmt-dev libnl-3-dev libnl-route-3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-16 libclang-rt-16-dev clang-format-16 clang-tidy-16 llvm-16
  libsodium-dev libcurl4-openssl-dev
  dpkg-dev desktop-file-utils libxml2-utils pkexec polkitd dbus-daemon lintian appstream debootstrap
  iproute2 iputils-ping procps curl openssl python3 kmod
  chromium librsvg2-bin fonts-dejavu-core fonts-inter
  libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev
  xvfb openbox tint2 xdotool x11-utils x11-xserver-utils webkit2gtk-driver imagemagick libx11-dev libglib2.0-dev
  dbus-daemon libglib2.0-bin groff-base
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "bootstrap: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The page's packages, exactly as locked; reinstalled only when the lock file changed.
ui=$(cd "$(dirname "$0")/../ui" && pwd)
if ! cmp -s "$ui/package-lock.json" "$ui/node_modules/.installed-lock.json" 2>/dev/null; then
  echo "bootstrap: npm ci in ui/"
  (cd "$ui" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$ui/package-lock.json" "$ui/node_modules/.installed-lock.json"
fi
