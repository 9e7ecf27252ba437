# Hosts of the HA set-up: each part on a host of its own. With LVHA_NETNS=1 a host is a network
# namespace (lvha-RUN-NAME) on one bridge inside a hub namespace of the run's, so that nothing of
# the machine's own network is touched; otherwise every host is 127.0.0.1. Partitions are nftables
# rules inside the cut host's namespace naming only the run's own addresses. Sourced, not run.
#
#   lvha_net_init DIR           the run's folder; LVHA_RUN names it (default: this shell's pid)
#   lvha_host NAME              makes the host; lvha_addr NAME prints its address
#   lvha_in NAME CMD...         runs CMD on the host
#   lvha_cut NAME HOST...       drops NAME's traffic to and from those hosts; lvha_heal NAME
#   lvha_net_cleanup            removes every namespace of the run

declare -gA LVHA_ADDR=()
LVHA_HOSTS=()

lvha_net_init() {
    LVHA_DIR=$1
    LVHA_RUN=${LVHA_RUN:-$$}
    LVHA_NETNS=${LVHA_NETNS:-0}
    if ((LVHA_NETNS)); then
        LVHA_HUB=lvha-$LVHA_RUN-hub
        ip netns add "$LVHA_HUB"
        ip -n "$LVHA_HUB" link add br0 type bridge
        ip -n "$LVHA_HUB" link set br0 up
        ip -n "$LVHA_HUB" link set lo up
    fi
}

# Names are short: interface names hold 15 characters.
lvha_host() {
    local name=$1 ns=lvha-$LVHA_RUN-$1
    if ! ((LVHA_NETNS)); then
        LVHA_ADDR[$name]=127.0.0.1
        return
    fi
    local n=$((${#LVHA_HOSTS[@]} + 10))
    LVHA_HOSTS+=("$name")
    ip netns add "$ns"
    ip -n "$LVHA_HUB" link add "v$n" type veth peer name eth0 netns "$ns"
    ip -n "$LVHA_HUB" link set "v$n" master br0 up
    ip -n "$ns" link set lo up
    ip -n "$ns" addr add "10.231.7.$n/24" dev eth0
    ip -n "$ns" link set eth0 up
    LVHA_ADDR[$name]=10.231.7.$n
}

lvha_addr() { echo "${LVHA_ADDR[$1]}"; }

lvha_in() {
    local name=$1
    shift
    if ((LVHA_NETNS)); then
        ip netns exec "lvha-$LVHA_RUN-$name" "$@"
    else
        "$@"
    fi
}

lvha_cut() {
    local name=$1 set=""
    shift
    ((LVHA_NETNS)) || { echo "partitions need LVHA_NETNS=1" >&2; return 1; }
    for peer in "$@"; do
        set+="${set:+, }${LVHA_ADDR[$peer]}"
    done
    ip netns exec "lvha-$LVHA_RUN-$name" nft -f - <<NFT
table inet lvha_cut {
    chain in { type filter hook input priority 0; ip saddr { $set } drop; }
    chain out { type filter hook output priority 0; ip daddr { $set } drop; }
}
NFT
}

lvha_heal() {
    ((LVHA_NETNS)) || return 0
    ip netns exec "lvha-$LVHA_RUN-$1" nft delete table inet lvha_cut 2>/dev/null || true
}

lvha_net_cleanup() {
    ((LVHA_NETNS)) || return 0
    local name pid
    for name in "${LVHA_HOSTS[@]}"; do
        # A process left in a namespace keeps it alive, cut off: none of the run's may stay.
        for pid in $(ip netns pids "lvha-$LVHA_RUN-$name" 2>/dev/null); do
            kill -KILL "$pid" 2>/dev/null
        done
        ip netns del "lvha-$LVHA_RUN-$name" 2>/dev/null || true
    done
    ip netns del "$LVHA_HUB" 2>/dev/null || true
}
