#!/usr/bin/env bash
# The relay against its peers on loopback, in one run, with one table at the end.
#
# Subjects (the process under test, pinned to the last CPU; the load generator and
# the fake upstream share the first):
#   direct          no proxy at all: the load generator talks to the fake upstream
#                   (the limit of this machine; its CPU figures are the upstream's)
#   haproxy         HAProxy in TCP mode, one thread
#   haproxy-splice  the same with `option splice-auto`
#   nginx           nginx's stream module, one worker
#   relay-async, relay-io_uring, relay-splice
#                   vardel-korvu in each network.relay.mode (mock control API), with
#                   its default Multipath TCP sockets
#   relay-async-tcp the asynchronous copy with multipath_tcp = false (plain TCP, as
#                   the peers use); shown, not judged
# Every client speaks real Minecraft framing: handshake + Login Start, then raw
# bytes (the fake upstream skips those two frames), or handshake + status request +
# ping for status. Scenarios (bench/loadgen.cpp says what each one measures):
#   bulk    1, 10, 100 connections, upload and download: Gbit/s, GB per CPU-second
#   game    2,000 and 10,000 connections, 64-byte packets at 20 Hz each way: CPU,
#           p50/p99 one-way latency added over direct
#   login   32 concurrent connect + login + first upstream byte + close
#   status  32 concurrent status + ping against the relay's own status (and the fake
#           upstream answering directly)
#   refused 32 concurrent connects to relay-async with a per-address limit that
#           refuses them all: refusals per second and CPU per refused connection
#   idle    2,000 connections held open after one 64 KiB burst each way: RSS and
#           kernel socket memory per connection
#   scrape  relay-async's CPU per GET /metrics, with no connection and with 2,000
#           relaying (variants 0 and 2000): what watching the relay costs it
# Each figure is measured --runs times (median shown; a spread over 10% of the
# median is flagged with "!"), then the targets are judged from ratios of the same
# run. CPU time comes from /proc/<pid>/stat of the process under test over the
# measured window.
#
# Usage: bench/run.sh [--smoke] [--runs N] [--only SCENARIOS] [--subjects SUBJECTS]
#                     [--build-dir DIR] [--keep]
#   --smoke     a few seconds, small counts, one run: checks that everything still
#               runs (CI runs it); says nothing about speed.
#   --only      comma-separated scenarios (default: all)
#   --subjects  comma-separated subjects (default: all)
#   --keep      keep the work directory (configurations, logs, raw results)
# Needs the bench build (`make bench`), haproxy, nginx with its stream module.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-bench"
smoke=0
runs=3
only="bulk,game,login,status,refused,idle,scrape"
subjects_wanted="direct,haproxy,haproxy-splice,nginx,relay-async,relay-io_uring,relay-splice,relay-async-tcp"
keep=0
runs_given=0
while (($#)); do
  case "$1" in
    --smoke) smoke=1 ;;
    --runs) runs="${2:?--runs needs a value}"; runs_given=1; shift ;;
    --only) only="${2:?--only needs a value}"; shift ;;
    --subjects) subjects_wanted="${2:?--subjects needs a value}"; shift ;;
    --build-dir) build="${2:?--build-dir needs a value}"; shift ;;
    --keep) keep=1 ;;
    *) echo "run.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || { echo "run.sh: --runs must be a positive number" >&2; exit 2; }

relay_bin="$build/src/vardel-korvu"
upstream_bin="$build/bench/korvu_fake_upstream"
loadgen_bin="$build/bench/korvu_loadgen"
for bin in "$relay_bin" "$upstream_bin" "$loadgen_bin"; do
  [[ -x "$bin" ]] || { echo "run.sh: $bin is missing; run 'make bench' first" >&2; exit 1; }
done
haproxy_bin="$(command -v haproxy || true)"
nginx_bin="$(command -v nginx || true)"
[[ -x /usr/sbin/nginx && -z "$nginx_bin" ]] && nginx_bin=/usr/sbin/nginx
[[ -x /usr/sbin/haproxy && -z "$haproxy_bin" ]] && haproxy_bin=/usr/sbin/haproxy
nginx_stream_module=/usr/lib/nginx/modules/ngx_stream_module.so

# Every connection costs descriptors; take what the hard limit allows.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
fd_limit="$(ulimit -n)"

if ((smoke)); then
  ((runs_given)) || runs=1
  bulk_seconds=0.3; bulk_warmup=50; bulk_counts=(1 2)
  game_seconds=0.5; game_warmup=200; game_counts=(20)
  rate_seconds=0.4; rate_warmup=50; concurrency=4
  idle_connections=20; idle_settle=1500; scrapes=20
else
  bulk_seconds=3; bulk_warmup=300; bulk_counts=(1 10 100)
  game_seconds=5; game_warmup=1000; game_counts=(2000 10000)
  rate_seconds=3; rate_warmup=300; concurrency=32
  idle_connections=2000; idle_settle=3000; scrapes=2000
fi

# Pinning: the process under test on the last CPU, everything else on the first.
cpus="$(nproc)"
if ((cpus >= 2)); then
  pin_subject=(taskset -c "$((cpus - 1))")
  pin_driver=(taskset -c 0)
  pinning="subject on CPU $((cpus - 1)), load generator and upstream on CPU 0"
else
  pin_subject=()
  pin_driver=()
  pinning="not pinned (one CPU)"
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/korvu-bench.XXXXXX")"
results="$work/results.txt"
: >"$results"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if ((keep)); then echo "run.sh: kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

wanted() { [[ ",$1," == *",$2,"* ]]; }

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
    line="$(grep -Eo "$regex" "$file" 2>/dev/null | head -n1 || true)"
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

wait_listening() {
  local port="$1" pid="$2" i
  for ((i = 0; i < 200; i++)); do
    is_listening "$port" && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

# A free port below the ephemeral range, so that no outgoing connection takes it.
next_port=$((20000 + RANDOM % 8000))
pick_port() {
  local i
  for ((i = 0; i < 1000; i++)); do
    next_port=$((next_port + 1))
    ((next_port < 32000)) || next_port=20000
    is_listening "$next_port" || { echo "$next_port"; return 0; }
  done
  echo "run.sh: no free port" >&2
  return 1
}

# start_upstream MODE: the fake upstream on the driver CPU; sets upstream_pid/port.
start_upstream() {
  local out="$work/upstream-$1.port"
  "${pin_driver[@]}" "$upstream_bin" --mode "$1" --frames 2 --max-seconds 3600 >"$out" 2>"$work/upstream-$1.err" &
  upstream_pid=$!
  pids+=("$upstream_pid")
  upstream_port="$(wait_for_line "$out" '^[0-9]+$')" || {
    echo "run.sh: fake upstream ($1) did not start" >&2
    cat "$work/upstream-$1.err" >&2
    exit 1
  }
}

# start_subject NAME UPSTREAM_PORT: sets subject_pid and subject_port, or returns 1
# (with a line on stderr) when the subject cannot run here.
start_subject() {
  local name="$1" target="$2" dir="$work/$1" port
  mkdir -p "$dir"
  case "$name" in
    direct)
      subject_pid="$upstream_pid"
      subject_port="$target"
      return 0
      ;;
    haproxy | haproxy-splice)
      [[ -n "$haproxy_bin" ]] || { echo "run.sh: haproxy is not installed; skipping $name" >&2; return 1; }
      port="$(pick_port)"
      {
        echo "global"
        echo "  nbthread 1"
        echo "  ulimit-n $fd_limit"
        echo "  maxconn $(fit "$name")"
        echo "defaults"
        echo "  mode tcp"
        echo "  timeout connect 5s"
        echo "  timeout client 1h"
        echo "  timeout server 1h"
        [[ "$name" == haproxy-splice ]] && echo "  option splice-auto"
        echo "frontend relay"
        echo "  bind 127.0.0.1:$port"
        echo "  default_backend upstream"
        echo "backend upstream"
        echo "  server fake 127.0.0.1:$target"
      } >"$dir/haproxy.cfg"
      "${pin_subject[@]}" "$haproxy_bin" -db -f "$dir/haproxy.cfg" >"$dir/stdout.log" 2>"$dir/stderr.log" &
      ;;
    nginx)
      [[ -n "$nginx_bin" && -f "$nginx_stream_module" ]] || {
        echo "run.sh: nginx with its stream module is not installed; skipping $name" >&2
        return 1
      }
      port="$(pick_port)"
      mkdir -p "$dir/logs"
      cat >"$dir/nginx.conf" <<EOF
load_module $nginx_stream_module;
daemon off;
master_process off;
worker_processes 1;
worker_rlimit_nofile $fd_limit;
pid $dir/nginx.pid;
error_log $dir/logs/error.log warn;
events {
  # Counts both sides of every proxied connection.
  worker_connections $fd_limit;
}
stream {
  server {
    listen 127.0.0.1:$port;
    proxy_pass 127.0.0.1:$target;
    proxy_timeout 1h;
  }
}
EOF
      "${pin_subject[@]}" "$nginx_bin" -p "$dir" -e "$dir/logs/error.log" -c "$dir/nginx.conf" \
        >"$dir/stdout.log" 2>"$dir/stderr.log" &
      ;;
    relay-*)
      port="$(pick_port)"
      local relay_mode="${name#relay-}" multipath=""
      # relay-async-tcp: the asynchronous copy with plain TCP sockets, as the peers
      # use (the relay's default is Multipath TCP with its fallback).
      if [[ "$relay_mode" == async-tcp ]]; then relay_mode=async; multipath="multipath_tcp = false"; fi
      # Logging at "warn": the peers log nothing per connection either.
      cat >"$dir/config.toml" <<EOF
[network.socket]
listen_addr = "127.0.0.1:$port"
$multipath

$relay_extra

[network.relay]
mode = "$relay_mode"

[logging]
level = "warn"

[api]
mode = "mock"
mock_target_addr = "127.0.0.1:$target"
EOF
      (cd "$dir" && exec "${pin_subject[@]}" "$relay_bin") >"$dir/stdout.log" 2>"$dir/stderr.log" &
      ;;
    *)
      echo "run.sh: unknown subject $name" >&2
      return 1
      ;;
  esac
  subject_pid=$!
  pids+=("$subject_pid")
  subject_port="$port"
  wait_listening "$port" "$subject_pid" || {
    echo "run.sh: $name did not start listening on $port" >&2
    cat "$dir"/stdout.log "$dir"/stderr.log "$dir"/logs/error.log 2>/dev/null | tail -n 20 >&2
    exit 1
  }
}

stop_subject() {
  [[ "$1" == direct ]] || stop "$subject_pid"
}

failures=0
relay_extra=""  # more configuration for the next relay started

# measure SCENARIO VARIANT SUBJECT RUN LOADGEN_ARGS...: one load generator run; its
# result line goes to the results file.
measure() {
  local scenario="$1" variant="$2" subject="$3" run="$4" out
  shift 4
  if out="$("${pin_driver[@]}" "$loadgen_bin" --target "127.0.0.1:$subject_port" "$@" 2>"$work/loadgen.err")"; then
    echo "$scenario $variant $subject $run $out" >>"$results"
  else
    echo "run.sh: $scenario $variant $subject run $run failed:" >&2
    tail -n 5 "$work/loadgen.err" >&2
    echo "$scenario $variant $subject $run failed=1 $out" >>"$results"
    failures=$((failures + 1))
  fi
  printf '.' >&2
}

IFS=',' read -r -a all_subjects <<<"direct,haproxy,haproxy-splice,nginx,relay-async,relay-io_uring,relay-splice,relay-async-tcp"
subjects=()
for s in "${all_subjects[@]}"; do wanted "$subjects_wanted" "$s" && subjects+=("$s"); done

# Connections a subject can hold in the descriptor limit: a proxy two descriptors
# each; HAProxy with splicing keeps a pipe for every fourth connection (two and a
# half); the relay four (its two sockets and the duplicates a close order of the
# control API shuts down), and the splice engine four more (two pipes).
fit() {
  case "$1" in
    relay-splice) echo $(((fd_limit - 200) / 8)) ;;
    relay-*) echo $(((fd_limit - 200) / 4)) ;;
    haproxy-splice) echo $(((fd_limit - 300) * 2 / 5)) ;;
    *) echo $(((fd_limit - 200) / 2)) ;;
  esac
}
notes=()

run_bulk() {
  local direction mode subject n run
  for direction in upload download; do
    if [[ "$direction" == upload ]]; then mode=sink; else mode=stream; fi
    start_upstream "$mode"
    for subject in "${subjects[@]}"; do
      start_subject "$subject" "$upstream_port" || continue
      for n in "${bulk_counts[@]}"; do
        for ((run = 1; run <= runs; run++)); do
          measure bulk "$direction-$n" "$subject" "$run" --scenario bulk --direction "$direction" \
            --connections "$n" --seconds "$bulk_seconds" --warmup-ms "$bulk_warmup" --cpu-pid "$subject_pid"
        done
      done
      stop_subject "$subject"
    done
    stop "$upstream_pid"
  done
}

run_game() {
  local subject n want run
  start_upstream echo
  for subject in "${subjects[@]}"; do
    for want in "${game_counts[@]}"; do
      n="$want"
      if ((n > $(fit "$subject"))); then
        n="$(fit "$subject")"
        notes+=("game $want: $subject held $n connections (descriptor limit $fd_limit)")
      fi
      for ((run = 1; run <= runs; run++)); do
        # A fresh subject per run: thousands of closing connections must not overlap
        # the next run.
        start_subject "$subject" "$upstream_port" || continue 2
        measure game "$want" "$subject" "$run" --scenario game --connections "$n" --rate-hz 20 \
          --packet-size 64 --seconds "$game_seconds" --warmup-ms "$game_warmup" --cpu-pid "$subject_pid"
        stop_subject "$subject"
      done
    done
  done
  stop "$upstream_pid"
}

# run_rate SCENARIO UPSTREAM_MODE SUBJECT...: the login and status loops (concurrent
# clients for a fixed time, a rate and the CPU per operation).
run_rate() {
  local scenario="$1" subject run
  start_upstream "$2"
  shift 2
  for subject in "$@"; do
    wanted "$subjects_wanted" "$subject" || continue
    start_subject "$subject" "$upstream_port" || continue
    for ((run = 1; run <= runs; run++)); do
      measure "$scenario" "$concurrency" "$subject" "$run" --scenario "$scenario" --concurrency "$concurrency" \
        --seconds "$rate_seconds" --warmup-ms "$rate_warmup" --cpu-pid "$subject_pid"
    done
    stop_subject "$subject"
  done
  stop "$upstream_pid"
}

run_login() { run_rate login first-byte "${subjects[@]}"; }

# The relay answers status itself (the engine plays no part: one relay is enough);
# the baseline is the fake upstream answering directly.
run_status() { run_rate status status direct relay-async; }

# Connections refused by the limits: one new connection a second per address, so all
# but one a second are refused as they are accepted (the admitted one waits out the
# first-packet timeout and counts as a failed attempt, well under the 1% allowed).
# The relay alone: the cost is its own.
run_refused() {
  start_upstream first-byte
  if wanted "$subjects_wanted" relay-async; then
    relay_extra=$'[network.limits]\nnew_connections_per_ip_per_sec = 1\nnew_connections_per_ip_burst = 1'
    start_subject relay-async "$upstream_port"
    relay_extra=""
    for ((run = 1; run <= runs; run++)); do
      measure refused "$concurrency" relay-async "$run" --scenario refused --concurrency "$concurrency" \
        --seconds "$rate_seconds" --warmup-ms "$rate_warmup" --cpu-pid "$subject_pid"
    done
    stop_subject relay-async
  fi
  stop "$upstream_pid"
}

run_idle() {
  local subject n run
  start_upstream echo
  for subject in "${subjects[@]}"; do
    n="$idle_connections"
    ((n <= $(fit "$subject"))) || n="$(fit "$subject")"
    for ((run = 1; run <= runs; run++)); do
      start_subject "$subject" "$upstream_port" || continue 2
      measure idle "$idle_connections" "$subject" "$run" --scenario idle --connections "$n" \
        --burst-bytes 65536 --settle-ms "$idle_settle" --rss-pid "$subject_pid"
      stop_subject "$subject"
    done
  done
  stop "$upstream_pid"
}

# The relay's user+system CPU time so far, in microseconds.
cpu_us() {
  local fields
  read -r -a fields <"/proc/$1/stat"
  # After the command name (which has no spaces here): utime and stime are 14 and 15.
  echo $(((fields[13] + fields[14]) * 1000000 / $(getconf CLK_TCK)))
}

# scrape_cost VARIANT RUN METRICS_PORT: `scrapes` GETs of /metrics on one keep-alive
# connection; the relay's CPU per scrape goes to the results.
scrape_cost() {
  local before after i
  before="$(cpu_us "$subject_pid")"
  for ((i = 0; i < scrapes; i++)); do
    echo "url = \"http://127.0.0.1:$3/metrics\""
    echo 'output = "/dev/null"'
  done | "${pin_driver[@]}" curl -sf --config - || { echo "run.sh: scrape failed" >&2; failures=$((failures + 1)); }
  after="$(cpu_us "$subject_pid")"
  echo "scrape $1 relay-async $2 scrapes=$scrapes cpu_us_per=$(((after - before) / scrapes))" >>"$results"
  printf '.' >&2
}

# relaying METRICS_PORT: the relay's connections in the relaying phase.
relaying() {
  curl -sf "http://127.0.0.1:$1/metrics" | awk '/^vardel_korvu_connections_open\{phase="relaying"\}/ { print $2 }'
}

run_scrape() {
  local run metrics_port holder i
  wanted "$subjects_wanted" relay-async || return 0
  start_upstream echo
  for ((run = 1; run <= runs; run++)); do
    metrics_port="$(pick_port)"
    next_port="$metrics_port"  # (pick_port ran in a subshell) the relay's own port comes after it
    relay_extra=$'[metrics]\nlisten_addr = "127.0.0.1:'"$metrics_port"'"'
    start_subject relay-async "$upstream_port"
    relay_extra=""
    scrape_cost 0 "$run" "$metrics_port"
    # Held relaying while the second set of scrapes runs (the idle scenario with a
    # settle time longer than the scrapes take; stopped afterwards).
    "${pin_driver[@]}" "$loadgen_bin" --target "127.0.0.1:$subject_port" --scenario idle \
      --connections "$idle_connections" --burst-bytes 1024 --settle-ms 600000 >/dev/null 2>"$work/scrape-hold.err" &
    holder=$!
    pids+=("$holder")
    for ((i = 0; i < 600; i++)); do
      [[ "$(relaying "$metrics_port")" == "$idle_connections" ]] && break
      sleep 0.1
    done
    if [[ "$(relaying "$metrics_port")" == "$idle_connections" ]]; then
      scrape_cost "$idle_connections" "$run" "$metrics_port"
    else
      echo "run.sh: the relay never held $idle_connections relaying connections" >&2
      failures=$((failures + 1))
    fi
    stop "$holder"
    stop_subject relay-async
  done
  stop "$upstream_pid"
}

started=$SECONDS
for scenario in bulk game login status refused idle scrape; do
  wanted "$only" "$scenario" || continue
  printf '%s ' "$scenario" >&2
  "run_$scenario"
  printf '\n' >&2
done

# ---------------------------------------------------------------------------------
# The table: medians per figure and subject, then the targets as ratios.
printf '\nvardel-korvu benchmark: %s run(s) per figure, %s; %s CPUs; descriptor limit %s; %s s%s\n' \
  "$runs" "$pinning" "$cpus" "$fd_limit" "$((SECONDS - started))" "$( ((smoke)) && echo ' (smoke: not a measurement)')"
for note in "${notes[@]}"; do printf 'note: %s\n' "$note"; done

awk -v subjects="$(IFS=,; echo "${subjects[*]}")" -v raw="$results" '
function median(key,    n, i, j, t, v) {
  n = count[key]
  if (n == 0) return ""
  for (i = 1; i <= n; i++) v[i] = vals[key, i]
  for (i = 2; i <= n; i++) { t = v[i]; for (j = i - 1; j >= 1 && v[j] > t; j--) v[j + 1] = v[j]; v[j + 1] = t }
  lo[key] = v[1]; hi[key] = v[n]
  if (n % 2) return v[(n + 1) / 2]
  return (v[n / 2] + v[n / 2 + 1]) / 2
}
function add(key, value) { count[key]++; vals[key, count[key]] = value }
function has(key) { return count[key] > 0 }
function fmt(x) {
  if (x == "") return "-"
  if (x >= 1000) return sprintf("%.0f", x)
  if (x >= 100) return sprintf("%.1f", x)
  return sprintf("%.2f", x)
}
# The median of a figure, with "!" when the runs spread over 10% of it.
function cell(key, run_key,    m) {
  if (failed[run_key]) return "fail"
  m = median(key)
  if (m == "") return "-"
  if (count[key] > 1 && m != 0 && (hi[key] - lo[key]) / (m < 0 ? -m : m) > 0.10) return fmt(m) "!"
  return fmt(m)
}
function row(label, metric, variant, scen,    s, line) {
  line = sprintf("%-8s %-14s %-18s", scen, variant, label)
  for (s = 1; s <= ns; s++) line = line sprintf(" %15s", cell(scen SUBSEP variant SUBSEP subj[s] SUBSEP metric, scen SUBSEP variant SUBSEP subj[s]))
  print line
}
function target(what, value, op, need) {
  if (value == "") { printf "%-62s %8s %8s  %s\n", what, "-", op need, "not measured"; return }
  ok = (op == ">=") ? (value >= need) : (value <= need)
  printf "%-62s %8.3f %8s  %s\n", what, value, op need, ok ? "met" : "NOT MET"
  if (!ok) missed++
}
function m(scen, variant, subject, metric) { return median(scen SUBSEP variant SUBSEP subject SUBSEP metric) }
function ratio(a, b) { return (a == "" || b == "" || b == 0) ? "" : a / b }
BEGIN { ns = split(subjects, subj, ",") }
{
  scen = $1; variant = $2; subject = $3
  variants[scen, variant] = 1
  if (!(scen SUBSEP variant in order)) { order[scen SUBSEP variant] = ++nv; vlist[nv] = scen SUBSEP variant }
  for (i = 5; i <= NF; i++) {
    split($i, kv, "=")
    if (kv[1] == "failed") { failed[scen SUBSEP variant SUBSEP subject] = 1; continue }
    if (kv[2] ~ /^-?[0-9.]+$/) { add(scen SUBSEP variant SUBSEP subject SUBSEP kv[1], kv[2]); line[kv[1]] = kv[2] }
  }
  # Game: CPU per packet relayed (each record goes up and comes back). Where the
  # process under test is saturated, CPU % says little; the cost per packet does.
  if (scen == "game" && ("cpu_s" in line) && line["sent"] + line["received"] > 0)
    add(scen SUBSEP variant SUBSEP subject SUBSEP "cpu_us_per_packet", line["cpu_s"] * 1e6 / (line["sent"] + line["received"]))
  delete line
}
END {
  header = sprintf("%-8s %-14s %-18s", "scenario", "variant", "figure")
  for (s = 1; s <= ns; s++) header = header sprintf(" %15s", subj[s])
  print ""; print header
  for (v = 1; v <= nv; v++) {
    split(vlist[v], sv, SUBSEP); scen = sv[1]; variant = sv[2]
    if (scen == "bulk") { row("Gbit/s", "gbps", variant, scen); row("GB/CPU-s", "gb_per_cpu_s", variant, scen) }
    if (scen == "game") {
      row("CPU %", "cpu_pct", variant, scen)
      row("CPU us/packet", "cpu_us_per_packet", variant, scen)
      row("one-way p50 us", "oneway_p50_us", variant, scen)
      row("one-way p99 us", "oneway_p99_us", variant, scen)
    }
    if (scen == "login" || scen == "status" || scen == "refused") {
      row("per second", "per_s", variant, scen)
      row("CPU us each", "cpu_us_per", variant, scen)
      row("p50 us", "p50_us", variant, scen)
      row("p99 us", "p99_us", variant, scen)
    }
    if (scen == "scrape") row("CPU us/scrape", "cpu_us_per", variant, scen)
    if (scen == "idle") {
      row("RSS B/conn", "rss_per_conn_bytes", variant, scen)
      row("socket B/conn", "sock_mem_per_conn_bytes", variant, scen)
    }
  }

  print ""
  printf "%-62s %8s %8s  %s\n", "target (ratios of medians from this run)", "value", "need", "result"
  missed = 0
  for (v = 1; v <= nv; v++) {
    split(vlist[v], sv, SUBSEP); scen = sv[1]; variant = sv[2]
    if (scen == "bulk") {
      # Judged against the better of the two HAProxy set-ups.
      hg = m(scen, variant, "haproxy", "gbps"); hs = m(scen, variant, "haproxy-splice", "gbps")
      hc = m(scen, variant, "haproxy", "gb_per_cpu_s"); hcs = m(scen, variant, "haproxy-splice", "gb_per_cpu_s")
      if (hs != "" && (hg == "" || hs > hg)) hg = hs
      if (hcs != "" && (hc == "" || hcs > hc)) hc = hcs
      target("bulk " variant " async Gbit/s / HAProxy", ratio(m(scen, variant, "relay-async", "gbps"), hg), ">=", "1.0")
      target("bulk " variant " async GB per CPU-s / HAProxy", ratio(m(scen, variant, "relay-async", "gb_per_cpu_s"), hc), ">=", "1.0")
      target("bulk " variant " io_uring GB per CPU-s / HAProxy", ratio(m(scen, variant, "relay-io_uring", "gb_per_cpu_s"), hc), ">=", "1.1")
      target("bulk " variant " splice GB per CPU-s / HAProxy", ratio(m(scen, variant, "relay-splice", "gb_per_cpu_s"), hc), ">=", "1.1")
    }
    if (scen == "game") {
      hcpu = m(scen, variant, "haproxy", "cpu_us_per_packet")
      d99 = m(scen, variant, "direct", "oneway_p99_us")
      h99 = m(scen, variant, "haproxy", "oneway_p99_us")
      hadd = (h99 == "" || d99 == "") ? "" : h99 - d99
      for (e = 1; e <= 3; e++) {
        eng = (e == 1) ? "async" : (e == 2) ? "io_uring" : "splice"
        target("game " variant " " eng " CPU per packet / HAProxy", ratio(m(scen, variant, "relay-" eng, "cpu_us_per_packet"), hcpu), "<=", "1.0")
        r99 = m(scen, variant, "relay-" eng, "oneway_p99_us")
        radd = (r99 == "" || d99 == "") ? "" : r99 - d99
        # Added latency can be at or below zero within noise: compare with a 1 us floor.
        if (radd != "" && hadd != "") target("game " variant " " eng " p99 added latency / HAProxy", (radd < 1 ? 1 : radd) / (hadd < 1 ? 1 : hadd), "<=", "1.0")
        else target("game " variant " " eng " p99 added latency / HAProxy", "", "<=", "1.0")
      }
    }
    if (scen == "login") {
      for (e = 1; e <= 3; e++) {
        eng = (e == 1) ? "async" : (e == 2) ? "io_uring" : "splice"
        target("login " eng " logins/s / nginx connections/s", ratio(m(scen, variant, "relay-" eng, "per_s"), m(scen, variant, "nginx", "per_s")), ">=", "1.0")
        target("login " eng " CPU per login / nginx per connection", ratio(m(scen, variant, "relay-" eng, "cpu_us_per"), m(scen, variant, "nginx", "cpu_us_per")), "<=", "1.0")
      }
    }
    if (scen == "status") {
      target("status requests/s / fake upstream answering directly", ratio(m(scen, variant, "relay-async", "per_s"), m(scen, variant, "direct", "per_s")), ">=", "1.0")
      target("status CPU per request / fake upstream", ratio(m(scen, variant, "relay-async", "cpu_us_per"), m(scen, variant, "direct", "cpu_us_per")), "<=", "1.5")
    }
    if (scen == "idle") {
      rss = m(scen, variant, "relay-async", "rss_per_conn_bytes")
      target("idle async RSS per connection, KiB", rss == "" ? "" : rss / 1024, "<=", "16")
    }
  }
  printf "\n%d target(s) not met\n", missed
}' "$results"

if ((failures > 0)); then
  echo "run.sh: $failures measurement(s) failed" >&2
  exit 1
fi
