#!/usr/bin/env bash
# A/B load test of one route: daemon variants are run in interleaved rounds (A B A B ...) so a
# machine shared with other work loads each variant alike; prints each round and the medians,
# with the load average at each round. Besides requests per second it reports the daemon's CPU
# time per request (user + system, all its threads), which a busy machine disturbs far less.
#   bench/http/ab_route.sh [-r rounds] [-d seconds] [-c connections] [-p path] [-s wrk-script]
#                          [-T template-data-dir] [-C daemon-cpus] [-W wrk-cpus]
#                          label=binary[,VAR=value...] ...
# e.g. bench/http/ab_route.sh before=/tmp/base/velquined,SPDLOG_LEVEL=info \
#                             after=build/release/bin/velquined,SPDLOG_LEVEL=info
# -T starts every daemon on a copy of a prepared data directory (fill_session.sh).
set -euo pipefail
ROUNDS=5 SECS=5 CONNS=32 ROUTE=/api/health DCPUS="" WCPUS="" SCRIPT=""
while getopts r:d:c:p:s:T:C:W: o; do
  case $o in
    r) ROUNDS=$OPTARG ;; d) SECS=$OPTARG ;; c) CONNS=$OPTARG ;; p) ROUTE=$OPTARG ;;
    s) SCRIPT=$OPTARG ;; T) export TEMPLATE_DATA=$OPTARG ;; C) DCPUS=$OPTARG ;; W) WCPUS=$OPTARG ;; *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -ge 1 ] || { echo "usage: $0 [options] label=binary[,VAR=value...] ..." >&2; exit 2; }
command -v wrk >/dev/null || { apt-get install -y wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }; }
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/daemon.sh"

declare -A RPS P50 P99 CPU
for ((r = 1; r <= ROUNDS; r++)); do
  for spec in "$@"; do
    label=${spec%%=*}
    start_daemon "${spec#*=}" "$DCPUS"
    pin=(); [ -n "$WCPUS" ] && pin=(taskset -c "$WCPUS")
    WRK_SCRIPT=(); [ -n "$SCRIPT" ] && WRK_SCRIPT=(-s "$SCRIPT")
    cpu0=$(proc_cpu_ticks "$PID")
    out=$(timeout $((SECS + 10)) "${pin[@]}" wrk -t"$(( CONNS < 2 ? 1 : 2 ))" -c"$CONNS" -d"${SECS}s" --latency ${WRK_SCRIPT[@]+"${WRK_SCRIPT[@]}"} "$URL$ROUTE")
    cpu1=$(proc_cpu_ticks "$PID")
    stop_daemon
    reqs=$(awk '/requests in/ {print $1}' <<<"$out")
    cpu_us=$(awk -v t=$((cpu1 - cpu0)) -v n="$reqs" -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.1f", t * 1e6 / hz / n}')
    rps=$(awk '/^Requests\/sec/ {print $2}' <<<"$out")
    p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
    p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
    echo "round $r $label: $rps req/s, p50 $p50, p99 $p99, cpu $cpu_us us/req, load $(cut -d' ' -f1-3 /proc/loadavg)"
    RPS[$label]+="$rps "
    P50[$label]+="$p50 "
    P99[$label]+="$p99 "
    CPU[$label]+="$cpu_us "
  done
done
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
to_ms() { tr ' ' '\n' | grep -v '^$' | sed -E 's/([0-9.]+)us$/\1 0.001/; s/([0-9.]+)ms$/\1 1/; s/([0-9.]+)s$/\1 1000/' | awk '{printf "%.3f\n", $1*$2}'; }
for spec in "$@"; do
  label=${spec%%=*}
  echo "median $label: $(median <<<"${RPS[$label]}") req/s, p50 $(to_ms <<<"${P50[$label]}" | median) ms, p99 $(to_ms <<<"${P99[$label]}" | median) ms," \
    "cpu $(median <<<"${CPU[$label]}") us/req"
done
