#!/usr/bin/env bash
# Fresh machine to green: installs what is missing, builds, runs every test.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${LUNVIK_BUILD_DIR:-$root/build}"
"$root/scripts/build.sh"
"$root/scripts/check_windows_core.sh"
cd "$build"
ctest --output-on-failure --timeout 600 -j2
