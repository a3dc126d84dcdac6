#!/usr/bin/env bash
# Instructions the daemon executes per request of one route, counted by callgrind: repeatable
# whatever else the machine is doing (unlike seconds). Counting starts once the daemon is ready
# and stops after the load, so start-up is not included.
#   bench/http/instructions_per_request.sh [-n seconds] [-c connections] [-p path] [-s wrk-script]
#                                          [-T template-data-dir] binary[,VAR=value...] ...
set -euo pipefail
SECS=5 CONNS=4 ROUTE=/api/health SCRIPT=()
while getopts n:c:p:s:T: o; do
  case $o in
    n) SECS=$OPTARG ;; c) CONNS=$OPTARG ;; p) ROUTE=$OPTARG ;; s) SCRIPT=(-s "$OPTARG") ;;
    T) export TEMPLATE_DATA=$OPTARG ;; *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }
command -v wrk >/dev/null || { apt-get install -y wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }; }
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/daemon.sh"
for spec in "$@"; do
  OUTDIR=$(mktemp -d)
  VG_WRAP=(valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$OUTDIR/cg.%p")
  START_TIMEOUT_TICKS=600 start_daemon "$spec"
  sleep 2  # start-up work on other threads (cache warm-up) settles first
  callgrind_control -i on "$PID" >/dev/null
  out=$(wrk -t1 -c"$CONNS" -d"${SECS}s" ${SCRIPT[@]+"${SCRIPT[@]}"} "$URL$ROUTE")
  callgrind_control -i off "$PID" >/dev/null
  callgrind_control -d "$PID" >/dev/null
  reqs=$(awk '/requests in/ {print $1}' <<<"$out")
  stop_daemon
  ir=$(cat "$OUTDIR"/cg.* 2>/dev/null | awk '/^totals:/ {s += $2} END {print s + 0}')
  echo "$spec: $reqs requests, $(awk -v i="$ir" -v n="$reqs" 'BEGIN {printf "%.0f", i / n}') instructions/request"
  rm -rf "$OUTDIR"
  unset VG_WRAP
done
