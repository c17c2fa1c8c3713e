#!/usr/bin/env bash
# Sets up, builds and starts brisa-runtime with the demo configuration.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
mkdir -p "$root/build"
"$root/scripts/build.sh" "$root/build/release" -DCMAKE_BUILD_TYPE=Release -DBRISA_TESTS=OFF
exec "$root/build/release/bin/brisa-runtime" --config "${1:-$root/config/brisa.ini}"
