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
  # pictures from outside the program: PNG and JPEG read row by row
  libspng-dev libjpeg62-turbo-dev
  # the tests write PNG files of every kind with zlib
  zlib1g-dev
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
  # tests of the window under window managers (its frame, its reparenting,
  # its maximised state): openbox, xfwm4 (without its compositor, on a D-Bus
  # session bus of its own for its settings) and twm, which names no frame
  openbox xfwm4 dbus-daemon twm
  # the hub's menu and desktop entries are checked with desktop-file-validate
  desktop-file-utils
  # a system font the font lookup tests can count on, and the faces of its
  # family (light, oblique, serif italic) the font and MSDF tests read
  fonts-dejavu-core fonts-dejavu-extra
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
  # the system trust store the HTTPS client and the font fetch rely on
  ca-certificates
)

export DEBIAN_FRONTEND=noninteractive

# Root installs directly, anyone else through sudo; asked only once something
# is to be installed, so a machine that has everything needs neither.
as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo "$@"
  else
    echo "install-deps: packages are missing and sudo is not installed: run as root or install sudo" >&2
    return 1
  fi
}

# The packages of the list dpkg reports installed, one line each. dpkg-query
# exits with 1 when any name is not installed (always so on a fresh machine)
# but still reports the others, so its status says nothing here.
installed_packages() {
  { dpkg-query -W -f='${Package}=${Status}\n' "${packages[@]}" 2>/dev/null || true; } |
    sed -n 's/=install ok installed$//p'
}

missing_packages() {
  local installed p
  installed=" $(installed_packages | tr '\n' ' ') "
  for p in "${packages[@]}"; do
    [[ "$installed" == *" $p "* ]] || echo "$p"
  done
}

# With --steps the terminal sees one line per step while apt's own output
# goes to the log; an install of many packages takes minutes, so its
# progress (from apt's status lines) is shown on the terminal meanwhile.
progress_fd=
show_apt_progress() {
  local what_for=$1 start=$SECONDS last=$SECONDS line kind percent what
  while IFS= read -r line; do
    case "$line" in
      dlstatus:* | pmstatus:*)
        kind=${line%%:*}
        percent=$(cut -d: -f3 <<<"$line")
        percent=${percent%%.*}
        what=downloading
        [ "$kind" = pmstatus ] && what="unpacking and setting up"
        if [ $((SECONDS - last)) -ge 10 ]; then
          last=$SECONDS
          printf '\n   %s: %s, %s%% after %d:%02d' "$what_for" "$what" "$percent" \
            $(((SECONDS - start) / 60)) $(((SECONDS - start) % 60)) >&"$progress_fd"
        fi
        ;;
      *) printf '%s\n' "$line" ;;
    esac
  done
  [ "$last" -eq "$start" ] || printf '\n   ' >&"$progress_fd"
}

apt_install() {
  if [ -z "$progress_fd" ]; then
    as_root apt-get install -y --no-install-recommends "$@"
    return
  fi
  local what_for="$# packages"
  [ $# -ne 1 ] || what_for="$1 and what it needs"
  as_root apt-get install -y --no-install-recommends -o APT::Status-Fd=1 "$@" 2>&1 | show_apt_progress "$what_for"
}

install_packages() {
  local missing
  mapfile -t missing < <(missing_packages)
  if [ ${#missing[@]} -ne 0 ]; then
    echo "installing ${#missing[@]} packages: ${missing[*]}"
    as_root apt-get update
    apt_install "${missing[@]}"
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
    as_root apt-get update
    apt_install npm
  fi
  local repo w
  repo="$(cd "$here/.." && pwd)"
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  # npm's errors (and the name of its own log) are the only account of why a
  # fetch failed: they stay in the output.
  if ! (cd "$work" && npm pack --loglevel=error "@expo-google-fonts/red-hat-mono@$red_hat_mono_version" >/dev/null); then
    echo "install-deps: npm could not fetch @expo-google-fonts/red-hat-mono@$red_hat_mono_version (its error is above)" >&2
    return 1
  fi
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
  exec 3>&1
  progress_fd=3
  step "installing packages" install_packages
  step "fetching the font" fetch_font
else
  install_packages
  fetch_font
fi
