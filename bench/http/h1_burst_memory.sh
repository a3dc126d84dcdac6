#!/usr/bin/env bash
# Resident memory of a daemon before an HTTP/1.1 load burst on /api/health (h2load --h1, CONNS kept-alive
# connections for SECS seconds), at its end, and SETTLE seconds after it.
#   bench/http/h1_burst_memory.sh [-c connections] [-d seconds] [-s settle] [binary]
# One run with -c 500, before and after a burst of connections hands its freed memory back once it ends:
# before 21.2 -> 28.7 MB at the end -> 28.7 MB 30 s after (+7.5 MB); after 21.4 -> 29.2 -> 27.2 MB (+5.8 MB).
set -euo pipefail
CONNS=64 SECS=5 SETTLE=30
while getopts c:d:s: o; do
  case $o in c) CONNS=$OPTARG ;; d) SECS=$OPTARG ;; s) SETTLE=$OPTARG ;; *) exit 2 ;; esac
done
shift $((OPTIND - 1))
BIN=${1:-build/release/bin/velquined}
command -v h2load >/dev/null || { echo "h2load is not installed (apt-get install nghttp2-client)" >&2; exit 1; }
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/daemon.sh"
rss_mb() { awk '/^VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$PID/status"; }
start_daemon "$BIN,SPDLOG_LEVEL=warn"
sleep 1
idle=$(rss_mb)
h2load --h1 -t2 -c"$CONNS" -D"$SECS" "$URL/api/health" | awk '/^requests:/ {print "requests:", $2, "done", $8}'
end=$(rss_mb)
sleep "$SETTLE"
after=$(rss_mb)
echo "RSS idle $idle MB, at the burst's end $end MB, $SETTLE s after $after MB ($(awk -v a="$after" -v i="$idle" 'BEGIN { printf "%+.1f", a - i }') MB)"
stop_daemon
