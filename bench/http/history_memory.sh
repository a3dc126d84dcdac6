#!/usr/bin/env bash
# History reads of one long session over the three-segment RPC: the time of the first read of
# the newest page and of repeated reads (median), then the daemon's private memory after READS
# repeated newest-page reads and after walking back through the whole history page by page.
#   bench/http/history_memory.sh [path-to-velquined] [messages] [reads] [page-size]
set -euo pipefail
cd "$(dirname "$0")/../.."
BIN=${1:-build/rel/bin/velquined}
N=${2:-100000}
READS=${3:-1000}
LIMIT=${4:-200}
command -v curl >/dev/null || { echo "curl is not installed" >&2; exit 1; }
TPL=$(mktemp -d)
SES=$(bench/http/make_history_data.sh "$BIN" "$TPL/data" "$N")
. bench/http/daemon.sh
finish() { stop_daemon; rm -rf "$TPL"; }
trap finish EXIT
export TEMPLATE_DATA="$TPL/data"
start_daemon "$BIN"

private_mib() { awk '/^Private_(Clean|Dirty):/ {s += $2} END {printf "%.1f", s / 1024}' "/proc/$PID/smaps_rollup"; }
rss_mib() { awk '/^VmRSS:/ {printf "%.1f", $2 / 1024}' "/proc/$PID/status"; }
mem() { echo "private $(private_mib) MiB, RSS $(rss_mib) MiB"; }
HIST="$URL/api/rpc/session/chat/history"
page() {  # cursor or empty: prints the page
  local body
  if [ -n "$1" ]; then body="{\"sessionId\":\"$SES\",\"limit\":$LIMIT,\"beforeCursor\":\"$1\"}"; else body="{\"sessionId\":\"$SES\",\"limit\":$LIMIT}"; fi
  curl -sf -X POST "$HIST" -H 'content-type: application/json' -d "$body"
}
# Times of COUNT reads of the newest page over one connection, one per line, in ms.
times_ms() {
  local urls=()
  for ((i = 0; i < $1; i++)); do urls+=("$HIST"); done
  curl -s -o /dev/null -w '%{time_total}\n' -X POST -H 'content-type: application/json' \
    -d "{\"sessionId\":\"$SES\",\"limit\":$LIMIT}" "${urls[@]}" | awk '{printf "%.3f\n", $1 * 1000}'
}
median() { sort -g | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

sleep 1
echo "session of $N messages, pages of $LIMIT; idle: $(mem)"
first=$(times_ms 1)
echo "first read of the newest page: $first ms"
echo "repeated reads of the newest page: median $(times_ms 200 | median) ms"

for ((done = 200; done < READS; done += 200)); do times_ms 200 >/dev/null; done
echo "after $READS newest-page reads: $(mem)"

# Walk back through the whole history with cursors (every page read once), then once more.
for round in 1 2; do
  cursor="" pages=0 t0=$(date +%s.%N)
  while :; do
    cursor=$(page "$cursor" | sed -n 's/.*"nextCursor":"\([^"]*\)".*/\1/p')
    pages=$((pages + 1))
    [ -n "$cursor" ] || break
  done
  t1=$(date +%s.%N)
  echo "walk $round through $pages pages ($(awk -v a="$t0" -v b="$t1" -v n="$pages" 'BEGIN {printf "%.2f ms a page", (b - a) * 1000 / n}')): $(mem)"
done
sleep 3
echo "after 3 s idle: $(mem)"
