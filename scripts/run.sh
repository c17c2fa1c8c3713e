#!/usr/bin/env bash
# Sets up, builds and starts brisa-runtime with the demo configuration.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
mkdir -p "$root/build"
"$root/scripts/build.sh" "$root/build/run" -DCMAKE_BUILD_TYPE=Release -DBRISA_TESTS=OFF
"$root/scripts/make-cert.sh" "$root/build/tls" brisa-demo
exec "$root/build/run/bin/brisa-runtime" --config "${1:-$root/config/brisa.ini}"
