#!/usr/bin/env bash
# run.sh [FILE]: sets up, builds and starts brisa-runtime with the demo configuration, or with FILE.
# The demo runs on build/demo/brisa.ini, a copy of config/brisa.ini made on the first run and kept
# afterwards (settings that the PLC program writes stay there; delete it to start afresh).
# It prints where the component's log goes.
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

# The file into which the settings file $1 has the component write its log: [Log] Dir (relative to
# the file's folder) when [CmpBrisa] EnableLogger is not 0; "off", or "memory" without a Dir. Sections
# and keys count in any letter case and the first line of a key counts, as for the runtime.
component_log() {
  local base
  base="$(cd "$(dirname "$1")" && pwd)"
  awk -v base="$base" '
    function trim(s) { gsub(/^[ \t\r]+|[ \t\r]+$/, "", s); return s }
    { line = trim($0) }
    line ~ /^\[.*\]$/ { section = tolower(trim(substr(line, 2, length(line) - 2))); next }
    line == "" || line ~ /^[;#]/ || index(line, "=") < 2 { next }
    {
      name = section "/" tolower(trim(substr(line, 1, index(line, "=") - 1)))
      if (!(name in value)) value[name] = trim(substr(line, index(line, "=") + 1))
    }
    END {
      on = value["cmpbrisa/enablelogger"]; dir = value["log/dir"]
      if (on !~ /^[+-]?([0-9]+|0[xX][0-9a-fA-F]+)$/ || on ~ /^[+-]?(0[xX])?0+$/) print "off"
      else if (dir == "") print "memory"
      else print (dir ~ /^\// ? dir : base "/" dir) "/BrisaLog.log"
    }' "$1"
}

config="${1:-}"
if [ -z "$config" ]; then
  config="$root/build/demo/brisa.ini"
  if [ ! -f "$config" ]; then
    mkdir -p "$root/build/demo"
    cp "$root/config/brisa.ini" "$config"
    echo "run.sh: made $config from config/brisa.ini" >&2
  fi
fi
if [ -f "$config" ]; then
  log="$(component_log "$config")"
  case "$log" in
    off) log="off ([CmpBrisa] EnableLogger=1 turns it on)" ;;
    memory) log="kept in memory only, without [Log] Dir (the console's log shows it)" ;;
  esac
  echo "run.sh: settings $config; the component's log is $log" >&2
fi
exec "$bin/brisa-runtime" --config "$config"
