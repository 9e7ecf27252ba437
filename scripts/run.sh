#!/usr/bin/env bash
# Builds and starts a local Lunvik Cloud on its embedded storage (./lunvik-data by default).
# Extra arguments go to lunvik-cloud, e.g. scripts/run.sh --listen 127.0.0.1:9000
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${LUNVIK_BUILD_DIR:-$root/build}"
"$root/scripts/build.sh" lunvik-cloud
echo "Lunvik Cloud: data in ${LUNVIK_DATA_DIR:-$root/lunvik-data}; the first line below is the address it listens on."
exec "$build/src/server/lunvik-cloud" --data-dir "${LUNVIK_DATA_DIR:-$root/lunvik-data}" "$@"
