#!/usr/bin/env bash
# Crash loop: lunvik-cloud under write load from several connections is killed with SIGKILL at a
# random moment and started again on the same data; then every acknowledged batch must be there
# exactly once, and no batch in part.
#
#   bench/crash_loop.sh [ROUNDS]            (default 20)
#   LUNVIK_BUILD_DIR=build-h2 bench/crash_loop.sh 5
#   bench/crash_loop.sh --cluster 10        (or CRASH_CLUSTER=1)
#
# Cluster mode: PostgreSQL 15, nats-server with JetStream, two instances and HAProxy in front, all on
# 127.0.0.1; the writers go through HAProxy and stay up, and each round one instance (the two taking
# turns) is killed and started again on its port while the writers connect again and resend the batch
# that was in flight. Each round also reports how long after the kill every writer that lost its
# connection had a batch acknowledged again.
#
# Needs lunvik-cloud and lunvik_crash_writer from the build (ninja -C BUILD lunvik-cloud
# lunvik_crash_writer); cluster mode also PostgreSQL 15 (/usr/lib/postgresql/15/bin), nats-server
# and haproxy. Environment: LUNVIK_BUILD_DIR (default build), CRASH_WRITERS (default 4),
# CRASH_CLUSTER. The last line is "rounds N, acknowledged lost L, doubled D, partial P" (in cluster
# mode followed by ", usable again within R ms after a kill at worst"); the exit status is 1 when
# lost, doubled or partial is not 0 (or, in cluster mode, a writer never got going again), 2 when the
# loop could not run.
set -u

cluster=${CRASH_CLUSTER:-0}
if [[ ${1:-} == --cluster ]]; then
    cluster=1
    shift
fi
[[ $cluster == 1 ]] || cluster=0
rounds=${1:-20}
writers=${CRASH_WRITERS:-4}
if ! [[ $rounds =~ ^[1-9][0-9]*$ && $writers =~ ^[1-9][0-9]*$ ]]; then
    echo "usage: $0 [--cluster] [ROUNDS]  (ROUNDS and CRASH_WRITERS are positive integers)" >&2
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
instance_pids=()
nats_pid=
haproxy_pid=
pg_started=0
cleanup() {
    if [[ -n $server_pid ]]; then
        kill -KILL "$server_pid" 2>/dev/null
        wait "$server_pid" 2>/dev/null
    fi
    for pid in "${writer_pids[@]}"; do
        kill -TERM "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    for pid in "${instance_pids[@]}" $haproxy_pid $nats_pid; do
        [[ -n $pid ]] || continue
        kill -TERM "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    if ((pg_started)); then
        as_postgres "$pg_bin/pg_ctl" -D "$work/pg/data" -m fast -w stop >/dev/null 2>&1
    fi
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

pg_bin=/usr/lib/postgresql/15/bin
# PostgreSQL refuses to run as root: its programs run as the postgres account then.
as_postgres() {
    if ((EUID == 0)); then
        runuser -u postgres -- "$@"
    else
        "$@"
    fi
}

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

accepts() {
    (: >"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

wait_accepts() { # PORT WHAT PID LOG
    for _ in $(seq 300); do
        accepts "$1" && return 0
        if [[ -n $3 ]] && ! kill -0 "$3" 2>/dev/null; then
            break
        fi
        sleep 0.1
    done
    echo "crash loop: $2 did not come up; its log:" >&2
    tail -n 20 "$4" >&2
    exit 2
}

start_backing() {
    local nats_bin haproxy_bin
    nats_bin=$(command -v nats-server || echo /usr/sbin/nats-server)
    haproxy_bin=$(command -v haproxy || echo /usr/sbin/haproxy)
    for bin in "$pg_bin/initdb" "$pg_bin/pg_ctl" "$nats_bin" "$haproxy_bin"; do
        if [[ ! -x $bin ]]; then
            echo "crash loop: cluster mode needs $bin" >&2
            exit 2
        fi
    done
    haproxy_bin_path=$haproxy_bin
    chmod 755 "$work"
    mkdir -p "$work/pg"
    if ((EUID == 0)); then
        chown postgres: "$work/pg"
    fi
    as_postgres "$pg_bin/initdb" -D "$work/pg/data" -U lunvik -A trust -E UTF8 --locale=C \
        >"$work/pg/initdb.log" 2>&1 || { tail -n 20 "$work/pg/initdb.log" >&2; exit 2; }
    pg_port=$(free_port)
    pg_started=1
    as_postgres "$pg_bin/pg_ctl" -D "$work/pg/data" -l "$work/pg/postgres.log" -w -t 60 \
        -o "-p $pg_port -k $work/pg -c listen_addresses=127.0.0.1 -c fsync=on -c synchronous_commit=on -c full_page_writes=on -c max_connections=100" \
        start >/dev/null || { tail -n 20 "$work/pg/postgres.log" >&2; exit 2; }
    store_url="postgresql://lunvik@127.0.0.1:$pg_port/postgres"

    nats_port=$(free_port)
    mkdir -p "$work/nats"
    "$nats_bin" -js -sd "$work/nats/store" -a 127.0.0.1 -p "$nats_port" >"$work/nats/nats.log" 2>&1 &
    nats_pid=$!
    wait_accepts "$nats_port" nats-server "$nats_pid" "$work/nats/nats.log"
    bus_url="nats://127.0.0.1:$nats_port"
}

# start_instance I [PORT]: instance I (0 or 1) on its own data folder, on PORT or any free one; sets
# instance_pids[I] and instance_ports[I].
start_instance() {
    local i=$1 listen=127.0.0.1:${2:-0} out="$work/instance$1.out"
    local extra=()
    if ((i > 0)); then
        # One admin key for all, the first instance's.
        extra=(--admin-key-file "$work/instance0/admin.key")
    fi
    for _ in $(seq 20); do
        : >"$out"
        "$server_bin" --listen "$listen" --data-dir "$work/instance$i" --log-level warn \
            --account-commits-per-second 0 --account-bytes-per-second 0 \
            --store "$store_url" --bus "$bus_url" "${extra[@]}" \
            >"$out" 2>>"$work/instance$i.err" &
        instance_pids[i]=$!
        for _ in $(seq 300); do
            local line
            line=$(head -n 1 "$out")
            if [[ -n $line ]]; then
                instance_ports[i]=${line##*:}
                return 0
            fi
            kill -0 "${instance_pids[i]}" 2>/dev/null || break
            sleep 0.05
        done
        wait "${instance_pids[i]}" 2>/dev/null
        # The old socket may linger a moment after a kill: try the same port again.
        sleep 0.2
    done
    echo "crash loop: instance $i did not start; its log:" >&2
    tail -n 20 "$work/instance$i.err" >&2
    exit 2
}

# As tests/support/haproxy_server.cpp writes it: round robin over the instances that answer /healthz.
start_haproxy() {
    proxy_port=$(free_port)
    mkdir -p "$work/haproxy"
    {
        printf 'global\n    maxconn 4096\n\n'
        printf 'defaults\n    mode http\n    timeout connect 2s\n'
        printf '    timeout client 1h\n    timeout server 1h\n    timeout tunnel 1h\n'
        printf '    option redispatch\n    retries 3\n\n'
        printf 'frontend lunvik\n    bind 127.0.0.1:%s\n    default_backend cloud\n\n' "$proxy_port"
        printf 'backend cloud\n    balance roundrobin\n    option httpchk GET /healthz\n'
        printf '    http-check expect status 200\n'
        for i in "${!instance_ports[@]}"; do
            printf '    server s%s 127.0.0.1:%s check inter 200ms fall 2 rise 1\n' "$i" "${instance_ports[i]}"
        done
    } >"$work/haproxy/haproxy.cfg"
    "$haproxy_bin_path" -f "$work/haproxy/haproxy.cfg" -db >"$work/haproxy/haproxy.log" 2>&1 &
    haproxy_pid=$!
    wait_accepts "$proxy_port" haproxy "$haproxy_pid" "$work/haproxy/haproxy.log"
    address=127.0.0.1:$proxy_port
}

now_ms() {
    date +%s%3N
}

# After a kill at KILL_MS: the writers' "down" lines since then, and the worst time from the kill to
# the first acknowledgement after it among their "recovered" lines; waits (at most 30 s) until every
# writer that lost its connection has recovered. Sets $recovery_ms ("" when none lost it) and
# $unrecovered.
measure_recovery() {
    local kill_ms=$1 deadline=$((SECONDS + 30)) down up
    sleep 1
    while :; do
        down=$(awk -v k="$kill_ms" '$1 == "down" && $2 >= k - 50' "${logs[@]}" 2>/dev/null | wc -l)
        up=$(awk -v k="$kill_ms" '$1 == "recovered" && $2 >= k - 50' "${logs[@]}" 2>/dev/null | wc -l)
        ((up >= down || SECONDS >= deadline)) && break
        sleep 0.1
    done
    unrecovered=$((down - up))
    recovery_ms=$(awk -v k="$kill_ms" '$1 == "recovered" && $2 >= k - 50 { d = $3 - k; if (d > m) m = d; n++ }
        END { if (n) print m }' "${logs[@]}" 2>/dev/null)
}

if ((cluster)); then
    lost=0
    doubled=0
    partial=0
    worst_recovery=0
    never_recovered=0
    started=$SECONDS
    instance_ports=()
    start_backing
    start_instance 0
    start_instance 1
    start_haproxy
    echo "cluster: postgresql on $pg_port, nats-server on $nats_port, instances on ${instance_ports[*]}," \
        "haproxy on $proxy_port"
    logs=()
    for ((w = 1; w <= writers; w++)); do
        logs+=("$work/writer$w.log")
    done
    for ((round = 1; round <= rounds; round++)); do
        rm -f "$work"/ready*
        writer_pids=()
        for ((w = 1; w <= writers; w++)); do
            timeout 120 "$writer_bin" write --server "$address" --email "writer$w@crash.test" \
                --log "$work/writer$w.log" --ready "$work/ready$w" --seconds 90 --reconnect \
                2>>"$work/writers.err" &
            writer_pids+=($!)
        done
        for _ in $(seq 300); do
            ready=$(ls "$work"/ready* 2>/dev/null | wc -l)
            ((ready >= writers)) && break
            sleep 0.1
        done
        victim=$(((round - 1) % 2))
        delay=$(awk -v seed="$RANDOM$round" 'BEGIN { srand(seed); printf "%.2f", 0.2 + rand() * 2.3 }')
        sleep "$delay"
        kill_ms=$(now_ms)
        kill -KILL "${instance_pids[victim]}"
        wait "${instance_pids[victim]}" 2>/dev/null
        start_instance "$victim" "${instance_ports[victim]}"
        measure_recovery "$kill_ms"
        # A little load on both instances again before the writers stop.
        sleep 0.5
        writer_failures=0
        for pid in "${writer_pids[@]}"; do
            kill -TERM "$pid" 2>/dev/null
        done
        for pid in "${writer_pids[@]}"; do
            wait "$pid" || writer_failures=$((writer_failures + 1))
        done
        writer_pids=()

        summary=$(timeout 120 "$writer_bin" check --server "$address" "${logs[@]}")
        status=$?
        if [[ -z $summary ]]; then
            echo "crash loop: the check could not run (status $status)" >&2
            tail -n 20 "$work"/instance*.err >&2
            exit 2
        fi
        if ((writer_failures > 0)); then
            echo "round $round: $writer_failures writer(s) ended badly:" >&2
            tail -n 10 "$work/writers.err" >&2
        fi
        if [[ -n $recovery_ms ]]; then
            recovered="writers usable again ${recovery_ms} ms after the kill"
            ((recovery_ms > worst_recovery)) && worst_recovery=$recovery_ms
        else
            recovered="no writer was on it"
        fi
        if ((unrecovered > 0)); then
            recovered+=", $unrecovered never again"
            never_recovered=$((never_recovered + unrecovered))
        fi
        echo "round $round: instance $victim killed after ${delay}s of load, $recovered; $summary"
        [[ $summary =~ lost\ ([0-9]+),\ doubled\ ([0-9]+),\ partial\ ([0-9]+) ]] || exit 2
        ((BASH_REMATCH[1] > lost)) && lost=${BASH_REMATCH[1]}
        ((BASH_REMATCH[2] > doubled)) && doubled=${BASH_REMATCH[2]}
        ((BASH_REMATCH[3] > partial)) && partial=${BASH_REMATCH[3]}
    done
    echo "took $((SECONDS - started)) s"
    recovery_text="usable again within $worst_recovery ms after a kill at worst"
    if ((never_recovered > 0)); then
        recovery_text+=" ($never_recovered writer(s) never)"
    fi
    echo "rounds $rounds, acknowledged lost $lost, doubled $doubled, partial $partial, $recovery_text"
    ((lost + doubled + partial + never_recovered == 0))
    exit
fi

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
