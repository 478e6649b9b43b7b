#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the run command need.
# This is the only place that knows package names.
#   scripts/install-deps.sh            everything the steps print is shown
#   scripts/install-deps.sh --steps    one line per step with its time; the
#                                      steps' output goes to $JX_SETUP_LOG
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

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
  # a CPU device puts frames into the X11 window itself (Xlib, MIT-SHM)
  libx11-dev libxext-dev
  # programs the running hub starts: xdg-open (folders and web addresses)
  # and zenity (the file and folder pickers)
  xdg-utils zenity
  # tests and the windowed smoke run
  xvfb x11-apps imagemagick
  # the end-to-end road drives the window with real X input
  xdotool
  # the hub's menu and desktop entries are checked with desktop-file-validate
  desktop-file-utils
  # a system font the font lookup tests can count on
  fonts-dejavu-core
  # a small CJK face (one 5 MB collection) for the fallback-by-character tests
  fonts-wqy-microhei
  # CFF faces the font tests read beside stb_truetype (Inter is below)
  fonts-cantarell fonts-urw-base35
  # sources of the built-in fonts and icons
  fonts-inter fonts-material-design-icons-iconfont
  # fuzzing
  clang libclang-rt-14-dev
  # the linker the CI builds use: several times faster than the default
  lld
)

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive

install_packages() {
  local missing=() p installed
  # One query for the whole list: one per package takes seconds.
  installed=" $(dpkg-query -W -f='${Package}=${Status}\n' "${packages[@]}" 2>/dev/null |
    sed -n 's/=install ok installed$//p' | tr '\n' ' ' || true) "
  for p in "${packages[@]}"; do
    [[ "$installed" == *" $p "* ]] || missing+=("$p")
  done
  if [ ${#missing[@]} -ne 0 ]; then
    echo "installing: ${missing[*]}"
    $SUDO apt-get update
    $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
  fi
}

# The body font of the built-in assets: Red Hat Mono's TTF files from the npm
# package at a pinned version, checked against the SHA-512 kept beside its
# licence in tools/jxcook/fonts. The npm already on the machine is used;
# Debian's npm conflicts with a Node.js from elsewhere, so it is installed
# only when there is none.
red_hat_mono_version=0.4.1
deps_dir="${JX_DEPS_DIR:-$HOME/.cache/jx-deps}"
red_hat_mono_dir="$deps_dir/red-hat-mono-$red_hat_mono_version"
fetch_font() {
  [ ! -f "$red_hat_mono_dir/400Regular/RedHatMono_400Regular.ttf" ] || return 0
  if ! command -v npm >/dev/null 2>&1; then
    $SUDO apt-get update
    $SUDO apt-get install -y --no-install-recommends npm
  fi
  local repo w
  repo="$(cd "$here/.." && pwd)"
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && npm pack --silent "@expo-google-fonts/red-hat-mono@$red_hat_mono_version" >/dev/null)
  (cd "$work" && sha512sum -c --quiet "$repo/tools/jxcook/fonts/red-hat-mono.sha512")
  mkdir -p "$red_hat_mono_dir"
  tar -xzf "$work/expo-google-fonts-red-hat-mono-$red_hat_mono_version.tgz" -C "$work"
  for w in 400Regular 500Medium 600SemiBold 700Bold; do
    mkdir -p "$red_hat_mono_dir/$w"
    cp "$work/package/$w/RedHatMono_$w.ttf" "$red_hat_mono_dir/$w/"
  done
}

if [ "${1:-}" = "--steps" ]; then
  . "$here/steps.sh"
  step "installing packages" install_packages
  step "fetching the font" fetch_font
else
  install_packages
  fetch_font
fi
