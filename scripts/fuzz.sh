#!/usr/bin/env bash
# Runs one libFuzzer target for a while: scripts/fuzz.sh TARGET SECONDS
# Builds build-fuzz/ with clang (sanitizers and coverage), fuzzes a working copy of the target's
# committed corpus there, and keeps crashing inputs in build-fuzz/crashes/TARGET/.
set -euo pipefail

if [[ $# -ne 2 ]]; then
    echo "usage: $0 TARGET SECONDS (targets: request_frame server_frame value path query write percent_encoding rooms client_session)" >&2
    exit 2
fi
target=$1
seconds=$2
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-fuzz

if [[ ! -f $root/fuzz/$target.cpp ]]; then
    echo "no fuzz target $target (fuzz/$target.cpp)" >&2
    exit 2
fi

if ! command -v clang++-14 >/dev/null ||
    ! ls /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
    sudo=""
    [[ $(id -u) -ne 0 ]] && sudo=sudo
    $sudo apt-get update
    $sudo apt-get install -y clang-14 libclang-rt-14-dev
fi

if [[ ! -f $build/CMakeCache.txt ]]; then
    nice -n 10 cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_COMPILER=clang++-14 -DLUNVIK_FUZZ=ON \
        -DLUNVIK_BUILD_CLIENT=OFF -DLUNVIK_BUILD_BENCH=OFF -DBUILD_TESTING=OFF
fi
nice -n 10 ninja -C "$build" -j2 "fuzz_$target"

work=$build/corpus/$target
crashes=$build/crashes/$target
mkdir -p "$work" "$crashes"
cp -n "$root/fuzz/corpus/$target/"* "$work/"

dict=$root/fuzz/protocol.dict
[[ -f $root/fuzz/$target.dict ]] && dict=$root/fuzz/$target.dict

log=$build/fuzz-$target.log
started=$build/fuzz-$target.started
touch "$started"
echo "fuzzing $target for $seconds s (log: $log)"
set +e
nice -n 10 "$build/fuzz/fuzz_$target" "$work" -dict="$dict" -max_total_time="$seconds" -max_len=8192 \
    -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$crashes/" >"$log" 2>&1
status=$?
set -e
grep -v -E '^(#[0-9]+[[:space:]]+(NEW|REDUCE|pulse)|stat::)' "$log" | tail -n 60

echo "---- $target: ${seconds} s asked"
grep -E 'stat::number_of_executed_units|stat::peak_rss_mb|stat::new_units_added' "$log" || true
echo "working corpus: $(ls "$work" | wc -l) inputs in $work"
findings=$(find "$crashes" -type f -newer "$started" \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
    -o -name 'oom-*' -o -name 'slow-unit-*' \) | sort)
if [[ -n $findings ]]; then
    echo "findings of this run:"
    echo "$findings"
else
    echo "findings of this run: none"
fi
exit "$status"
