#!/usr/bin/env bash
# The Windows canary: every src/core translation unit must compile for x86_64 Windows with MinGW-w64
# (a syntax-only pass, no link), so code that would not build there fails here first.
# The POSIX thread model: GCC 12's win32 one has no std::mutex.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cxx="${LUNVIK_MINGW_CXX:-x86_64-w64-mingw32-g++-posix}"
if ! command -v "$cxx" >/dev/null; then
    echo "check_windows_core: $cxx is missing (Debian: g++-mingw-w64-x86-64; scripts/setup.sh installs it)" >&2
    exit 1
fi

# Only the header-only libraries core uses, never the rest of /usr/include: the host's C library
# headers would shadow MinGW's.
includes="$(mktemp -d "${TMPDIR:-/tmp}/lunvik-mingw-XXXXXX")"
trap 'rm -rf "$includes"' EXIT
for name in boost sodium sodium.h; do
    ln -s "/usr/include/$name" "$includes/$name"
done

failed="$includes/failed"
: >"$failed"
export cxx root includes failed
# Two at a time, as the machine has two cores.
find "$root/src/core" -name '*.cpp' -print0 | sort -z | xargs -0 -P 2 -n 1 sh -c '
    if ! "$cxx" -std=c++20 -fsyntax-only -Wall -Wextra -Wpedantic -Werror \
            -I"$root/src" -isystem "$includes" "$1"; then
        echo "$1" >>"$failed"
    fi' sh

if [ -s "$failed" ]; then
    echo "check_windows_core: FAILED, src/core does not compile for Windows (x86_64-w64-mingw32):" >&2
    sed 's/^/  /' "$failed" >&2
    exit 1
fi
echo "check_windows_core: src/core compiles for Windows (x86_64-w64-mingw32, C++20)"
