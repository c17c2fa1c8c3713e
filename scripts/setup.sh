#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian 12 machine. Safe to run again.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

packages=(build-essential cmake pkg-config libssl-dev openssl nlohmann-json3-dev libgtest-dev libgmock-dev
          python3 python3-pytest python3-websockets python3-websocket dpkg-dev ca-certificates clang
          libclang-rt-dev chromium)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

# The armhf build: Debian's cross compiler, qemu-user for its tests and the target's libraries (multiarch).
armhf_packages=(g++-arm-linux-gnueabihf qemu-user libc6:armhf libstdc++6:armhf libssl-dev:armhf
                libgtest-dev:armhf)
armhf_missing=()
for p in "${armhf_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || armhf_missing+=("$p")
done
if ((${#armhf_missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO dpkg --add-architecture armhf
  $SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends \
    "${armhf_missing[@]}"
fi

if [ -x "$here/setup-open62541.sh" ]; then
  "$here/setup-open62541.sh"
  "$here/setup-open62541.sh" armhf
fi
