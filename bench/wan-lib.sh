# The emulated wide-area link the bench/ scripts share; sourced after scripts/lib.sh, never run.
# The link lives in a network namespace of the script's own: servers on its loopback, the delay
# relay (bench/delay_proxy) between client and server, and a tc htb rate limit on what the relays
# send towards the client.
# shellcheck shell=bash

# Re-runs the calling script in a network namespace of its own (once); needs root.
wan_enter() {
  [ -n "${WAN_BENCH_INSIDE:-}" ] && return 0
  [ "$(id -u)" -eq 0 ] || die "needs root for its network namespace"
  need_commands unshare tc ip curl openssl /usr/bin/time
  exec env WAN_BENCH_INSIDE=1 unshare --net -- "$0" "$@"
}

now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.6f\\n\", $* }"; }
since() { calc "$(now) - $1"; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# The files of a client folder, relative and sorted, without the updater's state folder.
files_of() { (cd "$1" && find . -path ./.varnok-patcher -prune -o -type f -print | sort | sed 's|^\./||'); }
# N incompressible bytes from a fast cipher stream; the same SEED gives the same bytes everywhere.
stream() { head -c "$1" /dev/zero | openssl enc -aes-128-ctr -nosalt -pbkdf2 -pass "pass:$2" 2>/dev/null; }

# wan_link RATE_MBIT PORT...: what leaves the given relay ports (towards the client) shares one
# rate; the rest of loopback stays free.
wan_link() {
  local rate=$1 port
  shift
  tc qdisc add dev lo root handle 1: htb default 20 r2q 1000
  tc class add dev lo parent 1: classid 1:10 htb rate "${rate}mbit" ceil "${rate}mbit"
  tc class add dev lo parent 1: classid 1:20 htb rate 20gbit
  for port; do
    tc filter add dev lo parent 1: protocol ip prio 1 u32 match ip sport "$port" 0xffff flowid 1:10
  done
}

# Relays started by relay_start, stopped by relays_stop (the script's cleanup).
relay_pids=()

# relay_start LISTEN_PORT TARGET_PORT DELAY_MS COUNT_FILE: a delay relay counting its bytes into
# COUNT_FILE; returns once it listens and sets relay_pid.
relay_start() {
  local proxy=$build/bench/delay_proxy
  need_built "$proxy"
  rm -f "$4"
  "$proxy" "$1" "$2" "$3" "$4" &
  relay_pid=$!
  relay_pids+=("$relay_pid")
  local _
  for _ in $(seq 100); do
    [ -s "$4" ] && return 0
    kill -0 "$relay_pid" 2>/dev/null || die "the delay relay on port $1 did not start"
    sleep 0.05
  done
  die "the delay relay on port $1 did not start"
}

relays_stop() {
  local p
  for p in "${relay_pids[@]}"; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  relay_pids=()
}

# relay_sent PID COUNT_FILE: the payload bytes the relay has written towards the client so far,
# once the connections of the last run have closed (a closing one may still carry its last bytes).
relay_sent() {
  local pid=$1 file=$2 to_client=0 open=1 _
  for _ in $(seq 100); do
    rm -f "$file"
    kill -USR1 "$pid" 2>/dev/null || die "the delay relay is gone"
    # It answers within one turn of its loop (at most 50 ms).
    for _ in $(seq 100); do
      [ -s "$file" ] && break
      sleep 0.01
    done
    [ -s "$file" ] || die "the delay relay does not write its count to $file"
    read -r to_client _ open <"$file"
    [ "$open" -eq 0 ] && break
    sleep 0.05
  done
  [ "$open" -eq 0 ] || echo "$me: a connection through the relay stayed open; its count may be short" >&2
  echo "$to_client"
}
