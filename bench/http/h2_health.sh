#!/usr/bin/env bash
# GET /api/health over HTTP/2 (h2load, prior knowledge) beside HTTP/1.1 (wrk) on one daemon build, in
# rounds on a fresh daemon each, the protocols taking turns to go first. Prints requests per second and the
# daemon's CPU time per request (user + system, all its threads), which a busy machine disturbs far less.
#   bench/http/h2_health.sh [-r rounds] [-d seconds] [-c connections] [-m streams-per-connection]
#                           [-p daemon-cpus] [-l load-cpus] [-1 wrk|h2load] [binary]
# -1 h2load sends the HTTP/1.1 load with h2load --h1 too, so both protocols have the same client.
# -m 1 (the default) compares like with like: each connection has one request in flight on both protocols.
# -p 0,1 -l 2,3 pins the daemon and the load generators to CPUs of their own (taskset).
#
# One run on a shared 8-core machine (load average about 2), daemon on CPUs 0,1, loads on 2,3, 32 connections,
# `-r 3 -d 3 -m 1,10`, before and after a REST handler runs within its request's own task instead of a task of
# its own, each binary twice in turn (median daemon CPU per request, req/s):
#   before  HTTP/1.1 29.8 / 28.5 us   HTTP/2 -m1 26.4 / 28.4 us   HTTP/2 -m10 26.9 / 27.0 us (53.2k / 53.1k req/s)
#   after   HTTP/1.1 30.7 / 26.4 us   HTTP/2 -m1 25.8 / 23.4 us   HTTP/2 -m10 15.1 / 13.7 us (111.1k / 122.7k req/s)
# The handler's own task handed its answer back through a post, and the request held its endpoint permit until
# that post had run: at -m10 (320 requests in flight against 128 permits) most requests waited for a permit and
# were woken from other threads (perf: waiters resumed ~22% of samples, kernel ~29%, much of it futex wake-ups
# of contended malloc and semaphore locks). The permit now goes back as the handler returns, no request waits
# for one (no parking in the profile) and the kernel's share is ~10%. The copy of an answer into the engine
# (<0.5%) and the wake-up timer's cancel per answer (~0.1%) did not show enough to change.
#
# Later, with `-1 h2load` (the same client for both protocols), before and after an HTTP/1.1 handler runs within
# its connection's task and a kept-alive connection waits for its next request with a read instead of a readiness
# wait (which re-registered the socket with the poller each time), one run each, first / second pass:
#   before  HTTP/1.1 70.0 / 60.2 us   HTTP/2 -m1 66.5 / 53.2 us   HTTP/2 -m10 39.7 / 31.4 us
#   after   HTTP/1.1 51.0 / 47.6 us   HTTP/2 -m1 56.5 / 53.9 us   HTTP/2 -m10 32.7 / 32.8 us
# (a busier machine than the run above: compare within a line, not across runs).
set -euo pipefail
ROUNDS=3 SECS=5 CONNS=32 STREAMS=1 DAEMON_CPUS="" LOAD_CPUS="" H1_CLIENT=wrk
while getopts r:d:c:m:p:l:1: o; do
  case $o in
    r) ROUNDS=$OPTARG ;; d) SECS=$OPTARG ;; c) CONNS=$OPTARG ;; m) STREAMS=$OPTARG ;;
    p) DAEMON_CPUS=$OPTARG ;; l) LOAD_CPUS=$OPTARG ;; 1) H1_CLIENT=$OPTARG ;; *) exit 2 ;;
  esac
done
LOAD=()
[ -n "$LOAD_CPUS" ] && LOAD=(taskset -c "$LOAD_CPUS")
shift $((OPTIND - 1))
BIN=${1:-build/release/bin/velquined}
[ "$H1_CLIENT" = h2load ] || command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)" >&2; exit 1; }
command -v h2load >/dev/null || { echo "h2load is not installed (apt-get install nghttp2-client)" >&2; exit 1; }
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/daemon.sh"

per_request_us() { awk -v t="$1" -v n="$2" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.1f", n ? t * 1e6 / hz / n : 0 }'; }

run_h1() {
  if [ "$H1_CLIENT" = h2load ]; then run_h2 1 --h1; return; fi
  timeout $((SECS + 10)) ${LOAD[@]+"${LOAD[@]}"} wrk -t2 -c"$CONNS" -d"${SECS}s" "$URL/api/health" |
    awk '/requests in/ {n = $1} /^Requests\/sec/ {r = $2} /Non-2xx/ {bad = $NF} END {print n, r, bad + 0}'
}
run_h2() {
  timeout $((SECS + 10)) ${LOAD[@]+"${LOAD[@]}"} h2load -t2 -c"$CONNS" -m"$1" ${2:-} -D"$SECS" "$URL/api/health" |
    awk '/^finished in/ {r = $4} /^requests:/ {n = $8} /^status codes:/ {bad = $5 + $7 + $9} END {print n, r, bad + 0}'
}

# One HTTP/1.1 run and one HTTP/2 run per value of -m (a comma list, e.g. -m 1,10) in each round.
IFS=, read -ra MS <<<"$STREAMS"
PROTOS=(h1)
for m in "${MS[@]}"; do PROTOS+=("h2m$m"); done
label_of() { [ "$1" = h1 ] && echo "HTTP/1.1 ($H1_CLIENT)" || echo "HTTP/2 -m${1#h2m} (h2load)"; }
declare -A RPS CPU
for ((r = 1; r <= ROUNDS; r++)); do
  start_daemon "$BIN,SPDLOG_LEVEL=warn" "$DAEMON_CPUS"
  order=("${PROTOS[@]}")
  ((r % 2 == 0)) && order=($(printf '%s\n' "${PROTOS[@]}" | tac))
  for proto in "${order[@]}"; do
    cpu0=$(proc_cpu_ticks "$PID")
    if [ "$proto" = h1 ]; then read -r reqs rps bad < <(run_h1); else read -r reqs rps bad < <(run_h2 "${proto#h2m}"); fi
    cpu1=$(proc_cpu_ticks "$PID")
    cpu=$(per_request_us $((cpu1 - cpu0)) "$reqs")
    RPS[$proto]+="$rps "
    CPU[$proto]+="$cpu "
    printf 'round %d  %-22s %10s req/s  %6s us CPU/request  %s failed\n' "$r" "$(label_of "$proto")" "$rps" "$cpu" "$bad"
  done
  stop_daemon
done
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
for proto in "${PROTOS[@]}"; do
  printf 'median %-22s %s req/s, %s us CPU/request\n' "$(label_of "$proto"):" "$(median <<<"${RPS[$proto]}")" \
    "$(median <<<"${CPU[$proto]}")"
done
