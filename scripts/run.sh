#!/usr/bin/env bash
# run.sh [FILE]: sets up, builds and starts brisa-runtime with the demo configuration, or with FILE.
# The demo runs on build/demo/brisa.ini, a copy of config/brisa.ini made on the first run and kept
# afterwards (settings that the PLC program writes stay there; delete it to start afresh).
# With BRISA_RUN_BIN_DIR set, the programs of that folder run, without set-up and build (for tests).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bin="${BRISA_RUN_BIN_DIR:-}"
if [ -z "$bin" ]; then
  "$root/scripts/setup.sh"
  mkdir -p "$root/build"
  "$root/scripts/build.sh" "$root/build/run" -DCMAKE_BUILD_TYPE=Release -DBRISA_TESTS=OFF
  bin="$root/build/run/bin"
fi
"$root/scripts/make-cert.sh" "$root/build/tls" brisa-demo
config="${1:-}"
if [ -z "$config" ]; then
  config="$root/build/demo/brisa.ini"
  if [ ! -f "$config" ]; then
    mkdir -p "$root/build/demo"
    cp "$root/config/brisa.ini" "$config"
    echo "run.sh: made $config from config/brisa.ini" >&2
  fi
  echo "run.sh: settings $config; the component's log is $root/build/demo/log/BrisaLog.log" >&2
fi
exec "$bin/brisa-runtime" --config "$config"
