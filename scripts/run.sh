#!/usr/bin/env bash
# Builds and starts a local Lunvik Cloud on its embedded storage (./lunvik-data by default) and opens
# Lunvik Chat connected to it. Closing the window stops the server.
#   LUNVIK_DATA_DIR=DIR   storage folder        LUNVIK_PORT=N   port (default 8765)
#   scripts/run.sh --server-only               only the server, in the foreground
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${LUNVIK_BUILD_DIR:-$root/build}"
data="${LUNVIK_DATA_DIR:-$root/lunvik-data}"
port="${LUNVIK_PORT:-8765}"

"$root/scripts/build.sh" lunvik-cloud lunvik
server="$build/src/server/lunvik-cloud"

if [ "${1:-}" = "--server-only" ]; then
    exec "$server" --data-dir "$data" --listen "127.0.0.1:$port"
fi

log="$(mktemp -t lunvik-cloud.XXXXXX.log)"
addr_file="$(mktemp -t lunvik-cloud.XXXXXX.addr)"
"$server" --data-dir "$data" --listen "127.0.0.1:$port" >"$addr_file" 2>"$log" &
server_pid=$!
# Each step may fail (the server may have died first); none may keep the others from running.
cleanup() {
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    rm -f "$addr_file"
}
trap cleanup EXIT

for _ in $(seq 1 100); do
    [ -s "$addr_file" ] && break
    kill -0 "$server_pid" 2>/dev/null || { cat "$log" >&2; exit 1; }
    sleep 0.1
done
address="$(head -n 1 "$addr_file")"
echo "Lunvik Cloud listens on $address (data in $data, log in $log)."
echo "A second client: LUNVIK_CLOUD_URL=ws://$address $build/src/app/lunvik"
LUNVIK_CLOUD_URL="ws://$address" "$build/src/app/lunvik"
