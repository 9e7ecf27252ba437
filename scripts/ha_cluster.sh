#!/usr/bin/env bash
# Builds and starts the cluster without a single point on this machine, for trying it: three etcd
# members, PostgreSQL 15 as a primary and a synchronous standby under Patroni, three nats-servers
# with JetStream, three lunvik-cloud instances (each with an HAProxy beside it that finds the
# primary through Patroni's REST API) and HAProxy in front; then opens Lunvik Chat through it.
# Closing the window stops it all and removes the folder (LUNVIK_CLUSTER_KEEP=1 keeps it).
#   scripts/ha_cluster.sh --server-only    only the cluster, until Ctrl+C
#   LVHA_NETNS=1 (as root)                 every part in a network namespace of its own
#   LVHA_BASE=N                            ports N+1 (HAProxy) to N+99 (default: random)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${LUNVIK_BUILD_DIR:-$root/build}"
source "$root/tests/support/ha/netns.sh"
source "$root/tests/support/ha/procs.sh"
source "$root/tests/support/ha/parts.sh"

"$root/scripts/build.sh" lunvik-cloud lunvik
LVHA_SERVER="$build/src/server/lunvik-cloud"
for program in etcd patroni nats-server haproxy curl setpriv "$LVHA_PG_BIN/postgres"; do
    command -v "$program" >/dev/null || { echo "ha_cluster: $program is missing (scripts/setup.sh installs it)" >&2; exit 2; }
done
[ "$(id -u)" -eq 0 ] || { echo "ha_cluster: PostgreSQL runs as the postgres account: run as root" >&2; exit 2; }

work="$(mktemp -d -t lvha-cluster.XXXXXX)"
chmod 755 "$work"
cleanup() {
    trap "" INT TERM
    lvha_cleanup
    if [ "${LUNVIK_CLUSTER_KEEP:-}" != 1 ]; then rm -rf "$work"; else echo "kept $work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

openssl rand -hex 32 >"$work/admin.key"
lvha_ground_start "$work"
for i in 1 2 3; do
    lvha_instance_start "$i"
done
for i in 1 2 3; do
    lvha_wait_tcp inst$i "$(lvha_addr inst$i)" "$(lvha_port lunvik "$i")" 60 ||
        { echo "instance $i did not start; its log: $work/logs/inst$i.log" >&2; tail -n 20 "$work/logs/inst$i.log" >&2; exit 1; }
done
lvha_front_start 3
lvha_wait_tcp front "$(lvha_addr front)" "$(lvha_port front)" 30 || { echo "HAProxy did not start" >&2; exit 1; }

url="ws://$(lvha_addr front):$(lvha_port front)"
echo "Lunvik Cloud HA cluster: $url through HAProxy to three instances; PostgreSQL primary: node" \
    "$(lvha_pg_primary) (logs in $work/logs)."
if [ "${1:-}" = "--server-only" ]; then
    while lvha_alive front; do sleep 1; done
    exit 0
fi
if ((LVHA_NETNS)); then
    lvha_in clients env LUNVIK_CLOUD_URL="$url" "$build/src/app/lunvik"
else
    LUNVIK_CLOUD_URL="$url" "$build/src/app/lunvik"
fi
