#!/usr/bin/env bash
# Installs the Debian 12 packages needed to build, run and test the launcher (as root).
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config
  libgtk-3-dev libx11-dev libwebkit2gtk-4.1-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev
  libzip-dev libarchive-dev libisal-dev libicu-dev libbrotli-dev libasio-dev
  libgtest-dev libgmock-dev
  webkit2gtk-driver xvfb xauth x11-utils openbox xdotool dbus dbus-x11 minisign zip curl
  libarchive-tools openssl zlib1g-dev e2fsprogs libglib2.0-bin librsvg2-common
  exfatprogs exfat-fuse
)
# Debian's nodejs, unless some node is already on PATH.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
