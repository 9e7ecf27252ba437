#!/usr/bin/env bash
# Builds and starts a local Lunvik Cloud cluster for trying it: PostgreSQL 15 and nats-server with
# JetStream in a temporary folder, two lunvik-cloud instances sharing them, and HAProxy in front on
# one address; then opens Lunvik Chat connected through HAProxy. Closing the window stops it all and
# removes the folder (LUNVIK_CLUSTER_KEEP=1 keeps it).
#   LUNVIK_PORT=N   HAProxy's port (default 8765)
#   scripts/cluster.sh --server-only      only the cluster, until Ctrl+C
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${LUNVIK_BUILD_DIR:-$root/build}"
port="${LUNVIK_PORT:-8765}"
pgbin=/usr/lib/postgresql/15/bin

"$root/scripts/build.sh" lunvik-cloud lunvik
server="$build/src/server/lunvik-cloud"
nats="$(command -v nats-server || echo /usr/sbin/nats-server)"
haproxy="$(command -v haproxy || echo /usr/sbin/haproxy)"

work="$(mktemp -d -t lunvik-cluster.XXXXXX)"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    if [ "${LUNVIK_CLUSTER_KEEP:-}" != 1 ]; then rm -rf "$work"; else echo "kept $work"; fi
}
trap cleanup EXIT

# A port of 127.0.0.1 that nothing listens on, below the kernel's range for outgoing connections.
free_port() {
    while :; do
        local p=$((20000 + RANDOM % 12000))
        (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
    done
}
wait_for() { # PORT WHAT PID
    for _ in $(seq 1 200); do
        (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
        kill -0 "$3" 2>/dev/null || { echo "$2 did not start; its log is in $work" >&2; exit 1; }
        sleep 0.1
    done
    echo "$2 did not open port $1; its log is in $work" >&2
    exit 1
}

# PostgreSQL refuses to run as root: as root it runs as the postgres account.
as_pg=()
if [ "$(id -u)" -eq 0 ]; then
    chown postgres "$work"
    as_pg=(runuser -u postgres --)
fi
pg_port="$(free_port)"
"${as_pg[@]}" "$pgbin/initdb" -D "$work/pg" -U lunvik -A trust -E UTF8 --locale=C >"$work/initdb.log" 2>&1
"${as_pg[@]}" "$pgbin/postgres" -D "$work/pg" -k "$work" -p "$pg_port" -c listen_addresses=127.0.0.1 \
    >"$work/postgres.log" 2>&1 &
pids+=($!)
wait_for "$pg_port" PostgreSQL "${pids[-1]}"

nats_port="$(free_port)"
"$nats" -js -sd "$work/nats" -a 127.0.0.1 -p "$nats_port" >"$work/nats.log" 2>&1 &
pids+=($!)
wait_for "$nats_port" nats-server "${pids[-1]}"

backends=""
# Both instances share this machine: half the network threads each.
threads=$(( ($(nproc) - 1) / 2 ))
[ "$threads" -ge 1 ] || threads=1
for i in 1 2; do
    instance_port="$(free_port)"
    key_args=()
    [ "$i" -gt 1 ] && key_args=(--admin-key-file "$work/instance-1/admin.key")
    "$server" --listen "127.0.0.1:$instance_port" --data-dir "$work/instance-$i" \
        --store "postgresql://lunvik@127.0.0.1:$pg_port/postgres" --bus "nats://127.0.0.1:$nats_port" \
        --threads "$threads" --public-url "127.0.0.1:$port" "${key_args[@]}" \
        >"$work/instance-$i.addr" 2>"$work/instance-$i.log" &
    pids+=($!)
    wait_for "$instance_port" "instance $i" "${pids[-1]}"
    backends+="    server instance$i 127.0.0.1:$instance_port check"$'\n'
done

cat >"$work/haproxy.cfg" <<CFG
defaults
    mode http
    timeout connect 2s
    timeout client 1h
    timeout server 1h
    timeout tunnel 1h
    option redispatch
    retries 3
frontend lunvik
    bind 127.0.0.1:$port
    default_backend instances
backend instances
    balance roundrobin
    option httpchk GET /healthz
    http-check expect status 200
    default-server inter 500ms fall 2 rise 1
$backends
CFG
"$haproxy" -f "$work/haproxy.cfg" -db >"$work/haproxy.log" 2>&1 &
pids+=($!)
wait_for "$port" HAProxy "${pids[-1]}"

echo "Lunvik Cloud cluster: ws://127.0.0.1:$port through HAProxy to two instances (logs in $work)."
echo "A second client: LUNVIK_CLOUD_URL=ws://127.0.0.1:$port $build/src/app/lunvik"
if [ "${1:-}" = "--server-only" ]; then
    wait "${pids[-1]}"
    exit 0
fi
LUNVIK_CLOUD_URL="ws://127.0.0.1:$port" "$build/src/app/lunvik"
