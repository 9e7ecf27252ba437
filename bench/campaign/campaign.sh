#!/usr/bin/env bash
# The fault campaign: the cluster without a single point, every part in a network namespace of its
# own on one bridge, three lunvik-cloud instances behind HAProxy, writers and listeners through
# HAProxy and straight to the instances; faults in rounds chosen by a seed (kills, pauses,
# partitions), and after each round a heal, a wait and the checker (lunvik_campaign).
#
#   bench/campaign/campaign.sh --short                 every fault kind once (CI)
#   bench/campaign/campaign.sh --rounds N --seed S     kinds drawn by the seed
#   options: --bus-gap-wait MS (1000), --max-pause S (30), --keep (the run's folder stays)
#
# Needs root (namespaces, nftables), the build's lunvik-cloud and lunvik_campaign (LUNVIK_BUILD_DIR,
# default build/), and etcd, patroni, PostgreSQL 15, nats-server, haproxy, nft, curl. Exits 77 when
# the machine lacks them, 1 on any violation, 2 when the campaign could not run. The last line:
#   campaign: rounds N, kinds K, lost L, doubled D, partial P
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${LUNVIK_BUILD_DIR:-$root/build}
short=0 rounds="" seed=$((RANDOM * 32768 + RANDOM)) gap=1000 max_pause=30 keep=0
usage() { echo "usage: $0 --short | --rounds N [--seed S] [--bus-gap-wait MS] [--max-pause S] [--keep]" >&2; exit 2; }
while (($#)); do
    case $1 in
    --short) short=1 ;;
    --rounds) rounds=${2:-}; shift ;;
    --seed) seed=${2:-}; shift ;;
    --bus-gap-wait) gap=${2:-}; shift ;;
    --max-pause) max_pause=${2:-}; shift ;;
    --keep) keep=1 ;;
    *) usage ;;
    esac
    shift
done
number() { [[ $1 =~ ^[0-9]+$ ]] && (($1 > 0)); }
if ! number "$seed" || ! number "$gap" || ! number "$max_pause" || ((max_pause > 30)); then
    echo "campaign: --seed, --bus-gap-wait and --max-pause (at most 30) are positive integers" >&2
    exit 2
fi
((short)) || number "${rounds:-x}" || usage

skip() { echo "campaign: skipped: $*"; exit 77; }
[[ $(id -u) == 0 ]] || skip "needs root for network namespaces and nftables (CAP_NET_ADMIN)"
for program in ip nft etcd patroni nats-server haproxy curl setpriv /usr/lib/postgresql/15/bin/postgres; do
    command -v "$program" >/dev/null || skip "$program is missing (scripts/setup.sh installs it)"
done
LVHA_SERVER=$build/src/server/lunvik-cloud
client=$build/bench/lunvik_campaign
for bin in "$LVHA_SERVER" "$client"; do
    [[ -x $bin ]] || { echo "campaign: $bin is missing; build it (ninja -C $build lunvik-cloud lunvik_campaign)" >&2; exit 2; }
done
probe=lvha-$$-probe
ip netns add "$probe" 2>/dev/null || skip "this machine does not let us make a network namespace"
ip netns exec "$probe" nft list tables >/dev/null 2>&1 || { ip netns del "$probe"; skip "nftables does not work in a namespace here"; }
ip netns del "$probe"

export LVHA_NETNS=1 LVHA_BASE=20000 LVHA_THREADS=2
source "$root/tests/support/ha/netns.sh"
source "$root/tests/support/ha/procs.sh"
source "$root/tests/support/ha/parts.sh"
source "$root/bench/campaign/faults.sh"

work=$(mktemp -d /tmp/lvha-campaign.XXXXXX)
chmod 755 "$work"
cleanup() {
    trap '' INT TERM
    set +e
    for pid in $(jobs -p); do kill -TERM "$pid" 2>/dev/null; done
    lvha_cleanup
    if ((keep)); then echo "campaign: kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 2' INT TERM
fail() { echo "campaign: $*" >&2; exit 2; }

start_instance() {
    lvha_instance_start "$1" --bus-gap-wait "$gap" --account-commits-per-second 0 --account-bytes-per-second 0 \
        --signups-per-address 0
}

# As systemd's Restart=always with RestartSec=1 (docs/operations.md): an instance that exits at
# start is started again, for up to 60 s; the tries are said when there was more than one.
restart_instance() {
    local i=$1 tries=0 addr port
    addr=$(lvha_addr inst$i) port=$(lvha_port lunvik "$i")
    while ((tries < 60)); do
        tries=$((tries + 1))
        start_instance "$i"
        for _ in $(seq 100); do
            if lvha_in clients bash -c "exec 3<>/dev/tcp/$addr/$port" 2>/dev/null; then
                ((tries > 1)) && echo "    instance $i up after $tries starts; it said: $(grep 'cannot start' "$work/logs/inst$i.log" | tail -n 1)"
                return 0
            fi
            lvha_alive inst$i || break
            sleep 0.1
        done
        sleep 1
    done
    echo "    instance $i did not start in 60 tries: $(tail -n 1 "$work/logs/inst$i.log")"
    return 1
}

started=$SECONDS
echo "campaign: seed $seed, bus gap wait $gap ms, folder $work"
openssl rand -hex 32 >"$work/admin.key"
lvha_ground_start "$work" || fail "the parts under the instances did not start"
for i in 1 2 3; do
    start_instance "$i"
    lvha_wait_tcp inst$i "$(lvha_addr inst$i)" "$(lvha_port lunvik "$i")" 60 || fail "instance $i did not start: $(tail -n 5 "$work/logs/inst$i.log")"
done
lvha_front_start 3
lvha_wait_tcp clients "$(lvha_addr front)" "$(lvha_port front)" 30 || fail "HAProxy did not start"
proxy=$(lvha_addr front):$(lvha_port front)
instances=()
for i in 1 2 3; do instances+=("$(lvha_addr inst$i):$(lvha_port lunvik "$i")"); done
pg=$(lvha_pg_conninfo)
# A simple command, not a function: $! of a client started with & is then the client itself.
in_clients=(ip netns exec "lvha-$LVHA_RUN-clients")
run() { "${in_clients[@]}" "$client" "$@"; }
echo "campaign: the set-up is up after $((SECONDS - started)) s (PostgreSQL primary: node $(lvha_pg_primary))"

# Writers w1, w2 through HAProxy, w3..w5 straight to instance 1..3; listeners likewise.
writer_to=("$proxy" "$proxy" "${instances[@]}")
listener_to=("$proxy" "$proxy" "${instances[@]}")
emails=()
for w in "${!writer_to[@]}"; do emails+=(--email "w$((w + 1))@campaign.test"); done
mapfile -t accounts < <(run accounts --server "$proxy" "${emails[@]}") || fail "the writers could not sign up"
uids=()
for line in "${accounts[@]}"; do uids+=(--uid "${line##* }"); done
((${#uids[@]} == ${#writer_to[@]} * 2)) || fail "the writers could not sign up"
listener_pids=()
for l in "${!listener_to[@]}"; do
    "${in_clients[@]}" "$client" listen --server "${listener_to[l]}" --email "l$((l + 1))@campaign.test" "${uids[@]}" \
        --state "$work/listener$l.state" --violations "$work/listener$l.violations" --seconds 3600 \
        2>>"$work/listeners.err" &
    listener_pids+=($!)
done
writer_logs=() states=() instance_args=()
for w in "${!writer_to[@]}"; do writer_logs+=(--log "$work/writer$w.log"); done
for l in "${!listener_to[@]}"; do states+=(--state "$work/listener$l.state"); done
for a in "${instances[@]}"; do instance_args+=(--instance "$a"); done

# The next batch number of writer w: after the last one its log names.
next_batch() {
    awk '$1 == "ack" || $1 == "fail" { if ($2 > m) m = $2 } END { print m + 1 }' "$work/writer$1.log" 2>/dev/null || echo 1
}

# Figures of one round from the writers' logs: acknowledgements a second between FROM and TO (ms);
# each writer's longest wait between two acknowledgements from FROM on (the time from the fault, or
# from its last acknowledgement before it, to its first one after the wait; an answer in flight at
# the fault does not count as recovery); and, for the writer that waited longest, the time from the
# fault to the acknowledgement that ended its wait. Prints "RATE WORST BACK LEAST".
round_figures() {
    local from=$1 to=$2 until=$3
    awk -v from="$from" -v to="$to" -v until="$until" '
        FNR == 1 { f++; prev = 0 }
        $1 == "ack" {
            t = $4
            if (t >= from && t <= to) n++
            if (prev && t > from && prev < until) {
                w = t - (prev > from ? prev : from)
                if (w > wait[f]) { wait[f] = w; back[f] = t - from }
            }
            prev = t
        }
        END {
            secs = (to - from) / 1000; if (secs <= 0) secs = 1
            worst = -1; least = -1
            for (i in wait) {
                if (wait[i] > worst) { worst = wait[i]; b = back[i] }
                if (least < 0 || wait[i] < least) least = wait[i]
            }
            if (worst < 0) printf "%.0f none none none\n", n / secs
            else printf "%.0f %d %d %d\n", n / secs, worst, b, least
        }' "$work"/writer*.log
}

declare -A kind_rounds=() kind_rate=() kind_first=() kind_worst=()
lost=0 doubled=0 partial=0 violations=0 total_rounds=0
if ((short)); then
    RANDOM=$seed
    plan=("${FAULT_KINDS[@]}")
    for ((i = ${#plan[@]} - 1; i > 0; i--)); do # seeded shuffle
        j=$((RANDOM % (i + 1)))
        t=${plan[i]} plan[i]=${plan[j]} plan[j]=$t
    done
else
    RANDOM=$seed
    plan=()
    for ((r = 0; r < rounds; r++)); do
        # Every kind once first, then drawn by the seed.
        if ((r < ${#FAULT_KINDS[@]})); then plan+=("${FAULT_KINDS[r]}"); else plan+=("${FAULT_KINDS[RANDOM % ${#FAULT_KINDS[@]}]}"); fi
    done
fi

for r in "${!plan[@]}"; do
    round=$((r + 1)) kind=${plan[r]}
    fault_victim "$kind"
    fault_length "$kind"
    [[ -n $victim ]] || { echo "round $round: $kind: no PostgreSQL primary to aim at" >&2; violations=$((violations + 1)); continue; }
    rm -f "$work/go" "$work/heal"
    writer_pids=()
    for w in "${!writer_to[@]}"; do
        "${in_clients[@]}" "$client" write --server "${writer_to[w]}" --email "w$((w + 1))@campaign.test" \
            --log "$work/writer$w.log" --first "$(next_batch "$w")" --seconds 300 2>>"$work/writers.err" &
        writer_pids+=($!)
    done
    "${in_clients[@]}" "$client" signout --proxy "$proxy" "${instance_args[@]}" \
        --email "s$round@campaign.test" --go "$work/go" --heal "$work/heal" --seconds 300 \
        --grace-ms "$((gap + 5000))" \
        >"$work/signout$round.out" 2>&1 &
    signout_pid=$!
    sleep 2
    fault_ms=$(date +%s%3N)
    fault_on "$kind" "$victim"
    touch "$work/go"
    sleep "$length"
    fault_off "$kind" "$victim"
    heal_ms=$(date +%s%3N)
    touch "$work/heal"
    sleep 3
    # A writer ends after its batch in flight; one whose answer does not come is killed (its batch
    # is then one of unknown outcome, which the check allows either way).
    for pid in "${writer_pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
    (sleep 3 && for pid in "${writer_pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done) &
    stopper=$!
    for pid in "${writer_pids[@]}"; do wait "$pid" 2>/dev/null; done
    kill "$stopper" 2>/dev/null
    wait "$stopper" 2>/dev/null
    # The bound counts from the heal, or from the last write when that came later.
    last_ms=$(date +%s%3N)
    converge=$(run converge --pg "$pg" --wait-ms "$((gap + 5000))" "${states[@]}")
    converge_ok=$?
    check=$(run check --pg "$pg" "${writer_logs[@]}" 2>"$work/check$round.err")
    check_ok=$?
    wait "$signout_pid"
    signout_ok=$?
    signout=$(tail -n 1 "$work/signout$round.out")
    read -r rate worst back least <<<"$(round_figures "$fault_ms" "$heal_ms" "$last_ms")"
    seen=$(cat "$work"/listener*.violations 2>/dev/null | wc -l)
    new_seen=$((seen - ${seen_before:-0}))
    seen_before=$seen
    echo "round $round: $kind $victim for ${length}s; during it $rate acknowledged/s; the longest wait of a" \
        "writer ${worst} ms, back ${back} ms after the fault (the least waiting writer's wait ${least} ms);" \
        "$check; $converge (writes ended" \
        "$((last_ms - heal_ms)) ms after the heal); $signout; listener violations $new_seen"
    [[ -s $work/check$round.err ]] && sed 's/^/    /' "$work/check$round.err" | head -n 10
    ((new_seen > 0)) && cat "$work"/listener*.violations | tail -n "$new_seen" | head -n 5 | sed 's/^/    listener: /'
    ((converge_ok == 0 && signout_ok == 0 && new_seen == 0)) || violations=$((violations + 1))
    # Each check counts over every batch so far: a batch missing at one check and there at a later
    # one was acknowledged before it was in PostgreSQL, so the worst check counts.
    if [[ $check =~ lost\ ([0-9]+),\ doubled\ ([0-9]+),\ partial\ ([0-9]+) ]]; then
        ((BASH_REMATCH[1] > lost)) && lost=${BASH_REMATCH[1]}
        ((BASH_REMATCH[2] > doubled)) && doubled=${BASH_REMATCH[2]}
        ((BASH_REMATCH[3] > partial)) && partial=${BASH_REMATCH[3]}
    else
        violations=$((violations + 1))
    fi
    kind_rounds[$kind]=$((${kind_rounds[$kind]:-0} + 1))
    kind_rate[$kind]="${kind_rate[$kind]:-}${kind_rate[$kind]:+ }$rate"
    kind_first[$kind]="${kind_first[$kind]:-}${kind_first[$kind]:+ }$back"
    kind_worst[$kind]="${kind_worst[$kind]:-}${kind_worst[$kind]:+ }$least"
    total_rounds=$round
done

echo "by kind: rounds; acknowledged/s during the fault; ms from the fault until the writer that waited longest had an acknowledgement again; the least waiting writer's longest wait (ms):"
for kind in "${FAULT_KINDS[@]}"; do
    [[ -n ${kind_rounds[$kind]:-} ]] || continue
    printf '  %-22s %2d  %-20s %-20s %s\n' "$kind" "${kind_rounds[$kind]}" "${kind_rate[$kind]}" "${kind_first[$kind]}" "${kind_worst[$kind]}"
done
echo "took $((SECONDS - started)) s; rounds with a convergence, sign-out or listener violation: $violations"
echo "campaign: rounds $total_rounds, kinds ${#kind_rounds[@]}, lost $lost, doubled $doubled, partial $partial"
((lost + doubled + partial + violations == 0))
