#!/usr/bin/env bash
# ua-server.sh [PORT]: starts the demo OPC UA server (the project's test server) on 127.0.0.1:PORT
# (4840), building it first when scripts/run.sh has not. Its users: korvel (password s3cr3t-pw) and
# op/er'ator (password p%w/ d'); anonymous sessions are allowed too. "stop", end of input or Ctrl-C stop it.
# With BRISA_RUN_BIN_DIR set, the server of that folder runs (for tests).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
server="${BRISA_RUN_BIN_DIR:-$root/build/run/bin}/ua_test_server"
if [ ! -x "$server" ]; then
  "$root/scripts/setup.sh"
  "$root/scripts/build.sh" "$root/build/run" -DCMAKE_BUILD_TYPE=Release -DBRISA_TESTS=OFF
fi
exec "$server" "${1:-4840}"
