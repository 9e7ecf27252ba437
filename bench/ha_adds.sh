#!/usr/bin/env bash
# Durable adds of the cluster without a single point against PostgreSQL's own inserts on the same
# primary, in one run: starts the set-up of scripts/ha_cluster.sh (three etcd members, PostgreSQL 15
# as a primary with a synchronous standby under Patroni, three nats-servers with JetStream, three
# lunvik-cloud instances each with its HAProxy to the primary), gives the instances the load
# generator's throughput preset straight (not through the front HAProxy: the senders take the
# instances in turn, as the peer bench's cluster line does), then gives the primary the peer bench's
# PostgreSQL load of the same shape, each insert its own transaction, with the standby still
# synchronous. Prints both, then `ratio ha-cluster-adds/postgresql-sync: X`. Stops everything it
# started. Runs as root (PostgreSQL runs as the postgres account), on 127.0.0.1 only: the load
# generator talks to loopback addresses alone.
#
#   bench/ha_adds.sh [--seconds N]      the window of each run (default 10)
#   LVHA_THREADS=N                      each instance's network threads (default: a quarter of the
#                                       cores, as each of the peer bench's two cluster instances)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${LUNVIK_BUILD_DIR:-$root/build}"

seconds=10
while (($#)); do
    case $1 in
    --seconds)
        if ! [[ ${2:-} =~ ^[0-9]{1,4}$ ]] || (($2 < 1 || $2 > 3600)); then
            echo "ha_adds: --seconds wants 1 to 3600, got '${2:-}'" >&2
            exit 2
        fi
        seconds=$2
        shift 2
        ;;
    -h | --help)
        sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'
        exit 0
        ;;
    *)
        echo "ha_adds: unknown option $1 (--seconds N)" >&2
        exit 2
        ;;
    esac
done
if [[ ${LVHA_NETNS:-0} != 0 ]]; then
    echo "ha_adds: the load generator talks to loopback addresses only: run without LVHA_NETNS" >&2
    exit 2
fi
export LVHA_NETNS=0

source "$root/tests/support/ha/netns.sh"
source "$root/tests/support/ha/procs.sh"
source "$root/tests/support/ha/parts.sh"

"$root/scripts/build.sh" lunvik-cloud lunvik_loadgen lunvik_postgresql_peer >/dev/null
LVHA_SERVER="$build/src/server/lunvik-cloud"
loadgen="$build/bench/lunvik_loadgen"
pgpeer="$build/bench/peers/postgresql/lunvik_postgresql_peer"
for program in etcd patroni nats-server haproxy curl setpriv "$LVHA_PG_BIN/postgres" "$LVHA_PG_BIN/psql"; do
    command -v "$program" >/dev/null || { echo "ha_adds: $program is missing (scripts/setup.sh installs it)" >&2; exit 2; }
done
[ "$(id -u)" -eq 0 ] || { echo "ha_adds: PostgreSQL runs as the postgres account: run as root" >&2; exit 2; }

cores=$(nproc)
export LVHA_THREADS=${LVHA_THREADS:-$((cores / 4 > 0 ? cores / 4 : 1))}

work="$(mktemp -d -t lvha-adds.XXXXXX)"
chmod 755 "$work"
cleanup() {
    trap "" INT TERM
    lvha_cleanup
    if [ "${LUNVIK_CLUSTER_KEEP:-}" != 1 ]; then rm -rf "$work"; else echo "kept $work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

lvha_ground_start "$work"
for i in 1 2 3; do
    # The load's few senders stand for many people: the per-account write rates would measure
    # themselves instead of the cluster (as in the peer bench).
    lvha_instance_start "$i" --account-commits-per-second 0 --account-bytes-per-second 0
done
urls=""
for i in 1 2 3; do
    lvha_wait_tcp inst$i 127.0.0.1 "$(lvha_port lunvik "$i")" 60 ||
        { echo "ha_adds: instance $i did not start; its log:" >&2; tail -n 20 "$work/logs/inst$i.log" >&2; exit 1; }
    urls+="${urls:+,}127.0.0.1:$(lvha_port lunvik "$i")"
done

primary=$(lvha_pg_primary)
[[ -n $primary ]] || { echo "ha_adds: no PostgreSQL primary" >&2; exit 1; }
# The primary itself, not the HAProxy beside an instance: PostgreSQL's own inserts take no detour.
pg_url="host=127.0.0.1 port=$(lvha_port pg "$primary") user=postgres dbname=postgres"
# Both runs are to wait for the standby; a run without it would measure something else.
sync_check() {
    local n
    n=$("$LVHA_PG_BIN/psql" -qXtA "$pg_url" -c "SELECT count(*) FROM pg_stat_replication WHERE sync_state = 'sync'")
    [[ $n == 1 ]] || { echo "ha_adds: $1: the primary (node $primary) has no synchronous standby" >&2; exit 1; }
}
# Each run starts after a checkpoint, so that neither pays for the other's WAL.
checkpoint() { "$LVHA_PG_BIN/psql" -qX "$pg_url" -c CHECKPOINT; }
postmasters() {
    local i pm list=""
    for i in 1 2; do
        pm=$(lvha_postmaster_pid "$i")
        [[ -n $pm ]] || { echo "ha_adds: no postmaster for node $i" >&2; exit 1; }
        list+="${list:+,}$pm"
    done
    echo "$list"
}
pms=$(postmasters)
instances="$(lvha_pid inst1),$(lvha_pid inst2),$(lvha_pid inst3)"
nats="$(lvha_pid nats1),$(lvha_pid nats2),$(lvha_pid nats3)"

echo "== HA cluster, durable adds: three instances (--threads $LVHA_THREADS each, $cores cores here), the" \
    "senders taking them in turn straight (not through the front HAProxy); PostgreSQL primary node $primary" \
    "with a synchronous standby; $seconds s"
sync_check "before the cluster's run"
checkpoint
cluster_out=$("$loadgen" --preset throughput --url "$urls" --seconds "$seconds" \
    --server-pids "$instances" --backing-pids "$pms,$nats") ||
    { echo "$cluster_out"; echo "ha_adds: the cluster's run failed; logs in $work/logs (LUNVIK_CLUSTER_KEEP=1 keeps them)" >&2; exit 1; }
echo "$cluster_out"

echo
echo "== PostgreSQL's own inserts on the same primary (node $primary) with its synchronous standby:" \
    "the same shape, each insert its own transaction; CPU of both nodes' postmasters and children"
sync_check "before PostgreSQL's run"
checkpoint
pg_out=$("$pgpeer" --url "$pg_url" --seconds "$seconds" --server-pids "$pms") ||
    { echo "$pg_out"; echo "ha_adds: PostgreSQL's run failed" >&2; exit 1; }
echo "$pg_out"
sync_check "after PostgreSQL's run"

cluster_adds=$(sed -n 's/.*acknowledged durable adds: .* = \([0-9]*\)\/s.*/\1/p' <<<"$cluster_out")
cluster_cpu=$(sed -n 's/.*server CPU: .*, \([0-9.]*\) us per durable add.*/\1/p' <<<"$cluster_out")
backing_cpu=$(sed -n 's/.*backing CPU: .*, \([0-9.]*\) us per durable add.*/\1/p' <<<"$cluster_out")
pg_adds=$(sed -n 's/^postgresql .* \([0-9][0-9]*\) adds\/s.*/\1/p' <<<"$pg_out")
pg_cpu=$(sed -n 's/.*server CPU *\([0-9.]*\) µs\/add.*/\1/p' <<<"$pg_out")
[[ -n $cluster_adds && -n $pg_adds ]] || { echo "ha_adds: could not read the figures above" >&2; exit 1; }
echo
printf 'ha-cluster       %8s adds/s  CPU %s us/add in the instances, %s us/add in PostgreSQL (both nodes) and the nats-servers\n' \
    "$cluster_adds" "$cluster_cpu" "$backing_cpu"
printf 'postgresql-sync  %8s adds/s  CPU %s us/add in PostgreSQL (both nodes)\n' "$pg_adds" "$pg_cpu"
awk -v a="$cluster_adds" -v b="$pg_adds" 'BEGIN { printf "ratio ha-cluster-adds/postgresql-sync: %s\n", (b > 0 ? sprintf("%.2f", a / b) : "n/a") }'
