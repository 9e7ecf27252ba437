# The parts of the HA set-up and their ports: three etcd members, two PostgreSQL nodes under
# Patroni, three nats-servers, the lunvik instances, each with an HAProxy beside it for PostgreSQL,
# and an HAProxy in front. Ports are LVHA_BASE plus an offset, so that on 127.0.0.1 nothing
# collides. Sourced after netns.sh and procs.sh.

LVHA_BASE=${LVHA_BASE:-$((21000 + RANDOM % 90 * 100))}
LVHA_PG_BIN=${LVHA_PG_BIN:-/usr/lib/postgresql/15/bin}
# Of the tests' settings: fast enough to see a failover within a round.
LVHA_PATRONI_TTL=${LVHA_PATRONI_TTL:-20}

lvha_port() { # ROLE INDEX
    local -A offset=([front]=1 [etcd]=10 [etcdpeer]=20 [pg]=30 [patroni]=40 [nats]=50 [route]=60 [natsmon]=70
        [lunvik]=80 [pgside]=90)
    echo $((LVHA_BASE + offset[$1] + ${2:-0}))
}

# etcd, three members; a member started again keeps its data folder and rejoins.
lvha_etcd_cluster_list() {
    local i list=""
    for i in 1 2 3; do
        list+="${list:+,}etcd$i=http://$(lvha_addr etcd$i):$(lvha_port etcdpeer "$i")"
    done
    echo "$list"
}

lvha_etcd_start() {
    local i=$1 addr
    addr=$(lvha_addr etcd$i)
    mkdir -p "$LVHA_DIR/etcd$i"
    lvha_spawn etcd$i etcd$i etcd --name etcd$i --data-dir "$LVHA_DIR/etcd$i/data" \
        --listen-client-urls "http://$addr:$(lvha_port etcd "$i")" \
        --advertise-client-urls "http://$addr:$(lvha_port etcd "$i")" \
        --listen-peer-urls "http://$addr:$(lvha_port etcdpeer "$i")" \
        --initial-advertise-peer-urls "http://$addr:$(lvha_port etcdpeer "$i")" \
        --initial-cluster "$(lvha_etcd_cluster_list)" --initial-cluster-token "lvha-$LVHA_RUN" \
        --initial-cluster-state new --heartbeat-interval 100 --election-timeout 1000
}

# PostgreSQL under Patroni: node i's configuration; postgres refuses to run as root, so both run
# as the postgres account.
lvha_patroni_config() {
    local i=$1 addr hosts="" j
    addr=$(lvha_addr pg$i)
    for j in 1 2 3; do
        hosts+="${hosts:+,}$(lvha_addr etcd$j):$(lvha_port etcd "$j")"
    done
    cat <<YML
scope: lvha
name: pg$i
log:
  level: WARNING
restapi:
  listen: $addr:$(lvha_port patroni "$i")
  connect_address: $addr:$(lvha_port patroni "$i")
etcd3:
  hosts: $hosts
bootstrap:
  dcs:
    ttl: $LVHA_PATRONI_TTL
    loop_wait: 1
    retry_timeout: 5
    maximum_lag_on_failover: 1048576
    master_start_timeout: 0
    synchronous_mode: true
    postgresql:
      use_pg_rewind: true
      parameters:
        max_connections: 200
        wal_log_hints: "on"
        fsync: "on"
        synchronous_commit: "on"
        full_page_writes: "on"
        # A client that stalls or is cut off inside a transaction holds its locks (an instance's
        # group holds the commit sequence's row) until PostgreSQL ends it: these bound that.
        idle_in_transaction_session_timeout: ${LVHA_PG_IDLE_TX_TIMEOUT:-5s}
        tcp_keepalives_idle: 5
        tcp_keepalives_interval: 2
        tcp_keepalives_count: 3
  initdb:
    - encoding: UTF8
    - locale: C
    - data-checksums
  pg_hba:
    - local all all trust
    - host all all 0.0.0.0/0 trust
    - host replication all 0.0.0.0/0 trust
postgresql:
  listen: $addr:$(lvha_port pg "$i")
  connect_address: $addr:$(lvha_port pg "$i")
  data_dir: $LVHA_DIR/pg$i/data
  bin_dir: $LVHA_PG_BIN
  pgpass: $LVHA_DIR/pg$i/pgpass
  remove_data_directory_on_rewind_failure: true
  remove_data_directory_on_diverged_timelines: true
  authentication:
    superuser:
      username: postgres
    replication:
      username: postgres
  parameters:
    unix_socket_directories: $LVHA_DIR/pg$i
  pg_hba:
    - local all all trust
    - host all all 0.0.0.0/0 trust
    - host replication all 0.0.0.0/0 trust
YML
}

lvha_patroni_start() {
    local i=$1
    mkdir -p "$LVHA_DIR/pg$i"
    lvha_patroni_config "$i" >"$LVHA_DIR/pg$i/patroni.yml"
    chown -R postgres: "$LVHA_DIR/pg$i"
    chmod 700 "$LVHA_DIR/pg$i"
    lvha_spawn pg$i pg$i setpriv --reuid postgres --regid postgres --clear-groups --reset-env \
        patroni "$LVHA_DIR/pg$i/patroni.yml"
}

# Which node Patroni made the primary now: "1", "2", or "" while there is none.
lvha_pg_primary() {
    local i
    for i in 1 2; do
        if lvha_in clients curl -s -o /dev/null -m 1 -w '%{http_code}' \
            "http://$(lvha_addr pg$i):$(lvha_port patroni "$i")/primary" 2>/dev/null | grep -q 200; then
            echo "$i"
            return
        fi
    done
}

# The postmaster of node i (Patroni's child), for a kill of PostgreSQL alone.
lvha_postmaster_pid() {
    local pm
    pm=$(head -n 1 "$LVHA_DIR/pg$1/data/postmaster.pid" 2>/dev/null) || return 0
    # A file left by a killed postmaster may name a pid that is someone else's by now.
    [[ -n $pm ]] && tr '\0' ' ' <"/proc/$pm/cmdline" 2>/dev/null | grep -qF "$LVHA_DIR/pg$1/" && echo "$pm"
    return 0
}

# A libpq conninfo that finds the primary by itself: the checker's own way in.
lvha_pg_conninfo() {
    echo "host=$(lvha_addr pg1),$(lvha_addr pg2) port=$(lvha_port pg 1),$(lvha_port pg 2) user=postgres" \
        "dbname=postgres target_session_attrs=read-write connect_timeout=3"
}

# NATS: three nats-servers with JetStream, routes to each other.
lvha_nats_start() {
    local i=$1 addr j routes=""
    addr=$(lvha_addr nats$i)
    for j in 1 2 3; do
        ((j == i)) && continue
        routes+="${routes:+,}nats://$(lvha_addr nats$j):$(lvha_port route "$j")"
    done
    mkdir -p "$LVHA_DIR/nats$i"
    lvha_spawn nats$i nats$i nats-server -n nats$i -js -sd "$LVHA_DIR/nats$i/store" -a "$addr" \
        -p "$(lvha_port nats "$i")" -m "$(lvha_port natsmon "$i")" --cluster_name lvha \
        --cluster "nats://$addr:$(lvha_port route "$i")" --routes "$routes"
}

# Instance i's --bus. With LVHA_BUS_LIST=1 all three nodes, comma-separated; otherwise node i's
# alone, and libnats learns the others from the cluster's INFO, to reconnect to when that node goes.
lvha_bus_url() {
    local i=$1 j url=""
    if [[ ${LVHA_BUS_LIST:-0} == 1 ]]; then
        for j in 1 2 3; do
            url+="${url:+,}nats://$(lvha_addr nats$j):$(lvha_port nats "$j")"
        done
    else
        j=$(((i - 1) % 3 + 1))
        url="nats://$(lvha_addr nats$j):$(lvha_port nats "$j")"
    fi
    echo "$url"
}

# Instance i's --store. With LVHA_PG_ROUTE=libpq both nodes in one multi-host URL that libpq
# resolves to the primary itself; otherwise the HAProxy beside the instance.
lvha_store_url() {
    local i=$1
    if [[ ${LVHA_PG_ROUTE:-haproxy} == libpq ]]; then
        echo "postgresql://lunvik@$(lvha_addr pg1):$(lvha_port pg 1),$(lvha_addr pg2):$(lvha_port pg 2)/postgres?target_session_attrs=read-write&connect_timeout=3"
    else
        echo "postgresql://lunvik@127.0.0.1:$(lvha_port pgside "$i")/postgres"
    fi
}

# HAProxy beside instance i for PostgreSQL: TCP to whichever node answers Patroni's GET /primary
# with 200; sessions to a node that stops being the primary are cut, so that none writes to a
# demoted one.
lvha_pgside_start() {
    local i=$1 dir=$LVHA_DIR/pgside$i
    mkdir -p "$dir"
    cat >"$dir/haproxy.cfg" <<CFG
global
    maxconn 1000
defaults
    mode tcp
    timeout connect 2s
    timeout client 1h
    timeout server 1h
    timeout check 1s
frontend pg
    bind 127.0.0.1:$(lvha_port pgside "$i")
    default_backend primary
backend primary
    option httpchk GET /primary
    http-check expect status 200
    default-server inter 500ms fall 2 rise 1 on-marked-down shutdown-sessions
    server pg1 $(lvha_addr pg1):$(lvha_port pg 1) check port $(lvha_port patroni 1)
    server pg2 $(lvha_addr pg2):$(lvha_port pg 2) check port $(lvha_port patroni 2)
CFG
    lvha_spawn pgside$i inst$i haproxy -f "$dir/haproxy.cfg" -db
}

# Waits until instance i's HAProxy leads to the primary (an instance does not start without it).
lvha_pgside_wait() {
    local i=$1 good=0
    # HAProxy starts with every server up until its checks say otherwise: round robin must have
    # come to the primary on several connections in a row.
    for _ in $(seq 240); do
        if lvha_in inst$i "$LVHA_PG_BIN/psql" -qXtA "host=127.0.0.1 port=$(lvha_port pgside "$i") user=lunvik dbname=postgres connect_timeout=2" \
            -c "SELECT NOT pg_is_in_recovery()" 2>/dev/null | grep -qx t; then
            ((++good >= 6)) && return 0
        else
            good=0
        fi
        sleep 0.25
    done
    echo "the HAProxy beside instance $i finds no primary; see $LVHA_DIR/logs/pgside$i.log" >&2
    return 1
}

# The HAProxy in front of the instances, as docs/operations.md has it.
lvha_front_start() {
    local count=$1 dir=$LVHA_DIR/front i
    mkdir -p "$dir"
    {
        printf 'global\n    maxconn 4096\ndefaults\n    mode http\n    timeout connect 2s\n'
        printf '    timeout client 1h\n    timeout server 1h\n    timeout tunnel 1h\n'
        printf '    option redispatch\n    retries 3\nfrontend lunvik\n'
        printf '    bind %s:%s\n    default_backend instances\n' "$(lvha_addr front)" "$(lvha_port front)"
        printf 'backend instances\n    balance roundrobin\n    option httpchk GET /healthz\n'
        printf '    http-check expect status 200\n    default-server inter 500ms fall 2 rise 1\n'
        for ((i = 1; i <= count; i++)); do
            printf '    server inst%s %s:%s check\n' "$i" "$(lvha_addr inst$i)" "$(lvha_port lunvik "$i")"
        done
    } >"$dir/haproxy.cfg"
    lvha_spawn front front haproxy -f "$dir/haproxy.cfg" -db
}

# Instance i: its store through the HAProxy beside it, its bus the three nats-servers, the bus's
# streams on all three.
lvha_instance_start() {
    local i=$1 threads=${LVHA_THREADS:-2}
    shift
    mkdir -p "$LVHA_DIR/inst$i"
    local key=()
    [[ -f $LVHA_DIR/admin.key ]] && key=(--admin-key-file "$LVHA_DIR/admin.key")
    # Off loopback the server wants TLS; HAProxy stands for the TLS proxy here.
    ((LVHA_NETNS)) && key+=(--behind-tls-proxy)
    lvha_spawn inst$i inst$i "$LVHA_SERVER" --listen "$(lvha_addr inst$i):$(lvha_port lunvik "$i")" \
        --data-dir "$LVHA_DIR/inst$i" --threads "$threads" --log-level warn \
        --store "$(lvha_store_url "$i")" --bus "$(lvha_bus_url "$i")" --bus-stream-replicas 3 \
        --public-url "$(lvha_addr front):$(lvha_port front)" "${key[@]}" "$@"
}

# The whole set-up but the instances: etcd, Patroni with its primary and synchronous standby, NATS;
# returns once PostgreSQL takes writes and has the role the instances use.
lvha_backing_start() {
    local i
    for i in 1 2 3; do lvha_etcd_start "$i"; done
    for i in 1 2 3; do
        lvha_wait_tcp etcd$i "$(lvha_addr etcd$i)" "$(lvha_port etcd "$i")" 30 || { echo "etcd$i did not start" >&2; return 1; }
    done
    lvha_patroni_start 1
    for i in 1 2 3; do lvha_nats_start "$i"; done
    local primary=""
    for _ in $(seq 120); do
        primary=$(lvha_pg_primary)
        [[ -n $primary ]] && break
        sleep 0.5
    done
    [[ -n $primary ]] || { echo "Patroni made no primary; see $LVHA_DIR/logs/pg1.log" >&2; return 1; }
    lvha_patroni_start 2
    # The instances' role; the server makes its tables itself.
    lvha_in clients "$LVHA_PG_BIN/psql" -qX "$(lvha_pg_conninfo)" -c "CREATE ROLE lunvik LOGIN SUPERUSER" >/dev/null
    # Writes wait for the standby (synchronous_mode): wait until it streams.
    for _ in $(seq 120); do
        lvha_in clients "$LVHA_PG_BIN/psql" -qXtA "$(lvha_pg_conninfo)" \
            -c "SELECT count(*) FROM pg_stat_replication WHERE sync_state = 'sync'" 2>/dev/null | grep -qx 1 && break
        sleep 0.5
    done
    for i in 1 2 3; do
        lvha_wait_tcp nats$i "$(lvha_addr nats$i)" "$(lvha_port nats "$i")" 30 || { echo "nats$i did not start" >&2; return 1; }
    done
}

# Everything the instances stand on, in `dir`: a host for every part, the backing parts, and the
# HAProxy beside each instance once it reaches the primary.
lvha_ground_start() {
    local name i
    lvha_net_init "$1"
    for name in etcd1 etcd2 etcd3 pg1 pg2 nats1 nats2 nats3 inst1 inst2 inst3 front clients; do
        lvha_host "$name"
    done
    lvha_backing_start || return 1
    for i in 1 2 3; do lvha_pgside_start "$i"; done
    for i in 1 2 3; do
        lvha_pgside_wait "$i" || { echo "no way to the primary from instance $i" >&2; return 1; }
    done
}

# Patroni starts the postmaster in a session of its own: node i's signal reaches both groups.
# Patroni's postmaster and its children: each child of a postmaster leads a session of its own,
# so no group holds them all; the children are the postmaster's, found by their parent.
lvha_postmaster_signal() {
    local i=$1 sig=$2 pm
    pm=$(lvha_postmaster_pid "$i")
    [[ -n $pm ]] || return 1
    # Held first, so that it forks nothing meanwhile; its children are found while it lives (once
    # it is gone they are init's) and signalled before it.
    [[ $sig == CONT ]] || kill -STOP "$pm" 2>/dev/null
    pkill "-$sig" -P "$pm" 2>/dev/null
    kill "-$sig" "$pm" 2>/dev/null
    return 0
}

# Node i as a machine: Patroni and its PostgreSQL together.
lvha_pg_signal() {
    lvha_signal pg$1 "$2"
    lvha_postmaster_signal "$1" "$2"
    return 0
}

# Everything the run started, also the postmasters outside the groups of lvha_spawn.
lvha_cleanup() {
    set +e
    local i
    for i in 1 2; do lvha_pg_signal "$i" CONT; done
    lvha_stop_all
    for i in 1 2; do lvha_postmaster_signal "$i" KILL; done
    lvha_net_cleanup
}
