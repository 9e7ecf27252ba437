# The campaign's fault kinds: each one a function that brings the fault on (fault_on KIND VICTIM)
# and one that heals it (fault_off KIND VICTIM). Sourced by campaign.sh after the launchers.

FAULT_KINDS=(kill-instance kill-pg-primary kill-nats kill-etcd
    pause-instance pause-pg-primary pause-nats pause-etcd
    cut-instance-nats cut-instance-pg cut-instance-both cut-instance-clients cut-nats-peers)

# Sets $victim for a kind: an instance, a NATS node or an etcd member by the seeded numbers (no
# command substitution: a subshell's $RANDOM leaves the seeded sequence where it was), the
# PostgreSQL primary as Patroni has it at the moment.
fault_victim() {
    case $1 in
    *pg-primary) victim=$(lvha_pg_primary) ;;
    *) victim=$((RANDOM % 3 + 1)) ;;
    esac
}

fault_on() {
    local kind=$1 v=$2
    case $kind in
    kill-instance) lvha_signal inst$v KILL && lvha_reap inst$v ;;
    # The postmaster alone: Patroni sees it die and, with master_start_timeout 0, hands the leader
    # key to the synchronous standby at once; the old primary comes back as a standby.
    kill-pg-primary) lvha_postmaster_signal "$v" KILL ;;
    kill-nats) lvha_signal nats$v KILL && lvha_reap nats$v ;;
    kill-etcd) lvha_signal etcd$v KILL && lvha_reap etcd$v ;;
    pause-instance) lvha_signal inst$v STOP ;;
    pause-pg-primary) lvha_pg_signal "$v" STOP ;;
    pause-nats) lvha_signal nats$v STOP ;;
    pause-etcd) lvha_signal etcd$v STOP ;;
    cut-instance-nats) lvha_cut inst$v nats1 nats2 nats3 ;;
    cut-instance-pg) lvha_cut inst$v pg1 pg2 ;;
    cut-instance-both) lvha_cut inst$v nats1 nats2 nats3 pg1 pg2 ;;
    cut-instance-clients) lvha_cut inst$v clients front ;;
    cut-nats-peers) local others=()
        for j in 1 2 3; do ((j == v)) || others+=(nats$j); done
        lvha_cut nats$v "${others[@]}" ;;
    esac
}

fault_off() {
    local kind=$1 v=$2
    case $kind in
    kill-instance) restart_instance "$v" ;;
    kill-pg-primary) : ;; # Patroni starts it again itself
    kill-nats) lvha_nats_start "$v" ;;
    kill-etcd) lvha_etcd_start "$v" ;;
    pause-instance) lvha_signal inst$v CONT ;;
    pause-pg-primary) lvha_pg_signal "$v" CONT ;;
    pause-nats) lvha_signal nats$v CONT ;;
    pause-etcd) lvha_signal etcd$v CONT ;;
    cut-instance-*) lvha_heal inst$v ;;
    cut-nats-peers) lvha_heal nats$v ;;
    esac
}

# Sets $length, the seconds a kind stays on: a pause up to --max-pause, a partition as long, a
# kill until the restart.
fault_length() {
    case $1 in
    kill-instance) length=1 ;;
    kill-*) length=$((short ? 3 : RANDOM % 5 + 1)) ;;
    *) length=$((short ? 5 : RANDOM % max_pause + 1)) ;;
    esac
}
