#!/usr/bin/env bash
# Fresh machine to green: installs what is missing, builds, runs every test.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${LUNVIK_BUILD_DIR:-$root/build}"
"$root/scripts/build.sh"
"$root/scripts/check_windows_core.sh"
cd "$build"
status=0
ctest --output-on-failure --timeout 600 -j2 || status=$?
# A skipped test's reason is in the log only: the campaign's, say, when this is no root.
grep -h "^campaign: skipped:" Testing/Temporary/LastTest.log 2>/dev/null | sort -u || true
exit "$status"
