#!/usr/bin/env bash
# build.sh DIR [cmake options...]: configures and builds the project into DIR.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="$1"; shift
prefix="$("$root/scripts/open62541-prefix.sh" 2>/dev/null || true)"
mkdir -p "$dir"
cmake -S "$root" -B "$dir" -DCMAKE_PREFIX_PATH="$prefix" "$@" > "$dir/configure.log" 2>&1 || { cat "$dir/configure.log"; exit 1; }
cmake --build "$dir" -j"${BRISA_JOBS:-$(nproc)}"
