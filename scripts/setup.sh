#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian 12 machine. Safe to run again.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
apt_get() { DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=600 "$@"; }

# install_missing [ARCH] PACKAGE...: installs those of the packages that are not installed yet; with ARCH,
# that architecture is added first (multiarch).
install_missing() {
  local arch="" p missing=()
  case "$1" in --arch=*) arch="${1#--arch=}"; shift ;; esac
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  [ -z "$arch" ] || $SUDO dpkg --add-architecture "$arch"
  apt_get update -qq
  apt_get install -y -qq ${arch:+--no-install-recommends} "${missing[@]}"
}

install_missing build-essential cmake pkg-config libssl-dev openssl nlohmann-json3-dev libgtest-dev libgmock-dev \
  python3 python3-pytest python3-websockets python3-websocket dpkg-dev ca-certificates clang libclang-rt-dev \
  chromium

# The armhf build: Debian's cross compiler, qemu-user for its tests and the target's libraries (multiarch).
install_missing --arch=armhf g++-arm-linux-gnueabihf qemu-user libc6:armhf libstdc++6:armhf libssl-dev:armhf \
  libgtest-dev:armhf

if [ -x "$here/setup-open62541.sh" ]; then
  "$here/setup-open62541.sh"
  "$here/setup-open62541.sh" armhf
fi
