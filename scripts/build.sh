#!/usr/bin/env bash
# build.sh DIR [cmake options...]: configures and builds the project into DIR. With
# -DCMAKE_TOOLCHAIN_FILE=cmake/ARCH.cmake it is built for ARCH, with open62541 as built for ARCH.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="$1"; shift
arch=""
for a in "$@"; do
  case "$a" in -DCMAKE_TOOLCHAIN_FILE=*|-DCMAKE_TOOLCHAIN_FILE:*=*) arch="$(basename "${a#*=}" .cmake)" ;; esac
done
prefix="$("$root/scripts/open62541-prefix.sh" $arch 2>/dev/null || true)"
mkdir -p "$dir"
cmake -S "$root" -B "$dir" -DCMAKE_PREFIX_PATH="$prefix" "$@" > "$dir/configure.log" 2>&1 || { cat "$dir/configure.log"; exit 1; }
cmake --build "$dir" -j"${BRISA_JOBS:-$(nproc)}"
