#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the run command need.
# This is the only place that knows package names.
set -euo pipefail

packages=(
  # build and tests
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 openssl
  # the HTTP client benchmark compares against it
  curl
  # benchmarks: extraction measured against the system unzip
  zip unzip
  # libraries the system links
  libstb-dev libzstd-dev libdeflate-dev libssl-dev liburing-dev
  libsdl2-dev libvulkan-dev glslang-tools mesa-vulkan-drivers vulkan-validationlayers
  libfontconfig-dev libunwind-dev libdw-dev
  # tests and the windowed smoke run
  xvfb zenity x11-apps imagemagick
  # the hub's menu and desktop entries are checked with desktop-file-validate
  desktop-file-utils
  # a system font the font lookup tests can count on
  fonts-dejavu-core
  # fuzzing
  clang libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
