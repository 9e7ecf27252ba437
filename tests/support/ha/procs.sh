# The parts' processes: each started in a process group of its own (so that a kill -9 or a pause
# reaches a server and its children together), its pid in DIR/pids/NAME, its output in
# DIR/logs/NAME.log. Sourced, not run.
#
#   lvha_spawn NAME HOST CMD...   starts CMD on HOST
#   lvha_signal NAME SIG          to the whole group; lvha_alive NAME
#   lvha_stop_all                 SIGTERM to every group, SIGKILL after 10 s

lvha_spawn() {
    local name=$1 host=$2
    shift 2
    mkdir -p "$LVHA_DIR/pids" "$LVHA_DIR/logs"
    # A simple command, no function, and setsid execs in place (a background job of a script leads
    # no group): $! is the server, and its group is its own.
    if ((LVHA_NETNS)); then
        ip netns exec "lvha-$LVHA_RUN-$host" setsid "$@" </dev/null >>"$LVHA_DIR/logs/$name.log" 2>&1 &
    else
        setsid "$@" </dev/null >>"$LVHA_DIR/logs/$name.log" 2>&1 &
    fi
    # Out of the job table: a kill -9 of a part is no news for the run's output.
    disown $!
    echo $! >"$LVHA_DIR/pids/$name"
    echo "$host" >"$LVHA_DIR/pids/$name.host"
}

lvha_pid() { cat "$LVHA_DIR/pids/$1" 2>/dev/null; }

lvha_signal() {
    local pid
    pid=$(lvha_pid "$1") || return 1
    [[ -n $pid ]] && kill "-$2" -- "-$pid" 2>/dev/null
}

lvha_alive() {
    local pid
    pid=$(lvha_pid "$1") || return 1
    [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null
}

# Waits for NAME's group to end.
lvha_reap() {
    local pid
    pid=$(lvha_pid "$1") || return 0
    for _ in $(seq 100); do
        kill -0 -- "-$pid" 2>/dev/null || break
        sleep 0.1
    done
}

lvha_stop_all() {
    local f pid
    for f in "$LVHA_DIR"/pids/*; do
        [[ $f == *.host || ! -f $f ]] && continue
        pid=$(cat "$f")
        [[ -n $pid ]] || continue
        kill -CONT -- "-$pid" 2>/dev/null
        kill -TERM -- "-$pid" 2>/dev/null
    done
    for _ in $(seq 100); do
        local left=0
        for f in "$LVHA_DIR"/pids/*; do
            [[ $f == *.host || ! -f $f ]] && continue
            kill -0 -- "-$(cat "$f")" 2>/dev/null && left=1
        done
        ((left)) || break
        sleep 0.1
    done
    for f in "$LVHA_DIR"/pids/*; do
        [[ $f == *.host || ! -f $f ]] && continue
        kill -KILL -- "-$(cat "$f")" 2>/dev/null
    done
    wait 2>/dev/null || true
}

# Waits until HOST accepts TCP on ADDR:PORT (at most SECONDS, default 60); 1 when it never does.
lvha_wait_tcp() {
    local host=$1 addr=$2 port=$3 seconds=${4:-60}
    for _ in $(seq $((seconds * 10))); do
        lvha_in "$host" bash -c "exec 3<>/dev/tcp/$addr/$port" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}
