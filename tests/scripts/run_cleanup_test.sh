#!/usr/bin/env bash
# scripts/run.sh against a server that dies at once (its port is taken): it says so, fails, and
# leaves no address file behind.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:?the build folder}"
tmp="$(mktemp -d)"
trap 'kill "$holder" 2>/dev/null || true; rm -rf "$tmp"' EXIT

port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
python3 -c "import socket,time; s=socket.socket(); s.bind(('127.0.0.1',$port)); s.listen(); time.sleep(600)" &
holder=$!
sleep 0.5

status=0
TMPDIR="$tmp" LUNVIK_BUILD_DIR="$build" LUNVIK_PORT="$port" LUNVIK_DATA_DIR="$tmp/data" \
    "$root/scripts/run.sh" >"$tmp/out" 2>&1 || status=$?
if [ "$status" -eq 0 ]; then
    echo "run.sh succeeded although its server could not listen" >&2
    exit 1
fi
left="$(find "$tmp" -maxdepth 1 -name 'lunvik-cloud.*.addr')"
if [ -n "$left" ]; then
    echo "run.sh left its address file behind: $left" >&2
    exit 1
fi
echo "run.sh failed as it should (status $status) and cleaned up"
