#!/usr/bin/env bash
# GET /api/health over HTTP/2 (h2load, prior knowledge) beside HTTP/1.1 (wrk) on one daemon build, in
# rounds on a fresh daemon each, the protocols taking turns to go first. Prints requests per second and the
# daemon's CPU time per request (user + system, all its threads), which a busy machine disturbs far less.
#   bench/http/h2_health.sh [-r rounds] [-d seconds] [-c connections] [-m streams-per-connection] [binary]
# -m 1 (the default) compares like with like: each connection has one request in flight on both protocols.
set -euo pipefail
ROUNDS=3 SECS=5 CONNS=32 STREAMS=1
while getopts r:d:c:m: o; do
  case $o in
    r) ROUNDS=$OPTARG ;; d) SECS=$OPTARG ;; c) CONNS=$OPTARG ;; m) STREAMS=$OPTARG ;; *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
BIN=${1:-build/release/bin/velquined}
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)" >&2; exit 1; }
command -v h2load >/dev/null || { echo "h2load is not installed (apt-get install nghttp2-client)" >&2; exit 1; }
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/daemon.sh"

per_request_us() { awk -v t="$1" -v n="$2" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.1f", n ? t * 1e6 / hz / n : 0 }'; }

run_h1() {
  timeout $((SECS + 10)) wrk -t2 -c"$CONNS" -d"${SECS}s" "$URL/api/health" |
    awk '/requests in/ {n = $1} /^Requests\/sec/ {r = $2} /Non-2xx/ {bad = $NF} END {print n, r, bad + 0}'
}
run_h2() {
  timeout $((SECS + 10)) h2load -t2 -c"$CONNS" -m"$STREAMS" -D"$SECS" "$URL/api/health" |
    awk '/^finished in/ {r = $4} /^requests:/ {n = $8} /^status codes:/ {bad = $5 + $7 + $9} END {print n, r, bad + 0}'
}

declare -A RPS CPU
for ((r = 1; r <= ROUNDS; r++)); do
  start_daemon "$BIN,SPDLOG_LEVEL=warn"
  order=(h1 h2)
  ((r % 2 == 0)) && order=(h2 h1)
  for proto in "${order[@]}"; do
    cpu0=$(proc_cpu_ticks "$PID")
    read -r reqs rps bad < <("run_$proto")
    cpu1=$(proc_cpu_ticks "$PID")
    cpu=$(per_request_us $((cpu1 - cpu0)) "$reqs")
    RPS[$proto]+="$rps "
    CPU[$proto]+="$cpu "
    label=$([ "$proto" = h1 ] && echo "HTTP/1.1 (wrk)   " || echo "HTTP/2 (h2load)  ")
    printf 'round %d  %s %10s req/s  %6s us CPU/request  %s failed\n' "$r" "$label" "$rps" "$cpu" "$bad"
  done
  stop_daemon
done
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
for proto in h1 h2; do
  printf 'median %s: %s req/s, %s us CPU/request\n' "$([ "$proto" = h1 ] && echo HTTP/1.1 || echo HTTP/2)" \
    "$(median <<<"${RPS[$proto]}")" "$(median <<<"${CPU[$proto]}")"
done
