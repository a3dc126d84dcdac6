#!/usr/bin/env bash
# Resident memory of a daemon before an HTTP/1.1 load burst on /api/health (h2load --h1, CONNS kept-alive
# connections for SECS seconds), at its end, and SETTLE seconds after it.
#   bench/http/h1_burst_memory.sh [-c connections] [-d seconds] [-s settle] [-t token] [-p path] [binary]
# With -t the daemon is started with that API token and every request carries it.
# One run, Release, -c 200 -d 10 -s 10 -t <token> -p /api/health: 20.1 -> 24.4 MB peak -> 22.5 MB 10 s after
# (+2.4 MB); the same burst over HTTP/2 (h2load without --h1): 20.2 -> 44.4 -> 23.3 MB (+3.1 MB).
# One run with -c 500, before and after a burst of connections hands its freed memory back once it ends:
# before 21.2 -> 28.7 MB at the end -> 28.7 MB 30 s after (+7.5 MB); after 21.4 -> 29.2 -> 27.2 MB (+5.8 MB).
set -euo pipefail
CONNS=64 SECS=5 SETTLE=30 TOKEN="" TARGET=/api/health
while getopts c:d:s:t:p: o; do
  case $o in c) CONNS=$OPTARG ;; d) SECS=$OPTARG ;; s) SETTLE=$OPTARG ;; t) TOKEN=$OPTARG ;; p) TARGET=$OPTARG ;; *) exit 2 ;; esac
done
shift $((OPTIND - 1))
BIN=${1:-build/release/bin/velquined}
command -v h2load >/dev/null || { echo "h2load is not installed (apt-get install nghttp2-client)" >&2; exit 1; }
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/daemon.sh"
rss_mb() { awk '/^VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$PID/status"; }
auth=()
if [ -n "$TOKEN" ]; then
  start_daemon "$BIN,SPDLOG_LEVEL=warn,VELQUINE_AUTH_TOKEN=$TOKEN"
  auth=(-H "authorization: Bearer $TOKEN")
else
  start_daemon "$BIN,SPDLOG_LEVEL=warn"
fi
sleep 1
idle=$(rss_mb)
peak_file=$(mktemp)
( peak=0; while kill -0 "$PID" 2>/dev/null; do r=$(rss_mb); awk -v r="$r" -v p="$peak" 'BEGIN { exit !(r > p) }' && peak=$r
  echo "$peak" >"$peak_file"; sleep 0.05; done ) &
sampler=$!
h2load --h1 -t2 -c"$CONNS" -D"$SECS" "${auth[@]}" "$URL$TARGET" | awk '/^requests:/ {print "requests:", $2, "done", $8} /^status codes:/'
end=$(rss_mb)
sleep "$SETTLE"
after=$(rss_mb)
kill "$sampler" 2>/dev/null || true
echo "RSS idle $idle MB, peak $(cat "$peak_file") MB, at the burst's end $end MB, $SETTLE s after $after MB ($(awk -v a="$after" -v i="$idle" 'BEGIN { printf "%+.1f", a - i }') MB)"
rm -f "$peak_file"
stop_daemon
