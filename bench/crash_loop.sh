#!/usr/bin/env bash
# Crash loop: lunvik-cloud under write load from several connections is killed with SIGKILL at a
# random moment and started again on the same data; then every acknowledged batch must be there
# exactly once, and no batch in part.
#
#   bench/crash_loop.sh [ROUNDS]            (default 20)
#   LUNVIK_BUILD_DIR=build-h2 bench/crash_loop.sh 5
#
# Needs lunvik-cloud and lunvik_crash_writer from the build (ninja -C BUILD lunvik-cloud
# lunvik_crash_writer). Environment: LUNVIK_BUILD_DIR (default build), CRASH_WRITERS (default 4).
# The last line is "rounds N, acknowledged lost L, doubled D, partial P"; the exit status is 1 when
# any of them is not 0, 2 when the loop could not run.
set -u

rounds=${1:-20}
writers=${CRASH_WRITERS:-4}
if ! [[ $rounds =~ ^[1-9][0-9]*$ && $writers =~ ^[1-9][0-9]*$ ]]; then
    echo "usage: $0 [ROUNDS]  (ROUNDS and CRASH_WRITERS are positive integers)" >&2
    exit 2
fi

root=$(cd "$(dirname "$0")/.." && pwd)
build=${LUNVIK_BUILD_DIR:-build}
if [[ $build != /* && ! -d $build ]]; then
    build=$root/$build
fi
server_bin=$build/src/server/lunvik-cloud
writer_bin=$build/bench/lunvik_crash_writer
for bin in "$server_bin" "$writer_bin"; do
    if [[ ! -x $bin ]]; then
        echo "crash loop: $bin is missing; build it with" >&2
        echo "  ninja -C $build lunvik-cloud lunvik_crash_writer   (or set LUNVIK_BUILD_DIR)" >&2
        exit 2
    fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/lunvik-crash.XXXXXX")
server_pid=
writer_pids=()
cleanup() {
    if [[ -n $server_pid ]]; then
        kill -KILL "$server_pid" 2>/dev/null
        wait "$server_pid" 2>/dev/null
    fi
    for pid in "${writer_pids[@]}"; do
        kill -TERM "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 2' INT TERM

# Starts the server on the data folder (any free loopback port) and sets $address from the first line
# of its stdout.
start_server() {
    : >"$work/server.out"
    # The writers stand for many people: no per-account write rates.
    "$server_bin" --listen 127.0.0.1:0 --data-dir "$work/data" --log-level warn \
        --account-commits-per-second 0 --account-bytes-per-second 0 \
        >"$work/server.out" 2>>"$work/server.err" &
    server_pid=$!
    for _ in $(seq 200); do
        address=$(head -n 1 "$work/server.out")
        if [[ -n $address ]]; then
            return 0
        fi
        if ! kill -0 "$server_pid" 2>/dev/null; then
            break
        fi
        sleep 0.1
    done
    echo "crash loop: lunvik-cloud did not start; its log:" >&2
    tail -n 20 "$work/server.err" >&2
    exit 2
}

lost=0
doubled=0
partial=0
started=$SECONDS
start_server
logs=()
for ((w = 1; w <= writers; w++)); do
    logs+=("$work/writer$w.log")
done

for ((round = 1; round <= rounds; round++)); do
    rm -f "$work"/ready*
    writer_pids=()
    for ((w = 1; w <= writers; w++)); do
        timeout 90 "$writer_bin" write --server "$address" --email "writer$w@crash.test" \
            --log "$work/writer$w.log" --ready "$work/ready$w" --seconds 60 2>>"$work/writers.err" &
        writer_pids+=($!)
    done
    # Load first from every writer (or as many as got going), then a kill at a random moment.
    for _ in $(seq 300); do
        ready=$(ls "$work"/ready* 2>/dev/null | wc -l)
        ((ready >= writers)) && break
        sleep 0.1
    done
    delay=$(awk -v seed="$RANDOM$round" 'BEGIN { srand(seed); printf "%.2f", 0.2 + rand() * 2.3 }')
    sleep "$delay"
    kill -KILL "$server_pid"
    wait "$server_pid" 2>/dev/null
    server_pid=
    writer_failures=0
    for pid in "${writer_pids[@]}"; do
        wait "$pid" || writer_failures=$((writer_failures + 1))
    done
    writer_pids=()
    start_server

    summary=$(timeout 120 "$writer_bin" check --server "$address" "${logs[@]}")
    status=$?
    if [[ -z $summary ]]; then
        echo "crash loop: the check could not run (status $status)" >&2
        tail -n 20 "$work/server.err" >&2
        exit 2
    fi
    if ((writer_failures > 0)); then
        echo "round $round: $writer_failures writer(s) ended badly:" >&2
        tail -n 10 "$work/writers.err" >&2
    fi
    echo "round $round: killed after ${delay}s of load; $summary"
    # Each check counts over every batch so far, so the figures of the last check include the earlier.
    [[ $summary =~ lost\ ([0-9]+),\ doubled\ ([0-9]+),\ partial\ ([0-9]+) ]] || exit 2
    ((BASH_REMATCH[1] > lost)) && lost=${BASH_REMATCH[1]}
    ((BASH_REMATCH[2] > doubled)) && doubled=${BASH_REMATCH[2]}
    ((BASH_REMATCH[3] > partial)) && partial=${BASH_REMATCH[3]}
done

kill -TERM "$server_pid"
wait "$server_pid"
server_pid=
echo "took $((SECONDS - started)) s"
echo "rounds $rounds, acknowledged lost $lost, doubled $doubled, partial $partial"
((lost + doubled + partial == 0))
