#!/usr/bin/env bash
# Installs every Debian 12 package that building, testing and the demo need.
# Idempotent: packages already present are not touched, and the package lists
# are refreshed only when something is actually missing.
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake ninja-build pkg-config g++ clang-14 clang-format-14 clang-tidy-14
  libclang-rt-14-dev
  # libraries
  libcurl4-openssl-dev libsimdjson-dev libfmt-dev libssl-dev
  libmpg123-dev libflac-dev libflac++-dev libsdl2-dev libsecret-1-dev
  libncurses-dev libgtest-dev libgmock-dev libbenchmark-dev
  # test peers
  libcpp-httplib-dev libvterm-dev supysonic python3
  sox libsox-fmt-mp3 lame flac mpg123 tmux
  gnome-keyring dbus dbus-x11 libsecret-tools
  pulseaudio pulseaudio-utils
  procps psmisc
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
if ! $SUDO apt-get install -y --no-install-recommends "${missing[@]}"; then
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
