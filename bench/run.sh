#!/usr/bin/env bash
# Bulk throughput of the relay against a direct connection, on loopback.
#
# For each direction (upload, download) this starts a fake upstream (sink or stream)
# and the relay from the bench build in a temporary directory with its own
# config.toml, then runs the load generator with 1 and 10 connections through the
# relay and straight against a second fake upstream that expects no login frames
# (the direct baseline: the limit of this machine). Prints one table.
#
# Usage: bench/run.sh [--smoke] [--mode async|io_uring|splice] [--build-dir DIR]
#   --smoke   about a second per figure with tiny counts: checks that everything
#             still runs, says nothing about speed.
#   --mode    network.relay.mode of the relay (default async).
# Needs `make bench` (or the Release cmake of build-bench) to have been run.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-bench"
mode="async"
smoke=0
while (($#)); do
  case "$1" in
    --smoke) smoke=1 ;;
    --mode) mode="${2:?--mode needs a value}"; shift ;;
    --build-dir) build="${2:?--build-dir needs a value}"; shift ;;
    *) echo "run.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
case "$mode" in async | io_uring | splice) ;; *) echo "run.sh: unknown relay mode $mode" >&2; exit 2 ;; esac

if ((smoke)); then
  seconds=0.2; warmup_ms=50; counts=(1 2)
else
  seconds=3; warmup_ms=300; counts=(1 10)
fi

relay_bin="$build/src/vardel-korvu"
upstream_bin="$build/bench/korvu_fake_upstream"
loadgen_bin="$build/bench/korvu_loadgen"
for bin in "$relay_bin" "$upstream_bin" "$loadgen_bin"; do
  [[ -x "$bin" ]] || { echo "run.sh: $bin is missing; run 'make bench' first" >&2; exit 1; }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/korvu-bench.XXXXXX")"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Stops one process started here and forgets it.
stop() {
  local target="$1" pid kept=()
  kill "$target" 2>/dev/null || true
  wait "$target" 2>/dev/null || true
  for pid in "${pids[@]}"; do [[ "$pid" == "$target" ]] || kept+=("$pid"); done
  pids=("${kept[@]}")
}

# Waits (bounded) until file $1 contains a line matching regex $2; prints the match.
wait_for_line() {
  local file="$1" regex="$2" i line
  for ((i = 0; i < 200; i++)); do
    line="$(sed 's/\x1b\[[0-9;]*[A-Za-z]//g' "$file" 2>/dev/null | grep -Eo "$regex" | head -n1 || true)"
    if [[ -n "$line" ]]; then echo "$line"; return 0; fi
    sleep 0.05
  done
  return 1
}

# True when a socket on loopback port $1 is in LISTEN state (without connecting to it).
is_listening() {
  local hex
  hex="$(printf '%04X' "$1")"
  awk -v hex="$hex" 'FNR > 1 { n = split($2, a, ":"); if (a[n] == hex && $4 == "0A") found = 1 } END { exit !found }' \
    /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

# start_upstream NAME MODE FRAMES: starts a fake upstream, sets $upstream_pid and $upstream_port.
start_upstream() {
  local name="$1" out="$work/$1.port"
  "$upstream_bin" --mode "$2" --frames "$3" --max-seconds 600 >"$out" 2>"$work/$name.err" &
  upstream_pid=$!
  pids+=("$upstream_pid")
  upstream_port="$(wait_for_line "$out" '^[0-9]+$')" || { echo "run.sh: $name did not start" >&2; cat "$work/$name.err" >&2; exit 1; }
}

# start_relay NAME TARGET_PORT: starts the relay towards the fake upstream, sets
# $relay_pid and $relay_port once the port is listening.
start_relay() {
  local dir="$work/$1" i line
  mkdir -p "$dir"
  cat >"$dir/config.toml" <<EOF
[network.socket]
listen_addr = "127.0.0.1:0"

[network.relay]
mode = "$mode"

[api]
mode = "mock"
mock_target_addr = "127.0.0.1:$2"
EOF
  (cd "$dir" && exec "$relay_bin") >"$dir/stdout.log" 2>"$dir/stderr.log" &
  relay_pid=$!
  pids+=("$relay_pid")
  # The port comes from the start-up log (at info, the default level); the address is
  # logged when it is bound, just before listen(), hence the wait for LISTEN below.
  line="$(wait_for_line "$dir/stdout.log" 'bound listener to socket address listen_addr=[^ ]+:[0-9]+')" || {
    echo "run.sh: the relay did not report its listener" >&2
    cat "$dir/stdout.log" "$dir/stderr.log" >&2
    exit 1
  }
  relay_port="${line##*:}"
  for ((i = 0; i < 200; i++)); do
    is_listening "$relay_port" && return 0
    sleep 0.05
  done
  echo "run.sh: relay port $relay_port never started listening" >&2
  exit 1
}

# measure TARGET_PORT DIRECTION CONNECTIONS [--direct]: prints Gbit/s.
measure() {
  local out
  out="$("$loadgen_bin" --target "127.0.0.1:$1" --direction "$2" --connections "$3" \
    --seconds "$seconds" --warmup-ms "$warmup_ms" ${4:-})" || {
    echo "run.sh: load generator failed ($2, $3 connections${4:+, direct})" >&2
    exit 1
  }
  out="${out##*gbps=}"
  echo "$out"
}

declare -a rows=()
for direction in upload download; do
  if [[ "$direction" == upload ]]; then upstream_mode=sink; else upstream_mode=stream; fi
  start_upstream "upstream-$direction" "$upstream_mode" 2
  relayed_upstream_pid="$upstream_pid"
  start_relay "relay-$direction" "$upstream_port"
  relayed_port="$relay_port"
  start_upstream "direct-$direction" "$upstream_mode" 0
  direct_upstream_pid="$upstream_pid"
  direct_port="$upstream_port"

  for connections in "${counts[@]}"; do
    relayed="$(measure "$relayed_port" "$direction" "$connections")"
    direct="$(measure "$direct_port" "$direction" "$connections" --direct)"
    rows+=("$direction $connections $relayed $direct")
  done

  stop "$relay_pid"
  stop "$relayed_upstream_pid"
  stop "$direct_upstream_pid"
done

printf '\nbulk throughput, relay mode %s, %s s per figure%s\n' "$mode" "$seconds" "$( ((smoke)) && echo ' (smoke: not a measurement)')"
printf '%-9s %5s %14s %14s %13s\n' direction conns 'relay Gbit/s' 'direct Gbit/s' 'relay/direct'
for row in "${rows[@]}"; do
  read -r direction connections relayed direct <<<"$row"
  ratio="$(awk -v r="$relayed" -v d="$direct" 'BEGIN { if (d > 0) printf "%.2f", r / d; else print "n/a" }')"
  printf '%-9s %5s %14s %14s %13s\n' "$direction" "$connections" "$relayed" "$direct" "$ratio"
done
